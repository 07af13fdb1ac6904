/*
 * Drives the offline runner through its argument list and two text streams, checking the return
 * code, the report text and the output file read back from disk. Inputs are synthesised and
 * written as WAV files into a directory that exists only for the running test. The last test
 * leaves the runner out and gives the WAV reader bytes laid out by hand, so that reader and writer
 * are not checked only against each other.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "aec_test_support.h"
#include "offline.h"
#include "soundry/wav.h"

namespace aec {
namespace {

namespace fs = std::filesystem;

class Offline : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        // The test name keeps the tests of one run apart, so TearDown removes only what its own
        // test wrote.
        dir = fs::temp_directory_path() / ("aec_offline_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Samples in s are interleaved, so its length is frames times channels. EXPECT is used because
    // ASSERT needs a void function; after a failed write the path is still returned.
    std::string write(const char* name, int rate, int channels, const std::vector<float>& s) {
        const std::string p = (dir / name).string();
        EXPECT_TRUE(soundry::wav::write(p, {rate, channels, s}));
        return p;
    }
    // Both strings are replaced on every call, so a check sees the text of the latest run only.
    int run(std::vector<std::string> args, std::string& out, std::string& err) {
        std::ostringstream o, e;
        const int rc = offline::run(args, o, e);
        out = o.str();
        err = e.str();
        return rc;
    }
};

TEST_F(Offline, ProcessesAndReportsWindowsEventsAndASummary) {
    testing::Noise n(3);
    std::vector<float> far(48000), near(48000 * 2);
    for (size_t i = 0; i < far.size(); ++i) far[i] = n.next(0.1f);
    // Channel 0 gets the far end 30 samples late at 0.4 (about -8 dB); channel 1 stays silent.
    for (size_t i = 0; i < far.size(); ++i) near[2 * i] = i >= 30 ? 0.4f * far[i - 30] : 0.0f;
    const auto f = write("far.wav", 48000, 1, far), ne = write("near.wav", 48000, 2, near);
    const auto o = (dir / "out.wav").string();
    std::string out, err;
    ASSERT_EQ(run({f, ne, o}, out, err), 0) << err;
    EXPECT_NE(out.find("time_s far_dB near_dB out_dB linear_erle_dB output_erle_dB"), std::string::npos);
    // The newline and the space pin the match to a row's first column, so 0.5 inside another
    // figure doesn't count.
    EXPECT_NE(out.find("\n0.5 "), std::string::npos);
    EXPECT_NE(out.find("summary: 1.0 s, 2 windows"), std::string::npos) << out;
    soundry::wav::Audio w;
    std::string e;
    ASSERT_TRUE(soundry::wav::read(o, w, e));
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.samples.size(), far.size());
}

TEST_F(Offline, RefusesOtherRatesAndChannelCounts) {
    const std::vector<float> s(4800, 0.0f);
    const auto f44 = write("far44.wav", 44100, 1, s), f = write("far.wav", 48000, 1, s);
    // Four times the samples keeps the length at 4800 frames, leaving the channel count as the
    // only thing wrong.
    const auto n4 = write("near4.wav", 48000, 4, std::vector<float>(4800 * 4, 0.0f));
    const auto n = write("near.wav", 48000, 1, s);
    const auto o = (dir / "out.wav").string();
    std::string out, err;
    EXPECT_EQ(run({f44, n, o}, out, err), 2);
    EXPECT_NE(err.find("mono at 48000 Hz"), std::string::npos);
    EXPECT_EQ(run({f, n4, o}, out, err), 2);
    EXPECT_NE(err.find("1 to 3 channels"), std::string::npos);
    EXPECT_EQ(run({f, (dir / "missing.wav").string(), o}, out, err), 2);
    // Two paths without an output count as a usage error, with the same code 2 as bad input.
    EXPECT_EQ(run({f, n}, out, err), 2);
    EXPECT_EQ(run({"--help"}, out, err), 0);
    EXPECT_NE(out.find("usage: aec_offline"), std::string::npos);
}

TEST_F(Offline, ReadsPcmFormatsAndRejectsBrokenFiles) {
    // 16-bit PCM written by hand: RIFF header, fmt, data of two samples.
    const unsigned char wav16[] = {'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                   1,   0,   1,   0,   0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 2, 0, 16, 0,
                                   'd', 'a', 't', 'a', 4, 0, 0, 0, 0x00, 0x40, 0x00, 0xC0};
    const auto p = (dir / "p16.wav").string();
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(wav16, 1, sizeof wav16, f);
    std::fclose(f);
    soundry::wav::Audio w;
    std::string e;
    ASSERT_TRUE(soundry::wav::read(p, w, e)) << e;
    EXPECT_EQ(w.rate, 48000);
    // Must stop the test on failure, since the next lines index both samples.
    ASSERT_EQ(w.samples.size(), 2u);
    EXPECT_FLOAT_EQ(w.samples[0], 0.5f);
    EXPECT_FLOAT_EQ(w.samples[1], -0.5f);
    const auto bad = (dir / "bad.wav").string();
    f = std::fopen(bad.c_str(), "wb");
    // Twenty bytes end before the contents of the fmt chunk, so there is neither a format nor a
    // sample to read.
    std::fwrite(wav16, 1, 20, f);  // header only
    std::fclose(f);
    EXPECT_FALSE(soundry::wav::read(bad, w, e));
}

}  // namespace
}  // namespace aec
