// Cost of the canceller per 192-sample call (4 ms of audio at 48 kHz): the fast calls (the 15
// stages) and the slow-path calls (every 4th call also runs the adaptive filter, voice activity,
// noise estimation and the mode change), reported separately as p50, p99 and max microseconds.
// Argument 0 runs the whole slow path on every 4th call; argument 1 splits it over that call
// and the next, as the front end runs it (both calls then count as slow-path calls).
// The signal keeps every branch live: far-end speech-like bursts with pauses, near-end echo,
// noise and talk, a change of the echo path (which resets the filter) and a bulk delay that the
// delay tracker follows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "aec/canceller.h"

namespace {

int noLock() { return 0; }
int noLog(unsigned char, const char*) { return 0; }

struct Rng {
    uint32_t s = 12345;
    float next() {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }
};

double pct(std::vector<double>& v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_CancellerCalls(benchmark::State& state) {
    const bool split = state.range(0) != 0;
    aec::qkmaec2Init(&noLock, &noLock, &noLog, 1.0f);
    aec::qkmaec2SlowProc();
    float fe[aec::kBlock], ne[aec::kNearCh][aec::kBlock], out[aec::kBlock];
    const float* nep[aec::kNearCh] = {ne[0], ne[1], ne[2]};
    Rng rng;
    std::vector<float> hist(4096, 0.0f);
    size_t pos = 0;
    std::vector<double> fast, slow;
    int64_t call = 0;
    double phase = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const int64_t sec = call / 250;
        const bool farOn = (call / 40) % 5 != 4;
        const int delay = sec < 10 ? 48 : 96;          // the path changes after 10 s
        const float gain = sec < 10 ? 0.5f : -0.35f;
        for (int i = 0; i < aec::kBlock; ++i) {
            phase += 2.0 * M_PI * (130.0 + 20.0 * std::sin(call * 0.01)) / 48000.0;
            float x = 0.0f;
            if (farOn)
                for (int k = 1; k < 12; ++k) x += static_cast<float>(std::sin(k * phase)) * 0.05f / static_cast<float>(k);
            x += 0.002f * rng.next();
            fe[i] = x;
            hist[pos] = x;
            const float echo = gain * hist[(pos + 4096 - static_cast<size_t>(delay)) % 4096];
            pos = (pos + 1) % 4096;
            const float talk = (call / 300) % 4 == 3 ? 0.05f * rng.next() : 0.0f;
            for (int c = 0; c < aec::kNearCh; ++c) ne[c][i] = echo * (1.0f - 0.1f * c) + talk + 1e-4f * rng.next();
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        aec::qkmaec2Proc(fe, nep, out);
        const bool slowCall = call % 4 == 3;
        if (slowCall) {
            if (split) aec::qkmaec2SlowProcSplit();
            else aec::qkmaec2SlowProc();
        }
        const bool isSlow = slowCall || (split && call % 4 == 0 && call > 0);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (call >= 8) (isSlow ? slow : fast).push_back(us);  // after the first touch of the state
        ++call;
        benchmark::DoNotOptimize(out);
    }
    state.counters["fast_p50_us"] = pct(fast, 0.5);
    state.counters["fast_p99_us"] = pct(fast, 0.99);
    state.counters["fast_max_us"] = fast.empty() ? 0.0 : fast.back();
    state.counters["slow_p50_us"] = pct(slow, 0.5);
    state.counters["slow_p99_us"] = pct(slow, 0.99);
    state.counters["slow_max_us"] = slow.empty() ? 0.0 : slow.back();
}

BENCHMARK(BM_CancellerCalls)->Arg(0)->Arg(1)->Iterations(6000)->Unit(benchmark::kMicrosecond);

}  // namespace
