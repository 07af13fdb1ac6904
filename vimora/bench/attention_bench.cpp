// The attention layers against peers doing the same products as OpenBLAS cblas_sgemm calls, with a
// plain softmax and Eigen's vectorised tanh: AdditiveSelfAttention (T=100, D=256, A=128), Attention (T=100, D=256,
// O=256), and one SimpleAttention call over a history of 1 000 and 10 000 frames (D=256), whose
// cost grows with the history.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <random>
#include <vector>

#include "vimora/framescore/nnlayer/additive_self_attention.h"
#include "vimora/framescore/nnlayer/attention.h"
#include "vimora/framescore/nnlayer/simple_attention.h"

namespace {

using vimora::impl_host::AdditiveSelfAttentionLayer;
using vimora::impl_host::AttentionLayer;
using vimora::impl_host::Minibatch;
using vimora::impl_host::MinibatchList;
using vimora::impl_host::RowMajorMatrixXf;
using vimora::impl_host::SimpleAttentionLayer;

// Times three attention layers in the _call benchmarks and the same computations written out by
// hand in the _peer ones. Each pair builds its weights and input from one struct with a fixed
// seed, so both sides work on equal numbers. The peers chain the product helpers, plain_softmax()
// and Eigen's tanh over buffers allocated before the timed loop. All of them report through
// frames_counter(), which makes the rates of a pair directly comparable.
constexpr int T = 100, D = 256, A = 128, O = 256, SD = 256;

Eigen::MatrixXf uniform(std::mt19937& rng, Eigen::Index rows, Eigen::Index cols) {
    // The generator is shared by reference, so each call continues its sequence and the order of
    // the calls decides which values a matrix gets.
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    Eigen::MatrixXf m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = value(rng);
    return m;
}

// C (m x n, column-major) = A (m x k, row-major) * B (k x n, column-major).
void product_rm(int m, int n, int k, const float* a, const float* b, float* c) {
    // Row-major A read as column-major is its own transpose with leading dimension k, and
    // CblasTrans turns it back. The factor 0 for C means that its old content is overwritten, so
    // callers need not clear it.
    cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, m, n, k, 1.0f, a, k, b, k, 0.0f, c, m);
}
// C (m x n) = A (m x k) * B (k x n), all column-major.
void product_cm(int m, int n, int k, const float* a, const float* b, float* c) {
    cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, m, b, k, 0.0f, c, m);
}
// C (m x n) = A' B with A (k x m) column-major.
void product_tn(int m, int n, int k, const float* a, const float* b, float* c) {
    // With n = 1 this yields the dot product of B with each column of A, which is how the peers
    // score every frame at once.
    cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, m, n, k, 1.0f, a, k, b, k, 0.0f, c, m);
}

void plain_softmax(float* v, int n) {
    // Needs n of at least 1.
    float top = v[0];
    for (int i = 1; i < n; ++i) top = std::max(top, v[i]);
    float sum = 0;
    // Subtracting the top value makes the largest term exactly 1, so the sum cannot be zero or
    // overflow through a large score. Scores 1 and 0 become 1 and 0.368, then 0.731 and 0.269.
    for (int i = 0; i < n; ++i) sum += v[i] = std::exp(v[i] - top);
    for (int i = 0; i < n; ++i) v[i] /= sum;
}

