// Double-precision references written from the textbook definitions, independent of the
// production code: the direct DFT, and a filter-bank frame from window, DC removal,
// pre-emphasis, direct DFT, mel triangles and log.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"  // the speech layer's errorText

namespace reference {

using Complex = std::complex<double>;

// X[k] = Σ x[n]·e^(∓2πi·nk/N), forward with the minus sign.
inline std::vector<Complex> dft(const std::vector<Complex>& x, bool forward) {
    const std::size_t n = x.size();
    std::vector<Complex> roots(n);
    const double sign = forward ? -1.0 : 1.0;
    for (std::size_t k = 0; k < n; ++k)
        roots[k] = std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(k) /
                                       static_cast<double>(n));
    std::vector<Complex> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        Complex sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) sum += x[j] * roots[(j * k) % n];
        out[k] = sum;
    }
    return out;
}

// The packed layout of the spectrum of n reals: X0, X(n/2), then re/im of X1 ... X(n/2−1).
inline std::vector<double> packedSpectrum(const std::vector<double>& x) {
    std::vector<Complex> c(x.begin(), x.end());
    const auto spectrum = dft(c, true);
    const std::size_t n = x.size();
    std::vector<double> packed(n);
    packed[0] = spectrum[0].real();
    packed[1] = spectrum[n / 2].real();
    for (std::size_t k = 1; k < n / 2; ++k) {
        packed[2 * k] = spectrum[k].real();
        packed[2 * k + 1] = spectrum[k].imag();
    }
    return packed;
}

inline std::vector<double> randomValues(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> values(count);
    for (double& v : values) v = value(generator);
    return values;
}

// The largest |a − b| against the largest |b|.
template <class A>
double relativeError(const std::vector<A>& actual, const std::vector<double>& expected) {
    double error = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        error = std::max(error, std::abs(static_cast<double>(actual[i]) - expected[i]));
        peak = std::max(peak, std::abs(expected[i]));
    }
    return peak > 0.0 ? error / peak : error;
}

// ---------------------------------------------------------------- filter bank

struct FbankSettings {
    double rate = 16000.0;
    int window = 400;  // samples
    int fftLength = 400;
    int bins = 23;
    double lowHz = 20.0;
    double highHz = 8000.0;
    double preemphasis = 0.97;
    bool usePower = true;
};

inline double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// Povey window: (½ − ½·cos(2πi/(W−1)))^0.85.
inline double povey(int i, int w) {
    return std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (w - 1)), 0.85);
}

struct FbankFrame {
    std::vector<double> energies;  // mel energies before the log
    double rawLogEnergy;           // after DC removal, before pre-emphasis
    double windowedLogEnergy;      // of the windowed frame
};

// One frame of W samples: DC removal, energy, pre-emphasis, Povey window, zero padding, direct
// DFT, power (or magnitude), triangles on the mel scale.
inline FbankFrame fbankFrame(const std::vector<double>& samples, const FbankSettings& s) {
    const int w = s.window;
    std::vector<double> x(samples.begin(), samples.begin() + w);
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= w;
    for (double& v : x) v -= mean;
    double raw = 0.0;
    for (double v : x) raw += v * v;
    for (int i = w - 1; i > 0; --i) x[i] -= s.preemphasis * x[i - 1];
    x[0] -= s.preemphasis * x[0];
    double windowed = 0.0;
    for (int i = 0; i < w; ++i) {
        x[i] *= povey(i, w);
        windowed += x[i] * x[i];
    }
    std::vector<Complex> padded(static_cast<std::size_t>(s.fftLength), 0.0);
    for (int i = 0; i < w; ++i) padded[i] = x[i];
    const auto spectrum = dft(padded, true);
    const int half = s.fftLength / 2;
    std::vector<double> power(half + 1);
    for (int k = 0; k <= half; ++k) {
        power[k] = std::norm(spectrum[k]);
        if (!s.usePower) power[k] = std::sqrt(power[k]);
    }
    const double melLow = mel(s.lowHz), melHigh = mel(s.highHz);
    const double delta = (melHigh - melLow) / (s.bins + 1);
    FbankFrame frame;
    frame.energies.assign(s.bins, 0.0);
    for (int b = 0; b < s.bins; ++b) {
        const double left = melLow + b * delta, centre = left + delta, right = centre + delta;
        for (int k = 0; k < half; ++k) {
            const double m = mel(k * s.rate / s.fftLength);
            if (m <= left || m >= right) continue;
            const double weight = m <= centre ? (m - left) / (centre - left)
                                              : (right - m) / (right - centre);
            frame.energies[b] += weight * power[k];
        }
    }
    frame.rawLogEnergy = std::log(std::max(raw, 1.1920928955078125e-07));
    frame.windowedLogEnergy = std::log(std::max(windowed, 1.1920928955078125e-07));
    return frame;
}

// The bound for float features against the reference: relative 1e-4 of each energy plus 1e-6
// of the frame's largest, before the log.
inline void expectEnergiesNear(const std::vector<float>& logEnergies,
                               const std::vector<double>& expected, const std::string& where) {
    ASSERT_EQ(logEnergies.size(), expected.size()) << where;
    const double peak = *std::max_element(expected.begin(), expected.end());
    for (std::size_t b = 0; b < expected.size(); ++b) {
        const double actual = std::exp(static_cast<double>(logEnergies[b]));
        EXPECT_LE(std::abs(actual - expected[b]), 1e-4 * expected[b] + 1e-6 * peak)
            << where << ", bin " << b << ": " << actual << " vs " << expected[b];
    }
}

// ---------------------------------------------------------------- fixtures

// A chirp from 100 Hz to 6 kHz with white noise, on the 16-bit scale, fixed seed.
inline std::vector<short> chirpWithNoise(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> noise(0.0, 300.0);
    std::vector<short> samples(count);
    const double rate = 16000.0, f0 = 100.0, f1 = 6000.0;
    const double duration = static_cast<double>(count) / rate;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double phase = 2.0 * std::numbers::pi * (f0 * t + (f1 - f0) * t * t / (2.0 * duration));
        const double v = 8000.0 * std::sin(phase) + noise(generator);
        samples[i] = static_cast<short>(std::clamp(std::lround(v), -32768L, 32767L));
    }
    return samples;
}

inline std::vector<short> sine(std::size_t count, double hz, double amplitude) {
    std::vector<short> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<short>(
            std::lround(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / 16000.0)));
    return samples;
}

inline std::vector<double> asDouble(const std::vector<short>& samples, std::size_t first,
                                    std::size_t count) {
    return std::vector<double>(samples.begin() + first, samples.begin() + first + count);
}

}  // namespace reference
