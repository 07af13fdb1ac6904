/*
 * Queues log lines on the calling thread and appends them to a text file from a background thread.
 * InnerLogger::Log drops entries below the level, then LogWritterManager hands the rest to the
 * registered writers; FileWriter puts each entry on its queue and signals an event. LoggingThread
 * wakes on that event, takes the whole queue as one batch and appends it to the file. Writer and
 * thread share one State, so either may outlive the other. Entries are accepted only after Setup,
 * and Teardown first refuses new ones, then lets the thread write what is queued.
 */
#include "logger.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "winrt/storage.h"
#include "winrt/dispatcher.h"

using namespace winrt;
using namespace winrt::Windows::Storage;

namespace CorvelShellExtension {

namespace {

// Folds only A to Z; other letters, accented ones included, must match exactly.
char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// `name` matches prefix, "_", 8, 6 and 3 characters between "-" and ".log", as Windows matches a file pattern: case
// blind, each '?' one character.
bool MatchesLogPattern(std::u16string_view name, std::u16string_view prefix) {
    static constexpr std::u16string_view kRest = u"_\?\?\?\?\?\?\?\?-\?\?\?\?\?\?-\?\?\?.log";
    if (name.size() != prefix.size() + kRest.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (LowerAscii(name[i]) != LowerAscii(prefix[i])) return false;
    for (std::size_t i = 0; i < kRest.size(); ++i) {
        const char16_t want = kRest[i];
        // The pattern's own letters are lower case already, so only the name is folded. A '?'
        // accepts whatever character stands there, not just a digit.
        if (want != u'?' && LowerAscii(name[prefix.size() + i]) != want) return false;
    }
    return true;
}

SYSTEMTIME LocalNow() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return now;
}

}  // namespace

std::string_view LevelName(Level level) {
    switch (level) {
        case Level::Trace: return "Trace";
        case Level::Debug: return "Debug";
        case Level::Info: return "Info";
        case Level::Warn: return "Warn";
        case Level::Error: return "Error";
        case Level::Fatal: return "Fatal";
        case Level::None: return "None";
    }
    // Reached only by a number cast to Level that matches no enumerator.
    return "None";
}

// The time is taken on the thread that logs, so a line shows when it was logged and not when its
// batch was written.
LogEntry::LogEntry(Level level, std::string message) : _dateTime(LocalNow()), _level(level), _message(std::move(message)) {}

std::string LogEntry::ToString() const {
    char stamp[64];
    // Each field is a 16-bit WORD of at most 5 digits, so the stamp needs 43 characters at worst
    // and fits. A typical result is "2024-01-31 09:05:07.042: ".
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u: ", _dateTime.wYear, _dateTime.wMonth,
                  _dateTime.wDay, _dateTime.wHour, _dateTime.wMinute, _dateTime.wSecond, _dateTime.wMilliseconds);
    std::string line(stamp);
    line += LevelName(_level);
    line += ' ';
    line += _message;
    return line;
}

// ---- LogWritterManager ---------------------------------------------------------------------

void LogWritterManager::AddPublisher(std::shared_ptr<ILogWritter> writer) {
    if (!writer) return;
    std::lock_guard guard(_lock);
    // Writers are compared by pointer, so two FileWriters made for one name count as different.
    if (std::find(_logWriters.begin(), _logWriters.end(), writer) == _logWriters.end()) _logWriters.push_back(std::move(writer));
}

void LogWritterManager::RemovePublisher(std::shared_ptr<ILogWritter> const& writer) {
    std::lock_guard guard(_lock);
    std::erase(_logWriters, writer);
}

void LogWritterManager::PublishLog(LogEntry const& entry) {
    // Holding the lock across the calls gives all writers the entries in the same order. A
    // WriteMessage that calls back into this manager would deadlock, because std::mutex is not
    // recursive.
    std::lock_guard guard(_lock);
    for (auto const& writer : _logWriters) writer->WriteMessage(entry);
}

std::vector<std::shared_ptr<ILogWritter>> LogWritterManager::Writers() const {
    std::lock_guard guard(_lock);
    // The copy lets Teardown walk the writers while it removes them from the list itself.
    return _logWriters;
}

// ---- FileWriter ----------------------------------------------------------------------------

