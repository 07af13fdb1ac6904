/*
 * Implements Windows-style text functions for 16-bit and narrow strings on top of a few shared
 * engines. Formatting parses the format itself, builds the complete result in a string, and only
 * then copies it into the caller's buffer under that function's size rules. Scanning and the
 * number functions share one integer parser and one floating-point parser, both reading 16-bit
 * units. Copying, joining and comparing are templates used by both widths, and conversion between
 * the widths treats narrow text as UTF-8. Failures are reported through errno, a returned errno_t
 * or SetLastError, depending on the family.
 */
#include "win32/wstring.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "win32/error.h"
#include "win32/fault.h"
#include "win32/unicode.h"

namespace win32 {
namespace {

// --- printf engine -------------------------------------------------------------------------

template <class Char>
std::basic_string<Char> widen_ascii(const char* text, std::size_t n) {
    // Each byte becomes one output unit, which is right only for ASCII. The callers pass the
    // digits and signs that snprintf produced.
    return std::basic_string<Char>(text, text + n);
}

// Converts text of either width to the output's width.
std::u16string to_out(std::u16string_view text, char16_t) { return std::u16string(text); }
// The unnamed second parameter is a tag: callers pass Char(), so overload resolution picks the
// output width, and the view type picks the input width.
std::u16string to_out(std::string_view text, char16_t) { return utf8_to_utf16(text); }
std::string to_out(std::u16string_view text, char) { return utf16_to_utf8(text); }
std::string to_out(std::string_view text, char) { return std::string(text); }

// One parsed conversion. The integer and floating-point cases turn it back into a narrow spec for
// snprintf, while the text cases use only the width, precision, left flag and overrides.
struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    // -1 means no precision was given. That must stay distinct from 0, which for %s means print
    // nothing.
    int precision = -1;
    enum class Size { Default, Char, Short, Long32, Long64, Pointer, LongDouble } size = Size::Default;
    bool wide_override = false;    // 'l' on s/c
    bool narrow_override = false;  // 'h' on s/c
};

// Pads with spaces to the width, counted in output units: width 5 with the body "abc" adds two
// spaces, after the text if left is set, otherwise before it. A longer body is kept whole. The
// zero flag has no effect here.
template <class Char>
void pad_to(std::basic_string<Char>& out, std::basic_string<Char> body, const Spec& spec) {
    const auto width = static_cast<std::size_t>(std::max(spec.width, 0));
    if (body.size() >= width) {
        out += body;
    } else if (spec.left) {
        out += body;
        out.append(width - body.size(), Char(' '));
    } else {
        out.append(width - body.size(), Char(' '));
        out += body;
    }
}

// Builds a narrow conversion spec for snprintf from the parsed flags.
std::string c_spec(const Spec& spec, const char* length, char conversion) {
    // The pieces must come in the order C requires: flags, width, precision, length, conversion.
    // Left, width 8, precision 3, length "ll" and 'd' give "%-8.3lld".
    std::string f = "%";
    if (spec.left) f += '-';
    if (spec.plus) f += '+';
    if (spec.space) f += ' ';
    if (spec.alt) f += '#';
    if (spec.zero) f += '0';
    if (spec.width > 0) f += std::to_string(spec.width);
    // Tested with >= 0 so that an explicit precision of 0 is written as ".0" and not lost.
    if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
    f += length;
    f += conversion;
    return f;
}

// Formats into a small stack buffer first. snprintf returns the full length without the
// terminator, so a result of 127 still fits in 128 and one of 128 takes the second pass with an
// exact allocation. The arguments are held by value, so passing them twice is fine.
template <class... Args>
std::string c_format(const std::string& spec, Args... args) {
    char small[128];
    const int n = std::snprintf(small, sizeof small, spec.c_str(), args...);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    // One extra character leaves room for the terminator that snprintf writes; the resize below
    // drops it again.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), args...);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// Walks the format once, copying plain text and handling one conversion per turn: flags, width,
// precision, size prefix, conversion letter. Each argument is read with the type that the prefix
// and letter imply, so a wrong pairing shifts every later argument. Numbers are padded by snprintf
// through c_format, text and pointers by pad_to.
template <class Char>
std::basic_string<Char> format_impl(const Char* format, va_list args_in) {
    std::basic_string<Char> out;
    if (!format) return out;
    va_list args;
    // Reading from a copy leaves the caller's list where it was; the copy needs its own va_end
    // below.
    va_copy(args, args_in);
    // Tells the wide instantiation from the narrow one, which decides the default argument width
    // of %c and %s.
    constexpr bool kWide = sizeof(Char) == 2;
    const Char* p = format;
    while (*p) {
        if (*p != Char('%')) {
            out.push_back(*p++);
            continue;
        }
        ++p;
        if (*p == Char('%')) {
            out.push_back(*p++);
            continue;
        }
        Spec spec;
        // Flags may come in any order and may repeat. A leading '0' is taken here, so in "%05d"
        // the width loop sees only the 5.
        for (;; ++p) {
            if (*p == Char('-')) spec.left = true;
            else if (*p == Char('+')) spec.plus = true;
            else if (*p == Char(' ')) spec.space = true;
            else if (*p == Char('#')) spec.alt = true;
            else if (*p == Char('0')) spec.zero = true;
            else break;
        }
        if (*p == Char('*')) {
            spec.width = va_arg(args, int);
            // A negative '*' width means left-justify in its absolute value: -6 acts like "%-6".
            // The smallest int has no positive counterpart, so it becomes 0 instead of overflowing
            // on negation.
            if (spec.width < 0) {
                spec.left = true;
                spec.width = spec.width == std::numeric_limits<int>::min() ? 0 : -spec.width;
            }
            ++p;
        } else {
            while (*p >= Char('0') && *p <= Char('9')) spec.width = spec.width * 10 + (*p++ - Char('0'));
        }
        if (*p == Char('.')) {
            ++p;
            // A '.' without digits means precision 0, so the default of -1 has to be replaced
            // before any digits are read.
            spec.precision = 0;
            if (*p == Char('*')) {
                spec.precision = va_arg(args, int);
                // A negative '*' precision counts as none given.
                if (spec.precision < 0) spec.precision = -1;
                ++p;
            } else {
                while (*p >= Char('0') && *p <= Char('9'))
                    spec.precision = spec.precision * 10 + (*p++ - Char('0'));
            }
        }
        using Size = Spec::Size;
        if (*p == Char('h')) {
            ++p;
            // The prefix is recorded twice because its meaning depends on the letter still to
            // come: a 16-bit size for integers, narrow text for %s and %c.
            spec.narrow_override = true;
            spec.size = Size::Short;
            if (*p == Char('h')) ++p, spec.size = Size::Char;
        } else if (*p == Char('l')) {
            ++p;
            spec.wide_override = true;
            spec.size = Size::Long32;
            if (*p == Char('l')) ++p, spec.size = Size::Long64;
        } else if (*p == Char('w')) {
            ++p;
            // 'w' matters only for text, so the integer size stays at its default.
            spec.wide_override = true;
        } else if (*p == Char('L')) {
            ++p;
            spec.size = Size::LongDouble;
        } else if (*p == Char('z') || *p == Char('t') || *p == Char('j')) {
            // 'j' reads 64 bits, while 'z' and 't' read a pointer-sized value.
            spec.size = *p == Char('j') ? Size::Long64 : Size::Pointer;
            ++p;
        } else if (*p == Char('I')) {
            if (p[1] == Char('6') && p[2] == Char('4')) {
                p += 3;
                spec.size = Size::Long64;
            } else if (p[1] == Char('3') && p[2] == Char('2')) {
                p += 3;
                spec.size = Size::Long32;
            } else {
                ++p;
                spec.size = Size::Pointer;
            }
        }
        const Char conv = *p;
        // The format ended inside a conversion, as in "abc%5". The unfinished part prints nothing,
        // and leaving the loop still reaches va_end.
        if (!conv) break;
        ++p;
        switch (conv) {
        case Char('d'):
        case Char('i'): {
            // Small types arrive promoted to int, so they are read as int and then narrowed: %hhd
            // with 300 prints 44. The value is then widened to long long, which lets one "ll" spec
            // serve every size.
            long long v;
            switch (spec.size) {
            case Size::Char: v = static_cast<signed char>(va_arg(args, int)); break;
            case Size::Short: v = static_cast<short>(va_arg(args, int)); break;
            case Size::Long64: v = va_arg(args, long long); break;
            case Size::Pointer: v = va_arg(args, std::ptrdiff_t); break;
            // Long32 lands here too: 'l' means 32 bits, as on Windows, even where the host's long
            // has 64.
            default: v = va_arg(args, int); break;
            }
            const std::string s = c_format(c_spec(spec, "ll", 'd'), v);
            out += widen_ascii<Char>(s.data(), s.size());
            break;
        }
        case Char('u'):
        case Char('x'):
        case Char('X'):
        case Char('o'): {
            // Same scheme as the signed case, but narrowing through unsigned types keeps the high
            // bits clear: %hx with 0x12345 prints 2345.
            unsigned long long v;
            switch (spec.size) {
            case Size::Char: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
            case Size::Short: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
            case Size::Long64: v = va_arg(args, unsigned long long); break;
            case Size::Pointer: v = va_arg(args, std::size_t); break;
            default: v = va_arg(args, unsigned); break;
            }
            const std::string s = c_format(c_spec(spec, "ll", static_cast<char>(conv)), v);
            out += widen_ascii<Char>(s.data(), s.size());
            break;
        }
        case Char('f'):
        case Char('F'):
        case Char('e'):
        case Char('E'):
        case Char('g'):
        case Char('G'):
        case Char('a'):
        case Char('A'): {
            // Only the 'L' prefix reads a long double. It is then narrowed to double, so the spec
            // handed to snprintf needs no length.
            const double v = spec.size == Size::LongDouble
                                 ? static_cast<double>(va_arg(args, long double))
                                 : va_arg(args, double);
            const std::string s = c_format(c_spec(spec, "", static_cast<char>(conv)), v);
            out += widen_ascii<Char>(s.data(), s.size());
            break;
        }
        case Char('p'): {
            const auto v = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
            // A pointer prints as upper-case hex, zero-filled to two digits per byte, so 16 digits
            // where pointers have 8 bytes. A separate Spec fixes that form; the caller's width and
            // left flag only add spaces around it.
            Spec hex;
            hex.zero = true;
            hex.width = 2 * sizeof(void*);
            std::string s = c_format(c_spec(hex, "ll", 'X'), static_cast<unsigned long long>(v));
            Spec padding = spec;
            pad_to(out, widen_ascii<Char>(s.data(), s.size()), padding);
            break;
        }
        case Char('c'):
        case Char('C'): {
            // In a wide function %c is wide, %C narrow; the reverse in a narrow function.
            bool wide_arg = (conv == Char('c')) == kWide;
            // The prefix outranks the letter. The parser accepts a single prefix, so at most one
            // of the two overrides is set.
            if (spec.wide_override) wide_arg = true;
            if (spec.narrow_override) wide_arg = false;
            // Both character widths are promoted to int when passed through "...", so one read
            // serves both.
            const int v = va_arg(args, int);
            std::basic_string<Char> body;
            if (wide_arg) {
                const char16_t c = static_cast<char16_t>(v);
                // The view has an explicit length of one, so a zero character is not mistaken for
                // the end of a string.
                body = to_out(std::u16string_view(&c, 1), Char());
            } else {
                const char c = static_cast<char>(v);
                body = to_out(std::string_view(&c, 1), Char());
            }
            pad_to(out, std::move(body), spec);
            break;
        }
        case Char('s'):
        case Char('S'):
        case Char('Z'): {
            // Plain %s reads text of the function's own width, while %S and %Z read the other one:
            // %S reads char in a wide function and char16_t in a narrow one.
            bool wide_arg = (conv == Char('s')) == kWide;
            if (spec.wide_override) wide_arg = true;
            if (spec.narrow_override) wide_arg = false;
            std::basic_string<Char> body;
            if (wide_arg) {
                const auto* s = va_arg(args, const char16_t*);
                // The replacement goes through the same precision and padding as real text, so
                // "%.3s" with null prints "(nu".
                if (!s) s = u"(null)";
                // The precision bounds how much of the argument is read.
                const std::u16string_view text =
                    spec.precision >= 0 ? wide_view_bounded(s, static_cast<std::size_t>(spec.precision))
                                        : wide_view(s);
                body = to_out(text, Char());
            } else {
                const auto* s = va_arg(args, const char*);
                if (!s) s = "(null)";
                // strnlen stops at the precision, so an argument with a precision need not be
                // terminated as long as it has that many characters.
                const std::string_view text =
                    spec.precision >= 0 ? std::string_view(s, strnlen(s, static_cast<std::size_t>(spec.precision)))
                                        : std::string_view(s);
                body = to_out(text, Char());
            }
            // Precision has to be applied again after conversion, because the text can grow. Three
            // units of U+20AC become nine UTF-8 bytes, and %.3S in a narrow function keeps only
            // the first three.
            if (spec.precision >= 0 && body.size() > static_cast<std::size_t>(spec.precision))
                body.resize(static_cast<std::size_t>(spec.precision));
            pad_to(out, std::move(body), spec);
            break;
        }
        // No value is read for an unknown letter. Flags, width and prefix are already consumed and
        // are not reproduced, so "%5y" yields "%y".
        default:
            // An unknown conversion is copied as it stands.
            out.push_back(Char('%'));
            out.push_back(conv);
            break;
        }
    }
    va_end(args);
    return out;
}

// Copies `text` into a buffer of `size` characters as the _s functions do.
//   count == _TRUNCATE: as much as fits; -1 (and errno STRUNCATE) when cut.
//   otherwise: at most `count` characters must fit; -1 and ERANGE (buffer emptied) when not.
template <class Char>
int store_bounded(Char* buffer, std::size_t size, std::size_t count, const std::basic_string<Char>& text) {
    // Tested first because the later steps write buffer[0] and compute size - 1.
    if (!buffer || size == 0) {
        errno = EINVAL;
        return -1;
    }
    std::size_t n = text.size();
    bool cut = false;
    if (count != _TRUNCATE && n > count) {
        n = count;
        cut = true;
    }
    // n leaves out the terminator, so n equal to size is already too long. With size 4 and the
    // text "abcd", _TRUNCATE stores "abc", while any other count of 4 or more empties the buffer
    // and sets ERANGE.
    if (n >= size) {
        if (count != _TRUNCATE) {
            buffer[0] = 0;
            errno = ERANGE;
            return -1;
        }
        n = size - 1;
        cut = true;
    }
    std::copy_n(text.data(), n, buffer);
    buffer[n] = 0;
    if (cut) return -1;
    return static_cast<int>(n);
}

// --- scanf engine --------------------------------------------------------------------------

bool is_space(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Letters run from 10 for 'a' to 35 for 'z', in either case. 99 lies above every accepted base, so
// the caller's "< base" test also rejects characters that are not digits.
int digit_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    return 99;
}

// Parses an integer like strtoull: optional sign, base prefix when base is 0 or 16.
// `limit` bounds the characters read (a scanf width). Returns false when no digit was read.
struct ParsedInt {
    // Kept apart from the sign so that callers can check the range of their own type before
    // negating.
    unsigned long long magnitude = 0;
    bool negative = false;
    // Stays set once raised, and from then on magnitude no longer holds the number's value.
    bool overflow = false;
    // Counts everything consumed, including a sign and a 0x prefix.
    std::size_t used = 0;
};

// Expects a freshly initialised result, since the digits accumulate in r.magnitude, and expects
// the caller to have skipped leading whitespace. Each read of s is preceded by a check against
// limit, so a scan width also cuts signs and prefixes.
bool parse_int(const char16_t* s, std::size_t limit, int base, ParsedInt& r) {
    std::size_t i = 0;
    if (i < limit && (s[i] == u'+' || s[i] == u'-')) {
        r.negative = s[i] == u'-';
        ++i;
    }
    // The prefix counts only if a hex digit follows it within the limit. Otherwise the '0' is an
    // ordinary digit: "0xg" gives 0 with one character used, leaving "xg" for the caller.
    if ((base == 0 || base == 16) && i + 1 < limit && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X') &&
        i + 2 < limit && digit_value(s[i + 2]) < 16) {
        i += 2;
        base = 16;
    } else if (base == 0) {
        // The leading '0' is examined but not consumed, so the text "0" still has a digit to read
        // in base 8.
        base = (i < limit && s[i] == u'0') ? 8 : 10;
    }
    if (base < 2 || base > 36) return false;
    const std::size_t first = i;
    while (i < limit && s[i] && digit_value(s[i]) < base) {
        const unsigned long long d = static_cast<unsigned long long>(digit_value(s[i]));
        const unsigned long long b = static_cast<unsigned long long>(base);
        // The test is rearranged so that it cannot overflow itself. The loop keeps consuming
        // digits after an overflow, so used still covers the whole number.
        if (r.magnitude > (std::numeric_limits<unsigned long long>::max() - d) / b) r.overflow = true;
        else r.magnitude = r.magnitude * b + d;
        ++i;
    }
    // A sign without digits is no number. r.used stays 0 in that case.
    if (i == first) return false;
    r.used = i;
    return true;
}

// Parses a floating-point number of at most `limit` characters.
bool parse_double(const char16_t* s, std::size_t limit, double& value, std::size_t& used) {
    std::string narrow;
    // Copies the leading ASCII run and lets strtod decide where the number ends. The limit is
    // applied during the copy, because strtod takes no length.
    for (std::size_t i = 0; i < limit && s[i] && s[i] < 0x80; ++i) narrow.push_back(static_cast<char>(s[i]));
    if (narrow.empty()) return false;
    char* end = nullptr;
    value = std::strtod(narrow.c_str(), &end);
    // One byte was copied per 16-bit unit, so the byte offset is also the number of input units
    // used. It is 0 when strtod found no number.
    used = static_cast<std::size_t>(end - narrow.c_str());
    return used > 0;
}

// Moves through format and input together, storing each converted field through the next pointer
// argument. With sized set, every stored text or character field also takes a capacity argument
// after its pointer. Returns the number of fields stored, or -1 if the input ran out before any
// conversion.
int scan_impl(const char16_t* input, const char16_t* format, va_list args_in, bool sized) {
    if (!input || !format) {
        errno = EINVAL;
        return -1;
    }
    va_list args;
    va_copy(args, args_in);
    int stored = 0;
    // Also set by suppressed conversions, which do not raise stored. Scanning "5" with "%*d%d"
    // therefore returns 0, not -1.
    bool any_conversion = false;
    const char16_t* in = input;
    const char16_t* p = format;
    auto input_failure = [&] { return !any_conversion && stored == 0 ? -1 : stored; };
    // -2 means still running. Another value ends the outer loop, which a plain break inside the
    // switch could not do.
    int result = -2;
    while (*p && result == -2) {
        // A run of whitespace in the format matches any amount in the input, including none.
        if (is_space(*p)) {
            while (is_space(*p)) ++p;
            while (is_space(*in)) ++in;
            continue;
        }
        if (*p != u'%' || p[1] == u'%') {
            // For "%%" this steps onto the second '%', which is then matched like any other
            // literal character.
            if (*p == u'%') ++p;
            if (!*in) {
                result = input_failure();
                break;
            }
            // A literal mismatch leaves result at -2, so the fields stored so far are returned
            // below.
            if (*in != *p) break;
            ++in, ++p;
            continue;
        }
        ++p;
        bool suppress = false;
        if (*p == u'*') suppress = true, ++p;
        std::size_t width = 0;
        while (*p >= u'0' && *p <= u'9') width = width * 10 + static_cast<std::size_t>(*p++ - u'0');
        enum { Default, Char, Short, Long, LongLong, Ptr } size = Default;
        bool narrow = false;
        // As in the formatter, 'h' means a short integer or narrow text, depending on the letter
        // that follows.
        if (*p == u'h') {
            ++p, size = Short, narrow = true;
            if (*p == u'h') ++p, size = Char;
        } else if (*p == u'l') {
            ++p, size = Long;
            if (*p == u'l') ++p, size = LongLong;
        } else if (*p == u'L') {
            ++p, size = LongLong;
        } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
            p += 3, size = LongLong;
        } else if (*p == u'z' || *p == u'I') {
            ++p, size = Ptr;
        }
        const char16_t conv = *p;
        if (!conv) break;
        ++p;
        // %c, %C and %[ take whitespace as data. The other conversions skip it first, and this
        // must happen before the end-of-input test so that trailing blanks count as no input.
        if (conv != u'c' && conv != u'[' && conv != u'C') {
            while (is_space(*in)) ++in;
        }
        if (!*in) {
            result = input_failure();
            break;
        }
        // A width of 0 means none was written, so the field is unbounded.
        const std::size_t limit = width ? width : std::numeric_limits<std::size_t>::max();
        switch (conv) {
        case u'd':
        case u'i':
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            // %i passes base 0, which lets parse_int detect the prefix: "0x1F" reads as 31 and
            // "017" as 15. %d and %u stay decimal.
            const int base = conv == u'd' || conv == u'u' ? 10 : conv == u'i' ? 0 : conv == u'o' ? 8 : 16;
            ParsedInt r;
            if (!parse_int(in, limit, base, r)) {
                // Text that does not match ends the scan with the count so far, which may be 0; -1
                // is kept for running out of input.
                result = stored;
                break;
            }
            in += r.used;
            any_conversion = true;
            // Leaves before va_arg, because a suppressed field has no argument in the list.
            if (suppress) break;
            // Subtracting from zero forms the two's complement bits, so after narrowing one store
            // serves signed and unsigned targets: "-1" writes all ones at any size.
            const unsigned long long bits = r.negative ? 0ull - r.magnitude : r.magnitude;
            void* target = va_arg(args, void*);
            switch (size) {
            case Char: *static_cast<unsigned char*>(target) = static_cast<unsigned char>(bits); break;
            case Short: *static_cast<unsigned short*>(target) = static_cast<unsigned short>(bits); break;
            case LongLong: *static_cast<unsigned long long*>(target) = bits; break;
            case Ptr: *static_cast<std::size_t*>(target) = static_cast<std::size_t>(bits); break;
            default: *static_cast<unsigned*>(target) = static_cast<unsigned>(bits); break;  // int, LONG, DWORD
            }
            ++stored;
            break;
        }
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G':
        case u'a': {
            double v = 0;
            std::size_t used = 0;
            if (!parse_double(in, limit, v, used)) {
                result = stored;
                break;
            }
            in += used;
            any_conversion = true;
            if (suppress) break;
            // The target is a float unless 'l' or 'L' is given. The prefix must match the pointer,
            // since the two writes differ in size.
            if (size == Long || size == LongLong) *va_arg(args, double*) = v;
            else *va_arg(args, float*) = static_cast<float>(v);
            ++stored;
            break;
        }
        case u's':
        case u'S':
        case u'c':
        case u'C':
        case u'[': {
            // Collect the field.
            std::u16string field;
            if (conv == u'c' || conv == u'C') {
                // %c takes exactly this many characters, one by default, and adds no terminator.
                // Fewer left in the input is an input failure: "%3c" on "ab" returns -1 if nothing
                // was converted before.
                const std::size_t n = width ? width : 1;
                while (field.size() < n && *in) field.push_back(*in++);
                if (field.size() < n) {
                    result = input_failure();
                    break;
                }
            } else if (conv == u'[') {
                bool invert = false;
                if (*p == u'^') invert = true, ++p;
                std::u16string set;
                // A ']' right after the opening, or after '^', belongs to the set and does not
                // close it: "%[]a]" accepts ']' and 'a'.
                if (*p == u']') set.push_back(*p++);
                while (*p && *p != u']') set.push_back(*p++);
                if (*p == u']') ++p;
                auto in_set = [&](char16_t c) {
                    for (std::size_t k = 0; k < set.size(); ++k) {
                        // A '-' makes a range only with a character on both sides, so in "a-" it
                        // stands for itself. Skipping two more places keeps the range's end from
                        // being tested again as a single member.
                        if (k + 2 < set.size() && set[k + 1] == u'-') {
                            if (c >= set[k] && c <= set[k + 2]) return true;
                            k += 2;
                        } else if (set[k] == c) {
                            return true;
                        }
                    }
                    return false;
                };
                while (field.size() < limit && *in && in_set(*in) != invert) field.push_back(*in++);
                // The set must match at least one character; an empty field ends the scan without
                // writing to the target.
                if (field.empty()) {
                    result = stored;
                    break;
                }
            } else {
                while (field.size() < limit && *in && !is_space(*in)) field.push_back(*in++);
            }
            any_conversion = true;
            if (suppress) break;
            // %s, %c and %[ store 16-bit text unless 'h' is given. %S and %C store narrow text
            // unless 'l' is given.
            const bool wide = (conv == u's' || conv == u'c' || conv == u'[') ? !narrow : size == Long;
            const bool terminate = conv != u'c' && conv != u'C';
            void* target = va_arg(args, void*);
            // Without sized the capacity stays at the maximum, so the checks below let every field
            // through and the caller's buffer must be large enough for it.
            std::size_t capacity = std::numeric_limits<std::size_t>::max();
            if (sized) capacity = va_arg(args, unsigned);
            if (wide) {
                // A field that does not fit is not stored in part: strings are emptied, character
                // targets are left alone, and the scan ends with the count so far.
                if (field.size() + (terminate ? 1 : 0) > capacity) {
                    if (capacity > 0 && terminate) static_cast<char16_t*>(target)[0] = 0;
                    result = stored;
                    break;
                }
                auto* out = static_cast<char16_t*>(target);
                std::copy(field.begin(), field.end(), out);
                if (terminate) out[field.size()] = 0;
            } else {
                const std::string bytes = utf16_to_utf8(field);
                // Checked after conversion because the capacity counts bytes here, and one 16-bit
                // unit can take up to three of them in UTF-8.
                if (bytes.size() + (terminate ? 1 : 0) > capacity) {
                    if (capacity > 0 && terminate) static_cast<char*>(target)[0] = 0;
                    result = stored;
                    break;
                }
                auto* out = static_cast<char*>(target);
                std::copy(bytes.begin(), bytes.end(), out);
                if (terminate) out[bytes.size()] = 0;
            }
            ++stored;
            break;
        }
        default:
            result = stored;  // unsupported conversion ends the scan
            break;
        }
    }
    va_end(args);
    // Still -2 when the format was used up, ended inside a conversion, or met a literal mismatch.
    // All three return the stored count.
    return result == -2 ? stored : result;
}

