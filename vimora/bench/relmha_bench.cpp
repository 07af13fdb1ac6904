// RelMHA (d 256, 4 heads, d_out 256, N of 32, 64 and 128) and Joint (one frame, E = D = H = 256,
// O = 512) against peers doing the same products as single-threaded OpenBLAS cblas_sgemm calls,
// with a plain softmax and index shift.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <random>

#include "vimora/framescore/nnlayer/joint.h"
#include "vimora/framescore/nnlayer/rel_mha.h"

namespace {

using vimora::impl_host::JointLayer;
using vimora::impl_host::Minibatch;
using vimora::impl_host::MinibatchList;
using vimora::impl_host::RelMHALayer;
using vimora::impl_host::RowMajorMatrixXf;
using vimora::impl_host::WeightStore;

constexpr int d = 256, heads = 4, dk = d / heads, d_out = 256;

template <class M>
void fill(M& m, std::mt19937& rng, float scale = 1.0f) {
    // Values lie within 0.5 * scale of zero, so a scale of 0.125 gives at most 0.0625 in
    // magnitude. The generator comes by reference, so successive fills continue one sequence and
    // differ from each other.
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = value(rng) * scale;
}

// Parameters and input shared by the layer and the peer. As the peer reads X, the upper d rows
// hold queries, keys and values in three runs of N columns, and the lower d rows hold the 2 * N -
// 1 position vectors from column 0 on. The remaining lower columns are filled but not read there.
struct Attention {
    explicit Attention(int n) : N(n), X(2 * d, 3 * n) {
        std::mt19937 rng(7);
        for (RowMajorMatrixXf* w : {&q, &k, &v, &pos}) {
            w->resize(d, d);
            fill(*w, rng, 0.125f);
        }
        out.resize(d_out, d);
        fill(out, rng, 0.125f);
        for (Eigen::VectorXf* b : {&q_bias, &k_bias, &v_bias, &u, &bv}) {
            b->resize(d);
            fill(*b, rng);
        }
        out_bias.resize(d_out);
        fill(out_bias, rng);
        fill(X, rng);
    }
    RelMHALayer layer() const {
        RelMHALayer l("att");
        WeightStore store;
        l.nhead = heads;
        l.linear_q_weight = store.copy_matrix(q);
        l.linear_k_weight = store.copy_matrix(k);
        l.linear_v_weight = store.copy_matrix(v);
        l.linear_pos_weight = store.copy_matrix(pos);
        l.linear_out_weight = store.copy_matrix(out);
        l.linear_q_bias = store.copy_vector(q_bias);
        l.linear_k_bias = store.copy_vector(k_bias);
        l.linear_v_bias = store.copy_vector(v_bias);
        l.linear_out_bias = store.copy_vector(out_bias);
        l.pos_bias_u = store.copy_vector(u);
        l.pos_bias_v = store.copy_vector(bv);
        // The storage moves into the layer before the local store is destroyed, so the layer keeps
        // what the copies were made in.
        l.storage = std::move(store.storage);
        return l;
    }
    int N;
    RowMajorMatrixXf q, k, v, pos, out;
    Eigen::VectorXf q_bias, k_bias, v_bias, out_bias, u, bv;
    Eigen::MatrixXf X;
};

void set_frames(benchmark::State& state, int frames) {
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
}

void relmha_layer(benchmark::State& state) {
    const Attention model(static_cast<int>(state.range(0)));
    const RelMHALayer layer = model.layer();
    const MinibatchList input{std::make_shared<Minibatch>(model.X)};
    for (auto _ : state) {
        auto y = layer.forward(input, nullptr);
        benchmark::DoNotOptimize(y->content.data());
    }
    set_frames(state, model.N);
}

// C (m x n, column-major) = op(A) op(B); a weight stored row by row is its transpose by columns.
void gemm(bool ta, bool tb, int m, int n, int k, const float* A, int lda, const float* B, int ldb,
          float* C, int ldc) {
    cblas_sgemm(CblasColMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, m, n,
                k, 1.0f, A, lda, B, ldb, 0.0f, C, ldc);
}

// Plain relative-position attention on the layer's own weights and input. Work matrices are
// allocated before the timed loop, so an iteration covers projections, scores, softmax and output
// only.
void relmha_peer(benchmark::State& state) {
    const Attention model(static_cast<int>(state.range(0)));
    openblas_set_num_threads(1);
    // R counts the relative offsets from -(N - 1) to N - 1; N = 32 gives 63.
    const int N = model.N, R = 2 * N - 1;
    const float* X = model.X.data();
    const int ldx = 2 * d;
    Eigen::MatrixXf Q(d, N), K(d, N), V(d, N), P(d, R), Qu(d, N), Qv(d, N), S(N, N), BT(R, N),
        O(d, N), Y(d_out, N);
    // With dk = 64 the scores are divided by 8.
    const float s = std::sqrt(static_cast<float>(dk));
    const auto add_bias = [](Eigen::MatrixXf& m, const Eigen::VectorXf& b) {
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            for (Eigen::Index r = 0; r < m.rows(); ++r) m(r, c) += b[r];
    };
    for (auto _ : state) {
        gemm(true, false, d, N, d, model.q.data(), d, X, ldx, Q.data(), d);
        // Keys start N columns into X, and a column is ldx = 2 * d floats long, although only its
        // first d floats are read.
        gemm(true, false, d, N, d, model.k.data(), d, X + N * ldx, ldx, K.data(), d);
        gemm(true, false, d, N, d, model.v.data(), d, X + 2 * N * ldx, ldx, V.data(), d);
        // The offset d selects the lower half of the rows, where the position vectors lie.
        gemm(true, false, d, R, d, model.pos.data(), d, X + d, ldx, P.data(), d);
        add_bias(Q, model.q_bias);
        add_bias(K, model.k_bias);
        add_bias(V, model.v_bias);
        for (int c = 0; c < N; ++c)
            for (int r = 0; r < d; ++r) {
                // Q already includes q_bias here, so the projections' biases must be added before
                // this loop. Qu feeds the key scores and Qv the position scores.
                Qu(r, c) = Q(r, c) + model.u[r];
                Qv(r, c) = Q(r, c) + model.bv[r];
            }
        for (int h = 0; h < heads; ++h) {
            // A head is a band of dk rows, reached by the offset h * dk while the leading
            // dimension stays d. S gets one column per query and one row per key, so the softmax
            // below runs over contiguous memory.
            gemm(true, false, N, N, dk, K.data() + h * dk, d, Qu.data() + h * dk, d, S.data(), N);
            gemm(true, false, R, N, dk, P.data() + h * dk, d, Qv.data() + h * dk, d, BT.data(), R);
            for (int i = 0; i < N; ++i) {
                float* col = S.data() + i * N;
                float top = -INFINITY;
                for (int j = 0; j < N; ++j) {
                    // BT has a row per relative offset, and the index shift picks the one for key
                    // j and query i. For N = 32, j = i gives row 31, j = 0 with i = 31 gives row
                    // 0, and j = 31 with i = 0 gives row 62, so the index stays within R.
                    col[j] = (col[j] + BT(j + N - 1 - i, i)) / s;
                    top = std::max(top, col[j]);
                }
                float sum = 0;
                // Subtracting the largest score makes every exponent at most 0, so exp cannot
                // overflow, and the factor cancels in the division by sum. The inner assignment
                // stores the exponential before it is added.
                for (int j = 0; j < N; ++j) sum += col[j] = std::exp(col[j] - top);
                for (int j = 0; j < N; ++j) col[j] /= sum;
            }
            // Column i of the result is the sum of the value columns weighted by column i of S.
            // The four heads write separate bands of 64 rows, which together fill the 256 rows of
            // O.
            gemm(false, false, dk, N, N, V.data() + h * dk, d, S.data(), N, O.data() + h * dk, d);
        }
        gemm(true, false, d_out, N, d, model.out.data(), d, O.data(), d, Y.data(), d_out);
        add_bias(Y, model.out_bias);
        benchmark::DoNotOptimize(Y.data());
    }
    set_frames(state, N);
}

constexpr int E = 256, D = 256, H = 256, O = 512;

// X is a single column with the E encoder values on top and the D decoder values below, which is
// why the peer reads the second part at offset E.
struct Joint {
    Joint() : enc(H, E), dec(H, D), out(O, H), bias(H), out_bias(O), X(E + D, 1) {
        std::mt19937 rng(9);
        fill(enc, rng, 0.125f);
        fill(dec, rng, 0.125f);
        fill(out, rng, 0.125f);
        fill(bias, rng);
        fill(out_bias, rng);
        fill(X, rng);
    }
    RowMajorMatrixXf enc, dec, out;
    Eigen::VectorXf bias, out_bias;
    Eigen::MatrixXf X;
};

void joint_layer(benchmark::State& state) {
    const Joint model;
    JointLayer layer("joint");
    layer.lin_enc_weight = model.enc;
    layer.lin_dec_weight = model.dec;
    layer.lin_out_weight = model.out;
    layer.lin_bias = model.bias;
    layer.lin_out_bias = model.out_bias;
    const MinibatchList input{std::make_shared<Minibatch>(model.X)};
    for (auto _ : state) {
        auto y = layer.forward(input);
        benchmark::DoNotOptimize(y->content.data());
    }
    set_frames(state, 1);
}

void joint_peer(benchmark::State& state) {
    const Joint model;
    openblas_set_num_threads(1);
    Eigen::VectorXf h(H), y(O);
    for (auto _ : state) {
        // The same sums and products: the encoder half's sum decides, then the three products.
        float sum = 0;
        for (int r = 0; r < E; ++r) sum += model.X(r, 0);
        // The sum is not used later, so without this call the compiler could drop the loop that
        // computes it.
        benchmark::DoNotOptimize(sum);
        // This product overwrites h with beta 0, clearing the previous iteration's values. It must
        // come before the decoder product, which adds to h with beta 1 and therefore calls
        // cblas_sgemm directly instead of gemm.
        gemm(true, false, H, 1, E, model.enc.data(), E, model.X.data(), E + D, h.data(), H);
        cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, H, 1, D, 1.0f, model.dec.data(), D,
                    model.X.data() + E, E + D, 1.0f, h.data(), H);
        // The bias goes in once, after both halves are summed and before the tanh.
        for (int r = 0; r < H; ++r) h[r] = std::tanh(h[r] + model.bias[r]);
        gemm(true, false, O, 1, H, model.out.data(), H, h.data(), H, y.data(), O);
        for (int r = 0; r < O; ++r) y[r] += model.out_bias[r];
        benchmark::DoNotOptimize(y.data());
    }
    set_frames(state, 1);
}

}  // namespace

BENCHMARK(relmha_layer)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK(relmha_peer)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK(joint_layer);
BENCHMARK(joint_peer);
