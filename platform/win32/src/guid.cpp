/*
 * Converts GUIDs to and from text, writing upper-case digits and accepting either case. Formatting
 * happens once, in UTF-8, and the UTF-16 string and StringFromGUID2 build on that result. Parsing
 * runs the other way: the UTF-8 entry widens its text and hands it to the UTF-16 parser, which
 * settles length and dashes before it reads a digit. Malformed text gives an empty optional.
 */
#include "win32/guid.h"

#include "win32/unicode.h"

namespace win32 {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Does no bounds check, so the caller must guarantee pos + digits characters; up to 16 digits fit
// in out.
bool parse_hex(std::u16string_view text, std::size_t pos, std::size_t digits, std::uint64_t& out) {
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int v = hex_value(text[pos + i]);
        if (v < 0) return false;
        out = (out << 4) | static_cast<unsigned>(v);
    }
    return true;
}

}  // namespace

std::string guid_to_utf8(const GUID& g) {
    std::string s = "{";
    // Highest nibble first, zeros kept: put(0x1F, 2) shifts by 4 for '1', then by 0 for 'F'.
    auto put = [&s](std::uint64_t v, int digits) {
        for (int i = digits - 1; i >= 0; --i) s.push_back(kHex[(v >> (4 * i)) & 0xF]);
    };
    put(g.Data1, 8);
    s.push_back('-');
    put(g.Data2, 4);
    s.push_back('-');
    put(g.Data3, 4);
    s.push_back('-');
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    s.push_back('-');
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    s.push_back('}');
    return s;
}

std::u16string guid_to_string(const GUID& g) { return utf8_to_utf16(guid_to_utf8(g)); }

std::optional<GUID> guid_from_string(std::u16string_view text, bool braces_optional) {
    // 38 is 32 digits, 4 dashes and 2 braces. Dropping the braces lets both forms share the
    // offsets below.
    if (text.size() == 38 && text.front() == u'{' && text.back() == u'}') {
        text = text.substr(1, 36);
    } else if (!(braces_optional && text.size() == 36)) {
        return std::nullopt;
    }
    if (text[8] != u'-' || text[13] != u'-' || text[18] != u'-' || text[23] != u'-')
        return std::nullopt;
    GUID g{};
    std::uint64_t v;
    if (!parse_hex(text, 0, 8, v)) return std::nullopt;
    g.Data1 = static_cast<DWORD>(v);
    if (!parse_hex(text, 9, 4, v)) return std::nullopt;
    g.Data2 = static_cast<WORD>(v);
    if (!parse_hex(text, 14, 4, v)) return std::nullopt;
    g.Data3 = static_cast<WORD>(v);
    // Relative to the 36-character form; the jump from 21 to 24 steps over the dash at 23.
    const std::size_t pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!parse_hex(text, pos[i], 2, v)) return std::nullopt;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    return g;
}

std::optional<GUID> guid_from_utf8(std::string_view text, bool braces_optional) {
    return guid_from_string(utf8_to_utf16(text), braces_optional);
}

}  // namespace win32

int WINAPI StringFromGUID2(REFGUID rguid, LPWSTR lpsz, int cchMax) {
    const std::u16string s = win32::guid_to_string(rguid);
    // cchMax counts the terminator: 39 succeeds and returns 39, while 38 returns 0 and leaves the
    // buffer untouched.
    if (!lpsz || cchMax < static_cast<int>(s.size()) + 1) return 0;
    s.copy(lpsz, s.size());
    lpsz[s.size()] = 0;
    return static_cast<int>(s.size()) + 1;
}