// --- bounded copies shared by the wide and narrow forms -------------------------------------

template <class Char>
std::size_t bounded_length(const Char* s, std::size_t max) {
    // Tests max before reading, so s[max] is not touched. A result equal to max means no
    // terminator was found, which the callers use to spot an unterminated buffer.
    std::size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

template <class Char>
errno_t copy_s(Char* dest, std::size_t size, const Char* src, std::size_t count) {
    if (!dest || size == 0) return EINVAL;
    if (!src) {
        dest[0] = 0;
        return EINVAL;
    }
    const bool truncate = count == _TRUNCATE;
    // When truncating, looking at size characters is enough to know that the source is too long,
    // so the rest is not read.
    std::size_t n = bounded_length(src, truncate ? size : count);
    // Size 4 with "abcdef" stores "abc" and returns STRUNCATE.
    if (truncate && n >= size) {
        std::copy_n(src, size - 1, dest);
        dest[size - 1] = 0;
        return STRUNCATE;
    }
    // Without _TRUNCATE the text to copy must fit with its terminator. Size 4 accepts a count of 3
    // from "abcdef", but a count of 4 empties the buffer and returns ERANGE.
    if (n >= size) {
        dest[0] = 0;
        return ERANGE;
    }
    std::copy_n(src, n, dest);
    dest[n] = 0;
    return 0;
}

template <class Char>
errno_t cat_s(Char* dest, std::size_t size, const Char* src, std::size_t count) {
    if (!dest || size == 0) return EINVAL;
    // size covers the whole buffer, not the free part. A used below size also guarantees copy_s at
    // least one unit of room.
    const std::size_t used = bounded_length(dest, size);
    if (used == size) {  // not terminated within its size
        dest[0] = 0;
        return EINVAL;
    }
    if (!src) {
        dest[0] = 0;
        return EINVAL;
    }
    const errno_t e = copy_s(dest + used, size - used, src, count);
    // copy_s emptied only the tail at dest + used, so the original text is still there and has to
    // be cleared as well. After STRUNCATE the joined text is kept.
    if (e == ERANGE) dest[0] = 0;
    return e;
}

// Stops at the first difference or at a shared terminator, so callers without a limit pass
// size_t(-1). Returns -1, 0 or 1 by unit value.
template <class Char>
int compare_n(const Char* a, const Char* b, std::size_t n, bool fold) {
    for (std::size_t i = 0; i < n; ++i) {
        // Going through the unsigned type keeps a narrow byte such as 0xE9 at 233; sign extension
        // would turn it into 0xFFE9.
        char16_t x = static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(a[i]));
        char16_t y = static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(b[i]));
        if (fold) {
            // The runtime's case-insensitive compare folds to lower case.
            if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
            if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
            // Beyond ASCII only 16-bit units are folded. In narrow text such bytes are parts of
            // UTF-8 sequences and have no case of their own.
            if (sizeof(Char) == 2 && x >= 0x80) x = to_upper_unit(x);
            if (sizeof(Char) == 2 && y >= 0x80) y = to_upper_unit(y);
        }
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
    return 0;
}

