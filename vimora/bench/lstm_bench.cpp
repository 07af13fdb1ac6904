// LSTM calls of 1 and 100 frames (257 inputs, 256 or 512 cells), plain and quantized, against a
// peer doing each frame's work as two OpenBLAS sgemv calls and a plain activation loop.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <random>

#include "vimora/framescore/nnlayer/lstm.h"

namespace {

using vimora::impl_host::LSTMLayer;
using vimora::impl_host::Minibatch;
using vimora::impl_host::MinibatchList;
using vimora::impl_host::QuantizedLSTMLayer;
using vimora::impl_host::RowMajorMatrixXf;

constexpr int D = 257;

// Weights and input for one benchmark size. Wu, Wl and b have 4 * n rows, which the peer reads as
// four stacked blocks of n: cell input, input gate, forget gate, output gate. The fixed seed gives
// the layers and the peer the same values at equal sizes.
struct Model {
    explicit Model(int n, int frames) : N(n), Wu(4 * n, D), Wl(4 * n, n), b(4 * n), X(D, frames) {
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> value(-0.5f, 0.5f);
        for (Eigen::Index k = 0; k < Wu.size(); ++k) Wu.data()[k] = value(rng);
        // Recurrent weights stay within 0.5 / 8 = 0.0625 of zero.
        for (Eigen::Index k = 0; k < Wl.size(); ++k) Wl.data()[k] = value(rng) / 8;
        for (Eigen::Index k = 0; k < b.size(); ++k) b.data()[k] = value(rng);
        for (Eigen::Index k = 0; k < X.size(); ++k) X.data()[k] = value(rng);
    }
    int N;
    RowMajorMatrixXf Wu, Wl;
    Eigen::VectorXf b;
    Eigen::MatrixXf X;
};

void set_counters(benchmark::State& state, int frames) {
    // The rate is frames times iterations over time: 100 frames and 50 iterations in 2 seconds
    // give 2500 frames/s.
    state.counters["frames/s"] =
        benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
}

template <class Layer>
void layer_call(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), frames = static_cast<int>(state.range(1));
    const Model model(n, frames);
    const Layer layer("lstm", model.Wu, model.b, model.Wl);
    const MinibatchList input{std::make_shared<Minibatch>(model.X)};
    // The state is created once, outside the timing, and the same one goes to every iteration's
    // call.
    const auto stream = layer.create_state();
    for (auto _ : state) {
        auto out = layer.forward(input, stream);
        benchmark::DoNotOptimize(out->content.data());
    }
    set_counters(state, frames);
}

void sgemv_peer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), frames = static_cast<int>(state.range(1));
    const Model model(n, frames);
    openblas_set_num_threads(1);
    // h and c live outside the timed loop, so an iteration's first frame continues from the last
    // frame of the one before instead of restarting at zero.
    Eigen::VectorXf z(4 * n), h = Eigen::VectorXf::Zero(n), c = h;
    Eigen::MatrixXf Y(n, frames);
    for (auto _ : state) {
        for (int t = 0; t < frames; ++t) {
            // z starts as the bias because both products add to it with beta 1, giving b + Wu x +
            // Wl h. The second product needs the previous frame's h, so it must finish before the
            // loop below overwrites h.
            z = model.b;
            cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * n, D, 1.0f, model.Wu.data(), D,
                        model.X.col(t).data(), 1, 1.0f, z.data(), 1);
            cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * n, n, 1.0f, model.Wl.data(), n, h.data(),
                        1, 1.0f, z.data(), 1);
            for (int j = 0; j < n; ++j) {
                const float g = std::tanh(z[j]);
                const float i = 1.0f / (1.0f + std::exp(-z[n + j]));
                const float f = 1.0f / (1.0f + std::exp(-z[2 * n + j]));
                const float o = 1.0f / (1.0f + std::exp(-z[3 * n + j]));
                // The right side reads the previous frame's c[j]; the output on the next line
                // needs the updated one.
                c[j] = g * i + f * c[j];
                h[j] = o * std::tanh(c[j]);
            }
            Y.col(t) = h;
        }
        benchmark::DoNotOptimize(Y.data());
    }
    set_counters(state, frames);
}

void shapes(benchmark::internal::Benchmark* b) {
    for (int n : {256, 512})
        for (int frames : {1, 100}) b->Args({n, frames});
    b->ArgNames({"N", "frames"});
}

BENCHMARK(layer_call<LSTMLayer>)->Name("lstm_plain")->Apply(shapes);
BENCHMARK(layer_call<QuantizedLSTMLayer>)->Name("lstm_quantized")->Apply(shapes);
BENCHMARK(sgemv_peer)->Name("lstm_sgemv_peer")->Apply(shapes);

}  // namespace
