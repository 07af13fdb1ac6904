// aec_offline --front-end: with the default blocks the output is the input, bit for bit.
#include <cstring>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "frontend_offline.h"
#include "soundry/wav.h"

namespace {

// A fresh directory for each use, removed with its contents at the end of the scope.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "aec-frontend-XXXXXX").string();
        // mkdtemp replaces the six X in the string's own buffer, so the path is taken from t only
        // afterwards.
        if (!::mkdtemp(t.data())) std::abort();
        path = t;
    }
    ~TempDir() {
        // With an error_code remove_all reports a failure without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

soundry::wav::Audio signal(int channels, size_t frames, unsigned seed) {
    soundry::wav::Audio w{48000, channels, std::vector<float>(frames * channels)};
    for (auto& s : w.samples) {
        // A linear congruential generator on wrapping unsigned arithmetic: the same seed gives the
        // same signal.
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 23 bits, so the int is not negative and the samples lie between 1/40000
        // and 0.5, without a zero.
        s = static_cast<float>(static_cast<int>(seed >> 9) % 20000 + 1) / 40000.0f;
    }
    return w;
}

TEST(FrontEndOffline, DefaultsGiveTheInputBitForBit) {
    for (int channels : {2, 4}) {
        SCOPED_TRACE(channels);
        TempDir dir;
        const auto far = (dir.path / "far.wav").string(), near = (dir.path / "near.wav").string(),
                   outPath = (dir.path / "out.wav").string();
        ASSERT_TRUE(soundry::wav::write(far, signal(1, 1000, 1)));
        const auto in = signal(channels, 1000, 2);  // not a whole number of blocks
        ASSERT_TRUE(soundry::wav::write(near, in));
        std::ostringstream out, err;
        ASSERT_EQ(aec::frontend::offline::run({far, near, outPath}, out, err), 0) << err.str();
        soundry::wav::Audio result;
        std::string error;
        ASSERT_TRUE(soundry::wav::read(outPath, result, error)) << error;
        EXPECT_EQ(result.channels, channels);
        // 1000 frames are five blocks of 192 and 40 more; the output has to be cut to that length,
        // not padded to 1152.
        ASSERT_EQ(result.samples.size(), in.samples.size());
        // Compares bytes, which is stricter than ==: 0 and -0 would count as different.
        EXPECT_EQ(std::memcmp(result.samples.data(), in.samples.data(), in.samples.size() * sizeof(float)), 0);
        // Blocks passed through unprocessed would also equal the input, so the message must be
        // absent. With four channels err does hold a warning, hence the search for this phrase
        // alone.
        EXPECT_EQ(err.str().find("passed through"), std::string::npos) << err.str();
    }
}

TEST(FrontEndOffline, PrintsDetectionTransitions) {
    TempDir dir;
    const auto far = (dir.path / "far.wav").string(), near = (dir.path / "near.wav").string(),
               outPath = (dir.path / "out.wav").string();
    ASSERT_TRUE(soundry::wav::write(far, soundry::wav::Audio{48000, 1, std::vector<float>(192 * 8)}));
    auto in = signal(2, 192 * 8, 3);
    // 2 channels x 192 frames x 4 blocks = 1536 samples stay; the last four of the eight blocks
    // become silent.
    std::fill(in.samples.begin() + 2 * 192 * 4, in.samples.end(), 0.0f);  // silent second half
    ASSERT_TRUE(soundry::wav::write(near, in));
    std::ostringstream out, err;
    // The canceller bypassed, a threshold of 0.01, 1 ms.
    ASSERT_EQ(aec::frontend::offline::run({"--levdet", "1,1,1,0,1000,0,0.01,1", far, near, outPath}, out, err), 0)
        << err.str();
    EXPECT_NE(out.str().find("silence detected"), std::string::npos) << out.str();
    // Two numbers instead of eight are a usage error, exit code 2.
    EXPECT_EQ(aec::frontend::offline::run({"--levdet", "1,2", far, near, outPath}, out, err), 2);
}

}  // namespace
