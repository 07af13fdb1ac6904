// The weight forms through the registries, their records, and the loaders' refusals.
#include <gtest/gtest.h>

#include <functional>

#include "lstm_fixture.h"
#include "test_util.h"
#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/layer_kinds.h"

using namespace vimora_test;
using vimora::Builder;
using vimora::NNLayerBuilder;
using vimora::QuantizedNNLayerBuilder;
using vimora::impl_host::LSTMLayer;
using vimora::impl_host::QuantizedLSTMLayer;
using vimora::impl_host::QuantizedULSTMLayer;
using vimora::impl_host::ULSTMLayer;

namespace {

// With N = 3 the stacked weights have 4N = 12 rows. The 12 and 13 in the matrices and messages
// further down are written out as numbers, so they have to follow a change of N.
constexpr Eigen::Index D = 5, N = 3;

class LstmForms : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The tests look up their factories by name, so
    // the registries have to be filled by then.
    static void SetUpTestSuite() { vimora::regist_layer_kinds(); }


    // The fixture is built anew for each test, and the fixed seeds give each of them the same
    // weights and the same six input frames.
    LstmWeights w = random_weights(31, D, N);
    Eigen::MatrixXf X = [] {
        std::mt19937 rng(32);
        return uniform(rng, D, 6);
    }();
};

