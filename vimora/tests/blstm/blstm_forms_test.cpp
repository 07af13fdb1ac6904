// The bidirectional layers' weight forms through the registries, their records, and the
// loaders' refusals.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <functional>
#include <tuple>

#include "blstm_fixture.h"
#include "test_util.h"
#include "vimora/builder.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/framescore/nn/nnscorer.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"

using namespace vimora_test;
using vimora::Builder;
using vimora::NNLayerBuilder;
using vimora::QuantizedNNLayerBuilder;
using vimora::impl_host::CompressedBLSTMLayer;
using vimora::impl_host::CompressedLCBLSTMLayer;
using vimora::impl_host::LSTMLayer;
using vimora::impl_host::LSTMLayer2;
using vimora::impl_host::QuantizedBLSTMLayer;
using vimora::impl_host::QuantizedLCBLSTMLayer;
using vimora::impl_host::QuantizedLSTMLayer;

namespace {

// These sizes show up as numbers in the expected messages: a direction has 4N = 12 rows, an upward
// weight of 12 x 4 and a lateral weight of 12 x 3.
constexpr Eigen::Index D = 4, N = 3;

class BlstmForms : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vimora::regist_layer_kinds(); }

    // A new state is created for each run, so outputs can be compared without regard to earlier
    // runs.
    Eigen::MatrixXf out(const NNLayer& layer) const { return run(layer, X, layer.create_state()); }

    BlstmWeights w = random_blstm(31, D, N);
    // Nine frames are more than the 4 + 2 of the latency-controlled cases, so those layers have to
    // split the block. The lambda gives the generator a name and keeps it apart from the one of
    // the weights.
    Eigen::MatrixXf X = [] {
        std::mt19937 rng(32);
        return uniform(rng, D, 9);
    }();
};

// ---- Registrations and the compressed forms ----------------------------------------------------

TEST_F(BlstmForms, PlainNamesBuildTheCompressedClassesThatComputeAsPlain) {
    // Each case gives the same model as XML and as a record, next to a plain layer to compare
    // with. The closing 1 of the BLSTM record is its sum output format; the closing 1 of the
    // LCBLSTM record turns store_buffer on.
    struct Case {
        const char* key;
        std::string xml, record;
        std::shared_ptr<NNLayer> plain;
        const char* compressed;
    } cases[] = {
        {"BLSTM", blstm_xml(w, " output_format=\"sum\""), blstm_record(w, 1),
         std::make_shared<BLSTMLayer>(loaded<BLSTMLayer>(blstm_xml(w, " output_format=\"sum\""))),
         "CompresserdBLSTM"},
        {"LCBLSTM", lcblstm_xml(w, 4, 2, " store_buffer=\"on\""), lcblstm_record(w, 4, 2, 1),
         std::make_shared<LCBLSTMLayer>(loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2, " store_buffer=\"on\""))),
         "CompressedLCBLSTM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The key is the plain name, yet the registry hands back the compressed class. Its weights
        // came from text and were not halved, so its output must equal the plain layer's bit for
        // bit.
        const auto layer = build<NNLayerBuilder>(c.key, c.xml);
        EXPECT_EQ(layer->get_type(), c.compressed);
        expect_same_bits(out(*layer), out(*c.plain));
        // rfind with start 0 can match only at the front, so this tests that the record begins
        // with the class's own label.
        EXPECT_EQ(binary(*layer).rfind(c.compressed, 0), 0u);
        EXPECT_EQ(xml(*layer), xml(*c.plain));  // the plain type, full precision
        EXPECT_EQ(error_of([&] { layer->forward({}, layer->create_state()); }),
                  std::string("No data is being provided to layer ") + c.compressed);
        // A record written by the plain layer is accepted under the plain key and also yields the
        // compressed class.
        const auto from_record = build_binary<NNLayerBuilder>(c.key, c.record);
        EXPECT_EQ(from_record->get_type(), c.compressed);
        expect_same_bits(out(*from_record), out(*c.plain));
        // The compressed class reads the plain XML form only.
        std::string typed = c.xml;
        // The first place where the key occurs is the type attribute, so only that text is
        // exchanged and the rest of the element stays valid.
        typed.replace(typed.find(c.key), std::strlen(c.key), c.compressed);
        EXPECT_EQ(error_of([&] { build<NNLayerBuilder>(c.compressed, typed); }),
                  "BLSTMLayer::load_xml() has been called for a wrong layer type - indicating an "
                  "implementation error");
    }
}

