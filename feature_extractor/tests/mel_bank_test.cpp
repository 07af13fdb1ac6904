/*
 * Checks the mel filter bank that turns a power spectrum into band energies. The tests compare its
 * stored runs of triangle weights with worked numbers and with triangles recomputed in double
 * precision. They then cover the option combinations the constructor refuses, the frequency warp
 * applied to triangle edges, and the energies computed from the runs, with and without HTK mode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "feature_extractor/mel_bank.h"
#include "reference.h"

namespace {

TEST(MelBank, DefaultBankMatchesTheWorkedExample) {
    const MelBank bank{FeatureOptions{}};
    ASSERT_EQ(bank.bins().size(), 23u);
    EXPECT_EQ(bank.fftBins(), 256);

    const auto& first = bank.bins()[0];
    EXPECT_EQ(first.firstIndex, 1);
    // These follow from 24 equal mel steps between 20 and 8000 Hz, about 117.01 mel each. FFT bin
    // 1 at 31.25 Hz is 49.22 mel and the left edge is 31.75, so its weight is (49.22 − 31.75) /
    // 117.01 ≈ 0.149.
    const std::vector<float> expected{0.149f, 0.552f, 0.939f, 0.689f, 0.331f};
    ASSERT_EQ(first.weights.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(first.weights[i], expected[i], 1e-3) << i;
    EXPECT_NEAR(bank.centreFrequencies()[0], 98.77, 0.01);

    // Neighbouring triangles overlap: this one starts at the first one's centre, 98.77 Hz, so its
    // first FFT bin is 4 (125 Hz) while the first run continues to 5.
    EXPECT_EQ(bank.bins()[1].firstIndex, 4);
    EXPECT_EQ(bank.bins()[1].weights.size(), 6u);

    const auto& last = bank.bins()[22];
    EXPECT_EQ(last.firstIndex, 204);
    // 204 + 52 = 256, so the run ends at index 255 and the Nyquist bin carries no weight.
    EXPECT_EQ(last.weights.size(), 52u);
    EXPECT_NEAR(bank.centreFrequencies()[22], 7142.0, 1.0);
}

TEST(MelBank, EveryWeightIsTheTriangleAtItsFftBin) {
    // Triangles from the formulas in double precision, for a bank with the top cut at 7600 Hz.
    FeatureOptions options;
    options.highFreq = -400.0f;
    options.numMelBins = 40;
    const MelBank bank(options);
    const double melLow = reference::mel(20.0), melHigh = reference::mel(7600.0);
    // 40 triangles need 42 evenly spaced edges, which is 41 steps. Each triangle spans two steps
    // and shares one with its neighbour.
    const double delta = (melHigh - melLow) / 41.0;
    for (int b = 0; b < 40; ++b) {
        const double left = melLow + b * delta, centre = left + delta, right = centre + delta;
        const auto& bin = bank.bins()[b];
        for (int i = 0; i < 256; ++i) {
            const double m = reference::mel(i * 31.25);
            double expected = 0.0;
            if (m > left && m < right)
                expected = m <= centre ? (m - left) / delta : (right - m) / delta;
            // Indexes outside the stored run count as weight zero. Scanning all 256 FFT bins
            // catches a run that is shifted, too short or too long, not just wrong values inside
            // it.
            const int at = i - bin.firstIndex;
            const double actual =
                at >= 0 && at < static_cast<int>(bin.weights.size()) ? bin.weights[at] : 0.0;
            EXPECT_NEAR(actual, expected, 2e-4) << "bin " << b << ", FFT bin " << i;
        }
    }
    // The last centre lies one step below the upper edge; the expression is the inverse of
    // reference::mel.
    EXPECT_NEAR(bank.centreFrequencies()[39], 700.0 * (std::exp((melHigh - delta) / 1127.0) - 1.0),
                0.05);
}

TEST(MelBank, RefusesWhatDoesNotFit) {
    // Each case starts from fresh default options and changes only what it tests, so the cases
    // cannot influence one another.
    const auto refusal = [](auto change) {
        FeatureOptions options;
        change(options);
        return errorText([&] { MelBank bank(options); });
    };
    EXPECT_EQ(refusal([](FeatureOptions& o) { o.numMelBins = 2; }),
              "Error: Must have at least 3 mel bins");
    EXPECT_EQ(refusal([](FeatureOptions& o) { o.highFreq = 8001.0f; }),
              "Bad values in options: low-freq 20 and high-freq 8001 vs. nyquist 8000");
    // The default upper limit resolves to the Nyquist frequency, 8000 Hz, so this makes the band
    // empty. Equal limits are refused too.
    EXPECT_EQ(refusal([](FeatureOptions& o) { o.lowFreq = 8000.0f; }),
              "Bad values in options: low-freq 8000 and high-freq 8000 vs. nyquist 8000");
    // A negative high-freq is an offset below the Nyquist frequency.
    EXPECT_EQ(refusal([](FeatureOptions& o) {
                  o.lowFreq = 7600.0f;
                  o.highFreq = -400.0f;
              }),
              "Bad values in options: low-freq 7600 and high-freq 7600 vs. nyquist 8000");
    // vtln-high −500 is 7500 Hz, which is not below high-freq 7000.
    EXPECT_EQ(refusal([](FeatureOptions& o) {
                  o.vtlnWarp = 1.1f;
                  o.highFreq = 7000.0f;
              }),
              "Bad values in options: vtln-low 100 and vtln-high 7500, versus low-freq 20 and "
              "high-freq 7000");
    // Triangles narrower than the FFT bins.
    EXPECT_EQ(refusal([](FeatureOptions& o) {
                  // FFT bins lie 31.25 Hz apart, at 31.25 and 62.5 here, so no bin falls between
                  // 40 and 60 Hz and the first triangle is already empty.
                  o.lowFreq = 40.0f;
                  o.highFreq = 60.0f;
              }),
              "Error: mel bin 0 holds no FFT bin (too many mel bins for the FFT length or the "
              "frequency range)");

    const auto accepted = [](auto change) {
        FeatureOptions options;
        change(options);
        return MelBank(options).bins().size();
    };
    EXPECT_EQ(accepted([](FeatureOptions& o) { o.numMelBins = 3; }), 3u);
    // Without a warp the VTLN cutoffs are not looked at.
    EXPECT_EQ(accepted([](FeatureOptions& o) {
                  o.vtlnLow = 9000.0f;
                  o.vtlnHigh = 5.0f;
              }),
              23u);
}

TEST(MelBank, WarpIsContinuousAndScalesTheMiddleBand) {
    const float low = 20.0f, high = 8000.0f, vl = 100.0f, vh = 7500.0f;
    for (const float w : {0.8f, 1.0f, 1.2f}) {
        // The bends of the piecewise linear warp. For w = 1.2 they are 120 and 7500 Hz, for w =
        // 0.8 they are 100 and 6000 Hz, so after division by w both stay within [vl, vh].
        const float l = vl * std::max(1.0f, w), h = vh * std::min(1.0f, w);
        EXPECT_FLOAT_EQ(warpHz(vl, vh, low, high, w, low), low) << w;
        EXPECT_NEAR(warpHz(vl, vh, low, high, w, high), high, 1e-3) << w;
        for (const float at : {l, h}) {
            // nextafter gives the closest float below the bend, which puts the two calls on
            // adjacent pieces; a jump between the pieces would exceed the tolerance.
            EXPECT_NEAR(warpHz(vl, vh, low, high, w, std::nextafter(at, 0.0f)),
                        warpHz(vl, vh, low, high, w, at), 1e-2)
                << w << " at " << at;
        }
        // These frequencies lie between the bends for every tested w, where the warp is a plain
        // division: 4000 Hz at 0.8 becomes 5000 Hz.
        for (const float f : {500.0f, 1000.0f, 4000.0f})
            EXPECT_NEAR(warpHz(vl, vh, low, high, w, f), f / w, 1e-3) << w << " at " << f;
        // Outside [low, high] nothing moves.
        EXPECT_EQ(warpHz(vl, vh, low, high, w, 10.0f), 10.0f);
        EXPECT_EQ(warpHz(vl, vh, low, high, w, 9000.0f), 9000.0f);
    }
    EXPECT_NEAR(warpHz(vl, vh, low, high, 1.2f, vl * 1.2f), vl, 1e-3);
    EXPECT_NEAR(warpMel(vl, vh, low, high, 1.0f, hzToMel(3000.0f)), hzToMel(3000.0f), 1e-3);
}

TEST(MelBank, EnergiesSumTheRunsAndHtkModeFloorsThemAtOne) {
    FeatureOptions options;
    const MelBank plain(options);
    // Indexes 1 and 5 are the two ends of the first run, so the expected energy is 2·0.149 + 0.331
    // = 0.629. The output starts at −1 so that an unwritten entry shows.
    std::vector<float> power(257, 0.0f);
    power[1] = 2.0f;
    power[5] = 1.0f;
    std::vector<float> out(23, -1.0f);
    plain.computeEnergies(power, out);
    EXPECT_NEAR(out[0], 2.0f * 0.149f + 1.0f * 0.331f, 2e-3);
    EXPECT_EQ(out[22], 0.0f);

    options.htkMode = true;
    const MelBank htk(options);
    // With the lower limit at 20 Hz, HTK mode clears the first weight of the first bin. With the
    // limit at 0 Hz, checked below, that weight stays.
    EXPECT_EQ(htk.bins()[0].weights[0], 0.0f);
    htk.computeEnergies(power, out);
    // This band's energy is zero without the floor; at 1 its logarithm would be 0.
    EXPECT_EQ(out[22], 1.0f);
    options.lowFreq = 0.0f;
    EXPECT_GT(MelBank(options).bins()[0].weights[0], 0.0f);

    // Each call breaks one requirement only: 100 spectrum values are fewer than 256, and 22
    // outputs fewer than 23. The 257-value spectrum is accepted, its last entry being surplus.
    std::vector<float> shortPower(100), noRoom(22);
    EXPECT_EQ(errorText([&] { plain.computeEnergies(shortPower, out); }),
              "Error: computeEnergies needs 256 spectrum values and room for 23 energies (given "
              "100 and 23)");
    EXPECT_EQ(errorText([&] { plain.computeEnergies(power, noRoom); }),
              "Error: computeEnergies needs 256 spectrum values and room for 23 energies (given "
              "257 and 22)");
}

}  // namespace
