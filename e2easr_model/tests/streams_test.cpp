/*
 * Checks the two input streams, one over a caller's FILE and one over a memory block, by reading
 * known bytes back through the std::istream interface. A temporary file or a block is filled with
 * a pattern, and one shared helper runs the same check on both kinds, so common rules on chunks,
 * long reads, put-back and sync are stated once. Seeking and refused sources differ between the
 * kinds and have tests of their own. Steps within a test depend on each other: each starts from
 * the position the last one left, and an error state must be cleared before reading goes on.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2easr_model/streams.h"
#include "error_text.h"

namespace streams_test {

namespace {

// The multiplier 7 alone would repeat every 256 bytes; the slow term i / 251 shifts the sequence,
// so byte 0 is 0, byte 256 is 1 and byte 16384 is 65. A chunk delivered twice or out of order
// therefore shows up in a comparison.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

// unique_ptr does not call its deleter on null, so a failed tmpfile never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File fileWith(const std::string& bytes, long position = 0) {
    File f(std::tmpfile());
    EXPECT_TRUE(f);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
    // Besides choosing the start, the seek is required by C between writing to a FILE and reading
    // from it.
    EXPECT_EQ(std::fseek(f.get(), position, SEEK_SET), 0);
    return f;
}

std::string rest(std::istream& in) {
    // These iterators read the buffer directly: white space is kept and the stream's own state
    // flags are not touched, so callers can still test the end with get().
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `check` on a stream of each kind over the same bytes.
template <class Check>
void forEachSource(const std::string& bytes, Check check) {
    {
        SCOPED_TRACE("file");
        File file = fileWith(bytes);
        VornInputFPStream in(file.get());
        check(static_cast<std::istream&>(in));
    }
    {
        SCOPED_TRACE("memory");
        VornInputMemStream in(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        check(static_cast<std::istream&>(in));
    }
}

}  // namespace

TEST(InputStreams, AFileIsReadFromItsPositionAndLeftThere) {
    const std::string bytes = pattern(1000);
    File file = fileWith(bytes, 100);
    VornInputFPStream in(file.get());
    // Building the stream must not move the caller's file position.
    EXPECT_EQ(std::ftell(file.get()), 100);
    EXPECT_EQ(rest(in), bytes.substr(100));
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
}

TEST(InputStreams, SourcesArriveInChunksOf16384Bytes) {
    const std::string bytes = pattern(40000);
    forEachSource(bytes, [&](std::istream& in) {
        std::streambuf& buffer = *in.rdbuf();
        std::vector<std::streamsize> chunks;
        std::string read;
        while (buffer.sgetc() != std::char_traits<char>::eof()) {
            // sgetc loads a chunk without consuming it, so in_avail gives the size of that chunk.
            // Taking exactly that many bytes forces a new load on the next turn.
            const std::streamsize available = buffer.in_avail();
            chunks.push_back(available);
            std::string chunk(static_cast<std::size_t>(available), '\0');
            ASSERT_EQ(buffer.sgetn(chunk.data(), available), available);
            read += chunk;
        }
        // 40000 = 16384 + 16384 + 7232, so the last chunk is the short one.
        EXPECT_EQ(chunks, (std::vector<std::streamsize>{16384, 16384, 7232}));
        EXPECT_EQ(read, bytes);
    });
}

TEST(InputStreams, OneReadDeliversAWholeBlockInOrder) {
    const std::string bytes = pattern(40000);
    forEachSource(bytes, [&](std::istream& in) {
        std::string read(40000, '\0');
        in.read(read.data(), 40000);
        // The read crosses two chunk edges but asks for no byte beyond the last, so the end shows
        // only at the next get.
        EXPECT_EQ(in.gcount(), 40000);
        EXPECT_EQ(read, bytes);
        EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    });
}

TEST(InputStreams, AnEmptyBlockIsAtItsEnd) {
    // A null pointer is accepted when the size is 0; with a size of 1 it is refused, as the last
    // test shows.
    for (const char* data : {static_cast<const char*>(nullptr), "x"}) {
        VornInputMemStream in(data, 0);
        EXPECT_EQ(in.get(), std::char_traits<char>::eof());
        EXPECT_TRUE(in.eof());
    }
}

TEST(InputStreams, MemorySeeksStayInsideTheBlock) {
    const std::string bytes = pattern(100);
    VornInputMemStream in(bytes.data(), 100);
    char skipped[5];
    in.read(skipped, 5);
    EXPECT_EQ(in.tellg(), 5);

    // One past the end position is out of range, while 100 itself is accepted further down.
    in.seekg(101);
    EXPECT_TRUE(in.fail());
    // tellg answers -1 while the fail bit is set, so the state is cleared before checking that the
    // refused seek left the position at 5.
    in.clear();
    EXPECT_EQ(in.tellg(), 5);
    EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[5]));

    in.seekg(-7, std::ios_base::beg);
    EXPECT_TRUE(in.fail());
    in.clear();
    EXPECT_EQ(in.tellg(), 6);

    in.seekg(0, std::ios_base::end);
    EXPECT_EQ(in.tellg(), 100);
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    // The read at the end set the fail bit, and seekg does nothing until that is cleared.
    in.clear();
    in.seekg(-1, std::ios_base::end);
    EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[99]));
    // Reading byte 99 left the position at 100, so going back 50 lands on byte 50.
    in.seekg(-50, std::ios_base::cur);
    EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[50]));
    in.seekg(100);
    EXPECT_FALSE(in.fail());
    // From position 100 the sum would exceed the largest offset; it must be refused, not wrapped
    // round.
    in.seekg(std::numeric_limits<std::streamoff>::max(), std::ios_base::cur);
    EXPECT_TRUE(in.fail());
}

TEST(InputStreams, FileSeeksUseAbsoluteOffsetsAndHaveNoEndRelativeForm) {
    const std::string bytes = pattern(1000);
    File file = fileWith(bytes, 100);
    VornInputFPStream in(file.get());
    // Positions count from the start of the file, not from where the stream began.
    EXPECT_EQ(in.tellg(), 100);
    EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[100]));

    // Seeking may go before the starting position of 100, unlike put-back.
    in.seekg(0);
    EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[0]));
    // The get moved the position to 1, and 1 + 3 = 4.
    in.seekg(3, std::ios_base::cur);
    EXPECT_EQ(in.tellg(), 4);
    EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[4]));

    in.seekg(1000);
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    in.clear();
    in.seekg(1001);
    EXPECT_TRUE(in.fail());
    in.clear();
    in.seekg(500);
    // 500 - 501 = -1, so the seek fails and the position stays at 500.
    in.seekg(-501, std::ios_base::cur);
    EXPECT_TRUE(in.fail());
    in.clear();
    EXPECT_EQ(in.tellg(), 500);

    in.seekg(0, std::ios_base::end);
    // The bad bit, not just the fail bit, is set because seekg catches an exception from the
    // buffer. Calling the buffer directly, as below, lets that exception out with its text.
    EXPECT_TRUE(in.bad());
    EXPECT_EQ(errorText([&] { in.rdbuf()->pubseekoff(0, std::ios_base::end); }),
              "不正な引数が指定された");
}

TEST(InputStreams, PutBackRepeatsTheLastByteButNeverGoesBeforeTheStart) {
    const std::string bytes = pattern(20000);
    forEachSource(bytes, [&](std::istream& in) {
        EXPECT_FALSE(in.unget());
        // A failed unget sets the bad bit, which would make the reads below fail too.
        in.clear();

        const int first = in.get();
        EXPECT_TRUE(in.unget());
        EXPECT_EQ(in.get(), first);
        // A different character steps back too; the source's byte is what comes next.
        EXPECT_EQ(in.rdbuf()->sputbackc('\x7f'), 0x7f);
        EXPECT_EQ(in.get(), first);

        // Across the edge of a chunk: a put-back of a character reloads from the source.
        std::string skipped(16384, '\0');
        // One byte has been read already, so 1 + 16383 brings the position to 16384, the first
        // byte of the second chunk. The unget then stays within that chunk and the putback crosses
        // into the first.
        in.read(skipped.data(), 16383);
        EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[16384]));
        EXPECT_TRUE(in.unget());
        EXPECT_TRUE(in.putback(bytes[16383]));
        EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[16383]));
        EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[16384]));
        EXPECT_EQ(in.tellg(), 16385);
    });
}

TEST(InputStreams, PutBackOnAFileStopsAtItsStartingPosition) {
    const std::string bytes = pattern(1000);
    File file = fileWith(bytes, 100);
    VornInputFPStream in(file.get());
    EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[100]));
    EXPECT_TRUE(in.unget());
    // Byte 99 exists in the file but lies before the stream's start, so it cannot be put back.
    EXPECT_FALSE(in.putback(bytes[99]));
    in.clear();
    EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[100]));
}

TEST(InputStreams, SyncAlwaysFails) {
    const std::string bytes = pattern(10);
    forEachSource(bytes, [&](std::istream& in) {
        // istream::sync turns a -1 from the buffer into the bad bit, so both signs are checked.
        EXPECT_EQ(in.sync(), -1);
        EXPECT_TRUE(in.bad());
    });
}

TEST(InputStreams, TheCallersFileStaysOpen) {
    const std::string bytes = pattern(10);
    File file = fileWith(bytes, 2);
    {
        VornInputFPStream in(file.get());
        EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[2]));
    }
    // The stream reads ahead in chunks, so the file position is set again before the file is used
    // directly.
    ASSERT_EQ(std::fseek(file.get(), 3, SEEK_SET), 0);
    EXPECT_EQ(std::fgetc(file.get()), static_cast<unsigned char>(bytes[3]));
}

TEST(InputStreams, SourcesThatCannotBeReadSafelyAreRefused) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    File pipeReader(fdopen(pipeEnds[0], "r"));
    ASSERT_TRUE(pipeReader);
    // Only the write end is closed by hand; pipeReader owns the other.
    close(pipeEnds[1]);

    File huge(std::tmpfile());
    ASSERT_TRUE(huge);
    // Exactly 2^31 bytes is the smallest size refused; the file below, one byte shorter, is the
    // largest accepted.
    ASSERT_EQ(ftruncate(fileno(huge.get()), off_t{1} << 31), 0);  // sparse: no data written
    File largestAccepted(std::tmpfile());
    ASSERT_TRUE(largestAccepted);
    ASSERT_EQ(ftruncate(fileno(largestAccepted.get()), (off_t{1} << 31) - 1), 0);
    // Starting on the last byte, at 2^31 - 2, tests the top of the range without reading two
    // gigabytes. The hole reads as zero, so one 0 comes and then the end.
    ASSERT_EQ(std::fseek(largestAccepted.get(), (1L << 31) - 2, SEEK_SET), 0);

    // The block holds a single byte, so the case that claims 2 GiB must be refused before anything
    // is read from it.
    const char block[1] = {0};
    const struct {
        const char* label;
        std::function<void()> open;
        const char* text;
    } cases[] = {
        {"null file", [] { VornInputFPStream in(nullptr); }, "ファイルポインタが不正です"},
        {"pipe", [&] { VornInputFPStream in(pipeReader.get()); },
         "ファイルの読み込み位置と大きさが取得できない"},
        {"2 GiB file", [&] { VornInputFPStream in(huge.get()); },
         "2GiB以上のファイルは読み込めない"},
        {"null block", [] { VornInputMemStream in(nullptr, 1); },
         "メモリ領域の先頭が指定されていない"},
        {"2 GiB block", [&] { VornInputMemStream in(block, 0x80000000u); },
         "2GiB以上のメモリ領域は読み込めない"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorText(c.open), c.text) << c.label;

    VornInputFPStream last(largestAccepted.get());
    EXPECT_EQ(last.get(), 0);
    EXPECT_EQ(last.get(), std::char_traits<char>::eof());
}

}  // namespace streams_test
