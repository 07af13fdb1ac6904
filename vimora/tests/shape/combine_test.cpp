// Slices, concatenation, merging and the keep-pace layers: results and error tables in the
// order the layers check.
#include "shape_fixture.h"
#include "vimora/framescore/nnlayer/concat.h"
#include "vimora/framescore/nnlayer/keep_pace_merge.h"
#include "vimora/framescore/nnlayer/merge.h"
#include "vimora/framescore/nnlayer/relu.h"
#include "vimora/framescore/nnlayer/slice.h"
#include "vimora/framescore/nnlayer/slice_along_time.h"

using namespace vimora_test;
using namespace vimora::impl_host;

namespace {

// Element (i, j) = 100 i + j + offset: every value tells where it came from.
Eigen::MatrixXf numbered(Eigen::Index rows, Eigen::Index cols, float offset = 0.0f) {
    // Element (2, 3) is 203, or 203.5 with offset 0.5. Values stay distinct within a matrix as
    // long as it has at most 100 columns, and fractional offsets keep two inputs apart.
    Eigen::MatrixXf m(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i) m(i, j) = 100.0f * i + j + offset;
    return m;
}

// ---- Slice ---------------------------------------------------------------------------------------

TEST(Slice, KeepsRowsStartToEndInclusive) {
    const Eigen::MatrixXf x = numbered(6, 3);
    SliceLayer layer("s");
    // The defaults keep row 0 alone: start and end are both 0, and end is inclusive.
    EXPECT_EQ(layer.forward(MinibatchList{batch(x)})->content, x.topRows(1));
    layer.start = 2;
    layer.end = 4;
    const auto out = layer.forward(MinibatchList{batch(x)});
    // Rows 2, 3 and 4 remain, so the count is end - start + 1 = 3.
    EXPECT_EQ(out->content, x.middleRows(2, 3));
    EXPECT_EQ(out->axes, (Minibatch::Axes{3}));
    EXPECT_EQ(out->minibatch_size, 3u);
}

// Most rows break several rules at once, and the expected text shows which check comes first. Axis
// 1 with start 9 reports the axis, and start 7 with end 1 reports the start. The last row shows
// that start = end = 5, the final row of six, is a valid slice.
TEST(Slice, ErrorsInCheckOrder) {
    const auto six = batch(numbered(6, 2));
    const auto two_axes = batch(numbered(6, 2), {2, 3});
    struct Case {
        std::uint64_t axis, start, end, step;
        std::shared_ptr<Minibatch> input;
        const char* error;
    } cases[] = {
        {5, 9, 1, 2, six, "Not implemented"},
        {1, 9, 1, 1, six, "Invalid axis is specified"},
        {0, 7, 1, 1, six, "Invalid start is specified"},
        {0, 6, 6, 1, six, "Invalid end is specified"},  // start = size passes its own check
        {0, 3, 2, 1, six, "Invalid end is specified"},
        {0, 0, 6, 1, six, "Invalid end is specified"},
        {0, 0, 1, 1, two_axes, "Not implemented"},
        {0, 5, 5, 1, six, "no error"},
    };
    // A new layer for each case keeps settings from leaking into the next one.
    for (const Case& c : cases) {
        SliceLayer layer("s");
        layer.axis = c.axis;
        layer.start = c.start;
        layer.end = c.end;
        layer.step = c.step;
        EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{c.input}); }), c.error)
            << c.axis << " " << c.start << " " << c.end << " " << c.step;
    }
}

// ---- SliceAlongTime ------------------------------------------------------------------------------

