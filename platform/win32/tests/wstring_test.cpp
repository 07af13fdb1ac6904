/*
 * Pins down how the wide and narrow string functions behave: formatting, bounded copies,
 * comparison, number parsing, scanning and conversion between UTF-8 and UTF-16. The tests share no
 * buffers and can run in any order, but within a test later checks often reuse the buffer or errno
 * left by earlier ones. Many sizes are chosen to sit exactly at a limit, with room for the
 * terminator or one unit short of it, so changing a literal can change which rule is tested.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <limits>
#include <string>

namespace {

// --- Formatting ------------------------------------------------------------------------------

struct FormatCase {
    // Both sides are finished strings: the calls run while the table is built, and the loop after
    // it only compares.
    std::u16string expected;
    std::u16string actual;
};

TEST(WideFormat, ConversionsFollowTheWindowsMeaning) {
    WCHAR out[128];
    // One buffer serves all the cases, so each result is returned as a copy. A negative return
    // marks a failed call and is reported with its format.
    auto fmt = [&](const WCHAR* format, auto... args) {
        EXPECT_GE(swprintf_s(out, 128, format, args...), 0) << win32::utf16_to_utf8(format);
        return std::u16string(out);
    };
    const int minus_one = -1;
    const DWORD big = 0xDEADBEEF;
    // In a wide format %s takes wide text and %S narrow text, while %ls and %hs name the width
    // outright. In the third case the arguments look like formats but must come out as plain text.
    // The width in %#08lx includes the prefix, giving 0x010203, and %p prints sixteen upper-case
    // digits without a prefix.
    const FormatCase cases[] = {
        {u"[ComThread] method started", fmt(u"[%s] method started", u"ComThread")},
        {u"narrow: Realtek", fmt(u"narrow: %S", "Realtek")},
        {u"wide %ls, narrow %hs", fmt(u"wide %ls, narrow %hs", u"%ls", "%hs")},
        {u"スピーカー😀", fmt(u"%s%S", u"スピーカー", "😀")},
        {u"-1 4294967295", fmt(u"%d %u", minus_one, static_cast<unsigned>(minus_one))},
        {u"deadbeef DEADBEEF", fmt(u"%x %X", big, big)},
        {u"0000002a 0x0000002a", fmt(u"%08x 0x%08x", 42u, 42u)},
        {u"m_dwGeneration(0x0008).", fmt(u"m_dwGeneration(0x%04x).", 8u)},
        {u"version: 0x010203", fmt(u"version: %#08lx", static_cast<DWORD>(0x10203))},
        {u"-7 7", fmt(u"%ld %lu", static_cast<LONG>(-7), static_cast<DWORD>(7))},
        {u"-9000000000 18000000000", fmt(u"%lld %llu", -9000000000LL, 18000000000ULL)},
        {u"-9000000000 18000000000", fmt(u"%I64d %I64u", -9000000000LL, 18000000000ULL)},
        {u"3.141593 2.50 1e+06 0.5", fmt(u"%f %.2f %g %g", 3.14159265, 2.5, 1e6, 0.5)},
        {u"x=A y=Z", fmt(u"x=%c y=%C", u'A', 'Z')},
        {u"100% done", fmt(u"%d%% done", 100)},
        {u"[   42] [42   ] [+42] [ 42] [00042]", fmt(u"[%5d] [%-5d] [%+d] [% d] [%05d]", 42, 42, 42, 42, 42)},
        {u"[  abc] [abc  ] [ab]", fmt(u"[%5s] [%-5s] [%.2s]", u"abc", u"abc", u"abc")},
        {u"[   7] [1.50]", fmt(u"[%*d] [%.*f]", 4, 7, 2, 1.5)},
        {u"00000000DEADBEEF", fmt(u"%p", reinterpret_cast<void*>(std::uintptr_t{0xDEADBEEF}))},
        {u"(null)", fmt(u"%s", static_cast<const WCHAR*>(nullptr))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << win32::utf16_to_utf8(c.expected);
}

TEST(WideFormat, TooSmallBufferIsEmptiedAndReportsRange) {
    // The buffer starts with text so that the check for an empty string proves the failing call
    // cleared it. Eight characters need nine places, one more than there are.
    WCHAR out[8] = u"garbage";
    errno = 0;
    EXPECT_EQ(swprintf_s(out, 8, u"%s", u"12345678"), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(swprintf_s(out, u"%s", u"1234567"), 7);  // exactly fits with its NUL
    EXPECT_EQ(std::u16string(out), u"1234567");
    // errno still holds ERANGE from the earlier failure, so EINVAL can only come from this call.
    EXPECT_EQ(swprintf_s(nullptr, 8, u"x"), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(WideFormat, SnwprintfTruncatesOnRequest) {
    WCHAR out[6];
    // Six places keep five characters and the terminator; the result is -1 although the shortened
    // text is kept.
    EXPECT_EQ(_snwprintf_s(out, 6, _TRUNCATE, u"%s", u"abcdefgh"), -1);
    EXPECT_EQ(std::u16string(out), u"abcde");
    EXPECT_EQ(_snwprintf_s(out, 6, 3, u"%s", u"abcdefgh"), -1);  // cut at the count
    EXPECT_EQ(std::u16string(out), u"abc");
    // A count of 10 does not ask for truncation at the buffer's end, so eight characters that do
    // not fit empty the buffer instead.
    EXPECT_EQ(_snwprintf_s(out, 6, 10, u"%s", u"abcdefgh"), -1);  // count beyond the buffer
    EXPECT_EQ(out[0], 0);
    // The text is shorter than the count, so nothing is cut and the length is returned.
    EXPECT_EQ(_snwprintf_s(out, 6, 5, u"%d", 12), 2);
    EXPECT_EQ(std::u16string(out), u"12");
}

// In a narrow format %s is narrow and %S wide. The wide text becomes UTF-8 and the result counts
// bytes: 2 + 6 * 3 + 2 = 22.
TEST(NarrowFormat, PercentSIsNarrowAndPercentSUpperIsWide) {
    char out[64];
    const int n = sprintf_s(out, "%s/%S/%d", "a", u"ヘッドフォン", 5);
    EXPECT_STREQ(out, "a/ヘッドフォン/5");
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    EXPECT_EQ(sprintf_s(out, 4, "%s", "toolong"), -1);
    EXPECT_EQ(out[0], 0);
}

// --- Copy, concatenate, compare --------------------------------------------------------------

TEST(WideCopy, BoundedCopiesReportErrorsAndNeverOverrun) {
    WCHAR guard[12];
    std::fill(std::begin(guard), std::end(guard), u'#');
    WCHAR* dest = guard + 1;  // 10 usable characters, guards on both sides
    EXPECT_EQ(wcscpy_s(dest, 10, u"MarlowSy"), 0);
    EXPECT_EQ(std::u16string(dest), u"MarlowSy");
    // Nine characters and the terminator fill the ten places exactly, so the next append fails and
    // clears the whole string, not just the addition.
    EXPECT_EQ(wcscat_s(dest, 10, u"D"), 0);
    EXPECT_EQ(std::u16string(dest), u"MarlowSyD");
    EXPECT_EQ(wcscat_s(dest, 10, u"r"), ERANGE);
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(wcscpy_s(dest, 10, u"0123456789"), ERANGE);
    EXPECT_EQ(dest[0], 0);
    EXPECT_EQ(wcscpy_s(dest, 10, nullptr), EINVAL);
    EXPECT_EQ(wcscpy_s(nullptr, 10, u"x"), EINVAL);
    // With _TRUNCATE nine characters are kept and STRUNCATE reports the loss. The explicit count
    // of 4 below is a requested cut and therefore returns 0.
    EXPECT_EQ(wcsncpy_s(dest, 10, u"0123456789AB", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::u16string(dest), u"012345678");
    EXPECT_EQ(wcsncpy_s(dest, 10, u"0123456789AB", 4), 0);
    EXPECT_EQ(std::u16string(dest), u"0123");
    // Checked after all the calls, so a write past either end by any of them shows here.
    EXPECT_EQ(guard[0], u'#');
    EXPECT_EQ(guard[11], u'#');

    // With no terminator within the three places there is no end to append to, which counts as an
    // invalid argument rather than a lack of room.
    WCHAR unterminated[3] = {u'a', u'b', u'c'};
    EXPECT_EQ(wcscat_s(unterminated, 3, u"d"), EINVAL);
    EXPECT_EQ(unterminated[0], 0);
}

TEST(WideCompare, OrdinalAndCaseInsensitive) {
    EXPECT_EQ(wcslen(u"スピーカー"), 5u);
    EXPECT_EQ(wcsnlen(u"abcdef", 3), 3u);
    EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
    EXPECT_EQ(wcsncmp(u"abcX", u"abcY", 3), 0);
    EXPECT_EQ(_wcsicmp(u"{6D0939E3-4ce7}", u"{6d0939e3-4CE7}"), 0);
    // The underscore is 0x5F, between 'Z' (0x5A) and 'a' (0x61). Folding to upper case would
    // compare it with 'A' (0x41) and reverse the order.
    EXPECT_LT(_wcsicmp(u"_", u"a"), 0);  // folded to lower case, as the runtime does
    // Twelve characters cover "FxProperties", so the differing last letters are not compared.
    EXPECT_EQ(_wcsnicmp(u"FxPropertiesX", u"FXPROPERTIESY", 12), 0);
    const WCHAR* path = u"C:\\a\\b.txt";
    EXPECT_EQ(wcschr(path, u'\\'), path + 2);
    EXPECT_EQ(wcsrchr(path, u'\\'), path + 4);
    EXPECT_EQ(wcsstr(path, u"b.t"), path + 5);
    EXPECT_EQ(wcsstr(path, u"zz"), nullptr);
    // An array, because the conversion works in place; the upper-case call starts from the
    // lower-case result. The umlaut shows that folding reaches beyond ASCII.
    WCHAR text[] = u"MixedCase Ä";
    EXPECT_EQ(_wcslwr_s(text), 0);
    EXPECT_EQ(std::u16string(text), u"mixedcase ä");
    EXPECT_EQ(_wcsupr_s(text), 0);
    EXPECT_EQ(std::u16string(text), u"MIXEDCASE Ä");
}

// --- Numbers and scanning ----------------------------------------------------------------------

TEST(WideNumbers, ParseAndFormat) {
    WCHAR* end = nullptr;
    const WCHAR* hex = u"  0x1Fz";
    EXPECT_EQ(wcstoul(hex, &end, 16), 0x1Fu);
    // Two spaces and the four characters of 0x1F are consumed, which leaves the end at the 'z'.
    EXPECT_EQ(end, hex + 6);
    EXPECT_EQ(wcstoul(u"0x10", nullptr, 0), 16u);
    EXPECT_EQ(wcstol(u"-123", nullptr, 10), -123);
    // errno is cleared first because a successful call leaves it alone, and an old ERANGE would
    // satisfy the check.
    errno = 0;
    EXPECT_EQ(wcstoul(u"4294967296", nullptr, 10), 0xFFFFFFFFu);  // 32-bit, as on Windows
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    EXPECT_EQ(wcstol(u"-2147483649", nullptr, 10), std::numeric_limits<LONG>::min());
    EXPECT_EQ(errno, ERANGE);
    // Without digits the value is 0 and the end pointer returns to the start, which tells this
    // apart from a parsed zero.
    EXPECT_EQ(wcstoul(u"xyz", &end, 10), 0u);
    EXPECT_EQ(std::u16string(end), u"xyz");
    EXPECT_EQ(_wtoi(u"42abc"), 42);

    WCHAR out[12];
    EXPECT_EQ(_itow_s(-42, out, 12, 10), 0);
    EXPECT_EQ(std::u16string(out), u"-42");
    EXPECT_EQ(_itow_s(255, out, 16), 0);
    EXPECT_EQ(std::u16string(out), u"ff");
    EXPECT_EQ(_itow_s(-1, out, 16), 0);  // other bases show the bits
    EXPECT_EQ(std::u16string(out), u"ffffffff");
    // Eleven digits and the terminator fill the twelve places exactly.
    EXPECT_EQ(_ui64tow_s(18000000000ULL, out, 12, 10), 0);
    EXPECT_EQ(std::u16string(out), u"18000000000");
    // The text needs eight places with its sign and terminator but is allowed four, so the buffer
    // is emptied.
    EXPECT_EQ(_itow_s(-123456, out, 4, 10), ERANGE);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(_itow_s(1, out, 12, 1), EINVAL);
}

TEST(WideScan, ConversionsWidthsAndCounts) {
    int d = 0;
    unsigned u = 0, x = 0;
    WCHAR s[16] = {};
    WCHAR c = 0;
    float f = 0;
    double lf = 0;
    // The space before %c skips the blank in the input, so it reads 'Z'. The width 15 leaves room
    // for the terminator in s.
    EXPECT_EQ(swscanf(u"-12 34 ff name Z 1.5 2.25", u"%d %u %x %15s %c %f %lf", &d, &u, &x, s, &c, &f, &lf), 7);
    EXPECT_EQ(d, -12);
    EXPECT_EQ(u, 34u);
    EXPECT_EQ(x, 0xFFu);
    EXPECT_EQ(std::u16string(s), u"name");
    EXPECT_EQ(c, u'Z');
    EXPECT_FLOAT_EQ(f, 1.5f);
    EXPECT_DOUBLE_EQ(lf, 2.25);

    int a = 0, b = 0;
    // The widths split the digits into 12 and 345 and leave the 6 unread.
    EXPECT_EQ(swscanf(u"123456", u"%2d%3d", &a, &b), 2);  // widths
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 345);
    EXPECT_EQ(swscanf(u"v=7", u"v=%d", &a), 1);
    // Input was there but did not match, hence 0; the empty input below gives -1 instead.
    EXPECT_EQ(swscanf(u"w=7", u"v=%d", &a), 0);   // literal mismatch
    EXPECT_EQ(swscanf(u"", u"%d", &a), -1);       // input ends before the first conversion
    EXPECT_EQ(swscanf(u"12 x", u"%d %d", &a, &b), 1);
    EXPECT_EQ(swscanf(u"{6D0939E3-4CE7}", u"{%8x-%4x}", &x, &u), 2);
    EXPECT_EQ(x, 0x6D0939E3u);
    EXPECT_EQ(u, 0x4CE7u);

    WCHAR small[4];
    // Each %s takes the buffer's size after its pointer. "ab" fits into four places and "toolong"
    // does not, so only the first conversion counts.
    EXPECT_EQ(swscanf_s(u"ab toolong", u"%s %s", small, 4u, small, 4u), 1);  // second does not fit
}

// --- Code pages ------------------------------------------------------------------------------

TEST(CodePages, BoundedNarrowWideConversions) {
    WCHAR wide[8];
    std::size_t n = 0;
    EXPECT_EQ(mbstowcs_s(&n, wide, 8, "C:\\ä", _TRUNCATE), 0);
    EXPECT_EQ(std::u16string(wide), u"C:\\ä");
    // The count is in wide characters and includes the terminator: four and one, although the last
    // letter takes two bytes in UTF-8.
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(mbstowcs_s(&n, wide, 3, "abc", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::u16string(wide), u"ab");
    // The same text and buffer as above, but a count of 3 asks for all three characters, which
    // leaves no place for the terminator.
    EXPECT_EQ(mbstowcs_s(&n, wide, 3, "abc", 3), ERANGE);
    EXPECT_EQ(wide[0], 0);
    char narrow[6];
    // One, three and one bytes plus the terminator fill the six places exactly.
    EXPECT_EQ(wcstombs_s(&n, narrow, 6, u"aスb", _TRUNCATE), 0);
    EXPECT_STREQ(narrow, "aスb");
    EXPECT_EQ(wcstombs_s(&n, narrow, 5, u"aスb", _TRUNCATE), STRUNCATE);
    EXPECT_STREQ(narrow, "aス");
    EXPECT_EQ(wcstombs_s(&n, narrow, 4, u"aスb", _TRUNCATE), STRUNCATE);  // the 3-byte character stays whole
    EXPECT_STREQ(narrow, "a");
    // Without a destination the call only measures, and the size includes the terminator.
    EXPECT_EQ(wcstombs_s(&n, nullptr, 0, u"aスb", _TRUNCATE), 0);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(lstrcmpW(u"MaRelay", u"MaRelay"), 0);
    EXPECT_NE(lstrcmpW(u"MaRelay", u"marelay"), 0);
    EXPECT_EQ(lstrcmpiW(u"MaRelay", u"marelay"), 0);
}

TEST(CodePages, RoundTripJapaneseAndNonBmpText) {
    for (UINT cp : {CP_ACP, CP_UTF8}) {
        for (const char* text : {"スピーカー (Realtek)", "デジタルマイク", "𝄞 😀 non-BMP", ""}) {
            // A null buffer of size 0 asks for the length needed. Even the empty string gives 1,
            // so 0 can only mean failure.
            const int wide_len = MultiByteToWideChar(cp, 0, text, -1, nullptr, 0);
            ASSERT_GT(wide_len, 0);
            std::u16string wide(static_cast<std::size_t>(wide_len), u'\0');
            ASSERT_EQ(MultiByteToWideChar(cp, 0, text, -1, wide.data(), wide_len), wide_len);
            EXPECT_EQ(wide.back(), u'\0');  // -1 counts the terminator
            const int narrow_len = WideCharToMultiByte(cp, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
            std::string narrow(static_cast<std::size_t>(narrow_len), '\0');
            ASSERT_EQ(WideCharToMultiByte(cp, 0, wide.c_str(), -1, narrow.data(), narrow_len, nullptr, nullptr),
                      narrow_len);
            EXPECT_STREQ(narrow.c_str(), text);
        }
    }
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "😀", -1, nullptr, 0), 3);  // surrogate pair + NUL
}

TEST(CodePages, ErrorsOfTheConversions) {
    WCHAR small[2];
    // Text that does not fit gives 0, not the number of characters that would have fitted.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, small, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // The length is given as 2, so no terminator is counted: 'a' and one replacement for the
    // invalid byte.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", 2, nullptr, 0), 2);  // replaced without the flag
    EXPECT_EQ(MultiByteToWideChar(932, 0, "a", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A high surrogate followed by an ordinary letter has no partner, so strict conversion rejects
    // the text.
    const WCHAR lone[] = {0xD800, u'a', 0};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

}  // namespace