struct FileWriter::State {
    // Guards queue and passes.
    std::mutex lock;
    std::condition_variable passed;
    std::deque<LogEntry> queue;  // _logQueue
    // Also counts passes that found the queue empty or failed to write.
    std::uint64_t passes = 0;
    // Signals raised during a pass merge into one, which is enough because a pass takes the whole
    // queue.
    HANDLE writeLogEvent = nullptr;  // _writeLogEvent (auto-reset)
    HANDLE loopEnded = nullptr;      // set once the loop has ended
    // Set before the thread starts and only read afterwards, so it needs no lock.
    hstring filePath;                // _filePath
    // Used by the loop's thread alone; null until a batch has created the file.
    StorageFile logFile{nullptr};    // _logFile
    std::atomic<bool> exit{false};   // _exit

    // Runs once both the writer and the loop have let go, so neither can be left with a closed
    // handle.
    ~State() {
        if (writeLogEvent) ::CloseHandle(writeLogEvent);
        if (loopEnded) ::CloseHandle(loopEnded);
    }
};

FileWriter::FileWriter(std::string const& name) : _state(std::make_shared<State>()) {
    _state->writeLogEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    _state->loopEnded = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Throwing here releases _state, whose destructor closes whichever event was made.
    if (!_state->writeLogEvent || !_state->loopEnded) throw hresult_error(E_OUTOFMEMORY, u"The log writer's events could not be made.");
    _state->filePath = hstring(LogFileFolder) + to_hstring(CreateFileName(name, LocalNow()));
    // This run's file does not exist yet, so it is neither counted nor deleted.
    CleanUpLogs(name);
    // Detached because Finalise waits on loopEnded with a time limit, which a join does not offer.
    std::thread(LoggingThread, _state).detach();
}

FileWriter::~FileWriter() { Finalise(); }

void FileWriter::Finalise() {
    // Only the first caller signals and waits; a later one, such as the destructor after Teardown,
    // returns at once. The flag is set before the signal, so the pass that the signal wakes sees
    // it.
    if (_state->exit.exchange(true)) return;
    ::SetEvent(_state->writeLogEvent);
    // The loop owns its state too: if its last pass hangs past the bound, it ends on its own.
    ::WaitForSingleObject(_state->loopEnded, kFinalBoundMs);
}

void FileWriter::WriteMessage(LogEntry entry) {
    {
        std::lock_guard guard(_state->lock);
        _state->queue.push_back(std::move(entry));
    }
    ::SetEvent(_state->writeLogEvent);
}

std::string FileWriter::CreateFileName(std::string const& name, SYSTEMTIME const& time) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "_%04u%02u%02u-%02u%02u%02u-%03u.log", time.wYear, time.wMonth, time.wDay, time.wHour,
                  time.wMinute, time.wSecond, time.wMilliseconds);
    return (name.empty() ? std::string("log") : name) + stamp;
}

void FileWriter::CleanUpLogs(std::string const& name) {
    try {
        const StorageFolder local = ApplicationData::Current().LocalFolder();
        const IStorageItem item = local.TryGetItemAsync(hstring(u"Logs")).get();
        if (!item || !item.IsOfType(StorageItemTypes::Folder)) return;
        const hstring prefix = to_hstring(name.empty() ? std::string("log") : name);
        // Collected first because the count decides: 30 matches all stay, 31 are all deleted.
        std::vector<StorageFile> matching;
        for (auto const& file : item.as<StorageFolder>().GetFilesAsync().get())
            if (MatchesLogPattern(file.Name(), prefix)) matching.push_back(file);
        // As it always was: past the limit, every old log goes, not only the oldest ones.
        if (matching.size() <= kMaxOldLogs) return;
        for (auto const& file : matching) {
            // Caught per file, so one that cannot be deleted does not keep the others.
            try {
                file.DeleteAsync().get();
            } catch (hresult_error const&) {
            }
        }
    } catch (...) {
        // Logging never fails its caller.
    }
}

// This is the path asked for. If that name was taken, the file on disk has another, unique name.
hstring const& FileWriter::FilePath() const noexcept { return _state->filePath; }

std::uint64_t FileWriter::Passes() const {
    std::lock_guard guard(_state->lock);
    return _state->passes;
}

void FileWriter::WaitForPasses(std::uint64_t count) const {
    std::unique_lock guard(_state->lock);
    // Returns at once if the count is already reached. Passes stop when the loop ends, so a count
    // beyond the last pass would block for good.
    _state->passed.wait(guard, [&] { return _state->passes >= count; });
}

