// Cost of the transforms and the filter bank per 192-sample frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include "reference_fft.h"

#include "soundry/dsp/fft.h"
#include "soundry/dsp/filter_bank.h"

namespace soundry::dsp {
namespace {

// Times the bare transforms and then a full analysis and synthesis pass. This holder owns the
// tables and data that its context points into, so a copied holder would still have a context
// aimed at the original's vectors. The scalar reference stores its time per size in a shared map,
// and the forward case looks that up to report a ratio, which is why the reference has to be
// registered first.
struct Fft {
    explicit Fft(int n) : bitrev(n), twiddle(n), data(n) {
        fft_bind(ctx, bitrev.data(), twiddle.data(), data.data());
        fft_init(ctx, n);
        for (int k = 0; k < n; ++k) data[k] = {std::sin(0.1f * k), 0.0f};
    }
    std::vector<std::int32_t> bitrev;
    std::vector<cf32> twiddle;
    std::vector<cf32> data;
    fft_context ctx;
};

// The scalar radix-2 transform the engines used before, timed first; the product's cases report
// how many times faster they run (times_reference) in the same run.
std::map<long, double>& reference_ns() {
    static std::map<long, double> ns;
    return ns;
}

// Divides the wall time since t0 by the iteration count, so 2,000,000 ns over 1,000 iterations
// gives 2,000. Call it right after the loop, as anything in between would be counted. Zero
// iterations give 0 instead of a division by zero.
double ns_per_iteration(const benchmark::State& state, std::chrono::steady_clock::time_point t0) {
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return state.iterations() ? ns / static_cast<double>(state.iterations()) : 0.0;
}

void BM_FftForwardScalarReference(benchmark::State& state) {
    Fft f(static_cast<int>(state.range(0)));
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        reference::fft_forward(f.ctx);
        benchmark::DoNotOptimize(f.data.data());
    }
    // The library may call a benchmark several times while it settles the iteration count; each
    // call overwrites the entry, so the last one stands.
    reference_ns()[state.range(0)] = ns_per_iteration(state, t0);
}
BENCHMARK(BM_FftForwardScalarReference)->Arg(128)->Arg(512)->Arg(1024);

void BM_FftForward(benchmark::State& state) {
    Fft f(static_cast<int>(state.range(0)));
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        fft_forward(f.ctx);
        benchmark::DoNotOptimize(f.data.data());
    }
    const double ns = ns_per_iteration(state, t0);
    const auto ref = reference_ns().find(state.range(0));
    // Without a stored reference, for example when a filter leaves that case out, the counter is
    // simply omitted. A reference of 3,000 ns against 1,000 ns here reports 3.
    if (ref != reference_ns().end() && ns > 0.0)
        state.counters["times_reference"] = ref->second / ns;
}
BENCHMARK(BM_FftForward)->Arg(128)->Arg(512)->Arg(1024);

// The real-input transform of the same size (what one-signal analysis runs).
void BM_FftRealForward(benchmark::State& state) {
    Fft f(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        fft_real_forward(f.ctx);
        benchmark::DoNotOptimize(f.data.data());
    }
}
BENCHMARK(BM_FftRealForward)->Arg(512)->Arg(1024);

// One frame of M = 192 new samples through analysis (N = 1024) and synthesis, one or two
// signals per transform.
void BM_FilterBankFrame(benchmark::State& state) {
    const bool two = state.range(0) == 2;
    const int M = 192;
    const int N = 1024;
    Fft f(N);
    AnalysisRecord arec{M, N, {}, 0, N / 2};
    make_analysis_window(arec);
    SynthesisRecord srec{};
    make_synthesis_window(srec, M, N);
    // The history buffers hold the N - M = 832 older samples that complete a 1024-sample window
    // around 192 new ones.
    std::vector<float> in_a(M), in_b(M), out_a(M), out_b(M), ha(N - M), hb(N - M), oa(M), ob(M);
    std::vector<cf32> sa(N / 2), sb(N / 2);
    for (int t = 0; t < M; ++t) in_a[t] = in_b[t] = std::sin(0.05f * t);
    Analysis an;
    Synthesis syn;
    // Null second pointers select the one-signal form, and must be null together in both binds.
    // Analysis and synthesis share one transform context, so they have to run one after the other.
    analysis_bind(an, &arec, &f.ctx, in_a.data(), two ? in_b.data() : nullptr, sa.data(),
                  two ? sb.data() : nullptr, ha.data(), two ? hb.data() : nullptr);
    synthesis_bind(syn, &srec, &f.ctx, sa.data(), two ? sb.data() : nullptr, out_a.data(),
                   two ? out_b.data() : nullptr, oa.data(), two ? ob.data() : nullptr);
    analysis_clear(an);
    synthesis_clear(syn);
    for (auto _ : state) {
        analysis_run(an);
        // Reads the spectra that analysis_run has just written to sa and sb.
        synthesis_run(syn);
        benchmark::DoNotOptimize(out_a.data());
    }
}
BENCHMARK(BM_FilterBankFrame)->Arg(1)->Arg(2);

}  // namespace
}  // namespace soundry::dsp
