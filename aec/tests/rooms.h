// Synthetic rooms and talkers for the canceller's end-to-end tests.
//
// Room classes (48 kHz impulse responses):
//  - fitting: bulk delay 1.0 to 2.0 ms, a direct path and a diffuse tail in three parts: below
//    1 kHz (4th-order low-pass) decaying with a 25 ms time constant, 1 to 3.5 kHz (4th-order
//    band-pass) with 5 ms, above 4.5 kHz with 1.5 ms (the part above 6 kHz has died out well
//    within 10 ms).
//  - long: the same with three times the decay constants.
// Talkers: a speech-like signal (voiced syllables of 120 to 260 ms with a gliding pitch and its
// harmonics under two moving formants, short unvoiced bursts and pauses) and pink noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <vector>

#include "dsp.h"
#include "aec_test_support.h"

namespace aec::testing {

// Second-order filter section in direct form I, with coefficients already divided by a0. The
// factories fill just the five coefficients, so the history values start at zero. The history
// belongs to one signal, so each stage of a cascade needs its own object.
struct Biquad2 {
    double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double run(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        // Each older value is saved before the newer one overwrites it; the other order would lose
        // a sample of history.
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        return y;
    }
    // Unity gain at 0 Hz and 3 dB down at f, so two in series, as in room(), are 6 dB down there.
    static Biquad2 lowpass(double f, double fs = 48000) {
        const double w = 2 * M_PI * f / fs, al = std::sin(w) / (2 * 0.7071), c = std::cos(w), a0 = 1 + al;
        return {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - al) / a0};
    }
    static Biquad2 highpass(double f, double fs = 48000) {
        const double w = 2 * M_PI * f / fs, al = std::sin(w) / (2 * 0.7071), c = std::cos(w), a0 = 1 + al;
        return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - al) / a0};
    }
};

inline std::vector<double> room(uint32_t seed, double bulkMs, double scale) {
    Noise rnd(seed);
    // 7200 samples at scale 1, six times the slowest decay constant, where that envelope has
    // fallen to exp(-6), about 0.0025.
    const int len = static_cast<int>(0.15 * 48000 * scale);
    // Truncates to whole samples: 1.2 ms is 57.6 samples and gives 57.
    const int d = static_cast<int>(bulkMs * 48.0);
    std::vector<double> h(d + len, 0.0);
    h[d] = 0.5;
    const double tau[3] = {1200.0 * scale, 240.0 * scale, 72.0 * scale};
    Biquad2 lp1 = Biquad2::lowpass(1000), lp2 = Biquad2::lowpass(1000);
    Biquad2 bh1 = Biquad2::highpass(1000), bh2 = Biquad2::highpass(1000);
    Biquad2 bl1 = Biquad2::lowpass(3500), bl2 = Biquad2::lowpass(3500);
    Biquad2 hp1 = Biquad2::highpass(4500), hp2 = Biquad2::highpass(4500);
    // Starting at 1 leaves the direct path at exactly 0.5.
    for (int i = 1; i < len; ++i) {
        // Separate draws keep the three bands independent of each other; their fixed order ties
        // the response to the seed.
        const double n0 = rnd.next(1.0f), n1 = rnd.next(1.0f), n2 = rnd.next(1.0f);
        // The envelope is applied before the filters, so their own ringing adds to the decay.
        const double lo = lp2.run(lp1.run(n0 * std::exp(-i / tau[0]))) * 0.25;
        const double mid = bl2.run(bl1.run(bh2.run(bh1.run(n1 * std::exp(-i / tau[1]))))) * 0.3;
        const double hi = hp2.run(hp1.run(n2 * std::exp(-i / tau[2]))) * 0.35;
        h[d + i] += lo + mid + hi;
    }
    return h;
}

inline std::vector<double> fittingRoom(uint32_t seed, double bulkMs = 1.0) { return room(seed, bulkMs, 1.0); }
inline std::vector<double> longRoom(uint32_t seed, double bulkMs = 1.5) { return room(seed, bulkMs, 3.0); }