// Produces the digits from the lowest up and then reverses them: 26 in base 16 gives 'a', then
// '1', stored as "1a". Value must be unsigned; a sign is passed separately through negative.
template <class Value>
errno_t to_text(Value value, bool negative, char16_t* buffer, std::size_t size, int radix) {
    if (!buffer || size == 0) return EINVAL;
    if (radix < 2 || radix > 36) {
        buffer[0] = 0;
        return EINVAL;
    }
    // The longest case is 64 binary digits for a 64-bit value, so there is room to spare for a
    // sign.
    char16_t digits[72];
    std::size_t n = 0;
    // Runs at least once, so that zero yields "0" and not an empty string.
    do {
        const int d = static_cast<int>(value % static_cast<Value>(radix));
        digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'a' + d - 10);
        value /= static_cast<Value>(radix);
    } while (value);
    if (negative) digits[n++] = u'-';
    // The terminator needs its own place: "-12" requires a size of 4.
    if (n + 1 > size) {
        buffer[0] = 0;
        return ERANGE;
    }
    for (std::size_t i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
    buffer[n] = 0;
    return 0;
}

template <class Signed>
errno_t signed_to_text(Signed value, char16_t* buffer, std::size_t size, int radix) {
    using Unsigned = std::make_unsigned_t<Signed>;
    // Only base 10 shows a sign; other bases show the two's complement bits.
    const bool negative = radix == 10 && value < 0;
    // Negating in the unsigned type is defined even for the smallest value: for a 32-bit type,
    // -2147483648 gives the magnitude 2147483648. In base 16 a 32-bit -1 prints as "ffffffff".
    const Unsigned magnitude = negative ? Unsigned(0) - static_cast<Unsigned>(value) : static_cast<Unsigned>(value);
    return to_text(magnitude, negative, buffer, size, radix);
}

