/*
 * Checks sample encoding, wave format descriptions, channel conversion, resampling and WAV images.
 * Float samples are the common middle form: encoding, remixing and resampling all take them as
 * input. Integer formats and WAV data are compared byte for byte, while resampled tones are judged
 * by measured frequency and level within a tolerance. Each test builds its own input, so none
 * depends on another having run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine_support.h"

namespace engine_format_test {

using namespace engine_test;

TEST(EngineFormat, IntegerSamplesSurviveFloatExactly) {
    // A float has a 24-bit significand, so 16-bit and 24-bit samples fit without loss; 32-bit
    // integers would not, which is why they are absent here.
    for (const SampleFormat format : {pcm(16, 2, 48000), pcm(24, 1, 44100)}) {
        const auto bytes = noise(format, 1000);
        const auto floats = decoded(format, bytes);
        std::vector<std::uint8_t> again(bytes.size());
        engine::encode(floats.data(), 1000, format, again.data());
        EXPECT_EQ(again, bytes) << format.bits;
    }
}

TEST(EngineFormat, EncodeClampsAndRounds) {
    // Full scale is 32768 for 16 bits: 0.5 gives 16384 and -1.0 gives exactly -32768, while 1.5
    // stops at 32767, as the positive side is one step shorter.
    const float in[] = {1.5f, -1.5f, 0.5f, -1.0f, NAN};
    std::int16_t out16[5];
    engine::encode(in, 5, pcm(16, 1, 48000), reinterpret_cast<std::uint8_t*>(out16));
    EXPECT_EQ(out16[0], 32767);
    EXPECT_EQ(out16[1], -32768);
    EXPECT_EQ(out16[2], 16384);
    EXPECT_EQ(out16[3], -32768);
    EXPECT_EQ(out16[4], -32768);  // NaN maps to the lowest value, never to undefined behaviour
    std::int32_t out32[2];
    engine::encode(in, 2, pcm(32, 1, 48000), reinterpret_cast<std::uint8_t*>(out32));
    EXPECT_EQ(out32[0], 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would not
    // be an int constant.
    EXPECT_EQ(out32[1], -2147483647 - 1);
}

TEST(EngineFormat, DescriptionsAreChecked) {
    const WAVEFORMATEXTENSIBLE good = engine::to_waveformat(pcm(24, 2, 44100));
    auto parsed = engine::sample_format(&good.Format);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, pcm(24, 2, 44100));

    // Each case spoils one field of a valid 24-bit stereo description. Its block align is 2 * 3 =
    // 6 bytes, so 5 contradicts it, and 32 valid bits exceed the 24-bit container.
    struct Case {
        const char* what;
        void (*spoil)(WAVEFORMATEXTENSIBLE&);
    } cases[] = {
        {"8-bit", [](WAVEFORMATEXTENSIBLE& f) { f.Format.wBitsPerSample = 8; }},
        {"no channels", [](WAVEFORMATEXTENSIBLE& f) { f.Format.nChannels = 0; }},
        {"block align", [](WAVEFORMATEXTENSIBLE& f) { f.Format.nBlockAlign = 5; }},
        {"byte rate", [](WAVEFORMATEXTENSIBLE& f) { f.Format.nAvgBytesPerSec = 1; }},
        {"sub-format", [](WAVEFORMATEXTENSIBLE& f) { f.SubFormat = GUID_NULL; }},
        {"short extension", [](WAVEFORMATEXTENSIBLE& f) { f.Format.cbSize = 10; }},
        {"valid bits", [](WAVEFORMATEXTENSIBLE& f) { f.Samples.wValidBitsPerSample = 32; }},
        {"tag", [](WAVEFORMATEXTENSIBLE& f) { f.Format.wFormatTag = 2; }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so a refusal can only come from the field just spoiled.
        WAVEFORMATEXTENSIBLE f = good;
        c.spoil(f);
        EXPECT_FALSE(engine::sample_format(&f.Format)) << c.what;
    }
}

TEST(EngineFormat, ChannelConversion) {
    const float stereo[] = {0.5f, -0.5f, 1.0f, 0.0f};
    float mono[2];
    // The counts are source channels, then frames. Mono is the average of left and right: (0.5 -
    // 0.5) / 2 = 0 and (1.0 + 0.0) / 2 = 0.5.
    engine::remix(stereo, 2, 2, mono, 1);
    EXPECT_FLOAT_EQ(mono[0], 0.0f);
    EXPECT_FLOAT_EQ(mono[1], 0.5f);
    float quad[8];
    engine::remix(stereo, 2, 2, quad, 4);
    // Going to more channels keeps left and right in place and leaves the added ones silent; mono,
    // below, is copied to both sides instead.
    EXPECT_EQ(std::vector<float>(quad, quad + 8), (std::vector<float>{0.5f, -0.5f, 0, 0, 1.0f, 0, 0, 0}));
    float up[4];
    engine::remix(mono, 1, 2, up, 2);
    EXPECT_EQ(std::vector<float>(up, up + 4), (std::vector<float>{0.0f, 0.0f, 0.5f, 0.5f}));
}

// A tone keeps its frequency and level through the resampler; a tone above the new Nyquist
// frequency is removed.
TEST(EngineFormat, ResamplerIsBandLimited) {
    struct Case {
        // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. At 16000 Hz the limit
        // is 8000 Hz, so an unfiltered 12000 Hz tone would fold back to 4000 Hz and still be
        // heard.
        unsigned in, out;
        double frequency;
        double expected_rms;
    } cases[] = {
        {44100, 48000, 1000, 0.5 / std::sqrt(2.0)},
        {48000, 16000, 3000, 0.5 / std::sqrt(2.0)},
        {48000, 16000, 12000, 0.0},
        {8000, 48000, 440, 0.5 / std::sqrt(2.0)},
    };
    for (const auto& c : cases) {
        const auto in = decoded(ieee(1, c.in), tone(ieee(1, c.in), c.frequency, 0.5, c.in / 2));
        engine::Resampler resampler(c.in, c.out, 1);
        std::vector<float> out;
        // In uneven pieces, as streams feed it.
        for (std::size_t at = 0; at < in.size();) {
            // Pieces vary from 97 to 109 frames, starting 97, 103, 102, so state carried between
            // pushes is exercised.
            const std::size_t n = std::min<std::size_t>(in.size() - at, 97 + at % 13);
            resampler.push(in.data() + at, n);
            at += n;
            std::vector<float> chunk(resampler.available());
            chunk.resize(resampler.pull(chunk.data(), chunk.size()));
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
        // Half a second goes in, so half the output rate should come out, give or take 10 ms.
        ASSERT_NEAR(static_cast<double>(out.size()), c.out / 2.0, c.out / 100.0);
        // Only the middle half is measured, which keeps the filter's start and end out of the
        // result.
        const auto m = measure(out, 1, 0, c.out, out.size() / 4, out.size() * 3 / 4);
        if (c.expected_rms == 0.0) {
            EXPECT_LT(m.rms, 0.001) << c.in << "->" << c.out;
        } else {
            EXPECT_NEAR(m.frequency, c.frequency, c.frequency * 0.002) << c.in << "->" << c.out;
            EXPECT_NEAR(m.rms, c.expected_rms, c.expected_rms * 0.01) << c.in << "->" << c.out;
        }
    }
}

TEST(EngineFormat, ResamplerTellsTheInputItNeeds) {
    engine::Resampler resampler(44100, 48000, 2);
    // The answer must be exact: one frame fewer leaves less than 480 available, and the last frame
    // reaches it. Push counts frames, hence two floats for each in the buffer.
    const std::size_t need = resampler.input_needed(480);
    std::vector<float> zeros(need * 2, 0.0f);
    resampler.push(zeros.data(), need - 1);
    EXPECT_LT(resampler.available(), 480u);
    resampler.push(zeros.data(), 1);
    EXPECT_GE(resampler.available(), 480u);
}

TEST(EngineWav, ImagesRoundTripInEveryFormat) {
    for (const SampleFormat format : {pcm(16, 1, 8000), pcm(16, 2, 48000), pcm(24, 2, 44100), pcm(32, 6, 48000), ieee(2, 96000)}) {
        const auto data = noise(format, 333);
        const auto image = engine::wav_image(format, data);
        const auto parsed = engine::parse_wav(image);
        ASSERT_TRUE(parsed) << format.bits << "/" << format.channels;
        EXPECT_EQ(parsed->format, format);
        EXPECT_EQ(parsed->data, data);
    }
}

TEST(EngineWav, DamagedFilesAreRefusedOrCut) {
    const SampleFormat format = pcm(16, 2, 48000);
    auto image = engine::wav_image(format, noise(format, 100));
    // A data chunk longer than the file keeps the whole frames present.
    auto cut = image;
    // 100 frames of 4 bytes make 400; losing 7 leaves 393, which is 98 whole frames and one stray
    // byte that is dropped.
    cut.resize(cut.size() - 7);
    auto parsed = engine::parse_wav(cut);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->data.size(), 98u * 4);
    // Not RIFF, no fmt before data, a fmt chunk cut short.
    auto bad = image;
    bad[0] = 'X';
    EXPECT_FALSE(engine::parse_wav(bad));
    // 30 bytes hold the 12-byte RIFF header, the 8-byte chunk header and only 10 bytes of the fmt
    // body, which needs at least 16.
    EXPECT_FALSE(engine::parse_wav(std::vector<std::uint8_t>(image.begin(), image.begin() + 30)));
    const std::uint8_t no_fmt[] = {'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 0, 0, 0, 0};
    EXPECT_FALSE(engine::parse_wav(no_fmt));
}

}  // namespace engine_format_test
