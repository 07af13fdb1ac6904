/*
 * Keeps one log file and one set of lap timings for the whole process, both switched on by the
 * environment that AiLogOpen reads. A log call tests the switch and level without locking, then
 * formats into shared buffers and writes under the log lock. The profiling calls work only while
 * the log is on, but print to standard output and guard their figures with a separate lock.
 * AiProfStart sets the point from which the first lap is measured.
 */
#include "soundry/ai/ai_log.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "soundry/ai/file_path.h"
#include "windows.h"

namespace soundry::ai {
namespace {

// on and level are atomic so that AiLogEnabled can read them without the lock; the file and both
// buffers are touched only while it is held.
struct LogState {
    std::mutex lock;  // the file and the buffers
    std::FILE* file = nullptr;
    std::atomic<bool> on{false};
    std::atomic<int> level{0};
    char message[kAiLogMessageMax + 1] = {};
    char line[64 + kAiLogMessageMax + 1] = {};
};

LogState& state() {
    // Built on first use, so a log call made while other static objects are being constructed
    // still finds it ready.
    static LogState s;
    return s;
}

struct ProfState {
    std::mutex lock;
    std::int64_t start = 0;  // counter value of the last start or lap
    std::int64_t total = 0;  // microseconds
    std::int64_t longest = 0;
    std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
    std::int32_t laps = 0;
};

ProfState& prof() {
    static ProfState p;
    return p;
}

// The leading decimal number of the text; 0 without digits.
int leading_number(const char* text) {
    // Parsing stops at the first character that is no digit, and large values are clamped: "3x"
    // gives 3, "99999999999" gives 2147483647.
    long long value = std::strtoll(text, nullptr, 10);
    if (value > std::numeric_limits<int>::max()) value = std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) value = std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

const char* label_of(int level) {
    // The first constant reached, tested in this order, gives the label; INFO0 is what remains.
    if (level >= kAiLogLevelDebug) return "DEBUG";
    if (level >= kAiLogLevelInfo3) return "INFO3";
    if (level >= kAiLogLevelInfo2) return "INFO2";
    if (level >= kAiLogLevelInfo1) return "INFO1";
    if (level >= kAiLogLevelWarn) return "WARN ";
    if (level >= kAiLogLevelError) return "ERROR";
    return "INFO0";
}

void write_line(int threshold, const char* label, const char* format, va_list args) {
    LogState& s = state();
    if (!AiLogEnabled(threshold)) return;
    std::lock_guard guard(s.lock);
    // AiLogClose may have run between the test above and taking the lock.
    if (!s.file) return;
    std::vsnprintf(s.message, sizeof s.message, format, args);
    SYSTEMTIME t;
    GetLocalTime(&t);
    const int n = std::snprintf(
        s.line, sizeof s.line, "[%04d/%02d/%02d %02d:%02d:%02d.%03d] [%s] %s", t.wYear, t.wMonth,
        t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, label, s.message);
    // snprintf returns the length it wanted, which can exceed the buffer, so the count is capped.
    // No line end is added; the caller's format brings it.
    if (n > 0) std::fwrite(s.line, 1, std::min<std::size_t>(n, sizeof s.line - 1), s.file);
    std::fflush(s.file);
}

}  // namespace

int AiLogOpen() {
    LogState& s = state();
    int result = 0;
    {
        std::lock_guard guard(s.lock);
        // Opening again first closes the earlier file, so a changed environment takes effect with
        // a fresh one.
        s.on = false;
        if (s.file) {
            std::fclose(s.file);
            s.file = nullptr;
        }
        const char* dir = std::getenv("AI_SPEECH_ENHANCE_LOG_DIR");
        const char* level = std::getenv("AI_SPEECH_ENHANCE_LOG_LEVEL");
        // An unset variable or a level of 0 or less leaves the log off and still returns 0; 1
        // means that a log was wanted but its file could not be opened.
        s.level = level ? leading_number(level) : 0;
        if (s.level > 0) {
            SYSTEMTIME t;
            GetLocalTime(&t);
            char name[64];
            std::snprintf(name, sizeof name, "AISpeechEnhance_%04d%02d%02d_%02d%02d%02d.log",
                          t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
            const std::string path = join_windows_path(dir, name);
            s.file = path.empty() ? nullptr : open_windows_file(path, "w");
            if (s.file)
                s.on = true;
            else
                result = 1;
        }
    }
    ProfState& p = prof();
    std::lock_guard guard(p.lock);
    // The largest value, so that the first lap becomes the shortest.
    p.shortest = std::numeric_limits<std::int64_t>::max();
    p.longest = 0;
    return result;
}

void AiLogClose() {
    LogState& s = state();
    std::lock_guard guard(s.lock);
    s.on = false;
    if (s.file) {
        std::fclose(s.file);
        s.file = nullptr;
    }
}

bool AiLogEnabled(int threshold) {
    const LogState& s = state();
    // Relaxed order is enough, since the answer is only a first filter: write_line looks at the
    // file again under the lock.
    return s.on.load(std::memory_order_relaxed) &&
           s.level.load(std::memory_order_relaxed) >= threshold;
}

// The test before va_start spares a switched-off call the formatting and the lock.
#define SOUNDRY_AI_WRITER(name, threshold, label)   \
    void name(const char* format, ...) {            \
        if (!AiLogEnabled(threshold)) return;       \
        va_list args;                               \
        va_start(args, format);                     \
        write_line(threshold, label, format, args); \
        va_end(args);                               \
    }

SOUNDRY_AI_WRITER(AiLogInfo0, kAiLogLevelInfo0, "INFO0")
SOUNDRY_AI_WRITER(AiLogError, kAiLogLevelError, "ERROR")
SOUNDRY_AI_WRITER(AiLogWarn, kAiLogLevelWarn, "WARN ")
SOUNDRY_AI_WRITER(AiLogInfo1, kAiLogLevelInfo1, "INFO1")
SOUNDRY_AI_WRITER(AiLogInfo2, kAiLogLevelInfo2, "INFO2")
SOUNDRY_AI_WRITER(AiLogInfo3, kAiLogLevelInfo3, "INFO3")
SOUNDRY_AI_WRITER(AiLogDebug, kAiLogLevelDebug, "DEBUG")
#undef SOUNDRY_AI_WRITER

void AiLogLevel(int level, const char* format, ...) {
    // level serves both as the threshold and, through label_of, as the printed label.
    if (!AiLogEnabled(level)) return;
    va_list args;
    va_start(args, format);
    write_line(level, label_of(level), format, args);
    va_end(args);
}

void AiProfStart() {
    if (!state().on) return;
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    ProfState& p = prof();
    std::lock_guard guard(p.lock);
    p.start = count.QuadPart;
}

void AiProfLap(const char* format, ...) {
    if (!state().on) return;
    ProfState& p = prof();
    std::lock_guard guard(p.lock);
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    // Avoids a division by zero in micros.
    if (frequency.QuadPart <= 0) return;
    // Whole seconds and the remainder are converted apart so that the product does not overflow.
    // At 10000000 counts per second, 25000000 gives 2000000 + 500000 = 2500000 microseconds.
    const auto micros = [&](std::int64_t v) {
        return v / frequency.QuadPart * 1000000 +
               v % frequency.QuadPart * 1000000 / frequency.QuadPart;
    };
    std::int64_t lap = micros(count.QuadPart) - micros(p.start);
    if (lap < 0) lap += std::numeric_limits<std::int64_t>::max();
    p.total += lap;
    if (lap > p.longest) p.longest = lap;
    if (lap < p.shortest) p.shortest = lap;
    ++p.laps;
    // The same reading ends this lap and begins the next, so laps leave no gap, and the printing
    // below counts towards the next one.
    p.start = count.QuadPart;
    char text[kAiLogMessageMax + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("%s: min:%" PRId64 ", max:%" PRId64 ", total:%" PRId64 ", %" PRId64 "\n", text,
                p.shortest, p.longest, p.total, lap);
}

void AiProfSummary(const char* format, ...) {
    if (!state().on) return;
    ProfState& p = prof();
    std::lock_guard guard(p.lock);
    char text[kAiLogMessageMax + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Without laps the average is 0 rather than a division by zero.
    const double average = p.laps ? static_cast<double>(p.total) / p.laps : 0.0;
    std::printf("%s: frame:%d, min:%" PRId64 ", max:%" PRId64 ", total:%" PRId64 ", ave:%f\n", text,
                p.laps, p.shortest, p.longest, p.total, average);
}

}  // namespace soundry::ai
