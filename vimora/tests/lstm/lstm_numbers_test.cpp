// What the recurrent layers compute: against a double reference of the cell, across split
// calls, reversed, and in the compressed and quantized forms.
#include <gtest/gtest.h>

#include <iostream>

#include "lstm_fixture.h"
#include "vimora/base/fp16.h"

namespace lstm_numbers_test {

using namespace vimora_test;
using vimora::impl_host::CompressedLSTMLayer;
using vimora::impl_host::CompressedULSTMLayer;
using vimora::impl_host::LSTMLayer;
using vimora::impl_host::QuantizedLSTMLayer;
using vimora::impl_host::QuantizedULSTMLayer;
using vimora::impl_host::ULSTMLayer;

namespace {

// Seeded random weights and inputs are pushed through layers built from one set of arrays, and
// outputs and end states are compared by an exact, tolerance or derived-bound check. The tests
// over kinds take their layer from a table, so LSTM and ULSTM meet the same assertions. A run
// reads its start from the state passed in and leaves its end there, so tests that need the
// starting values copy them first. The quantized check restarts from the float state at each
// frame, which keeps its error bound to a single step.
constexpr Eigen::Index D = 5, N = 3, T = 9;

// One row per layer type for the loops below. The captureless lambdas convert to plain function
// pointers, and lateral_bias tells the reference which equations to use and the reverse test which
// concrete class to cast to.
struct Kind {
    const char* name;
    bool lateral_bias;
    std::shared_ptr<NNLayer> (*make)(const LstmWeights&);
};
const Kind kinds[] = {
    {"LSTM", false, [](const LstmWeights& w) -> std::shared_ptr<NNLayer> { return make_lstm(w); }},
    {"ULSTM", true, [](const LstmWeights& w) -> std::shared_ptr<NNLayer> { return make_ulstm(w); }},
};

// The state is created anew in each pass, so the second pass owes nothing to the first except a
// further advanced rng.
TEST(LstmNumbers, MatchTheDoubleReferenceFromAnyState) {
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const LstmWeights w = random_weights(7, D, N);
        std::mt19937 rng(8);
        const Eigen::MatrixXf X = uniform(rng, D, T);
        const auto layer = kind.make(w);
        // From a fresh state and from one carrying values.
        for (const bool fresh : {true, false}) {
            auto state = std::static_pointer_cast<LSTMLayerState>(layer->create_state());
            ASSERT_EQ(state->hidden.size(), N);
            EXPECT_TRUE(state->hidden.isZero() && state->cell.isZero());
            if (!fresh) {
                state->hidden = uniform(rng, N, 1);
                state->cell = uniform(rng, N, 1);
            }
            // Copied to double before the layer runs, because the run overwrites the state. The
            // reference advances h and c itself, so afterwards they are the expected end state as
            // well as the start.
            Eigen::VectorXd h = state->hidden.cast<double>(), c = state->cell.cast<double>();
            const Eigen::MatrixXd expected = reference_run(w, kind.lateral_bias, X.cast<double>(), h, c);
            const Eigen::MatrixXf Y = run(*layer, X, state);
            ASSERT_EQ(Y.rows(), N);
            ASSERT_EQ(Y.cols(), T);
            EXPECT_LT((Y.cast<double>() - expected).cwiseAbs().maxCoeff(), 1e-5);
            EXPECT_LT((state->hidden.cast<double>() - h).cwiseAbs().maxCoeff(), 1e-5);
            EXPECT_LT((state->cell.cast<double>() - c).cwiseAbs().maxCoeff(), 1e-5);
        }
    }
}

// The frames are cut as 4 + 0 + 5 = 9, so the middle call has no input at all. Bitwise equality
// holds if a call takes nothing from its own length, just from the state and the frames.
TEST(LstmNumbers, SplitCallsOnOneStateEqualOneCallBitForBit) {
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const auto layer = kind.make(random_weights(3, D, N));
        std::mt19937 rng(4);
        const Eigen::MatrixXf X = uniform(rng, D, T);
        const auto whole = layer->create_state();
        const Eigen::MatrixXf once = run(*layer, X, whole);

        const auto split = layer->create_state();
        Eigen::MatrixXf pieces(N, T);
        pieces.leftCols(4) = run(*layer, X.leftCols(4), split);
        // The clone fixes the values after four frames. It has to be taken before the empty run,
        // since split itself is what that run might change.
        const auto kept = std::static_pointer_cast<LSTMLayerState>(split->clone());
        const Eigen::MatrixXf empty = run(*layer, Eigen::MatrixXf(D, 0), split);
        EXPECT_EQ(empty.rows(), N);
        EXPECT_EQ(empty.cols(), 0);
        // This refers to the live state rather than a copy, so the two comparisons must come
        // before the last five frames are run.
        const auto& after_empty = static_cast<const LSTMLayerState&>(*split);
        expect_same_bits(after_empty.hidden, kept->hidden);
        expect_same_bits(after_empty.cell, kept->cell);
        pieces.rightCols(5) = run(*layer, X.rightCols(5), split);
        expect_same_bits(pieces, once);
        expect_same_bits(static_cast<const LSTMLayerState&>(*split).cell,
                         static_cast<const LSTMLayerState&>(*whole).cell);
    }
}

