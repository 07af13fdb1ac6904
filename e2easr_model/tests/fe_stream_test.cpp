/*
 * Exercises feature streams made by an FEManager, from setting options through createStream to the
 * nextFrame and getFeature pairs. The manager holds the options, while a stream holds its frames
 * and, unless the type is "none", an extractor. Samples come from an in-memory queue, and
 * getFeature is called here only after a nextFrame that returned true. The later tests pin down
 * which settings are refused at creation and which one fails only when a frame is requested.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "e2easr_model/fe_manager.h"
#include "e2easr_model/fe_stream.h"
#include "e2easr_model/input.h"
#include "error_text.h"

namespace fe_stream_test {

namespace {

// The caller may keep the returned pointer and refill the queue after a stream has been created on
// it.
std::shared_ptr<BufferMemory> inputOf(std::vector<short> samples) {
    auto input = std::make_shared<BufferMemory>();
    input->samples = std::move(samples);
    return input;
}

// The start state is fixed, so each run gets the same samples. The unsigned arithmetic wraps by
// definition, and the upper 16 bits of a 32-bit state cover the whole short range.
std::vector<short> noise(std::size_t count) {
    std::vector<short> samples(count);
    unsigned state = 12345;
    for (short& s : samples) {
        state = state * 1103515245u + 12345u;
        s = static_cast<short>((state >> 16) & 0xFFFF);
    }
    return samples;
}

TEST(FeatureStream, NoneReturnsEachSampleOnceInDeliveryOrder) {
    FEManager manager;
    manager.set<std::string>("feature-extractor-type", "none");
    std::vector<short> samples(1000);
    std::iota(samples.begin(), samples.end(), short{-500});
    samples[3] = -32768;
    auto input = inputOf(samples);
    const auto stream = manager.createStream(input);
    EXPECT_FALSE(stream->extractor);

    std::vector<float> joined;
    // The first frame yields a whole window of 400 samples, later ones only the 160 new ones, so
    // overlap is not repeated: 400 + 3 * 160 = 880 of the 1000 samples.
    const std::size_t sizes[] = {400, 160, 160, 160};
    for (const std::size_t size : sizes) {
        ASSERT_TRUE(manager.nextFrame(stream));
        const auto values = manager.getFeature(stream);
        EXPECT_EQ(values.size(), size);
        joined.insert(joined.end(), values.begin(), values.end());
    }
    EXPECT_EQ(joined, std::vector<float>(samples.begin(), samples.begin() + 880));
    EXPECT_EQ(joined[3], -32768.0f);

    // The last 120 samples are read by the failed attempt and come with the next frame.
    EXPECT_FALSE(manager.nextFrame(stream));
    // assign replaces the queue's content, which loses nothing because the failed attempt has
    // emptied it. The 120 samples held by the stream plus these 40 make exactly one shift of 160.
    input->samples.assign(40, 7);
    ASSERT_TRUE(manager.nextFrame(stream));
    const auto next = manager.getFeature(stream);
    ASSERT_EQ(next.size(), 160u);
    EXPECT_EQ(std::vector<float>(next.begin(), next.begin() + 120),
              std::vector<float>(samples.begin() + 880, samples.end()));
    EXPECT_EQ(next[159], 7.0f);
}

TEST(FeatureStream, LmfbAndDefaultGiveTheSameFeatures) {
    const auto samples = noise(2000);
    std::vector<std::vector<float>> results[2];
    const char* types[] = {"default", "lmfb"};
    for (int t = 0; t < 2; ++t) {
        FEManager manager;
        // Dither would add random noise to the samples and make the exact comparison of the two
        // runs meaningless.
        manager.set<float>("dither", 0.0f);
        manager.set<std::string>("feature-extractor-type", types[t]);
        const auto stream = manager.createStream(inputOf(samples));
        ASSERT_TRUE(stream->extractor);
        while (manager.nextFrame(stream)) results[t].push_back(manager.getFeature(stream));
    }
    // 2000 samples give 1 + (2000 - 400) / 160 = 11 whole frames.
    EXPECT_EQ(results[0].size(), 11u);
    EXPECT_EQ(results[0][0].size(), 23u);
    EXPECT_EQ(results[0], results[1]);
}

TEST(FeatureStream, KeepsTheSettingsOfItsCreation) {
    FEManager manager;
    const auto before = manager.createStream(inputOf({}));
    manager.set<std::string>("window-type", "hanning");
    const auto after = manager.createStream(inputOf({}));
    EXPECT_EQ(before->frames->options().windowType, "povey");
    EXPECT_EQ(after->frames->options().windowType, "hanning");
    EXPECT_EQ(before->extractor->options().windowType, "povey");
    EXPECT_NE(before->frames->window(), after->frames->window());
}

// createStream stands outside the checked action, so it must accept the setting; the error belongs
// to nextFrame.
TEST(FeatureStream, SnipEdgesFalseFailsAtTheFirstFrame) {
    FEManager manager;
    manager.set<bool>("snip-edges", false);
    const auto stream = manager.createStream(inputOf(noise(500)));
    EXPECT_EQ(errorText([&] { manager.nextFrame(stream); }), "Error: 未実装 snip_edged=false.");
}

TEST(FeatureStream, RefusesTypesAndGeometriesItCannotRun) {
    // The option's validator admits three types; a variable taken over from elsewhere may hold
    // another.
    FEManager other;
    other.find("feature-extractor-type")
        ->assign(Variable<std::string>("feature-extractor-type", "mfcc", false, ""));
    EXPECT_EQ(errorText([&] { other.createStream(inputOf({})); }),
              "特徴量分析方式\"mfcc\"は未実装. in fe_stream 29");

    struct Case {
        const char* key;
        float value;
        std::string text;
    };
    // The values 0.1 and 0.05 are positive yet still refused, so the limit applies to the
    // resulting sample count and not to the option itself. 1e30 must be caught by the 32-bit range
    // check, which has its own message.
    const Case cases[] = {
        {"frame-length", 0.1f, "frame-lengthの設定値では分析窓が2サンプル未満になる. in fe_stream 18"},
        {"frame-length", 0.0f, "frame-lengthの設定値では分析窓が2サンプル未満になる. in fe_stream 18"},
        {"frame-shift", 0.0f, "frame-shiftの設定値ではフレームシフトが1サンプル未満になる. in fe_stream 19"},
        {"frame-shift", 0.05f, "frame-shiftの設定値ではフレームシフトが1サンプル未満になる. in fe_stream 19"},
        {"frame-length", 1e30f, "frame-lengthの設定値ではサンプル数が32ビット整数の範囲を超える. in fe_stream 16"},
        {"frame-shift", 1e30f, "frame-shiftの設定値ではサンプル数が32ビット整数の範囲を超える. in fe_stream 16"}};
    // The geometry is checked for "none" as well, although such a stream has no extractor that
    // could refuse it.
    for (const char* type : {"none", "default"}) {
        for (const Case& c : cases) {
            FEManager manager;
            manager.set<std::string>("feature-extractor-type", type);
            manager.set<float>(c.key, c.value);
            EXPECT_EQ(errorText([&] { manager.createStream(inputOf({})); }), c.text)
                << type << " " << c.key << " " << c.value;
        }
    }
    // The extractor's own refusals come out of createStream as they are.
    FEManager manager;
    manager.set<int>("num-mel-bins", 2);
    EXPECT_EQ(errorText([&] { manager.createStream(inputOf({})); }),
              "Error: Must have at least 3 mel bins");
}

}  // namespace

}  // namespace fe_stream_test
