/*
 * Checks the frame dumping tool from the outside: once as a real process through the shell,
 * otherwise by calling its run function with string streams. Each test writes its own WAV files to
 * a private temporary directory, runs the tool on them, and compares the printed lines with
 * reference values or the error text with the expected refusal. At 16000 Hz the expected frame
 * counts follow from a window of 400 samples and a shift of 160.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fbank_dump.h"
#include "reference.h"
#include "soundry/wav.h"

namespace {

namespace fs = std::filesystem;

// A canonical RIFF/WAVE file: 16-bit PCM or 32-bit float.
void writeWav(const fs::path& path, const std::vector<short>& samples, int rate, int channels,
              bool asFloat) {
    auto wav = soundry::wav::fromPcm16(samples, rate, channels);
    if (asFloat) wav.encoding = soundry::wav::Encoding::float32;
    // A fatal assertion leaves only this helper, which must return void for it; the calling test
    // records the failure and carries on.
    ASSERT_TRUE(soundry::wav::write(path.string(), wav));
}

class FbankDump : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name =
            std::string("fbank_dump_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The test name and process id together keep test processes running at the same time out
        // of each other's files.
        dir_ = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    int run(const std::vector<std::string>& args) {
        // Both streams are emptied first, so each check sees the output of the latest call alone.
        out_.str("");
        err_.str("");
        return fbank_dump::run(args, out_, err_);
    }

    fs::path dir_;
    std::ostringstream out_, err_;
};

std::vector<std::vector<float>> parseLines(const std::string& text) {
    std::vector<std::vector<float>> frames;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Two adjacent spaces would vanish in the number parsing below, so the separator is
        // checked on the raw line.
        EXPECT_EQ(line.find("  "), std::string::npos) << line;
        std::istringstream values(line);
        std::vector<float> frame;
        float v;
        while (values >> v) frame.push_back(v);
        // Each line becomes a frame, even one without numbers, so a stray message changes the
        // frame count that callers check.
        frames.push_back(frame);
    }
    return frames;
}

TEST_F(FbankDump, TheProcessPrintsTheReferenceFrames) {
    const auto samples = reference::chirpWithNoise(2400, 99);
    const fs::path wav = dir_ / "in.wav";
    writeWav(wav, samples, 16000, 1, false);

    // The file path is quoted for the shell, and standard error joins the pipe so that a failure
    // message appears in the assertion on the exit status. Turning rounding off keeps the FFT at
    // the window's 400 points.
    const std::string command = std::string("'") + FBANK_DUMP_PATH +
                                "' --set dither=0 --set round-to-power-of-two=false '" +
                                wav.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // pclose returns a wait status rather than an exit code, so it must be decoded, and a process
    // ended by a signal has no exit code to decode.
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << output;

    const auto frames = parseLines(output);
    // (2400 - 400) / 160 is 12 in whole steps, plus the first frame makes 13; the samples left
    // over fill no window.
    ASSERT_EQ(frames.size(), 13u);
    for (std::size_t f = 0; f < frames.size(); ++f)
        reference::expectEnergiesNear(
            frames[f],
            reference::fbankFrame(reference::asDouble(samples, 160 * f, 400), {}).energies,
            "frame " + std::to_string(f));
}

TEST_F(FbankDump, FloatFilesGiveTheSameFramesAndNoneGivesTheSamples) {
    const auto samples = reference::sine(720, 300.0, 12000.0);
    writeWav(dir_ / "pcm.wav", samples, 16000, 1, false);
    writeWav(dir_ / "float.wav", samples, 16000, 1, true);
    ASSERT_EQ(run({"--set", "dither=0", (dir_ / "pcm.wav").string()}), 0) << err_.str();
    const std::string pcm = out_.str();
    ASSERT_EQ(run({"--set", "dither=0", (dir_ / "float.wav").string()}), 0) << err_.str();
    // Compares the printed text, so the two encodings must agree in every digit, not just within a
    // tolerance.
    EXPECT_EQ(out_.str(), pcm);
    EXPECT_EQ(parseLines(pcm).size(), 3u);

    ASSERT_EQ(run({"--set", "feature-extractor-type=none", (dir_ / "pcm.wav").string()}), 0);
    const auto frames = parseLines(out_.str());
    ASSERT_EQ(frames.size(), 3u);
    // With this type the frames do not overlap: the first prints its full window of 400 samples,
    // and later ones print just the 160 samples their window adds. The third window covers 320 to
    // 719, of which 560 to 719 are new, so the lines together give each of the 720 samples once.
    EXPECT_EQ(frames[0], std::vector<float>(samples.begin(), samples.begin() + 400));
    EXPECT_EQ(frames[2], std::vector<float>(samples.begin() + 560, samples.end()));
}

TEST_F(FbankDump, RefusalsExitWithTwoAndSayWhy) {
    // The good file is long enough for frames, so where it is used the refusal comes from the
    // arguments.
    const auto samples = reference::sine(800, 300.0, 1000.0);
    const std::string good = (dir_ / "good.wav").string();
    writeWav(good, samples, 16000, 1, false);
    writeWav(dir_ / "rate.wav", samples, 8000, 1, false);
    writeWav(dir_ / "stereo.wav", samples, 16000, 2, false);
    std::ofstream(dir_ / "damaged.wav") << "RIFF....WAVEjunk";

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Covers unreadable files, files that disagree with the settings, bad option values and bad
    // command lines. The two rate cases swap the mismatch to pin down which number is the file's.
    // The value snip-edges=yes fails as text, whereas snip-edges=false parses and is refused as
    // not implemented.
    const Case cases[] = {
        {{(dir_ / "damaged.wav").string()}, "missing fmt or data chunk"},
        {{(dir_ / "missing.wav").string()}, "cannot open"},
        {{(dir_ / "rate.wav").string()}, "8000 Hz; sample-frequency is 16000 Hz"},
        {{"--set", "sample-frequency=8000", good}, "16000 Hz; sample-frequency is 8000 Hz"},
        {{(dir_ / "stereo.wav").string()}, "2 channels"},
        {{"--set", "num-mel-bins=0", good}, "変数\"num-mel-bins\"の設定値が有効範囲外. in variable 93"},
        {{"--set", "colour=blue", good}, "変数\"colour\"は存在しない."},
        {{"--set", "dither=lots", good}, "--set dither=lots: not a number"},
        {{"--set", "snip-edges=yes", good}, "not true or false"},
        {{"--set", "frame-shift=0", good}, "フレームシフトが1サンプル未満"},
        {{"--set", "snip-edges=false", good}, "Error: 未実装 snip_edged=false."},
        {{"--set"}, "--set needs KEY=VALUE"},
        {{}, "usage: fbank_dump"},
        {{good, good}, "one input file only"},
        {{"--verbose", good}, "unknown option --verbose"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), 2) << c.message;
        EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
        // Nothing may reach standard output on a refusal, so a caller reading frames never gets a
        // partial result.
        EXPECT_EQ(out_.str(), "") << c.message;
    }

    // Asking for help succeeds and prints to standard output, unlike the empty command line above,
    // which is an error.
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_NE(out_.str().find("--set KEY=VALUE"), std::string::npos);
}

}  // namespace
