/*
 * Writes debug strings to standard error when SOUNDRY_DEBUG_OUTPUT is set in the environment:
 * narrow text byte for byte, wide text as UTF-8.
 */
#include "win32/debug.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "win32/unicode.h"

namespace {

void emit(std::string_view text) {
    if (text.empty() || !std::getenv("SOUNDRY_DEBUG_OUTPUT")) return;
    // One write per message, so messages of several threads do not mix.
    const char* p = text.data();
    std::size_t left = text.size();
    // Goes on after a partial write; an error drops the rest of the message.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString) emit(lpOutputString);
}

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString) emit(win32::utf16_to_utf8(win32::wide_view(lpOutputString)));
}
