// Cost of the canceller's per-call pipeline (192 samples at 48 kHz, 4 ms of audio) and of the
// slow path that runs on every 4th call. Reports mean and worst microseconds per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "aec/canceller.h"

namespace {

int noLock() { return 0; }
int noLog(unsigned char, const char*) { return 0; }

struct Signal {
    uint32_t s = 12345;
    float next() {
        s = s * 1664525u + 1013904223u;
        return 0.2f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
};

void BM_CancellerCall(benchmark::State& state) {
    aec::qkmaec2Init(&noLock, &noLock, &noLog, 1.0f);
    aec::qkmaec2SlowProc();
    float fe[aec::kBlock], ne[aec::kNearCh][aec::kBlock], out[aec::kBlock];
    const float* nep[aec::kNearCh] = {ne[0], ne[1], ne[2]};
    Signal sig;
    double worst = 0.0, total = 0.0;
    int64_t calls = 0;
    unsigned counter = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < aec::kBlock; ++i) {
            fe[i] = sig.next();
            for (auto& ch : ne) ch[i] = 0.5f * fe[i] + 0.1f * sig.next();
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        aec::qkmaec2Proc(fe, nep, out);
        if (++counter == 4) {
            aec::qkmaec2SlowProc();
            counter = 0;
        }
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        worst = std::max(worst, us);
        total += us;
        ++calls;
        benchmark::DoNotOptimize(out);
    }
    state.counters["mean_us"] = calls ? total / static_cast<double>(calls) : 0.0;
    state.counters["worst_us"] = worst;
}

BENCHMARK(BM_CancellerCall)->Iterations(5000);

}  // namespace
