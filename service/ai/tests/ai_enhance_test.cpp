// ai_enhance as a user runs it, on a temporary machine root.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include <tuple>

#include "ai_test_support.h"
#include "soundry/ai/wave_dump.h"
#include "win32/test_support.h"

namespace soundry::ai {
namespace {

using testing::db;
using testing::measure;

// The path comes from a macro that the build must define.
std::string tool() { return AI_ENHANCE_TOOL; }

// Runs a command; its exit code and standard output.
std::pair<int, std::string> run(const std::string& command) {
    // Standard error is folded into the output, so a failed assertion can show the tool's messages
    // and the tests can search them. The command passes through the shell, so paths with spaces
    // would be split.
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int status = ::pclose(p);
    // A tool that dies from a signal gives -1, which no test here expects, so a crash is not taken
    // for a refusal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Repeats the mono signal in every channel. Values must lie within -1..1; the scale 32767 keeps
// 1.0 inside the range of a short.
void write_wav16(const std::filesystem::path& p, std::uint32_t rate, std::uint16_t channels,
                 const std::vector<float>& mono) {
    std::vector<short> data;
    for (float v : mono)
        for (int c = 0; c < channels; ++c) data.push_back(static_cast<short>(v * 32767.0f));
    unsigned char h[44];
    // The header wants bytes, not samples: 48000 frames in 2 channels are 96000 samples or 192000
    // bytes.
    wavHeader(h, channels, rate, static_cast<std::uint32_t>(data.size() * 2));
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(h), 44);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size() * 2));
}

std::vector<float> left_channel(const std::filesystem::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    std::uint16_t tag = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0, offset = 0, size = 0;
    EXPECT_EQ(wavRead(f, &tag, &channels, &bits, &rate, &offset, &size), 0);
    std::vector<short> data(size / 2);
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    // Trims the vector to what was really read, so a truncated file does not add zeros at its end.
    data.resize(std::fread(data.data(), 2, data.size(), f));
    std::fclose(f);
    std::vector<float> left;
    // Steps by whole frames and takes the first sample of each; an incomplete last frame is
    // dropped.
    for (std::size_t i = 0; i + channels <= data.size(); i += channels)
        left.push_back(data[i] / 32768.0f);
    return left;
}

// At strength 0 the built-in enhancement model passes its input; at 1 it halves it.
TEST(AiEnhanceTool, BuiltInModelKeepsTheToneDelayedAndRemovesTheTop) {
    win32::testing::TempMachineRoot root;
    auto [code, listing] = run(tool() + " install-models");
    ASSERT_EQ(code, 0) << listing;
    EXPECT_EQ(testing::files_in(root.path() / "system" / "MarlowSyDriver").size(), 9u);

    const auto in = root.path() / "tone.wav", out = root.path() / "out.wav";
    // The peaks add up to at most 0.5, so the mix does not clip in the 16-bit file.
    const auto low = testing::sine(1000.0, 48000.0, 48000, 0.4),
               high = testing::sine(12000.0, 48000.0, 48000, 0.1);
    std::vector<float> mix(low.size());
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = low[i] + high[i];
    write_wav16(in, 48000, 2, mix);
    auto [rc, text] = run(tool() + " run --strength 0 --model model_se_streaming_RTF0.10_v2.bin " +
                          in.string() + " " + out.string());
    ASSERT_EQ(rc, 0) << text;
    long latency = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "latency %ld samples", &latency), 1) << text;
    // 96 + 3360 + 2400 + 64 = 5920 samples, about 123 ms at 48 kHz. A change to any of these
    // delays must be carried over here.
    EXPECT_EQ(latency,
              96 + (20 + 50) * 48 + 50 * 48 + 16 + 48);  // engine, output queue, converters

    const std::vector<float> got = left_channel(out);
    // The output is longer than the input by the latency: 48000 + 5920 = 53920 samples.
    ASSERT_EQ(got.size(), 48000u + static_cast<std::size_t>(latency));
    // Measures samples 17920 to 41920, leaving out 12000 after the delay and 12000 at the end,
    // where the signal starts and stops. The 24000 samples hold 500 whole periods of 1 kHz and
    // 6000 of 12 kHz, so neither tone leaks into the other's measurement.
    const std::size_t first = static_cast<std::size_t>(latency) + 12000, last = first + 24000;
    // The input tone shifted by the reported latency. Comparing phases with it checks the delay
    // itself, though a phase repeats every 48 samples at 1 kHz; the length check above covers
    // larger errors.
    std::vector<float> ideal(got.size(), 0.0f);
    for (std::size_t i = static_cast<std::size_t>(latency); i < got.size(); ++i)
        ideal[i] = low[i - latency];
    const auto tone = measure(got, 1000.0, 48000.0, first, last);
    const auto want = measure(ideal, 1000.0, 48000.0, first, last);
    EXPECT_NEAR(db(tone.amplitude / want.amplitude), 0.0, 1.0);
    EXPECT_NEAR(tone.phase, want.phase, 0.3);  // within about two samples of the stated delay
    // The 12 kHz tone went in at 0.1 and must come out below 0.001, at least 40 dB lower.
    EXPECT_LT(measure(got, 12000.0, 48000.0, first, last).amplitude, 0.1 * 0.01);

    const auto halved = root.path() / "halved.wav";
    // Without --strength the tool is expected to apply the model in full.
    ASSERT_EQ(run(tool() + " run --model model_se_streaming_RTF0.10_v2.bin " + in.string() + " " +
                  halved.string())
                  .first,
              0);
    // The reference is the strength 0 output rather than the input, so the loss in the converters
    // cancels and the tolerance can be 0.1 instead of 1.0.
    EXPECT_NEAR(
        db(measure(left_channel(halved), 1000.0, 48000.0, first, last).amplitude / tone.amplitude),
        db(0.5), 0.1);
}

