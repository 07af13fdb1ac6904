// WAV files: what the reader accepts and refuses, and what the writer stores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "soundry/wav.h"

namespace {

using soundry::wav::Audio;
using soundry::wav::Encoding;
using Bytes = std::vector<unsigned char>;

// Appends the low n bytes of v, lowest byte first, the order RIFF uses: put(b, 44100, 4) gives 44
// AC 00 00. A negative int converts modulo 2^32, so its low bytes are the two's complement sample.
void put(Bytes& b, std::uint32_t v, int n) {
    for (int k = 0; k < n; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
}
// Copies exactly four bytes without a terminator, so "fmt " needs its trailing space.
void tag(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }

// A fmt chunk of the given length (16, 18 or 40), with the extensible sub-format when 40.
void fmt(Bytes& b, int format, int channels, int rate, int bits, std::uint32_t len = 16, int sub = 0) {
    tag(b, "fmt ");
    put(b, len, 4);
    put(b, format, 2);
    put(b, channels, 2);
    put(b, rate, 4);
    // Bytes per second, then bytes per frame: 48000 Hz in 16-bit stereo gives 192000 and 4.
    put(b, rate * channels * bits / 8, 4);
    put(b, channels * bits / 8, 2);
    put(b, bits, 2);
    // Everything past the 16 basic bytes is zero except byte 24, where the sub-format starts: 16
    // basic bytes, 2 of extension size, 2 of valid bits and 4 of channel mask come before it.
    for (std::uint32_t k = 16; k < len; ++k) b.push_back(k == 24 ? sub : 0);
}
Bytes riff() {
    Bytes b;
    tag(b, "RIFF");
    put(b, 0, 4);  // readers do not rely on the form's size
    tag(b, "WAVE");
    return b;
}
// The length is written as given and not taken from the body, so that a test can declare a wrong
// one. No pad byte is added: an odd chunk must bring its own.
void chunk(Bytes& b, const char* id, const Bytes& body, std::uint32_t len) {
    tag(b, id);
    put(b, len, 4);
    b.insert(b.end(), body.begin(), body.end());
}

// The fixed name "f.wav" is what the expected error messages begin with.
bool parse(const Bytes& b, Audio& a, std::string& e,
           soundry::wav::NonFinite nf = soundry::wav::NonFinite::keep) {
    return soundry::wav::parse(b.data(), b.size(), "f.wav", a, e, nf);
}

TEST(Wav, ReadsEachSampleFormat) {
    struct Case {
        const char* name;
        int format, bits, sub;
        std::uint32_t fmtLen;
        Bytes data;
        Encoding encoding;
        std::vector<float> expect;
    };
    // The bytes are little-endian. In pcm16, 00 80 is -32768, which over 32768 gives -1, and 00 40
    // is 16384, giving 0.5. In pcm32, 0xC0000000 is -2^30, which over 2^31 gives -0.5.
    const std::vector<Case> cases = {
        {"pcm16", 1, 16, 0, 16, {0x00, 0x80, 0xff, 0x7f, 0x00, 0x40}, Encoding::pcm16, {-1.0f, 32767 / 32768.0f, 0.5f}},
        {"pcm24", 1, 24, 0, 18, {0x00, 0x00, 0x80, 0xff, 0xff, 0xff}, Encoding::pcm24, {-1.0f, -1 / 8388608.0f}},
        {"pcm32", 1, 32, 0, 16, {0x00, 0x00, 0x00, 0xc0}, Encoding::pcm32, {-0.5f}},
        {"float", 3, 32, 0, 16, {0x00, 0x00, 0xc0, 0x3f}, Encoding::float32, {1.5f}},
        {"extensible float", 0xFFFE, 32, 3, 40, {0x00, 0x00, 0x80, 0xbe}, Encoding::float32, {-0.25f}},
        {"extensible pcm16", 0xFFFE, 16, 1, 40, {0x01, 0x00}, Encoding::pcm16, {1 / 32768.0f}},
    };
    for (const auto& c : cases) {
        Bytes b = riff();
        fmt(b, c.format, 1, 44100, c.bits, c.fmtLen, c.sub);
        chunk(b, "data", c.data, static_cast<std::uint32_t>(c.data.size()));
        Audio a;
        std::string e;
        ASSERT_TRUE(parse(b, a, e)) << c.name << ": " << e;
        EXPECT_EQ(a.rate, 44100) << c.name;
        EXPECT_EQ(a.channels, 1) << c.name;
        EXPECT_EQ(a.encoding, c.encoding) << c.name;
        // Exact comparison holds because each integer sample is divided by a power of two, which a
        // float represents without rounding here.
        EXPECT_EQ(a.samples, c.expect) << c.name;
    }
}

TEST(Wav, WalksChunksAndCutsToWholeFrames) {
    // An odd-sized chunk (padded), the data before the format, and five 16-bit samples in
    // stereo: two whole frames.
    Bytes b = riff();
    // The size says 3 and the body holds 4 bytes: a reader that skipped only 3 would look for the
    // next chunk id one byte early.
    chunk(b, "LIST", {1, 2, 3, 0}, 3);
    chunk(b, "data", {1, 0, 2, 0, 3, 0, 4, 0, 5, 0}, 10);
    fmt(b, 1, 2, 48000, 16);
    Audio a;
    std::string e;
    ASSERT_TRUE(parse(b, a, e)) << e;
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.samples.size(), 4u);
    EXPECT_FLOAT_EQ(a.samples[3], 4 / 32768.0f);

    // A data chunk whose size runs past the end: what is there is read.
    Bytes t = riff();
    fmt(t, 1, 1, 48000, 16);
    // Five bytes are present of the declared 1000: two whole samples, with the odd byte dropped.
    // Reusing a also shows that a second parse replaces the four earlier samples.
    chunk(t, "data", {1, 0, 2, 0, 3}, 1000);
    ASSERT_TRUE(parse(t, a, e)) << e;
    EXPECT_EQ(a.samples.size(), 2u);
}

TEST(Wav, RefusesWhatItDoesNotRead) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    const auto with = [](auto build) {
        Bytes b = riff();
        build(b);
        return b;
    };
    const Bytes pcm{0, 0};
    // A fmt chunk that declares 16 bytes but has 2 counts as missing, while one that declares and
    // has 2 is reported as short.
    const std::vector<Case> cases = {
        {"short", {'R', 'I', 'F', 'F'}, "f.wav: not a RIFF/WAVE file"},
        {"not wave", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, "f.wav: not a RIFF/WAVE file"},
        {"no data", with([](Bytes& b) { fmt(b, 1, 1, 48000, 16); }), "f.wav: missing fmt or data chunk"},
        {"no fmt", with([&](Bytes& b) { chunk(b, "data", pcm, 2); }), "f.wav: missing fmt or data chunk"},
        {"fmt past the end", with([&](Bytes& b) { chunk(b, "fmt ", pcm, 16); }), "f.wav: missing fmt or data chunk"},
        {"short fmt", with([&](Bytes& b) { chunk(b, "fmt ", pcm, 2); }), "f.wav: short fmt chunk"},
        {"8-bit", with([&](Bytes& b) { fmt(b, 1, 1, 8000, 8), chunk(b, "data", pcm, 2); }),
         "f.wav: unsupported sample format (16, 24, 32-bit PCM or 32-bit float only)"},
        {"64-bit float", with([&](Bytes& b) { fmt(b, 3, 1, 8000, 64), chunk(b, "data", pcm, 2); }),
         "f.wav: unsupported sample format (16, 24, 32-bit PCM or 32-bit float only)"},
        {"no channels", with([&](Bytes& b) { fmt(b, 1, 0, 8000, 16), chunk(b, "data", pcm, 2); }),
         "f.wav: no channels"},
    };
    for (const auto& c : cases) {
        Audio a;
        std::string e;
        EXPECT_FALSE(parse(c.bytes, a, e)) << c.name;
        EXPECT_EQ(e, c.message) << c.name;
    }
    Audio a;
    std::string e;
    EXPECT_FALSE(soundry::wav::read(testing::TempDir() + "/none.wav", a, e));
    EXPECT_EQ(e, "cannot open " + testing::TempDir() + "/none.wav");
}

