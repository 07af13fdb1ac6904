// The bidirectional layers (257 inputs, 256 cells a direction) against a peer doing the same
// frames' work as two OpenBLAS sgemv calls and a plain activation loop per frame and direction,
// timed in the same run: a BLSTM call of 100 frames, and an LCBLSTM stream (chunk 20,
// look-ahead 10, buffer on) fed 20 frames, 200 ms of audio, a call.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cmath>
#include <random>
#include <sstream>

#include "bench_ratio.h"
#include "vimora/framescore/nnlayer/blstm.h"
#include "vimora/framescore/nnlayer/lcblstm.h"
#include "vimora/io/matrix.h"

namespace {

using vimora::impl_host::BLSTMLayer;
using vimora::impl_host::LCBLSTMLayer;
using vimora::impl_host::Minibatch;
using vimora::impl_host::MinibatchList;
using vimora::impl_host::RowMajorMatrixXf;
using Clock = std::chrono::steady_clock;

constexpr int D = 257, N = 256;

struct Direction {
    explicit Direction(std::mt19937& rng) : Wu(4 * N, D), Wl(4 * N, N), b(4 * N), lb(4 * N) {
        std::uniform_real_distribution<float> value(-0.5f, 0.5f);
        for (Eigen::Index k = 0; k < Wu.size(); ++k) Wu.data()[k] = value(rng);
        for (Eigen::Index k = 0; k < Wl.size(); ++k) Wl.data()[k] = value(rng) / 8;
        for (Eigen::Index k = 0; k < b.size(); ++k) b.data()[k] = value(rng);
        for (Eigen::Index k = 0; k < lb.size(); ++k) lb.data()[k] = value(rng);
        bias = b + lb;
    }
    RowMajorMatrixXf Wu, Wl;
    Eigen::VectorXf b, lb, bias;
};

// The peer's frames of one direction: columns [first, first + count) of X, in order or last
// first, from (h, c), into the same columns of Y.
struct Peer {
    Eigen::VectorXf z = Eigen::VectorXf(4 * N), h = Eigen::VectorXf::Zero(N), c = h;

    void run(const Direction& d, const Eigen::MatrixXf& X, int first, int count, bool reverse,
             Eigen::MatrixXf& Y) {
        for (int k = 0; k < count; ++k) {
            const int t = reverse ? first + count - 1 - k : first + k;
            z = d.bias;
            cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * N, D, 1.0f, d.Wu.data(), D,
                        X.col(t).data(), 1, 1.0f, z.data(), 1);
            cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * N, N, 1.0f, d.Wl.data(), N, h.data(), 1,
                        1.0f, z.data(), 1);
            for (int j = 0; j < N; ++j) {
                const float g = std::tanh(z[j]);
                const float i = 1.0f / (1.0f + std::exp(-z[N + j]));
                const float f = 1.0f / (1.0f + std::exp(-z[2 * N + j]));
                const float o = 1.0f / (1.0f + std::exp(-z[3 * N + j]));
                c[j] = g * i + f * c[j];
                h[j] = o * std::tanh(c[j]);
            }
            Y.col(t) = h;
        }
    }
};

struct Model {
    Model() : rng(42), forward(rng), backward(rng) {}
    // The float record: the label, both directions' four arrays, then the tail fields.
    template <class Layer>
    Layer layer(const std::string& label, std::initializer_list<std::uint32_t> tail) const {
        std::ostringstream record;
        record << label;
        for (const Direction* d : {&forward, &backward}) {
            vimora::dump_matrix_bin(record, d->Wu);
            vimora::dump_matrix_bin(record, Eigen::MatrixXf(d->b));
            vimora::dump_matrix_bin(record, d->Wl);
            vimora::dump_matrix_bin(record, Eigen::MatrixXf(d->lb));
        }
        for (const std::uint32_t field : tail)
            record.write(reinterpret_cast<const char*>(&field), sizeof field);
        Layer l("b");
        std::istringstream in(record.str());
        l.load_binary(in);
        return l;
    }
    Eigen::MatrixXf frames(int count) {
        std::uniform_real_distribution<float> value(-0.5f, 0.5f);
        Eigen::MatrixXf X(D, count);
        for (Eigen::Index k = 0; k < X.size(); ++k) X.data()[k] = value(rng);
        return X;
    }
    std::mt19937 rng;
    Direction forward, backward;
};

void blstm_call(benchmark::State& state) {
    openblas_set_num_threads(1);
    Model model;
    const auto layer = model.layer<BLSTMLayer>("BLSTM", {0});
    const int T = 100;
    const Eigen::MatrixXf X = model.frames(T);
    const MinibatchList input{std::make_shared<Minibatch>(X)};
    const auto stream = layer.create_state();
    Peer fp, bp;
    Eigen::MatrixXf F(N, T), B(N, T), Y(2 * N, T);
    double model_seconds = 0, peer_seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto out = layer.forward(input, stream);
        benchmark::DoNotOptimize(out->content.data());
        const auto t1 = Clock::now();
        fp.run(model.forward, X, 0, T, false, F);
        bp.run(model.backward, X, 0, T, true, B);
        Y.topRows(N) = F;
        Y.bottomRows(N) = B;
        benchmark::DoNotOptimize(Y.data());
        const auto t2 = Clock::now();
        model_seconds += std::chrono::duration<double>(t1 - t0).count();
        peer_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    set_ratio(state, model_seconds, peer_seconds);
    state.counters["frames/s"] = benchmark::Counter(T, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(blstm_call)->Name("blstm_T100_D257_N256")->UseRealTime();

void lcblstm_stream(benchmark::State& state) {
    openblas_set_num_threads(1);
    constexpr int C = 20, F = 10;
    Model model;
    const auto layer = model.layer<LCBLSTMLayer>("LCBLSTM", {C, F, 1, 0});
    const Eigen::MatrixXf first = model.frames(C + F), chunk = model.frames(C);
    const MinibatchList input{std::make_shared<Minibatch>(chunk)};
    const auto stream = layer.create_state();
    layer.forward(MinibatchList{std::make_shared<Minibatch>(first)}, stream);

    // The peer's work of one call: the forward direction over the 20 chunk frames and the 10
    // look-ahead frames (whose state it drops), the backward one over all 30.
    Eigen::MatrixXf W(D, C + F), Fw(N, C + F), Bk(N, C + F), Y(2 * N, C + F);
    W.leftCols(F) = first.rightCols(F);
    W.rightCols(C) = chunk;
    Peer fp;
    double model_seconds = 0, peer_seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto out = layer.forward(input, stream);
        benchmark::DoNotOptimize(out->content.data());
        const auto t1 = Clock::now();
        fp.run(model.forward, W, 0, C, false, Fw);
        const Eigen::VectorXf h = fp.h, c = fp.c;
        fp.run(model.forward, W, C, F, false, Fw);
        fp.h = h;
        fp.c = c;
        Peer bp;
        bp.run(model.backward, W, 0, C + F, true, Bk);
        Y.topRows(N) = Fw;
        Y.bottomRows(N) = Bk;
        benchmark::DoNotOptimize(Y.data());
        const auto t2 = Clock::now();
        model_seconds += std::chrono::duration<double>(t1 - t0).count();
        peer_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    set_ratio(state, model_seconds, peer_seconds);
    // The share of the call's 200 ms of audio that the call takes.
    state.counters["of_audio"] = model_seconds / static_cast<double>(state.iterations()) / 0.2;
}
BENCHMARK(lcblstm_stream)->Name("lcblstm_C20_F10_call_of_20")->UseRealTime();

}  // namespace
