// UTF-16 text helpers. WCHAR text is UTF-16; narrow text ("ANSI" code page, paths, logs) is
// UTF-8. Conversions replace an unpaired surrogate or a malformed UTF-8 sequence with U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "win32/types.h"

namespace win32 {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// Length of a NUL-terminated wide string (0 for null).
std::size_t wide_length(const WCHAR* text);
// A view of a NUL-terminated wide string (empty for null).
inline std::u16string_view wide_view(const WCHAR* text) {
    return text ? std::u16string_view(text, wide_length(text)) : std::u16string_view();
}
// A view of at most `max` characters of a wide field that may lack its terminator.
std::u16string_view wide_view_bounded(const WCHAR* text, std::size_t max);

// Upper case of one UTF-16 unit as Windows compares names case-insensitively (ordinal,
// ignore case): ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and full-width Latin.
char16_t to_upper_unit(char16_t c);
std::u16string to_upper(std::u16string_view text);
std::u16string to_lower(std::u16string_view text);

// Case-insensitive ordinal comparison: <0, 0, >0.
int compare_ignore_case(std::u16string_view a, std::u16string_view b);
inline bool equals_ignore_case(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && compare_ignore_case(a, b) == 0;
}

// Hash and ordering that ignore case, for maps keyed by names.
struct IgnoreCaseLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const {
        return compare_ignore_case(a, b) < 0;
    }
};

}  // namespace win32

// u"..." literals are WCHAR text; L"..." is wchar_t (32-bit here) and must not be used.
