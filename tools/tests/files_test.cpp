// The platform's INF queries and profile files as the setup tools use them, with damaged input.
#include <windows.h>

#include "win32/setupapi.h"

#include "tool_support.h"
#include "win32/crt.h"
#include "win32/fault.h"

namespace setup_tools {
namespace {

// Tests put an INF into the INF folder and then question it in two ways: inf_class() for its class
// and drivers() for the device descriptions its models give.
class InfTest : public ToolTest {
protected:
    // Writes on the host side and returns the Windows path of the same file, which is what the
    // SetupAPI calls take.
    std::u16string put(const std::string& name, const std::string& bytes) {
        write_file(inf_folder() / name, bytes);
        return u"C:\\Windows\\INF\\" + win32::utf8_to_utf16(name);
    }

    // The name is filled in only on success and error is 0 then; required is passed on either way,
    // since a buffer that is too small still reports the size it needs.
    struct ClassAnswer {
        BOOL ok;
        DWORD error;
        std::u16string name;
        GUID guid;
        DWORD required;
    };
    // size must not exceed the 64 units of the local buffer.
    ClassAnswer inf_class(const std::u16string& path, DWORD size = MAX_CLASS_NAME_LEN) {
        WCHAR name[64];
        // The filler keeps a name that was returned without its terminator from passing as the
        // right one.
        std::fill(std::begin(name), std::end(name), u'#');
        GUID guid = GUID_NULL;
        DWORD required = 0;
        // Cleared so that a failing call which sets no error shows up as 0 and not as a leftover
        // from earlier.
        SetLastError(0);
        const BOOL ok = SetupDiGetINFClassW(path.c_str(), &guid, name, size, &required);
        return {ok, ok ? 0 : GetLastError(), ok ? std::u16string(name) : std::u16string(), guid, required};
    }

