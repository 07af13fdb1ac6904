/*
 * Exercises the Reg* calls as a caller sees them, and below them the hive checksum and the byte
 * form of a hive tree. The fixture tests write through key handles, then read back through other
 * handles, other spellings of a name or a child process, and compare error codes and sizes as well
 * as data. A child answers through its exit code, where 0 means that its checks held and another
 * number tells which one did not. The damage and cache tests also rewrite the machine hive file
 * directly between calls. The HiveFormat tests build a tree by hand and pass it through serialize
 * and parse with no registry call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include "registry_helpers.h"
#include "registry_store.h"
#include "win32/fault.h"
#include "win32/test_support.h"
#include "win32/unicode.h"

namespace {

using namespace registry_test;

// gtest constructs a new fixture for each test, so root and faults start anew every time.
class Registry : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    // Declared after root, so it is destroyed first: members go in reverse order of declaration.
    win32::fault::Scope faults;
};

// Nine levels deep, so the one create call that uses it has to make every missing parent on the
// way.
constexpr const char16_t* kFx =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\"
    u"{0B3E1B9A-58D2-4E4C-9A8B-6A9B1D7D0E11}\\FxProperties";

TEST_F(Registry, ValuesOfEveryTypeRoundTripAndPersist) {
    HKEY key = create(HKEY_LOCAL_MACHINE, kFx);
    const std::vector<BYTE> blob{1, 2, 3, 0, 255};
    const ULONGLONG q = 0x1122334455667788ull;
    // Nine units, 18 bytes: the two strings with their own terminators, plus the literal's
    // implicit null, which ends the list. This is why sizeof is passed and not a string length,
    // which would stop after "one".
    const char16_t multi[] = u"one\0two\0";
    ASSERT_EQ(set_dword(key, u"{3ba0cd54-830f-4551-a6eb-f3eab68e3700},4", 7), ERROR_SUCCESS);
    ASSERT_EQ(set_binary(key, u"{7ce50538-9cfe-4ec9-aa86-113609b25094},571", blob), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"q", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), 8), ERROR_SUCCESS);
    ASSERT_EQ(set_string(key, u"name", u"スピーカー"), ERROR_SUCCESS);
    ASSERT_EQ(set_string(key, u"path", u"%SOUNDRY_TEST_DIR%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
              ERROR_SUCCESS);
    // No data at all is still a value: the child below must find it with its type and zero bytes,
    // not get a not-found error.
    ASSERT_EQ(RegSetValueExW(key, u"none", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
    // A null name means the key's default value. The child asks for the same value by an empty
    // name.
    ASSERT_EQ(set_string(key, nullptr, u"default"), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // A fresh process reads everything back from the hive file.
    const int status = run_child([&] {
        HKEY k = nullptr;
        // KEY_WOW64_64KEY is only a view flag in the access mask; the same key must open with it.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFx, 0, KEY_READ | KEY_WOW64_64KEY, &k)) return 1;
        DWORD type = 0;
        LONG e;
        // The GUID was stored in lower case and is asked for in upper case. The first byte holds
        // the 7 because the data is little-endian.
        auto d = query(k, u"{3BA0CD54-830F-4551-A6EB-F3EAB68E3700},4", &e, &type);
        if (e || type != REG_DWORD || d.size() != 4 || d[0] != 7) return 2;
        // The || makes the order certain: query has filled in type before type is compared.
        if (query(k, u"{7ce50538-9cfe-4ec9-aa86-113609b25094},571", &e, &type) != blob || type != REG_BINARY) return 3;
        d = query(k, u"Q", &e, &type);
        if (type != REG_QWORD || d.size() != 8 || std::memcmp(d.data(), &q, 8) != 0) return 4;
        d = query(k, u"", &e, &type);  // the default value, by empty name
        // Building the string from a bare pointer needs the terminator to be part of the stored
        // data.
        if (type != REG_SZ || std::u16string(reinterpret_cast<const char16_t*>(d.data())) != u"default") return 5;
        d = query(k, u"none", &e, &type);
        if (e || type != REG_NONE || !d.empty()) return 6;
        d = query(k, u"multi", &e, &type);
        if (type != REG_MULTI_SZ || d.size() != sizeof multi) return 7;
        return RegCloseKey(k) == ERROR_SUCCESS ? 0 : 8;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::filesystem::exists(win32::registry::machine_hive_path()));
}

TEST_F(Registry, NamesIgnoreCaseButKeepTheirCase) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"Software\\Vendor\\FxProperties");
    HKEY again = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\VENDOR\\fxproperties", 0, nullptr, 0,
                              KEY_READ, nullptr, &again, &disposition),
              ERROR_SUCCESS);
    // The path differs from the first one only in case, so the create call has to open the key
    // already there; from here key and again are two handles to one key.
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    ASSERT_EQ(set_dword(key, u"Mixed,Case", 1), ERROR_SUCCESS);
    ASSERT_EQ(set_dword(again, u"MIXED,CASE", 2), ERROR_SUCCESS);  // the same value
    ASSERT_EQ(set_dword(again, u"zeta", 3), ERROR_SUCCESS);
    // Set after zeta, so that creation order and name order differ and the enumeration below can
    // tell them apart.
    ASSERT_EQ(set_dword(again, u"Alpha", 4), ERROR_SUCCESS);

    WCHAR name[64];
    DWORD cch = 64;
    DWORD data = 0, cb = sizeof data;
    ASSERT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Mixed,Case");  // created first, case of creation
    // The count returned leaves out the terminator: "Mixed,Case" is 10 characters.
    EXPECT_EQ(cch, 10u);
    EXPECT_EQ(data, 2u);
    // The call before left 10 here, the length of the name it returned; the buffer's capacity must
    // be set again before each call.
    cch = 64;
    ASSERT_EQ(RegEnumValueW(key, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"zeta");  // values enumerate in creation order
    cch = 64;
    // The key has three values, at indexes 0 to 2, because the MIXED,CASE write replaced data and
    // added nothing. Index 3 is the first one past the end.
    EXPECT_EQ(RegEnumValueW(key, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    HKEY parent = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\vendor");
    // Created out of order on purpose: subkeys, unlike values, must come back sorted.
    for (const char16_t* n : {u"beta", u"ALPHA", u"Gamma"}) RegCloseKey(create(parent, n));
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        cch = 64;
        const LONG e = RegEnumKeyExW(parent, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
        // Only the end of the list stops the loop; the assertion after it keeps another error from
        // passing as a short list.
        if (e == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(e, ERROR_SUCCESS);
        names.emplace_back(name);
    }
    // The order ignores case. Comparing the raw characters would put beta last, since lower-case
    // letters come after all the capitals.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"ALPHA", u"beta", u"FxProperties", u"Gamma"}));
    for (HKEY k : {key, again, parent}) EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
}

TEST_F(Registry, ShortBuffersReportTheSizeNeeded) {
    HKEY key = create(HKEY_CURRENT_USER, u"Software\\Soundry");
    std::vector<BYTE> blob(34224);
    // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so the block is not one
    // constant fill.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<BYTE>(i * 7);
    ASSERT_EQ(set_binary(key, u"block", blob), ERROR_SUCCESS);
    ASSERT_EQ(set_string(key, u"text", u"Realtek Speaker"), ERROR_SUCCESS);

    // The buffer is 296 bytes smaller than the 34224-byte value. The call must fail, yet still
    // report both the full size and the type.
    std::vector<BYTE> buffer(33928, 0xEE);
    DWORD type = 0, cb = static_cast<DWORD>(buffer.size());
    EXPECT_EQ(RegQueryValueExW(key, u"block", nullptr, &type, buffer.data(), &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 34224u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    cb = 0;
    // With no data pointer the call is a question about size, so it succeeds even though cb is 0
    // on entry.
    EXPECT_EQ(RegQueryValueExW(key, u"block", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, 34224u);

    // RegGetValueW: the same protocol, with the terminator counted for strings.
    WCHAR text[4];
    cb = sizeof text;
    EXPECT_EQ(RegGetValueW(key, nullptr, u"text", RRF_RT_REG_SZ, nullptr, text, &cb), ERROR_MORE_DATA);
    // "Realtek Speaker" has 15 characters; with the terminator that makes 16 units of 2 bytes, 32
    // in all.
    EXPECT_EQ(cb, 32u);
    cb = sizeof text;
    // The same value, this time reached through a subkey path from the root. The flag asks for the
    // buffer to be cleared on failure, so no part of the string may be left in it.
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Soundry", u"text", RRF_RT_REG_SZ | RRF_ZEROONFAILURE,
                           nullptr, text, &cb),
              ERROR_MORE_DATA);
    EXPECT_EQ(text[0], u'\0');

    // RegEnumValueW reports the data size needed too.
    WCHAR name[16];
    DWORD cch = 16;
    cb = 10;
    // Index 0 is block, the value created first. Its name fits in 16 characters, so the error
    // comes from the 10-byte data size alone.
    EXPECT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, &type, buffer.data(), &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 34224u);
    // A name buffer without room for the terminator is too short.
    cch = 5;
    // "block" is 5 characters and needs room for 6.
    EXPECT_EQ(RegEnumValueW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // The same limit for key names: "Software" has 8 characters, so 8 is too short and 9 is just
    // enough. On success the count comes back as 8, without the terminator.
    cch = 8;
    EXPECT_EQ(RegEnumKeyExW(HKEY_CURRENT_USER, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    cch = 9;
    EXPECT_EQ(RegEnumKeyExW(HKEY_CURRENT_USER, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Software");
    EXPECT_EQ(cch, 8u);
    RegCloseKey(key);
}

TEST_F(Registry, GetValueChecksTypesAndTerminatesStrings) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T");
    ASSERT_EQ(set_dword(key, u"word", 300), ERROR_SUCCESS);
    // Storing does not check the size against the type: two bytes are accepted as a REG_DWORD, and
    // the mismatch shows only when RegGetValueW reads it.
    ASSERT_EQ(RegSetValueExW(key, u"short", 0, REG_DWORD, reinterpret_cast<const BYTE*>("ab"), 2), ERROR_SUCCESS);
    // Six bytes are the three letters with no terminator.
    ASSERT_EQ(RegSetValueExW(key, u"unterminated", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"abc"), 6), ERROR_SUCCESS);
    ::setenv("SOUNDRY_TEST_DIR", "/opt/x", 1);
    ASSERT_EQ(set_string(key, u"expand", u"%SOUNDRY_TEST_DIR%\\y%UNSET_SOUNDRY_VARIABLE%", REG_EXPAND_SZ), ERROR_SUCCESS);

    DWORD word = 0, cb = sizeof word, type = 0;
    EXPECT_EQ(RegGetValueW(key, nullptr, u"word", RRF_RT_DWORD, &type, &word, &cb), ERROR_SUCCESS);
    EXPECT_EQ(word, 300u);
    cb = sizeof word;
    // The stored type is not among those the flags allow, which is a different error from the one
    // for the right type with the wrong size, checked next.
    EXPECT_EQ(RegGetValueW(key, nullptr, u"word", RRF_RT_REG_SZ, &type, &word, &cb), ERROR_UNSUPPORTED_TYPE);
    cb = sizeof word;
    EXPECT_EQ(RegGetValueW(key, nullptr, u"short", RRF_RT_DWORD, &type, &word, &cb), ERROR_DATATYPE_MISMATCH);

    WCHAR text[64];
    cb = sizeof text;
    ASSERT_EQ(RegGetValueW(key, nullptr, u"unterminated", RRF_RT_REG_SZ, &type, text, &cb), ERROR_SUCCESS);
    // Three letters and the terminator that RegGetValueW adds: 4 units, 8 bytes, against the 6
    // stored.
    EXPECT_EQ(cb, 8u);
    EXPECT_EQ(std::u16string(text), u"abc");
    cb = sizeof text;
    // Without RRF_NOEXPAND an expandable string is expanded and then counts as REG_SZ, both for
    // the type filter and for the type reported.
    ASSERT_EQ(RegGetValueW(key, nullptr, u"expand", RRF_RT_REG_SZ, &type, text, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // A variable with no value in the environment stays in the text as written, percent signs
    // included.
    EXPECT_EQ(std::u16string(text), u"/opt/x\\y%UNSET_SOUNDRY_VARIABLE%");
    cb = sizeof text;
    ASSERT_EQ(RegGetValueW(key, nullptr, u"expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, text, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(std::u16string(text), u"%SOUNDRY_TEST_DIR%\\y%UNSET_SOUNDRY_VARIABLE%");
    cb = sizeof text;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", u"x", RRF_RT_ANY, nullptr, text, &cb),
              ERROR_FILE_NOT_FOUND);
    // Flags of 0 allow no type at all, so the call is refused although the value exists.
    EXPECT_EQ(RegGetValueW(key, nullptr, u"word", 0, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

TEST_F(Registry, ErrorsOfMissingDeletedAndBadArguments) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nothing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    // Empty path components are refused, both a leading backslash and a doubled one; they are not
    // skipped over.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\\\B", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x1234), u"x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"x", 0, nullptr, 0, KEY_READ, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);

    HKEY parent = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P");
    // One call creates both levels, and the handle returned is for Grandchild, not for Child.
    HKEY child = create(parent, u"Child\\Grandchild");
    ASSERT_EQ(set_dword(child, u"v", 1), ERROR_SUCCESS);
    LONG e;
    query(child, u"absent", &e);
    EXPECT_EQ(e, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(child, u"absent"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), ERROR_ACCESS_DENIED);  // it has a subkey
    EXPECT_EQ(RegDeleteKeyW(parent, u"Nope"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);

    // Removes Child together with Grandchild, the key that the child handle still refers to.
    ASSERT_EQ(RegDeleteTreeW(parent, u"child"), ERROR_SUCCESS);
    query(child, u"v", &e);
    // A handle whose key is gone gives its own error, distinct from the one for a missing value,
    // which the same handle gave above.
    EXPECT_EQ(e, ERROR_KEY_DELETED);
    EXPECT_EQ(set_dword(child, u"v", 2), ERROR_KEY_DELETED);
    // Creating the key again does not revive the old handle.
    RegCloseKey(create(parent, u"Child\\Grandchild"));
    query(child, u"v", &e);
    EXPECT_EQ(e, ERROR_KEY_DELETED);
    // The handle outlives its key and still has to be closed. The first close ends it, so the
    // second finds no such handle.
    EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(child), ERROR_INVALID_HANDLE);

    // RegDeleteTreeW without a subkey empties the key but keeps it.
    ASSERT_EQ(set_dword(parent, u"w", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(parent, nullptr), ERROR_SUCCESS);
    // Both start at 9, so a zero afterwards shows that the call wrote them.
    DWORD subkeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(RegDeleteKeyW(parent, u""), ERROR_SUCCESS);  // the handle's own key
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);  // a hive root stays
    RegCloseKey(parent);
    // Closing a predefined root succeeds, so callers need not treat it apart from a handle they
    // opened.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(Registry, InjectedFailuresComeBackAsTheirCodes) {
    win32::fault::inject("RegSetValueExW", 1, ERROR_ACCESS_DENIED);
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\F");
    // The injected failure is used up by the first RegSetValueExW; the same call made again goes
    // through.
    EXPECT_EQ(set_dword(key, u"v", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(set_dword(key, u"v", 1), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(Registry, ClassesRootMergesUserOverMachine) {
    HKEY machine = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{F88016FF-D342-4CC4-B4CB-3BC334DAFA50}");
    ASSERT_EQ(set_string(machine, nullptr, u"machine"), ERROR_SUCCESS);
    ASSERT_EQ(set_string(machine, u"only-machine", u"m"), ERROR_SUCCESS);
    HKEY user = create(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{F88016FF-D342-4CC4-B4CB-3BC334DAFA50}");
    ASSERT_EQ(set_string(user, nullptr, u"user"), ERROR_SUCCESS);
    // A class that only the user has, for the merged enumeration further down.
    RegCloseKey(create(HKEY_CURRENT_USER, u"Software\\Classes\\UserOnly.ProgId"));

    HKEY merged = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{f88016ff-d342-4cc4-b4cb-3bc334dafa50}", 0, KEY_READ, &merged),
              ERROR_SUCCESS);
    WCHAR text[32];
    DWORD cb = sizeof text;
    // Both hives have a default value for this class, and the user's one wins.
    ASSERT_EQ(RegGetValueW(merged, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, text, &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"user");
    cb = sizeof text;
    // The merge is made value by value: the user's key exists but lacks this name, so the
    // machine's value shows through.
    ASSERT_EQ(RegGetValueW(merged, nullptr, u"only-machine", RRF_RT_REG_SZ, nullptr, text, &cb), ERROR_SUCCESS);
    RegCloseKey(merged);

    // New keys under HKEY_CLASSES_ROOT go to the machine's classes.
    HKEY progid = create(HKEY_CLASSES_ROOT, u"SyRemoteDevice.SyRemoteDevice.1\\CLSID");
    ASSERT_EQ(set_string(progid, nullptr, u"{F88016FF-D342-4CC4-B4CB-3BC334DAFA50}"), ERROR_SUCCESS);
    RegCloseKey(progid);
    HKEY check = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\SyRemoteDevice.SyRemoteDevice.1\\CLSID", 0,
                            KEY_READ, &check),
              ERROR_SUCCESS);
    RegCloseKey(check);

    std::vector<std::u16string> names;
    WCHAR name[64];
    for (DWORD i = 0;; ++i) {
        DWORD cch = 64;
        if (RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) break;
        names.emplace_back(name);
    }
    // CLSID is in both hives but is listed once, and the names from the two hives are sorted as
    // one list.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"CLSID", u"SyRemoteDevice.SyRemoteDevice.1", u"UserOnly.ProgId"}));
    // Deleting through the merged view must reach the user's key too, as the next check shows.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{F88016FF-D342-4CC4-B4CB-3BC334DAFA50}"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{F88016FF-D342-4CC4-B4CB-3BC334DAFA50}", 0,
                            KEY_READ, &check),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(machine);
    RegCloseKey(user);
}

TEST_F(Registry, DamagedHiveIsAnErrorAndIsNotOverwritten) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep");
    ASSERT_EQ(set_dword(key, u"v", 42), ERROR_SUCCESS);
    // A text that can be searched for in the file, so that one case can damage the value's data
    // without knowing the file's layout.
    const std::string marker = "a value whose bytes the test finds in the file";
    ASSERT_EQ(set_binary(key, u"marked", std::vector<BYTE>(marker.begin(), marker.end())), ERROR_SUCCESS);
    RegCloseKey(key);
    HKEY user = create(HKEY_CURRENT_USER, u"Software\\Fine");
    RegCloseKey(user);

    const auto file = win32::registry::machine_hive_path();
    std::vector<char> bytes;
    {
        std::ifstream in(file, std::ios::binary);
        // The good copy of the file: each case damages a copy of it, and it is written back at the
        // end.
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct Case {
        const char* what;
        // Takes the bytes by value, so the damage of one case does not carry over into the next.
        std::function<std::vector<char>(std::vector<char>)> damage;
    };
    const Case cases[] = {
        {"flipped byte of a value", [&](std::vector<char> b) {
             const auto at = std::search(b.begin(), b.end(), marker.begin(), marker.end());
             // ADD_FAILURE is used because the lambda returns a value, and the ASSERT macros only
             // work in functions that return void.
             if (at == b.end()) ADD_FAILURE() << "the value's bytes are not in the file";
             else at[5] ^= 0x40;
             return b;
         }},
        {"truncated", [](std::vector<char> b) { b.resize(b.size() / 2); return b; }},
        {"truncated to its header pages", [](std::vector<char> b) { b.resize(8192); return b; }},
        {"flipped header byte", [](std::vector<char> b) { b[20] ^= 1; return b; }},
        {"bad magic", [](std::vector<char> b) { b[16] ^= 1; return b; }},
        {"empty file", [](std::vector<char>) { return std::vector<char>(); }},
        {"not a hive", [](std::vector<char>) { return std::vector<char>(100, 'x'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<char> damaged = c.damage(bytes);
        {
            // The inner block closes the stream, which flushes the bytes to the file before the
            // child opens it.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
        }
        // A process that opens the hive now gets the error, for reads and writes alike.
        const int status = run_child([&] {
            HKEY k = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep", 0, KEY_READ, &k) != ERROR_REGISTRY_CORRUPT) return 1;
            // Opening the root itself, with no subkey, must report the damage as well.
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &k) != ERROR_REGISTRY_CORRUPT) return 2;
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                                nullptr) != ERROR_REGISTRY_CORRUPT)
                return 3;
            // The user's hive is unaffected.
            if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Fine", 0, KEY_READ, &k) != ERROR_SUCCESS) return 4;
            return RegCloseKey(k) == ERROR_SUCCESS ? 0 : 5;
        });
        EXPECT_EQ(status, 0);
        // The damaged file stays as it was.
        std::ifstream in(file, std::ios::binary);
        // The child has just tried to create a key, so this comparison shows that a failed write
        // leaves every byte alone.
        EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(in), {}), damaged);
    }
    // Putting the good file back heals the hive.
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    DWORD v = 0, cb = sizeof v;
    // Read in this process, not in a child: it must pick up the restored file without a restart.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep", u"v", RRF_RT_DWORD, nullptr, &v, &cb), ERROR_SUCCESS);
    EXPECT_EQ(v, 42u);
}

// A process keeps its parsed copy of a hive between reads; every way the file can change under
// it reaches the next read: this process's store, another process's store, and an older file
// copied over it in place.
TEST_F(Registry, ACachedHiveFollowsEveryChangeOfItsFile) {
    HKEY key = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep");
    auto value = [] {
        DWORD v = 0, cb = sizeof v;
        const LONG e = RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep", u"v", RRF_RT_DWORD, nullptr, &v, &cb);
        // An error is turned into a number that no step of this test stores, so a failed read
        // cannot pass for a value.
        return e == ERROR_SUCCESS ? v : DWORD{0xFFFFFFFF};
    };
    ASSERT_EQ(set_dword(key, u"v", 42), ERROR_SUCCESS);
    const auto file = win32::registry::machine_hive_path();
    std::vector<char> at42;
    {
        std::ifstream in(file, std::ios::binary);
        // Taken while the value is 42, to be copied back over the file after two later writes.
        at42.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(set_dword(key, u"v", 43), ERROR_SUCCESS);
    EXPECT_EQ(value(), 43u);
    // Read twice with no change in between, so that the repeated read is checked as well.
    EXPECT_EQ(value(), 43u);

    EXPECT_EQ(run_child([] {
        HKEY k = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Keep");
        const LONG e = set_dword(k, u"v", 44);
        RegCloseKey(k);
        return e == ERROR_SUCCESS ? 0 : 1;
    }), 0);
    EXPECT_EQ(value(), 44u);

    {
        // Truncating keeps the inode, so a check of the inode alone would miss this change. The
        // content is older too, so the value has to go back from 44 to 42.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);  // the same inode
        out.write(at42.data(), static_cast<std::streamsize>(at42.size()));
    }
    EXPECT_EQ(value(), 42u);
    RegCloseKey(key);
}

TEST_F(Registry, KeyHandlesAreCountedAndClosed) {
    const std::size_t before = win32::open_handle_count();
    HKEY a = create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\H");
    HKEY b = nullptr;
    ASSERT_EQ(RegOpenKeyExW(a, nullptr, 0, KEY_READ, &b), ERROR_SUCCESS);  // a new handle to the same key
    EXPECT_NE(a, b);
    HKEY root = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_READ, &root), ERROR_SUCCESS);
    // An empty subkey of a predefined root gives back the root itself. No handle is made, so the
    // count below rises by 2, for a and b, and root needs no close.
    EXPECT_EQ(root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(win32::open_handle_count(), before + 2);
    RegCloseKey(a);
    RegCloseKey(b);
    EXPECT_EQ(win32::open_handle_count(), before);
}

// The hive checksum is the standard CRC-32 (files written by earlier builds must keep loading),
// at every length and alignment, through the folded and the table paths alike.
TEST(HiveChecksum, IsTheStandardCrc32AtEveryLengthAndAlignment) {
    // The plain reference form, one bit at a time, with the reflected polynomial and all ones at
    // the start and the end. For no bytes it gives 0, because the two inversions cancel out.
    const auto bitwise = [](const BYTE* p, std::size_t n) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    const BYTE check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The published check value of CRC-32 for the digits 1 to 9. It ties the result to the
    // standard, not just to the reference above.
    EXPECT_EQ(win32::registry::crc32(check, sizeof check), 0xCBF43926u);
    // A fixed seed, so that a failure comes back with the same data on the next run.
    std::mt19937 rng(7);
    // Must hold the largest offset plus the largest size, 13 + 65537 = 65550 bytes.
    std::vector<BYTE> data(70000);
    for (auto& b : data) b = static_cast<BYTE>(rng());
    for (std::size_t offset : {0, 1, 3, 8, 13})
        for (std::size_t size : {0, 1, 7, 15, 16, 63, 64, 65, 79, 127, 128, 129, 200, 1000, 4096, 65537})
            EXPECT_EQ(win32::registry::crc32(data.data() + offset, size), bitwise(data.data() + offset, size))
                << "offset " << offset << " size " << size;
}

// Storing a loaded hive gives back its bytes exactly, into a fresh buffer or a reused one.
TEST(HiveFormat, StoringALoadedHiveGivesItsBytesBack) {
    namespace reg = win32::registry;
    reg::Tree tree;
    tree.nonce = 0x0102030405060708ull;
    tree.generation = 9;
    tree.log_first = 3;
    // The numbers of the log entries, 4 and 9, lie between log_first and the tree's generation.
    tree.log.push_back({4, reg::Change::values, u"SOFTWARE\\A"});
    tree.log.push_back({9, reg::Change::names, u"SOFTWARE"});
    for (int i = 0; i < 3; ++i) {
        auto k = std::make_unique<reg::Key>();
        k->id = tree.next_id++;
        k->last_write = 1000 + i;
        // The accented letter takes the names beyond ASCII. The last digit rises with i, so
        // appending the keys keeps them in name order.
        k->name = std::u16string(u"K\u00e9y") + char16_t(u'0' + i);
        k->upper = std::u16string(u"K\u00c9Y") + char16_t(u'0' + i);
        // An empty value, a small one and a large one in every key.
        for (std::size_t size : {0, 4, 33000}) {
            reg::Value v;
            // The digit is the number of values already in the key, which gives v0, v1 and v2.
            v.name = u"v" + std::u16string(1, char16_t(u'0' + k->values.size()));
            v.upper = u"V" + std::u16string(1, char16_t(u'0' + k->values.size()));
            v.type = REG_BINARY;
            // The fill byte is the sum cut to 8 bits: for i = 1 and size 33000 it is 33001 mod 256
            // = 233.
            v.data.resize(size, static_cast<BYTE>(i + size));
            k->values.push_back(std::move(v));
        }
        tree.root.subkeys.push_back(std::move(k));
    }
    const std::vector<BYTE> bytes = reg::serialize(tree);
    reg::Tree loaded;
    ASSERT_TRUE(reg::parse(bytes.data(), bytes.size(), loaded).ok);
    // Longer than needed and filled with 0xAA, so serialize has to cut the buffer to size and
    // overwrite every old byte for the comparison to hold.
    std::vector<BYTE> reused(bytes.size() + 100, 0xAA);
    reg::serialize(loaded, reused);
    EXPECT_EQ(reused, bytes);
    EXPECT_EQ(reg::serialize(loaded), bytes);
}

// A key whose values share a name (ignoring case) is damage, wherever the pair sits.
TEST(HiveFormat, ValuesSharingANameAreRejected) {
    namespace reg = win32::registry;
    for (std::size_t second : {1, 40, 299}) {
        reg::Tree tree;
        for (std::size_t i = 0; i < 300; ++i) {
            reg::Value v;
            v.name = u"Name" + std::u16string(1, char16_t(0x100 + i));
            v.upper = win32::to_upper(v.name);
            tree.root.values.push_back(std::move(v));
        }
        tree.root.values[second].name = u"nAME\u0100";
        const std::vector<BYTE> bytes = reg::serialize(tree);
        reg::Tree loaded;
        const auto result = reg::parse(bytes.data(), bytes.size(), loaded);
        EXPECT_FALSE(result.ok) << second;
        // The message is compared in full, so rewording it in parse means changing it here too.
        EXPECT_EQ(result.error, "duplicate value name") << second;
    }
}

}  // namespace
