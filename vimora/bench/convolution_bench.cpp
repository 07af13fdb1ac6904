// The convolution layers' forwards against a bare single-threaded cblas_sgemm of their im2col
// shape in the same run (F x depth x windows, into a ready matrix), and the quantized 1-D layer
// beside the float one. Each pair runs alternately in one loop, so both see the same machine
// state.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <random>
#include <sstream>

#include "bench_ratio.h"
#include "vimora/framescore/nnlayer/convolution1d.h"
#include "vimora/framescore/nnlayer/convolution2d.h"
#include "vimora/framescore/nnlayer/convolution3d.h"
#include "vimora/io/matrix.h"

namespace {

using namespace vimora::impl_host;
using ConvClock = std::chrono::steady_clock;

constexpr int conv_repeats = 8;  // calls of each side per iteration

template <class Action>
double conv_seconds_of(Action&& action) {
    const auto start = ConvClock::now();
    for (int k = 0; k < conv_repeats; ++k) action();
    return std::chrono::duration<double>(ConvClock::now() - start).count() / conv_repeats;
}

Eigen::MatrixXf conv_random(std::mt19937& rng, Eigen::Index rows, Eigen::Index cols) {
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    Eigen::MatrixXf m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = value(rng);
    return m;
}

template <class Layer>
Layer conv_load(const std::string& record) {
    Layer layer("conv");
    std::istringstream in(record);
    layer.load_binary(in);
    return layer;
}

// The bare product of the same shape: out (rows x cols) = a (rows x depth) b (depth x cols).
struct BareProduct {
    BareProduct(int rows, int depth, int cols, std::mt19937& rng)
        : rows(rows), depth(depth), cols(cols), a(conv_random(rng, rows, depth)),
          b(conv_random(rng, depth, cols)), out(rows, cols) {}
    void run() {
        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, rows, cols, depth, 1.0f, a.data(), rows,
                    b.data(), depth, 0.0f, out.data(), rows);
        benchmark::DoNotOptimize(out.data());
    }
    int rows, depth, cols;
    Eigen::MatrixXf a, b, out;
};

template <class Value>
void conv_put(std::ostringstream& out, Value v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

// Conv2D, C = F = 32, no padding, unit strides: ratio = forward / sgemm F x C kh kw x out_h out_w.
void conv2d_against_sgemm(benchmark::State& state) {
    const int H = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1));
    const int C = 32, F = 32, T = 16;
    std::mt19937 rng(43);
    std::ostringstream record;
    record << "Convolution2D";
    for (const std::int32_t v : {C, H, F, 0, 0, k, k, 1, 1}) conv_put(record, v);
    vimora::dump_matrix_bin(record, RowMajorMatrixXf(conv_random(rng, C * k, F * k)));
    vimora::dump_matrix_bin(record, Eigen::VectorXf(conv_random(rng, F, 1)));
    const auto layer = conv_load<Convolution2DLayer>(record.str());
    const MinibatchList input{std::make_shared<Minibatch>(conv_random(rng, C * H, T))};
    const auto stream = layer.create_state();
    BareProduct bare(F, C * k * k, (H - k + 1) * (T - k + 1), rng);
    openblas_set_num_threads(1);
    double model = 0, plain = 0;
    for (auto _ : state) {
        model += conv_seconds_of([&] { benchmark::DoNotOptimize(layer.forward(input, stream)->content.data()); });
        plain += conv_seconds_of([&] { bare.run(); });
    }
    set_ratio(state, model, plain);
}

std::string conv1d_record(int F, int C, int K, int L, std::mt19937& rng) {
    std::ostringstream record;
    record << "Convolution1D";
    conv_put(record, std::uint64_t(K));
    conv_put(record, std::uint64_t(L));
    vimora::dump_matrix_bin(record, RowMajorMatrixXf(conv_random(rng, F, K * C)));
    vimora::dump_matrix_bin(record, Eigen::VectorXf(conv_random(rng, F, 1)));
    return record.str();
}

