/*
 * Drives the log and profiling calls with a level and a temporary folder set through environment
 * variables, then checks the files and text they leave. The tests set the variables just before
 * AiLogOpen, since that call is where a level or folder takes effect. Files with content are read
 * back after AiLogClose. Tests that compare times or laps put a virtual clock in place first, so
 * the exact text is known in advance.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "ai_test_support.h"
#include "soundry/ai/ai_log.h"
#include "win32/clock.h"
#include "win32/test_support.h"

namespace soundry::ai {
namespace {

using testing::EnvScope;
using testing::files_in;
using testing::read_text;

class AiLogTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a test that stops early does not leave logging on for
    // the next one. It comes before the members are destroyed, while the temporary root still
    // exists.
    void TearDown() override { AiLogClose(); }
    win32::testing::TempMachineRoot root_;
    std::filesystem::path dir_ = root_.path() / "logs";
    // The comma expression creates the folder before its Windows path goes into the variable. It
    // reads dir_, which reads root_, so the three must stay declared in this order.
    EnvScope dir_env_{"AI_SPEECH_ENHANCE_LOG_DIR",
                      (std::filesystem::create_directories(dir_), testing::windows_path(dir_))};

    void write_all() {
        AiLogInfo0("i0\n");
        AiLogError("e\n");
        AiLogWarn("w\n");
        AiLogInfo1("i1\n");
        AiLogInfo2("i2\n");
        AiLogInfo3("i3\n");
        AiLogDebug("d\n");
    }
    // The labels of the lines written, in order.
    std::string labels() {
        const auto files = files_in(dir_);
        // Any count but one comes back as text such as "files: 2", which then shows up in the
        // failed comparison.
        if (files.size() != 1) return "files: " + std::to_string(files.size());
        std::istringstream lines(read_text(files[0]));
        // The prefix "[2025/01/02 09:05:03.007] [" takes 27 characters, so the label starts at
        // index 27. Labels are five wide, which is why WARN carries a trailing space.
        std::string line, out;
        while (std::getline(lines, line)) out += line.substr(27, 5) + ",";
        return out;
    }
};

TEST_F(AiLogTest, NoLevelMeansNoFile) {
    for (std::optional<std::string> level :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("0"), std::optional<std::string>("abc")}) {
        EnvScope env("AI_SPEECH_ENHANCE_LOG_LEVEL", level);
        // Logging switched off is not an error: opening still returns 0.
        EXPECT_EQ(AiLogOpen(), 0);
        write_all();
        EXPECT_TRUE(files_in(dir_).empty()) << level.value_or("(unset)");
    }
}

TEST_F(AiLogTest, TheLevelChoosesTheWriters) {
    struct Case {
        const char* level;
        const char* labels;
    };
    // Each level adds writers to those of the level before: 3150 reaches INFO2 but not INFO3. Text
    // after the number does not spoil it.
    for (const Case& c :
         {Case{"999", "INFO0,"}, Case{"2000", "INFO0,ERROR,WARN ,"},
          Case{"3150", "INFO0,ERROR,WARN ,INFO1,INFO2,"},
          Case{"4000 trailing text", "INFO0,ERROR,WARN ,INFO1,INFO2,INFO3,DEBUG,"}}) {
        // Empties the folder between cases, because labels() expects exactly one file.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        EnvScope env("AI_SPEECH_ENHANCE_LOG_LEVEL", std::string(c.level));
        ASSERT_EQ(AiLogOpen(), 0);
        write_all();
        AiLogClose();
        EXPECT_EQ(labels(), c.labels) << c.level;
    }
}

TEST_F(AiLogTest, LineAndFileNameCarryTheLocalTime) {
    win32::clock::VirtualClockScope virtual_time;
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    // Lets mktime decide on daylight saving, so the fields below come back as the same local time
    // in any time zone.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    win32::clock::set_system_time(std::chrono::seconds(t) + std::chrono::milliseconds(7));
    EnvScope env("AI_SPEECH_ENHANCE_LOG_LEVEL", std::string("1000"));
    ASSERT_EQ(AiLogOpen(), 0);
    AiLogError("Execute: return %s\n", "ERROR_AI_SPEECH_ENHANCE_NO_INIT");
    AiLogLevel(1000, "by level\n");
    AiLogLevel(2000, "not written\n");
    AiLogClose();
    const auto files = files_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "AISpeechEnhance_20250102_090503.log");
    EXPECT_EQ(read_text(files[0]),
              "[2025/01/02 09:05:03.007] [ERROR] Execute: return ERROR_AI_SPEECH_ENHANCE_NO_INIT\n"
              "[2025/01/02 09:05:03.007] [ERROR] by level\n");
}

TEST_F(AiLogTest, LongMessagesAreCutAt511Characters) {
    EnvScope env("AI_SPEECH_ENHANCE_LOG_LEVEL", std::string("3000"));
    ASSERT_EQ(AiLogOpen(), 0);
    const std::string text(600, 'x');
    // The message is 601 characters with its newline, so the cut at 511 drops the newline as well.
    AiLogInfo1("%s\n", text.c_str());
    AiLogClose();
    const std::string line = read_text(files_in(dir_).at(0));
    EXPECT_EQ(line.substr(34), std::string(511, 'x'));
}

TEST_F(AiLogTest, AFolderThatCannotHoldTheFileLeavesLoggingOff) {
    EnvScope level("AI_SPEECH_ENHANCE_LOG_LEVEL", std::string("4000"));
    for (const std::string& dir : {testing::windows_path(dir_ / "missing"),
                                   testing::windows_path(dir_) + "\\" + std::string(250, 'd')}) {
        EnvScope env("AI_SPEECH_ENHANCE_LOG_DIR", dir);
        // Level 4000 would turn on every writer, so the failed open alone is what keeps logging
        // off.
        EXPECT_EQ(AiLogOpen(), 1);
        EXPECT_FALSE(AiLogEnabled(kAiLogLevelInfo0));
        write_all();
    }
    EXPECT_TRUE(files_in(dir_).empty());
}

TEST_F(AiLogTest, ASecondOpenStartsAFreshFileAndCloseEndsLogging) {
    win32::clock::VirtualClockScope virtual_time;
    EnvScope env("AI_SPEECH_ENHANCE_LOG_LEVEL", std::string("3000"));
    ASSERT_EQ(AiLogOpen(), 0);
    AiLogInfo1("first\n");
    // File names carry whole seconds, so one second is enough to give the second open a different
    // name.
    win32::clock::advance(std::chrono::seconds(1));
    ASSERT_EQ(AiLogOpen(), 0);
    AiLogInfo1("second\n");
    AiLogClose();
    AiLogInfo1("after close\n");
    auto files = files_in(dir_);
    ASSERT_EQ(files.size(), 2u);
    // The timestamp in the name has a fixed width, so sorting by name is sorting by time.
    std::sort(files.begin(), files.end());
    EXPECT_NE(read_text(files[0]).find("first\n"), std::string::npos);
    EXPECT_EQ(read_text(files[1]).substr(34), "second\n");
}

TEST_F(AiLogTest, ProfilingLapsOnTheCounterPrintWhileTheLogIsOn) {
    win32::clock::VirtualClockScope virtual_time;
    ::testing::internal::CaptureStdout();
    AiProfStart();
    AiProfLap("off");  // the log is off: nothing
    EnvScope env("AI_SPEECH_ENHANCE_LOG_LEVEL", std::string("999"));
    ASSERT_EQ(AiLogOpen(), 0);
    AiProfStart();
    // Laps are printed in microseconds: 5 ms gives 5000, then 2 ms gives min 2000, total 7000 and
    // an average of 7000 / 2 = 3500.
    win32::clock::advance(std::chrono::milliseconds(5));
    AiProfLap("lap %d", 1);
    win32::clock::advance(std::chrono::milliseconds(2));
    AiProfLap("lap %d", 2);
    AiProfSummary("run %s", "a");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "lap 1: min:5000, max:5000, total:5000, 5000\n"
              "lap 2: min:2000, max:5000, total:7000, 2000\n"
              "run a: frame:2, min:2000, max:5000, total:7000, ave:3500.000000\n");
}

TEST_F(AiLogTest, EightThreadsWriteWholeLines) {
    EnvScope env("AI_SPEECH_ENHANCE_LOG_LEVEL", std::string("3200"));
    ASSERT_EQ(AiLogOpen(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                AiLogInfo3("thread %d line %d %s\n", t, i, "--------------------------------");
        });
    for (auto& th : threads) th.join();
    AiLogClose();
    std::istringstream lines(read_text(files_in(dir_).at(0)));
    const std::regex whole(
        R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO3\] thread [0-7] line \d+ -{32})");
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    // Eight threads of 200 lines each; the count catches lost lines, the pattern above catches
    // mixed ones.
    EXPECT_EQ(count, 1600);
}

}  // namespace
}  // namespace soundry::ai