// Skips whitespace, parses sign and magnitude with parse_int, then clamps to the range of Result
// and sets ERANGE if the number is too large. errno is left alone on success, so callers who test
// it must clear it first.
template <class Result>
Result parse_number(const WCHAR* s, WCHAR** end, int base) {
    if (!s || base < 0 || base == 1 || base > 36) {
        errno = EINVAL;
        if (end) *end = const_cast<WCHAR*>(s);
        return 0;
    }
    const WCHAR* start = s;
    while (is_space(*s)) ++s;
    ParsedInt r;
    if (!parse_int(s, std::numeric_limits<std::size_t>::max(), base, r)) {
        // Without digits, end points to the original start, before any skipped whitespace, so the
        // caller can tell that nothing was consumed.
        if (end) *end = const_cast<WCHAR*>(start);
        return 0;
    }
    if (end) *end = const_cast<WCHAR*>(s + r.used);
    using Limits = std::numeric_limits<Result>;
    if constexpr (Limits::is_signed) {
        using U = std::make_unsigned_t<Result>;
        // The negative side reaches one further: with a 32-bit Result, "-2147483648" is in range
        // and "2147483648" is not.
        const auto max_magnitude = static_cast<unsigned long long>(static_cast<U>(Limits::max())) + (r.negative ? 1 : 0);
        if (r.overflow || r.magnitude > max_magnitude) {
            errno = ERANGE;
            return r.negative ? Limits::min() : Limits::max();
        }
        // Subtracting in unsigned arithmetic and then narrowing yields the minimum without
        // negating a signed value that has no positive form.
        return r.negative ? static_cast<Result>(0ull - r.magnitude) : static_cast<Result>(r.magnitude);
    } else {
        if (r.overflow || r.magnitude > Limits::max()) {
            errno = ERANGE;
            return Limits::max();
        }
        const auto v = static_cast<Result>(r.magnitude);
        // A minus sign is accepted for unsigned types and wraps around, so "-1" gives the largest
        // value without an error.
        return r.negative ? static_cast<Result>(Result(0) - v) : v;
    }
}

}  // namespace

