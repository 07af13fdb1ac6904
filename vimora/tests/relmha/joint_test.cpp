// The joint and JointHAT networks: which evaluation each input takes, against a double
// reference, the JointHAT stream state, the bias records and the refusals.
#include <gtest/gtest.h>

#include "relmha_fixture.h"
#include "vimora/framescore/nnlayer/joint.h"
#include "vimora/framescore/nnlayer/jointhat.h"
#include "vimora/framescore/nnlayer/rel_pos_enc.h"

namespace joint_test {

using namespace vimora_test;
using vimora::impl_host::JointHATLayer;
using vimora::impl_host::JointHATLayerState;
using vimora::impl_host::JointLayer;

namespace {

// O and B differ, so the row count alone tells a label output (5 rows) from a blank output (2
// rows).
constexpr Eigen::Index E = 2, D = 3, H = 4, O = 5, B = 2;
// A NaN makes any sum it enters NaN, and NaN is not equal to 0. The cases below use this to steer
// the choice of evaluation.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Frames of E encoder rows over D decoder rows.
Eigen::MatrixXf frames(std::initializer_list<std::initializer_list<float>> columns) {
    // The matrix starts uninitialized, so every column must list all E + D = 5 values; a shorter
    // list would leave coefficients unset.
    Eigen::MatrixXf X(E + D, static_cast<Eigen::Index>(columns.size()));
    Eigen::Index t = 0;
    for (const auto& column : columns) {
        Eigen::Index r = 0;
        for (const float v : column) X(r++, t) = v;
        ++t;
    }
    return X;
}

// Takes over the pointer that build_xml gives up. The cast is unchecked, so it holds only as long
// as the type "Joint" builds a JointLayer.
std::unique_ptr<JointLayer> make_joint(const JointWeights& w) {
    return std::unique_ptr<JointLayer>(
        static_cast<JointLayer*>(build_xml("Joint", joint_xml(w)).release()));
}

class JointLayers : public ::testing::Test {
protected:
    // Runs once before the first test of a suite. JointHat inherits it, so the builders are
    // registered again for that suite, and registering must bear repetition.
    static void SetUpTestSuite() {
        JointLayer::regist_builder();
        JointHATLayer::regist_builder();
    }
    // GoogleTest makes a new fixture for each test, so a test starts from these seeded weights
    // whatever another one did.
    JointWeights w = joint_weights(48, E, D, H, O, B);
};

// The choice between the two evaluations is made once per call, from the sums over the whole
// encoder half and the whole decoder half, not per frame. The table pins each combination: a zero
// encoder sum drops the encoder term only if the decoder sum is not zero as well.
TEST_F(JointLayers, EvaluationTableAgainstTheReference) {
    const auto layer = make_joint(w);
    struct Case {
        const char* name;
        Eigen::MatrixXf X;
        bool with_encoder;  // the full evaluation
    } cases[] = {
        {"encoder (1, -1) sums to 0: decoder only", frames({{1, -1, 0.3f, -0.2f, 0.4f}}), false},
        {"real encoder: full", frames({{0.5f, 0.1f, 0.3f, -0.2f, 0.4f}, {0, 0.2f, 0, 0, 0.1f}}), true},
        {"both halves zero: full", frames({{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}), true},
        // Column 1's NaN makes the encoder sum NaN: column 0 keeps its encoder term.
        {"NaN encoder sum: full", frames({{1, -1, 0.3f, -0.2f, 0.4f}, {nan, 0, 0, 0, 0}}), true},
        {"zero encoder, NaN decoder sum: decoder only",
         frames({{0, 0, 0.3f, -0.2f, 0.4f}, {0, 0, nan, 0, 0}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXf Y = call(*layer, c.X);
        // The reference is told which evaluation to use and works in double, so it does not repeat
        // the layer's own decision.
        const Eigen::MatrixXd expected = project(w.out, w.out_bias, joint_hidden(w, c.X, c.with_encoder));
        ASSERT_EQ(Y.rows(), O);
        ASSERT_EQ(Y.cols(), c.X.cols());
        // Column 0 is finite in every case and tells the evaluations apart.
        EXPECT_LT(max_error(Y.leftCols(1), expected.leftCols(1)), 1e-5);
        // The match above proves something only if the other evaluation gives a different result,
        // so that one must be off by more than 1e-3. Where column 0 has an all-zero encoder part
        // the two agree; the bound then falls to -1, which any error exceeds.
        EXPECT_GT(max_error(Y.leftCols(1),
                            project(w.out, w.out_bias, joint_hidden(w, c.X, !c.with_encoder)).leftCols(1)),
                  c.X.topRows(E).col(0).isZero() ? -1.0 : 1e-3);
    }
    // Both halves zero: tanh(lin_bias) projected, in every column.
    const Eigen::MatrixXf zeros = call(*layer, Eigen::MatrixXf::Zero(E + D, 3));
    const Eigen::MatrixXd biased = project(w.out, w.out_bias, w.bias.cast<double>().array().tanh().matrix());
    // The input columns are alike, so one expected column serves for all three.
    for (Eigen::Index t = 0; t < 3; ++t) EXPECT_LT(max_error(zeros.col(t), biased), 1e-5);
    // No frame: O x 0.
    const Eigen::MatrixXf none = call(*layer, Eigen::MatrixXf(E + D, 0));
    // The row count comes from the output weight, so it stays O even when there is no frame to
    // project.
    EXPECT_EQ(none.rows(), O);
    EXPECT_EQ(none.cols(), 0);
}

TEST_F(JointLayers, ForwardRefusals) {
    const auto layer = make_joint(w);
    const auto input = std::make_shared<Minibatch>(Eigen::MatrixXf(frames({{1, 2, 3, 4, 5}})));
    const auto empty = std::make_shared<Minibatch>(Eigen::MatrixXf(E + D, 0));
    // The number of streams is what counts: a second one is refused although it holds no frame.
    EXPECT_EQ(error_of([&] { layer->forward({input, empty}); }),
              "Layer Joint does not accept multiple input streams");
    EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{}); }), "No data is being provided to layer Joint");
    // One row is given where E + D = 5 are needed.
    EXPECT_EQ(error_of([&] { call(*layer, Eigen::MatrixXf::Ones(1, 2)); }), "Dimension mismatch in layer Joint");
}

TEST_F(JointLayers, BiasRecordsOneColumnOrFirstRow) {
    // H = 3 so that a 2 x 3 hidden bias record fits through its first row.
    const JointWeights v = joint_weights(49, E, D, 3, O, B);
    // Only the hidden bias varies; the other four matrices fit together, so the outcome depends on
    // its shape alone.
    const auto with_bias = [&](const Eigen::MatrixXf& bias) {
        return record("Joint", {v.enc, v.dec, v.out, bias, v.out_bias});
    };
    // Returns a copy of the bias, because the layer ends with the call.
    const auto load = [&](const std::string& bytes) {
        JointLayer layer("j");
        std::istringstream in(bytes);
        layer.load_binary(in);
        return layer.lin_bias;
    };
    // The bias is accepted as a 3 x 1 column and, on the next line, as a 1 x 3 row, and both give
    // the same vector.
    EXPECT_EQ(load(with_bias(v.bias)), v.bias);
    EXPECT_EQ(load(with_bias(v.bias.transpose())), v.bias);
    Eigen::MatrixXf two_rows(2, 3);
    two_rows << 1, 2, 3, 4, 5, 6;
    // The first row 1, 2, 3 is taken and the second is dropped. Reading the first three stored
    // values column by column would give 1, 4, 2 instead.
    EXPECT_EQ(load(with_bias(two_rows)), Eigen::Vector3f(1, 2, 3));
    // A 2 x 3 output bias gives 3 values where O = 5 are needed.
    JointLayer layer("j");
    std::istringstream in(record("Joint", {v.enc, v.dec, v.out, v.bias, two_rows}));
    EXPECT_EQ(error_of([&] { layer.load_binary(in); }),
              "The number of dimensions of the bias vector for layer Joint is incorrect");
    // Size 0 shows that the refused bias did not reach the field.
    EXPECT_EQ(layer.lin_out_bias.size(), 0);
}

TEST_F(JointLayers, LoaderRefusals) {
    // Its hidden size is 5 instead of 4. Taking a single matrix from it and the rest from w puts
    // exactly one misfit into a set.
    const JointWeights narrow = joint_weights(50, E, D, H + 1, O, B);
    JointHATLayer hat("h");
    // Each load is wrapped in a function, so that it runs inside error_of and its exception is
    // caught there and not while the table is built.
    struct Case {
        const char* name;
        std::function<void()> load;
        std::string message;
    } cases[] = {
        {"wrong type", [] { JointLayer("j", Xml("<layer type=\"CompressedJoint\"/>").element()); },
         "JointLayer::load_xml() has been called for a wrong layer type - indicating an implementation error"},
        {"missing child",
         [&] { JointLayer("j", Xml(layer_xml("Joint", {{"lin_enc_weight", w.enc}})).element()); },
         "\"<lin_dec_weight>\" not found in a layer of type \"Joint\" "},
        {"hidden sizes",
         [&] {
             // The encoder weight has hidden size 4 and the decoder weight 5; both are well formed
             // alone, so only the comparison between them can refuse the set.
             JointLayer("j", Xml(layer_xml("Joint", {{"lin_enc_weight", w.enc}, {"lin_dec_weight", narrow.dec},
                                                     {"lin_out_weight", w.out}, {"lin_bias", w.bias},
                                                     {"lin_out_bias", w.out_bias}})).element());
         },
         "The shape of the weight matrix for layer Joint is incorrect"},
        {"JointHAT blank weight",
         [&] {
             // In the record the blank weight follows the output weight, while its bias comes
             // last. The blank weight here expects 5 hidden values where the layer has 4.
             std::istringstream in(record("JointHAT", {w.enc, w.dec, w.out, narrow.blk, w.bias, w.out_bias, w.blk_bias}));
             hat.load_binary(in);
         },
         "The shape of the weight matrix for layer JointHAT is incorrect"},
        {"JointHAT missing blank bias",
         [&] {
             // All the other children are present and fit, so the blank bias is the only thing
             // left to complain about.
             JointHATLayer("h", Xml(layer_xml("JointHAT", {{"lin_enc_weight", w.enc}, {"lin_dec_weight", w.dec},
                                                          {"lin_out_weight", w.out}, {"lin_out_blk_weight", w.blk},
                                                          {"lin_bias", w.bias}, {"lin_out_bias", w.out_bias}}))
                                  .element());
         },
         "\"<lin_out_blk_bias>\" not found in a layer of type \"JointHAT\" "},
    };
    // The messages are compared whole, down to the blank at the end of the "not found" ones.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.load), c.message) << c.name;
    // The plain JointHAT record names its label with a blank.
    std::istringstream joint(joint_record(w));
    try {
        // A record of the other joint layer fails at its label. The error gives the expected name
        // in its long form, "Joint HAT Layer", not the type attribute "JointHAT".
        hat.load_binary(joint);
        ADD_FAILURE() << "accepted";
    } catch (const vimora::InvalidFormat& e) {
        EXPECT_NE(std::string(e.what()).find("\"Joint HAT Layer\""), std::string::npos) << e.what();
    }
}

// ---- JointHAT ------------------------------------------------------------------------------------

class JointHat : public JointLayers {
protected:
    // The layer must exist before the state, since it accepts only a state from its own
    // create_state. Both are made anew for each test, so each test begins without cached values.
    void SetUp() override {
        layer.reset(static_cast<JointHATLayer*>(build_xml("JointHAT", jointhat_xml(w)).release()));
        state = std::static_pointer_cast<JointHATLayerState>(layer->create_state());
    }
    // Hands the same state to each call, so the calls of a test form one stream and their order
    // decides the results.
    Eigen::MatrixXf run(const Eigen::MatrixXf& X) { return call(*layer, X, state); }
    // The reference for the blank output includes the encoder term, since blank scores come from
    // full evaluations only.
    Eigen::MatrixXd blank(const Eigen::MatrixXf& X) const {
        return project(w.blk, w.blk_bias, joint_hidden(w, X, true));
    }
    // Label scores come either from a cached full evaluation, with the encoder, or from a
    // decoder-only call, without it; the caller says which.
    Eigen::MatrixXd label(const Eigen::MatrixXf& X, bool with_encoder) const {
        return project(w.out, w.out_bias, joint_hidden(w, X, with_encoder));
    }

