// Wide (char16_t) and narrow string functions with the meaning Windows gives its C runtime.
//
// Formatting (swprintf_s, _snwprintf_s, vswprintf, sprintf_s, ...) follows the Windows
// conventions, not the C standard's, where the two differ:
//   - in a wide function `%s` and `%c` take a WIDE string / character and `%S`, `%C` a narrow
//     one; in a narrow function it is the other way round. `%ls`/`%lc` are always wide,
//     `%hs`/`%hc` always narrow. Narrow text is UTF-8.
//   - `l` is 32 bits (LONG, DWORD), as `long` is on Windows; `ll` and `I64` are 64 bits, `I`
//     and `z` the size of a pointer.
//   - `%p` prints the pointer as 16 upper-case hex digits.
// Flags (- + space # 0), widths, precisions and `*` behave as in C; `%n` is not supported.
//
// The `_s` functions report errors as the Windows runtime does once its invalid-parameter
// handler returns: EINVAL for a missing buffer or argument, ERANGE for a buffer that is too
// small; the output is emptied (first character NUL) and nothing is written past its size.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "win32/types.h"

using errno_t = int;
#ifndef STRUNCATE
#define STRUNCATE 80
#endif
#define _TRUNCATE (static_cast<std::size_t>(-1))

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif

namespace win32 {

// The formatting engine behind the printf-style functions: the whole text, untruncated.
std::u16string format_wide(const WCHAR* format, va_list args);
std::string format_narrow(const char* format, va_list args);
std::u16string format_wide(const WCHAR* format, ...);
std::string format_narrow(const char* format, ...);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace win32

// --- Length, comparison, search ----------------------------------------------------------------
std::size_t wcslen(const WCHAR* s);
std::size_t wcsnlen(const WCHAR* s, std::size_t max);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, std::size_t n);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, std::size_t n);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
WCHAR* wcschr(WCHAR* s, WCHAR c);
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
WCHAR* wcsrchr(WCHAR* s, WCHAR c);
const WCHAR* wcsstr(const WCHAR* s, const WCHAR* what);
WCHAR* wcsstr(WCHAR* s, const WCHAR* what);
WCHAR* _wcsdup(const WCHAR* s);  // free() the result

// --- Copy and concatenate (bounded) ----------------------------------------------------------
errno_t wcscpy_s(WCHAR* dest, std::size_t size, const WCHAR* src);
errno_t wcsncpy_s(WCHAR* dest, std::size_t size, const WCHAR* src, std::size_t count);
errno_t wcscat_s(WCHAR* dest, std::size_t size, const WCHAR* src);
errno_t wcsncat_s(WCHAR* dest, std::size_t size, const WCHAR* src, std::size_t count);
errno_t _wcslwr_s(WCHAR* s, std::size_t size);
errno_t _wcsupr_s(WCHAR* s, std::size_t size);

template <std::size_t N>
errno_t wcscpy_s(WCHAR (&dest)[N], const WCHAR* src) { return wcscpy_s(dest, N, src); }
template <std::size_t N>
errno_t wcsncpy_s(WCHAR (&dest)[N], const WCHAR* src, std::size_t count) {
    return wcsncpy_s(dest, N, src, count);
}
template <std::size_t N>
errno_t wcscat_s(WCHAR (&dest)[N], const WCHAR* src) { return wcscat_s(dest, N, src); }
template <std::size_t N>
errno_t wcsncat_s(WCHAR (&dest)[N], const WCHAR* src, std::size_t count) {
    return wcsncat_s(dest, N, src, count);
}
template <std::size_t N>
errno_t _wcslwr_s(WCHAR (&s)[N]) { return _wcslwr_s(s, N); }
template <std::size_t N>
errno_t _wcsupr_s(WCHAR (&s)[N]) { return _wcsupr_s(s, N); }

// --- Formatting --------------------------------------------------------------------------------
// Number of characters written (without the NUL), or -1 with errno set (output emptied).
int vswprintf_s(WCHAR* buffer, std::size_t size, const WCHAR* format, va_list args);
int swprintf_s(WCHAR* buffer, std::size_t size, const WCHAR* format, ...);
// At most `count` characters (or as many as fit for _TRUNCATE); -1 when the text was cut.
int _vsnwprintf_s(WCHAR* buffer, std::size_t size, std::size_t count, const WCHAR* format,
                  va_list args);
int _snwprintf_s(WCHAR* buffer, std::size_t size, std::size_t count, const WCHAR* format, ...);
// Standard-style: writes at most size-1 characters and a NUL; -1 when the text did not fit.
int vswprintf(WCHAR* buffer, std::size_t size, const WCHAR* format, va_list args);
int swprintf(WCHAR* buffer, std::size_t size, const WCHAR* format, ...);