TEST(SliceAlongTime, TheTenFrameTable) {
    const Eigen::MatrixXf x = numbered(3, 10);
    // Negative indices count back from the end, so -3 becomes frame 7 of 10. An end of 0 means the
    // end of the input, and an end past it is cut to 10: (2, 25) keeps 8 frames. Messages quote
    // resolved indices, so (5, -6) reads 5 vs 4, except for a start before the first frame, which
    // is quoted as given.
    struct Case {
        std::int32_t start, end;
        int first, count;  // kept frames, or the error
        const char* error;
    } cases[] = {
        {0, 0, 0, 10, nullptr},
        {-3, 0, 7, 3, nullptr},
        {0, -1, 0, 9, nullptr},
        {2, 25, 2, 8, nullptr},
        {-10, 1, 0, 1, nullptr},
        {4, 4, 0, 0, "Start idx is larger or equal to end idx. Nothing can be output. 4 vs 4"},
        {10, 0, 0, 0, "Start idx is larger or equal to the input size. Nothing can be output. 10 vs 10"},
        {5, -6, 0, 0, "Start idx is larger or equal to end idx. Nothing can be output. 5 vs 4"},
        {-2, -3, 0, 0, "Start idx is larger or equal to end idx. Nothing can be output. 8 vs 7"},
        {0, -20, 0, 0, "Start idx is larger or equal to end idx. Nothing can be output. 0 vs -10"},
        {-11, 0, 0, 0, "Start idx lies before the first frame of the input. Nothing can be output. -11 vs 10"},
        {-2147483647 - 1, 0, 0, 0,
         "Start idx lies before the first frame of the input. Nothing can be output. -2147483648 vs 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ", " + std::to_string(c.end));
        SliceAlongTime layer("t");
        layer.start = c.start;
        layer.end = c.end;
        // Stays null when forward throws, so the checks on it are limited to the cases without an
        // error.
        std::shared_ptr<Minibatch> out;
        EXPECT_EQ(error_of([&] { out = layer.forward(MinibatchList{batch(x)}); }),
                  c.error ? c.error : "no error");
        if (!c.error) {
            EXPECT_EQ(out->content, x.middleCols(c.first, c.count));
            EXPECT_EQ(out->minibatch_size, static_cast<std::uint64_t>(c.count));
        }
    }
}

// The defaults select every frame, yet a block without frames is refused rather than passed on as
// empty: start 0 is not below size 0.
TEST(SliceAlongTime, EmptyBlocksAndSeveralAxes) {
    const SliceAlongTime layer("t");
    EXPECT_EQ(error_of([&] { layer.forward(MinibatchList{batch(Eigen::MatrixXf(3, 0))}); }),
              "Start idx is larger or equal to the input size. Nothing can be output. 0 vs 0");
    const auto out = layer.forward(MinibatchList{batch(numbered(6, 2), {2, 3})});
    // The output has a single axis even though the input had two, because the rows are kept as one
    // flat block.
    EXPECT_EQ(out->axes, (Minibatch::Axes{6}));
    EXPECT_FALSE(layer.is_variable_length());
}

// ---- Concat --------------------------------------------------------------------------------------

TEST(Concat, JoinsRowsInInputOrder) {
    // The half in b's values makes a swap of the two inputs visible.
    const Eigen::MatrixXf a = numbered(3, 10), b = numbered(5, 10, 0.5f);
    const ConcatLayer layer("c");
    const auto out = layer.forward(MinibatchList{batch(a), batch(b)});
    EXPECT_EQ(out->content.topRows(3), a);
    EXPECT_EQ(out->content.bottomRows(5), b);
    EXPECT_EQ(out->axes, (Minibatch::Axes{8}));
    // One input is enough, and its values come back unchanged.
    EXPECT_EQ(layer.forward(MinibatchList{batch(a)})->content, a);
}

// Each case passes the checks listed above it and may break later ones: axis 1 is reported
// although the frame counts 10 and 12 differ too.
TEST(Concat, ErrorsInCheckOrder) {
    const auto ten = batch(numbered(3, 10));
    const auto twelve = batch(numbered(3, 12));
    const auto two_axes = batch(numbered(6, 10), {2, 3});
    // Against two_axes both axes differ, 2 vs 4 and 3 vs 2. The error names axis 1, since axis 0
    // is the one being joined and may differ.
    const auto two_axes_other = batch(numbered(8, 10), {4, 2});
    struct Case {
        std::uint64_t axis;
        MinibatchList inputs;
        const char* error;
    } cases[] = {
        {0, {}, "No data is being provided to layer Concat"},
        {0, {ten, nullptr}, "No data is being provided to layer Concat"},
        {1, {ten, twelve}, "Invalid axis is specified"},
        {0, {ten, two_axes}, "Number of axes of input minibatches does not accord"},
        {0, {ten, twelve}, "Minibatch size of input minibatches does not accord"},
        {0, {two_axes, two_axes_other}, "Dimension of 1-th axis does not match"},
        {0, {two_axes}, "Not implemented"},
    };
    for (const Case& c : cases) {
        ConcatLayer layer("c");
        layer.axis = c.axis;
        EXPECT_EQ(error_of([&] { layer.forward(c.inputs); }), c.error);
    }
}

// ---- Merge ---------------------------------------------------------------------------------------

TEST(Merge, CombinesLeftToRight) {
    // In the three-input sum, 1e8 - 1e8 + 1 gives 1 because the large values cancel first. The
    // mode "anything" is accepted with a single input, where there is nothing to combine.
    struct Case {
        const char* mode;
        std::vector<Eigen::MatrixXf> inputs;
        Eigen::MatrixXf result;
    } cases[] = {
        {"add", {column({1, 2}), column({3, 4})}, column({4, 6})},
        {"product", {column({1, 2}), column({3, 4})}, column({3, 8})},
        {"add", {column({1e8f, 2}), column({-1e8f, 3}), column({1, 4})}, column({1, 9})},
        {"product", {column({2, 3}), column({0.5f, -1}), column({4, 2})}, column({4, -6})},
        {"anything", {column({7, 8})}, column({7, 8})},
    };
    for (const Case& c : cases) {
        MergeLayer layer("m");
        layer.mode = c.mode;
        MinibatchList inputs;
        for (const auto& m : c.inputs) inputs.push_back(batch(m));
        EXPECT_EQ(layer.forward(inputs)->content, c.result) << c.mode;
    }
    // Single precision in input order: (1e8 + 1) - 1e8 is 0 in floats.
    MergeLayer layer("m");
    // Neighbouring floats near 1e8 are 8 apart, so adding 1 is lost. The mode is not set here, so
    // the result also pins the default to add: a product would be about -1e16.
    EXPECT_EQ(layer.forward(MinibatchList{batch(column({1e8f})), batch(column({1})),
                                          batch(column({-1e8f}))})->content(0, 0),
              0.0f);
    const auto one = layer.forward(MinibatchList{batch(numbered(6, 2), {2, 3})});
    // Even a single input that passes through unchanged loses its two axes.
    EXPECT_EQ(one->axes, (Minibatch::Axes{6}));
}

// Columns are compared before rows, so 2x10 against 3x12 reports the columns. Inputs are compared
// with input 0, hence "0-th and 2-th" for the third. The mode comes last: "sum" with unequal rows
// reports the rows. Mode names are case-sensitive, so "Add" is refused.
TEST(Merge, ErrorsInCheckOrder) {
    const auto a = batch(numbered(2, 10));
    struct Case {
        const char* mode;
        MinibatchList inputs;
        const char* error;
    } cases[] = {
        {"add", {}, "No data is being provided to layer Merge"},
        {"add", {a, nullptr}, "No data is being provided to layer Merge"},
        {"add", {a, batch(numbered(3, 12))}, "Column size unmatch between 0-th and 1-th tensor. 10 vs 12"},
        {"add", {a, a, batch(numbered(3, 10))}, "Row size unmatch between 0-th and 2-th tensor. 2 vs 3"},
        {"Add", {a, a}, "Mode Add is not implemented. Choose from add/product"},
        {"sum", {a, batch(numbered(3, 10))}, "Row size unmatch between 0-th and 1-th tensor. 2 vs 3"},
    };
    for (const Case& c : cases) {
        MergeLayer layer("m");
        layer.mode = c.mode;
        EXPECT_EQ(error_of([&] { layer.forward(c.inputs); }), c.error);
    }
}

// ---- Keep-pace layers ----------------------------------------------------------------------------

class KeepPace : public ::testing::Test {
protected:
    KeepPaceConcatLayer concat{"kc"};
    KeepPaceMergeLayer merge{"km"};
    // The states are built from the layers above, so they must be declared after them. googletest
    // makes a new fixture for each test, so no kept frames pass between tests.
    std::shared_ptr<NNLayerState> concat_state = concat.create_state();
    std::shared_ptr<NNLayerState> merge_state = merge.create_state();

    // Gives the frames kept for each input, indexed in input order. The cast is unchecked, so the
    // state must come from one of the two keep-pace layers, and the reference is valid only while
    // that state lives.
    static const std::vector<Eigen::MatrixXf>& buffers(const std::shared_ptr<NNLayerState>& s) {
        return static_cast<KeepPaceLayerState&>(*s).buffers;
    }
};

// Output is as long as the shortest input, counting kept frames. The first call emits 10 frames
// and keeps the last 2 of b1. In the second, b has 2 + 8 = 10 frames, which matches a2 and empties
// both buffers.
TEST_F(KeepPace, ConcatOfTenAndTwelveThenTenAndEight) {
    const Eigen::MatrixXf a1 = numbered(3, 10), b1 = numbered(5, 12, 0.5f);
    const auto first = concat.forward(MinibatchList{batch(a1), batch(b1)}, concat_state);
    EXPECT_EQ(first->content.rows(), 8);
    EXPECT_EQ(first->content.topRows(3), a1);
    EXPECT_EQ(first->content.bottomRows(5), b1.leftCols(10));
    ASSERT_EQ(buffers(concat_state).size(), 2u);
    EXPECT_EQ(buffers(concat_state)[0].cols(), 0);
    EXPECT_EQ(buffers(concat_state)[1], b1.rightCols(2));

    const Eigen::MatrixXf a2 = numbered(3, 10, 0.25f), b2 = numbered(5, 8, 0.75f);
    const auto second = concat.forward(MinibatchList{batch(a2), batch(b2)}, concat_state);
    EXPECT_EQ(second->minibatch_size, 10u);
    EXPECT_EQ(second->content.topRows(3), a2);
    // Kept frames come before new ones, which preserves the time order of the stream.
    EXPECT_EQ(second->content.bottomRows(5).leftCols(2), b1.rightCols(2));
    EXPECT_EQ(second->content.bottomRows(5).rightCols(8), b2);
    EXPECT_EQ(buffers(concat_state)[0].cols() + buffers(concat_state)[1].cols(), 0);
}

TEST_F(KeepPace, MergeExampleAndEmptyCalls) {
    Eigen::MatrixXf b1(2, 2);
    // Filled row by row, so the two frames are (3, 4) and (30, 40). The first call uses (3, 4),
    // and (30, 40) waits.
    b1 << 3, 30, 4, 40;
    const auto first = merge.forward(MinibatchList{batch(column({1, 2})), batch(b1)}, merge_state);
    EXPECT_EQ(first->content, column({4, 6}));
    EXPECT_EQ(buffers(merge_state)[1], column({30, 40}));
    const auto second =
        merge.forward(MinibatchList{batch(column({10, 20})), batch(Eigen::MatrixXf(2, 0))}, merge_state);
    // The second input brings no frames, so its kept (30, 40) is paired with (10, 20).
    EXPECT_EQ(second->content, column({40, 60}));
    EXPECT_EQ(buffers(merge_state)[0].cols() + buffers(merge_state)[1].cols(), 0);

    // An input that brings nothing and has nothing kept: zero frames out, the rest kept.
    const auto none = concat.forward(MinibatchList{batch(Eigen::MatrixXf(3, 0)), batch(numbered(2, 4))},
                                     concat_state);
    EXPECT_EQ(none->minibatch_size, 0u);
    // With no frames to emit, the output still has the joined height of 3 + 2 rows.
    EXPECT_EQ(none->content.rows(), 5);
    EXPECT_EQ(buffers(concat_state)[1].cols(), 4);

    // A single input passes through as a one-axis minibatch.
    const auto single_state = concat.create_state();
    const auto single = concat.forward(MinibatchList{batch(numbered(6, 3), {2, 3})}, single_state);
    EXPECT_EQ(single->content, numbered(6, 3));
    EXPECT_EQ(single->axes, (Minibatch::Axes{6}));
    EXPECT_EQ(buffers(single_state)[0].cols(), 0);
}

TEST_F(KeepPace, ResetDropsKeptFramesAndClonesAreEquivalent) {
    // One frame against three leaves two frames kept for input 1.
    concat.forward(MinibatchList{batch(numbered(1, 1)), batch(numbered(1, 3, 0.5f))}, concat_state);
    const auto copy = concat_state->clone();
    EXPECT_NE(dynamic_cast<KeepPaceConcatLayerState*>(copy.get()), nullptr);
    // Input 1 brings nothing new, so the two frames expected below can come only from the buffer.
    const MinibatchList next{batch(numbered(1, 2, 0.25f)), batch(numbered(1, 0))};
    const auto from_state = concat.forward(next, concat_state);
    // The same call is made on the copy after the original has used up its frames. A clone that
    // shared its buffers would have none left and emit 0 frames instead of 2.
    const auto from_copy = concat.forward(next, copy);
    EXPECT_EQ(from_state->content, from_copy->content);
    EXPECT_EQ(from_state->minibatch_size, 2u);
    EXPECT_EQ(buffers(concat_state), buffers(copy));

    // A new state (a reset) never shows the frames kept in the old one.
    const auto fresh = concat.create_state();
    const auto after_reset = concat.forward(next, fresh);
    EXPECT_EQ(after_reset->minibatch_size, 0u);

    const auto merge_copy = merge.create_state()->clone();
    // The clone must have the concrete class of the merge state, not just the common base.
    EXPECT_NE(dynamic_cast<KeepPaceMergeLayerState*>(merge_copy.get()), nullptr);
}

// A refused call must not change the stream state, so that the caller can go on with correct
// input. The checks therefore have to come before any new frame is appended to a buffer.
TEST_F(KeepPace, RefusalsLeaveTheBuffersAsTheyWere) {
    // Builds a new state with nothing kept for input 0 and 4 - 2 = 2 frames of 5 rows kept for
    // input 1.
    const auto kept = [&] {
        const auto state = concat.create_state();
        concat.forward(MinibatchList{batch(numbered(3, 2)), batch(numbered(5, 4))}, state);
        return state;
    };
    // Both inputs have 3 rows here because merging needs equal heights. Two frames stay kept for
    // input 1.
    const auto kept_merge = [&] {
        const auto state = merge.create_state();
        merge.forward(MinibatchList{batch(numbered(3, 2)), batch(numbered(3, 4))}, state);
        return state;
    };
    const auto three = batch(numbered(3, 1)), five = batch(numbered(5, 1));
    // The layer member only selects which kind to copy. An empty change function leaves the
    // settings as they are, and a filled one alters them after the state already holds frames. In
    // the "rows" case, 5 rows clash both with input 0 and with the kept frames, and the clash
    // between the inputs is the one reported.
    struct Case {
        const char* name;
        const NNLayer& layer;
        std::function<std::shared_ptr<NNLayerState>()> state;
        std::function<void(NNLayer&)> change;
        MinibatchList inputs;
        const char* error;
    } cases[] = {
        {"added input", concat, kept, {}, {three, five, five},
         "Layer KeepPaceConcat got 3 inputs where its stream state keeps 2"},
        {"dropped input", concat, kept, {}, {three},
         "Layer KeepPaceConcat got 1 inputs where its stream state keeps 2"},
        {"changed rows", concat, kept, {}, {three, batch(numbered(4, 1))},
         "Layer KeepPaceConcat got 4 rows on input 1 where the frames kept for it have 5"},
        {"axis", concat, kept, [](NNLayer& l) { static_cast<KeepPaceConcatLayer&>(l).axis = 1; },
         {three, five}, "Invalid axis is specified"},
        {"mode", merge, kept_merge, [](NNLayer& l) { static_cast<KeepPaceMergeLayer&>(l).mode = "max"; },
         {three, three}, "Mode max is not implemented. Choose from add/product"},
        {"rows", merge, kept_merge, {}, {three, five},
         "Row size unmatch between 0-th and 1-th tensor. 3 vs 5"},
        {"added merge input", merge, kept_merge, {}, {three, three, three},
         "Layer KeepPaceMerge got 3 inputs where its stream state keeps 2"},
        {"no input", merge, kept_merge, {}, {}, "No data is being provided to layer KeepPaceMerge"},
        {"null input", concat, kept, {}, {three, nullptr}, "No data is being provided to layer KeepPaceConcat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = c.state();
        // Plain auto makes a copy of the buffers. A reference would follow the state and make the
        // comparison below pass whatever happened.
        const auto before = buffers(state);
        // The change is applied to a copy of the fixture's layer, so a wrong axis or mode does not
        // reach later cases.
        std::unique_ptr<NNLayer> layer;
        if (c.layer.get_type() == "KeepPaceConcat")
            layer = std::make_unique<KeepPaceConcatLayer>(concat);
        else
            layer = std::make_unique<KeepPaceMergeLayer>(merge);
        if (c.change) c.change(*layer);
        EXPECT_EQ(error_of([&] { layer->forward(c.inputs, state); }), c.error);
        EXPECT_EQ(buffers(state), before);
    }
}

TEST_F(KeepPace, StatesAreRequiredAndChecked) {
    const auto one = batch(numbered(2, 1));
    for (const NNLayer* layer : std::initializer_list<const NNLayer*>{&concat, &merge}) {
        const std::string type = layer->get_type();
        // Calling without a state argument is a different failure from passing a null state, and
        // each has its own message.
        EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{one, one}); }), "NOT IMPLEMENTED");
        EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{one}, nullptr); }),
                  "Layer " + type + " needs its stream state");
        // Each layer is given the state of the other kind. The cast lets both branches of the
        // conditional share the type const NNLayer&. The two states have a common base, so the
        // layer must check for its own class.
        const auto foreign = (layer == &concat ? merge : static_cast<const NNLayer&>(concat)).create_state();
        EXPECT_EQ(error_of([&] { layer->forward(MinibatchList{one}, foreign); }),
                  "Layer " + type + " got the stream state of another layer kind");
        EXPECT_FALSE(layer->is_variable_length());
    }
    // A layer without memory returns no state, in contrast to the two above, which cannot run
    // without one.
    EXPECT_EQ(ReLULayer("r").create_state(), nullptr);
}

}  // namespace
