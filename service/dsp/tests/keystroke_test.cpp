// Keystroke reduction on a synthetic recording: speech-like harmonic bursts and keystroke
// clicks at known times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "soundry/dsp/engine.h"
#include "soundry/dsp/param_block.h"

namespace soundry::dsp {
namespace keystroke_test {

constexpr int kRate = 48000;
constexpr int kL = 480;

struct Fixture {
    std::vector<float> x;
    std::vector<long> clicks;                   // click onsets (samples)
    std::vector<std::pair<long, long>> speech;  // speech-only windows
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
            for (int k = 0; k < 10; ++k)
                high += std::sin(2 * M_PI * (13000.0 + 500.0 * k) * t / kRate + k * 1.7);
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

// The npm groups of both forms' shipped blocks with the per-bin floor switched off: the product
// alone decides, as the groups were first laid out.
template <class Block>
std::unique_ptr<Block> product_alone(const Block& shipped) {
    auto b = std::make_unique<Block>(shipped);
    b->pulse.pulse_sup.npm_bin_floor = -1;
    return b;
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
// computes with the block's stated values when the groups' product alone decides (the per-bin
// floor switched off); the test pins the figure and shows that the npm detection alone causes it.
TEST(KeystrokeReduction, SharpSpeechOnsetsAreTakenForKeystrokesByTheNpmGroups) {
    const Fixture f = make_syllables();
    const long framing = knc_prefill(kL);
    const long key_delay = 384;
    const std::vector<double> off = window_changes(f, process(f, 0, 0), framing);
    const std::vector<double> on =
        window_changes(f, process(f, 1, 0, *product_alone(builtin_block())), framing + key_delay);
    ASSERT_GE(off.size(), 100u);
    ASSERT_EQ(on.size(), off.size());
    // Key reduction off leaves every window as it came in (the 50 Hz high-pass aside); on, one
    // window in ten loses about 32 dB.
    EXPECT_NEAR(worst_tenth(off), 0.0, 0.5);
    EXPECT_NEAR(worst_tenth(off) - worst_tenth(on), 31.8, 3.0) << "key on: " << worst_tenth(on);

    // The same block with the npm thresholds out of reach: the loss is gone.
    KncBlock no_npm = builtin_block();
    for (float& th : no_npm.pulse.pulse_sup.min_npm_det) th = INFINITY;
    const std::vector<double> quiet =
        window_changes(f, process(f, 1, 0, no_npm), framing + key_delay);
    EXPECT_LT(worst_tenth(off) - worst_tenth(quiet), 3.0) << "without npm: " << worst_tenth(quiet);
}

// ---- speech alone through both forms ----

// Form 2's shipped block.
const BfKncBlock& shipped_bf_block() {
    static const std::unique_ptr<BfKncBlock> block = [] {
        auto b = std::make_unique<BfKncBlock>();
        EXPECT_EQ(build_block(*b, std::string(SOUNDRY_DSP_DATA_DIR) + "/bf_knc.par"), 0);
        return b;
    }();
    return *block;
}

// Runs the fixture through form 2, the same signal at both microphones; microphone 0's output.
std::vector<float> process_bf(const Fixture& f, std::uint16_t key, std::uint16_t noise,
                              const BfKncBlock& block) {
    CBeamFormingKeyCancel e;
    EXPECT_EQ(e.Open(&block, 48000, 2, kL), kKncOk);
    e.SetKeyReductionActive(key);
    e.SetNoiseReductionActive(noise);
    std::vector<float> y(f.x.size(), 0.0f), buf(2 * kL);
    for (std::size_t s = 0; s + kL <= f.x.size(); s += kL) {
        for (int i = 0; i < kL; ++i) buf[2 * i] = buf[2 * i + 1] = f.x[s + i];
        e.Execute(buf.data());
        for (int i = 0; i < kL; ++i) y[s + i] = buf[2 * i];
    }
    return y;
}

// Speech synthesised by espeak-ng: two phrases ("The quick brown fox jumps over the lazy dog.",
// "Please type while I keep talking in the meeting.", at 150 words a minute), their silent ends
// cut, stored at 24 kHz as 16-bit little-endian samples through a 60 Hz high-pass (the
// synthesiser leaves a slow offset that would dominate its quiet stretches and that the chain's
// own 50 Hz high-pass takes out), doubled to 48 kHz, at -6 dB after 2 s of room noise.
Fixture make_espeak() {
    std::ifstream in(std::string(SOUNDRY_DSP_TEST_DATA_DIR) + "/espeak_phrases_24k.s16",
                     std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_GT(bytes.size(), 100000u);
    std::vector<double> half(bytes.size() / 2);
    for (std::size_t i = 0; i < half.size(); ++i) {
        half[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8) / 32768.0;
    }
    // Twice the rate: every second sample interpolated with a Blackman-windowed sinc.
    constexpr int kTaps = 32;
    std::vector<double> taps(kTaps);
    for (int j = 0; j < kTaps; ++j) {
        const double t = j - kTaps / 2 + 0.5;  // half-sample places
        const double w = 0.42 + 0.5 * std::cos(M_PI * t / (kTaps / 2)) +
                         0.08 * std::cos(2 * M_PI * t / (kTaps / 2));
        taps[j] = std::sin(M_PI * t) / (M_PI * t) * w;
    }
    const long start = 2L * kRate;
    std::mt19937 rng(93);
    Fixture f = room_noise(start + 2 * static_cast<long>(half.size()) + kRate / 2, rng);
    const long m = static_cast<long>(half.size());
    for (long i = 0; i < m; ++i) {
        double mid = 0.0;
        for (int j = 0; j < kTaps; ++j) {
            const long k = i + j - kTaps / 2 + 1;
            if (k >= 0 && k < m) mid += taps[j] * half[k];
        }
        f.x[start + 2 * i] += static_cast<float>(0.5 * half[i]);
        f.x[start + 2 * i + 1] += static_cast<float>(0.5 * mid);
    }
    f.speech.push_back({start, start + 2 * m});
    return f;
}

struct SpeechFigures {
    double median, worst_tenth, worst_tenth_off, share_over_6;
};

// Key reduction on against off, both with the noise reduction as given: the change of the
// fixture's 20 ms speech windows (median, worst tenth), the worst tenth with key reduction off,
// and the share of windows that key reduction takes down by more than 6 dB.
template <class Block>
SpeechFigures speech_figures(const Fixture& f, const Block& block, std::uint16_t noise) {
    std::vector<float> on, off;
    if constexpr (std::is_same_v<Block, KncBlock>) {
        on = process(f, 1, noise, block);
        off = process(f, 0, noise, block);
    } else {
        on = process_bf(f, 1, noise, block);
        off = process_bf(f, 0, noise, block);
    }
    const std::vector<double> a = window_changes(f, on, knc_lag(block, kL, true, noise != 0));
    const std::vector<double> b = window_changes(f, off, knc_lag(block, kL, false, noise != 0));
    EXPECT_EQ(a.size(), b.size());
    long over = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) over += a[i] - b[i] < -6.0;
    std::vector<double> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    return {sorted[sorted.size() / 2], worst_tenth(a), worst_tenth(b),
            static_cast<double>(over) / static_cast<double>(a.size())};
}

// Speech with nothing else, through both forms with the noise reduction off and on: with key
// reduction on, the worst tenth of the 20 ms windows stays within 3 dB of key reduction off and
// at most 3 % of the windows lose more than 6 dB to it. With the npm groups' product alone, the
// rise of the low band at every voiced onset counts as a keystroke: a fifth of the windows and
// more lose over 6 dB, the worst tenth about 20 to 30 dB.
TEST(KeystrokeReduction, SpeechStaysWholeInBothForms) {
    struct Case {
        const char* name;
        Fixture f;
    };
    const Case cases[] = {{"syllables", make_syllables()}, {"espeak-ng", make_espeak()}};
    const auto bf_alone = product_alone(shipped_bf_block());
    const auto knc_alone = product_alone(builtin_block());
    for (const Case& c : cases) {
        for (std::uint16_t noise : {0, 1}) {
            const SpeechFigures figures[2][2] = {{speech_figures(c.f, builtin_block(), noise),
                                                  speech_figures(c.f, *knc_alone, noise)},
                                                 {speech_figures(c.f, shipped_bf_block(), noise),
                                                  speech_figures(c.f, *bf_alone, noise)}};
            for (int form = 0; form < 2; ++form) {
                SCOPED_TRACE(::testing::Message()
                             << c.name << ", form " << form + 1 << ", noise reduction " << noise);
                const SpeechFigures& mended = figures[form][0];
                const SpeechFigures& alone = figures[form][1];
                EXPECT_LE(mended.worst_tenth_off - mended.worst_tenth, 3.0) << mended.worst_tenth;
                EXPECT_LE(mended.share_over_6, 0.03);
                EXPECT_GT(alone.worst_tenth_off - alone.worst_tenth, 15.0) << alone.worst_tenth;
                EXPECT_GT(alone.share_over_6, 0.15);
            }
        }
    }
}

// The smallest drop over all clicks of the click fixture (key reduction on against off), in dB.
template <class Block>
double least_click_drop(const Fixture& f, const Block& block) {
    std::vector<float> on, off;
    if constexpr (std::is_same_v<Block, KncBlock>) {
        on = process(f, 1, 0, block);
        off = process(f, 0, 0, block);
    } else {
        on = process_bf(f, 1, 0, block);
        off = process_bf(f, 0, 0, block);
    }
    const long lag_on = knc_lag(block, kL, true, false), lag_off = knc_lag(block, kL, false, false);
    double drop = 1e9;
    for (long c : f.clicks) {
        const double e_on = energy(on, c + lag_on, c + lag_on + 30 * 48);
        const double e_off = energy(off, c + lag_off, c + lag_off + 30 * 48);
        drop = std::min(drop, -10 * std::log10(e_on / e_off));
    }
    return drop;
}

// Broadband clicks raise both bins of each npm group together: they drop by 30 dB and more in
// both forms, with the floor as without it.
TEST(KeystrokeReduction, BroadbandClicksStillDropInBothForms) {
    const Fixture f = make_fixture();
    const double knc = least_click_drop(f, builtin_block());
    const double bf = least_click_drop(f, shipped_bf_block());
    EXPECT_GE(knc, 30.0);
    EXPECT_GE(bf, 30.0);
    EXPECT_NEAR(knc, least_click_drop(f, *product_alone(builtin_block())), 1.0);
    EXPECT_NEAR(bf, least_click_drop(f, *product_alone(shipped_bf_block())), 1.0);
}

}  // namespace keystroke_test
}  // namespace soundry::dsp
