/*
 * Tests the feature pipeline against a double-precision reference and against values worked out by
 * hand. Most cases go through featuresOf, which feeds samples to FrameData, advances frame by
 * frame and lets one FeatureExtractor compute each result; later ones call the individual steps
 * directly. Dither is turned off wherever exact values matter, because it adds pseudo-random
 * noise. The refusal tests compare whole error messages, so changing a wording in the library
 * means changing it here too.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "e2easr_model/frame_data.h"
#include "e2easr_model/input.h"
#include "feature_extractor/fbank.h"
#include "reference.h"

namespace {

constexpr double kLogEpsilon = -15.942385152878742;  // ln(2^-23)

FeatureOptions quiet() {
    FeatureOptions options;
    options.dither = 0.0f;
    return options;
}

// Every frame's features for `samples`, as a stream would produce them.
std::vector<std::vector<float>> featuresOf(const std::vector<short>& samples,
                                           const FeatureOptions& options) {
    // FrameData keeps working from this object through the pointer, so the input must outlive it.
    // One extractor serves all frames, which also exercises the reuse of its buffers.
    BufferMemory input;
    input.samples = samples;
    FrameData frames(options, &input);
    FeatureExtractor extractor(options);
    std::vector<std::vector<float>> result;
    while (frames.advance()) result.push_back(extractor.compute(frames));
    return result;
}

struct Fixture {
    const char* name;
    std::vector<short> samples;
};

std::vector<Fixture> fixtures() {
    return {{"chirp plus noise", reference::chirpWithNoise(4000, 35)},
            {"sine", reference::sine(2000, 440.0, 10000.0)}};
}

// Without rounding the 400-sample window goes through the mixed-radix transform; with it the
// window is padded to 512 and takes the split-radix one. The reference must use the same length,
// because the bin spacing changes the filter weights.
TEST(FilterBank, MatchesTheDoubleReferenceForBothFftFamilies) {
    for (const bool roundUp : {false, true}) {
        FeatureOptions options = quiet();
        options.roundToPowerOfTwo = roundUp;
        reference::FbankSettings settings;
        settings.fftLength = roundUp ? 512 : 400;
        for (const auto& fixture : fixtures()) {
            const auto frames = featuresOf(fixture.samples, options);
            // Gives 23 frames for the 4000 samples of the first fixture and 11 for the 2000 of the
            // second.
            ASSERT_EQ(frames.size(), (fixture.samples.size() - 400) / 160 + 1);
            for (std::size_t f = 0; f < frames.size(); ++f) {
                const auto expected =
                    reference::fbankFrame(reference::asDouble(fixture.samples, 160 * f, 400), settings);
                reference::expectEnergiesNear(frames[f], expected.energies,
                                              std::string(fixture.name) + " frame " +
                                                  std::to_string(f) + " L " +
                                                  std::to_string(settings.fftLength));
            }
        }
    }
}

TEST(FilterBank, MagnitudesFeedTheBankWithoutUsePower) {
    FeatureOptions options = quiet();
    options.roundToPowerOfTwo = false;
    options.usePower = false;
    reference::FbankSettings settings;
    settings.usePower = false;
    const auto samples = reference::chirpWithNoise(1200, 7);
    const auto frames = featuresOf(samples, options);
    ASSERT_EQ(frames.size(), 6u);
    for (std::size_t f = 0; f < frames.size(); ++f)
        reference::expectEnergiesNear(
            frames[f],
            reference::fbankFrame(reference::asDouble(samples, 160 * f, 400), settings).energies,
            "frame " + std::to_string(f));
}

TEST(FilterBank, EnergyLayouts) {
    const auto samples = reference::chirpWithNoise(720, 3);
    const auto expected = reference::fbankFrame(reference::asDouble(samples, 0, 400), {});
    // energyAt and firstMel say where the energy and the first mel value sit: energy leads by
    // default, and follows the 23 mel values at index 23 when htkCompat is set.
    struct Case {
        bool htkCompat, rawEnergy;
        std::size_t energyAt, firstMel;
        double energy;
    };
    // rawEnergy selects whether the energy is measured before or after windowing, so each layout
    // is tried with both reference values.
    const Case cases[] = {{false, true, 0, 1, expected.rawLogEnergy},
                          {true, true, 23, 0, expected.rawLogEnergy},
                          {false, false, 0, 1, expected.windowedLogEnergy},
                          {true, false, 23, 0, expected.windowedLogEnergy}};
    FeatureOptions plain = quiet();
    plain.roundToPowerOfTwo = false;
    const auto mels = featuresOf(samples, plain).front();
    for (const Case& c : cases) {
        FeatureOptions options = plain;
        options.useEnergy = true;
        options.htkCompat = c.htkCompat;
        options.rawEnergy = c.rawEnergy;
        const auto features = featuresOf(samples, options).front();
        ASSERT_EQ(features.size(), 24u);
        EXPECT_NEAR(features[c.energyAt], c.energy, 1e-4) << c.htkCompat << c.rawEnergy;
        // Equality is exact because turning the energy on must move the mel values without
        // recomputing them differently.
        for (std::size_t b = 0; b < 23; ++b) EXPECT_EQ(features[c.firstMel + b], mels[b]);
    }
}

TEST(FilterBank, SilenceIsFlooredAndTheEnergyFloorRaisesTheEnergy) {
    const std::vector<short> silence(560, 0);
    FeatureOptions options = quiet();
    options.useEnergy = true;
    // A floor of 0 leaves only the epsilon under the logarithm. A floor of 2.5 lifts the energy in
    // slot 0 to ln 2.5, about 0.916, while the mel values must stay at the epsilon level.
    for (const float floor : {0.0f, 2.5f}) {
        options.energyFloor = floor;
        const auto features = featuresOf(silence, options);
        ASSERT_EQ(features.size(), 2u);
        for (const auto& frame : features) {
            EXPECT_NEAR(frame[0], floor > 0 ? std::log(2.5) : kLogEpsilon, 1e-5);
            for (std::size_t b = 1; b < frame.size(); ++b) EXPECT_NEAR(frame[b], kLogEpsilon, 1e-5);
        }
    }
}

TEST(FilterBank, LinearEnergiesAndTheMeanOfTheVector) {
    const auto samples = reference::sine(400, 1000.0, 3000.0);
    FeatureOptions options = quiet();
    const auto logs = featuresOf(samples, options).front();
    options.useLogFbank = false;
    const auto linear = featuresOf(samples, options).front();
    // The linear values carry no floor, so the test applies FLT_EPSILON itself before taking the
    // logarithm to match the log output.
    for (std::size_t b = 0; b < 23; ++b)
        EXPECT_NEAR(std::log(std::max(linear[b], FLT_EPSILON)), logs[b], 1e-5);

    options.useLogFbank = true;
    options.subtractMean = true;
    const auto centred = featuresOf(samples, options).front();
    double mean = 0.0;
    for (const float v : logs) mean += v;
    mean /= 23.0;
    // The mean is taken over the 23 log values of one frame, not over time, so each frame is
    // centred on its own.
    for (std::size_t b = 0; b < 23; ++b) EXPECT_NEAR(centred[b], logs[b] - mean, 1e-4) << b;
}

TEST(FrameSteps, PreparedFrame) {
    std::vector<short> samples(400);
    for (int i = 0; i < 400; ++i) samples[i] = static_cast<short>(100 + (i % 7) * 30);
    BufferMemory input;
    input.samples = samples;

    FeatureOptions options = quiet();
    // A coefficient of 1 turns pre-emphasis into a plain difference, and the rectangular window
    // with no offset removal leaves it unchanged, so each output can be checked exactly. The first
    // sample has no predecessor and is reduced by itself, giving 0.
    options.preemphasisCoefficient = 1.0f;
    options.removeDcOffset = false;
    options.windowType = "rectangle";
    FrameData frames(options, &input);
    ASSERT_TRUE(frames.advance());
    std::vector<float> frame;
    float energy = 0.0f;
    frames.getPreparedFrame(frame, &energy);
    ASSERT_EQ(frame.size(), 512u);
    EXPECT_EQ(frame[0], 0.0f);
    for (int i = 1; i < 400; ++i) EXPECT_EQ(frame[i], samples[i] - samples[i - 1]) << i;
    // The window of 400 samples is padded with zeros up to the FFT length of 512.
    for (int i = 400; i < 512; ++i) EXPECT_EQ(frame[i], 0.0f);
    double sum = 0.0;
    // The expected energy uses the original samples, which shows that it is measured before
    // pre-emphasis changes them.
    for (const short s : samples) sum += double(s) * s;
    EXPECT_NEAR(energy, std::log(sum), 1e-5);

    std::vector<float> wrong(399);
    EXPECT_EQ(errorText([&] { prepareFrame(frames, wrong, nullptr); }),
              "Error: 入力データサイズ(399)が窓幅(400)に適合しない.");
}

TEST(FrameSteps, ExtractorRefusesAnUnreadFrameAndStaysUsable) {
    BufferMemory input;
    FeatureOptions options = quiet();
    FrameData frames(options, &input);
    FeatureExtractor extractor(options);
    EXPECT_EQ(errorText([&] { extractor.compute(frames); }),
              "Error: 入力データが正しく読み込めていない.");
    // The same input, frames and extractor go on after the refusal: once samples arrive, advance
    // succeeds and compute returns the usual 23 values.
    input.samples.assign(400, 5);
    ASSERT_TRUE(frames.advance());
    EXPECT_EQ(extractor.compute(frames).size(), 23u);

    // The features are computed from a frame already padded to the FFT length, so the bare window
    // of 400 is refused where 512 is needed.
    std::vector<float> features, tooShort(400);
    FbankExtractor core(&options);
    EXPECT_EQ(errorText([&] { core.computeFeatures(features, tooShort, 0.0f); }),
              "Error: 入力データサイズ(400)がFFT長(512)に適合しない.");
}

TEST(FrameSteps, ConstructionRefusesWhatCannotBeTransformed) {
    // Starts from fresh options for each change, so one case cannot affect the next.
    const auto refusal = [](auto change) {
        FeatureOptions options = quiet();
        change(options);
        return errorText([&] { FeatureExtractor extractor(options); });
    };
    // At 16 samples per millisecond, 0.125 ms is 2 samples. The real transform halves that to a
    // single complex point, which the split-radix constructor refuses.
    EXPECT_EQ(refusal([](FeatureOptions& o) { o.frameLength = 0.125f; }),
              "SplitRadixComplexFft called with invalid number of points 1");
    // 25.0625 ms is 401 samples. Without rounding the FFT length is odd too, and the real
    // transform cannot pair its values.
    EXPECT_EQ(refusal([](FeatureOptions& o) {
                  o.roundToPowerOfTwo = false;
                  o.frameLength = 25.0625f;
              }),
              "Error: realFftAnyLength called with an odd number of values (401)");
    EXPECT_EQ(refusal([](FeatureOptions& o) { o.numMelBins = 2; }),
              "Error: Must have at least 3 mel bins");
    // Checked at compile time: copying or moving an extractor must stay impossible.
    static_assert(!std::is_copy_constructible_v<FeatureExtractor>);
    static_assert(!std::is_move_constructible_v<FeatureExtractor>);
}

TEST(Dither, FirstDrawsOfAFreshThread) {
    std::vector<int> draws;
    std::vector<float> frame(3, 0.0f);
    // A new thread begins the generator's sequence afresh, so the draws do not depend on which
    // tests ran before. Joining first makes the results ready to read.
    std::thread([&] {
        for (int i = 0; i < 3; ++i) draws.push_back(ditherDraw());
    }).join();
    std::thread([&] { addDither(frame, 2.0f); }).join();
    EXPECT_EQ(draws, (std::vector<int>{41, 18467, 6334}));
    // The frame starts at zero, so what remains is the noise alone, scaled by the dither value of
    // 2.
    EXPECT_NEAR(frame[0], 2.0 * 0.373361, 2e-6);
    EXPECT_NE(frame[1], 0.0f);

    // A uniform value lies in (0, 1]: (r + 1) / 32769.
    float u = 0.0f;
    std::thread([&] { u = uniformSample(); }).join();
    // The first draw is 41, hence (41 + 1) / 32769. Adding 1 keeps the value above zero.
    EXPECT_FLOAT_EQ(u, 42.0f / 32769.0f);
}

TEST(VectorSteps, PreemphasisAndPowerSpectrum) {
    std::vector<float> x{4, 2, 1};
    applyPreemphasis(x, 0.5f);
    // Each sample loses half of its original predecessor: 2 - 2 and 1 - 1 give 0, and the first
    // becomes 4 - 2. Using the already changed neighbour would give 1 in the middle instead.
    EXPECT_EQ(x, (std::vector<float>{2, 0, 0}));

    std::vector<float> packed{3, 4, 1, 2, 5, 6};  // DC 3, Nyquist 4, X1 = 1+2i, X2 = 5+6i
    // Six packed values become four bins in the same buffer: 9, then 1 + 4 = 5, then 25 + 36 = 61,
    // then Nyquist's 16. Slot 1 holds Nyquist on entry and receives the power of X1, so Nyquist
    // has to be read before that write.
    powerSpectrumInPlace(packed);
    EXPECT_EQ(packed[0], 9.0f);
    EXPECT_EQ(packed[1], 5.0f);
    EXPECT_EQ(packed[2], 61.0f);
    EXPECT_EQ(packed[3], 16.0f);
}

}  // namespace
