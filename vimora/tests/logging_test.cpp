/*
 * Checks the text of log lines, the level threshold and the progress marks, then the opening of
 * files and standard streams. The logging tests run on a fixture that fixes the clock and
 * redirects std::cout into a string, so whole lines can be compared. The opener tests work on a
 * temporary directory and on the real standard streams. Several expectations include source line
 * numbers, which have to be updated when the code that reports them moves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "test_util.h"
#include "vimora/error.h"
#include "vimora/io/logging.h"
#include "vimora/io/opener.h"

using namespace vimora;

namespace {

// std::tm counts years from 1900 and months from 0, so these fields print as 2026/01/02T03:04:05.
std::tm fixed_time() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    return t;
}

// Captures standard output and pins the log clock for one test.
class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::set_log_time_source(&fixed_time);
        saved_ = std::cout.rdbuf(captured_.rdbuf());
    }
    // The old buffer must go back before the fixture is destroyed. Otherwise std::cout would keep
    // pointing into captured_, which no longer exists.
    void TearDown() override {
        std::cout.rdbuf(saved_);
        test_support::set_log_time_source(nullptr);
    }
    std::string output() const { return captured_.str(); }

    std::ostringstream captured_;
    std::streambuf* saved_ = nullptr;
};

}  // namespace

TEST_F(LogCapture, LineLayoutAndFileText) {
    struct Case {
        const char* file;
        const char* function;
        const char* line;
    };
    // The file is shown from after its last slash: a path that ends in one leaves an empty name,
    // and a null pointer gives an underscore.
    const Case cases[] = {
        {"vimora/include/vimora/builder", "vimora::Builder::regist",
         "2026/01/02T03:04:05[builder:86 (vimora::Builder::regist)]  hello 7\n"},
        {"logging", "f", "2026/01/02T03:04:05[logging:86 (f)]  hello 7\n"},
        {"dir/", "f", "2026/01/02T03:04:05[:86 (f)]  hello 7\n"},
        {nullptr, nullptr, "2026/01/02T03:04:05[_:86 (_)]  hello 7\n"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, as the comparison is with the whole captured text.
        captured_.str("");
        write_log(format_log(2, "hello %d", 7), 2, c.file, 86, c.function);
        EXPECT_EQ(output(), c.line);
    }
}

TEST_F(LogCapture, LevelThreshold) {
    // Level 1 is below the threshold: formatting gives an empty string and writing prints nothing.
    // Level 2 is printed in the test above.
    EXPECT_EQ(format_log(1, "Factory for \"%s\" is registered", "x"), "");
    write_log("dropped", 1, "f", 1, "g");
    EXPECT_EQ(output(), "");
    EXPECT_EQ(format_log(5, "%s", "kept"), "kept");
    // The extra flag here and the exception pointer below select other overloads; the line printed
    // has the same layout.
    write_log("kept", 5, true, "f", 1, "g");
    const std::runtime_error cause("why");
    write_log("also", 4, &cause, "f", 2, "g");
    EXPECT_EQ(output(),
              "2026/01/02T03:04:05[f:1 (g)]  kept\n2026/01/02T03:04:05[f:2 (g)]  also\n");
}

TEST_F(LogCapture, ProgressEveryFivePercent) {
    // A total of 100 gives a step of 5. The first mark is 5, so count 0 reports nothing, and after
    // 20 the next mark is 25, beyond the last count of 22.
    ProgressReport progress(100);
    std::string marks;
    for (std::uint64_t count = 0; count <= 22; ++count)
        if (progress.report(count)) marks += std::to_string(count) + " ";
    EXPECT_EQ(marks, "5 10 15 20 ");
    EXPECT_EQ(progress.last, 20u);
    EXPECT_EQ(progress.next, 25u);
    EXPECT_NE(output().find("[logging:84 (vimora::ProgressReport::report)]  20 / 100 done\n"),
              std::string::npos);

    ProgressReport small(7);  // step 0: every call logs and the mark never moves
    EXPECT_TRUE(small.report(0));
    EXPECT_TRUE(small.report(3));
    EXPECT_EQ(small.next, 0u);
    captured_.str("");
    // The marker makes the report appear regardless of the step.
    small.report(1, ProgressReport::immediately);
    EXPECT_EQ(output(), "2026/01/02T03:04:05[logging:84 (vimora::ProgressReport::report)]  1 / 7 done\n");
}

TEST(Opener, StandardStreamsAreSharedAndNeverClosed) {
    auto a = ref_input_open("-");
    auto b = ref_input_open("-");
    EXPECT_EQ(a.get(), &std::cin);
    EXPECT_EQ(a.get(), b.get());
    // Releasing both handles must not destroy or close the standard stream, which they do not own.
    a.reset();
    b.reset();
    EXPECT_EQ(ref_output_open("-").get(), &std::cout);
    std::cout << "";  // still usable
    EXPECT_TRUE(std::cout.good());
}

TEST(Opener, FilesAndErrors) {
    const vimora_test::TempDir temp;
    const auto& dir = temp.path();
    const std::string path = (dir / "data.bin").string();
    { std::ofstream(path) << "old content"; }
    *ref_output_open(path) << "ab";  // emptied before writing
    // The writing handle above was a temporary and is gone by now, so the text has reached the
    // file.
    std::string text;
    std::getline(*ref_input_open(path), text);
    EXPECT_EQ(text, "ab");

    const std::string missing = (dir / "missing file").string();
    try {
        ref_input_open(missing);
        FAIL();
    } catch (const BaseRuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "resource not found: " + missing);
        EXPECT_STREQ(e.function, "vimora::ref_input_open");
        EXPECT_EQ(e.line, 37u);
    }
    // Only regular files are resources; a FIFO is refused before it is opened (which would
    // block until a writer came), a directory or a device likewise.
    const std::string fifo = (dir / "fifo").string();
    // The FIFO has no writer, so an attempt to open it for reading would hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& other : {fifo, dir.string(), std::string("/dev/null")}) {
        try {
            ref_input_open(other);
            // Unlike FAIL, this does not leave the test, so the remaining paths are still tried.
            ADD_FAILURE() << other;
        } catch (const BaseRuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "resource is not a regular file: " + other);
        }
    }
    try {
        // The parent directory was not created, so opening for output has to fail.
        ref_output_open((dir / "no" / "such").string());
        FAIL();
    } catch (const BaseRuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "resource cannot be opened: " + (dir / "no" / "such").string());
        EXPECT_EQ(e.line, 61u);
    }
}