void frames_counter(benchmark::State& state, double frames) {
    // The library multiplies the value by the iteration count and divides by the elapsed time: 100
    // frames at 1 ms a call show as 100000 per second.
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- AdditiveSelfAttention -----------------------------------------------------------------------

struct Additive {
    Additive() {
        std::mt19937 rng(7);
        query = uniform(rng, A, 1);
        key_weight = uniform(rng, A, D);
        key_bias = uniform(rng, A, 1);
        gvec_weight = uniform(rng, 1, A);
        gvec_bias = uniform(rng, 1, 1);
        X = uniform(rng, D, T);
    }
    Eigen::VectorXf query, key_bias, gvec_bias;
    RowMajorMatrixXf key_weight, gvec_weight;
    Eigen::MatrixXf X;
    float scaling = 1.5f;
};

AdditiveSelfAttentionLayer additive_layer(const Additive& m) {
    AdditiveSelfAttentionLayer layer("asa");
    layer.scaling = m.scaling;
    layer.key_linear->set(m.key_weight, m.key_bias, true);
    layer.gvec->set(m.gvec_weight, m.gvec_bias, true);
    vimora::impl_host::WeightStore store;
    layer.query = store.copy_vector(m.query);
    // The store is local and ends with this function, so the layer is also given its first storage
    // block, taken after copy_vector() has run.
    layer.query_storage = store.storage.front();
    return layer;
}

void additive_call(benchmark::State& state) {
    const Additive m;
    const AdditiveSelfAttentionLayer layer = additive_layer(m);
    const MinibatchList input{std::make_shared<Minibatch>(m.X)};
    // The returned block is a temporary that lasts to the end of the statement, so the pointer is
    // valid while DoNotOptimize uses it.
    for (auto _ : state) benchmark::DoNotOptimize(layer.forward(input)->content.data());
    frames_counter(state, T);
}

void additive_peer(benchmark::State& state) {
    const Additive m;
    // Keeps the OpenBLAS products on one thread; the setting holds for the whole process.
    openblas_set_num_threads(1);
    std::vector<float> H(A * T), s(T), y(D);
    for (auto _ : state) {
        product_rm(A, T, D, m.key_weight.data(), m.X.data(), H.data());
        // A view over H, not a copy: the bias and tanh steps change the buffer that the next
        // product reads.
        Eigen::Map<Eigen::MatrixXf> keys(H.data(), A, T);
        // Both vectors are the same for every frame, so their sum is added to each column in one
        // step.
        keys.colwise() += m.key_bias + m.query;
        keys = keys.array().tanh().matrix();
        product_rm(1, T, A, m.gvec_weight.data(), H.data(), s.data());
        // The bias goes in before the scaling: a product of 0.2 with a bias of 0.1 gives 1.5 * 0.3
        // = 0.45.
        for (int t = 0; t < T; ++t) s[t] = m.scaling * (s[t] + m.gvec_bias[0]);
        plain_softmax(s.data(), T);
        // Multiplying the D x T frames by the T weights gives their weighted sum, one vector of D
        // values.
        product_cm(D, 1, T, m.X.data(), s.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
    frames_counter(state, T);
}

// ---- Attention -----------------------------------------------------------------------------------

struct Pooling {
    Pooling() {
        std::mt19937 rng(8);
        in_weight = uniform(rng, D, D);
        in_bias = uniform(rng, D, 1);
        // Twice D columns, since it multiplies the weighted sum and the query joined into one
        // vector.
        out_weight = uniform(rng, O, 2 * D);
        out_bias = uniform(rng, O, 1);
        X = uniform(rng, D, T);
    }
    RowMajorMatrixXf in_weight, out_weight;
    Eigen::VectorXf in_bias, out_bias;
    Eigen::MatrixXf X;
};

void attention_call(benchmark::State& state) {
    const Pooling m;
    AttentionLayer layer("att");
    layer.in_linear.set(m.in_weight, m.in_bias, true);
    layer.out_linear.set(m.out_weight, m.out_bias, true);
    const MinibatchList input{std::make_shared<Minibatch>(m.X)};
    for (auto _ : state) benchmark::DoNotOptimize(layer.forward(input)->content.data());
    frames_counter(state, T);
}

void attention_peer(benchmark::State& state) {
    const Pooling m;
    openblas_set_num_threads(1);
    std::vector<float> z(2 * D), p(D), s(T), y(O);
    for (auto _ : state) {
        const int h = D / 2;
        // The query sits in the second half of z from the start, so the final product can read
        // both halves as one vector without a copy.
        float* q = z.data() + D;
        for (int i = 0; i < h; ++i) {
            // The query joins the lower half of the first frame and the upper half of the last:
            // with D = 256, q[0] is X(128, 0) and q[128] is X(0, 99).
            q[i] = m.X(h + i, 0);
            q[h + i] = m.X(i, T - 1);
        }
        product_rm(D, 1, D, m.in_weight.data(), q, p.data());
        for (int i = 0; i < D; ++i) p[i] += m.in_bias[i];
        product_tn(T, 1, D, m.X.data(), p.data(), s.data());
        plain_softmax(s.data(), T);
        // Writes only the first D values of z and leaves the query behind them intact.
        product_cm(D, 1, T, m.X.data(), s.data(), z.data());
        product_rm(O, 1, 2 * D, m.out_weight.data(), z.data(), y.data());
        for (int i = 0; i < O; ++i) y[i] += m.out_bias[i];
        benchmark::DoNotOptimize(y.data());
    }
    frames_counter(state, T);
}

// ---- SimpleAttention -----------------------------------------------------------------------------

struct Simple {
    explicit Simple(int frames) {
        std::mt19937 rng(9);
        weight = uniform(rng, SD, SD);
        bias = uniform(rng, SD, 1);
        context = uniform(rng, SD, 1);
        // Drawn last, so the weight, bias and context are the same for both history lengths.
        history = uniform(rng, SD, frames);
    }
    RowMajorMatrixXf weight;
    Eigen::VectorXf bias, context;
    Eigen::MatrixXf history;
};

// One call of no new frames over a history of range(0) frames: the work of every later call.
void simple_call(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Simple m(n);
    SimpleAttentionLayer layer("sa");
    layer.linear.set(m.weight, m.bias, true);
    layer.context = m.context;
    const auto stream = layer.create_state();
    // Fills the stream's history before the timing starts; the result is not used.
    layer.forward(MinibatchList{std::make_shared<Minibatch>(m.history)}, stream);
    // A block of zero columns adds no frames, so each iteration works over the same n frames.
    const MinibatchList none{std::make_shared<Minibatch>(Eigen::MatrixXf(SD, 0))};
    for (auto _ : state) benchmark::DoNotOptimize(layer.forward(none, stream)->content.data());
    // Counts the frames of the history gone over by a call, not new ones, so the rates for 1000
    // and 10000 frames can be compared.
    frames_counter(state, n);
}

void simple_peer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Simple m(n);
    openblas_set_num_threads(1);
    std::vector<float> U(static_cast<std::size_t>(SD) * n), s(n), y(SD);
    for (auto _ : state) {
        // Projects the whole history again in each iteration, so the peer's work grows with n too.
        product_rm(SD, n, SD, m.weight.data(), m.history.data(), U.data());
        Eigen::Map<Eigen::MatrixXf> projected(U.data(), SD, n);
        projected.colwise() += m.bias;
        projected = projected.array().tanh().matrix();
        product_tn(n, 1, SD, U.data(), m.context.data(), s.data());
        plain_softmax(s.data(), n);
        product_cm(SD, 1, n, m.history.data(), s.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
    frames_counter(state, n);
}

BENCHMARK(additive_call)->Name("additive_self_attention");
BENCHMARK(additive_peer)->Name("additive_self_attention_sgemm_peer");
BENCHMARK(attention_call)->Name("attention");
BENCHMARK(attention_peer)->Name("attention_sgemm_peer");
// The argument becomes range(0), the history length in frames, and must match the peer's for the
// two to be comparable.
BENCHMARK(simple_call)->Name("simple_attention_history")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(simple_peer)->Name("simple_attention_history_sgemm_peer")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