// Speech-like talker.
struct Talker {
    Noise rnd;
    double f0Lo, f0Hi, level;
    double phase = 0, f0 = 150, f0Target = 150, env = 0;
    int segLeft = 0, segLen = 1, kind = 0;  // 0 pause, 1 voiced, 2 unvoiced
    double form1 = 500, form2 = 1500;
    Biquad2 fric = Biquad2::highpass(3000);
    Talker(uint32_t seed, double lo, double hi, double lvl) : rnd(seed), f0Lo(lo), f0Hi(hi), level(lvl) {}
    double uni() { return 0.5 * (rnd.next(1.0f) + 1.0f); }
    float next() {
        // segLeft starts at zero, so the first call already draws a segment.
        if (segLeft <= 0) {
            const double u = uni();
            // A uniform u gives 20% pauses, 12% unvoiced and 68% voiced segments; 0.25, for
            // example, is unvoiced.
            kind = u < 0.2 ? 0 : (u < 0.32 ? 2 : 1);
            segLen = kind == 0 ? int(48000 * (0.05 + 0.08 * uni())) : int(48000 * (0.12 + 0.14 * uni()));
            segLeft = segLen;
            f0Target = f0Lo + (f0Hi - f0Lo) * uni();
            form1 = 300 + 600 * uni();
            form2 = 1000 + 1500 * uni();
        }
        const double t = 1.0 - double(segLeft) / segLen;
        --segLeft;
        // Half a sine over the segment starts and ends near zero, so changing kind makes no click.
        const double shape = kind == 0 ? 0.0 : std::sin(M_PI * t);
        // One-pole glide with a time constant of 2000 samples, about 42 ms; it goes on through
        // pauses.
        f0 += (f0Target - f0) * 0.0005;
        double v = 0.0;
        if (kind == 1) {
            phase += 2 * M_PI * f0 / 48000;
            // Removing whole turns leaves sin(k * phase) unchanged for every integer k while the
            // phase stays small.
            if (phase > 2 * M_PI * 1000) phase -= 2 * M_PI * 1000;
            // Needs f0 above zero to end, hence positive pitch limits. At 150 Hz the last harmonic
            // is 53, at 7950 Hz.
            for (int k = 1; k * f0 < 8000; ++k) {
                const double f = k * f0;
                const double a = 1.0 / (1.0 + f / 400.0) * (1.0 + 3.0 / (1.0 + std::pow((f - form1) / 120.0, 2)) +
                                                            2.0 / (1.0 + std::pow((f - form2) / 200.0, 2)));
                v += a * std::sin(k * phase);
            }
            v *= 0.35;
        } else if (kind == 2) {
            v = fric.run(rnd.next(1.0f)) * 0.8;
        }
        return static_cast<float>(level * shape * v);
    }
};

// Offers the same next() as Talker, so a signal generator templated on the source takes either.
struct PinkTalker {
    Pink p;
    double level;
    PinkTalker(uint32_t seed, double lvl) : p(seed), level(lvl) {}
    float next() { return static_cast<float>(level) * p.next(1.0f); }
};

// Linear convolution of a whole signal with a response (uniformly partitioned, 512-sample
// partitions, 1024-point transforms).
inline std::vector<float> convolve(const std::vector<float>& x, const std::vector<double>& h) {
    constexpr int B = 512, N = 1024;
    // Rounds up: 7248 taps need 15 partitions, the last padded with zeros.
    const int parts = static_cast<int>((h.size() + B - 1) / B);
    std::vector<std::vector<float>> H(parts, std::vector<float>(N + 8));
    std::vector<float> buf(N + 8), work(N + 2), spec(N + 8), acc(N + 8), y(N + 8);
    for (int p = 0; p < parts; ++p) {
        std::fill(buf.begin(), buf.end(), 0.0f);
        // The upper half of buf stays zero, which confines circular wrap-around to the first 512
        // output samples.
        for (int i = 0; i < B && p * B + i < int(h.size()); ++i) buf[i] = float(h[p * B + i]);
        Dsp_rfft(buf.data(), H[p].data(), N, work.data());
    }
    const int blocks = static_cast<int>((x.size() + B - 1) / B);
    std::vector<std::vector<float>> X(parts, std::vector<float>(N + 8, 0.0f));
    std::vector<float> out(x.size(), 0.0f), prev(B, 0.0f);
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < B; ++i) {
            buf[i] = prev[i];
            const size_t t = size_t(b) * B + i;
            buf[B + i] = t < x.size() ? x[t] : 0.0f;
        }
        std::copy(buf.begin() + B, buf.begin() + N, prev.begin());
        // Moves the oldest spectrum to the front, where the next transform overwrites it. X[p] is
        // then the input p blocks ago, matching partition p of the response.
        std::rotate(X.rbegin(), X.rbegin() + 1, X.rend());
        Dsp_rfft(buf.data(), X[0].data(), N, work.data());
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int p = 0; p < parts; ++p)
            for (int k = 0; k <= N / 2; ++k) {
                const float ar = X[p][2 * k], ai = X[p][2 * k + 1], br = H[p][2 * k], bi = H[p][2 * k + 1];
                acc[2 * k] += ar * br - ai * bi;
                acc[2 * k + 1] += ar * bi + ai * br;
            }
        Dsp_rifft(acc.data(), y.data(), N, work.data());
        for (int i = 0; i < B; ++i) {
            const size_t t = size_t(b) * B + i;
            // The first half of y holds wrapped samples and is skipped; the check cuts the padding
            // of the last block.
            if (t < out.size()) out[t] = y[B + i];
        }
    }
    return out;
}

}  // namespace aec::testing
