// The quantized matrix-vector product against the float products of Eigen and OpenBLAS, on
// square weight matrices of 256 to 2048.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <random>

#include "vimora/math/quantized.h"

namespace {

// The fixed seed gives every benchmark the same W and x at a given n. W is column-major, Eigen's
// default, which is the order the sgemv call declares.
struct Operands {
    explicit Operands(int n) : W(n, n), x(n) {
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        for (Eigen::Index k = 0; k < W.size(); ++k) W.data()[k] = value(rng);
        for (Eigen::Index k = 0; k < x.size(); ++k) x[k] = value(rng);
    }
    Eigen::MatrixXf W;
    Eigen::VectorXf x;
};

void set_counters(benchmark::State& state, int n) {
    // One product takes n * n multiply-adds, so n = 256 counts 65536 per iteration.
    state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(n) * n,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void quantized(benchmark::State& state, vimora::QuantizedIsa isa) {
    // SkipWithError only marks the run and does not leave the function, so the return is needed to
    // keep an unsupported instruction set from being used below.
    if (!vimora::quantized_isa_supported(isa)) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const Operands operands(n);
    vimora::QuantizedMatrix w;
    // Quantizing happens once, before the timed loop, so only the product is measured. The matrix
    // is prepared and multiplied with the same isa.
    vimora::quantize_matrix(w, operands.W, 'l', isa);
    Eigen::VectorXf out;
    for (auto _ : state) {
        vimora::quantized_product_vector(w, operands.x, out, isa);
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, n);
}

void eigen_float(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Operands operands(n);
    Eigen::VectorXf out(n);
    for (auto _ : state) {
        // Without noalias Eigen would evaluate the product into a temporary and then copy it,
        // adding work to the timing.
        out.noalias() = operands.W * operands.x;
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, n);
}

void openblas_sgemv(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Operands operands(n);
    Eigen::VectorXf out(n);
    openblas_set_num_threads(1);
    for (auto _ : state) {
        // Beta 0 makes the call overwrite out, so its uninitialised contents never enter the
        // result.
        cblas_sgemv(CblasColMajor, CblasNoTrans, n, n, 1.0f, operands.W.data(), n,
                    operands.x.data(), 1, 0.0f, out.data(), 1);
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, n);
}

// Doubling from 256 gives the sizes 256, 512, 1024 and 2048.
void sizes(benchmark::internal::Benchmark* b) { b->RangeMultiplier(2)->Range(256, 2048); }

BENCHMARK_CAPTURE(quantized, scalar, vimora::QuantizedIsa::scalar)->Apply(sizes);
BENCHMARK_CAPTURE(quantized, sse2, vimora::QuantizedIsa::sse2)->Apply(sizes);
BENCHMARK_CAPTURE(quantized, avx2, vimora::QuantizedIsa::avx2)->Apply(sizes);
BENCHMARK(eigen_float)->Apply(sizes);
BENCHMARK(openblas_sgemv)->Apply(sizes);

}  // namespace
