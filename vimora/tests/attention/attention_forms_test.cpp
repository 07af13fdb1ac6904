// The attention layers through the registries: plain names build the compressed classes, the
// compressed records, and every record's prefixes and counts.
#include <cstring>
#include <functional>

#include "attention_fixture.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"

using namespace vimora_test;
using vimora::Builder;
using vimora::NNLayerBuilder;

namespace {

class AttentionForms : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vimora::regist_layer_kinds(); }

    static std::unique_ptr<NNLayer> build(const std::string& key, const std::string& xml_text) {
        const Xml parsed(xml_text);
        std::istringstream none;
        return Builder<NNLayerBuilder>::get_factory(key)("att", parsed.element(), none);
    }
    static std::unique_ptr<NNLayer> build_binary(const std::string& key, const std::string& bytes) {
        std::istringstream in(bytes);
        return Builder<NNLayerBuilder>::get_factory(key)("att", nullptr, in);
    }
    static Eigen::MatrixXf call(const NNLayer& layer, const Eigen::MatrixXf& X) {
        return layer.forward(MinibatchList{std::make_shared<Minibatch>(X)}, layer.create_state())->content;
    }

    static constexpr Eigen::Index D = 6;
    AttentionArrays attention = random_attention(91, D, 4);
    SimpleArrays simple = random_simple(92, D);
    AdditiveArrays additive = random_additive(93, D, 3);
    Eigen::MatrixXf X = random_frames(94, D, 5);

    // The arrays as their half-precision records hold them.
    AttentionArrays rounded(AttentionArrays a) const {
        a.in_weight = fp16_rounded(a.in_weight);
        a.in_bias = fp16_rounded(a.in_bias);
        a.out_weight = fp16_rounded(a.out_weight);
        a.out_bias = fp16_rounded(a.out_bias);
        return a;
    }
    SimpleArrays rounded(SimpleArrays a) const {
        return {fp16_rounded(a.weight), fp16_rounded(a.bias), fp16_rounded(a.context)};
    }
    AdditiveArrays rounded(AdditiveArrays a) const {
        a.query = fp16_rounded(a.query);
        a.key_weight = fp16_rounded(a.key_weight);
        a.key_bias = fp16_rounded(a.key_bias);
        a.gvec_weight = fp16_rounded(a.gvec_weight);
        a.gvec_bias = fp16_rounded(a.gvec_bias);
        return a;
    }

    struct Kind {
        const char* key;
        const char* compressed;
        std::string xml;          // the plain element
        std::string rounded_xml;  // the element of the half-precision values
        const char* wrong_type;   // the wrong-type text of the element renamed to the compressed key
    };
    std::vector<Kind> kinds() const {
        const auto wrong = " has been called for a wrong layer type - indicating an implementation error";
        static const std::string a = std::string("AttentionLayer::load_xml()") + wrong,
                                 s = std::string("SimpleAttentionLayer::load_xml()") + wrong,
                                 d = std::string("AdditiveSelfAttentionLayer::load_xml()") + wrong;
        return {
            {"Attention", "CompressedAttention", attention_xml(attention, true),
             attention_xml(rounded(attention), true), a.c_str()},
            {"SimpleAttention", "CompressedSimpleAttention", simple_xml(simple),
             simple_xml(rounded(simple)), s.c_str()},
            {"AdditiveSelfAttention", "CompressedAdditiveSelfAttention", additive_xml(additive),
             additive_xml(rounded(additive)), d.c_str()},
        };
    }
};

TEST_F(AttentionForms, PlainNamesBuildTheCompressedClassesThatComputeAsPlain) {
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.key);
        const auto layer = build(k.key, k.xml);
        EXPECT_EQ(layer->get_type(), k.compressed);
        // The plain class straight from the same element computes the same bits.
        std::unique_ptr<NNLayer> plain;
        if (std::strcmp(k.key, "Attention") == 0) plain = std::make_unique<AttentionLayer>("att");
        if (std::strcmp(k.key, "SimpleAttention") == 0) plain = std::make_unique<SimpleAttentionLayer>("att");
        if (std::strcmp(k.key, "AdditiveSelfAttention") == 0)
            plain = std::make_unique<AdditiveSelfAttentionLayer>("att");
        const Xml element(k.xml);
        plain->load_xml(element.element());
        expect_same_bits(call(*layer, X), call(*plain, X));
        EXPECT_EQ(plain->get_type(), k.key);

        EXPECT_EQ(binary(*layer).rfind(k.compressed, 0), 0u);
        EXPECT_EQ(xml(*layer).rfind(std::string("<layer type=\"") + k.key + "\" ", 0), 0u);
        const auto two = std::make_shared<Minibatch>(X);
        EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{two, two}, layer->create_state()); }),
                  std::string("Layer ") + k.compressed + " does not accept multiple input streams");

        // The compressed element name is refused, by the compressed factory too.
        std::string renamed = k.xml;
        renamed.replace(renamed.find(k.key), std::strlen(k.key), k.compressed);
        EXPECT_EQ(error_of([&] { build(k.compressed, renamed); }), k.wrong_type);
        EXPECT_EQ(error_of([&] { build(k.key, renamed); }), k.wrong_type);

        // The compressed record reads back as the plain layer of the half-precision values.
        const auto reloaded = build_binary(k.compressed, binary(*layer));
        EXPECT_EQ(reloaded->get_type(), k.compressed);
        EXPECT_EQ(binary(*reloaded), binary(*layer));
        const auto half = build(k.compressed, k.rounded_xml);
        expect_same_bits(call(*reloaded, X), call(*half, X));
        // A plain record reads under the plain name and still becomes compressed.
        const auto from_plain = build_binary(k.key, binary(*plain));
        EXPECT_EQ(from_plain->get_type(), k.compressed);
        expect_same_bits(call(*from_plain, X), call(*plain, X));
    }
    // The scaling survives the compressed record exactly.
    additive.scaling = 0.123456789f;
    const auto layer = build("AdditiveSelfAttention", additive_xml(additive, "AdditiveSelfAttention", "", "0.123456789"));
    const auto reloaded = build_binary("CompressedAdditiveSelfAttention", binary(*layer));
    EXPECT_EQ(static_cast<const AdditiveSelfAttentionLayer&>(*reloaded).scaling, 0.123456789f);
}

