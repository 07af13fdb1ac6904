/*
 * Converts text between UTF-8 and UTF-16, measures wide strings and folds letter case without
 * using the system locale. Both converters work through one code point at a time and put U+FFFD in
 * place of malformed input, so they never fail. Case folding maps one unit to one unit from fixed
 * ranges, which keeps string lengths unchanged. to_lower and compare_ignore_case both build on
 * to_upper_unit, so a change there affects lookups as well as comparisons.
 */
#include "win32/unicode.h"

namespace win32 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Code points from 0x10000 up need a surrogate pair: 0x1F600 leaves 0xF600, which splits into
// 0xD83D and 0xDE00. The caller must pass a valid code point.
void append_utf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// The lead byte encodes the length and each following byte carries six bits: 0x20AC becomes E2 82
// AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no sequence yields more units than it has bytes; four bytes give
    // two units.
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        // The smallest value that needs this sequence length. It exposes overlong forms: C0 80
        // decodes to 0, which is below 0x80, and is rejected.
        char32_t min;
        if ((b0 & 0xE0) == 0xC0) {
            extra = 1, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3, cp = b0 & 0x07, min = 0x10000;
        } else {
            append_utf16(out, kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= n || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            append_utf16(out, kReplacement);
            // After a broken sequence, decoding resumes at the byte that did not fit, so E2 41
            // gives U+FFFD and then "A". A complete but invalid sequence is replaced as a whole.
            i = ok ? j : std::max(j, i + 1);
            continue;
        }
        append_utf16(out, cp);
        i = j;
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate counts only with a low one right behind it, and both are then
            // consumed. An unpaired one of either kind becomes U+FFFD.
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else {
                c = kReplacement;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = kReplacement;
        }
        append_utf8(out, c);
    }
    return out;
}

std::size_t wide_length(const WCHAR* text) {
    if (!text) return 0;
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// Reads at most max units, so the text needs no terminator within that range. The view borrows the
// caller's memory and must not outlive it.
std::u16string_view wide_view_bounded(const WCHAR* text, std::size_t max) {
    if (!text) return {};
    std::size_t n = 0;
    while (n < max && text[n]) ++n;
    return {text, n};
}

// Units outside the listed ranges, including surrogates, come back unchanged.
char16_t to_upper_unit(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    // 0xF7 is the division sign, which sits among the letters but has no case.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A: mostly even upper / odd lower pairs, shifted in two ranges.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
    }
    // 0x3C2, the final sigma, is left out because subtracting 32 would give 0x3A2, which is not a
    // letter.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return static_cast<char16_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 32);
    return c;
}

std::u16string to_upper(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = to_upper_unit(c);
    return out;
}

std::u16string to_lower(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) {
        if (c < 0x80) {
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        } else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
            c = static_cast<char16_t>(c + 32);
        } else if (c >= 0x391 && c <= 0x3AB) {
            c = static_cast<char16_t>(c + 32);
        } else if (c >= 0x410 && c <= 0x42F) {
            c = static_cast<char16_t>(c + 32);
        } else if (c >= 0x400 && c <= 0x40F) {
            c = static_cast<char16_t>(c + 80);
        } else if (c >= 0xFF21 && c <= 0xFF3A) {
            c = static_cast<char16_t>(c + 32);
        } else if (c >= 0x100 && c <= 0x17F && to_upper_unit(static_cast<char16_t>(c + 1)) == c) {
            c = static_cast<char16_t>(c + 1);
        }
    }
    return out;
}

// Orders by upper-cased unit values, not by language rules. If one text is a prefix of the other,
// the shorter comes first, so "AB" sorts before "abc".
int compare_ignore_case(std::u16string_view a, std::u16string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t x = to_upper_unit(a[i]);
        const char16_t y = to_upper_unit(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace win32
