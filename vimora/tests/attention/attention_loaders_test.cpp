// The attention layers' XML and binary loaders: what they take, what they refuse with which text,
// and that a refused load keeps the layer that was there.
#include <cstring>
#include <functional>

#include "attention_fixture.h"

using namespace vimora_test;

namespace {

struct Refusal {
    const char* what;
    std::function<void()> load;
    std::string message;
};

// Loads of an XML text or binary bytes into the layer.
template <class Layer>
std::function<void()> xml_into(Layer& layer, std::string text) {
    return [&layer, text] { load_text(layer, text); };
}
template <class Layer>
std::function<void()> bytes_into(Layer& layer, std::string bytes) {
    return [&layer, bytes] { load_bytes(layer, bytes); };
}

// Runs every refusal and checks after each that `layer` still writes and computes on X what it
// did before.
void expect_refusals(const NNLayer& layer, const Eigen::MatrixXf& X,
                     const std::vector<Refusal>& cases) {
    const auto once = [&] { return run(layer, X, layer.create_state()); };
    const std::string kept = binary(layer);
    const Eigen::MatrixXf before = once();
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(c.load), c.message);
        EXPECT_EQ(binary(layer), kept);
        expect_same_bits(once(), before);
    }
}

// The extension block with entries: an integer, a text and a bool.
std::string extension_with_entries() {
    std::ostringstream out;
    put_i32(out, 3);
    const auto key = [&](const std::string& k, std::int32_t tag) {
        put_i32(out, static_cast<std::int32_t>(k.size()));
        out << k;
        put_i32(out, tag);
    };
    key("heads", 0);
    put_i32(out, 4);
    key("name", 3);
    put_i32(out, 5);
    out << "block";
    key("causal", 2);
    out.put(1);
    return out.str();
}

// ---- Attention -----------------------------------------------------------------------------------

class AttentionLoaders : public ::testing::Test {
protected:
    static constexpr Eigen::Index D = 4, O = 3;
    AttentionArrays a = random_attention(61, D, O);
    Eigen::MatrixXf X = random_frames(62, D, 5);
};

TEST_F(AttentionLoaders, WithoutInBiasNoneIsUsedOrWritten) {
    AttentionLayer layer("att");
    load_text(layer, attention_xml(a, false));
    EXPECT_FALSE(layer.in_linear.use_bias);
    EXPECT_EQ(xml(layer).find("in_bias"), std::string::npos);
    EXPECT_EQ(xml(layer).rfind("<layer type=\"Attention\" input_size=\"4\" id=\"att\"><in_weight>", 0), 0u);
    EXPECT_EQ(binary(layer), attention_record(a, 0));
    load_text(layer, attention_xml(a, true));
    EXPECT_EQ(xml(layer).rfind("<layer type=\"Attention\" input_size=\"4\" id=\"att\"><in_bias>", 0), 0u);
    EXPECT_EQ(binary(layer), attention_record(a, 1));
}

TEST_F(AttentionLoaders, BinaryFlagOtherThanOneMeansNoBias) {
    AttentionLayer layer("att");
    load_bytes(layer, attention_record(a, 2));
    EXPECT_FALSE(layer.in_linear.use_bias);
    const std::string dump = binary(layer);
    std::int32_t flag = -1;
    std::memcpy(&flag, dump.data() + 9, sizeof flag);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(dump.substr(dump.size() - 4), std::string(4, '\0'));
    EXPECT_LT(max_error(run(layer, X), attention_reference(a, false, X)), 1e-5);
}

TEST_F(AttentionLoaders, ExtensionEntriesAreReadAndIgnored) {
    AttentionLayer layer("att");
    std::istringstream in(attention_record(a, 1, extension_with_entries()) + "next");
    layer.load_binary(in);
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "next");
    EXPECT_EQ(binary(layer), attention_record(a, 1));
}

