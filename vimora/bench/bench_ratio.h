// The counters of a benchmark that times a library path beside a plain computation of the same
// result in the same run: "ratio" is the library's time over the plain one's, and the two times
// per iteration in microseconds.
#pragma once

#include <benchmark/benchmark.h>

inline void set_ratio(benchmark::State& state, double model_seconds, double plain_seconds) {
    state.counters["ratio"] = model_seconds / plain_seconds;
    state.counters["model_us"] = 1e6 * model_seconds / static_cast<double>(state.iterations());
    state.counters["plain_us"] = 1e6 * plain_seconds / static_cast<double>(state.iterations());
}