// Reversal is checked against an ordinary forward run on flipped input. Column 0 of the flipped
// input is frame 8, so the forward output for frame t sits in column 8 - t, and flipping the
// columns back puts it in column t.
TEST(LstmNumbers, ReversedRunGivesFrameTInColumnTAndEndsAfterFrameZero) {
    const LstmWeights w = random_weights(5, D, N);
    std::mt19937 rng(6);
    const Eigen::MatrixXf X = uniform(rng, D, T);
    const Eigen::MatrixXf reversed = X.rowwise().reverse();
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const auto layer = kind.make(w);
        const auto forward_state = layer->create_state();
        const Eigen::MatrixXf forward = run(*layer, reversed, forward_state);

        const auto state = layer->create_state();
        const MinibatchList input{std::make_shared<Minibatch>(X)};
        const Eigen::MatrixXf Y =
            kind.lateral_bias
                ? std::static_pointer_cast<ULSTMLayer>(layer)->forward_reverse(input, state)->content
                : std::static_pointer_cast<LSTMLayer>(layer)->forward_reverse(input, state)->content;
        expect_same_bits(Y, forward.rowwise().reverse());
        // The state holds the output after input frame 0, the last one run.
        expect_same_bits(static_cast<const LSTMLayerState&>(*state).hidden, Y.col(0));
    }
}

// Both layers share the other three arrays, leaving the zeroed bias as the one thing that could
// tell them apart. The comparison uses a tolerance, so the two may round differently.
TEST(LstmNumbers, UlstmWithZeroLateralBiasIsTheLstm) {
    LstmWeights w = random_weights(9, D, N);
    w.lateral_bias.setZero();
    std::mt19937 rng(10);
    const Eigen::MatrixXf X = uniform(rng, D, T);
    const auto lstm = make_lstm(w);
    const auto ulstm = make_ulstm(w);
    EXPECT_LT((run(*lstm, X, lstm->create_state()) - run(*ulstm, X, ulstm->create_state()))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-6);
}

// ---- Compressed ------------------------------------------------------------------------------

TEST(LstmNumbers, CompressedRecordIsThePlainLayerWithHalfPrecisionWeights) {
    LstmWeights w = random_weights(11, D, N);
    // A third has no finite binary form, so the loss of precision is certain to show. It is 1.3333
    // x 2^-2, and keeping ten fraction bits leaves (1 + 341/1024) / 4 = 0.333251953125.
    w.upward_weight(0, 0) = 1.0f / 3.0f;
    w.lateral_bias(0) = 1.0f / 3.0f;
    LstmWeights half = w;
    half.upward_weight = truncated(w.upward_weight);
    half.upward_bias = truncated(w.upward_bias);
    half.lateral_weight = truncated(w.lateral_weight);
    half.lateral_bias = truncated(w.lateral_bias);
    EXPECT_EQ(half.upward_weight(0, 0), 0.333251953125f);
    std::mt19937 rng(12);
    const Eigen::MatrixXf X = uniform(rng, D, T);

    std::ostringstream lstm_dump, ulstm_dump;
    CompressedLSTMLayer(*make_lstm(w)).dump_binary(lstm_dump);
    CompressedULSTMLayer(*make_ulstm(w)).dump_binary(ulstm_dump);

    CompressedLSTMLayer lstm("rnn");
    std::istringstream lstm_in(lstm_dump.str());
    lstm.load_binary(lstm_in);
    EXPECT_EQ(lstm.upward_weight->map()(0, 0), 0.333251953125f);
    // Given the same halved weights, the loaded layer must match a plain float layer to the bit,
    // so compression may change the weights but not the arithmetic.
    expect_same_bits(run(lstm, X, lstm.create_state()),
                     run(*make_lstm(half), X, make_lstm(half)->create_state()));
    CompressedULSTMLayer ulstm("rnn");
    std::istringstream ulstm_in(ulstm_dump.str());
    ulstm.load_binary(ulstm_in);
    EXPECT_EQ(ulstm.lateral_bias(0), 0.333251953125f);
    expect_same_bits(run(ulstm, X, ulstm.create_state()),
                     run(*make_ulstm(half), X, make_ulstm(half)->create_state()));

    // A second dump of what was read back is the same bytes.
    std::ostringstream lstm_again, ulstm_again;
    // Values already cut to half precision lose nothing when cut again, which is why the bytes can
    // be required to repeat.
    lstm.dump_binary(lstm_again);
    ulstm.dump_binary(ulstm_again);
    EXPECT_EQ(lstm_again.str(), lstm_dump.str());
    EXPECT_EQ(ulstm_again.str(), ulstm_dump.str());
    // With D = 5 and N = 3 the LSTM record holds 60 + 12 + 36 = 108 values, giving 14 + 48 + 216 =
    // 278 bytes.
    EXPECT_EQ(lstm_dump.str().substr(0, 14), "CompressedLSTM");
    EXPECT_EQ(ulstm_dump.str().substr(0, 15), "CompressedULSTM");
    // Label, then three (four) records of 16 + 2 bytes per value.
    EXPECT_EQ(lstm_dump.str().size(), 14u + 3 * 16 + 2 * (4 * N * D + 4 * N + 4 * N * N));
}