TEST_F(AttentionLoaders, RefusalsKeepTheLayer) {
    AttentionLayer layer("att");
    load_text(layer, attention_xml(a, true));

    AttentionArrays short_bias = a;
    short_bias.in_bias.conservativeResize(3);
    AttentionArrays narrow = a;
    narrow.out_weight.conservativeResize(O, 2 * D - 1);
    AttentionArrays few_out = a;
    few_out.out_bias.conservativeResize(O - 1);
    AttentionArrays oblong = a;
    oblong.in_weight.conservativeResize(D, D - 1);
    std::string huge_count = attention_record(a, 1);
    huge_count.replace(huge_count.size() - 4, 4, std::string("\xff\xff\xff\x7f", 4));
    std::string negative_key = attention_record(a, 1);
    negative_key.replace(negative_key.size() - 4, 4, std::string("\x01\0\0\0\xfe\xff\xff\xff", 8));
    std::string bad_tag = attention_record(a, 1);
    bad_tag.replace(bad_tag.size() - 4, 4, std::string("\x01\0\0\0\x01\0\0\0k\x04\0\0\0", 13));

    const std::string type = " a layer of type \"Attention\" ";
    expect_refusals(layer, X,
        {
            {"3 bias values for 4", xml_into(layer, attention_xml(short_bias, true)),
             "<in_bias> size is not 4 matrix" + type},
            {"input_size 5", xml_into(layer, attention_xml(a, true, "Attention", "5")),
             "<in_weight> is not 5 x 5 matrix" + type},
            {"input_size beyond 32 bits saturates", xml_into(layer, attention_xml(a, true, "Attention", "99999999999")),
             "<in_weight> is not 2147483647 x 2147483647 matrix" + type},
            {"input_size not a number", xml_into(layer, attention_xml(a, true, "Attention", "x4")),
             "input_size 0 is not a positive size in a layer of type \"Attention\" "},
            {"out_weight 2D - 1 wide", xml_into(layer, attention_xml(narrow, true)),
             "<out_weight> is not 4 x 8 matrix" + type},
            {"out_bias short", xml_into(layer, attention_xml(few_out, true)),
             "Numbers of rows of out_weight[3] and size of out_bias[2] do not match"},
            {"no in_weight", xml_into(layer, element("Attention", {{"input_size", "4"}}, {{"out_bias", a.out_bias}})),
             "\"<in_weight>\" not found in a layer of type \"Attention\" "},
            {"no out_bias", xml_into(layer, element("Attention", {{"input_size", "4"}}, {{"in_weight", a.in_weight}})),
             "\"<out_bias>\" not found in a layer of type \"Attention\" "},
            {"no out_weight",
             xml_into(layer, element("Attention", {{"input_size", "4"}}, {{"in_weight", a.in_weight}, {"out_bias", a.out_bias}})),
             "\"<out_weight>\" not found in a layer of type \"Attention\" "},
            {"compressed type", xml_into(layer, attention_xml(a, true, "CompressedAttention")),
             "AttentionLayer::load_xml() has been called for a wrong layer type - indicating an "
             "implementation error"},
            {"no input_size", xml_into(layer, "<layer type=\"Attention\"/>"),
             "\"input_size\" i mandatory in layer"},
            {"binary in_weight not square", bytes_into(layer, attention_record(oblong, 1)),
             "<in_weight> is not 4 x 4 matrix" + type},
            {"binary out_weight narrow", bytes_into(layer, attention_record(narrow, 0)),
             "<out_weight> is not 4 x 8 matrix" + type},
            {"binary bias short", bytes_into(layer, attention_record(short_bias, 1)),
             "<in_bias> size is not 4 matrix" + type},
            {"compressed record to the plain reader",
             bytes_into(layer, binary(CompressedAttentionLayer(layer))),
             "invalid format (expected \"Attention Layer\")"},
            {"extension count beyond the stream", bytes_into(layer, huge_count),
             "拡張データの読み込みに失敗(Failed to read optional data key)"},
            {"negative key length", bytes_into(layer, negative_key),
             "拡張データの読み込みに失敗(Negative length of optional data key)"},
            {"unknown tag", bytes_into(layer, bad_tag),
             "拡張データの読み込みに失敗(拡張データ領域に格納されている\"k\"の型が不明)"},
        });

    CompressedAttentionLayer compressed("att");
    EXPECT_EQ(error_of([&] { load_bytes(compressed, attention_record(a, 1)); }),
              "invalid format (expected \"Attention Layer\")");
}

// ---- SimpleAttention -----------------------------------------------------------------------------