TEST_F(BlstmForms, CompressedReloadIsThePlainLayerWithHalfPrecisionWeights) {
    // The expected layer is a plain one whose eight arrays have been put through truncated()
    // beforehand. Comparing bits with it shows that the reload loses that precision and nothing
    // else.
    BlstmWeights half = w;
    for (LstmWeights* d : {&half.forward, &half.backward}) {
        d->upward_weight = truncated(d->upward_weight);
        d->upward_bias = truncated(Eigen::VectorXf(d->upward_bias));
        d->lateral_weight = truncated(d->lateral_weight);
        d->lateral_bias = truncated(Eigen::VectorXf(d->lateral_bias));
    }
    {
        const std::string dump = binary(CompressedBLSTMLayer(loaded<BLSTMLayer>(blstm_xml(w, " output_format=\"sum\""))));
        // 16 bytes of label, 16 bytes beside the values for each of the 8 arrays, two bytes per
        // value and 4 closing bytes. One direction has 48 + 12 + 36 + 12 = 108 values, so the sum
        // is 16 + 128 + 432 + 4 = 580.
        EXPECT_EQ(dump.size(), 16u + 8 * 16 + 2 * 2 * (4 * N * D + 4 * N + 4 * N * N + 4 * N) + 4);
        CompressedBLSTMLayer back("rnn");
        std::istringstream in(dump);
        back.load_binary(in);
        EXPECT_EQ(back.output_format, BLSTMLayer::sum);
        expect_same_bits(out(back), out(loaded<BLSTMLayer>(blstm_xml(half, " output_format=\"sum\""))));
        // Values that are already in half precision survive a second conversion, so writing the
        // reloaded layer gives the same bytes.
        EXPECT_EQ(binary(back), dump);
    }
    {
        // Here both block sizes, store_buffer and the output format must survive next to the
        // weights.
        auto plain = loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2, " store_buffer=\"on\" output_format=\"sum\""));
        const std::string dump = binary(CompressedLCBLSTMLayer(plain));
        CompressedLCBLSTMLayer back("rnn");
        std::istringstream in(dump);
        back.load_binary(in);
        EXPECT_EQ(back.chunk_size, 4);
        EXPECT_EQ(back.future_chunk_size, 2);
        EXPECT_TRUE(back.store_buffer);
        EXPECT_EQ(back.output_format, BLSTMLayer::sum);
        expect_same_bits(out(back), out(loaded<LCBLSTMLayer>(lcblstm_xml(half, 4, 2, " store_buffer=\"on\" output_format=\"sum\""))));
        EXPECT_EQ(binary(back), dump);
    }
}

// ---- Quantized forms -------------------------------------------------------------------------