std::u16string format_wide(const WCHAR* format, va_list args) { return format_impl(format, args); }
std::string format_narrow(const char* format, va_list args) { return format_impl(format, args); }

std::u16string format_wide(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    auto text = format_impl(format, args);
    va_end(args);
    return text;
}

std::string format_narrow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    auto text = format_impl(format, args);
    va_end(args);
    return text;
}

// Decides by a round trip: text that does not come back byte for byte was malformed. Each call
// costs two conversions.
bool is_valid_utf8(std::string_view text) { return utf16_to_utf8(utf8_to_utf16(text)) == text; }

}  // namespace win32

using win32::is_space;

// --- Length, comparison, search ----------------------------------------------------------------

std::size_t wcslen(const WCHAR* s) { return win32::wide_length(s); }
// Null counts as length 0 here, and a missing terminator yields max.
std::size_t wcsnlen(const WCHAR* s, std::size_t max) { return s ? win32::bounded_length(s, max) : 0; }
int wcscmp(const WCHAR* a, const WCHAR* b) { return win32::compare_n(a, b, std::size_t(-1), false); }
int wcsncmp(const WCHAR* a, const WCHAR* b, std::size_t n) { return win32::compare_n(a, b, n, false); }
// Null arguments yield the largest int, a value compare_n cannot return, together with EINVAL.
int _wcsicmp(const WCHAR* a, const WCHAR* b) {
    if (!a || !b) {
        errno = EINVAL;
        return std::numeric_limits<int>::max();
    }
    return win32::compare_n(a, b, std::size_t(-1), true);
}
int _wcsnicmp(const WCHAR* a, const WCHAR* b, std::size_t n) {
    // With n equal to 0 nothing is read, so null pointers are accepted and compare equal.
    if (n && (!a || !b)) {
        errno = EINVAL;
        return std::numeric_limits<int>::max();
    }
    return win32::compare_n(a, b, n, true);
}