TEST(SimpleLoaders, RefusalsKeepTheLayer) {
    constexpr Eigen::Index D = 4;
    const SimpleArrays a = random_simple(71, D);
    SimpleAttentionLayer layer("att");
    load_text(layer, simple_xml(a));
    EXPECT_EQ(binary(layer), simple_record(a));
    EXPECT_EQ(xml(layer).rfind("<layer type=\"SimpleAttention\" input_size=\"4\" id=\"att\"><bias>", 0), 0u);
    const Eigen::MatrixXf X = random_frames(72, D, 3);
    SimpleArrays short_context = a, short_bias = a, oblong = a;
    short_context.context.conservativeResize(D - 1);
    short_bias.bias.conservativeResize(D - 1);
    oblong.weight.conservativeResize(D, D + 1);
    const std::string type = " a layer of type \"SimpleAttention\" ";
    expect_refusals(layer, X,
        {
            {"context short", xml_into(layer, simple_xml(short_context)), "<context> is not 4 vector" + type},
            {"bias short", xml_into(layer, simple_xml(short_bias)), "<bias> size is not 4 vector" + type},
            {"weight oblong", xml_into(layer, simple_xml(oblong)), "<weight> is not 4 x 4 matrix" + type},
            {"no context", xml_into(layer, element("SimpleAttention", {{"input_size", "4"}}, {{"bias", a.bias}, {"weight", a.weight}})),
             "\"<context>\" not found in a layer of type \"SimpleAttention\" "},
            {"no bias", xml_into(layer, element("SimpleAttention", {{"input_size", "4"}}, {{"weight", a.weight}})),
             "\"<bias>\" not found in a layer of type \"SimpleAttention\" "},
            {"compressed type", xml_into(layer, simple_xml(a, "CompressedSimpleAttention")),
             "SimpleAttentionLayer::load_xml() has been called for a wrong layer type - indicating "
             "an implementation error"},
            {"binary context short", bytes_into(layer, simple_record(short_context)),
             "<context> is not 4 vector" + type},
            {"binary weight oblong", bytes_into(layer, simple_record(oblong)), "<weight> is not 4 x 4 matrix" + type},
            {"compressed record to the plain reader",
             bytes_into(layer, binary(CompressedSimpleAttentionLayer(layer))),
             "invalid format (expected \"Simple Attention Layer\")"},
            {"another label", bytes_into(layer, "SimpleAttentiox" + simple_record(a).substr(15)),
             "invalid format (expected \"Simple Attention Layer\")"},
        });
    CompressedSimpleAttentionLayer compressed("att");
    EXPECT_EQ(error_of([&] { load_bytes(compressed, simple_record(a)); }),
              "invalid format (expected \"CompressedSimpleAttention Layer\")");
}

// ---- AdditiveSelfAttention -----------------------------------------------------------------------

