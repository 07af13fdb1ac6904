// What the three attention layers compute, against double-precision references, and the
// properties their formulas promise.
#include "attention_fixture.h"

using namespace vimora_test;

namespace {

// Builds a layer of the wanted class under the name "att", fills it through load_xml and returns
// it by value. The parsed Xml sits in a named local, so the element handed to load_xml stays valid
// for the whole call.
template <class Layer>
Layer load(const std::string& xml) {
    Layer layer("att");
    const Xml element(xml);
    layer.load_xml(element.element());
    return layer;
}

// ---- Attention -----------------------------------------------------------------------------------

TEST(AttentionNumbers, MatchTheReferenceWithAndWithoutInBias) {
    // D, O and T all differ, so swapped dimensions cannot pass unseen; out_weight here is 4 x 12.
    constexpr Eigen::Index D = 6, O = 4, T = 5;
    const AttentionArrays a = random_attention(1, D, O);
    const Eigen::MatrixXf X = random_frames(2, D, T);
    // The same arrays serve both rounds. Only the flag changes, and the reference gets it too, so
    // the second round shows that in_bias is really left out of the scores.
    for (const bool with_bias : {true, false}) {
        SCOPED_TRACE(with_bias);
        const auto layer = load<AttentionLayer>(attention_xml(a, with_bias));
        EXPECT_EQ(layer.in_linear.use_bias, with_bias);
        EXPECT_LT(max_error(run(layer, X), attention_reference(a, with_bias, X)), 1e-5);
    }
}

TEST(AttentionNumbers, OneFrameGivesTheOutputOfTheFrameAndItsQuery) {
    constexpr Eigen::Index D = 6, O = 4;
    const AttentionArrays a = random_attention(3, D, O);
    const auto layer = load<AttentionLayer>(attention_xml(a, true));
    const Eigen::MatrixXf x = random_frames(4, D, 1);
    // With a single frame the softmax has one score and its weight is 1, so the attended part is
    // the frame itself and neither in_weight nor in_bias enters the expected value. z holds the
    // frame's 6 values, then the query: values 3 to 5 followed by values 0 to 2, which is the
    // frame with its halves swapped.
    Eigen::VectorXd z(2 * D);
    z << x.cast<double>(), x.col(0).tail(3).cast<double>(), x.col(0).head(3).cast<double>();
    const Eigen::MatrixXd expected = a.out_weight.cast<double>() * z + a.out_bias.cast<double>();
    EXPECT_LT(max_error(run(layer, x), expected), 1e-5);
}

TEST(AttentionNumbers, AnOddFeatureCountLeavesTheLastQueryValueZero) {
    constexpr Eigen::Index D = 5, O = 3;
    const AttentionArrays a = random_attention(5, D, O);
    const auto layer = load<AttentionLayer>(attention_xml(a, false));
    const Eigen::MatrixXf X = random_frames(6, D, 4);
    // The reference keeps q[D-1] = 0, and so does every run of the layer.
    EXPECT_LT(max_error(run(layer, X), attention_reference(a, false, X)), 1e-5);
    // Two runs must agree bit for bit. A query value left uninitialised could pass the tolerance
    // above by chance, yet differ from one run to the next.
    vimora_test::expect_same_bits(run(layer, X), run(layer, X));
}

TEST(AttentionNumbers, RefusesAnInputOfNoFramesOrAnotherWidth) {
    // The layer takes 4 features and gives 2, so the frames of 5 features below are one too wide.
    const auto layer = load<AttentionLayer>(attention_xml(random_attention(7, 4, 2), true));
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf(4, 0)); }),
              "Layer Attention got an input of no frames");
    // The wrong width is reported under the name of the inner linear part, not of the layer, so
    // the message differs in form from the one for no frames.
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Zero(5, 3)); }),
              "Dimension mismatch in layer Attention::Linear");
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{}); }),
              "No data is being provided to layer Attention");
    // The same minibatch is listed twice on purpose: its shape is valid, so the refusal can come
    // only from the number of streams.
    const auto one = std::make_shared<Minibatch>(Eigen::MatrixXf::Zero(4, 2));
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{one, one}); }),
              "Layer Attention does not accept multiple input streams");
}

