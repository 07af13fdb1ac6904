/*
 * Checks how FrameData cuts a sample queue into overlapping windows and how makeAnalysisWindow
 * computes the weights for them. advance pulls samples from the input until a window is complete,
 * and getFrame then copies that window out as floats. With the default options a window has 400
 * samples and moves on by 160. The window tests compare small cases against values worked out by
 * hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "e2easr_model/frame_data.h"
#include "e2easr_model/input.h"
#include "error_text.h"

namespace frame_data_test {

namespace {

// Neighbouring values differ by one, so a frame taken from a wrong offset cannot match the
// expected one.
std::vector<short> ramp(std::size_t count) {
    std::vector<short> samples(count);
    std::iota(samples.begin(), samples.end(), short{-300});
    return samples;
}

TEST(FrameData, FirstFrameWaitsForAWholeWindow) {
    BufferMemory input;
    const auto samples = ramp(400);
    input.samples.assign(samples.begin(), samples.begin() + 399);
    FrameData frames(FeatureOptions{}, &input);
    EXPECT_EQ(frames.windowSize(), 400);
    EXPECT_EQ(frames.windowShift(), 160);
    EXPECT_FALSE(frames.advance());
    // A failed advance keeps what it has read, so the single sample pushed next is enough to
    // complete the window.
    EXPECT_EQ(frames.samples().size(), 399u);
    EXPECT_EQ(frames.framesRead(), 0);

    input.samples.push_back(samples[399]);
    EXPECT_TRUE(frames.advance());
    // The two old values must vanish: getFrame replaces the vector's content and does not append
    // to it.
    std::vector<float> frame{1.0f, 2.0f};
    frames.getFrame(frame);
    EXPECT_EQ(frame, std::vector<float>(samples.begin(), samples.end()));
}

TEST(FrameData, FramesShiftThroughTheInputAndStopAtItsEnd) {
    BufferMemory input;
    // These 880 samples hold exactly four windows; the last one, k = 3, covers samples 480 to 879.
    const auto samples = ramp(400 + 3 * 160);
    input.samples = samples;
    FrameData frames(FeatureOptions{}, &input);
    std::vector<float> frame;
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(frames.advance()) << k;
        frames.getFrame(frame);
        EXPECT_EQ(frame, std::vector<float>(samples.begin() + 160 * k, samples.begin() + 160 * k + 400))
            << k;
    }
    EXPECT_FALSE(frames.advance());
    EXPECT_EQ(frames.framesRead(), 4);
}

TEST(FrameData, GetFrameRefusesAnUnreadWindow) {
    BufferMemory input;
    FrameData frames(FeatureOptions{}, &input);
    std::vector<float> frame;
    EXPECT_EQ(errorText([&] { frames.getFrame(frame); }),
              "Error: 入力データが正しく読み込めていない.");
}

TEST(FrameData, SnipEdgesFalseIsRefusedAtEveryAdvance) {
    BufferMemory input;
    input.samples = ramp(1000);
    FeatureOptions options;
    options.snipEdges = false;
    FrameData frames(options, &input);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(errorText([&] { frames.advance(); }), "Error: 未実装 snip_edged=false.");
    // The refusal comes before any read, so the queue still holds all its samples after two
    // attempts.
    EXPECT_EQ(input.samples.size(), 1000u);
}

TEST(AnalysisWindow, ClosedFormsOnFivePoints) {
    // 1000 Hz and 5 ms: W = 5, a = π/2.
    const double s = std::sqrt(0.5), p = std::pow(0.5, 0.85);
    struct Case {
        const char* type;
        std::vector<double> values;
    };
    const Case cases[] = {{"hanning", {0, 0.5, 1, 0.5, 0}},
                          {"hamming", {0.08, 0.54, 1, 0.54, 0.08}},
                          {"sine", {0, s, 1, s, 0}},
                          {"povey", {0, p, 1, p, 0}},
                          {"rectangle", {1, 1, 1, 1, 1}},
                          {"rectangular", {1, 1, 1, 1, 1}},
                          {"blackman", {0, 0.34, 1, 0.34, 0}}};
    for (const Case& c : cases) {
        FeatureOptions options;
        options.sampleFrequency = 1000.0f;
        options.frameLength = 5.0f;
        options.windowType = c.type;
        const auto window = makeAnalysisWindow(options);
        ASSERT_EQ(window.size(), 5u) << c.type;
        for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(window[i], c.values[i], 1e-6) << c.type << i;
    }
    FeatureOptions options;
    options.windowType = "blackman";
    options.blackmanCoeff = 0.5f;
    options.sampleFrequency = 1000.0f;
    options.frameLength = 5.0f;
    // At this point the cosines are 0 and -1, so the weight is c - (0.5 - c) = 2c - 0.5. A
    // coefficient of 0.5 gives 0.5, while the 0.34 in the table corresponds to 0.42.
    EXPECT_NEAR(makeAnalysisWindow(options)[1], 0.5, 1e-6);
}

TEST(AnalysisWindow, UnknownNameIsRefusedUnlessTheWindowIsEmpty) {
    FeatureOptions options;
    options.windowType = "kaiser";
    BufferMemory input;
    EXPECT_EQ(errorText([&] { FrameData frames(options, &input); }),
              "Error: window_typeの設定値が不正(kaiser).");
    // With no points to compute, the unknown name goes unnoticed and the result is an empty window
    // instead of an error.
    options.frameLength = 0.0f;
    EXPECT_TRUE(makeAnalysisWindow(options).empty());
}

}  // namespace

}  // namespace frame_data_test