const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
    for (;; ++s) {
        // Compared before the terminator test, so searching for 0 finds the terminator itself.
        if (*s == c) return s;
        if (!*s) return nullptr;
    }
}
WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
    const WCHAR* found = nullptr;
    for (;; ++s) {
        // Here too the match comes before the end test, so looking for 0 returns the terminator's
        // position.
        if (*s == c) found = s;
        if (!*s) return found;
    }
}
WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }

const WCHAR* wcsstr(const WCHAR* s, const WCHAR* what) {
    // A null or empty pattern matches at the start. This comes before the null test on s, so a
    // null s is then returned as it is.
    if (!what || !*what) return s;
    if (!s) return nullptr;
    // One pass over the text, never reading past its terminator.
    for (; *s; ++s) {
        if (*s != *what) continue;
        // The first unit already matched, so counting starts at 1. The text's terminator differs
        // from any remaining pattern unit, which stops the loop at the end of the text.
        std::size_t k = 1;
        while (what[k] && s[k] == what[k]) ++k;
        if (!what[k]) return s;
    }
    return nullptr;
}
WCHAR* wcsstr(WCHAR* s, const WCHAR* what) {
    return const_cast<WCHAR*>(wcsstr(static_cast<const WCHAR*>(s), what));
}

// The copy comes from malloc, so the caller owns it and releases it with free. Returns null for
// null input or when memory runs out.
WCHAR* _wcsdup(const WCHAR* s) {
    if (!s) return nullptr;
    const std::size_t n = wcslen(s) + 1;
    auto* copy = static_cast<WCHAR*>(std::malloc(n * sizeof(WCHAR)));
    if (copy) std::copy_n(s, n, copy);
    return copy;
}

// --- Copy and concatenate ------------------------------------------------------------------

errno_t wcscpy_s(WCHAR* dest, std::size_t size, const WCHAR* src) {
    // size_t(-2) is one below _TRUNCATE and larger than any real text, so copy_s takes the whole
    // source and reports ERANGE where it would otherwise cut.
    return win32::copy_s(dest, size, src, std::size_t(-2));
}
errno_t wcsncpy_s(WCHAR* dest, std::size_t size, const WCHAR* src, std::size_t count) {
    return win32::copy_s(dest, size, src, count);
}
errno_t wcscat_s(WCHAR* dest, std::size_t size, const WCHAR* src) {
    return win32::cat_s(dest, size, src, std::size_t(-2));
}
errno_t wcsncat_s(WCHAR* dest, std::size_t size, const WCHAR* src, std::size_t count) {
    return win32::cat_s(dest, size, src, count);
}

