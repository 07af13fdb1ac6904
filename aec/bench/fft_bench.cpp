// Cost of the canceller's real transforms, forward and inverse, against the scalar radix-2/radix-4
// transform it used before (the tests' reference): the reference is timed first, and each product
// case reports how many times faster it runs (times_reference) in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <vector>

#include "dsp.h"
#include "reference_fft.h"

namespace {

struct Frame {
    explicit Frame(int n) : n(n), x(n + 8), in(n + 8), X(n + 8), work(n + 8) {
        for (int i = 0; i < n; ++i) in[i] = std::sin(0.1f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 7);
    }
    int n;
    std::vector<float> x, in, X, work;
};

// The reference's time per size, forward (key n) and inverse (key -n).
std::map<long, double>& reference_ns() {
    static std::map<long, double> ns;
    return ns;
}

void report_against_reference(benchmark::State& state, long key, double ns) {
    const auto ref = reference_ns().find(key);
    if (ref != reference_ns().end() && ns > 0.0) state.counters["times_reference"] = ref->second / ns;
}

double ns_per_iteration(const benchmark::State& state, std::chrono::steady_clock::time_point t0) {
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return state.iterations() ? ns / static_cast<double>(state.iterations()) : 0.0;
}

// The transform destroys its input: each iteration copies the frame in first (in both cases).
void BM_RealFftScalarReference(benchmark::State& state) {
    Frame f(static_cast<int>(state.range(0)));
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        f.x = f.in;
        aec::reference::rfft(f.x.data(), f.X.data(), f.n, f.work.data());
        benchmark::DoNotOptimize(f.X.data());
    }
    reference_ns()[state.range(0)] = ns_per_iteration(state, t0);
}
BENCHMARK(BM_RealFftScalarReference)->Arg(512)->Arg(1024);

void BM_RealFft(benchmark::State& state) {
    Frame f(static_cast<int>(state.range(0)));
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        f.x = f.in;
        aec::Dsp_rfft(f.x.data(), f.X.data(), f.n, f.work.data());
        benchmark::DoNotOptimize(f.X.data());
    }
    report_against_reference(state, state.range(0), ns_per_iteration(state, t0));
}
BENCHMARK(BM_RealFft)->Arg(512)->Arg(1024);

// The inverse keeps its spectrum: the frame's forward transform, made once, is its input.
void BM_RealIfftScalarReference(benchmark::State& state) {
    Frame f(static_cast<int>(state.range(0)));
    f.x = f.in;
    aec::reference::rfft(f.x.data(), f.X.data(), f.n, f.work.data());
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        aec::reference::rifft(f.X.data(), f.x.data(), f.n, f.work.data());
        benchmark::DoNotOptimize(f.x.data());
    }
    reference_ns()[-state.range(0)] = ns_per_iteration(state, t0);
}
BENCHMARK(BM_RealIfftScalarReference)->Arg(512)->Arg(1024);

void BM_RealIfft(benchmark::State& state) {
    Frame f(static_cast<int>(state.range(0)));
    f.x = f.in;
    aec::reference::rfft(f.x.data(), f.X.data(), f.n, f.work.data());
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        aec::Dsp_rifft(f.X.data(), f.x.data(), f.n, f.work.data());
        benchmark::DoNotOptimize(f.x.data());
    }
    report_against_reference(state, -state.range(0), ns_per_iteration(state, t0));
}
BENCHMARK(BM_RealIfft)->Arg(512)->Arg(1024);

}  // namespace
