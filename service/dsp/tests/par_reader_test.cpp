/*
 * Pins down how par files are searched and how values become text, paths, clipped integers, shifts
 * and loaded tables. Each test writes a small file, calls a reader and compares the return value,
 * the output and the printed message. Two return conventions meet here: the number, word, raw and
 * quoted readers return 1 when they find a value, while the path readers and par_load_table return
 * 0 on success. Tests that change HOME or the current folder must restore them, because both
 * belong to the whole process.
 */
#include "par_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <vector>

#include "par_test_support.h"

namespace soundry::dsp {
namespace par_reader_test {

using testing::captured;
using testing::ParFolder;

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // Only the pointer to the name is kept, so the name must outlive the guard, as a string
    // literal does.
    explicit EnvGuard(const char* name) : name_(name) {
        // The value has to be copied, because a later setenv may change or release the text that
        // getenv points to.
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    // Empty when the variable was not set at first, which the destructor must tell apart from a
    // variable set to an empty string.
    std::optional<std::string> old_;
};

// found is the expected return value and also decides whether the "not include" message is
// expected.
struct LineCase {
    const char* text;
    int found;
    const char* token;
};

TEST(ParReader, LineMatcherAndNumberToken) {
    // A key must start its line and be followed by blanks, tabs or commas up to the equals sign.
    // The value is the first plain decimal number after it, so 1e3 yields "1" and 0x10 yields "0".
    // Lines that don't match are skipped, and of several that do, the first wins.
    const std::vector<LineCase> cases = {
        {"gain = 3\n", 1, "3"},
        {"gain=3\n", 1, "3"},
        {"gain\t= 3\n", 1, "3"},
        {"gain , = 3\n", 1, "3"},
        {"gain_max = 3\n", 0, ""},
        {"gain x = 3\n", 0, ""},
        {" gain = 3\n", 0, ""},
        {"gain = about -2.5 dB\n", 1, "-2.5"},
        {"gain = 1e3\n", 1, "1"},
        {"gain = 0x10\n", 1, "0"},
        {"gain = 4\ngain = 5\n", 1, "4"},
        {"gain_max = 9\ngain x = 8\n gain = 7\ngain = 6\n", 1, "6"},
    };
    ParFolder dir;
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = dir.write("a.par", c.text);
        // Starting from a non-empty token shows that a failed search clears it instead of leaving
        // the old text.
        std::string token = "stale";
        const std::string out =
            captured([&] { EXPECT_EQ(par_read_number(path, "gain", token), c.found); });
        EXPECT_EQ(token, c.token);
        EXPECT_EQ(out, c.found ? "" : "gain is not include par file\n");
    }
}

TEST(ParReader, BadFormatEndsTheSearch) {
    ParFolder dir;
    std::string token;
    // The first line matches the key but holds no number. The search stops there with an error, so
    // the valid entry on the second line is not used.
    std::string path = dir.write("a.par", "gain = none\ngain = 3\n");
    // The message repeats the whole line including its line break, which is why " is bad format"
    // starts on a new line.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_read_number(path, "gain", token), 0); }),
              "gain = none\n is bad format\n");
    EXPECT_EQ(token, "");

    // A key on the last line followed only by blanks.
    path = dir.write("b.par", "other = 1\ngain  ");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_read_number(path, "gain", token), 0); }),
              "gain   is bad format\n");
}

TEST(ParReader, MissingFileMessages) {
    std::string out;
    const std::string path = "/nonexistent/x.par";
    EXPECT_EQ(captured([&] { par_read_number(path, "k", out); }),
              "can not open par file /nonexistent/x.par\n");
    EXPECT_EQ(captured([&] { par_read_word(path, "k", out); }),
              "can not open par file /nonexistent/x.par\n");
    EXPECT_EQ(captured([&] { par_read_raw(path, "k", out); }),
              "can not open par file /nonexistent/x.par\n");
    // The quiet form reports a file it can't open through its return value of 0 alone.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_read_raw_quiet(path, "k", out), 0); }), "");
    EXPECT_EQ(captured([&] { par_read_quoted(path, "k", out); }),
              "/nonexistent/x.par:パラメータファイルが開けません\n");
}