static errno_t change_case_s(WCHAR* s, std::size_t size, bool upper) {
    if (!s) return EINVAL;
    const std::size_t n = win32::bounded_length(s, size);
    // No terminator within size: the buffer is emptied if it has any room, and nothing is
    // converted.
    if (n == size) {
        if (size) s[0] = 0;
        return EINVAL;
    }
    // The changed text is built apart and copied over the original without a new terminator. This
    // relies on the case functions keeping the length.
    const std::u16string changed = upper ? win32::to_upper({s, n}) : win32::to_lower({s, n});
    std::copy(changed.begin(), changed.end(), s);
    return 0;
}
errno_t _wcslwr_s(WCHAR* s, std::size_t size) { return change_case_s(s, size, false); }
errno_t _wcsupr_s(WCHAR* s, std::size_t size) { return change_case_s(s, size, true); }

// --- Formatting --------------------------------------------------------------------------------

namespace {

// The count of the _s formatters without one: everything must fit (_TRUNCATE is not allowed).
constexpr std::size_t kWholeText = std::size_t(-2);

// The bounded formatters: without a format the buffer is emptied and EINVAL set.
template <class Char>
int format_bounded(Char* buffer, std::size_t size, std::size_t count, const Char* format, va_list args) {
    // Checked here because format_impl turns a null format into empty text, which would look like
    // a success returning 0.
    if (!format) {
        if (buffer && size) buffer[0] = 0;
        errno = EINVAL;
        return -1;
    }
    // The whole text is built in memory before the size is considered, so its length can exceed
    // the buffer without harm.
    return win32::store_bounded(buffer, size, count, win32::format_impl(format, args));
}

}  // namespace

int vswprintf_s(WCHAR* buffer, std::size_t size, const WCHAR* format, va_list args) {
    return format_bounded(buffer, size, kWholeText, format, args);
}

int swprintf_s(WCHAR* buffer, std::size_t size, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vswprintf_s(buffer, size, format, args);
    va_end(args);
    return n;
}

int _vsnwprintf_s(WCHAR* buffer, std::size_t size, std::size_t count, const WCHAR* format, va_list args) {
    return format_bounded(buffer, size, count, format, args);
}

int _snwprintf_s(WCHAR* buffer, std::size_t size, std::size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = _vsnwprintf_s(buffer, size, count, format, args);
    va_end(args);
    return n;
}

int vswprintf(WCHAR* buffer, std::size_t size, const WCHAR* format, va_list args) {
    if (!buffer || size == 0 || !format) {
        errno = EINVAL;
        return -1;
    }
    // Too long a text is cut to fit, still terminated, and reported as -1. The _s form above
    // empties the buffer instead.
    return win32::store_bounded(buffer, size, _TRUNCATE, win32::format_impl(format, args));
}

int swprintf(WCHAR* buffer, std::size_t size, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vswprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int vsprintf_s(char* buffer, std::size_t size, const char* format, va_list args) {
    return format_bounded(buffer, size, kWholeText, format, args);
}

int sprintf_s(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsprintf_s(buffer, size, format, args);
    va_end(args);
    return n;
}

int _vsnprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format, va_list args) {
    return format_bounded(buffer, size, count, format, args);
}

int _snprintf_s(char* buffer, std::size_t size, std::size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = _vsnprintf_s(buffer, size, count, format, args);
    va_end(args);
    return n;
}

// --- Scanning ------------------------------------------------------------------------------

int vswscanf(const WCHAR* input, const WCHAR* format, va_list args) {
    return win32::scan_impl(input, format, args, false);
}

int swscanf(const WCHAR* input, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = win32::scan_impl(input, format, args, false);
    va_end(args);
    return n;
}

int swscanf_s(const WCHAR* input, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    // With true, each stored %s, %c or %[ field expects an unsigned capacity right after its
    // pointer, as in "%s", buffer, 20u. Suppressed fields take neither.
    const int n = win32::scan_impl(input, format, args, true);
    va_end(args);
    return n;
}

// --- Numbers ---------------------------------------------------------------------------------

ULONG wcstoul(const WCHAR* s, WCHAR** end, int base) { return win32::parse_number<ULONG>(s, end, base); }
LONG wcstol(const WCHAR* s, WCHAR** end, int base) { return win32::parse_number<LONG>(s, end, base); }
ULONGLONG _wcstoui64(const WCHAR* s, WCHAR** end, int base) {
    return win32::parse_number<ULONGLONG>(s, end, base);
}
LONGLONG _wcstoi64(const WCHAR* s, WCHAR** end, int base) {
    return win32::parse_number<LONGLONG>(s, end, base);
}

double wcstod(const WCHAR* s, WCHAR** end) {
    if (!s) {
        errno = EINVAL;
        if (end) *end = nullptr;
        return 0;
    }
    // Skipped here so that end can be set back to s, before the whitespace, when no number
    // follows.
    const WCHAR* p = s;
    while (is_space(*p)) ++p;
    double v = 0;
    std::size_t used = 0;
    if (!win32::parse_double(p, std::numeric_limits<std::size_t>::max(), v, used)) {
        if (end) *end = const_cast<WCHAR*>(s);
        return 0;
    }
    // used counts from p, so the skipped whitespace must not be lost by adding it to s.
    if (end) *end = const_cast<WCHAR*>(p + used);
    // strtod returns infinity when the number is too large, and that is how overflow is noticed
    // here.
    if (std::isinf(v)) errno = ERANGE;
    return v;
}

// Inherits the clamping of wcstol: "99999999999" gives the largest LONG, and text without digits
// gives 0.
int _wtoi(const WCHAR* s) { return static_cast<int>(wcstol(s, nullptr, 10)); }
LONG _wtol(const WCHAR* s) { return wcstol(s, nullptr, 10); }
double _wtof(const WCHAR* s) { return wcstod(s, nullptr); }

errno_t _itow_s(int value, WCHAR* buffer, std::size_t size, int radix) {
    return win32::signed_to_text(value, buffer, size, radix);
}
errno_t _ltow_s(LONG value, WCHAR* buffer, std::size_t size, int radix) {
    return win32::signed_to_text(value, buffer, size, radix);
}
errno_t _ultow_s(ULONG value, WCHAR* buffer, std::size_t size, int radix) {
    // Unsigned values go straight to to_text, since there is no sign to separate in any base.
    return win32::to_text(value, false, buffer, size, radix);
}
errno_t _i64tow_s(LONGLONG value, WCHAR* buffer, std::size_t size, int radix) {
    return win32::signed_to_text(value, buffer, size, radix);
}
errno_t _ui64tow_s(ULONGLONG value, WCHAR* buffer, std::size_t size, int radix) {
    return win32::to_text(value, false, buffer, size, radix);
}

