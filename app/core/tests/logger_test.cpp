// The app's log writer: line and file-name forms, the clean-up of old logs, batches written by
// the background loop in call order, a failed batch, entries before set-up, the flush at exit.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "hosted_app.h"
#include "logger.h"
#include "win32/clock.h"
#include "winrt/storage.h"

namespace logger_test {
namespace {

using namespace CorvelShellExtension;
namespace fs = std::filesystem;

// Value-initialising the struct leaves wDayOfWeek at 0, so these times suit formatting by date and
// clock fields but not a check of the weekday.
SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms) {
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wMilliseconds = ms;
    return t;
}

// A machine root with the app's package identity; the logger is torn down after each test.
class LogFiles : public ::testing::Test {
protected:
    // The manifest has to be in force before ApplicationData is asked for its folder, which is
    // looked up under the package identity. The folder itself is made here because one test puts a
    // plain file at Logs without going through Touch.
    void SetUp() override {
        winrt::impl::testing_hooks::use_manifest(hosted_app::WritePackage(root.path()));
        local = winrt::impl::host_path(winrt::Windows::Storage::ApplicationData::Current().LocalFolder());
        fs::create_directories(local);
    }
    // The logger is process-wide state, so it must be down before the next test, one of which
    // expects to start uninitialised. It goes first, while the package identity is still set.
    void TearDown() override {
        InnerLogger::Teardown();
        winrt::impl::testing_hooks::use_manifest({});
    }
    fs::path Logs() const { return local / "Logs"; }
    void Touch(std::string const& name) const {
        fs::create_directories(Logs());
        std::ofstream(Logs() / name) << "old";
    }
    // Directory iteration has no defined order, hence the sort. A missing Logs folder gives an
    // empty list instead of an exception.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        if (fs::exists(Logs()))
            for (auto const& e : fs::directory_iterator(Logs())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Binary mode keeps CR LF as written, which the line-end checks depend on.
    static std::string Read(fs::path const& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The one log file made by the writer.
    std::string Written(FileWriter const& writer) const {
        // The writer's path is relative to the local folder and uses backslashes, which are not
        // separators on every host, so they are turned round before the join. A file that was
        // never created reads as an empty string.
        std::string text = winrt::to_string(writer.FilePath());
        std::replace(text.begin(), text.end(), '\\', '/');
        return fs::exists(local / text) ? Read(local / text) : std::string();
    }

    win32::testing::TempMachineRoot root;
    fs::path local;
};

TEST(LogLine, IsTimeLevelAndMessage) {
    const LogEntry entry(Time(2024, 3, 7, 9, 5, 2, 41), Level::Info, "OnSuspending");
    EXPECT_EQ(entry.ToString(), "2024-03-07 09:05:02.041: Info OnSuspending");
    EXPECT_EQ(LogEntry(Time(2024, 12, 31, 23, 59, 59, 999), Level::Error, "x").ToString(), "2024-12-31 23:59:59.999: Error x");
    EXPECT_EQ(FileWriter::CreateFileName("HallixCorvelShell", Time(2024, 3, 7, 9, 5, 2, 41)),
              "HallixCorvelShell_20240307-090502-041.log");
    // An empty prefix falls back to "log".
    EXPECT_EQ(FileWriter::CreateFileName("", Time(2024, 3, 7, 9, 5, 2, 41)), "log_20240307-090502-041.log");
}

TEST(LogLine, IsStampedWithThePlatformClocksLocalTime) {
    win32::clock::VirtualClockScope virtual_time;
    win32::clock::set_system_time(std::chrono::seconds(1700000000) + std::chrono::milliseconds(123));
    SYSTEMTIME expected{};
    ::GetLocalTime(&expected);
    const LogEntry entry(Level::Warn, "m");
    EXPECT_EQ(entry.ToString(), LogEntry(expected, Level::Warn, "m").ToString());
    // The local offset is a matter of whole minutes, so the 123 ms survive the conversion in any
    // zone and show that the virtual clock was read.
    EXPECT_EQ(expected.wMilliseconds, 123);
}

TEST_F(LogFiles, MoreThanThirtyOldLogsAreAllDeletedThirtyAreKept) {
    for (int count : {30, 31}) {
        fs::remove_all(Logs());
        // Starting at 10 keeps the seconds part at two digits: i = 0 to 30 gives 100010 to 100040,
        // so each name has a full time stamp.
        for (int i = 0; i < count; ++i) Touch("HallixCorvelShell_20240101-1000" + std::to_string(10 + i) + "-000.log");
        Touch("Other_20240101-100000-000.log");
        // Three files that must outlive the clean-up: another prefix, a stamp that is too short,
        // and a different extension.
        Touch("HallixCorvelShell_2024.log");
        Touch("hallixcorvelshell_20240101-100000-000.txt");
        FileWriter::CleanUpLogs("HallixCorvelShell");
        const auto names = Names();
        // With 31 matching logs all of them go and the 3 others stay; with 30 nothing is deleted,
        // leaving 30 + 3 = 33.
        EXPECT_EQ(names.size(), count == 31 ? 3u : 33u) << count;
        EXPECT_TRUE(std::find(names.begin(), names.end(), "Other_20240101-100000-000.log") != names.end());
        EXPECT_TRUE(std::find(names.begin(), names.end(), "HallixCorvelShell_2024.log") != names.end());
    }
    // The pattern is matched without regard to case, as Windows does.
    fs::remove_all(Logs());
    for (int i = 0; i < 31; ++i) Touch("HALLIXCORVELSHELL_20240101-1000" + std::to_string(10 + i) + "-000.LOG");
    FileWriter::CleanUpLogs("HallixCorvelShell");
    EXPECT_TRUE(Names().empty());
}

TEST_F(LogFiles, EachThreadsLinesAppearInCallOrder) {
    auto writer = std::make_shared<FileWriter>("HallixCorvelShell");
    InnerLogger::Setup(writer, Level::Trace);
    // The thread count must stay below 10, because the check below reads the thread number as a
    // single digit.
    constexpr int kThreads = 4, kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) Logger::Info("t" + std::to_string(t) + " " + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    InnerLogger::Teardown();  // the last pass writes what is still queued
    const std::string text = Written(*writer);
    std::vector<int> next(kThreads, 0);
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r') << "each line ends with CR LF";
        const auto info = line.find(": Info t");
        ASSERT_NE(info, std::string::npos) << line;
        // ": Info t" is 8 characters long, so the thread digit is at info + 8, a space follows,
        // and the line number starts at info + 10. For "t2 17" that gives t = 2 and 17; stoi stops
        // at the trailing CR.
        const int t = line[info + 8] - '0';
        // Order is checked per thread, since lines of different threads may interleave freely.
        ASSERT_EQ(std::stoi(line.substr(info + 10)), next[t]++) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogFiles, AFailedCreateDropsThatBatchOnly) {
    // "Logs" is a file: the log file cannot be created below it.
    std::ofstream(Logs()) << "in the way";
    auto writer = std::make_shared<FileWriter>("HallixCorvelShell");
    writer->WriteMessage(LogEntry(Level::Info, "lost"));
    // The first pass has to fail before the obstacle is removed; otherwise "lost" could still be
    // written once the folder can be created.
    writer->WaitForPasses(1);
    fs::remove(Logs());
    writer->WriteMessage(LogEntry(Level::Info, "kept"));
    writer->WaitForPasses(2);
    const std::string text = Written(*writer);
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find(": Info kept\r\n"), std::string::npos) << text;
}

TEST_F(LogFiles, EntriesBeforeSetUpAreDroppedAndExitKeepsTheLastBatch) {
    Logger::Info("too early");
    EXPECT_FALSE(InnerLogger::Initialized());
    Logger::Setup("HallixCorvelShell");
    Logger::Setup("Second");  // once only
    ASSERT_EQ(InnerLogger::Manager().Writers().size(), 1u);
    // Holding the writer keeps its path readable after Shutdown.
    auto writer = std::dynamic_pointer_cast<FileWriter>(InnerLogger::Manager().Writers()[0]);
    ASSERT_TRUE(writer);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(winrt::to_string(writer->FilePath()).rfind("Logs\\HallixCorvelShell_", 0), 0u);
    Logger::Trace("a");
    Logger::Fatal("b");
    // No pass is waited for after the two entries, so finding them in the file depends on Shutdown
    // writing what is queued.
    Logger::Shutdown();
    Logger::Info("after exit");
    EXPECT_EQ(Written(*writer).find("too early"), std::string::npos);
    const std::string text = Written(*writer);
    EXPECT_NE(text.find(": Trace a\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": Fatal b\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("after exit"), std::string::npos);
    // A single file also shows that the second Setup created none of its own.
    EXPECT_EQ(Names().size(), 1u);
}

}  // namespace
}  // namespace logger_test