    std::unique_ptr<JointHATLayer> layer;
    std::shared_ptr<JointHATLayerState> state;
    Eigen::MatrixXf full = [] {
        std::mt19937 rng(51);
        return uniform(rng, E + D, 3);
    }();
    // One column against the three of full: a zero call that returns three columns must have taken
    // them from the cache.
    Eigen::MatrixXf zero = Eigen::MatrixXf::Zero(E + D, 1);
};

TEST_F(JointHat, FullThenZeroCallsTakeTheCacheOnce) {
    // A full call returns the blank scores and stores its hidden values in the state. The label
    // scores for the same frames are left to a following zero call.
    EXPECT_LT(max_error(run(full), blank(full)), 1e-5);
    EXPECT_LT(max_error(state->hidden_cache, joint_hidden(w, full, true)), 1e-5);
    // O x 3 label values from the cache, whatever the zero call's width; the cache empties.
    EXPECT_LT(max_error(run(zero), label(full, true)), 1e-5);
    // The cache serves one zero call only; if it stayed, the next zero call would return the same
    // label scores again.
    EXPECT_EQ(state->hidden_cache.size(), 0);
    // The second zero call runs in full on zeros and fills the cache again.
    EXPECT_LT(max_error(run(zero), blank(zero)), 1e-5);
    // The new cache has the width of the zero input, one column. With no input terms its hidden
    // values are tanh(lin_bias), as the next line checks.
    EXPECT_EQ(state->hidden_cache.cols(), 1);
    EXPECT_LT(max_error(state->hidden_cache, w.bias.cast<double>().array().tanh().matrix()), 1e-6);
}

TEST_F(JointHat, DecoderOnlyKeepsTheCache) {
    run(full);
    // This is a copy of the matrix, not a reference, so a later change to the state's cache would
    // show in the comparison.
    const Eigen::MatrixXf cache = state->hidden_cache;
    // The encoder rows are zero and the decoder rows are not, so neither the blank output nor the
    // cache is involved.
    const Eigen::MatrixXf decoder = frames({{0, 0, 0.3f, 0.1f, -0.2f}, {0, 0, 0.5f, 0, 0}});
    EXPECT_LT(max_error(run(decoder), label(decoder, false)), 1e-5);
    // A NaN decoder sum still counts as a decoder: label rows, cache untouched.
    EXPECT_EQ(run(frames({{0, 0, nan, 1, 1}})).rows(), O);
    // Compares bits, not values within a tolerance: the cache must be left alone, and computing it
    // again would not do.
    expect_same_bits(state->hidden_cache, cache);
    // Elements that sum to exactly 0 make a zero call.
    EXPECT_LT(max_error(run(frames({{1, -1, 0.5f, -0.5f, 0}})), label(full, true)), 1e-5);
}

TEST_F(JointHat, ZeroCallsOfNoColumn) {
    const Eigen::MatrixXf none(E + D, 0);
    // Fills the cache first. The sum over no elements is 0, so the empty input counts as a zero
    // call and still collects the three cached columns.
    run(full);
    EXPECT_LT(max_error(run(none), label(full, true)), 1e-5);
    // Without a cache: full on nothing, B x 0, and an empty H x 0 cache.
    const Eigen::MatrixXf Y = run(none);
    // B rows, not O, show that this was a full evaluation: the call before had used up the cache.
    EXPECT_EQ(Y.rows(), B);
    EXPECT_EQ(Y.cols(), 0);
    EXPECT_EQ(state->hidden_cache.size(), 0);
}

TEST_F(JointHat, StatesAreTheLayersOwn) {
    EXPECT_TRUE(layer->is_variable_length());
    // The output depends on the state, so the form of forward without one is refused.
    EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{std::make_shared<Minibatch>(full)}); }),
              "NOT IMPLEMENTED");
    const std::string refused = "Layer JointHAT needs the state made by its own create_state";
    // A missing state, a state of another layer kind and, below, a state of another JointHAT layer
    // all give the same message.
    EXPECT_EQ(error_of([&] { call(*layer, full, nullptr); }), refused);
    EXPECT_EQ(error_of([&] {
                  call(*layer, full, vimora::impl_host::RelPositionalEncodingLayer("p").create_state());
              }),
              refused);
    // The copy has the same type and the same weights, so its state can be refused only because it
    // belongs to another layer object.
    const JointHATLayer other(*layer);
    EXPECT_EQ(error_of([&] { call(*layer, full, other.create_state()); }), refused);
    // A clone continues independently.
    run(full);
    // The clone is taken while the cache is full. The zero call that follows empties the original
    // only; the clone keeps its three columns and the same layer accepts it.
    const auto copy = std::static_pointer_cast<JointHATLayerState>(state->clone());
    run(zero);
    EXPECT_EQ(state->hidden_cache.size(), 0);
    EXPECT_EQ(copy->hidden_cache.cols(), 3);
    EXPECT_LT(max_error(call(*layer, zero, copy), label(full, true)), 1e-5);
}

}  // namespace

}  // namespace joint_test