int WINAPI lstrlenW(LPCWSTR s) { return static_cast<int>(wcslen(s)); }
// Null is compared as an empty string, so it equals "" and sorts before any other text.
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) { return wcscmp(a ? a : u"", b ? b : u""); }
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) { return win32::compare_ignore_case(win32::wide_view(a), win32::wide_view(b)); }

// --- Narrow ----------------------------------------------------------------------------------

errno_t strcpy_s(char* dest, std::size_t size, const char* src) {
    return win32::copy_s(dest, size, src, std::size_t(-2));
}
errno_t strncpy_s(char* dest, std::size_t size, const char* src, std::size_t count) {
    return win32::copy_s(dest, size, src, count);
}
errno_t strcat_s(char* dest, std::size_t size, const char* src) {
    return win32::cat_s(dest, size, src, std::size_t(-2));
}
// In narrow text only A to Z fold; bytes from 0x80 up must match exactly.
int _stricmp(const char* a, const char* b) { return win32::compare_n(a, b, std::size_t(-1), true); }
int _strnicmp(const char* a, const char* b, std::size_t n) { return win32::compare_n(a, b, n, true); }

namespace {

// Converts `src` (at most `count` units, or all of it) and stores it as the _s calls do.
template <class Out, class In, class Convert>
errno_t convert_s(std::size_t* converted, Out* dest, std::size_t size, const In* src, std::size_t count,
                  Convert convert) {
    // Cleared first so that every error return leaves a count of 0.
    if (converted) *converted = 0;
    // The buffer and its size must be given together or left out together; leaving out both asks
    // for the size needed.
    if (!src || (!dest && size) || (dest && !size)) {
        if (dest && size) dest[0] = 0;
        return EINVAL;
    }
    const bool truncate = count == _TRUNCATE;
    // When truncating, the whole source is converted, because the cut is made in output units
    // further down.
    const std::size_t n = win32::bounded_length(src, truncate ? std::size_t(-1) : count);
    std::basic_string<Out> out = convert(std::basic_string_view<In>(src, n));
    if (!dest) {  // the size needed
        // Includes the terminator, so the result can be used directly as the buffer size of a
        // second call.
        if (converted) *converted = out.size() + 1;
        return 0;
    }
    errno_t result = 0;
    if (out.size() >= size) {
        if (!truncate) {
            dest[0] = 0;
            return ERANGE;
        }
        // Cut before a character that does not fit whole.
        std::size_t keep = size - 1;
        // out[keep] is the first unit dropped. If it is a UTF-8 continuation byte, the cut moves
        // back to its lead byte. With size 3, 'a' followed by U+20AC is the four bytes 61 E2 82
        // AC: keep goes from 2 to 1, and only "a" is stored.
        if constexpr (sizeof(Out) == 1) {
            while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
        } else {
            // A low surrogate as the first dropped unit means its high half is the last one kept,
            // so that is dropped too.
            if (keep > 0 && out[keep] >= 0xDC00 && out[keep] <= 0xDFFF) --keep;
        }
        out.resize(keep);
        result = STRUNCATE;
    }
    std::copy(out.begin(), out.end(), dest);
    dest[out.size()] = 0;
    if (converted) *converted = out.size() + 1;
    return result;
}

}  // namespace

errno_t mbstowcs_s(std::size_t* converted, WCHAR* dest, std::size_t size, const char* src, std::size_t count) {
    return convert_s(converted, dest, size, src, count, [](std::string_view s) { return win32::utf8_to_utf16(s); });
}

errno_t wcstombs_s(std::size_t* converted, char* dest, std::size_t size, const WCHAR* src, std::size_t count) {
    return convert_s(converted, dest, size, src, count, [](std::u16string_view s) { return win32::utf16_to_utf8(s); });
}

// --- Code pages ------------------------------------------------------------------------------

namespace {

// The accepted code pages are all converted as UTF-8, including the ANSI and OEM ones.
bool supported_code_page(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_UTF8; }

// Writes `units` into an output of `capacity` units (0: only the length is asked for).
template <class Char>
int deliver(const std::basic_string<Char>& units, Char* out, int capacity) {
    // The length is returned as an int, so a larger result has to be refused before the cast.
    if (units.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int n = static_cast<int>(units.size());
    if (capacity == 0) return n;
    // A buffer that is too small is left untouched; the caller gets 0 and can ask for the length
    // with a capacity of 0.
    if (n > capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // No terminator is added. The output ends with one only if the input length included it.
    std::copy(units.begin(), units.end(), out);
    return n;
}

}  // namespace

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    // An error supplied by the check ends the call before the arguments are looked at.
    if (auto e = win32::fault::check("MultiByteToWideChar")) {
        SetLastError(*e);
        return 0;
    }
    // -1 is the one negative length allowed and means terminated text. A length of 0 is an error,
    // while an output size of 0 asks for the length.
    if (!supported_code_page(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 ||
        cchWideChar < 0 || (cchWideChar > 0 && !lpWideCharStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator is part of the text, so it is converted and counted: "abc" returns 4.
    // With an explicit length of 3 the result is 3 and unterminated.
    const std::size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
    const std::string_view text(lpMultiByteStr, n);
    if ((dwFlags & MB_ERR_INVALID_CHARS) && !win32::is_valid_utf8(text)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return deliver(win32::utf8_to_utf16(text), lpWideCharStr, cchWideChar);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    if (auto e = win32::fault::check("WideCharToMultiByte")) {
        SetLastError(*e);
        return 0;
    }
    // The default-character arguments are refused for CP_UTF8 but accepted for the other two code
    // pages, although all are converted alike.
    if (!supported_code_page(CodePage) || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr) ||
        (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t n = cchWideChar == -1 ? wcslen(lpWideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
    const std::u16string_view text(lpWideCharStr, n);
    std::string bytes = win32::utf16_to_utf8(text);
    // Converting back and comparing reveals a loss without a separate check of the surrogates, at
    // the cost of a second conversion.
    const bool lossy = win32::utf8_to_utf16(bytes) != text;  // unpaired surrogates were replaced
    if ((dwFlags & WC_ERR_INVALID_CHARS) && lossy) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // Written before the output size is considered, so a caller asking only for the length, or
    // passing too small a buffer, also learns of a loss.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = lossy ? TRUE : FALSE;
    return deliver(bytes, lpMultiByteStr, cbMultiByte);
}