void FileWriter::GenerateLogFileAsync(State& state) {
    // A failure leaves logFile null: the current batch is dropped, and the next one tries to
    // create the file again.
    try {
        state.logFile = ApplicationData::Current()
                            .LocalFolder()
                            .CreateFileAsync(state.filePath, CreationCollisionOption::GenerateUniqueName)
                            .get();
    } catch (...) {
        state.logFile = nullptr;
    }
}

void FileWriter::LoggingThread(std::shared_ptr<State> state) {
    for (;;) {
        ::WaitForSingleObject(state->writeLogEvent, INFINITE);
        // Read before draining: the pass that sees _exit takes everything queued before it.
        const bool exit = state->exit.load();
        std::deque<LogEntry> batch;
        {
            std::lock_guard guard(state->lock);
            // The swap keeps the lock short, so callers can go on queueing during the slow file
            // write.
            batch.swap(state->queue);
        }
        if (!batch.empty()) {
            try {
                std::string block;
                for (auto const& entry : batch) {
                    block += entry.ToString();
                    block += "\r\n";
                }
                if (!state->logFile) GenerateLogFileAsync(*state);
                if (state->logFile) FileIO::AppendTextAsync(state->logFile, to_hstring(block)).get();
            } catch (...) {
                // The batch is lost; the next one tries again.
            }
        }
        {
            std::lock_guard guard(state->lock);
            ++state->passes;
        }
        state->passed.notify_all();
        if (exit) break;
    }
    ::SetEvent(state->loopEnded);
}

// ---- InnerLogger ---------------------------------------------------------------------------

std::mutex InnerLogger::Sync;
std::atomic<Level> InnerLogger::_logLevel{Level::Trace};
std::atomic<bool> InnerLogger::_initialized{false};

LogWritterManager& InnerLogger::Manager() {
    static LogWritterManager manager;  // _loggeWritterManager
    return manager;
}

void InnerLogger::Setup(std::string const& name, Level level) {
    std::lock_guard guard(Sync);
    if (_initialized.load()) return;
    // If this throws, _initialized is still false and a later Setup can try again.
    auto writer = std::make_shared<FileWriter>(name);
    _initialized = true;
    _logLevel = level;
    Manager().AddPublisher(std::move(writer));
}

void InnerLogger::Setup(std::shared_ptr<ILogWritter> writer, Level level) {
    std::lock_guard guard(Sync);
    // Unlike the overload by name, this one does not stop when already set up: the writer joins
    // those present and the level is replaced.
    Manager().AddPublisher(std::move(writer));
    _logLevel = level;
    _initialized = true;
}

void InnerLogger::SetLevel(Level level) { _logLevel = level; }
Level InnerLogger::GetLevel() { return _logLevel.load(); }
bool InnerLogger::Initialized() { return _initialized.load(); }

void InnerLogger::Log(Level level, std::string message) {
    try {
        // With the level at Warn (3), Info (2) is dropped and Error (4) passes.
        if (!_initialized.load(std::memory_order_acquire) || level < _logLevel.load(std::memory_order_relaxed)) return;
        Manager().PublishLog(LogEntry(level, std::move(message)));
    } catch (...) {
    }
}

void InnerLogger::Teardown() {
    std::vector<std::shared_ptr<ILogWritter>> writers;
    {
        // The order matters. Clearing _initialized turns new calls away, and removing a writer
        // waits for any PublishLog under way, so its entry is queued before Finalise asks for the
        // last pass. Finalise runs after Sync is released, since it may wait up to 5 seconds per
        // writer.
        std::lock_guard guard(Sync);
        _initialized = false;
        writers = Manager().Writers();
        for (auto const& writer : writers) Manager().RemovePublisher(writer);
    }
    // Its last pass writes what is queued.
    for (auto const& writer : writers)
        if (auto* file = dynamic_cast<FileWriter*>(writer.get())) file->Finalise();
}

// ---- Logger --------------------------------------------------------------------------------

void Logger::Setup(std::string const& name) {
    try {
        InnerLogger::Setup(name, Level::Trace);
        SetLogLevel();
    } catch (...) {
    }
}

void Logger::SetLogLevel() {
    try {
        // The work runs on a pool thread at some later moment, so Setup can return before it has
        // run.
        winrt::Windows::System::Threading::ThreadPool::RunAsync([](auto const&) { InnerLogger::SetLevel(Level::Trace); });
    } catch (...) {
    }
}

std::string Logger::GetLoggerSwitchParam() {
    return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MarlowSyService\\Parameters\\AppLogSwitch";
}

}  // namespace CorvelShellExtension