TEST_F(LstmForms, PlainNamesBuildTheCompressedClassesThatComputeAsPlain) {
    // key is the name the factory is looked up by, compressed the type that the resulting layer
    // reports. The two differ on purpose.
    struct Case {
        const char* key;
        std::string xml;
        std::shared_ptr<NNLayer> plain;
        const char* compressed;
    } cases[] = {{"LSTM", lstm_xml(w), make_lstm(w), "CompressedLSTM"},
                 {"ULSTM", ulstm_xml(w), make_ulstm(w), "CompressedULSTM"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto layer = build<NNLayerBuilder>(c.key, c.xml);
        EXPECT_EQ(layer->get_type(), c.compressed);
        // The XML text rounds to nine digits: the plain layer reads the same text.
        const auto plain = build<NNLayerBuilder>(c.compressed, c.xml);
        // Both layers come from the same text, so their outputs must agree bit for bit. Each run
        // gets its own new state, so neither starts where another ended.
        expect_same_bits(run(*layer, X, layer->create_state()), run(*plain, X, plain->create_state()));
        EXPECT_LT((run(*layer, X, layer->create_state()) - run(*c.plain, X, c.plain->create_state()))
                      .cwiseAbs().maxCoeff(), 1e-6);
        // The two dumps carry different names: the binary record starts with the compressed name,
        // while the XML element keeps the plain one. That decides which key can load each of them
        // again below.
        EXPECT_EQ(binary(*layer).rfind(c.compressed, 0), 0u);
        EXPECT_EQ(xml(*layer).rfind(std::string("<layer type=\"") + c.key + "\" id=\"rnn\">", 0), 0u);
        // The type text is the one in the messages.
        EXPECT_EQ(error_of([&] { run(*layer, Eigen::MatrixXf::Zero(D + 1, 2), layer->create_state()); }),
                  std::string("Dimension mismatch in layer ") + c.compressed);
        // The compressed name reads only the plain element.
        std::string renamed = c.xml;
        // Only the first occurrence is replaced, and that is the type attribute, since the element
        // text starts with it.
        renamed.replace(renamed.find(c.key), std::strlen(c.key), c.compressed);
        EXPECT_EQ(error_of([&] { build<NNLayerBuilder>(c.compressed, renamed); }),
                  std::string(std::strcmp(c.key, "LSTM") == 0 ? "LSTMLayer" : "ULSTMLayer") +
                      "::load_xml() has been called for a wrong layer type - indicating an "
                      "implementation error");
        // Its dump loads again under both names.
        const auto again = build_binary<NNLayerBuilder>(c.compressed, binary(*layer));
        // Dumping the reloaded layer gives the same bytes, so values that have been through the
        // record once lose nothing more on later trips.
        EXPECT_EQ(binary(*again), binary(*layer));
        // The XML dump says type "LSTM" or "ULSTM", hence the plain key here, although the binary
        // dump above needed the compressed one.
        const auto from_xml = build<NNLayerBuilder>(c.key, xml(*layer));
        EXPECT_EQ(from_xml->get_type(), c.compressed);
    }
}

TEST_F(LstmForms, QuantizedRecordsRoundTripAndRefuseForeignWidths) {
    // Each record holds plain float weights. Loaded through the quantized registry under the plain
    // key, it yields a layer that reports the quantized type, and that name is also the key for
    // its own dumps.
    struct Case {
        const char* key;
        std::string record;
        const char* quantized;
        const char* plain_label;
    } cases[] = {{"LSTM", lstm_record(w), "QuantizedLSTM", "LSTM Layer"},
                 {"ULSTM", ulstm_record(w), "QuantizedULSTM", "ULSTM Layer"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto layer = build_binary<QuantizedNNLayerBuilder>(c.key, c.record);
        EXPECT_EQ(layer->get_type(), c.quantized);
        // Taken from the layer quantized at load time, this output is the yardstick for the two
        // layers rebuilt from its dumps.
        const Eigen::MatrixXf Y = run(*layer, X, layer->create_state());
        const std::string mismatch = std::string("Dimension mismatch in layer ") + c.quantized;
        EXPECT_EQ(error_of([&] { run(*layer, Eigen::MatrixXf::Zero(D + 1, 2), layer->create_state()); }),
                  mismatch);

        const std::string dump = binary(*layer);
        EXPECT_EQ(dump.rfind(c.quantized, 0), 0u);
        const auto from_binary = build_binary<QuantizedNNLayerBuilder>(c.quantized, dump);
        // The record of the quantized layer must bring back exactly the same computation, so no
        // tolerance is allowed. The XML route below gets 1e-5.
        expect_same_bits(run(*from_binary, X, from_binary->create_state()), Y);
        EXPECT_EQ(binary(*from_binary), dump);
        // The XML bias text carries six digits.
        const auto from_xml = build<QuantizedNNLayerBuilder>(c.quantized, xml(*layer));
        EXPECT_LT((run(*from_xml, X, from_xml->create_state()) - Y).cwiseAbs().maxCoeff(), 1e-5);
        // Loaded already quantized, the input width is still checked.
        EXPECT_EQ(error_of([&] {
                      run(*from_binary, Eigen::MatrixXf::Zero(D + 1, 2), from_binary->create_state());
                  }),
                  mismatch);
        // The float loader refuses the quantized record by its label.
        EXPECT_EQ(error_of([&] { build_binary<QuantizedNNLayerBuilder>(c.key, dump); }),
                  std::string("invalid format (expected \"") + c.plain_label + "\")");
    }
}

TEST_F(LstmForms, ForwardRefusesWhatItCannotRun) {
    const std::shared_ptr<NNLayer> layers[] = {make_lstm(w), make_ulstm(w)};
    for (const auto& layer : layers) {
        SCOPED_TRACE(layer->get_type());
        const std::string type = layer->get_type();
        const auto input = std::make_shared<Minibatch>(X);
        const auto state = layer->create_state();
        // A copy taken before the refused calls, to compare with afterwards. It serves only if
        // clone copies the values and does not share them with the original.
        const auto before = std::static_pointer_cast<LSTMLayerState>(state->clone());
        EXPECT_EQ(error_of([&] { layer->forward({input, input}, state); }),
                  "Layer " + type + " does not accept multiple input streams");
        EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{}, state); }),
                  "No data is being provided to layer " + type);
        EXPECT_EQ(error_of([&] { layer->forward({input}, nullptr); }),
                  "Layer " + type + " needs its stream state");
        // One value short in both vectors. The message gives both sizes and the cell count: 2 and
        // 2 values for 3 cells.
        const auto short_state = std::make_shared<LSTMLayerState>(Eigen::VectorXf::Zero(N - 1),
                                                                  Eigen::VectorXf::Zero(N - 1));
        EXPECT_EQ(error_of([&] { layer->forward({input}, short_state); }),
                  "Layer " + type + " got a state of 2 and 2 values for 3 cells");
        // A state of an unrelated type. The layer is expected to find out by a checked cast to a
        // reference, which throws std::bad_cast, and not to read it as its own state.
        struct Foreign : NNLayerState {
            std::shared_ptr<NNLayerState> clone() const override { return nullptr; }
        };
        EXPECT_THROW(layer->forward({input}, std::make_shared<Foreign>()), std::bad_cast);
        // Leaving the state out returns null without an error, unlike passing a null state
        // explicitly, which throws.
        EXPECT_EQ(layer->forward({input}), nullptr);
        const auto& after = static_cast<const LSTMLayerState&>(*state);
        // This state was handed to the first two refused calls. Its hidden values must still be
        // those of the copy, so the inputs have to be checked before the state is touched.
        expect_same_bits(after.hidden, before->hidden);
    }
    // The plain LSTM has no lateral bias of its own, so the getter throws instead of returning an
    // empty vector.
    EXPECT_EQ(error_of([&] { make_lstm(w)->get_lateral_bias(); }), "lateral_bias is not implemented");
}