TEST_F(AttentionForms, TheSharedMemoryRegistriesHoldTheAdditiveLayer) {
    EXPECT_TRUE(Builder<vimora::SMNNLayerBuilder>::has_factory("AdditiveSelfAttention"));
    EXPECT_TRUE(Builder<vimora::SMNNLayerFinder>::has_factory("AdditiveSelfAttention"));
}

TEST_F(AttentionForms, EveryPrefixOfEveryRecordIsALibraryError) {
    AttentionLayer a("att");
    load_text(a, attention_xml(attention, true));
    SimpleAttentionLayer s("att");
    load_text(s, simple_xml(simple));
    AdditiveSelfAttentionLayer d("att");
    load_text(d, additive_xml(additive));
    struct Case {
        const char* name;
        std::string bytes;
        std::function<void(std::istream&)> load;
    } cases[] = {
        {"Attention", binary(a), [](std::istream& in) { AttentionLayer("r").load_binary(in); }},
        {"CompressedAttention", binary(CompressedAttentionLayer(a)),
         [](std::istream& in) { CompressedAttentionLayer("r").load_binary(in); }},
        {"SimpleAttention", binary(s), [](std::istream& in) { SimpleAttentionLayer("r").load_binary(in); }},
        {"CompressedSimpleAttention", binary(CompressedSimpleAttentionLayer(s)),
         [](std::istream& in) { CompressedSimpleAttentionLayer("r").load_binary(in); }},
        {"AdditiveSelfAttention", binary(d),
         [](std::istream& in) { AdditiveSelfAttentionLayer("r").load_binary(in); }},
        {"CompressedAdditiveSelfAttention", binary(CompressedAdditiveSelfAttentionLayer(d)),
         [](std::istream& in) { CompressedAdditiveSelfAttentionLayer("r").load_binary(in); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::istringstream whole(c.bytes);
            EXPECT_NO_THROW(c.load(whole));
        }
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            std::istringstream in(c.bytes.substr(0, n));
            EXPECT_THROW(c.load(in), vimora::BaseRuntimeError) << n << " bytes";
        }
    }
}

TEST_F(AttentionForms, HugeOrNegativeExtensionLengthsAreRefusedBeforeAllocating) {
    // The allocation cap fails the test should a reader ask for the memory a length names.
    const std::string head = attention_record(attention, 1, "");
    const auto block = [](std::int32_t count, std::int32_t key_length, const std::string& tail) {
        std::ostringstream out;
        put_i32(out, count);
        put_i32(out, key_length);
        return out.str() + tail;
    };
    std::ostringstream huge_text;
    put_i32(huge_text, 3);
    put_i32(huge_text, 0x7fffffff);
    struct Case {
        const char* what;
        std::string extension;
    } cases[] = {
        {"huge count, huge key", block(0x7fffffff, 0x7fffffff, "")},
        {"negative key length", block(1, -1, "")},
        {"huge text value", block(1, 1, "k" + huge_text.str())},
        {"negative count, then garbage", block(-7, 0x7fffffff, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AttentionLayer layer("att");
        std::istringstream in(head + c.extension);
        if (std::strcmp(c.what, "negative count, then garbage") == 0) {
            // A count below 1 reads no entries: the layer loads and the rest stays in the stream.
            EXPECT_NO_THROW(layer.load_binary(in));
            continue;
        }
        EXPECT_THROW(layer.load_binary(in), vimora::BaseRuntimeError);
        EXPECT_TRUE(layer.in_linear.weight->empty());
    }
    // A huge matrix count in a record is refused the same way.
    std::string bytes = attention_record(attention, 0);
    const std::int64_t rows = std::int64_t{1} << 40;
    std::memcpy(bytes.data() + 13, &rows, sizeof rows);
    AttentionLayer layer("att");
    EXPECT_THROW(load_bytes(layer, bytes), vimora::BaseRuntimeError);
}

}  // namespace
