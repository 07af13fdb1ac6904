// Keystroke reduction on a synthetic recording: speech-like harmonic bursts and keystroke
// clicks at known times.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "soundry/dsp/engine.h"
#include "soundry/dsp/param_block.h"

namespace soundry::dsp {
namespace {

constexpr int kRate = 48000;
constexpr int kL = 480;

struct Fixture {
  std::vector<float> x;
  std::vector<long> clicks;                    // click onsets (samples)
  std::vector<std::pair<long, long>> speech;   // speech-only windows
};

// 2 s of background noise as warm-up, then alternating speech bursts and clicks in the pauses.
Fixture make_fixture() {
  Fixture f;
  const long n = 8L * kRate;
  f.x.assign(n, 0.0f);
  std::mt19937 rng(1234);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (float& v : f.x) v = 2e-4f * g(rng);
  // Speech-like bursts: 150 Hz harmonics under a smooth envelope, 400 ms on, 350 ms off.
  for (long start = 2L * kRate; start + 400 * 48 < n; start += 750 * 48) {
    const long len = 400 * 48;
    for (long t = 0; t < len; ++t) {
      const double env = std::sin(M_PI * t / len);
      double v = 0.0;
      for (int h = 1; h <= 20; ++h) {
        const double amp = 1.0 / h * (h * 150 > 3500 ? 0.2 : 1.0);
        v += amp * std::sin(2 * M_PI * 150.0 * h * t / kRate + h);
      }
      f.x[start + t] += static_cast<float>(0.05 * env * v);
    }
    f.speech.push_back({start + 100 * 48, start + 300 * 48});
    // A click 150 ms into the pause.
    const long click = start + len + 150 * 48;
    if (click + 30 * 48 < n) f.clicks.push_back(click);
  }
  // Broadband clicks: a low thump (0 to 750 Hz) and a bright tick (13 to 18 kHz).
  for (long c : f.clicks) {
    for (long t = 0; t < 20 * 48; ++t) {
      const double low = std::exp(-t / 96.0) * (std::sin(2 * M_PI * 250.0 * t / kRate) +
                                                0.7 * std::sin(2 * M_PI * 600.0 * t / kRate));
      double high = 0.0;
      for (int k = 0; k < 10; ++k) high += std::sin(2 * M_PI * (13000.0 + 500.0 * k) * t / kRate + k * 1.7);
      high *= 0.15 * std::exp(-t / 48.0);
      f.x[c + t] += static_cast<float>(0.3 * (low + high));
    }
  }
  return f;
}

std::vector<float> process(const Fixture& f, std::uint16_t key, std::uint16_t noise) {
  CKeyCancel e;
  EXPECT_EQ(e.Open(&builtin_block(), 48000, 1, kL), kKncOk);
  e.SetKeyReductionActive(key);
  e.SetNoiseReductionActive(noise);
  std::vector<float> y(f.x.size(), 0.0f);
  for (std::size_t s = 0; s + kL <= f.x.size(); s += kL) {
    std::copy_n(f.x.begin() + static_cast<long>(s), kL, y.begin() + static_cast<long>(s));
    e.Execute(y.data() + s);
  }
  return y;
}

double energy(const std::vector<float>& y, long from, long to) {
  double e = 1e-20;
  for (long i = from; i < to && i < static_cast<long>(y.size()); ++i) e += double(y[i]) * y[i];
  return e;
}

TEST(KeystrokeReduction, ClicksDropByTenDecibelsSpeechStays) {
  const Fixture f = make_fixture();
  ASSERT_GE(f.clicks.size(), 6u);
  const long framing = knc_prefill(kL);
  const long key_delay = 384;
  const std::vector<float> on = process(f, 1, 0);
  const std::vector<float> off = process(f, 0, 0);
  double drop = -1e9;  // the smallest drop over all clicks
  for (long c : f.clicks) {
    const double e_on = energy(on, c + framing + key_delay, c + framing + key_delay + 30 * 48);
    const double e_off = energy(off, c + framing, c + framing + 30 * 48);
    drop = std::max(drop, 10 * std::log10(e_on / e_off));
  }
  EXPECT_LE(drop, -10.0);  // the weakest click drops by at least 10 dB
  for (const auto& [from, to] : f.speech) {
    const double e_on = energy(on, from + framing + key_delay, to + framing + key_delay);
    const double e_in = energy(f.x, from, to);
    EXPECT_LT(std::fabs(10 * std::log10(e_on / e_in)), 1.0) << from;
  }
}

}  // namespace
}  // namespace soundry::dsp