// ---- Loader refusals -------------------------------------------------------------------------

// One loader call on a layer already holding `w`: the error text, and whether the layer still
// computes what it did.
struct Refusal {
    std::string name;
    // Takes the base class, so one list of cases can run against the plain and the quantized layer
    // alike.
    std::function<void(NNLayer&)> load;
    std::string message;
};

// Cuts one child out of an XML text, from its opening tag to the end of its closing tag. The 3
// counts the characters "</" and ">" around the name. The child has to be there: otherwise erase
// gets npos as its start and throws std::out_of_range.
std::string without(std::string xml, const std::string& child) {
    auto open = xml.find("<" + child + ">");
    // The first search includes ">", so it misses an opening tag that carries attributes. This
    // second one finds it by the space after the name.
    if (open == std::string::npos) open = xml.find("<" + child + " ");
    const auto close = xml.find("</" + child + ">") + child.size() + 3;
    return xml.erase(open, close - open);
}

TEST_F(LstmForms, LoadersRefuseInconsistentWeightsAndKeepTheOldOnes) {
    const auto xml_load = [](std::string text) {
        // The closure keeps its own copy of the text and parses it anew on each call, because a
        // case runs on several layers and parsing works inside the buffer.
        return [text](NNLayer& layer) {
            const Xml parsed(text);
            layer.load_xml(parsed.element());
        };
    };
    const auto binary_load = [](std::string bytes) {
        return [bytes](NNLayer& layer) {
            // A new stream for each call, so that the record is read from its start however often
            // the case is used.
            std::istringstream in(bytes);
            layer.load_binary(in);
        };
    };
    const auto quantized_xml_load = [](std::string text) {
        return [text](NNLayer& layer) {
            const Xml parsed(text);
            // load_xml2 is reached through the concrete classes, so the layer is cast first. If
            // neither cast fits, nothing is loaded and the check for the error text fails.
            if (auto* l = dynamic_cast<QuantizedLSTMLayer*>(&layer)) l->load_xml2(parsed.element());
            if (auto* u = dynamic_cast<QuantizedULSTMLayer*>(&layer)) u->load_xml2(parsed.element());
        };
    };
    std::mt19937 rng(33);
    // 8 x 2 is a proper 4N x N matrix for N = 2 and clashes only with the 12 rows of the others. 8
    // x 3 fits no N at all. It has the wrong row count too, yet the shape message is expected, so
    // the shape is tested first.
    const Eigen::MatrixXf lateral_8x2 = uniform(rng, 8, 2), lateral_8x3 = uniform(rng, 8, 3);
    const Eigen::MatrixXf upward_12 = uniform(rng, 12, D), bias_12 = uniform(rng, 12, 1);
    // One more than 4N = 12, to provoke the size checks on either bias.
    const Eigen::MatrixXf bias_13 = uniform(rng, 13, 1);
    const std::string rows_12_12_8 =
        "Numbers of rows of upward_weight [12], upward_bias [12] and lateral_weight [8] do not match ";
    const std::string lstm_4n = "\"<lateral_weight>\" is not 4N x N matrix a layer of type \"LSTM\" ";

    // These cases run on the plain and on the quantized LSTM, and the expected texts say "LSTM"
    // for both. Changing a message in the float loaders therefore affects both classes.
    const std::vector<Refusal> lstm_cases = {
        {"wrong type", xml_load(lstm_xml(w, "ULSTM")),
         "LSTMLayer::load_xml() has been called for a wrong layer type - indicating an implementation error"},
        {"no type", xml_load("<layer id=\"x\"/>"), "\"type\" i mandatory in layer"},
        {"no upward_weight", xml_load(without(lstm_xml(w), "upward_weight")),
         "\"<upward_weight>\" not found in a layer of type \"LSTM\" "},
        {"no upward_bias", xml_load(without(lstm_xml(w), "upward_bias")),
         "\"<upward_bias>\" not found in a layer of type \"LSTM\" "},
        {"no lateral_weight", xml_load(without(lstm_xml(w), "lateral_weight")),
         "\"<lateral_weight>\" not found in a layer of type \"LSTM\" "},
        {"8 x 2 lateral, 12 biases",
         xml_load(layer_xml("LSTM", {{"upward_weight", upward_12}, {"upward_bias", bias_12},
                                     {"lateral_weight", lateral_8x2}})),
         rows_12_12_8},
        {"8 x 3 lateral", xml_load(layer_xml("LSTM", {{"upward_weight", upward_12},
                                                      {"upward_bias", bias_12},
                                                      {"lateral_weight", lateral_8x3}})),
         lstm_4n},
        {"binary 8 x 2 lateral", binary_load(record("LSTM", {upward_12, bias_12, lateral_8x2})),
         rows_12_12_8},
        {"binary 4N+1 bias",
         binary_load(record("LSTM", {w.upward_weight, bias_13, w.lateral_weight})),
         "Numbers of rows of upward_weight [12], upward_bias [13] and lateral_weight [12] do not match "},
        {"binary label", binary_load(ulstm_record(w)), "invalid format (expected \"LSTM Layer\")"},
    };
    // In the two 4N+1 cases the weights and the upward bias agree with each other, so only the
    // comparison of the two biases, 12 against 13, can refuse them.
    const std::vector<Refusal> ulstm_cases = {
        {"8 x 3 lateral",
         xml_load(layer_xml("ULSTM", {{"upward_weight", upward_12}, {"upward_bias", bias_12},
                                      {"lateral_weight", lateral_8x3}, {"lateral_bias", bias_12}})),
         "\"<lateral_weight>\" is not 4N x N matrix a layer of type \"ULSTM\" "},
        {"4N+1 lateral_bias",
         xml_load(layer_xml("ULSTM", {{"upward_weight", w.upward_weight}, {"upward_bias", w.upward_bias},
                                      {"lateral_weight", w.lateral_weight}, {"lateral_bias", bias_13}})),
         "Size of upward_bias [12] and lateral_bias [13] do not match "},
        {"no lateral_bias", xml_load(without(ulstm_xml(w), "lateral_bias")),
         "\"<lateral_bias>\" not found in a layer of type \"ULSTM\" "},
        {"binary 4N+1 lateral_bias",
         binary_load(record("ULSTM", {w.upward_weight, w.upward_bias, w.lateral_weight, bias_13})),
         "Size of upward_bias [12] and lateral_bias [13] do not match "},
        {"binary label", binary_load(lstm_record(w) + "x"), "invalid format (expected \"ULSTM Layer\")"},
    };
    // The quantized element is made by dumping a live layer, and the cases then cut one child from
    // it. The child names given to without must therefore be those the dump writes.
    const auto quantized_lstm_xml = [&] { return xml(QuantizedLSTMLayer("rnn", w.upward_weight, w.upward_bias, w.lateral_weight)); }();
    const auto quantized_ulstm_xml = [&] {
        return xml(QuantizedULSTMLayer("rnn", w.upward_weight, w.upward_bias, w.lateral_weight, w.lateral_bias));
    }();
    // load_xml2 takes only the quantized element: the plain one, which load_xml accepts, is
    // refused here as a wrong type.
    const std::vector<Refusal> quantized_lstm_cases = {
        {"no lateral_qweight", quantized_xml_load(without(quantized_lstm_xml, "lateral_qweight")),
         "\"<lateral_qweight>\" not found in a layer of type \"QuantizedLSTM\" "},
        {"wrong type", quantized_xml_load(lstm_xml(w)),
         "QuantizedLSTMLayer::load_xml2() has been called for a wrong layer type - indicating an "
         "implementation error"},
    };
    const std::vector<Refusal> quantized_ulstm_cases = {
        {"no lateral_qweight", quantized_xml_load(without(quantized_ulstm_xml, "lateral_qweight")),
         "\"<lateral_qweight>\" not found in a layer of type \"QuantizedULSTM\" "},
        {"no lateral_bias", quantized_xml_load(without(quantized_ulstm_xml, "lateral_bias")),
         "\"<lateral_bias>\" not found in a layer of type \"QuantizedULSTM\" "},
    };

    // Runs each case on a new layer from make, so a failed load cannot colour the next case.
    const auto check = [&](const std::vector<Refusal>& cases, const std::function<std::shared_ptr<NNLayer>()>& make) {
        for (const Refusal& c : cases) {
            SCOPED_TRACE(c.name);
            const auto layer = make();
            const Eigen::MatrixXf before = run(*layer, X, layer->create_state());
            EXPECT_EQ(error_of([&] { c.load(*layer); }), c.message);
            // Equal bits after the failure mean that nothing was replaced. When only the last
            // child is missing, the earlier ones may already have been parsed, so a loader must
            // check all parts before it stores the first.
            expect_same_bits(run(*layer, X, layer->create_state()), before);
        }
    };
    check(lstm_cases, [&] { return make_lstm(w); });
    // The same list again: the quantized class must refuse bad float weights with the same texts
    // and go on computing with its old quantized ones.
    check(lstm_cases, [&] {
        return std::make_shared<QuantizedLSTMLayer>("rnn", w.upward_weight, w.upward_bias, w.lateral_weight);
    });
    check(ulstm_cases, [&] { return make_ulstm(w); });
    check(quantized_lstm_cases, [&] {
        return std::make_shared<QuantizedLSTMLayer>("rnn", w.upward_weight, w.upward_bias, w.lateral_weight);
    });
    check(quantized_ulstm_cases, [&] {
        return std::make_shared<QuantizedULSTMLayer>("rnn", w.upward_weight, w.upward_bias,
                                                     w.lateral_weight, w.lateral_bias);
    });
}

