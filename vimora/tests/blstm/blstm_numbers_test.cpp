// What the bidirectional layers compute: against double references of two LSTM runs, across
// split calls, and in the latency-controlled block schedule.
#include <gtest/gtest.h>

#include <thread>

#include "alloc_cap.h"
#include "blstm_fixture.h"
#include "test_util.h"
#include "vimora/base/vorn_time.h"

namespace blstm_numbers_test {

using namespace vimora_test;
using vimora::impl_host::BLSTMLayerState;
using vimora::impl_host::LCBLSTMLayerState;

namespace {

// Frames are columns of D rows. D and N differ, so a mix-up of the input and output sizes shows up
// as a shape error.
constexpr Eigen::Index D = 4, N = 3;

// Each call seeds its own generator, so the same seed and T give the same matrix again. The thread
// test relies on this to play every stream twice with equal input.
Eigen::MatrixXf frames(std::uint32_t seed, Eigen::Index T) {
    std::mt19937 rng(seed);
    return uniform(rng, D, T);
}

// A failed ASSERT leaves only this helper, and the calling test runs on. The shapes must be
// checked first, because subtracting matrices of different sizes is an error in Eigen.
void expect_near(const Eigen::MatrixXf& got, const Eigen::MatrixXd& want, double tolerance = 1e-5) {
    ASSERT_EQ(got.rows(), want.rows());
    ASSERT_EQ(got.cols(), want.cols());
    // The size check is needed because Eigen has no maximum for an empty matrix, and calls without
    // frames do reach this helper.
    if (got.size() > 0) EXPECT_LT((got.cast<double>() - want).cwiseAbs().maxCoeff(), tolerance);
}

// The leading space lets the result be appended straight after other attributes. For concat
// nothing is written, so those layers run on the default format.
const char* format_attribute(bool sum) { return sum ? " output_format=\"sum\"" : ""; }

// ---- BLSTM -----------------------------------------------------------------------------------

TEST(BlstmNumbers, ConcatAndSumMatchTwoReferenceRuns) {
    const BlstmWeights w = random_blstm(71, D, N);
    const Eigen::MatrixXf X = frames(72, 7);
    // Four separate vectors, not aliases: the reference runs advance the hidden and cell vectors
    // they are given, so each direction needs its own pair.
    Eigen::VectorXd h = Eigen::VectorXd::Zero(N), c = h, bh = h, bc = h;
    const Eigen::MatrixXd F = forward_ref(w.forward, X.cast<double>(), h, c);
    const Eigen::MatrixXd B = backward_ref(w.backward, X.cast<double>(), bh, bc);
    Eigen::MatrixXd stacked(2 * N, 7);
    // F already fills all 7 columns, so the comma initializer puts B below it: rows 0 to 2 are the
    // forward run and rows 3 to 5 the backward run.
    stacked << F, B;

    const auto concat = loaded<BLSTMLayer>(blstm_xml(w));
    const auto sum = loaded<BLSTMLayer>(blstm_xml(w, format_attribute(true)));
    EXPECT_EQ(concat.output_format, BLSTMLayer::concat);
    expect_near(run(concat, X, concat.create_state()), stacked);
    expect_near(run(sum, X, sum.create_state()), F + B);
}

TEST(BlstmNumbers, OneFrameWithEqualDirectionsGivesTheVectorTwiceOrDoubled) {
    BlstmWeights w = random_blstm(73, D, N);
    // With one frame, time order makes no difference. Equal weights and fresh states then leave
    // both directions the same arithmetic, which is why the halves are compared exactly and not
    // within a tolerance.
    w.backward = w.forward;
    const Eigen::MatrixXf x = frames(74, 1);
    const Eigen::MatrixXf concat = run(loaded<BLSTMLayer>(blstm_xml(w)), x,
                                       loaded<BLSTMLayer>(blstm_xml(w)).create_state());
    ASSERT_EQ(concat.rows(), 2 * N);
    EXPECT_EQ(concat.topRows(N), concat.bottomRows(N));
    const auto sum = loaded<BLSTMLayer>(blstm_xml(w, format_attribute(true)));
    // Exact equality holds here too, because adding a float to itself only doubles it and brings
    // no rounding.
    EXPECT_EQ(run(sum, x, sum.create_state()), 2 * concat.topRows(N));
}

TEST(BlstmNumbers, NoFramesGiveNoColumnsAndKeepTheStates) {
    const BlstmWeights w = random_blstm(75, D, N);
    for (const bool sum : {false, true}) {
        const auto layer = loaded<BLSTMLayer>(blstm_xml(w, format_attribute(sum)));
        const auto state = layer.create_state();
        // Three real frames move the states away from their start values. Without them, an empty
        // call that wrongly reset the states would pass unnoticed.
        run(layer, frames(76, 3), state);
        // The snapshot has to be a clone, since the next call works on the state object itself.
        const auto before = std::static_pointer_cast<BLSTMLayerState>(state->clone());
        // A matrix of D rows and 0 columns still carries the feature count, so the output is
        // expected to keep its full row count as well.
        const Eigen::MatrixXf Y = run(layer, Eigen::MatrixXf(D, 0), state);
        EXPECT_EQ(Y.rows(), sum ? N : 2 * N);
        EXPECT_EQ(Y.cols(), 0);
        const auto& after = static_cast<BLSTMLayerState&>(*state);
        for (const auto& [was, is] : {std::pair{before->forward_state, after.forward_state},
                                      std::pair{before->backward_state, after.backward_state}}) {
            EXPECT_EQ(static_cast<LSTMLayerState&>(*was).hidden, static_cast<LSTMLayerState&>(*is).hidden);
            EXPECT_EQ(static_cast<LSTMLayerState&>(*was).cell, static_cast<LSTMLayerState&>(*is).cell);
        }
    }
}

TEST(BlstmNumbers, SplitCallsCarryTheForwardRunAndTheBackwardStateAfterTheFirstFrame) {
    const BlstmWeights w = random_blstm(77, D, N);
    const Eigen::MatrixXf X = frames(78, 7);
    const auto layer = loaded<BLSTMLayer>(blstm_xml(w));
    const auto state = layer.create_state();
    const Eigen::MatrixXf first = run(layer, X.leftCols(3), state);
    const Eigen::MatrixXf second = run(layer, X.rightCols(4), state);

    Eigen::VectorXd h = Eigen::VectorXd::Zero(N), c = h, bh = h, bc = h;
    // The forward reference runs over all 7 frames without a break. Columns 0 to 2 must match the
    // first call and columns 3 to 6 the second, so the split may leave no trace in the forward
    // half.
    const Eigen::MatrixXd F = forward_ref(w.forward, X.cast<double>(), h, c);
    expect_near(first.topRows(N), F.leftCols(3));
    expect_near(second.topRows(N), F.rightCols(4));
    // The second call's backward run starts where the first one's ended: after its frame 0.
    expect_near(first.bottomRows(N), backward_ref(w.backward, X.leftCols(3).cast<double>(), bh, bc));
    // This line depends on the check before it, which left bh and bc as they stand after the first
    // call's frame 0. Swapping the two would start both references from the wrong state.
    expect_near(second.bottomRows(N), backward_ref(w.backward, X.rightCols(4).cast<double>(), bh, bc));
}

TEST(BlstmNumbers, RefusesWhatItCannotRun) {
    const BlstmWeights w = random_blstm(79, D, N);
    const auto layer = loaded<BLSTMLayer>(blstm_xml(w));
    const auto input = std::make_shared<Minibatch>(frames(80, 2));
    const auto state = layer.create_state();
    // The second stream is null, yet the message is about the number of streams, so the count is
    // checked before that pointer matters.
    EXPECT_EQ(error_of([&] { layer.forward({input, nullptr}, state); }),
              "Layer BLSTM does not accept multiple input streams");
    EXPECT_EQ(error_of([&] { layer.forward({}, state); }), "No data is being provided to layer BLSTM");
    EXPECT_EQ(error_of([&] { layer.forward({input}, nullptr); }),
              "Layer BLSTM needs its stream state");
    // A state of another layer type ends in std::bad_cast, not in one of the layer's own messages.
    EXPECT_THROW(layer.forward({input}, std::make_shared<LSTMLayerState>()), std::bad_cast);
    // The message names LSTM although a BLSTM layer was called, so a test that expects the outer
    // name here would fail.
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Zero(D + 1, 2), state); }),
              "Dimension mismatch in layer LSTM");
    // Leaving the state argument out gives a null result, unlike the explicit null state above,
    // which throws.
    EXPECT_EQ(layer.forward({input}), nullptr);
    const auto lc = loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2));
    EXPECT_EQ(error_of([&] { lc.forward({input}, nullptr); }), "Layer LCBLSTM needs its stream state");
    EXPECT_EQ(error_of([&] { BLSTMLayer("x").create_state(); }), "BLSTM not ready");
    // The state passed here belongs to a BLSTM layer, but the error is still the one about
    // readiness, so that check comes before the state's type is looked at.
    EXPECT_EQ(error_of([&] { LCBLSTMLayer("x").forward({input}, state); }), "LCBLSTM not ready");
}

