/*
 * Formats levelled messages and writes them to standard output as single timestamped lines. Both
 * format_log and write_log compare the level with the shared log_threshold, so a message below it
 * is neither formatted nor printed. The other write_log overloads forward to the first, which
 * takes its time from a replaceable source. ProgressReport sends its messages down the same path,
 * at intervals of a twentieth of the total.
 */
#include "vimora/io/logging.h"

#include <boost/format.hpp>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <iostream>

#include "../format.h"

namespace vimora {

std::int32_t log_threshold = 2;

namespace {

std::tm system_local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

std::atomic<test_support::LocalTimeSource> time_source{&system_local_time};

// Keeps what follows the last slash, so "io/matrix" becomes "matrix"; a null name is shown as "_".
const char* file_text(const char* file) {
    if (file == nullptr) return "_";
    const char* cut = std::strrchr(file, '/');
    return cut != nullptr ? cut + 1 : file;
}

}  // namespace

void test_support::set_log_time_source(LocalTimeSource source) {
    time_source.store(source != nullptr ? source : &system_local_time);
}

std::string format_log(std::int32_t level, const char* format, ...) {
    if (level < log_threshold) return {};
    va_list args;
    va_start(args, format);
    std::string message = detail::format_bounded(format, args);
    va_end(args);
    return message;
}

void write_log(std::string message, std::int32_t level, const char* file, std::uint64_t line,
               const char* function) {
    if (level < log_threshold) return;
    const std::tm t = time_source.load()();
    // The message goes in as an argument, so percent signs in it are not read as format
    // directives. tm_year counts from 1900 and tm_mon from 0, hence the additions.
    std::string text = (boost::format("%04d/%02d/%02dT%02d:%02d:%02d[%s:%s (%s)]  %s\n") %
                        (t.tm_year + 1900) % (t.tm_mon + 1) % t.tm_mday % t.tm_hour % t.tm_min %
                        t.tm_sec % file_text(file) % line %
                        (function != nullptr ? function : "_") % message)
                           .str();
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    std::cout.clear();  // output errors on standard output are ignored
}

void write_log(std::string message, std::int32_t level, bool, const char* file,
               std::uint64_t line, const char* function) {
    write_log(std::move(message), level, file, line, function);
}

void write_log(std::string message, std::int32_t level, const std::exception*, const char* file,
               std::uint64_t line, const char* function) {
    write_log(std::move(message), level, file, line, function);
}

ProgressReport::ProgressReport(std::uint64_t total)
    : total(total), last(0), next(total / 20), step(total / 20) {}

// With a total of 1000 the step is 50: a count of 49 returns false, while 50 logs and moves next
// to 100. One call advances next by a single step, however far count has jumped.
bool ProgressReport::report(std::uint64_t count) {
    if (count < next) return false;
    last = next;
    next += step;
    report(count, immediately);
    return true;
}

void ProgressReport::report(std::uint64_t count, Immediately) {
    write_log(format_log(2, "%d / %d done", static_cast<std::int32_t>(count),
                         static_cast<std::int32_t>(total)),
              2, "vimora/src/lib/io/logging", 84, "vimora::ProgressReport::report");
}

}  // namespace vimora