TEST(AttentionNumbers, SoftmaxIsShiftedByItsLargestValue) {
    // exp(1000) overflows single precision, so the plain formula would divide infinity by
    // infinity. With the largest value subtracted, the exponents become 0, -1 and -1005.
    const Eigen::VectorXf x = (Eigen::VectorXf(3) << 1000.0f, 999.0f, -5.0f).finished();
    const Eigen::VectorXf w = vimora::impl_host::softmax(x);
    EXPECT_TRUE(w.allFinite());
    // The third term, exp(-1005), vanishes, which leaves 1 / (1 + exp(-1)), about 0.731.
    EXPECT_NEAR(w[0], 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
    EXPECT_EQ(x[0], 1000.0f);  // the input is left alone
    EXPECT_EQ(error_of([] { vimora::impl_host::softmax(Eigen::VectorXf()); }),
              "softmax of an empty vector");
}

// ---- AdditiveSelfAttention -----------------------------------------------------------------------

TEST(AdditiveNumbers, MatchTheReference) {
    constexpr Eigen::Index D = 5, A = 3, T = 7;
    const AdditiveArrays a = random_additive(11, D, A);
    const auto layer = load<AdditiveSelfAttentionLayer>(additive_xml(a));
    // 0.75 is exact in binary, so the value read from the XML can be compared with EXPECT_EQ.
    EXPECT_EQ(layer.scaling, 0.75f);
    const Eigen::MatrixXf X = random_frames(12, D, T);
    EXPECT_LT(max_error(run(layer, X), additive_reference(a, X)), 1e-5);
    EXPECT_TRUE(layer.is_variable_length());
}

TEST(AdditiveNumbers, Properties) {
    constexpr Eigen::Index D = 5, A = 3, T = 7;
    const AdditiveArrays a = random_additive(13, D, A);
    const Eigen::MatrixXf X = random_frames(14, D, T);
    const auto layer = load<AdditiveSelfAttentionLayer>(additive_xml(a));
    // This output of the unchanged layer is the expected value of the shifted case below, which
    // therefore compares the layer with itself and not with the reference.
    const Eigen::MatrixXf base = run(layer, X);

    // A case states its own arrays, frames and scaling, and the frame that must come out. The
    // scaling is text because it goes into the XML as written.
    struct Case {
        const char* what;
        AdditiveArrays arrays;
        Eigen::MatrixXf frames;
        std::string scaling;
        Eigen::MatrixXd expected;
    };
    AdditiveArrays shifted = a;
    // gvec_bias has one element, added to the score of every frame. The common factor exp(3) then
    // stands above and below the fraction of the softmax and cancels.
    shifted.gvec_bias[0] += 3.0f;  // every score moves by the same amount
    // One frame gets weight 1 and comes back as it is. Scaling 0 makes the seven scores equal, so
    // each weight is 1/7 and the sum is the mean over the columns.
    const std::vector<Case> cases = {
        {"one frame returns it", a, X.col(2), "0.75", X.col(2).cast<double>()},
        {"scaling 0 gives the mean", a, X, "0", X.cast<double>().rowwise().mean()},
        {"a constant on every score changes nothing", shifted, X, "0.75", base.cast<double>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new layer is loaded for each case, since the arrays and the scaling are part of the
        // model and not of the call.
        const auto l = load<AdditiveSelfAttentionLayer>(additive_xml(c.arrays, "AdditiveSelfAttention", "", c.scaling));
        EXPECT_LT(max_error(run(l, c.frames), c.expected), 1e-6);
    }
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf(D, 0)); }),
              "Layer AdditiveSelfAttention got an input of no frames");
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Zero(D + 1, 2)); }),
              "Dimension mismatch in layer Attention::Linear");
    // An unloaded layer refuses every input instead of reading arrays it does not have.
    const AdditiveSelfAttentionLayer empty("att");
    EXPECT_EQ(error_of([&] { run(empty, X); }), "Dimension mismatch in layer Attention::Linear");
}

// ---- SimpleAttention -----------------------------------------------------------------------------

class SimpleNumbers : public ::testing::Test {
protected:
    static constexpr Eigen::Index D = 4;
    // Members are initialised in the order they are declared, so `a` has to stand before `layer`,
    // whose XML is written from it.
    SimpleArrays a = random_simple(21, D);
    SimpleAttentionLayer layer = load<SimpleAttentionLayer>(simple_xml(a));
    // The layer keeps its history in the state and not in itself, so the caller chooses the stream
    // by the state it passes.
    Eigen::MatrixXf call(const std::shared_ptr<NNLayerState>& state, const Eigen::MatrixXf& X) {
        return vimora_test::run(layer, X, state);
    }
};

TEST_F(SimpleNumbers, CallsOfThreeFourAndNoFramesAttendOverTheWholeHistory) {
    const auto state = layer.create_state();
    Eigen::MatrixXf history(D, 0);
    // The history grows from 3 to 7 columns and then stays at 7. The call of no frames adds
    // nothing, but must still give the summary of the seven frames.
    for (const Eigen::Index T : {3, 4, 0}) {
        SCOPED_TRACE(T);
        // The seed depends on T (25, 26, 22), so the blocks hold different frames.
        const Eigen::MatrixXf X = random_frames(22 + static_cast<std::uint32_t>(T), D, T);
        // conservativeResize keeps the columns already there, where a plain resize would not; the
        // new ones are uninitialised until the next line fills them.
        history.conservativeResize(D, history.cols() + T);
        history.rightCols(T) = X;
        EXPECT_LT(max_error(call(state, X), simple_reference(a, history)), 1e-5);
    }
    EXPECT_EQ(std::static_pointer_cast<SimpleAttentionLayerState>(state)->size(), 7);
    // A copy of the state goes on by itself.
    const auto copy = state->clone();
    const Eigen::MatrixXf more = random_frames(30, D, 2);
    // Two more frames through the copy bring it to 9 while the original stays at 7, so the two do
    // not share their stored frames.
    call(copy, more);
    EXPECT_EQ(std::static_pointer_cast<SimpleAttentionLayerState>(state)->size(), 7);
    EXPECT_EQ(std::static_pointer_cast<SimpleAttentionLayerState>(copy)->size(), 9);
}