// Every frame's gate inputs of a quantized direction lie within the product bound of the float
// direction's, along the float run.
void expect_within_bound(const LSTMLayer& quantized, const LSTMLayer& plain, const LstmWeights& w,
                         const Eigen::MatrixXf& X) {
    // A reference cast throws when the layer is not of the quantized class, so a float direction
    // cannot slip through and pass with zero error.
    const auto& q = dynamic_cast<const QuantizedLSTMLayer&>(quantized);
    // Both layers are given the hidden values of the float run, so the error of one frame is not
    // carried into the next and the bound applies to a single step.
    auto state = std::static_pointer_cast<LSTMLayerState>(plain.create_state());
    for (Eigen::Index t = 0; t < X.cols(); ++t) {
        // h and x are copies, taken before the run at the end of the loop moves the state on.
        const Eigen::VectorXf h = state->hidden, x = X.col(t);
        const Eigen::VectorXf exact = plain.gate_preactivation(h, x);
        const Eigen::VectorXf approx = quantized.gate_preactivation(h, x);
        // The error has two sources, the product with the frame and the product with the hidden
        // values, so their two bounds are added. The biases bring in no term of their own.
        const Eigen::VectorXd B = product_bound(q.upward_qweight, w.upward_weight, x) +
                                  product_bound(q.lateral_qweight, w.lateral_weight, h);
        for (Eigen::Index k = 0; k < exact.size(); ++k)
            EXPECT_LE(std::abs(approx[k] - exact[k]), B[k]) << "frame " << t << " row " << k;
        // Only the plain layer advances the state.
        run(plain, X.col(t), state);
    }
}

TEST_F(BlstmForms, QuantizedFormsStayWithinTheBoundAndRoundTrip) {
    struct Case {
        const char* float_key;
        const char* quantized_key;
        std::string float_xml, float_record;
        std::shared_ptr<BLSTMLayer> plain;
        std::function<void(BLSTMLayer&, std::istream&)> load_binary2;
        std::function<void(BLSTMLayer&, const vimora::XmlNode*)> load_xml2;
    } cases[] = {
        {"BLSTM", "QuantizedBLSTM", blstm_xml(w), blstm_record(w),
         std::make_shared<BLSTMLayer>(loaded<BLSTMLayer>(blstm_xml(w))),
         [](BLSTMLayer& l, std::istream& s) { dynamic_cast<QuantizedBLSTMLayer&>(l).load_binary2(s); },
         [](BLSTMLayer& l, const vimora::XmlNode* e) { dynamic_cast<QuantizedBLSTMLayer&>(l).load_xml2(e); }},
        {"LCBLSTM", "QuantizedLCBLSTM", lcblstm_xml(w, 4, 2, " store_buffer=\"on\""),
         lcblstm_record(w, 4, 2, 1),
         std::make_shared<LCBLSTMLayer>(loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2, " store_buffer=\"on\""))),
         [](BLSTMLayer& l, std::istream& s) { dynamic_cast<QuantizedLCBLSTMLayer&>(l).load_binary2(s); },
         [](BLSTMLayer& l, const vimora::XmlNode* e) { dynamic_cast<QuantizedLCBLSTMLayer&>(l).load_xml2(e); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quantized_key);
        // The float key of the quantized registry takes the float XML and returns a layer that is
        // already quantized.
        const auto layer = build<QuantizedNNLayerBuilder>(c.float_key, c.float_xml);
        auto& q = dynamic_cast<BLSTMLayer&>(*layer);
        EXPECT_EQ(q.get_type(), c.quantized_key);
        expect_within_bound(*q.forward_direction, *c.plain->forward_direction, w.forward, X);
        expect_within_bound(*q.backward_direction, *c.plain->backward_direction, w.backward, X);
        // The lateral bias stays in float, so it is compared exactly.
        EXPECT_EQ(q.forward_direction->get_lateral_bias(), w.forward.lateral_bias);
        // Over a whole run the quantized layer feeds its own results back, which the bound for one
        // step does not cover. A loose fixed limit is used instead.
        EXPECT_LT((out(q) - out(*c.plain)).cwiseAbs().maxCoeff(), 0.05);
        {
            SCOPED_TRACE("float record");
            // The float record and the float XML hold the same values, so quantizing either must
            // give the same layer.
            expect_same_bits(out(*build_binary<QuantizedNNLayerBuilder>(c.float_key, c.float_record)), out(q));
        }

        // Binary and XML round trips through the quantized keys.
        const std::string dump = binary(q);
        EXPECT_EQ(dump.rfind(c.quantized_key, 0), 0u);
        const auto from_binary = build_binary<QuantizedNNLayerBuilder>(c.quantized_key, dump);
        {
            SCOPED_TRACE("quantized record");
            expect_same_bits(out(*from_binary), out(q));
        }
        // The quantized values are stored as they are, so a reload followed by a dump changes no
        // byte.
        EXPECT_EQ(binary(*from_binary), dump);
        const std::string text = xml(q);
        const auto from_xml = build<QuantizedNNLayerBuilder>(c.quantized_key, text);
        // The XML text keeps the values to its printed digits.
        EXPECT_LT((out(*from_xml) - out(q)).cwiseAbs().maxCoeff(), 1e-5);
        // Printing the reloaded layer gives the same text, so repeated saves through XML do not
        // drift further.
        EXPECT_EQ(xml(*from_xml), text);
        // A quantized record given to the float key is refused by its label.
        EXPECT_EQ(error_of([&] { build_binary<QuantizedNNLayerBuilder>(c.float_key, dump); }),
                  std::string("invalid format (expected \"") + c.float_key + " Layer\")");
        // Loaded already quantized, the input width is still checked.
        EXPECT_EQ(error_of([&] { run(*from_binary, Eigen::MatrixXf::Zero(D + 1, 1), from_binary->create_state()); }),
                  "Dimension mismatch in layer QuantizedLSTM");

        // A sum layer has no quantized form to go to.
        const auto sum = build<QuantizedNNLayerBuilder>(
            c.float_key, std::string(c.float_xml).insert(c.float_xml.find('>'), " output_format=\"sum\""));
        // Building the sum layer succeeds. The refusal comes when its quantized form is to be
        // written, both as a record and as XML.
        const std::string refusal =
            std::string("Layer ") + c.quantized_key + " cannot store the output format sum in its quantized form";
        EXPECT_EQ(error_of([&] { binary(*sum); }), refusal);
        EXPECT_EQ(error_of([&] { xml(*sum); }), refusal);
    }
}

