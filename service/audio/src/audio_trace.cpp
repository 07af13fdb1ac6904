#include "soundry/audio/audio_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex& SinkLock() {
    static std::mutex lock;
    return lock;
}

// With SOUNDRY_SERVICE_TRACE set (and not empty: a script that passes an unset variable on, as
// VAR=${VAR:-} does, asks for no trace), the lines go to standard error as the service's own do.
std::function<void(std::string_view)> DefaultSink() {
    const char* wanted = std::getenv("SOUNDRY_SERVICE_TRACE");
    if (!wanted || !*wanted) return {};
    return [](std::string_view text) {
        std::fprintf(stderr, "MarlowSyService(0): %.*s", static_cast<int>(text.size()), text.data());
    };
}

std::function<void(std::string_view)>& Sink() {
    static std::function<void(std::string_view)> sink = DefaultSink();
    return sink;
}

}  // namespace

void AudioTrace(int /*level*/, const char* format, ...) {
    std::lock_guard lock(SinkLock());
    if (!Sink()) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
    Sink()(text);
}

void SetAudioTraceSink(std::function<void(std::string_view text)> sink) {
    std::lock_guard lock(SinkLock());
    Sink() = std::move(sink);
}
