// The conformer block's per-stream state: clones, unbound sub-layers, refused calls.
#include "conformer_fixture.h"


namespace state_test {

using namespace vimora_test;

// Checks that everything a stream remembers lives in its state object, so that streams sharing one
// block do not disturb each other. Tests advance two states over the same input, or clone one
// midway, and compare their results. A frame counter among the sub-layers makes the output depend
// on how many frames a state has seen, which exposes a shared or skipped state. Inputs must be
// marked first for a fresh state only, because the column count differs from the second call on.
constexpr Eigen::Index d = 4;
constexpr int cf = 3;

class ConformerState : public ConformerTest {
protected:
    // The usual sub-layers with a frame counter in the first feed-forward module (its act1) and
    // an unbound counter named "extra".
    static std::shared_ptr<ConformerLayer> stateful_block(const std::string& attention = "") {
        std::string sublayers = usual_sublayers(
            d, 31, attention.empty() ? element("TestAttention", "mha1") : attention);
        const std::string swish = element("Swish", "act1");
        // The search text has to match what usual_sublayers writes for act1 exactly. If it does
        // not, find returns npos and replace throws std::out_of_range, so the counter cannot be
        // left out unnoticed.
        sublayers.replace(sublayers.find(swish), swish.size(), element("TestCounter", "act1"));
        return conformer_from_xml(
            conformer_xml(cf, "false", sublayers + element("TestCounter", "extra")));
    }
    // GoogleTest makes a new fixture object for each test, so every test starts from the same
    // seed.
    std::mt19937 rng{17};
    Eigen::MatrixXf next(Eigen::Index T, bool first = false) {
        return stacked_input(rng, d, T, cf, first);
    }
};

TEST_F(ConformerState, CloneAndSourceAdvanceIndependently) {
    const auto block = stateful_block();
    const auto source = block->create_state();
    run_block(*block, next(2, true), source);
    run_block(*block, next(3), source);
    run_block(*block, next(1), source);
    const auto copy = source->clone();

    // The inputs are drawn beforehand because both states must get the same matrices. The two
    // calls compared below may run in either order, as each has its own state.
    const Eigen::MatrixXf b4 = next(2), b5 = next(3), b6 = next(1);
    EXPECT_TRUE(same(run_block(*block, b4, copy), run_block(*block, b4, source)));
    const Eigen::MatrixXf source5 = run_block(*block, b5, source);
    run_block(*block, b6, source);
    // The copy has not seen b6: its answer to b5 is the source's.
    EXPECT_TRUE(same(run_block(*block, b5, copy), source5));
    // Three calls came before the clone; the copy then took two more and the source three.
    EXPECT_EQ(dynamic_cast<ConformerLayerState&>(*copy).call_count, 5);
    EXPECT_EQ(dynamic_cast<ConformerLayerState&>(*source).call_count, 6);
}

TEST_F(ConformerState, AnUnboundSubLayerGetsAStateThatIsNeverUsed) {
    const auto block = stateful_block();
    ASSERT_EQ(block->sublayers.size(), 19u);
    const auto state = block->create_state();
    const auto& own = dynamic_cast<ConformerLayerState&>(*state);
    EXPECT_EQ(own.sublayer_states.size(), 19u);
    // The flag is declared in the loop header and cleared after the first pass, since only the
    // first call uses the shorter layout.
    for (bool first = true; const Eigen::Index T : {2, 2, 2}) {
        run_block(*block, next(T, first), state);
        first = false;
    }
    const auto copy = std::dynamic_pointer_cast<ConformerLayerState>(state->clone());
    const std::shared_ptr<NNLayer> extra = block->sublayers.back();
    ASSERT_EQ(extra->get_name(), "extra");
    const auto& kept = own.sublayer_states.at(extra);
    const auto& cloned = copy->sublayer_states.at(extra);
    ASSERT_TRUE(kept && cloned);
    EXPECT_NE(kept, cloned);
    // A counter that never ran still numbers its first frame 0.
    for (const auto& s : {kept, cloned})
        EXPECT_TRUE(extra->forward(MinibatchList{std::make_shared<Minibatch>(Eigen::MatrixXf::Zero(1, 1))}, s)
                        ->content.isZero(0));
    // The counter bound to act1 did advance, and its clone is a separate state.
    EXPECT_NE(own.sublayer_states.at(block->component(ConformerLayer::act1)),
              copy->sublayer_states.at(block->component(ConformerLayer::act1)));
}

TEST_F(ConformerState, RefusedCallsLeaveTheStateAsItWas) {
    const auto block = stateful_block();
    // The second state receives only the accepted blocks and serves as the yardstick at the end of
    // the test.
    const auto state = block->create_state(), untouched = block->create_state();
    auto& own = dynamic_cast<ConformerLayerState&>(*state);
    for (bool first = true; const Eigen::Index T : {3, 2}) {
        const Eigen::MatrixXf X = next(T, first);
        run_block(*block, X, state);
        run_block(*block, X, untouched);
        first = false;
    }
    // Copies, not references, so that later changes to the state would show in the comparison.
    const Eigen::MatrixXf pos = own.pos_block, cache = own.attention_cache;
    struct Refusal {
        const char* name;
        Eigen::Index rows, cols;
        const char* message;
    };
    // After the first call the column count must be 2(3 + T) - 1 with T at least 1, that is 7, 9,
    // 11 and so on. Ten is even and fits no T, and five would mean T = 0. The last case has a
    // valid count of 9, but half of one row leaves d = 0.
    const std::vector<Refusal> refusals = {
        {"columns outside the layout", 2 * d, 2 * (cf + 2), "Layer Conformer cannot take a 8 x 10 block"},
        {"no new frame", 2 * d, 2 * cf - 1, "Layer Conformer cannot take a 8 x 5 block"},
        {"too few rows", 1, 2 * (cf + 2) - 1, "Layer Conformer cannot take a 1 x 9 block"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const std::string message =
            error_of([&] { run_block(*block, sixteenths(rng, r.rows, r.cols), state); });
        EXPECT_NE(message.find(r.message), std::string::npos) << message;
        EXPECT_EQ(own.call_count, 2);
        EXPECT_EQ(own.pos_block, pos);
        EXPECT_EQ(own.attention_cache, cache);
    }
    // Nothing ran: the stream goes on as one that never saw the refused calls.
    const Eigen::MatrixXf X = next(2);
    EXPECT_TRUE(same(run_block(*block, X, state), run_block(*block, X, untouched)));
}

TEST_F(ConformerState, AShortAttentionResultIsRefusedAfterTheSubLayersRan) {
    const auto block = stateful_block(element("TestAttention", "mha1", " mix=\"short\""));
    const auto state = block->create_state();
    auto& own = dynamic_cast<ConformerLayerState&>(*state);
    const std::string message = error_of([&] { run_block(*block, next(2, true), state); });
    EXPECT_NE(message.find("Layer Conformer: attention result of mha1 gave 4 x 1, not 4 x 2"),
              std::string::npos)
        << message;
    // The failure comes midway, when the sub-layers ahead of the attention have already run. The
    // block's own fields must still be those of a fresh state. The states of the sub-layers are
    // not compared here.
    EXPECT_EQ(own.call_count, 0);
    EXPECT_EQ(own.pos_block.size(), 0);
    EXPECT_EQ(own.attention_cache.size(), 0);
}

TEST_F(ConformerState, InputsAndStatesTheBlockRefuses) {
    const auto block = stateful_block();
    const auto state = block->create_state();
    const auto input = std::make_shared<Minibatch>(next(2, true));
    const auto foreign = block->component(ConformerLayer::act1)->create_state();
    // A module whose result has another shape: fc2 keeping every other frame.
    std::string sublayers = usual_sublayers(d, 5, element("TestAttention", "mha1"));
    const std::size_t fc2 = sublayers.find("<layer type=\"TDNN\" id=\"fc2\"");
    // Cuts from the start of the fc2 element through its closing tag, whose length is the 8. This
    // relies on the TDNN element containing no nested layer, because the first closing tag found
    // ends the cut.
    sublayers.replace(fc2, sublayers.find("</layer>", fc2) + 8 - fc2,
                      element("TestDrop", "fc2", " keep=\"2\""));
    const auto dropping = conformer_from_xml(conformer_xml(cf, "false", sublayers));
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // The messages are matched as substrings. In the last case T is 2, so keeping every other
    // frame leaves one column, and the replaced fc2 no longer brings the 8 rows back to d = 4.
    const std::vector<Case> cases = {
        {"no state", [&] { block->forward(MinibatchList{input}, nullptr); },
         "Layer Conformer needs a state made by a conformer block"},
        {"a state of another class", [&] { block->forward(MinibatchList{input}, foreign); },
         "Layer Conformer needs a state made by a conformer block"},
        {"two inputs", [&] { block->forward(MinibatchList{input, input}, state); },
         "Layer Conformer does not accept multiple input streams"},
        {"no input", [&] { block->forward(MinibatchList{}, state); },
         "No data is being provided to layer Conformer"},
        {"without a state", [&] { block->forward(MinibatchList{input}); }, "NOT IMPLEMENTED"},
        {"a module result of another shape",
         [&] { dropping->forward(MinibatchList{input}, dropping->create_state()); },
         "Layer Conformer: module result of fc2 gave 8 x 1, not 4 x 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = error_of(c.call);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // A state of another block lacks this block's sub-layers.
    const auto other = stateful_block()->create_state();
    try {
        block->forward(MinibatchList{input}, other);
        ADD_FAILURE() << "a foreign state was taken";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
}

}  // namespace state_test
