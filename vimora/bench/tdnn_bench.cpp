// The time-delay layer's forward pass beside the same tap products done as single-threaded
// OpenBLAS cblas_sgemm calls in the same run (C = O = 256 and 512, K = 3 and 5, dilation 1 and 2,
// blocks of 1, 4, 16 and 100 frames, causal and not); the depthwise form (C = 256, K = 15) beside
// a plain multiply-add loop; and the allocations of a steady-state call, counted by a hook on the
// global allocation functions, for blocks of 1 and 100 frames.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <sstream>
#include <string>

#include "allocation_hook.h"
#include "bench_ratio.h"
#include "vimora/framescore/nnlayer/tdnn.h"

namespace {

using vimora::impl_host::Minibatch;
using vimora::impl_host::MinibatchList;
using vimora::RowMajorMatrixXf;
using vimora::impl_host::TDNNLayer;
using Clock = std::chrono::steady_clock;

template <class Value>
std::string raw(Value value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string record(const RowMajorMatrixXf& m) {
    std::string out = raw(std::uint64_t(m.rows())) + raw(std::uint64_t(m.cols()));
    out.append(reinterpret_cast<const char*>(m.data()), sizeof(float) * m.size());
    return out;
}

RowMajorMatrixXf uniform(std::mt19937& rng, Eigen::Index rows, Eigen::Index cols) {
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    RowMajorMatrixXf m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = value(rng);
    return m;
}

struct Setup {
    int c, k, dilation, frames;
    bool causal, groups;
};

// The layer of the setup with `pad` Kw - 1, so that a block of any length runs: a causal layer
// yields a frame per input frame, another one Kw - 1 frames more.
TDNNLayer make_layer(const Setup& s) {
    std::mt19937 rng(45);
    const int pad = (s.k - 1) * s.dilation;
    const std::string bytes = "TDNN" + raw(std::int32_t{s.groups}) + raw(std::int32_t{s.causal}) +
                              raw(std::int32_t{pad}) + raw(std::int32_t{s.dilation}) +
                              raw(std::int32_t{1}) + raw(std::int32_t{s.k}) +
                              record(uniform(rng, s.groups ? s.k : s.k * s.c, s.c)) +
                              record(uniform(rng, s.c, 1));
    TDNNLayer layer("tdnn");
    std::istringstream in(bytes);
    layer.load_binary(in);
    return layer;
}

Eigen::MatrixXf input(const Setup& s) {
    std::mt19937 rng(46);
    return uniform(rng, s.c, s.frames);
}

// The working input the products read: the carried or padding frames, then the block.
Eigen::MatrixXf padded(const TDNNLayer& layer, const Eigen::MatrixXf& x) {
    const Eigen::Index lead = layer.pad;
    const Eigen::Index trail = layer.causal ? 0 : layer.pad;
    Eigen::MatrixXf z = Eigen::MatrixXf::Zero(x.rows(), lead + x.cols() + trail);
    z.middleCols(lead, x.cols()) = x;
    return z;
}

// Times each iteration's layer call and plain computation apart; the ratio of the two as counters.
template <class Plain>
void forward_beside(benchmark::State& state, const TDNNLayer& layer, const MinibatchList& inputs,
                    Plain&& plain) {
    const auto stream = layer.create_state();
    layer.forward(inputs, stream);  // past the stream's start
    double model_seconds = 0, plain_seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto out = layer.forward(inputs, stream);
        benchmark::DoNotOptimize(out->content.data());
        const auto t1 = Clock::now();
        plain();
        const auto t2 = Clock::now();
        model_seconds += std::chrono::duration<double>(t1 - t0).count();
        plain_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    set_ratio(state, model_seconds, plain_seconds);
}

// TDNNLayer::forward on a steady stream beside one cblas_sgemm call per tap and the bias.
void tdnn_forward(benchmark::State& state) {
    const Setup s{int(state.range(0)), int(state.range(1)), int(state.range(2)),
                  int(state.range(3)), state.range(4) != 0, false};
    openblas_set_num_threads(1);
    const TDNNLayer layer = make_layer(s);
    const Eigen::MatrixXf x = input(s);
    const Eigen::MatrixXf z = padded(layer, x);
    const int frames = int(z.cols() - layer.kernel_width() + 1);
    Eigen::MatrixXf y(s.c, frames);
    forward_beside(state, layer, {std::make_shared<Minibatch>(x)}, [&] {
        for (int k = 0; k < s.k; ++k)
            cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, s.c, frames, s.c, 1.0f,
                        layer.kernels[k]->weight().data(), s.c, z.data() + k * s.dilation * s.c,
                        s.c, k == 0 ? 0.0f : 1.0f, y.data(), s.c);
        y.colwise() += layer.bias();
        benchmark::DoNotOptimize(y.data());
    });
}
BENCHMARK(tdnn_forward)
    ->ArgNames({"C", "K", "dilation", "frames", "causal"})
    ->ArgsProduct({{256, 512}, {3, 5}, {1, 2}, {1, 4, 16, 100}, {0, 1}});

// The depthwise form on a steady causal stream beside a plain loop doing the same multiply-adds.
void tdnn_depthwise(benchmark::State& state) {
    const Setup s{256, 15, 1, int(state.range(0)), true, true};
    const TDNNLayer layer = make_layer(s);
    const Eigen::MatrixXf x = input(s);
    const Eigen::MatrixXf z = padded(layer, x);
    const RowMajorMatrixXf w = layer.stacked_weight();
    Eigen::MatrixXf y(s.c, s.frames);
    forward_beside(state, layer, {std::make_shared<Minibatch>(x)}, [&] {
        for (int t = 0; t < s.frames; ++t) {
            float* yt = y.data() + t * s.c;
            for (int c = 0; c < s.c; ++c) yt[c] = 0;
            for (int k = 0; k < s.k; ++k) {
                const float* wk = w.data() + k * s.c;
                const float* zt = z.data() + (t + k) * s.c;
                for (int c = 0; c < s.c; ++c) yt[c] += wk[c] * zt[c];
            }
            const float* b = layer.bias().data();
            for (int c = 0; c < s.c; ++c) yt[c] += b[c];
        }
        benchmark::DoNotOptimize(y.data());
    });
}
BENCHMARK(tdnn_depthwise)->ArgNames({"frames"})->Arg(1)->Arg(4)->Arg(16)->Arg(100);

// Allocations of one steady-state call (C = 256, K = 3), causal and not: the same for 1 and
// 100 frames.
void tdnn_allocations(benchmark::State& state) {
    const bool causal = state.range(0) != 0;
    const auto per_call = [&](int frames) {
        const Setup s{256, 3, 1, frames, causal, false};
        const TDNNLayer layer = make_layer(s);
        const MinibatchList inputs{std::make_shared<Minibatch>(input(s))};
        const auto stream = layer.create_state();
        for (int warm = 0; warm < 3; ++warm) layer.forward(inputs, stream);
        const long before = vimora_bench::allocation_count();
        constexpr int calls = 10;
        for (int call = 0; call < calls; ++call) benchmark::DoNotOptimize(layer.forward(inputs, stream));
        return double(vimora_bench::allocation_count() - before) / calls;
    };
    double one = 0, hundred = 0;
    for (auto _ : state) {
        one = per_call(1);
        hundred = per_call(100);
    }
    state.counters["allocs_1_frame"] = one;
    state.counters["allocs_100_frames"] = hundred;
    state.counters["equal"] = one == hundred ? 1 : 0;
}
BENCHMARK(tdnn_allocations)->ArgNames({"causal"})->Arg(0)->Arg(1)->Iterations(1);

}  // namespace