TEST_F(SimpleNumbers, Properties) {
    // An empty history gives D zeros.
    EXPECT_EQ(call(layer.create_state(), Eigen::MatrixXf(D, 0)), Eigen::MatrixXf::Zero(D, 1));

    // A zero context scores every frame alike: the mean of the history.
    SimpleArrays flat = a;
    // A frame's score is its product with the context, so it is 0 for all five frames and each
    // weight is 1/5.
    flat.context.setZero();
    const auto equal = load<SimpleAttentionLayer>(simple_xml(flat));
    const Eigen::MatrixXf X = random_frames(31, D, 5);
    EXPECT_LT(max_error(vimora_test::run(equal, X, equal.create_state()),
                        X.cast<double>().rowwise().mean()),
              1e-6);

    // Scores of 100 (tanh(20) = 1 in single precision, four times 25): exp(100) is beyond
    // single precision, the shifted weights are not.
    SimpleArrays steep = a;
    // With the weight at zero the score no longer depends on the frame. All five scores are 100,
    // and the right answer is again an even weighting.
    steep.weight.setZero();
    steep.bias.setConstant(20.0f);
    steep.context.setConstant(25.0f);
    const auto big = load<SimpleAttentionLayer>(simple_xml(steep));
    const Eigen::MatrixXf Y = vimora_test::run(big, X, big.create_state());
    EXPECT_TRUE(Y.allFinite());
    // The reference can take exp(100) as it stands, because that value fits in double precision.
    EXPECT_LT(max_error(Y, simple_reference(steep, X)), 1e-5);

    EXPECT_TRUE(layer.is_variable_length());
    // A call without a state has no history to attend over, so this form of forward refuses even a
    // valid frame block.
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{std::make_shared<Minibatch>(X)}); }),
              "Not implemented");
}

TEST_F(SimpleNumbers, AFailedCallLeavesTheHistoryAsItWas) {
    const auto state = layer.create_state();
    const Eigen::MatrixXf X = random_frames(40, D, 3);
    // The summary of the first three frames is kept, to be compared after the refused calls.
    const Eigen::MatrixXf first = call(state, X);
    struct Case {
        const char* what;
        std::shared_ptr<NNLayerState> state;
        Eigen::MatrixXf frames;
        std::string message;
    } cases[] = {
        {"another width", state, Eigen::MatrixXf::Zero(D + 1, 2),
         "Dimension mismatch in layer Attention::Linear"},
        {"no state", nullptr, X, "Layer SimpleAttention needs its stream state"},
        {"another kind's state", std::make_shared<vimora::impl_host::LSTMLayerState>(), X,
         "Layer SimpleAttention got the state of another layer kind"},
    };
    // The first case passes the live state with frames of a wrong width, so a layer that stored
    // the frames before checking them would be caught below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of([&] { call(c.state, c.frames); }), c.message);
    }
    EXPECT_EQ(std::static_pointer_cast<SimpleAttentionLayerState>(state)->size(), 3);
    // A call of no frames reads the history without adding to it. The same bits as before show
    // that the stored values, and not just their count, are unchanged.
    expect_same_bits(call(state, Eigen::MatrixXf(D, 0)), first);
}

TEST(SimpleState, RefusesAFeatureCountThatChangesWithinAStream) {
    // Two layers of different widths would need one state of two widths; the state refuses.
    const SimpleArrays a = random_simple(50, 3);
    auto layer = load<SimpleAttentionLayer>(simple_xml(a));
    const auto state = layer.create_state();
    // Two frames of 3 features fix the width of this stream.
    vimora_test::run(layer, random_frames(51, 3, 2), state);
    // The frames given to this layer have its own width of 4, so its dimension check passes and
    // the mismatch can be noticed only against the state.
    const auto wide = load<SimpleAttentionLayer>(simple_xml(random_simple(52, 4)));
    EXPECT_EQ(error_of([&] { vimora_test::run(wide, random_frames(53, 4, 2), state); }),
              "Layer SimpleAttention got frames of 4 features in a stream of 3");
    EXPECT_EQ(std::static_pointer_cast<SimpleAttentionLayerState>(state)->size(), 2);
}

}  // namespace
