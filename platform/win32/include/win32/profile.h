// Profile (INI) files: GetPrivateProfileStringW and WritePrivateProfileStringW with the meaning
// Windows gives them.
//
// A file name without a folder names a file of the Windows folder. Section and key names ignore
// case; the first line of a key in a section counts. Values lose the blanks around them and one
// pair of quotes that encloses them whole. A file that does not exist has no sections. Files
// are read as INF files are (UTF-16LE after a byte-order mark, else narrow text) and are at
// most 16 MiB (larger ones are neither read nor written).
//
// Writing replaces a key's line in place, adds a new key after the last line of its section
// and a new section at the end of the file; a null value removes the key, a null key the whole
// section. A new file is narrow text with CRLF line ends; a file with the byte-order mark stays
// UTF-16LE. The file is written whole beside itself and then renamed over the old one.
#pragma once

#include "win32/types.h"

// The value of lpKeyName in lpAppName, else lpDefault (its trailing blanks removed; null is
// empty). A null lpKeyName lists the keys of the section, a null lpAppName the sections, each
// with its NUL and one more NUL at the end. The text is cut to fit nSize characters: the result
// is the number of characters copied without the NUL, nSize - 1 for a cut value and nSize - 2
// for a cut list.
DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);

// FALSE with the last error when the file cannot be read or written (ERROR_PATH_NOT_FOUND for a
// folder that does not exist, ERROR_INVALID_PARAMETER for a null lpAppName or a name or value
// with a line break).
BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                       LPCWSTR lpFileName);
