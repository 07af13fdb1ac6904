// Shared helpers of the canceller tests.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "aec/canceller.h"
#include "state.h"

namespace aec::testing {

// Counts global operator new calls (replaced in alloc_counter.cpp).
extern std::atomic<long> gNewCalls;

struct LockCounter {
    static inline int enters = 0;
    static inline int leaves = 0;
    static int enter() { return ++enters, 0; }
    static int leave() { return ++leaves, 0; }
};

// A lock callback that does nothing (single-threaded tests).
inline int noLock() { return 0; }

struct LogSink {
    static inline std::vector<std::pair<int, std::string>>* lines = nullptr;
    static int log(unsigned char level, const char* text) {
        if (lines) lines->emplace_back(level, text);
        return 0;
    }
};

// Initialises the canceller as its front end does (then one slow-path run).
inline void initCanceller() {
    qkmaec2Init(&LockCounter::enter, &LockCounter::leave, &LogSink::log, 1.0f);
    qkmaec2SlowProc();
}

// Deterministic white noise in [-amp, amp).
struct Noise {
    uint32_t s;
    explicit Noise(uint32_t seed) : s(seed) {}
    float next(float amp) {
        s = s * 1664525u + 1013904223u;
        return amp * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
};

// Pink noise from white noise (three-pole filter, about -3 dB per octave above 40 Hz).
struct Pink {
    Noise w;
    double b0 = 0, b1 = 0, b2 = 0;
    explicit Pink(uint32_t seed) : w(seed) {}
    float next(float amp) {
        const double x = w.next(1.0f);
        b0 = 0.99765 * b0 + x * 0.0990460;
        b1 = 0.96300 * b1 + x * 0.2965164;
        b2 = 0.57000 * b2 + x * 1.0526913;
        return static_cast<float>(amp * 0.25 * (b0 + b1 + b2 + x * 0.1848));
    }
};

inline double energy(const float* x, int n) {
    double e = 0.0;
    for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

inline double db(double ratio) { return 10.0 * std::log10(ratio); }

}  // namespace aec::testing