template <std::size_t N>
int swprintf_s(WCHAR (&buffer)[N], const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vswprintf_s(buffer, N, format, args);
    va_end(args);
    return n;
}
template <std::size_t N>
int _snwprintf_s(WCHAR (&buffer)[N], std::size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = _vsnwprintf_s(buffer, N, count, format, args);
    va_end(args);
    return n;
}

int vsprintf_s(char* buffer, std::size_t size, const char* format, va_list args);
int sprintf_s(char* buffer, std::size_t size, const char* format, ...);
int _vsnprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format,
                 va_list args);
int _snprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format, ...);
template <std::size_t N>
int sprintf_s(char (&buffer)[N], const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsprintf_s(buffer, N, format, args);
    va_end(args);
    return n;
}

// --- Scanning ------------------------------------------------------------------------------
// Conversions: %d %i %u %x %X %o %s %c %[...] %f %e %g (with h, l, ll, I64; %lf is double),
// widths and `*`. `%s`/`%c`/`%[` store wide text. Returns the number of fields stored, or
// EOF (-1) when the input ends before the first conversion.
int vswscanf(const WCHAR* input, const WCHAR* format, va_list args);
int swscanf(const WCHAR* input, const WCHAR* format, ...);
// As swscanf, but every %s, %c and %[ takes its buffer's size (in characters, an unsigned)
// after the buffer; a field that does not fit ends the scan.
int swscanf_s(const WCHAR* input, const WCHAR* format, ...);

// --- Numbers ---------------------------------------------------------------------------------
ULONG wcstoul(const WCHAR* s, WCHAR** end, int base);
LONG wcstol(const WCHAR* s, WCHAR** end, int base);
ULONGLONG _wcstoui64(const WCHAR* s, WCHAR** end, int base);
LONGLONG _wcstoi64(const WCHAR* s, WCHAR** end, int base);
double wcstod(const WCHAR* s, WCHAR** end);
int _wtoi(const WCHAR* s);
LONG _wtol(const WCHAR* s);
double _wtof(const WCHAR* s);

errno_t _itow_s(int value, WCHAR* buffer, std::size_t size, int radix);
errno_t _ltow_s(LONG value, WCHAR* buffer, std::size_t size, int radix);
errno_t _ultow_s(ULONG value, WCHAR* buffer, std::size_t size, int radix);
errno_t _i64tow_s(LONGLONG value, WCHAR* buffer, std::size_t size, int radix);
errno_t _ui64tow_s(ULONGLONG value, WCHAR* buffer, std::size_t size, int radix);
template <std::size_t N>
errno_t _itow_s(int value, WCHAR (&buffer)[N], int radix) { return _itow_s(value, buffer, N, radix); }

// Kernel-style string calls: ordinal comparisons (lstrcmpiW ignoring case), null as "".
int WINAPI lstrlenW(LPCWSTR s);
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b);
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b);

// --- Narrow ----------------------------------------------------------------------------------
errno_t strcpy_s(char* dest, std::size_t size, const char* src);
errno_t strncpy_s(char* dest, std::size_t size, const char* src, std::size_t count);
errno_t strcat_s(char* dest, std::size_t size, const char* src);
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, std::size_t n);
template <std::size_t N>
errno_t strcpy_s(char (&dest)[N], const char* src) { return strcpy_s(dest, N, src); }
template <std::size_t N>
errno_t strcat_s(char (&dest)[N], const char* src) { return strcat_s(dest, N, src); }

// Narrow (UTF-8) to wide and back, bounded as the other _s calls: `converted` gets the units
// written with the NUL; `count` bounds the source (_TRUNCATE: as much as fits, STRUNCATE
// when cut). A narrow character is never split: a cut falls before it.
errno_t mbstowcs_s(std::size_t* converted, WCHAR* dest, std::size_t size, const char* src, std::size_t count);
errno_t wcstombs_s(std::size_t* converted, char* dest, std::size_t size, const WCHAR* src, std::size_t count);

// --- Code pages ------------------------------------------------------------------------------
// CP_ACP, CP_OEMCP and CP_UTF8 all mean UTF-8 here. A length of -1 includes the NUL; an output
// size of 0 asks for the length needed. Returns the number of units written (or needed), or 0
// with ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_PARAMETER or (with MB_ERR_INVALID_CHARS /
// WC_ERR_INVALID_CHARS) ERROR_NO_UNICODE_TRANSLATION.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);
