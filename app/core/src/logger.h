// The settings app's text log: a static facade whose calls only queue an entry, and one writer
// whose background thread appends each batch of queued lines to "Logs\<name>_<time>.log" in
// the app's local folder. Logging never raises an error to its caller.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "winrt/base.h"

namespace CorvelShellExtension {

enum class Level : std::int32_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Fatal = 5, None = 6 };

// The level's name as a log line shows it.
std::string_view LevelName(Level level);

class LogEntry {
public:
    // Stamped with the local time of the platform clock.
    LogEntry(Level level, std::string message);
    LogEntry(SYSTEMTIME dateTime, Level level, std::string message)
        : _dateTime(dateTime), _level(level), _message(std::move(message)) {}
    // "yyyy-MM-dd HH:mm:ss.fff: Level message"
    std::string ToString() const;

    SYSTEMTIME const& DateTime() const noexcept { return _dateTime; }
    Level GetLevel() const noexcept { return _level; }
    std::string const& Message() const noexcept { return _message; }

private:
    SYSTEMTIME _dateTime;
    Level _level;
    std::string _message;
};

class ILogWritter {
public:
    virtual ~ILogWritter() = default;
    // Must not block on anything slow: it runs on the logging caller's thread.
    virtual void WriteMessage(LogEntry entry) = 0;
};

class LogWritterManager {
public:
    // Adds the writer unless it is listed already; a null writer is never kept.
    void AddPublisher(std::shared_ptr<ILogWritter> writer);
    void RemovePublisher(std::shared_ptr<ILogWritter> const& writer);
    // Hands the entry to every writer, in the order they were added.
    void PublishLog(LogEntry const& entry);
    std::vector<std::shared_ptr<ILogWritter>> Writers() const;

private:
    mutable std::mutex _lock;
    std::vector<std::shared_ptr<ILogWritter>> _logWriters;
};

// Writes the log file of one app run. The file is created by the first batch written (a
// unique name when the name is taken); old logs of the same name are removed at start when
// there are more than 30 of them.
class FileWriter final : public ILogWritter {
public:
    static constexpr std::u16string_view LogFileFolder = u"Logs\\";
    static constexpr std::size_t kMaxOldLogs = 30;
    // How long finalising waits for the loop's last pass.
    static constexpr DWORD kFinalBoundMs = 5000;

    explicit FileWriter(std::string const& name);
    // Finalises: the loop makes its last pass (keeping the last batch) and is joined, bounded.
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void WriteMessage(LogEntry entry) override;
    // Sets _exit and signals: the loop makes its last pass and ends; waits for that, bounded.
    // Entries written later are not kept.
    void Finalise();

    // "<name>_yyyyMMdd-HHmmss-fff.log" at `time` ("log" for an empty name).
    static std::string CreateFileName(std::string const& name, SYSTEMTIME const& time);
    // Deletes every "Logs\<name>_????????-??????-???.log" when there are more than 30.
    static void CleanUpLogs(std::string const& name);

    // "Logs\" and the file name.
    winrt::hstring const& FilePath() const noexcept;
    // The loop's completed passes; WaitForPasses blocks until there have been `count`.
    std::uint64_t Passes() const;
    void WaitForPasses(std::uint64_t count) const;

private:
    struct State;
    static void LoggingThread(std::shared_ptr<State> state);
    static void GenerateLogFileAsync(State& state);
    std::shared_ptr<State> _state;
};

// The logger's core (statics).
class InnerLogger {
public:
    // Creates and registers the FileWriter for `name`, once.
    static void Setup(std::string const& name, Level level);
    // Registers a given writer and sets the level.
    static void Setup(std::shared_ptr<ILogWritter> writer, Level level);
    static void SetLevel(Level level);
    static Level GetLevel();
    static bool Initialized();
    // Queues an entry when set up and at least at the level; swallows every error.
    static void Log(Level level, std::string message);
    // Finalises and drops the writers (their last batch written) and marks the logger not set
    // up: what the app does at exit.
    static void Teardown();
    static LogWritterManager& Manager();

private:
    static std::mutex Sync;
    static std::atomic<Level> _logLevel;
    static std::atomic<bool> _initialized;
};

// The static facade the app logs through.
class Logger {
public:
    // Sets up logging once; errors are swallowed.
    static void Setup(std::string const& name);
    // Sets the minimum level to Trace, as background work.
    static void SetLogLevel();
    static void Trace(std::string_view message) { InnerLogger::Log(Level::Trace, std::string(message)); }
    static void Debug(std::string_view message) { InnerLogger::Log(Level::Debug, std::string(message)); }
    static void Info(std::string_view message) { InnerLogger::Log(Level::Info, std::string(message)); }
    static void Warn(std::string_view message) { InnerLogger::Log(Level::Warn, std::string(message)); }
    static void Error(std::string_view message) { InnerLogger::Log(Level::Error, std::string(message)); }
    static void Fatal(std::string_view message) { InnerLogger::Log(Level::Fatal, std::string(message)); }
    // Finalises the writer at exit (its last batch is kept).
    static void Shutdown() { InnerLogger::Teardown(); }
    // The query text for the log switch in the engine service's registry settings; built and
    // sent nowhere (the level stays Trace).
    static std::string GetLoggerSwitchParam();
};

}  // namespace CorvelShellExtension