TEST_F(BlstmForms, QuantizedXmlTakesItsChildrenInAnyOrder) {
    const std::string text = xml(QuantizedLCBLSTMLayer("rnn", Xml(lcblstm_xml(w, 4, 2)).element()));
    // Each direction's lateral_bias moved in front of its layer.
    std::string swapped = text;
    for (const char* direction : {"<forward>", "<backward>"}) {
        // `open` is the position just behind the direction's start tag, where the moved child goes
        // in.
        const std::size_t open = swapped.find(direction) + std::strlen(direction);
        const std::size_t bias = swapped.find("<lateral_bias>", open);
        const std::size_t end = swapped.find("</lateral_bias>", bias) + std::strlen("</lateral_bias>");
        const std::string moved = swapped.substr(bias, end - bias);
        // The bias lies behind `open`, so erasing it leaves that position valid for the insert.
        // Inserting first would have shifted the range to erase.
        swapped.erase(bias, end - bias);
        swapped.insert(open, moved);
    }
    // Guards the test itself: if nothing had moved, the comparison below would prove nothing.
    ASSERT_NE(swapped, text);
    QuantizedLCBLSTMLayer layer("rnn");
    layer.load_xml2(Xml(swapped).element());
    // The writer uses a fixed order, so the swapped input must come out as the original text.
    EXPECT_EQ(xml(layer), text);
    EXPECT_EQ(layer.chunk_size, 4);
    EXPECT_FALSE(layer.store_buffer);  // no store_buffer attribute
}

// ---- Refusals --------------------------------------------------------------------------------

std::string without(std::string xml, const std::string& child) {
    // Cuts the first child of that name, tags included. The 3 stands for the characters </ and >
    // of the end tag. The child has to be present, because erasing from npos throws.
    const std::size_t begin = xml.find("<" + child + ">");
    const std::size_t end = xml.find("</" + child + ">") + child.size() + 3;
    return xml.erase(begin, end - begin);
}

