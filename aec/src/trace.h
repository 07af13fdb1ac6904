// Trace hook of the echo canceller. Trace texts go to a routine that discards them; in release
// builds (NDEBUG) the hook compiles to nothing, so the audio path never formats a text.
#pragma once

namespace aec {
void qkmaec2Trace(const char* fmt, ...);
}

#ifdef NDEBUG
#define AEC_TRACE(...) ((void)0)
#else
#define AEC_TRACE(...) ::aec::qkmaec2Trace(__VA_ARGS__)
#endif