// Makes a model from a speech-like recording and runs it on the same file, then feeds one second
// of silence through the same command and expects a refusal. Both recordings share format and
// options, so the level is what separates the two results.
TEST(ModelMakingTool, MakesAModelThatTheRunLoadsAndReportsARefusal) {
    win32::testing::TempMachineRoot root;
    ASSERT_EQ(run(tool() + " install-models").first, 0);
    const auto dir = root.path() / "users";
    std::filesystem::create_directories(dir);
    write_wav16(dir / "voice.wav", 48000, 2, testing::speechlike(3.0, 48000.0));
    write_wav16(dir / "quiet.wav", 48000, 2, std::vector<float>(48000, 0.0f));
    const std::string make =
        tool() + " make-model --base model_tsse_streaming_rtf0.10_v2.bin --encoder " +
        "model_spkenc_rtf0.10_v2.bin --model model_se_streaming_RTF0.10_v2.bin --voice ";
    auto [code, out] =
        run(make + (dir / "voice.wav").string() + " --out " + (dir / "EnhanceModel.bin").string());
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("0 success"), std::string::npos) << out;
    EXPECT_NE(out.find("speech check: level"), std::string::npos) << out;
    // Loading the new file in a separate process shows that it is complete on disk, not merely
    // reported as made.
    auto [ran, listing] = run(tool() + " run --model " + (dir / "EnhanceModel.bin").string() + " " +
                              (dir / "voice.wav").string() + " " + (dir / "out.wav").string());
    EXPECT_EQ(ran, 0) << listing;

    std::tie(code, out) =
        run(make + (dir / "quiet.wav").string() + " --out " + (dir / "Quiet.bin").string());
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("11 ERROR_AI_SPEECH_ENHANCE_LEVEL_TOO_SMALL"), std::string::npos) << out;
    // A refusal must not leave an output file behind that could be mistaken for a model.
    EXPECT_FALSE(std::filesystem::exists(dir / "Quiet.bin"));
}

// Changes one thing at a time and expects exit code 2: a rate of 22050 Hz, five channels, a
// missing model, a strength of 2. The model file and tool are the same as in the accepted run at
// the end.
TEST(AiEnhanceTool, RefusesWhatItCannotRun) {
    win32::testing::TempMachineRoot root;
    ASSERT_EQ(run(tool() + " install-models " + (root.path() / "m").string()).first, 0);
    const std::string model = (root.path() / "m" / "model_se_streaming_RTF0.5_v2.bin").string();
    const auto in = root.path() / "in.wav";
    write_wav16(in, 22050, 1, testing::sine(500.0, 22050.0, 2205, 0.3));
    EXPECT_EQ(run(tool() + " run --model " + model + " " + in.string() + " " +
                  (root.path() / "o.wav").string())
                  .first,
              2);
    write_wav16(in, 48000, 5, testing::sine(500.0, 48000.0, 480, 0.3));
    EXPECT_EQ(run(tool() + " run --model " + model + " " + in.string() + " " +
                  (root.path() / "o.wav").string())
                  .first,
              2);
    // This file is valid, and the last run accepts it, so the two refusals that follow come from
    // the model name and the strength, not from the audio.
    write_wav16(in, 44100, 1, testing::sine(500.0, 44100.0, 4410, 0.3));
    EXPECT_EQ(run(tool() + " run --model absent.bin " + in.string() + " " +
                  (root.path() / "o.wav").string())
                  .first,
              2);
    EXPECT_EQ(
        run(tool() + " run --model " + model + " --strength 2 " + in.string() + " o.wav").first, 2);
    // The counter-check: with a valid file, model and default strength the same command succeeds,
    // here for 44.1 kHz mono.
    EXPECT_EQ(run(tool() + " run --model " + model + " " + in.string() + " " +
                  (root.path() / "o.wav").string())
                  .first,
              0);
}

}  // namespace
}  // namespace soundry::ai