TEST_F(BlstmForms, LoadersRefuseBadModelsAndKeepTheLayerAsItWas) {
    // Each copy breaks one thing. small_back and wide_back are sound directions by themselves,
    // with 2 cells and with 5 inputs, and fail only beside the forward one. bad_lateral has 8 rows
    // where 12 are due, and short_bias has 11 values instead of 12.
    BlstmWeights small_back = w;
    small_back.backward = random_weights(33, D, N - 1);
    BlstmWeights wide_back = w;
    wide_back.backward = random_weights(34, D + 1, N);
    BlstmWeights bad_lateral = w;
    bad_lateral.backward.lateral_weight = RowMajorMatrixXf::Zero(8, 3);
    BlstmWeights short_bias = w;
    short_bias.forward.lateral_bias = Eigen::VectorXf::Zero(4 * N - 1);
    std::vector<Eigen::MatrixXf> row_bias;
    for (const auto& [name, value] : blstm_children(w)) row_bias.push_back(value);
    // Entry 1 is an upward bias. Turned from 12 x 1 into 1 x 12 it keeps its values but shows one
    // row, which is the [1] in the expected message.
    row_bias[1].transposeInPlace();
    const std::string quantized_lc = binary(QuantizedBLSTMLayer("rnn", Xml(blstm_xml(w)).element()));
    const std::string wrong_type = "BLSTMLayer::load_xml() has been called for a wrong layer type - indicating an implementation error";

    // A case loads a bad model into the layer it is given. Those for the compressed and quantized
    // forms create a layer of their own class and leave the argument alone.
    struct Case {
        const char* name;
        std::function<void(BLSTMLayer&)> load;
        std::string message;
    } cases[] = {
        {"Sum", [&](BLSTMLayer& l) { l.load_xml(Xml(blstm_xml(w, " output_format=\"Sum\"")).element()); },
         "Invalid value for attribute output_format."},
        {"wrong type", [&](BLSTMLayer& l) { l.load_xml(Xml(lcblstm_xml(w, 4, 2)).element()); }, wrong_type},
        {"no forward_upward_bias", [&](BLSTMLayer& l) { l.load_xml(Xml(without(blstm_xml(w), "forward_upward_bias")).element()); },
         "\"<forward_upward_bias>\" not found in a layer of type \"LSTM\" "},
        {"no backward_lateral_bias", [&](BLSTMLayer& l) { l.load_xml(Xml(without(blstm_xml(w), "backward_lateral_bias")).element()); },
         "\"<backward_lateral_bias>\" not found in a layer of type \"LSTM\" "},
        {"lateral not 4N x N", [&](BLSTMLayer& l) { l.load_xml(Xml(blstm_xml(bad_lateral)).element()); },
         "\"<backward_lateral_weight>\" is not 4N x N matrix a layer of type \"LSTM\" "},
        {"short lateral bias", [&](BLSTMLayer& l) { l.load_xml(Xml(blstm_xml(short_bias)).element()); },
         "Size of upward_bias [12] and lateral_bias [11] do not match "},
        {"directions of different N", [&](BLSTMLayer& l) { l.load_xml(Xml(blstm_xml(small_back)).element()); },
         "Layer BLSTM has directions of different sizes: 3 cells of 4 inputs forward, 2 cells of 4 inputs backward"},
        {"binary directions of different D", [&](BLSTMLayer& l) { std::istringstream in(blstm_record(wide_back)); l.load_binary(in); },
         "Layer BLSTM has directions of different sizes: 3 cells of 4 inputs forward, 3 cells of 5 inputs backward"},
        {"trailing output_format 2", [&](BLSTMLayer& l) { std::istringstream in(blstm_record(w, 2)); l.load_binary(in); },
         "Invalid value for attribute output_format."},
        {"binary bias of one row", [&](BLSTMLayer& l) { std::istringstream in(record("BLSTM", row_bias) + u32(0)); l.load_binary(in); },
         "Numbers of rows of upward_weight [12], upward_bias [1] and lateral_weight [12] do not match "},
        {"15-byte compressed label", [&](BLSTMLayer&) {
             CompressedBLSTMLayer c("rnn");
             std::string bytes = binary(CompressedBLSTMLayer(loaded<BLSTMLayer>(blstm_xml(w))));
             // The class's label has 16 characters, as CompresserdBLSTM is spelled. Replacing it
             // by the 15 of CompressedBLSTM also shifts the bytes behind it by one.
             std::istringstream in(bytes.replace(0, 16, "CompressedBLSTM"));
             c.load_binary(in); },
         "invalid format (expected \"CompressedBLSTM Layer\")"},
        {"quantized BLSTM record to the quantized LCBLSTM", [&](BLSTMLayer&) {
             QuantizedLCBLSTMLayer q("rnn");
             std::istringstream in(quantized_lc);
             q.load_binary2(in); },
         "invalid format (expected \"QuantizedBLSTM Layer\")"},
        {"quantized: no forward", [&](BLSTMLayer&) {
             QuantizedBLSTMLayer q("rnn");
             q.load_xml2(Xml("<layer type=\"QuantizedBLSTM\" id=\"rnn\"/>").element()); },
         "\"<forward>\" not found in a layer of type \"QuantizedLSTM\" "},
        {"quantized: no backward lateral_bias", [&](BLSTMLayer&) {
             const std::string text = xml(QuantizedBLSTMLayer("rnn", Xml(blstm_xml(w)).element()));
             // The text is split at the backward direction, so the cut falls on its lateral_bias;
             // searching from the front would have found the forward one.
             const std::size_t back = text.find("<backward>");
             QuantizedBLSTMLayer q("rnn");
             q.load_xml2(Xml(text.substr(0, back) + without(text.substr(back), "lateral_bias")).element()); },
         "\"<lateral_bias>\" not found in a layer of type \"QuantizedLSTM::backward\" "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BLSTMLayer fresh("rnn");
        EXPECT_EQ(error_of([&] { c.load(fresh); }), c.message);
        // After a refused load the new layer must still count as unloaded, with no half-filled
        // direction behind it.
        EXPECT_EQ(error_of([&] { fresh.create_state(); }), "BLSTM not ready");
        // A loaded layer keeps its model.
        auto kept = loaded<BLSTMLayer>(blstm_xml(w));
        const Eigen::MatrixXf before = out(kept);
        // The message was checked above, so here the error is just swallowed. What counts is that
        // the earlier model still gives the same bits.
        error_of([&] { c.load(kept); });
        expect_same_bits(out(kept), before);
    }
}

TEST_F(BlstmForms, BlockSettingsAreReadAsTheirTextsSay) {
    // The texts on, true and 1 switch the buffer on. The comparison is case-sensitive: On and yes
    // are read as off without an error, just like a missing attribute.
    struct Store {
        const char* attribute;
        bool on;
    } stores[] = {{" store_buffer=\"on\"", true}, {" store_buffer=\"true\"", true},
                  {" store_buffer=\"1\"", true},  {" store_buffer=\"On\"", false},
                  {" store_buffer=\"yes\"", false}, {"", false}};
    for (const Store& s : stores) {
        SCOPED_TRACE(s.attribute);
        EXPECT_EQ(loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2, s.attribute)).store_buffer, s.on);
    }
    // Exchanges both block sizes in a valid element. The lengths 14 and 21 cover the attribute
    // name, the equals sign, the quotes and the one digit, so they fit only the values 4 and 2
    // written here.
    const auto with = [&](const std::string& chunk, const std::string& future) {
        std::string text = lcblstm_xml(w, 4, 2);
        text.replace(text.find("chunk_size=\"4\""), 14, "chunk_size=\"" + chunk + "\"");
        text.replace(text.find("future_chunk_size=\"2\""), 21, "future_chunk_size=\"" + future + "\"");
        return text;
    };
    // Text that is not wholly a number fails in the conversion: trailing letters, nothing at all,
    // or 4294967296, which is 2 to the power 32 and too large for the integer type.
    EXPECT_THROW(loaded<LCBLSTMLayer>(with("12a", "2")), boost::bad_lexical_cast);
    EXPECT_THROW(loaded<LCBLSTMLayer>(with("4", "")), boost::bad_lexical_cast);
    EXPECT_THROW(loaded<LCBLSTMLayer>(with("4294967296", "2")), boost::bad_lexical_cast);
    // These texts convert well and are refused afterwards by their range. A chunk needs at least
    // one frame, while a future part of 0 is accepted, as the +7 case shows.
    EXPECT_EQ(error_of([&] { loaded<LCBLSTMLayer>(with("-3", "2")); }), "chunk_size must be 1 or more, not -3");
    EXPECT_EQ(error_of([&] { loaded<LCBLSTMLayer>(with("0", "2")); }), "chunk_size must be 1 or more, not 0");
    EXPECT_EQ(error_of([&] { loaded<LCBLSTMLayer>(with("4", "-1")); }), "future_chunk_size must be 0 or more, not -1");
    EXPECT_EQ(loaded<LCBLSTMLayer>(with("+7", "0")).chunk_size, 7);
    std::string no_chunk = lcblstm_xml(w, 4, 2);
    // The leading space keeps the search away from future_chunk_size; with it the attribute is 15
    // characters long.
    no_chunk.erase(no_chunk.find(" chunk_size"), 15);
    // Only the attribute's name is looked for in the message, not its full wording.
    EXPECT_NE(error_of([&] { loaded<LCBLSTMLayer>(no_chunk); }).find("chunk_size"), std::string::npos);

    // Binary: store_buffer 7 is on and is written back as 1; chunk_size 0 is refused.
    LCBLSTMLayer layer("rnn");
    // The record's numbers are chunk_size 4, future_chunk_size 2, store_buffer 7 and output format
    // 1, which is sum.
    std::istringstream in(lcblstm_record(w, 4, 2, 7, 1));
    layer.load_binary(in);
    EXPECT_TRUE(layer.store_buffer);
    EXPECT_EQ(binary(layer), lcblstm_record(w, 4, 2, 1, 1));
    LCBLSTMLayer zero("rnn");
    std::istringstream zero_in(lcblstm_record(w, 0, 2, 0));
    EXPECT_EQ(error_of([&] { zero.load_binary(zero_in); }), "chunk_size must be 1 or more, not 0");
    // The same layer is tried again with an output format of 2, so it has gone through two refused
    // loads before the dump below.
    std::istringstream two_in(lcblstm_record(w, 4, 2, 0, 2));
    EXPECT_EQ(error_of([&] { zero.load_binary(two_in); }), "Invalid value for attribute output_format.");
    // The refusal comes from the layer being unloaded.
    EXPECT_EQ(error_of([&] { zero.dump_binary(std::cout); }), "LCBLSTM not ready");

    // The XML of a layer read from its record loads back to the same members.
    const std::string text = xml(layer);
    EXPECT_NE(text.find("store_buffer=\"on\" output_format=\"sum\""), std::string::npos);
    const auto back = loaded<LCBLSTMLayer>(text);
    // Compares the whole text, weights included, while the tuple below names the four settings one
    // by one.
    EXPECT_EQ(xml(back), text);
    EXPECT_EQ(std::tuple(back.chunk_size, back.future_chunk_size, back.store_buffer, back.output_format),
              std::tuple(4, 2, true, BLSTMLayer::sum));
    EXPECT_LT((out(back) - out(layer)).cwiseAbs().maxCoeff(), 1e-6);
}