TEST(ParReader, RawReaderIsAPrefixMatch) {
    ParFolder dir;
    const std::string path = dir.write("a.par", "gain_max = 3\ngain = 4\nnoeq here\n");
    std::string text;
    // gain_max comes first in the file and begins with "gain", so its value is returned rather
    // than that of the exact key. The text runs from just after the equals sign through the line
    // break.
    EXPECT_EQ(par_read_raw(path, "gain", text), 1);
    EXPECT_EQ(text, " 3\n");

    // Unlike par_read_number, the raw readers leave the output alone when they fail.
    text = "kept";
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_read_raw(path, "noeq", text), 0); }),
              "noeq here\n is bad format\n");
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_read_raw_quiet(path, "noeq", text), 0); }), "");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_read_raw_quiet(path, "absent", text), 0); }), "");
    EXPECT_EQ(text, "kept");
}

TEST(ParReader, WordKeepsLineBreakPathStripsIt) {
    ParFolder dir;
    std::string word;
    std::string path = dir.write("a.par", "file = a.bin # table\nname = b.bin\nempty =\n");
    EXPECT_EQ(par_read_word(path, "file", word), 1);
    EXPECT_EQ(word, "a.bin");
    // A blank ends a word but a line break does not, so the last word on a line carries the break
    // with it. Use par_read_path where a clean file name is needed.
    EXPECT_EQ(par_read_word(path, "name", word), 1);
    EXPECT_EQ(word, "b.bin\n");
    // An entry with nothing after the equals sign still counts as found, with the line break as
    // its word.
    EXPECT_EQ(par_read_word(path, "empty", word), 1);
    EXPECT_EQ(word, "\n");
    EXPECT_EQ(par_read_path(path, "name", word), 0);
    EXPECT_EQ(word, "b.bin");

    path = dir.write("b.par", "file = a.bin");
    EXPECT_EQ(par_read_word(path, "file", word), 1);
    EXPECT_EQ(word, "a.bin");
}

TEST(ParReader, QuotedValues) {
    struct Case {
        const char* text;
        int found;
        const char* value;
    };
    const std::vector<Case> cases = {
        {"t = \"hello world\"\n", 1, "hello world"},
        {"t=\"x\"  # comment, anything\n", 1, "x"},
        {"t = \"last line\"", 1, "last line"},  // closing quote ends the file: accepted
        {"t = \"no closing quote\n", 0, ""},    // text must close on its line
        {"t = \"\"\n", 0, ""},
        {"t = \"x\" y\n", 0, ""},
        {"t = x\n", 0, ""},
    };
    ParFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = dir.write("q.par", c.text);
        std::string value;
        const std::string out =
            captured([&] { EXPECT_EQ(par_read_quoted(path, "t", value), c.found); });
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(out, c.found ? "" : "t: フォーマットが不正です\n");
    }
    // par_read_number accepts a comma between key and equals sign, but the quoted reader doesn't:
    // it reports the key as absent, not as badly formatted.
    const std::string path = dir.write("r.par", "t , = \"x\"\n");
    std::string value;
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_read_quoted(path, "t", value), 0); }),
              "t: パラメータファイルに含まれません\n");
}

TEST(ParReader, LongLineIsOneLine) {
    ParFolder dir;
    // A line of 600 characters whose tail, cut at 255, would look like an entry of its own.
    std::string filler(300, 'x');
    const std::string text = "comment " + filler + "gain = 5 " + filler + "\ngain = 6\n";
    const std::string path = dir.write("a.par", text);
    std::string token;
    // The "gain = 5" inside the long line must not match, since it doesn't begin a line.
    EXPECT_EQ(par_read_number(path, "gain", token), 1);
    EXPECT_EQ(token, "6");

    const std::string long_key = "k" + std::string(400, 'y');
    const std::string path2 = dir.write("b.par", long_key + " = " + std::string(300, '7') + "\n");
    // A key of 401 characters and a number of 300 digits come back whole: the token stays text, so
    // its size isn't bound by any numeric type.
    EXPECT_EQ(par_read_number(path2, long_key, token), 1);
    EXPECT_EQ(token, std::string(300, '7'));
}

TEST(ParReader, CrlfFileReadsLikeLf) {
    const std::string path = std::string(SOUNDRY_DSP_TEST_DATA_DIR) + "/crlf.par";
    std::string value;
    // The carriage return must be gone from every result, leaving the same single "\n" that an LF
    // file gives.
    EXPECT_EQ(par_read_word(path, "ns.file", value), 1);
    EXPECT_EQ(value, "table.bin\n");
    EXPECT_EQ(par_read_path(path, "ns.file", value), 0);
    EXPECT_EQ(value, "table.bin");
    EXPECT_EQ(par_read_quoted(path, "ns.name", value), 1);
    EXPECT_EQ(value, "crlf text");
    EXPECT_EQ(par_read_raw(path, "ns.last", value), 1);
    EXPECT_EQ(value, " 7\n");
    EXPECT_EQ(par_read_number(path, "ns.gain", value), 1);
    EXPECT_EQ(value, "3");
}

