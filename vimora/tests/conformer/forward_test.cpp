// The conformer block's forward pass against a reference of its steps, on real sub-layers with a
// recording attention: the stream's layout, the attention cache, the packed attention input,
// both output layouts, stacked blocks and the residual weights.
#include "conformer_fixture.h"


namespace forward_test {

using namespace vimora_test;

using ConformerForward = ConformerTest;

// Runs blocks of frames through a conformer and compares output, packed attention input and cache
// with a reference that is stepped alongside it. With T new frames the input has C = 2T - 1
// columns on the first call and 2(cache_frame + T) - 1 later, so the state must see its calls in
// stream order. The new frames sit at the top left of the input, with the positional rows below
// them. Other tests check the same layout by hand-worked sizes instead of the reference.
struct StreamCase {
    const char* name;
    int cache_frame;
    bool last_layer;
    // Rows beyond 2d. With d = 4 and one extra row the input has 9 rows, and the block must still
    // work with d = 4.
    Eigen::Index extra_rows;
    std::vector<Eigen::Index> blocks;  // T of each call
};

TEST_F(ConformerForward, EqualsTheReferenceOverAStream) {
    const std::vector<StreamCase> cases = {
        {"cache 16, blocks of 4", 16, false, 0, {4, 4, 4}},
        {"first block longer than the cache", 3, true, 0, {5, 2, 1}},
        {"no cache", 0, false, 0, {3, 5, 2}},
        {"last layer", 16, true, 0, {4, 1, 6}},
        {"odd row count", 2, false, 1, {2, 3}},
    };
    constexpr Eigen::Index d = 4;
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto block = conformer_from_xml(conformer_xml(
            c.cache_frame, c.last_layer ? "true" : "false",
            usual_sublayers(d, 7, element("TestAttention", "mha1"))));
        // The reference keeps a cache of its own, so next() must be called exactly once per block
        // call, with the same X, to stay in step.
        ConformerReference reference(*block);
        const auto state = block->create_state();
        auto& own = dynamic_cast<ConformerLayerState&>(*state);
        std::mt19937 rng(11);
        for (std::size_t call = 0; call < c.blocks.size(); ++call) {
            const Eigen::Index T = c.blocks[call];
            const Eigen::MatrixXf X = stacked_input(rng, d, T, c.cache_frame, call == 0, c.extra_rows);
            const Eigen::MatrixXf got = run_block(*block, X, state);
            // Copied before the reference runs, so that the last recorded input is sure to be the
            // one from run_block.
            const Eigen::MatrixXf P = attention_of(*block).seen->back();
            const Eigen::MatrixXf want = reference.next(X);
            EXPECT_TRUE(same(got, want));
            EXPECT_TRUE(same(P, reference.packed));
            EXPECT_TRUE(same(own.attention_cache, reference.cache));
            EXPECT_EQ(own.call_count, static_cast<int>(call + 1));
            EXPECT_EQ(own.attention_cache.cols(), c.cache_frame);
            if (c.last_layer) {
                EXPECT_EQ(got.cols(), T);
                EXPECT_EQ(got.rows(), d);
            } else {
                // A block that is not last keeps the input's layout for the next one: results in
                // the first T columns, zeros to their right, positional rows unchanged. With
                // cache_frame 16 and T = 4 a later call has 39 columns, 35 of them zero on top.
                // The rows come from middleRows because X may have an extra one.
                EXPECT_EQ(got.cols(), X.cols());
                EXPECT_EQ(got.rows(), 2 * d);
                EXPECT_TRUE(got.topRightCorner(d, X.cols() - T).isZero(0));
                EXPECT_EQ(got.bottomRows(d), X.middleRows(d, d));
            }
        }
    }
}