// Conv1D, F = 64, C = 40, L = 100, K = 5: ratio = forward / sgemm F x K C x T N. Beside it the
// bytes the layer holds and the bytes its expanded matrix would take.
void conv1d_against_sgemm(benchmark::State& state) {
    const int N = static_cast<int>(state.range(0));
    const int F = 64, C = 40, L = 100, K = 5, T = L - K + 1;
    std::mt19937 rng(44);
    const auto layer = conv_load<Convolution1DLayerImplB>(conv1d_record(F, C, K, L, rng));
    const MinibatchList input{std::make_shared<Minibatch>(conv_random(rng, C * L, N), Minibatch::Axes{100, 40})};
    BareProduct bare(F, K * C, T * N, rng);
    openblas_set_num_threads(1);
    double model = 0, plain = 0;
    for (auto _ : state) {
        model += conv_seconds_of([&] { benchmark::DoNotOptimize(layer.forward(input)->content.data()); });
        plain += conv_seconds_of([&] { bare.run(); });
    }
    set_ratio(state, model, plain);
    state.counters["layer_bytes"] = double(sizeof(float) * (layer.weight.size() + layer.bias.size()));
    state.counters["expansion_bytes"] = double(sizeof(float)) * F * T * C * L;
}

// A small Conv3D, C = 4, D = 4, H = 16, F filters of 2 x 3 x 3, unit strides, T = 16:
// ratio = forward / sgemm F x C kd kh kt x out_d out_h out_t.
void conv3d_against_sgemm(benchmark::State& state) {
    const int F = static_cast<int>(state.range(0));
    const int C = 4, D = 4, H = 16, kd = 2, kh = 3, kt = 3, T = 16;
    std::mt19937 rng(45);
    std::ostringstream record;
    record << "Convolution3D";
    for (const std::int32_t v : {C, D, H, F, kd, kh, kt, 1, 1, 1}) conv_put(record, v);
    vimora::dump_matrix_bin(record, RowMajorMatrixXf(conv_random(rng, C * F * kd * kh, kt)));
    vimora::dump_matrix_bin(record, Eigen::VectorXf(conv_random(rng, F, 1)));
    const auto layer = conv_load<Convolution3DLayer>(record.str());
    const MinibatchList input{std::make_shared<Minibatch>(conv_random(rng, C * D * H, T))};
    const auto stream = layer.create_state();
    BareProduct bare(F, C * kd * kh * kt, (D - kd + 1) * (H - kh + 1) * (T - kt + 1), rng);
    openblas_set_num_threads(1);
    double model = 0, plain = 0;
    for (auto _ : state) {
        model += conv_seconds_of([&] { benchmark::DoNotOptimize(layer.forward(input, stream)->content.data()); });
        plain += conv_seconds_of([&] { bare.run(); });
    }
    set_ratio(state, model, plain);
}

// ratio = quantized 1-D forward (the expanded matrix in 8 bits) / float 1-D forward.
void conv1d_quantized_against_float(benchmark::State& state) {
    const int N = static_cast<int>(state.range(0));
    const int F = 64, C = 40, L = 100, K = 5;
    std::mt19937 rng(46);
    const std::string record = conv1d_record(F, C, K, L, rng);
    const auto quantized = conv_load<Convolution1DLayerImplQ>(record);
    const auto plain_layer = conv_load<Convolution1DLayerImplB>(record);
    const MinibatchList input{std::make_shared<Minibatch>(conv_random(rng, C * L, N), Minibatch::Axes{100, 40})};
    double model = 0, plain = 0;
    for (auto _ : state) {
        model += conv_seconds_of([&] { benchmark::DoNotOptimize(quantized.forward(input)->content.data()); });
        plain += conv_seconds_of([&] { benchmark::DoNotOptimize(plain_layer.forward(input)->content.data()); });
    }
    set_ratio(state, model, plain);
}

BENCHMARK(conv2d_against_sgemm)->Args({40, 3})->Args({40, 5})->Args({64, 3})->Args({64, 5});
BENCHMARK(conv1d_against_sgemm)->Arg(1)->Arg(16);
BENCHMARK(conv3d_against_sgemm)->Arg(8)->Arg(32);
BENCHMARK(conv1d_quantized_against_float)->Arg(1)->Arg(16);

}  // namespace
