// The fully connected layer's forward against a bare single-threaded cblas_sgemm of the same
// shape, the quantized layer against the float one, and the share of the stop-watch guard in a
// small forward. Each pair runs alternately in one loop, so both see the same machine state.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <random>
#include <sstream>

#include "bench_ratio.h"
#include "vimora/base/vorn_time.h"
#include "vimora/framescore/nnlayer/fullyconnected.h"
#include "vimora/io/matrix.h"

namespace {

using vimora::impl_host::FullyConnectedLayer;
using vimora::impl_host::Minibatch;
using vimora::impl_host::MinibatchList;
using vimora::impl_host::QuantizedFullyConnectedLayer;
using vimora::impl_host::RowMajorMatrixXf;
using Clock = std::chrono::steady_clock;

constexpr int repeats = 8;  // calls of each side per iteration

struct Dense {
    Dense(int n, int frames) : W(n, n), b(n), X(n, frames) {
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> value(-0.5f, 0.5f);
        for (Eigen::Index k = 0; k < W.size(); ++k) W.data()[k] = value(rng);
        for (Eigen::Index k = 0; k < b.size(); ++k) b.data()[k] = value(rng);
        for (Eigen::Index k = 0; k < X.size(); ++k) X.data()[k] = value(rng);
        std::ostringstream out;
        out << "FullyConnected";
        vimora::dump_matrix_bin(out, W);
        vimora::dump_matrix_bin(out, b);
        record = out.str();
    }
    template <class Layer>
    Layer layer() const {
        Layer l("fc");
        std::istringstream in(record);
        l.load_binary(in);
        return l;
    }
    RowMajorMatrixXf W;
    Eigen::VectorXf b;
    Eigen::MatrixXf X;
    std::string record;
};

template <class Action>
double seconds_of(Action&& action) {
    const auto start = Clock::now();
    for (int k = 0; k < repeats; ++k) action();
    return std::chrono::duration<double>(Clock::now() - start).count() / repeats;
}

// ratio = FC forward / cblas_sgemm of W (n x n) by X (n x N) into a ready matrix.
void fc_against_sgemm(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), frames = static_cast<int>(state.range(1));
    const Dense d(n, frames);
    const auto layer = d.layer<FullyConnectedLayer>();
    const MinibatchList input{std::make_shared<Minibatch>(d.X)};
    openblas_set_num_threads(1);
    Eigen::MatrixXf out(n, frames);
    double model = 0, plain = 0;
    for (auto _ : state) {
        model += seconds_of([&] { benchmark::DoNotOptimize(layer.forward(input)->content.data()); });
        plain += seconds_of([&] {
            cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, n, frames, n, 1.0f, d.W.data(), n,
                        d.X.data(), n, 0.0f, out.data(), n);
            benchmark::DoNotOptimize(out.data());
        });
    }
    set_ratio(state, model, plain);
}

// ratio = quantized forward / float forward.
void quantized_against_float(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), frames = static_cast<int>(state.range(1));
    const Dense d(n, frames);
    const auto quantized = d.layer<QuantizedFullyConnectedLayer>();
    const auto plain_layer = d.layer<FullyConnectedLayer>();
    const MinibatchList input{std::make_shared<Minibatch>(d.X)};
    double model = 0, plain = 0;
    for (auto _ : state) {
        model += seconds_of([&] { benchmark::DoNotOptimize(quantized.forward(input)->content.data()); });
        plain += seconds_of([&] { benchmark::DoNotOptimize(plain_layer.forward(input)->content.data()); });
    }
    set_ratio(state, model, plain);
}

// ratio = one open and close of the forward's stop-watch guard / one 256 x 256, N = 1 forward.
void guard_share(benchmark::State& state) {
    const Dense d(256, 1);
    const auto layer = d.layer<FullyConnectedLayer>();
    const MinibatchList input{std::make_shared<Minibatch>(d.X)};
    double guard = 0, forward = 0;
    for (auto _ : state) {
        guard += seconds_of([] { const VornTimeGuard timed("vimora::FullyConnectedLayer::forward"); });
        forward += seconds_of([&] { benchmark::DoNotOptimize(layer.forward(input)->content.data()); });
    }
    set_ratio(state, guard, forward);
}

void shapes(benchmark::internal::Benchmark* b) {
    for (const int n : {256, 512, 1024})
        for (const int frames : {1, 4, 16}) b->Args({n, frames});
}

BENCHMARK(fc_against_sgemm)->Apply(shapes);
BENCHMARK(quantized_against_float)->Apply(shapes);
BENCHMARK(guard_share);

}  // namespace