// ---- LCBLSTM schedule ------------------------------------------------------------------------

std::vector<int> span(int first, int last) {
    std::vector<int> ids;
    // Both ends are included, so span(4, 8) gives five indices. A last below first gives an empty
    // list.
    for (int i = first; i <= last; ++i) ids.push_back(i);
    return ids;
}
std::vector<int> joined(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    // Repeated indices are kept on purpose: with the buffer on, overlapping blocks put out the
    // shared frames twice.
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(LcblstmNumbers, BlocksFollowTheScheduleAndMatchTheReference) {
    // A full block is C + F = 6 frames. With the buffer on, the last 2 are held and lead the next
    // block, so 14 frames give 0-5, 4-9, 8-13 and a flush of 12-13, or 20 columns. With it off,
    // blocks do not overlap.
    constexpr int C = 4, F = 2;
    const BlstmWeights w = random_blstm(81, D, N);
    struct Case {
        const char* name;
        bool store;
        std::vector<int> calls;                  // frames per call
        std::vector<std::vector<int>> emitted;   // the input frame of every column, per call
        // The columns left in the state's buffer after the last call. Calls of 6 and 4 end on a
        // full block and hold 2 frames, while 6 and 3 make a last block of only 5 and hold none.
        Eigen::Index held_after;
    } cases[] = {
        {"off, 14 frames: blocks of 6, 6, 2", false, {14}, {span(0, 13)}, 0},
        {"on, 14 frames: 6, 4, 4 and the flush", true, {14},
         {joined({span(0, 5), span(4, 9), span(8, 13), span(12, 13)})}, 0},
        {"on, one chunk a call, then an empty call", true, {6, 4, 4, 0},
         {span(0, 5), span(4, 9), span(8, 13), span(12, 13)}, 0},
        {"on, a full buffer and 3 frames", true, {6, 3}, {span(0, 5), span(4, 8)}, 0},
        {"off, C + F frames twice", false, {6, 6}, {span(0, 5), span(6, 11)}, 0},
        {"on, one chunk a call", true, {6, 4}, {span(0, 5), span(4, 9)}, F},
        {"off, fewer than C + F", false, {5, 0}, {span(0, 4), {}}, 0},
    };
    for (const Case& c : cases) {
        for (const bool sum : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (sum ? ", sum" : ", concat"));
            const std::string more = std::string(c.store ? " store_buffer=\"on\"" : "") +
                                     format_attribute(sum);
            const auto layer = loaded<LCBLSTMLayer>(lcblstm_xml(w, C, F, more));
            const auto state = layer.create_state();
            // The reference keeps its own stream state, so it is built anew beside each layer
            // state and must see the same calls in the same order.
            LcReference reference(w, C, F, c.store, sum);
            // Stream index of the first new frame in a call. For calls of 6, 4, 4 and 0 it is 0,
            // 6, 10 and 14, so the second call's span(4, 9) starts with two held frames.
            int first = 0;
            for (std::size_t k = 0; k < c.calls.size(); ++k) {
                const Eigen::MatrixXf X = frames(82 + static_cast<std::uint32_t>(k), c.calls[k]);
                const Eigen::MatrixXf Y = run(layer, X, state);
                std::vector<int> ids;
                const Eigen::MatrixXd want = reference.call(X.cast<double>(), first, ids);
                EXPECT_EQ(ids, c.emitted[k]) << "call " << k;
                EXPECT_EQ(Y.cols(), static_cast<Eigen::Index>(c.emitted[k].size())) << "call " << k;
                EXPECT_EQ(Y.rows(), sum ? N : 2 * N);
                expect_near(Y, want);
                // Two outputs that each stay within 1 could add up to 2, so this bound on the sum
                // is a check of its own beside the reference. Empty calls have no maximum and are
                // skipped.
                if (sum && Y.size() > 0) EXPECT_LE(Y.cwiseAbs().maxCoeff(), 1.0f);
                first += c.calls[k];
            }
            EXPECT_EQ(static_cast<LCBLSTMLayerState&>(*state).buffer.cols(), c.held_after);
        }
    }
}