TEST_F(BlstmForms, EveryLatencyControlledFormIsScoredByItsOwnScorer) {
    // The element carries the id "rnn", but the links below speak of "a". The id is cut out by its
    // 8 characters and replaced. The net's 4 inputs are D, and its 6 outputs are 2N, since the two
    // directions are stacked.
    const std::string layer = lcblstm_xml(w, 4, 2);
    const std::string net = "<NN magic=\"VimNNpar\" ninput=\"4\" noutput=\"6\"><layers>" +
                            layer.substr(0, layer.find("id=\"rnn\"")) + "id=\"a\"" +
                            layer.substr(layer.find("id=\"rnn\"") + 8) +
                            "</layers><links><link from_id=\"_input\" to_id=\"a\"/>"
                            "<link from_id=\"a\" to_id=\"_output\"/></links></NN>";
    vimora::impl_host::NNParameter parameter(0);
    std::istringstream in(net);
    parameter.load_xml_stream(in);
    // create_scorer must pick the scorer for latency-controlled layers by itself; nothing in the
    // net's text asks for it beyond the layer's type.
    EXPECT_NE(std::dynamic_pointer_cast<vimora::impl_host::NNScorerForLCBLSTM>(parameter.create_scorer()),
              nullptr);
    // The forms' type texts all hold the name the parameter looks for.
    for (const std::string& type : {loaded<LCBLSTMLayer>(layer).get_type(),
                                    loaded<CompressedLCBLSTMLayer>(layer).get_type(),
                                    loaded<QuantizedLCBLSTMLayer>(layer).get_type()})
        EXPECT_NE(type.find("LCBLSTM"), std::string::npos) << type;
    // The latency-controlled layer may return another number of frames than it was given, as held
    // frames come out twice; the plain layer gives one for one.
    EXPECT_TRUE(loaded<LCBLSTMLayer>(layer).is_variable_length());
    EXPECT_FALSE(loaded<BLSTMLayer>(blstm_xml(w)).is_variable_length());
}