TEST(ParReader, HomeExpansion) {
    // Declared before HOME is changed, so the old value comes back on every way out of the test.
    EnvGuard guard("HOME");
    ParFolder dir;
    const std::string path =
        dir.write("a.par", "p = ~/x.bin\nq = \"~/y z.bin\"\nr =~/raw.bin\ns = ~/t.bin\n");
    setenv("HOME", "/home/u", 1);
    std::string out;
    EXPECT_EQ(par_read_path(path, "p", out), 0);
    EXPECT_EQ(out, "/home/u/x.bin");
    EXPECT_EQ(par_read_quoted_path(path, "q", out), 0);
    EXPECT_EQ(out, "/home/u/y z.bin");
    // The quiet reader works on the raw text after the equals sign, so the tilde is expanded only
    // when it follows that sign directly.
    EXPECT_EQ(par_read_path_quiet(path, "r", out), 0);
    EXPECT_EQ(out, "/home/u/raw.bin");
    EXPECT_EQ(par_read_path_quiet(path, "s", out), 0);  // leading blank: no expansion
    EXPECT_EQ(out, " ~/t.bin");

    unsetenv("HOME");
    // Without HOME the read fails and clears the output, which held " ~/t.bin" from the call
    // before.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_read_path(path, "p", out), 1); }),
              "environment HOME is NULL\n");
    EXPECT_EQ(out, "");
    std::array<std::byte, kParTableBytes> table{};
    // The same entry s passed unexpanded through the quiet reader, but par_load_table skips the
    // leading blank and so needs HOME.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_load_table(table, path, "s"), 1); }),
              "environment HOME is NULL\n");
}

TEST(ParReader, TableLoading) {
    ParFolder dir;
    std::string bytes(4000, '\0');
    // A step of 7 runs through all 256 byte values before repeating, so shifted or swapped bytes
    // show up in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    dir.write("t3072.bin", bytes.substr(0, 3072));
    dir.write("t3071.bin", bytes.substr(0, 3071));
    dir.write("t4000.bin", bytes);
    const std::string par =
        dir.write("bf.par", "a = t3072.bin\nb = t3071.bin\nc = t4000.bin\nd = missing.bin\n");

    std::array<std::byte, kParTableBytes> table{};
    auto matches = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (table[i] != static_cast<std::byte>(bytes[i])) return false;
        }
        return true;
    };
    EXPECT_EQ(par_load_table(table, par, "a"), 0);
    EXPECT_TRUE(matches(3072));

    // Cleared before each load, so that bytes left by the previous one can't make the comparison
    // pass.
    table.fill(std::byte{0});
    // The name in the par file is relative, and the message shows it resolved against the par
    // file's folder.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_load_table(table, par, "b"), 1); }),
              "b is bad value\ncan not read " + dir.path("t3071.bin") + "\n");
    // A file one byte too short fails only after its bytes have been copied, so a caller must not
    // count on the old table surviving an error.
    EXPECT_TRUE(matches(3071));

    table.fill(std::byte{0});
    // Only the first 3072 bytes are used; a longer file is not an error.
    EXPECT_EQ(par_load_table(table, par, "c"), 0);
    EXPECT_TRUE(matches(3072));

    EXPECT_EQ(captured([&] { EXPECT_EQ(par_load_table(table, par, "d"), 1); }),
              "d is bad value\ncan not open " + dir.path("missing.bin") + "\n");
}

// A FIFO under the name, with bytes waiting in it and a writer holding it open.
class FilledFifo {
public:
    FilledFifo(const std::string& path, const std::string& bytes) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Opening for both reading and writing lets open return on Linux without waiting for a
        // second process, and keeps a writer present so that a reader would not see end of file.
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~FilledFifo() { ::close(fd_); }

private:
    int fd_ = -1;
};