TEST(LcblstmNumbers, TheForwardStateGoesOnAfterTheChunkFramesOnly) {
    const BlstmWeights w = random_blstm(83, D, N);
    const auto layer = loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2));
    const auto state = layer.create_state();
    const Eigen::MatrixXf X = frames(84, 12);
    run(layer, X.leftCols(6), state);
    const Eigen::MatrixXf second = run(layer, X.rightCols(6), state);
    Eigen::VectorXd h = Eigen::VectorXd::Zero(N), c = h;
    // Run only for its effect on h and c; the output is dropped. Frames 4 and 5 are the look-ahead
    // of the first block and must not advance the carried state.
    forward_ref(w.forward, X.leftCols(4).cast<double>(), h, c);
    // Only the forward half of frames 6 to 9 is compared. Had the layer carried its state on from
    // frame 5 and not from frame 3, these columns would differ.
    expect_near(second.topLeftCorner(N, 4), forward_ref(w.forward, X.middleCols(6, 4).cast<double>(), h, c));
}

TEST(LcblstmNumbers, TheBlockAfterAFlushStartsItsBackwardPassFresh) {
    const BlstmWeights w = random_blstm(85, D, N);
    const auto layer = loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2, " store_buffer=\"1\""));
    const auto state = layer.create_state();
    // 6 + 6 + 6 + 2 columns show that the flush took place. They also show that "1" turns the
    // buffer on like "on" does, as 14 frames would otherwise give 14 columns.
    EXPECT_EQ(run(layer, frames(86, 14), state).cols(), 20);
    const Eigen::MatrixXf next = frames(87, 6);
    const Eigen::MatrixXf Y = run(layer, next, state);
    Eigen::VectorXd h = Eigen::VectorXd::Zero(N), c = h;
    // Six frames are exactly one block and nothing is held after the flush, so the reference needs
    // just these frames and zero vectors.
    expect_near(Y.bottomRows(N), backward_ref(w.backward, next.cast<double>(), h, c));
}

