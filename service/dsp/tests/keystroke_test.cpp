// Keystroke reduction on a synthetic recording: speech-like harmonic bursts and keystroke
// clicks at known times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "soundry/dsp/engine.h"
#include "soundry/dsp/param_block.h"

namespace soundry::dsp {
namespace keystroke_test {

constexpr int kRate = 48000;
constexpr int kL = 480;

struct Fixture {
  std::vector<float> x;
  std::vector<long> clicks;                    // click onsets (samples)
  std::vector<std::pair<long, long>> speech;   // speech-only windows
};

// A fixture of n samples of room noise and nothing else yet.
Fixture room_noise(long n, std::mt19937& rng) {
  Fixture f;
  f.x.assign(n, 0.0f);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (float& v : f.x) v = 2e-4f * g(rng);
  return f;
}

// 2 s of background noise as warm-up, then alternating speech bursts and clicks in the pauses.
Fixture make_fixture() {
  const long n = 8L * kRate;
  std::mt19937 rng(1234);
  Fixture f = room_noise(n, rng);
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

std::vector<float> process(const Fixture& f, std::uint16_t key, std::uint16_t noise,
                           const KncBlock& block = builtin_block()) {
  CKeyCancel e;
  EXPECT_EQ(e.Open(&block, 48000, 1, kL), kKncOk);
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

// Speech-like syllables with sharp onsets: voiced bursts (harmonics of 110 to 180 Hz that start
// within 2 ms), half of them led by a plosive-like burst of noise, at speech level, between
// short pauses of room noise.
Fixture make_syllables() {
  const long n = 12L * kRate;
  std::mt19937 rng(41);
  Fixture f = room_noise(n, rng);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  long t0 = 2L * kRate;  // warm-up
  while (true) {
    const bool plosive = u(rng) < 0.5;
    const long burst = plosive ? 15 * 48 : 0;
    const long voiced = static_cast<long>((120 + 140 * u(rng)) * 48);
    const long gap = static_cast<long>((60 + 140 * u(rng)) * 48);
    if (t0 + burst + 5 * 48 + voiced + gap >= n) break;
    const long syllable = t0;
    if (plosive) {
      // White noise differenced twice (a rising slope towards high frequencies), 1 ms attack.
      double p1 = 0.0, p2 = 0.0;
      for (long t = 0; t < burst; ++t) {
        const double w = g(rng);
        const double hp = w - 2 * p1 + p2;
        p2 = p1;
        p1 = w;
        const double env = std::min(1.0, t / 48.0) * std::exp(-t / 240.0);
        f.x[t0 + t] += static_cast<float>(0.02 * env * hp);
      }
      t0 += burst + 5 * 48;
    }
    const double f0 = 110 + 70 * u(rng);
    for (long t = 0; t < voiced; ++t) {
      const double attack = std::min(1.0, t / 96.0);
      const double release = std::min(1.0, (voiced - t) / (30.0 * 48));
      const double pitch = f0 * (1.0 - 0.1 * t / voiced);
      double v = 0.0;
      for (int h = 1; h * f0 < 4000; ++h) {
        const double formant = h * f0 < 900 ? 1.0 : 0.3;
        v += formant / h * std::sin(2 * M_PI * pitch * h * t / kRate + h);
      }
      f.x[t0 + t] += static_cast<float>(0.06 * attack * release * v);
    }
    f.speech.push_back({syllable, t0 + voiced});
    t0 += voiced + gap;
  }
  return f;
}

// Change in dB of every 20 ms window of the syllables that holds at least -50 dBFS at the input;
// delay aligns the output with the input.
std::vector<double> window_changes(const Fixture& f, const std::vector<float>& y, long delay) {
  std::vector<double> out;
  constexpr long kWindow = 20 * 48;
  for (const auto& [from, to] : f.speech) {
    for (long t = from; t + kWindow <= to; t += kWindow) {
      const double e_in = energy(f.x, t, t + kWindow);
      if (e_in / kWindow < 1e-5) continue;
      out.push_back(10 * std::log10(energy(y, t + delay, t + delay + kWindow) / e_in));
    }
  }
  return out;
}

double worst_tenth(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 10];
}

// The keystroke path takes sharp speech onsets for keystrokes. With the built-in block the
// npm groups multiply the onset ratio of pulse bin 0 or 1 (0 to 560 Hz) with that of pulse bin
// 22 (13 to 18 kHz); speech leaves bin 22 at the room noise, whose ratio stays near 1, so the
// product is in effect the low band's onset ratio alone and a voiced onset that rises 18 dB
// within a few milliseconds passes the threshold of 15 dB + 3 dB. The held npm peak then pulls
// the gain to its floor of 0, and the gain climbs back at the 300 ms rise rate below -20 dB:
// the first tens of milliseconds of the syllable are lost. That is what the pulse suppressor
// computes with the block's stated values; the test pins the figure and shows that the npm
// detection alone causes it.
TEST(KeystrokeReduction, SharpSpeechOnsetsAreTakenForKeystrokesByTheNpmGroups) {
  const Fixture f = make_syllables();
  const long framing = knc_prefill(kL);
  const long key_delay = 384;
  const std::vector<double> off = window_changes(f, process(f, 0, 0), framing);
  const std::vector<double> on = window_changes(f, process(f, 1, 0), framing + key_delay);
  ASSERT_GE(off.size(), 100u);
  ASSERT_EQ(on.size(), off.size());
  // Key reduction off leaves every window as it came in (the 50 Hz high-pass aside); on, one
  // window in ten loses about 32 dB.
  EXPECT_NEAR(worst_tenth(off), 0.0, 0.5);
  EXPECT_NEAR(worst_tenth(off) - worst_tenth(on), 31.8, 3.0) << "key on: " << worst_tenth(on);

  // The same block with the npm thresholds out of reach: the loss is gone.
  KncBlock no_npm = builtin_block();
  for (float& th : no_npm.pulse.pulse_sup.min_npm_det) th = INFINITY;
  const std::vector<double> quiet = window_changes(f, process(f, 1, 0, no_npm), framing + key_delay);
  EXPECT_LT(worst_tenth(off) - worst_tenth(quiet), 3.0) << "without npm: " << worst_tenth(quiet);
}

}  // namespace keystroke_test
}  // namespace soundry::dsp
