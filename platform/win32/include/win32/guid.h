// GUID text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case when formatted, either case
// when parsed), and the Windows calls built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "win32/types.h"

namespace win32 {

std::u16string guid_to_string(const GUID& guid);  // "{6D0939E3-4CE7-43B7-934E-581F2B942FF4}"
std::string guid_to_utf8(const GUID& guid);
// Accepts the braced form; with `braces_optional` also the bare 36-character form.
std::optional<GUID> guid_from_string(std::u16string_view text, bool braces_optional = false);
std::optional<GUID> guid_from_utf8(std::string_view text, bool braces_optional = false);

}  // namespace win32

// Writes the braced text and its terminator; returns the characters written with the
// terminator (39), or 0 when cchMax is too small.
int WINAPI StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax);
