/*
 * Checks the WAV header reader and writer, then the dump of audio blocks to files. The header
 * tests assemble RIFF files from small byte-string helpers, pass them through a temporary file and
 * compare the result code and all the output values at once. The dump functions take no handle, so
 * the tests share one dump state: open, write blocks, close, then read the contents back. A second
 * open is refused while a dump is running, which is why the fixture closes whatever a test leaves
 * open.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>

#include "ai_test_support.h"
#include "soundry/ai/wave_dump.h"
#include "win32/test_support.h"

namespace soundry::ai {
namespace {

using testing::EnvScope;
using testing::files_in;
using testing::read_text;

// Little-endian whatever the host's byte order: 48000 (0xBB80) becomes 80 BB 00 00. The brace list
// fixes the length at four, so zero bytes stay in the string.
std::string u32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}
std::string u16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// Takes exactly four characters of the id, so short ids need their trailing space, and writes the
// size as given, without checking it against the body.
std::string chunk(const char* id, const std::string& body, std::uint32_t size) {
    return std::string(id, 4) + u32(size) + body;
}
// Pads an odd body to an even length but stores the unpadded length: "abc" gives size 3 followed
// by four bytes.
std::string chunk(const char* id, const std::string& body) {
    return chunk(id, body + std::string(body.size() & 1, '\0'),
                 static_cast<std::uint32_t>(body.size()));
}
// The body is 16 bytes, 24 with the chunk header. For 2 channels at 48000 Hz and 16 bits the byte
// rate is 192000 and the frame size 4.
std::string fmt(std::uint16_t tag, std::uint16_t ch, std::uint32_t rate, std::uint16_t bits) {
    return chunk("fmt ", u16(tag) + u16(ch) + u32(rate) + u32(rate * ch * bits / 8) +
                             u16(ch * bits / 8) + u16(bits));
}
// The RIFF size counts the "WAVE" tag as well as the chunks, hence the 4.
std::string riff(const std::string& body) {
    return "RIFF" + u32(static_cast<std::uint32_t>(body.size() + 4)) + "WAVE" + body;
}

// The 99s mark outputs the reader never wrote. Initializer lists follow the member order, where
// bits comes before rate.
struct Header {
    int result;
    std::uint16_t tag = 99, channels = 99, bits = 99;
    std::uint32_t rate = 99, offset = 99, size = 99;
    bool operator==(const Header&) const = default;
};

Header read_header(const std::string& bytes) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Moves back to the start, as the reader takes the stream from its current position.
    std::rewind(f);
    Header h{};
    h.tag = h.channels = h.bits = 99;
    h.rate = h.offset = h.size = 99;
    h.result = wavRead(f, &h.tag, &h.channels, &h.bits, &h.rate, &h.offset, &h.size);
    std::fclose(f);
    return h;
}

TEST(WavRead, HeaderTable) {
    const std::string pcm = fmt(1, 2, 48000, 16);
    // The 17-byte body is padded to 18, so the chunk takes 26 bytes and moves the data offset from
    // 44 to 70.
    const std::string list = chunk("LIST", "INFOISFT" + u32(5) + "abcd" + std::string(1, '\0'));
    struct Case {
        const char* name;
        std::string bytes;
        Header want;
    };
    // Offsets count from the start of the file: 12 for the RIFF header, 24 for a full fmt chunk
    // and 8 for the data header make 44. The odd data chunk stores 3 but is reported as 4. A walk
    // that finds nothing still returns 0, so callers can't take 0 as proof that the outputs were
    // set.
    const Case cases[] = {
        {"not RIFF", "RIFX" + u32(40) + "WAVE" + pcm, {1, 99, 99, 99, 99, 99, 99}},
        {"not WAVE", "RIFF" + u32(40) + "AVI " + pcm, {1, 99, 99, 99, 99, 99, 99}},
        {"RIFF size 0", "RIFF" + u32(0) + "WAVE" + pcm, {1, 99, 99, 99, 99, 99, 99}},
        {"empty file", "", {1, 99, 99, 99, 99, 99, 99}},
        {"canonical", riff(pcm + chunk("data", std::string(8, '\1'))), {0, 1, 2, 16, 48000, 44, 8}},
        {"data before fmt",
         riff(chunk("data", std::string(8, '\1')) + fmt(3, 1, 44100, 32)),
         {0, 3, 1, 32, 44100, 20, 8}},
        {"LIST between them",
         riff(pcm + list + chunk("data", std::string(4, '\1'))),
         {0, 1, 2, 16, 48000, static_cast<std::uint32_t>(44 + list.size()), 4}},
        {"odd chunk padded", riff(chunk("data", "abc") + pcm), {0, 1, 2, 16, 48000, 20, 4}},
        {"size 0 ends the walk",
         riff(chunk("fact", "", 0) + pcm + chunk("data", "ab")),
         {0, 99, 99, 99, 99, 99, 99}},
        {"no fmt and no data", riff(chunk("cue ", "1234")), {0, 99, 99, 99, 99, 99, 99}},
        {"fmt shorter than 16",
         riff(chunk("fmt ", u16(1) + u16(2)) + chunk("data", "ab")),
         {0, 99, 99, 99, 99, 32, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(read_header(c.bytes), c.want) << c.name;
}

TEST(WavRead, CanonicalHeaderReadsBack) {
    unsigned char h[44];
    wavHeader(h, 2, 44100, 1000);
    const Header got =
        read_header(std::string(reinterpret_cast<char*>(h), 44) + std::string(1000, '\0'));
    EXPECT_EQ(got, (Header{0, 1, 2, 16, 44100, 44, 1000}));
}

class DumpTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the dump is closed while its folder and the
    // environment setting still exist.
    void TearDown() override { DumpClose(); }
    win32::testing::TempMachineRoot root_;
    std::filesystem::path dir_ = root_.path() / "dumps";
    // Declared after root_ and dir_ because members initialize in that order; the comma expression
    // creates the folder before the variable points to it.
    EnvScope env_{"AI_SPEECH_ENHANCE_DUMP_DIR",
                  (std::filesystem::create_directories(dir_), testing::windows_path(dir_))};

    // Returns the first match, or an empty path if there is none, so it is only clear while the
    // folder holds one dump's files.
    std::filesystem::path file(const char* tail) {
        for (const auto& p : files_in(dir_))
            if (p.filename().string().ends_with(tail)) return p;
        return {};
    }
};

TEST_F(DumpTest, Lifecycle) {
    ASSERT_EQ(DumpOpen(48000.0f, 2, 2, 20.0f, 30.0f, 1), 0);
    EXPECT_EQ(DumpOpen(48000.0f, 2, 2, 20.0f, 30.0f, 1), 1);  // one dump at a time
    ASSERT_EQ(files_in(dir_).size(), 3u);
    EXPECT_EQ(std::filesystem::file_size(file("_in.pcm")), 0u);
    EXPECT_EQ(std::filesystem::file_size(file("_out.pcm")), 0u);
    const float in[4] = {1.0f, -1.0f, 0.5f, 1.5f};
    const float out[4] = {-0.5f, 0.25f, -1.5f, 0.0f};
    DumpBlock(0, "Execute: input", in, 1);
    DumpBlock(1, "Execute: output", out, 1);
    DumpBlock(0, "Execute: input", in, 1);
    DumpBlock(0, "Execute: input", nullptr, 1);  // nothing
    DumpClose();
    DumpBlock(0, "Execute: input", in, 1);  // off again

    // Two input blocks of 2 frames by 2 channels at 2 bytes a sample make 16 bytes; the null block
    // and the one after the close add nothing.
    const std::string pcm_in = read_text(file("_in.pcm"));
    ASSERT_EQ(pcm_in.size(), 16u);
    std::vector<short> values(8);
    std::memcpy(values.data(), pcm_in.data(), 16);
    // 0.5 becomes 16384, while 1.0 and 1.5 both stop at 32767 instead of wrapping.
    EXPECT_EQ(values,
              (std::vector<short>{32767, -32768, 16384, 32767, 32767, -32768, 16384, 32767}));
    EXPECT_EQ(std::filesystem::file_size(file("_out.pcm")), 8u);

    std::istringstream csv(read_text(file(".csv")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(csv, line);) lines.push_back(line);
    // Column names, open, three blocks and close: the ignored blocks leave no row either.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "Date, Time, timr(ms), Function, No., EnhanceActive, Message");
    const std::regex stamp(R"(\d{4}/\d\d/\d\d, \d\d:\d\d:\d\d\.\d{3}, \d+, )");
    EXPECT_TRUE(std::regex_search(lines[1], stamp));
    EXPECT_TRUE(lines[1].ends_with(
        ", 0, [OPEN ], 0, 1, Open: 48000Hz / length=2 / ch=2 / in-ms=20.000000 / out-ms=30.000000"))
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with("[INPUT ], 0, 1, Execute: input, ")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("[OUTPUT], 0, 1, Execute: output, ")) << lines[3];
    // The second input block has number 1, while the first input and the first output both have 0.
    EXPECT_TRUE(lines[4].ends_with("[INPUT ], 1, 1, Execute: input, ")) << lines[4];
    EXPECT_TRUE(lines[5].ends_with("[CLOSE ],")) << lines[5];
    EXPECT_EQ(DumpOpen(48000.0f, 1, 1, 0.0f, 0.0f, 0), 0);  // free again after the close
}

TEST_F(DumpTest, OffWithoutTheFolderOrWithAFolderThatCannotHoldTheFiles) {
    {
        EnvScope unset("AI_SPEECH_ENHANCE_DUMP_DIR", std::nullopt);
        EXPECT_EQ(DumpOpen(48000.0f, 2, 480, 20.0f, 20.0f, 1), 1);
    }
    {
        EnvScope missing("AI_SPEECH_ENHANCE_DUMP_DIR", testing::windows_path(dir_ / "missing"));
        EXPECT_EQ(DumpOpen(48000.0f, 2, 480, 20.0f, 20.0f, 1), 1);
    }
    {
        // The added name alone takes 240 characters, leaving little of Windows' 260-character
        // MAX_PATH for the parent folder and a file name.
        EnvScope long_dir("AI_SPEECH_ENHANCE_DUMP_DIR",
                          testing::windows_path(dir_) + "\\" + std::string(240, 'd'));
        EXPECT_EQ(DumpOpen(48000.0f, 2, 480, 20.0f, 20.0f, 1), 1);
    }
    EXPECT_TRUE(files_in(dir_).empty());
}

}  // namespace
}  // namespace soundry::ai