    // The descriptions of the class driver list built from one INF.
    std::vector<std::u16string> drivers(const std::u16string& path, const GUID* setClass = nullptr) {
        // With a null class the set takes an INF of any class; with a class it lists drivers of
        // that class only.
        HDEVINFO set = SetupDiCreateDeviceInfoList(setClass, nullptr);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof params;
        // The parameters are read first and written back changed, so the fields not touched here
        // keep their values.
        EXPECT_TRUE(SetupDiGetDeviceInstallParamsW(set, nullptr, &params));
        // This flag makes DriverPath name one INF file; without it the path would be taken as a
        // folder to search.
        params.Flags |= DI_ENUMSINGLEINF;
        wcscpy_s(params.DriverPath, path.c_str());
        EXPECT_TRUE(SetupDiSetDeviceInstallParamsW(set, nullptr, &params));
        EXPECT_TRUE(SetupDiBuildDriverInfoList(set, nullptr, SPDIT_CLASSDRIVER));
        std::vector<std::u16string> out;
        SP_DRVINFO_DATA_W node{};
        node.cbSize = sizeof node;
        // The loop ends at the first failing index, which for an empty list is 0. The check after
        // it tells a proper end from another failure, so nothing may change the last error in
        // between.
        for (DWORD i = 0; SetupDiEnumDriverInfoW(set, nullptr, SPDIT_CLASSDRIVER, i, &node); ++i)
            out.emplace_back(node.Description);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        SetupDiDestroyDeviceInfoList(set);
        return out;
    }
};

// The same GUID as the ClassGuid text in kMediaInf; the two must stay equal.
constexpr GUID kMediaClass{0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The details matter: NTx86 is listed but has no section, %Missing% has no string, the quoted
// description holds a comma and doubled quotes, and its line continues after a backslash. The
// undecorated [Models] holds a driver that must not appear, because [Models.NTamd64.10.0] takes
// its place.
const std::string kMediaInf =
    "; a relay driver\r\n"
    "[Version]\r\n"
    "Signature = \"$WINDOWS NT$\"\r\n"
    "Class     = MEDIA ; the class\r\n"
    "ClassGuid = {4d36e96c-e325-11ce-bfc1-08002be10318}\r\n"
    "Provider  = %Mfg%\r\n"
    "\r\n"
    "[Manufacturer]\r\n"
    "%Mfg% = Models, NTamd64.10.0, NTx86\r\n"
    "Other = OtherModels\r\n"
    "\r\n"
    "[Models]\r\n"
    "%Old.Desc% = Old_Install, ROOT\\Old\r\n"
    "[Models.NTamd64.10.0]\r\n"
    "%Relay.Desc% = Relay_Install, ROOT\\Relay\r\n"
    "\"Second, \"\"quoted\"\"\" = Second_Install, \\\r\n"
    "    ROOT\\Second\r\n"
    "[OtherModels]\r\n"
    "%Missing% = X\r\n"
    "[Strings]\r\n"
    "Mfg = \"Marlow\"\r\n"
    "Relay.Desc = \"Marlow Audio Relay\"\r\n"
    "Old.Desc = \"Old Relay\"\r\n";

TEST_F(InfTest, ClassAndDriverListOfANarrowAndAWideFile) {
    std::u16string wide;
    // Widening byte by byte is correct because the text is pure ASCII.
    for (unsigned char c : kMediaInf) wide += static_cast<char16_t>(c);
    for (const auto& path : {put("oem1.inf", kMediaInf), put("oem2.inf", utf16_file(wide))}) {
        SCOPED_TRACE(win32::utf16_to_utf8(path));
        const auto answer = inf_class(path);
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.name, u"MEDIA");
        // The count includes the terminator: five letters of MEDIA and one more make 6.
        EXPECT_EQ(answer.required, 6u);
        EXPECT_TRUE(answer.guid == kMediaClass);
        // NTamd64 models replace the undecorated ones; file order; %keys% from [Strings]; an
        // unknown key stays as written.
        EXPECT_EQ(drivers(path), (std::vector<std::u16string>{u"Marlow Audio Relay", u"Second, \"quoted\"", u"%Missing%"}));
        EXPECT_EQ(drivers(path, &kMediaClass).size(), 3u);
        EXPECT_TRUE(drivers(path, &GUID_NULL).empty());  // a set of another class
    }
}

TEST_F(InfTest, UndecoratedModelsWithoutAnNTamd64Section) {
    // NTamd64 is announced but there is no [Models.NTamd64] section, so the plain [Models] is
    // used. The file also has bare line feeds and neither Signature nor ClassGuid.
    const auto path = put("oem3.inf", "[Version]\nClass=System\n[Manufacturer]\nM=Models,NTamd64\n[Models]\n"
                                      "\"Other Model\"=a\n\"MARLOW Soundry Settings\"=b\n");
    EXPECT_EQ(drivers(path), (std::vector<std::u16string>{u"Other Model", u"MARLOW Soundry Settings"}));
}

TEST_F(InfTest, ClassNameBufferAndSize) {
    // 31 letters and the terminator fill MAX_CLASS_NAME_LEN, 32, exactly. A buffer of 10 is
    // refused but the needed 32 is reported, and a name of 32 letters is an invalid class whatever
    // the buffer.
    const auto path31 = put("oem4.inf", "[Version]\nClass=" + std::string(31, 'C') + "\n");
    EXPECT_EQ(inf_class(path31).name, std::u16string(31, u'C'));
    const auto small = inf_class(path31, 10);
    EXPECT_FALSE(small.ok);
    EXPECT_EQ(small.error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small.required, 32u);
    const auto path32 = put("oem5.inf", "[Version]\nClass=" + std::string(32, 'C') + "\n");
    EXPECT_EQ(inf_class(path32).error, static_cast<DWORD>(ERROR_INVALID_CLASS));
}

TEST_F(InfTest, DamagedFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        BOOL ok;
        const char16_t* class_name;  // when ok
    };
    // The first 22 bytes are a valid section and class, so the size alone is the reason for
    // refusing the file.
    const std::string huge = "[Version]\nClass=MEDIA\n" + std::string(16u * 1024u * 1024u, ';');
    // Damage is survived where a class can still be read: NULs and a last odd byte are dropped, a
    // value cut off by the end of the file keeps what it has, repeated [Strings] sections add up
    // (%A%%B% gives ME and DIA), and a byte that is not UTF-8 becomes the character of the same
    // number. The NUL case needs its explicit length of 24, or the text would end at the first
    // NUL.
    const Case cases[] = {
        {"empty", "", FALSE, nullptr},
        {"no section", "Class=MEDIA\n", FALSE, nullptr},
        {"truncated section line", "[Version\nClass=MEDIA\n", FALSE, nullptr},
        {"truncated in a value", "[Version]\nClass=ME", TRUE, u"ME"},
        {"odd-length UTF-16", utf16_file(u"[Version]\nClass=MEDIA\n") + "\x41", TRUE, u"MEDIA"},
        {"BOM only", "\xFF\xFE", FALSE, nullptr},
        {"NULs", std::string("[Version]\0\nClass=ME\0DIA\n", 24), TRUE, u"MEDIA"},
        {"open quote", "[Version]\nClass=\"MEDIA\n", TRUE, u"MEDIA"},
        {"quote then comment sign", "[Version]\nClass=\"A;B\" ; c\n", TRUE, u"A;B"},
        {"endless line", "[Version]\nClass=MEDIA\nX=" + std::string(100000, 'x'), TRUE, u"MEDIA"},
        {"continuation at the end", "[Version]\nClass=MEDIA\\", TRUE, u"MEDIA\\"},
        {"unknown string", "[Version]\nClass=%Nope%\n", TRUE, u"%Nope%"},
        {"sections met again", "[Strings]\nA=ME\n[Version]\nClass=%A%%B%\n[Strings]\nB=DIA\n", TRUE, u"MEDIA"},
        {"quote in a comment", "[Version]\nClass=MEDIA ; \"open\n", TRUE, u"MEDIA"},
        {"bad UTF-8 bytes", "[Version]\nClass=\xE9t\xE9\n", TRUE, u"\u00E9t\u00E9"},
        {"over 16 MiB", huge, FALSE, nullptr},
    };
    // The 16 cases become oem10 to oem25, clear of the oem99 used below.
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = put("oem" + std::to_string(n++) + ".inf", c.bytes);
        const auto answer = inf_class(path);
        EXPECT_EQ(answer.ok, c.ok) << answer.error;
        // Refused cases carry a null class_name, which must not be compared with a string.
        if (c.ok) {
            EXPECT_EQ(answer.name, c.class_name);
        }
        // None of the cases has a [Manufacturer] section. drivers() also checks that the build
        // itself succeeds, so even an unreadable INF must give an empty list and not an error.
        EXPECT_TRUE(drivers(path).empty());
    }
    EXPECT_EQ(inf_class(u"C:\\Windows\\INF\\missing.inf").error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(inf_class(put("oem99.inf", huge)).error, static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
}

// ---- Profile files ----------------------------------------------------------------------------

class ProfileTest : public ToolTest {
protected:
    fs::path host() const { return root() / "drives" / "c" / "Windows" / "test.ini"; }
    static constexpr const WCHAR* kFile = u"C:\\Windows\\test.ini";

    // size must not exceed the 64 units of the buffer.
    static std::u16string get(const WCHAR* section, const WCHAR* key, const WCHAR* fallback = u"",
                              DWORD size = 64, DWORD* count = nullptr) {
        WCHAR buffer[64];
        const DWORD n = GetPrivateProfileStringW(section, key, fallback, buffer, size, kFile);
        if (count) *count = n;
        // Built from the returned count and not up to the terminator, so a wrong count shows up as
        // a wrong string.
        return std::u16string(buffer, n);
    }
};

TEST_F(ProfileTest, WritesInOrderAndReplacesInPlace) {
    ASSERT_TRUE(WritePrivateProfileStringW(u"GET_DEVICE", u"Render_GUID", u"{a}", kFile));
    ASSERT_TRUE(WritePrivateProfileStringW(u"GET_DEVICE", u"Render_Name", u"Speaker", kFile));
    ASSERT_TRUE(WritePrivateProfileStringW(u"SET_DEVICE", u"Render", u"Replaced", kFile));
    // Section names match without regard to case, so this key joins the end of [GET_DEVICE], ahead
    // of [SET_DEVICE], and no second section appears.
    ASSERT_TRUE(WritePrivateProfileStringW(u"get_device", u"Capture_GUID", u"{b}", kFile));
    // Only the value changes: the line keeps its place and the spelling Render_GUID it was first
    // written with.
    ASSERT_TRUE(WritePrivateProfileStringW(u"GET_DEVICE", u"RENDER_GUID", u"{c}", kFile));
    EXPECT_EQ(slurp(host()),
              "[GET_DEVICE]\r\nRender_GUID={c}\r\nRender_Name=Speaker\r\nCapture_GUID={b}\r\n"
              "[SET_DEVICE]\r\nRender=Replaced\r\n");
    EXPECT_EQ(get(u"Get_Device", u"render_guid"), u"{c}");
    // The key is absent, so the fallback comes back, without its trailing blanks.
    EXPECT_EQ(get(u"SET_DEVICE", u"Capture", u"none  "), u"none");
    EXPECT_EQ(get(u"NOPE", u"Render"), u"");
    // Removing a key, then a section.
    ASSERT_TRUE(WritePrivateProfileStringW(u"GET_DEVICE", u"Render_Name", nullptr, kFile));
    // A null key removes the whole section with its header line.
    ASSERT_TRUE(WritePrivateProfileStringW(u"SET_DEVICE", nullptr, nullptr, kFile));
    EXPECT_EQ(slurp(host()), "[GET_DEVICE]\r\nRender_GUID={c}\r\nCapture_GUID={b}\r\n");
}

TEST_F(ProfileTest, TruncationAndLists) {
    write_file(host(), "[A]\nkey = \"  quoted  \"\nlong=0123456789\n[B]\nx=1\n");
    DWORD n = 0;
    // One pair of quotes is taken off and the blanks inside it are kept, unlike the blanks around
    // the equals sign.
    EXPECT_EQ(get(u"A", u"key"), u"  quoted  ");
    // Five units hold four characters and the terminator, and the count leaves the terminator out.
    EXPECT_EQ(get(u"A", u"long", u"", 5, &n), u"0123");
    EXPECT_EQ(n, 4u);
    WCHAR list[64];
    // A null key lists the section's keys, each ended by a NUL, with one more NUL at the end.
    // "key" and "long" with their NULs give a count of 9; the compared string takes one unit more
    // to include the last NUL.
    n = GetPrivateProfileStringW(u"A", nullptr, u"", list, 64, kFile);
    EXPECT_EQ(std::u16string(list, n + 1), std::u16string(u"key\0long\0\0", 10));
    n = GetPrivateProfileStringW(nullptr, nullptr, u"", list, 64, kFile);
    EXPECT_EQ(std::u16string(list, n + 1), std::u16string(u"A\0B\0\0", 5));
    // "key" and its NUL use up the four units allowed, so nothing of "long" gets in and the last
    // two units are both NUL.
    n = GetPrivateProfileStringW(u"A", nullptr, u"", list, 6, kFile);  // cut: size - 2
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::u16string(list, 6), std::u16string(u"key\0\0\0", 6));
}

TEST_F(ProfileTest, AByteOrderMarkFileStaysUtf16AndAbsentFilesHaveNoKeys) {
    // Reading an absent file gives the fallback and must not create the file.
    EXPECT_EQ(get(u"A", u"k", u"default"), u"default");
    EXPECT_FALSE(fs::exists(host()));
    write_file(host(), utf16_file(u"[A]\r\nk=\u30b9\u30d4\u30fc\u30ab\u30fc\r\n"));
    EXPECT_EQ(get(u"A", u"k"), u"\u30b9\u30d4\u30fc\u30ab\u30fc");
    // A file that starts with a byte order mark is written back as UTF-16, so the Japanese value
    // survives a change to another key.
    ASSERT_TRUE(WritePrivateProfileStringW(u"A", u"j", u"2", kFile));
    EXPECT_EQ(slurp(host()), utf16_file(u"[A]\r\nk=\u30b9\u30d4\u30fc\u30ab\u30fc\r\nj=2\r\n"));
}

TEST_F(ProfileTest, DamagedFilesAndFailures) {
    const std::string cases[] = {
        "",
        "\xFF\xFE\x5B",               // odd-length UTF-16
        "[A",                          // open section
        "[A]\nk",                      // key without value
        std::string("[A]\0\nk=\0v\n", 11),
        "[A]\nk=" + std::string(200000, 'v'),  // an endless line
        "k=v\n[A]\n",                  // keys before any section
    };
    // What a damaged file gives for k is left open; the count just has to stay within 63 units and
    // the terminator. A new key must still be written and read back in each of them.
    for (const auto& bytes : cases) {
        write_file(host(), bytes);
        DWORD n = 0;
        const auto value = get(u"A", u"k", u"d", 64, &n);
        EXPECT_LE(n, 63u);
        EXPECT_TRUE(WritePrivateProfileStringW(u"A", u"z", u"1", kFile));
        EXPECT_EQ(get(u"A", u"z"), u"1");
    }
    // Eight bytes of valid text before the blanks put the file over 16 MiB. Reading then acts as
    // if the key were absent, while writing fails with an error.
    write_file(host(), "[A]\nk=v\n" + std::string(16u * 1024u * 1024u, ' '));
    EXPECT_EQ(get(u"A", u"k", u"d"), u"d");
    EXPECT_FALSE(WritePrivateProfileStringW(u"A", u"k", u"w", kFile));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
    // A missing folder is an error and is not created.
    EXPECT_FALSE(WritePrivateProfileStringW(u"A", u"k", u"w", u"C:\\NoSuchFolder\\x.ini"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A line break in a value would start a new line in the file, so the write is refused.
    EXPECT_FALSE(WritePrivateProfileStringW(u"A", u"k", u"line\nbreak", kFile));
}

// ---- C run-time pieces -------------------------------------------------------------------------

class CrtTest : public ToolTest {
protected:
    // Collects what fgetws returns until it gives null. A piece holds at most count - 1 units, as
    // the terminator takes one, and ends early after a line feed.
    std::vector<std::u16string> pieces(const std::string& bytes, const WCHAR* mode, int count) {
        write_file(root() / "drives" / "c" / "t.txt", bytes);
        // The function returns a value, so a fatal assertion cannot be used; a null file is
        // therefore checked again before reading and closing.
        crt::File* f = crt::wfopen(u"C:\\t.txt", mode);
        EXPECT_NE(f, nullptr);
        std::vector<std::u16string> out;
        std::vector<WCHAR> buffer(static_cast<std::size_t>(count));
        while (f && crt::fgetws(buffer.data(), count, f)) out.emplace_back(buffer.data());
        if (f) crt::fclose(f);
        return out;
    }
};

// With a count of 5 a piece has up to four units. In the binary case the byte order mark counts as
// a unit, so the first piece is the mark, a, b and CR, and the line feed is left as a piece of its
// own.
TEST_F(CrtTest, BinaryAndTextPieces) {
    using V = std::vector<std::u16string>;
    // Binary: UTF-16 units, the line feed kept, nothing translated; a last odd byte is no unit.
    EXPECT_EQ(pieces(utf16_file(u"ab\r\ncdefg\n") + "x", u"rb", 5), (V{u"\uFEFF" u"ab\r", u"\n", u"cdef", u"g\n"}));
    // Text: CR LF becomes LF; one byte a character in the "C" locale.
    ASSERT_NE(crt::setlocale(crt::kLcAll, "C"), nullptr);
    // The two UTF-8 bytes of é come out as two characters, and a CR without a line feed after it
    // is kept.
    EXPECT_EQ(pieces("ab\r\n\xC3\xA9\rz", u"r", 8), (V{u"ab\n", u"\u00C3\u00A9\rz"}));
    EXPECT_EQ(pieces("abcdef", u"rt", 3), (V{u"ab", u"cd", u"ef"}));
    // Files longer than what is read at a time: a CR LF split between two reads is still one
    // line feed, and the pieces of a long UTF-16 file join up to its text.
    const std::string long_line(16383, 'a');
    // 16383 letters and the CR make 16384 bytes, so the line feed is the first byte after a 16 KiB
    // boundary.
    EXPECT_EQ(pieces(long_line + "\r\nb", u"r", 20000), (V{std::u16string(16383, u'a') + u"\n", u"b"}));
    // The letters contain no line feed, so the pieces are cut by the count alone, 255 units each
    // with the mark in the first. The odd byte at the end must again be dropped.
    std::u16string units;
    for (int i = 0; i < 20000; ++i) units += static_cast<char16_t>(u'A' + i % 26);
    std::u16string joined;
    for (const auto& piece : pieces(utf16_file(units) + "x", u"rb", 256)) joined += piece;
    EXPECT_EQ(joined, u"\uFEFF" + units);
    EXPECT_EQ(crt::wfopen(u"C:\\missing.txt", u"r"), nullptr);
    // t.txt exists by now, so it is the write mode that is refused.
    EXPECT_EQ(crt::wfopen(u"C:\\t.txt", u"w"), nullptr);
}

TEST_F(CrtTest, UnknownLocalesAreRefusedAndChangeNothing) {
    // The locale is state of the whole process; setting it first gives the refused calls a known
    // value to leave unchanged.
    ASSERT_STREQ(crt::setlocale(crt::kLcAll, "C"), "C");
    EXPECT_EQ(crt::setlocale(crt::kLcAll, "Klingon"), nullptr);
    EXPECT_EQ(crt::setlocale(crt::kLcAll, std::string(300, 'J').c_str()), nullptr);
    EXPECT_STREQ(crt::setlocale(crt::kLcAll, nullptr), "C");
    // Under a UTF-8 locale (C.UTF-8 is on every host) a multibyte character is one character.
    ASSERT_NE(crt::setlocale(crt::kLcAll, ""), nullptr);
    // The note character lies beyond U+FFFF and takes two units. The byte 0xFF cannot start a
    // UTF-8 character, so it becomes U+00FF and reading goes on with x.
    EXPECT_EQ(pieces("\xC3\xA9\xF0\x9F\x8E\xB5\xFFx", u"r", 16), (std::vector<std::u16string>{u"\u00E9\U0001F3B5\u00FFx"}));
    // Later tests in this process would otherwise inherit the UTF-8 locale.
    crt::setlocale(crt::kLcAll, "C");
}

}  // namespace
}  // namespace setup_tools