// ---- Truncated records -----------------------------------------------------------------------

TEST_F(BlstmForms, EveryPrefixOfEveryRecordIsALibraryError) {
    const auto lc = loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2, " store_buffer=\"on\""));
    // Each load function builds a new layer, so a prefix cannot succeed on arrays left by an
    // earlier one. The quantized records go through load_binary2, the others through load_binary.
    struct Case {
        const char* name;
        std::string bytes;
        std::function<void(std::istream&)> load;
    } cases[] = {
        {"BLSTM", blstm_record(w, 1), [](std::istream& s) { BLSTMLayer("r").load_binary(s); }},
        {"CompresserdBLSTM", binary(CompressedBLSTMLayer(loaded<BLSTMLayer>(blstm_xml(w)))),
         [](std::istream& s) { CompressedBLSTMLayer("r").load_binary(s); }},
        {"QuantizedBLSTM", binary(QuantizedBLSTMLayer("rnn", Xml(blstm_xml(w)).element())),
         [](std::istream& s) { QuantizedBLSTMLayer("r").load_binary2(s); }},
        {"LCBLSTM", lcblstm_record(w, 4, 2, 1, 1), [](std::istream& s) { LCBLSTMLayer("r").load_binary(s); }},
        {"CompressedLCBLSTM", binary(CompressedLCBLSTMLayer(lc)),
         [](std::istream& s) { CompressedLCBLSTMLayer("r").load_binary(s); }},
        {"QuantizedLCBLSTM", binary(QuantizedLCBLSTMLayer("rnn", Xml(lcblstm_xml(w, 4, 2)).element())),
         [](std::istream& s) { QuantizedLCBLSTMLayer("r").load_binary2(s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The records end with their settings, so even a prefix that holds the full weights is
        // incomplete and has to be refused.
        expect_prefixes_refused(c.bytes, c.load);
    }
}

}  // namespace