TEST(LcblstmNumbers, AFailedCallLeavesTheStateAsItWas) {
    const BlstmWeights w = random_blstm(88, D, N);
    const auto layer = loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2, " store_buffer=\"on\""));
    const auto state = layer.create_state();
    const Eigen::MatrixXf X = frames(89, 6);
    // A full block of 6 leaves 2 frames of width 4 in the buffer, which gives the refused calls
    // below something to clash with.
    run(layer, X, state);
    const auto kept = std::static_pointer_cast<LCBLSTMLayerState>(state->clone());
    // Frames of another width after the held ones, in one block and in a block loop.
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Zero(D - 1, 3), state); }),
              "Layer LCBLSTM got frames of 3 features after frames of 4 in one stream");
    // 9 new frames and 2 held ones exceed a block of 6, so this call needs several blocks, while
    // the 3 frames above fit into one with the held pair.
    EXPECT_EQ(error_of([&] { run(layer, Eigen::MatrixXf::Zero(D + 1, 9), state); }),
              "Layer LCBLSTM got frames of 5 features after frames of 4 in one stream");
    const auto& now = static_cast<LCBLSTMLayerState&>(*state);
    EXPECT_EQ(now.buffer, kept->buffer);
    EXPECT_EQ(static_cast<LSTMLayerState&>(*now.forward_state).hidden,
              static_cast<LSTMLayerState&>(*kept->forward_state).hidden);
    // The stream goes on as if the refused calls had not been made.
    const auto fresh = layer.create_state();
    run(layer, X, fresh);
    const Eigen::MatrixXf next = frames(90, 4);
    // Equal bits in the next output also cover what is not compared directly above, such as the
    // cell values.
    expect_same_bits(run(layer, next, state), run(layer, next, fresh));
}

// ---- Threads, stop-watches, allocations ------------------------------------------------------

