#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

#include "ai_test_support.h"
#include "soundry/ai/high_pass.h"

namespace soundry::ai {
namespace {

using testing::db;
using testing::measure;
using testing::sine;

using Filter = void (*)(std::size_t, float*, float*);

// The steady-state gain of a filter at one frequency, after `settle` seconds.
double gain_at(Filter f, std::size_t state_size, double freq, double rate) {
    const std::size_t n = static_cast<std::size_t>(rate * 3.0);
    std::vector<float> x = sine(freq, rate, n, 0.5);
    std::vector<float> state(state_size, 0.0f);
    f(n, x.data(), state.data());
    // The last two seconds hold a whole number of periods at every tested frequency.
    return measure(x, freq, rate, n - static_cast<std::size_t>(2 * rate), n).amplitude / 0.5;
}

// Filter B has a zero at 0 Hz; filter A, an even-order elliptic design, has its zeros at
// 29.2 and 65.6 Hz and holds 0 Hz in its stopband (the table's single-precision values give
// about -42 dB there).
TEST(HighPass, ConstantInputDecays) {
    for (auto [f, size, rate, limit] :
         {std::tuple{Filter(HighPassA), kHighPassAState, 16000.0, 0.8f * 0.0126f},
          std::tuple{Filter(HighPassB), kHighPassBState, 48000.0, 1e-4f}}) {
        std::vector<float> x(static_cast<std::size_t>(rate * 4), 0.8f);
        std::vector<float> state(size, 0.0f);
        f(x.size(), x.data(), state.data());
        for (std::size_t i = x.size() - 100; i < x.size(); ++i)
            EXPECT_LE(std::fabs(x[i]), limit) << i;
    }
}

TEST(HighPass, FilterAKeepsSpeechAndRemovesRumbleAt16k) {
    const double pass = db(gain_at(HighPassA, kHighPassAState, 1000.0, 16000.0));
    EXPECT_LE(pass, 0.01);
    EXPECT_GE(pass, -0.5);
    EXPECT_LE(db(gain_at(HighPassA, kHighPassAState, 50.0, 16000.0)), -38.0);
    for (double f : {20.0, 29.2, 40.0, 65.6, 71.0})
        EXPECT_LE(db(gain_at(HighPassA, kHighPassAState, f, 16000.0)), -38.0) << f;
}

TEST(HighPass, FilterBAt48kIsAtLeast47_6dBDownBelow70Hz) {
    for (double f : {10.0, 25.0, 45.6, 50.0, 60.0, 67.5, 69.0})
        EXPECT_LE(db(gain_at(HighPassB, kHighPassBState, f, 48000.0)), -47.6) << f;
    const double pass = db(gain_at(HighPassB, kHighPassBState, 1000.0, 48000.0));
    EXPECT_LE(pass, 0.01);
    EXPECT_GE(pass, -0.5);
}

TEST(HighPass, TwoCallsWithTheStateCarriedEqualOne) {
    for (auto [f, size] : {std::pair{Filter(HighPassA), kHighPassAState},
                           std::pair{Filter(HighPassB), kHighPassBState}}) {
        std::vector<float> whole = sine(440.0, 16000.0, 320, 0.7);
        for (std::size_t i = 0; i < whole.size(); ++i) whole[i] += 0.1f;  // a DC step as well
        std::vector<float> halves = whole;
        std::vector<float> s1(size, 0.0f), s2(size, 0.0f);
        f(320, whole.data(), s1.data());
        f(160, halves.data(), s2.data());
        f(160, halves.data() + 160, s2.data());
        EXPECT_EQ(0, std::memcmp(whole.data(), halves.data(), 320 * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(s1.data(), s2.data(), size * sizeof(float)));
        std::vector<float> untouched = s1;
        f(0, whole.data(), s1.data());
        EXPECT_EQ(untouched, s1);
    }
}

}  // namespace
}  // namespace soundry::ai