// A table is a regular file beside the par file (or under the home folder): a FIFO, a device
// or a value rooted elsewhere is refused, and a par file that is a FIFO is not read.
TEST(ParReader, TablesAndParFilesAreRegularFilesOnly) {
    ParFolder dir;
    dir.write("t.bin", std::string(3072, '\x11'));
    // The fill bytes differ, 0x22 here and 0x11 in t.bin, so the table's content tells which
    // source was read.
    const FilledFifo table_fifo(dir.path("fifo.bin"), std::string(3072, '\x22'));
    const std::string par =
        dir.write("bf.par", "f = fifo.bin\nz = ~/zero\nr = /dev/zero\nok = t.bin\n");
    std::array<std::byte, kParTableBytes> table{};
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_load_table(table, par, "f"), 1); }),
              "f is bad value\ncan not open " + dir.path("fifo.bin") + "\n");
    {
        // The inner block ends the guard early, which puts HOME back before the remaining loads.
        EnvGuard home("HOME");
        setenv("HOME", "/dev", 1);
        // The tilde expands to /dev/zero, so being under the home folder is not enough: the target
        // must also be a regular file.
        EXPECT_EQ(captured([&] { EXPECT_EQ(par_load_table(table, par, "z"), 1); }),
                  "z is bad value\ncan not open /dev/zero\n");
    }
    // With the par file named from the current folder, "/dev/zero" would be the device itself.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path(""));
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_load_table(table, "bf.par", "r"), 1); }),
              "r is bad value\ncan not open /dev/zero\n");
    EXPECT_EQ(par_load_table(table, "bf.par", "ok"), 0);
    // The current folder is shared by the whole process, so it is put back for the tests that
    // follow.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(table[0], std::byte{0x11});

    const FilledFifo par_fifo(dir.path("fifo.par"), "ok = t.bin\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_load_table(table, dir.path("fifo.par"), "ok"), 1); }),
              "can not open par file " + dir.path("fifo.par") + "\n");
}

TEST(ParReader, ClipShortAndLong) {
    struct Case {
        double value;
        std::int16_t result;
        bool message;
    };
    // The limits are tested before the fraction is dropped. 32767.9 becomes 32767 silently, while
    // -32768.5 prints the message although cutting it would also give -32768.
    for (const Case& c : std::vector<Case>{{32767.9, 32767, false},
                                           {32768.0, 32767, true},
                                           {-32768.0, -32768, false},
                                           {-32768.5, -32768, true},
                                           {-1.7, -1, false}}) {
        SCOPED_TRACE(c.value);
        std::int16_t r = 0;
        EXPECT_EQ(captured([&] { r = par_clip_short(c.value, "k"); }),
                  c.message ? "over flow : k\n" : "");
        EXPECT_EQ(r, c.result);
    }
    EXPECT_EQ(captured([] { EXPECT_EQ(par_clip_long(3e9, "k"), 2147483647); }), "over flow : k\n");
    // The minimum is written as -2147483647 - 1 because 2147483648 doesn't fit in an int, and the
    // minus sign would only be applied afterwards.
    EXPECT_EQ(captured([] { EXPECT_EQ(par_clip_long(-3e9, "k"), -2147483647 - 1); }),
              "over flow : k\n");
    EXPECT_EQ(par_clip_long(-2147483648.0, "k"), -2147483647 - 1);
}

TEST(ParReader, CoefToShift) {
    struct Case {
        double coef;
        int shift;
        bool warning;
    };
    // Shift n stands for the coefficient 1 - 2^-n, and the edges lie midway between neighbours:
    // 0.625 is halfway from 0.5 to 0.75 and still gives 1. The last edge belongs to 15. Above it
    // only exactly 1.0 gives 16 without a warning; 0.99999 gives 16 with one.
    for (const Case& c : std::vector<Case>{{0.25, 0, false},
                                           {0.2500001, 1, false},
                                           {0.625, 1, false},
                                           {0.6250001, 2, false},
                                           {0.8125, 2, false},
                                           {0.90625, 3, false},
                                           {0.99997711181640625, 15, false},
                                           {1.0, 16, false},
                                           {1.5, 16, true},
                                           {-0.1, 0, true},
                                           {0.99999, 16, true}}) {
        SCOPED_TRACE(c.coef);
        int shift = -1;
        EXPECT_EQ(captured([&] { shift = par_coef_to_shift(c.coef, "k"); }),
                  c.warning ? "warning k: bad value\n" : "");
        EXPECT_EQ(shift, c.shift);
    }
}

TEST(ParReader, FormatIndex) {
    EXPECT_EQ(par_detail::format_index("g_floor[%d]", 12), "g_floor[12]");
    // Two indices take two passes: the first fills %d and turns %%d into %d, which the second then
    // fills.
    const std::string row = par_detail::format_index("npm_band[%d][%%d]", 1);
    EXPECT_EQ(row, "npm_band[1][%d]");
    EXPECT_EQ(par_detail::format_index(row, 2), "npm_band[1][2]");
}

}  // namespace par_reader_test
}  // namespace soundry::dsp