TEST(BlstmThreads, StreamsOfTheirOwnOnOneLayerGiveTheSequentialOutputs) {
    const BlstmWeights w = random_blstm(91, D, N);
    const auto blstm = loaded<BLSTMLayer>(blstm_xml(w));
    const auto lc = loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2, " store_buffer=\"on\""));
    // Both layers are shared as const objects by all threads; what changes from call to call
    // belongs in the state that each stream creates for itself.
    const NNLayer* layers[] = {&blstm, &lc};
    constexpr int streams = 4, calls = 5;
    // Seeds do not collide, because k stays below 10. The lengths run from 4 to 6, for example 6
    // for s = 1 and k = 1, so calls both below and at the block size of 6 occur.
    const auto input = [](int s, int k) { return frames(100 + 10 * s + k, 4 + (s + k) % 3); };
    auto play = [&](const NNLayer& layer, int s) {
        std::vector<Eigen::MatrixXf> out;
        const auto state = layer.create_state();
        for (int k = 0; k < calls; ++k) out.push_back(run(layer, input(s, k), state));
        return out;
    };
    for (const NNLayer* layer : layers) {
        SCOPED_TRACE(layer->get_type());
        // The parallel list gets its full size up front, so each thread assigns to its own element
        // and the vector never moves while threads run.
        std::vector<std::vector<Eigen::MatrixXf>> sequential, parallel(streams);
        for (int s = 0; s < streams; ++s) sequential.push_back(play(*layer, s));
        std::vector<std::thread> threads;
        for (int s = 0; s < streams; ++s)
            threads.emplace_back([&, s] { parallel[s] = play(*layer, s); });
        // All threads must be joined before the results are read, and before the loop moves on,
        // since they hold a reference to the layer pointer.
        for (auto& t : threads) t.join();
        for (int s = 0; s < streams; ++s)
            for (int k = 0; k < calls; ++k) expect_same_bits(parallel[s][k], sequential[s][k]);
    }
}

TEST(BlstmTiming, EachForwardAddsToItsStopWatchAlsoWhenItFails) {
    // Static, so that the lambda can use it without a capture. Each clock reading moves time on by
    // 10, so any two readings differ without real waiting.
    static std::int64_t ticks = 0;
    vorn_clock::set_real_clock([] { return ticks += 10; });
    const BlstmWeights w = random_blstm(92, D, N);
    const auto blstm = loaded<BLSTMLayer>(blstm_xml(w));
    const auto lc = loaded<LCBLSTMLayer>(lcblstm_xml(w, 4, 2));
    struct Case {
        const NNLayer* layer;
        const char* watch;
    } cases[] = {{&blstm, "vimora::BLSTMLayer::forward"}, {&lc, "vimora::LCBLSTMLayer::forward"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.watch);
        VornTime& watch = VornTimeRegistry::instance().get_real_time(c.watch);
        // The watch is looked up by name and adds up over calls, so the test compares growth and
        // does not expect it to start at zero.
        const double before = watch.elapsed();
        run(*c.layer, frames(93, 3), c.layer->create_state());
        const double after_run = watch.elapsed();
        EXPECT_GT(after_run, before);
        // The null state makes forward throw, and the time must still be added on that path.
        EXPECT_THROW(run(*c.layer, frames(93, 3), nullptr), vimora::BaseRuntimeError);
        const double after_error = watch.elapsed();
        EXPECT_GT(after_error, after_run);
        // Stopped: no further reading changes it.
        EXPECT_EQ(watch.elapsed(), after_error);
    }
    // The clock setting outlives this test, so the fake one has to be taken out at the end. The
    // checks above are EXPECTs, which do not return early and so do not skip this line.
    vorn_clock::set_real_clock(nullptr);
}

TEST(BlstmAllocations, CallsDoNotAllocateMoreForMoreFrames) {
    constexpr Eigen::Index d = 24, n = 16;
    const BlstmWeights w = random_blstm(94, d, n);
    std::mt19937 rng(95);
    const Eigen::MatrixXf X = uniform(rng, d, 64);
    const auto blstm = loaded<BLSTMLayer>(blstm_xml(w));
    const auto state = blstm.create_state();
    // A first call with all 64 frames comes before the counting, so that one-time allocations are
    // not charged to either measured call.
    run(blstm, X, state);
    const auto one = allocations_during([&] { run(blstm, X.leftCols(1), state); });
    const auto many = allocations_during([&] { run(blstm, X, state); });
    EXPECT_LE(many, one);

    // One chunk a call, the buffer on: a call of 20 frames allocates no more than one of 2.
    const auto calls = [&](int C, int F) {
        const auto lc = loaded<LCBLSTMLayer>(lcblstm_xml(w, C, F, " store_buffer=\"on\""));
        const auto stream = lc.create_state();
        // C + F frames make the first full block and leave F held. From then on C new frames
        // complete a block, such as 10 held and 20 new for a block of 30, so the warm-up call and
        // the counted one do the same work.
        run(lc, X.leftCols(C + F), stream);
        run(lc, X.leftCols(C), stream);
        return allocations_during([&] { run(lc, X.leftCols(C), stream); });
    };
    EXPECT_LE(calls(20, 10), calls(2, 1));
}

}  // namespace

}  // namespace blstm_numbers_test