// ---- Quantized -------------------------------------------------------------------------------

template <class Float, class Quantized>
void check_teacher_forced(const char* name) {
    // Teacher forcing: the float layer runs through the sequence, and at each frame the quantized
    // layer takes one step from the float layer's state. Errors therefore can't pile up, and each
    // step can be held to a bound computed from that frame's own inputs.
    SCOPED_TRACE(name);
    constexpr Eigen::Index d = 24, n = 16, frames = 20;
    const LstmWeights w = random_weights(21, d, n);
    std::mt19937 rng(22);
    const Eigen::MatrixXf X = uniform(rng, d, frames);
    // The lambda is called at once so that the layer can be const. With if constexpr just the
    // branch whose argument list suits the type is instantiated.
    const Float plain = [&] {
        if constexpr (std::is_same_v<Float, LSTMLayer>)
            return Float("rnn", w.upward_weight, w.upward_bias, w.lateral_weight);
        else
            return Float("rnn", w.upward_weight, w.upward_bias, w.lateral_weight, w.lateral_bias);
    }();
    const Quantized quantized = [&] {
        if constexpr (std::is_same_v<Float, LSTMLayer>)
            return Quantized("rnn", w.upward_weight, w.upward_bias, w.lateral_weight);
        else
            return Quantized("rnn", w.upward_weight, w.upward_bias, w.lateral_weight,
                             w.lateral_bias);
    }();

    auto float_state = std::static_pointer_cast<LSTMLayerState>(plain.create_state());
    double worst = 0;
    for (Eigen::Index t = 0; t < frames; ++t) {
        // These must be copies: the float run further down overwrites float_state, while the
        // forced state and the bounds need the values from before the frame.
        const Eigen::VectorXf h = float_state->hidden, c = float_state->cell;
        const Eigen::VectorXf x = X.col(t);
        // Gate inputs within B.
        const Eigen::VectorXf exact = plain.gate_preactivation(h, x);
        const Eigen::VectorXf approx = quantized.gate_preactivation(h, x);
        // The upward and lateral products each add their own quantization error, so by the
        // triangle inequality the bound for a row is the sum of the two.
        const Eigen::VectorXd B = product_bound(quantized.upward_qweight, w.upward_weight, x) +
                                  product_bound(quantized.lateral_qweight, w.lateral_weight, h);
        for (Eigen::Index k = 0; k < 4 * n; ++k)
            EXPECT_LE(std::abs(approx[k] - exact[k]), B[k]) << "frame " << t << " row " << k;

        // One quantized frame from the float run's (h, c).
        const auto forced = std::make_shared<LSTMLayerState>(h, c);
        run(quantized, X.col(t), forced);
        run(plain, X.col(t), float_state);
        for (Eigen::Index j = 0; j < n; ++j) {
            // Cell j owns one row in each of four blocks of n rows, and the largest of their four
            // bounds stands for all of them.
            const double b = std::max({B[j], B[n + j], B[2 * n + j], B[3 * n + j]});
            // Sigmoid has slope at most 1/4, tanh at most 1, and both stay within 1 in size.
            // Keeping the old cell thus errs by at most |c| b/4, and adding the gated input by b/4
            // + b. For c = 0.8 and b = 0.01 that is (0.2 + 1.25) x 0.01 = 0.0145, plus 1e-5 for
            // float rounding. The output adds b/4 for its own gate, on top of the cell error
            // passed through tanh.
            const double cell_bound = (std::abs(c[j]) / 4 + 1.25) * b + 1e-5;
            EXPECT_LE(std::abs(forced->cell[j] - float_state->cell[j]), cell_bound) << t;
            EXPECT_LE(std::abs(forced->hidden[j] - float_state->hidden[j]), b / 4 + cell_bound) << t;
            worst = std::max(worst, std::abs(double(forced->hidden[j]) - float_state->hidden[j]));
        }
    }
    // Here each layer feeds on its own state, so deviations can accumulate over the frames. The
    // result is printed and not asserted, as the one-step bound doesn't cover it.
    const Eigen::MatrixXf free_float = run(plain, X, plain.create_state());
    const Eigen::MatrixXf free_quantized = run(quantized, X, quantized.create_state());
    std::cout << name << ": worst teacher-forced output deviation " << worst
              << ", free-running over " << frames << " frames "
              << (free_float - free_quantized).cwiseAbs().maxCoeff() << '\n';
}

TEST(LstmNumbers, QuantizedFramesStayWithinTheProductBound) {
    check_teacher_forced<LSTMLayer, QuantizedLSTMLayer>("QuantizedLSTM");
    check_teacher_forced<ULSTMLayer, QuantizedULSTMLayer>("QuantizedULSTM");
}

}  // namespace

}  // namespace lstm_numbers_test
