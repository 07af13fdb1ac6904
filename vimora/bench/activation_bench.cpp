// Sigmoid, Tanh and Softmax forward on 256 x 16 and 1024 x 1 blocks, each timed in the same run
// beside a plain loop of expf / tanhf doing the same work (a fresh result matrix included); the
// counter "ratio" is the layer's time over the loop's (target: 1.0 or less).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>

#include "vimora/framescore/nnlayer/sigmoid.h"
#include "vimora/framescore/nnlayer/softmax.h"
#include "vimora/framescore/nnlayer/tanh.h"

namespace {

using vimora::impl_host::Minibatch;
using vimora::impl_host::MinibatchList;
using vimora::impl_host::NNLayer;
using Clock = std::chrono::steady_clock;

// Times a layer's forward and a scalar loop one after the other within each benchmark iteration,
// and reports both times and their ratio. against_loop() gets a configured layer from
// make_layer(), builds one random block that serves the whole run, and calls the loop it received
// as a template argument on that same block. These constants reach both sides, the loops directly
// and the layers through make_layer(), so the two work with equal parameters.
constexpr float slope = 0.8f, bias = 0.1f, temperature = 1.5f;

Eigen::MatrixXf block(int rows, int frames) {
    // The fixed seed gives the same values on each call with the same shape, so the three layers
    // are timed on equal input.
    std::mt19937 rng(44);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    Eigen::MatrixXf x(rows, frames);
    for (Eigen::Index k = 0; k < x.size(); ++k) x.data()[k] = value(rng);
    return x;
}

Eigen::MatrixXf sigmoid_loop(const Eigen::MatrixXf& x) {
    Eigen::MatrixXf y(x.rows(), x.cols());
    const float* in = x.data();
    float* out = y.data();
    // For an input of 1 the exponent is -(0.8 * 1 - 0.1) = -0.7, which gives 1 / (1 + 0.497) =
    // 0.668.
    for (Eigen::Index k = 0; k < x.size(); ++k) out[k] = 1.0f / (1.0f + std::exp(-(slope * in[k] - bias)));
    return y;
}

Eigen::MatrixXf tanh_loop(const Eigen::MatrixXf& x) {
    Eigen::MatrixXf y(x.rows(), x.cols());
    const float* in = x.data();
    float* out = y.data();
    for (Eigen::Index k = 0; k < x.size(); ++k) out[k] = std::tanh(slope * in[k] - bias);
    return y;
}

Eigen::MatrixXf softmax_loop(const Eigen::MatrixXf& x) {
    Eigen::MatrixXf y(x.rows(), x.cols());
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        const float* in = x.col(j).data();
        float* out = y.col(j).data();
        // Reads the first row unconditionally, so a column needs at least one row.
        float maximum = in[0];
        for (Eigen::Index i = 1; i < x.rows(); ++i) maximum = std::max(maximum, in[i]);
        float sum = 0.0f;
        // With the maximum subtracted, the largest term is exp(0) = 1, so nothing overflows and
        // the sum is at least 1. A column of 0 and 1.5 gives 0.368 and 1, then 0.269 and 0.731
        // after the division.
        for (Eigen::Index i = 0; i < x.rows(); ++i) sum += out[i] = std::exp((in[i] - maximum) / temperature);
        for (Eigen::Index i = 0; i < x.rows(); ++i) out[i] /= sum;
    }
    return y;
}

template <class Layer>
std::unique_ptr<NNLayer> make_layer() {
    auto layer = std::make_unique<Layer>("bench");
    // The branch not taken is discarded at compile time, so a layer needs only the fields that its
    // own branch sets.
    if constexpr (std::is_same_v<Layer, vimora::impl_host::SoftmaxLayer>) {
        layer->temperature = temperature;
    } else {
        layer->slope = slope;
        layer->bias = bias;
    }
    return layer;
}

template <class Layer, Eigen::MatrixXf (*loop)(const Eigen::MatrixXf&)>
void against_loop(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0)), frames = static_cast<int>(state.range(1));
    const auto layer = make_layer<Layer>();
    const MinibatchList input{std::make_shared<Minibatch>(block(rows, frames))};
    Clock::duration in_layer{}, in_loop{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto out = layer->forward(input);
        benchmark::DoNotOptimize(out->content.data());
        const auto t1 = Clock::now();
        // Both results live until the end of the iteration, after t2, so releasing them counts in
        // neither time.
        auto plain = loop(input.front()->content);
        benchmark::DoNotOptimize(plain.data());
        const auto t2 = Clock::now();
        in_layer += t1 - t0;
        in_loop += t2 - t1;
    }
    state.counters["layer_ns"] = benchmark::Counter(
        std::chrono::duration<double, std::nano>(in_layer).count(), benchmark::Counter::kAvgIterations);
    state.counters["loop_ns"] = benchmark::Counter(
        std::chrono::duration<double, std::nano>(in_loop).count(), benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = std::chrono::duration<double>(in_layer).count() /
                              std::chrono::duration<double>(in_loop).count();
}

void shapes(benchmark::internal::Benchmark* b) {
    b->Args({256, 16})->Args({1024, 1})->ArgNames({"rows", "frames"});
}

BENCHMARK(against_loop<vimora::impl_host::SigmoidLayer, sigmoid_loop>)->Name("sigmoid_vs_expf")->Apply(shapes);
BENCHMARK(against_loop<vimora::impl_host::TanhLayer, tanh_loop>)->Name("tanh_vs_tanhf")->Apply(shapes);
BENCHMARK(against_loop<vimora::impl_host::SoftmaxLayer, softmax_loop>)->Name("softmax_vs_expf")->Apply(shapes);

}  // namespace