TEST_F(ConformerForward, CacheAndPackingOfTheFirstTwoCalls) {
    constexpr Eigen::Index d = 4;
    const auto block = conformer_from_xml(
        conformer_xml(16, "false", usual_sublayers(d, 3, element("TestAttention", "mha1"))));
    const auto state = block->create_state();
    auto& own = dynamic_cast<ConformerLayerState&>(*state);
    std::mt19937 rng(5);

    // First call: C = 7 gives T = 4 and L = 4; the cache takes 12 zero columns and the 4 new.
    const Eigen::MatrixXf first = sixteenths(rng, 2 * d, 7);
    run_block(*block, first, state);
    const Eigen::MatrixXf P1 = attention_of(*block).seen->back();
    // The packed input has 3L columns, here 3 x 4. The attention frames stand in its top rows,
    // repeated from column L on, and the 2L - 1 = 7 positional columns fill the bottom rows from
    // the left.
    ASSERT_EQ(P1.cols(), 12);
    ASSERT_EQ(own.attention_cache.cols(), 16);
    EXPECT_TRUE(own.attention_cache.leftCols(12).isZero(0));
    EXPECT_EQ(own.attention_cache.rightCols(4), P1.topLeftCorner(d, 4));
    EXPECT_EQ(P1.topRows(d).middleCols(4, 4), P1.topLeftCorner(d, 4));
    EXPECT_EQ(P1.bottomLeftCorner(d, 7), first.bottomRows(d));

    // Second call: C = 2 (16 + 4) - 1 = 39, L = 20, P of 60 columns whose positional rows are the
    // 39 input columns; the attention frames are the cache followed by the new ones.
    const Eigen::MatrixXf cache = own.attention_cache;
    const Eigen::MatrixXf second = sixteenths(rng, 2 * d, 39);
    const Eigen::MatrixXf out = run_block(*block, second, state);
    const Eigen::MatrixXf P2 = attention_of(*block).seen->back();
    ASSERT_EQ(P2.cols(), 60);
    EXPECT_EQ(P2.bottomLeftCorner(d, 39), second.bottomRows(d));
    EXPECT_EQ(P2.topLeftCorner(d, 16), cache);
    // The cache keeps the last 16 of the 20 attention frames, so the oldest 4 drop out.
    EXPECT_EQ(own.attention_cache, P2.topRows(d).middleCols(4, 16));
    EXPECT_EQ(out.cols(), 39);
    EXPECT_EQ(own.pos_block, second.bottomRows(d));
}

TEST_F(ConformerForward, NoCacheDerivesEveryBlockAsAFirstOne) {
    constexpr Eigen::Index d = 2;
    const auto block = conformer_from_xml(
        conformer_xml(0, "true", usual_sublayers(d, 9, element("TestAttention", "mha1"))));
    const auto state = block->create_state();
    std::mt19937 rng(2);
    // Without a cache L equals T on every call. The column counts 1, 5, 9 and 3 give T = 1, 3, 5
    // and 2, and packed inputs of 3, 9, 15 and 6 columns.
    for (const Eigen::Index C : {1, 5, 9, 3}) {
        const Eigen::MatrixXf out = run_block(*block, sixteenths(rng, 2 * d, C), state);
        EXPECT_EQ(out.cols(), (C + 1) / 2);
        EXPECT_EQ(attention_of(*block).seen->back().cols(), 3 * ((C + 1) / 2));
        EXPECT_EQ(dynamic_cast<ConformerLayerState&>(*state).attention_cache.cols(), 0);
    }
}

TEST_F(ConformerForward, StackedBlocksPassTheStackedLayoutOn) {
    constexpr Eigen::Index d = 4;
    constexpr int cf = 3;
    const auto lower = conformer_from_xml(
        conformer_xml(cf, "false", usual_sublayers(d, 21, element("TestAttention", "mha1"))));
    const auto upper = conformer_from_xml(
        conformer_xml(cf, "true", usual_sublayers(d, 22, element("TestAttention", "mha1"))));
    ConformerReference lower_ref(*lower), upper_ref(*upper);
    const auto s1 = lower->create_state(), s2 = upper->create_state();
    std::mt19937 rng(4);
    bool first = true;
    for (const Eigen::Index T : {2, 4, 1}) {
        // Both blocks need the same cache_frame, because the upper one works out T from the column
        // count the lower one passes on. Here C is 3, then 13, then 7 for T = 2, 4 and 1.
        const Eigen::MatrixXf X = stacked_input(rng, d, T, cf, first);
        first = false;
        const Eigen::MatrixXf got = run_block(*upper, run_block(*lower, X, s1), s2);
        EXPECT_EQ(got.rows(), d);
        EXPECT_EQ(got.cols(), T);
        EXPECT_TRUE(same(got, upper_ref.next(lower_ref.next(X))));
    }
}

TEST_F(ConformerForward, ResidualWeightsWithConstantSubLayers) {
    // Identity sub-layers and an attention that returns its queries: x -> 1.5 x -> 3 x -> 6 x
    // -> 9 x.
    std::string sublayers;
    // The attention cannot be a TestScale here: it receives the packed input of 2d rows and 3L
    // columns but has to return d rows and T columns.
    for (const char* name : ConformerLayer::component_names)
        sublayers += std::string(name) == "mha1"
                         ? element("TestAttention", name, " mix=\"identity\"")
                         : element("TestScale", name, " factor=\"1\"");
    const auto block = conformer_from_xml(conformer_xml(2, "true", sublayers));
    const auto state = block->create_state();
    std::mt19937 rng(8);
    for (const bool first : {true, false}) {
        const Eigen::MatrixXf X = stacked_input(rng, 3, 3, 2, first);
        // The feed-forward modules count half: x + x/2 = 1.5x, attention doubles that to 3x,
        // convolution to 6x, and the last half step gives 6x + 3x = 9x. The cache has no
        // influence, since the attention returns its queries.
        const Eigen::MatrixXf want = 9.0f * X.topLeftCorner(3, 3);
        EXPECT_TRUE(same(run_block(*block, X, state), want));
    }
}

}  // namespace forward_test