TEST(AdditiveLoaders, ScalingIsReadAsStrtodInTheClassicLocale) {
    const AdditiveArrays a = random_additive(81, 5, 3);
    struct Case {
        const char* text;
        float scaling;
    } cases[] = {{"0.5", 0.5f}, {" +1.25e1xyz", 12.5f}, {"abc", 0.0f}, {"0.1", 0.1f},
                 {"1e100", INFINITY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        AdditiveSelfAttentionLayer layer("att");
        load_text(layer, additive_xml(a, "AdditiveSelfAttention", "", c.text));
        EXPECT_EQ(layer.scaling, c.scaling);
    }
    AdditiveSelfAttentionLayer layer("att");
    EXPECT_EQ(layer.scaling, 2.0f);
    load_text(layer, additive_xml(a, "AdditiveSelfAttention", "", "0.123456789"));
    // Six significant digits in the XML form, every bit in the binary one.
    EXPECT_NE(xml(layer).find("input_size=\"5\" scaling=\"0.123457\" id=\"att\""), std::string::npos);
    float stored = 0;
    std::memcpy(&stored, binary(layer).data() + 21, sizeof stored);
    EXPECT_EQ(stored, 0.123456789f);
}

TEST(AdditiveLoaders, AQueryRowIsReadAGvecColumnIsNot) {
    const AdditiveArrays a = random_additive(82, 5, 3);
    AdditiveSelfAttentionLayer layer("att");
    std::string with_row = additive_xml(a);
    const std::string column_text = matrix_text(a.query), row_text = matrix_text(row(a.query));
    with_row.replace(with_row.find(column_text), column_text.size(), row_text);
    load_text(layer, with_row);
    const Eigen::MatrixXf X = random_frames(83, 5, 4);
    EXPECT_LT(max_error(run(layer, X), additive_reference(a, X)), 1e-5);
    // The binary reader takes a 1 x A query record as well.
    std::string bytes = additive_record(a);
    std::ostringstream query_row;
    vimora::dump_matrix_bin(query_row, row(a.query));
    bytes.replace(25, query_row.str().size(), query_row.str());
    AdditiveSelfAttentionLayer from_binary("att");
    load_bytes(from_binary, bytes);
    EXPECT_EQ(binary(from_binary), additive_record(a));
}

TEST(AdditiveLoaders, RefusalsKeepTheLayer) {
    constexpr Eigen::Index D = 5, A = 3;
    const AdditiveArrays a = random_additive(84, D, A);
    AdditiveSelfAttentionLayer layer("att");
    load_text(layer, additive_xml(a));
    const Eigen::MatrixXf X = random_frames(85, D, 4);
    CompressedAdditiveSelfAttentionLayer compressed_layer("att");

    AdditiveArrays eight = random_additive(86, 30, 8);  // key 8 x 30, query 8
    AdditiveArrays query7 = random_additive(87, D, 8);
    query7.query.conservativeResize(7);
    AdditiveArrays gvec_column = a;
    gvec_column.gvec_weight = a.gvec_weight.transpose();
    AdditiveArrays two_gvec_bias = a;
    two_gvec_bias.gvec_bias = Eigen::VectorXf::Constant(2, 0.1f);
    AdditiveArrays short_key_bias = a;
    short_key_bias.key_bias.conservativeResize(A - 1);
    const std::string plain = "\"AdditiveSelfAttention\"", comp = "\"CompressedAdditiveSelfAttention\"";
    const auto half = [](AdditiveArrays arrays) {
        // The half record of the arrays, unchecked.
        std::ostringstream out;
        out << "CompressedAdditiveSelfAttention";
        put_f32(out, arrays.scaling);
        for (const Eigen::MatrixXf& m :
             {column(arrays.query), arrays.key_weight, column(arrays.key_bias), arrays.gvec_weight,
              column(arrays.gvec_bias)})
            vimora::dump_matrix_bin(out, vimora::float_to_fp16_matrix(m));
        return out.str();
    };
    expect_refusals(layer, X,
        {
            {"input_size 40 with a key of 8 x 30", xml_into(layer, additive_xml(eight, "AdditiveSelfAttention", "40")),
             "<key_weight> is not 8 x 40 matrix a layer of type " + plain + " "},
            {"query 7 for 8 key rows", xml_into(layer, additive_xml(query7)),
             "The size of the <query> vector in the " + plain + " is not 8 "},
            {"gvec A x 1", xml_into(layer, additive_xml(gvec_column)),
             "<gvec_weight> is not 1 x 3 matrix a layer of type " + plain + " "},
            {"two gvec biases", xml_into(layer, additive_xml(two_gvec_bias)),
             "The size of the <gvec_bias> vector in the " + plain + " is not 1 "},
            {"key bias short", xml_into(layer, additive_xml(short_key_bias)),
             "<key_bias> size is not 3 vector a layer of type " + plain + " "},
            {"no gvec_bias", xml_into(layer, element("AdditiveSelfAttention", {{"input_size", "5"}, {"scaling", "1"}},
                                              {{"query", a.query}, {"key_weight", a.key_weight},
                                               {"key_bias", a.key_bias}, {"gvec_weight", a.gvec_weight}})),
             "\"<gvec_bias>\" not found in a layer of type " + plain + " "},
            {"no scaling", xml_into(layer, "<layer type=\"AdditiveSelfAttention\" input_size=\"5\"/>"),
             "\"scaling\" i mandatory in layer"},
            {"compressed type", xml_into(layer, additive_xml(a, "CompressedAdditiveSelfAttention")),
             "AdditiveSelfAttentionLayer::load_xml() has been called for a wrong layer type - "
             "indicating an implementation error"},
            {"binary gvec A x 1", bytes_into(layer, additive_record(gvec_column)),
             "<gvec_weight> is not 1 x 3 matrix a layer of type " + plain + " "},
            {"binary query 7", bytes_into(layer, additive_record(query7)),
             "The size of the <query> vector in the " + plain + " is not 8 "},
            {"compressed record to the plain reader", bytes_into(layer, half(a)),
             "invalid format (expected \"AdditiveSelfAttention Layer\")"},
            {"compressed: query 7", bytes_into(compressed_layer, half(query7)),
             "The size of the <query> vector in the " + comp + " is not 8 "},
            {"compressed: key bias short", bytes_into(compressed_layer, half(short_key_bias)),
             "<key_bias> size is not 3 vector a layer of type " + comp + " "},
            {"compressed: gvec A x 1", bytes_into(compressed_layer, half(gvec_column)),
             "<gvec_weight> is not 1 x 3 matrix a layer of type " + comp + " "},
            {"compressed: two gvec biases", bytes_into(compressed_layer, half(two_gvec_bias)),
             "The size of the <gvec_bias> vector in the " + comp + " is not 1 "},
            {"plain record to the compressed reader", bytes_into(compressed_layer, additive_record(a)),
             "invalid format (expected \"CompressedAdditiveSelfAttention Layer\")"},
        });
}

}  // namespace