TEST_F(LstmForms, LoadersTakeChildrenInAnyOrderAndARowBias) {
    const auto reference = make_lstm(w);
    const Eigen::MatrixXf expected = run(*reference, X, reference->create_state());
    // Children reversed, an unknown child and attribute between them.
    const std::string reversed =
        "<layer id=\"rnn\" type=\"LSTM\" extra=\"1\"><lateral_weight>" + matrix_text(w.lateral_weight) +
        "</lateral_weight><note/><upward_bias>" + matrix_text(w.upward_bias) +
        "</upward_bias><upward_weight>" + matrix_text(w.upward_weight) + "</upward_weight></layer>";
    LSTMLayer from_xml("rnn");
    // The parsed document is a temporary that is gone after this statement. The run below works
    // only if the layer has copied what it needs and kept no pointer into the XML.
    from_xml.load_xml(Xml(reversed).element());
    EXPECT_LT((run(from_xml, X, from_xml.create_state()) - expected).cwiseAbs().maxCoeff(), 1e-6);

    // The bias as a 1 x 4N record.
    LSTMLayer from_row("rnn");
    // The transpose turns the column of 12 biases into a single row. The loader has to accept
    // either shape and end up with the same vector, hence the exact comparison.
    std::istringstream in(record("LSTM", {w.upward_weight, w.upward_bias.transpose(), w.lateral_weight}));
    from_row.load_binary(in);
    expect_same_bits(run(from_row, X, from_row.create_state()), expected);
    // The plain record round trips bit for bit.
    EXPECT_EQ(binary(from_row), lstm_record(w));
    ULSTMLayer ulstm("rnn");
    std::istringstream ulstm_in(ulstm_record(w));
    ulstm.load_binary(ulstm_in);
    EXPECT_EQ(binary(ulstm), ulstm_record(w));
    ULSTMLayer ulstm_xml("rnn");
    ulstm_xml.load_xml(Xml(xml(ulstm)).element());
    // The XML written by the layer must carry the lateral bias as well: 4 * 3 = 12 values arrive
    // in a layer that started with only a name.
    EXPECT_EQ(ulstm_xml.lateral_bias.size(), 4 * N);
}

