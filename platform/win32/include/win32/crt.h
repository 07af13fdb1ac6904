// Pieces of the Windows C run-time library that Windows console programs call, under names of
// their own (namespace crt) so that they never meet the host's C library.
//
//   crt::File* f = crt::wfopen(u"C:\\Windows\\INF\\oem3.INF", u"rb");
//   WCHAR piece[256];
//   while (crt::fgetws(piece, 256, f)) ...
//
// Reading (fgetws) by the mode a file was opened with:
//   - binary ("rb"): two bytes a character (UTF-16LE), nothing translated; a piece ends after
//     a line feed or when count - 1 characters are read, and is NUL-terminated.
//   - text ("r", "rt"): one byte a character, or one multibyte character of the run-time locale
//     (UTF-8 under a UTF-8 locale; a byte that starts no valid sequence is one character); CR LF
//     becomes LF. Pieces end as in binary mode.
// setlocale takes Windows locale names ("Japanese", "English_United States.1252", "C", "" for
// the user's) and sets the host locale they stand for (a UTF-8 one); a name it does not know,
// or one whose host locale is not installed, is refused (null) and the locale stays as it was.
// Wide printing (wprintf, fwprintf) formats as win32/wstring.h does and writes UTF-8.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "win32/types.h"

namespace crt {

struct File;

// Null when the file cannot be opened ("r", "rb" and "rt" only).
File* wfopen(const WCHAR* path, const WCHAR* mode);
int fclose(File* file);
// Null at the end of the file with nothing read, or on a bad argument (count < 2).
WCHAR* fgetws(WCHAR* buffer, int count, File* file);

// The locale categories; the run-time starts in "C".
inline constexpr int kLcAll = 0;
// The name of the locale now in force after the change ("Japanese_Japan.UTF-8", ...), or null.
const char* setlocale(int category, const char* locale);

int wprintf(const WCHAR* format, ...);
int fwprintf(std::FILE* stream, const WCHAR* format, ...);
int vfwprintf(std::FILE* stream, const WCHAR* format, va_list args);

}  // namespace crt
