// Levelled logging to standard output and the progress reporter built on it.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <string>

namespace vimora {

// Messages below this level are neither formatted nor written. Nothing changes it.
extern std::int32_t log_threshold;

// printf-style formatting (at most 8191 characters) when `level` reaches the threshold; the empty
// text otherwise, without formatting anything.
std::string format_log(std::int32_t level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes "YYYY/MM/DDThh:mm:ss[file:line (function)]  message" and a line break to standard
// output and flushes it, when `level` reaches the threshold. Only the last "/"-separated
// component of `file` is printed; a missing file or function prints "_".
void write_log(std::string message, std::int32_t level, const char* file, std::uint64_t line,
               const char* function);
// The same, for callers that pass a flag or the error being handled; neither changes the line.
void write_log(std::string message, std::int32_t level, bool flag, const char* file,
               std::uint64_t line, const char* function);
void write_log(std::string message, std::int32_t level, const std::exception* cause,
               const char* file, std::uint64_t line, const char* function);

// Logs "count / total done" every 5 percent of the total.
class ProgressReport {
public:
    struct Immediately {};
    static constexpr Immediately immediately{};

    explicit ProgressReport(std::uint64_t total);

    // Logs and returns true when `count` has reached the next mark, which then moves on.
    bool report(std::uint64_t count);
    // Logs unconditionally.
    void report(std::uint64_t count, Immediately);

    std::uint64_t total;
    std::uint64_t last;
    std::uint64_t next;
    std::uint64_t step;
};

namespace test_support {
// Replaces the local-time source of log lines (null restores the system's); for tests.
using LocalTimeSource = std::tm (*)();
void set_log_time_source(LocalTimeSource source);
}  // namespace test_support

}  // namespace vimora