// ---- Truncated records -----------------------------------------------------------------------

TEST_F(LstmForms, EveryPrefixOfEveryRecordIsALibraryError) {
    // These two exist only to supply records in the quantized form. Their loading goes through
    // load_binary2, since load_binary expects the float record.
    const QuantizedLSTMLayer qlstm("rnn", w.upward_weight, w.upward_bias, w.lateral_weight);
    const QuantizedULSTMLayer qulstm("rnn", w.upward_weight, w.upward_bias, w.lateral_weight,
                                     w.lateral_bias);
    // Each load call makes an empty layer of its own, so a prefix that is too short cannot pass on
    // values left by an earlier attempt.
    struct Case {
        const char* name;
        std::string bytes;
        std::function<void(std::istream&)> load;
    } cases[] = {
        {"LSTM", lstm_record(w), [](std::istream& s) { LSTMLayer("r").load_binary(s); }},
        {"CompressedLSTM", binary(vimora::impl_host::CompressedLSTMLayer(*make_lstm(w))),
         [](std::istream& s) { vimora::impl_host::CompressedLSTMLayer("r").load_binary(s); }},
        {"QuantizedLSTM", binary(qlstm), [](std::istream& s) { QuantizedLSTMLayer("r").load_binary2(s); }},
        {"ULSTM", ulstm_record(w), [](std::istream& s) { ULSTMLayer("r").load_binary(s); }},
        {"CompressedULSTM", binary(vimora::impl_host::CompressedULSTMLayer(*make_ulstm(w))),
         [](std::istream& s) { vimora::impl_host::CompressedULSTMLayer("r").load_binary(s); }},
        {"QuantizedULSTM", binary(qulstm), [](std::istream& s) { QuantizedULSTMLayer("r").load_binary2(s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The helper first loads the whole record and then every shorter cut, and it accepts only
        // the library's own error type. An exception such as std::bad_alloc from a half-read size
        // would fail the test.
        expect_prefixes_refused(c.bytes, c.load);
    }
}

TEST_F(LstmForms, ChangedCountsAreRefusedBeforeAllocating) {
    // The first record's row count made 4N + 1, then huge, then negative: the reader refuses the
    // huge count without asking for its memory (the allocation cap would fail the test).
    const std::string bytes = lstm_record(w);
    // 13 is small enough to allocate, so the misfit has to be noticed against the rest of the
    // record. 2^40 and -5 can be refused from the count alone.
    for (const std::int64_t rows : {std::int64_t{4 * N + 1}, std::int64_t{1} << 40, std::int64_t{-5}}) {
        SCOPED_TRACE(rows);
        std::string changed = bytes;
        // The row count is a 64-bit integer directly behind the four label bytes "LSTM", hence the
        // offset 4.
        std::memcpy(changed.data() + 4, &rows, sizeof rows);
        std::istringstream in(changed);
        LSTMLayer layer("rnn");
        EXPECT_THROW(layer.load_binary(in), vimora::BaseRuntimeError);
        // The layer began without weights and must still have none, so a refused record leaves no
        // half-filled matrix behind.
        EXPECT_TRUE(layer.upward_weight->empty());
    }
}

}  // namespace