TEST(Wav, NonFiniteFloatsAreKeptOrZeroedAsAsked) {
    Bytes b = riff();
    fmt(b, 3, 1, 48000, 32);
    Bytes d;
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.25f}) {
        std::uint32_t u;
        // Copies the bit pattern, so that put() can store the float's bytes in file order, NaN
        // included.
        std::memcpy(&u, &v, 4);
        put(d, u, 4);
    }
    chunk(b, "data", d, 12);
    Audio a;
    std::string e;
    ASSERT_TRUE(parse(b, a, e));
    EXPECT_TRUE(std::isnan(a.samples[0]));
    EXPECT_TRUE(std::isinf(a.samples[1]));
    ASSERT_TRUE(parse(b, a, e, soundry::wav::NonFinite::zero));
    EXPECT_EQ(a.samples, (std::vector<float>{0.0f, 0.0f, 0.25f}));
}

TEST(Wav, WritesTheCanonicalHeaderAndRoundsPcm) {
    Audio a{16000, 2, {0.5f, -1.5f, 1.0f, -0.25f / 32768.0f, 0.75f / 32768.0f, -0.5f / 32768.0f}, Encoding::pcm16};
    const Bytes image = soundry::wav::encode(a);
    Bytes expect = riff();
    // riff() leaves the size zero. The 36 is 4 for "WAVE", 24 for the fmt chunk with its header
    // and 8 for the data header; 12 is six 2-byte samples. The sum, 48, fits the lowest size byte.
    expect[4] = 36 + 12;
    fmt(expect, 1, 2, 16000, 16);
    tag(expect, "data");
    put(expect, 12, 4);
    // 0.5 scales to 16384, -1.5 and 1.0 are clamped to the ends of the range, -0.25 of a step
    // rounds to 0 and 0.75 to 1. The half step goes away from zero, to -1.
    for (int v : {16384, -32768, 32767, 0, 1, -1}) put(expect, static_cast<std::uint32_t>(v), 2);
    EXPECT_EQ(image, expect);

    // 24-bit PCM and float read back as written; 32-bit PCM is stored as float.
    for (Encoding enc : {Encoding::pcm24, Encoding::float32, Encoding::pcm32}) {
        // Each value is a whole number of 24-bit steps, so the 24-bit round trip can be compared
        // exactly.
        const Audio in{44100, 1, {0.125f, -0.5f, 3 / 8388608.0f}, enc};
        const std::string path = testing::TempDir() + "/wav_test_" + std::to_string(int(enc)) + ".wav";
        ASSERT_TRUE(soundry::wav::write(path, in));
        Audio out;
        std::string e;
        ASSERT_TRUE(soundry::wav::read(path, out, e)) << e;
        EXPECT_EQ(out.encoding, enc == Encoding::pcm24 ? Encoding::pcm24 : Encoding::float32);
        EXPECT_EQ(out.rate, 44100);
        EXPECT_EQ(out.samples, in.samples);
    }
    // The writer does not create missing folders.
    EXPECT_FALSE(soundry::wav::write(testing::TempDir() + "/no/such/folder/x.wav", a));
}

}  // namespace
