/*
 * Runs registrar scripts against a temporary machine root and reads the registry back to check
 * what registering and unregistering leave behind. Small helpers seed keys, read values as
 * comparable text and probe for keys. The tests cover the script's syntax and key modifiers,
 * replacements, nesting depth, per-user redirection and failures. A script that does not parse
 * must leave the registry untouched, while a write that fails midway keeps what was already
 * written.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <optional>
#include <string>

#include "com/oleauto.h"
#include "com/registrar.h"
#include "win32/test_support.h"

namespace registrar_test {

namespace {

namespace reg = soundry::com::registrar;

// The default value (name null) or a named value of a key, as text (REG_SZ) or "#n" (REG_DWORD).
std::optional<std::u16string> value(HKEY root, const char16_t* key, const char16_t* name = nullptr) {
    BYTE data[512];
    DWORD size = sizeof data;
    DWORD type = 0;
    // The flags admit only text and DWORD values. A missing key or value, another type, or data
    // beyond 512 bytes gives nullopt, so the tests cannot tell these apart.
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &type, data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    if (type == REG_DWORD) {
        DWORD n;
        std::memcpy(&n, data, sizeof n);
        // The "#" keeps a DWORD 42 distinct from the text "42", so a comparison checks the type as
        // well.
        std::u16string text = u"#";
        for (char c : std::to_string(n)) text += static_cast<char16_t>(c);
        return text;
    }
    // RegGetValueW ends text values with a null, so the string can be built from the pointer
    // alone.
    return std::u16string(reinterpret_cast<const char16_t*>(data));
}

bool exists(HKEY root, const char16_t* key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// Creates the key along with missing parents; a null name sets the default value. A failed ASSERT
// leaves only this helper, not the calling test. The size is in bytes and includes the terminator,
// so "old" is stored as (3 + 1) * 2 = 8.
void write(HKEY root, const char16_t* key, const char16_t* name, const char16_t* text) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), ERROR_SUCCESS);
    const std::u16string t(text);
    ASSERT_EQ(RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(t.c_str()),
                             static_cast<DWORD>((t.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

// One script that covers the syntax: a doubled quote stands for one quote inside text, %% for one
// percent sign, and numbers may be decimal or hexadecimal. With VENDOR set to Acme, '%VENDOR%%%'
// becomes "Acme%". Modifiers before a key decide what happens to existing content when registering
// and what survives unregistering.
constexpr char16_t kScript[] = uR"(HKCR
{
    NoRemove Kit
    {
        Plain = s 'Plain ''quoted'' text'
        {
            val Count = d '42'
            val Hex = d '0x10'
            val 'Spaced Name' = s 'x'
            Inner
        }
        ForceRemove Forced = s '%MODULE%'
        {
            Child = s 'child'
        }
        Delete Stale
        NoRemove Kept
        {
            val Mine = s 'mine'
        }
    }
}
HKLM
{
    NoRemove SOFTWARE
    {
        'Kit Vendor' = s '%VENDOR%%%'
    }
}
)";

class Registrar : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    // "vendor" is in lower case while the script writes %VENDOR%, so the tests also rely on names
    // matching in any case.
    const std::vector<reg::Replacement> replacements{{u"MODULE", u"C:\\kit.so"}, {u"vendor", u"Acme"}};
};

TEST_F(Registrar, RegistersAndUnregistersTheScriptsKeys) {
    // Seeded before the run so that there is something to act on: a key to delete, a leftover that
    // ForceRemove should clear, and a foreign value that NoRemove should leave alone.
    write(HKEY_CLASSES_ROOT, u"Kit\\Stale\\Old", u"v", u"old");
    write(HKEY_CLASSES_ROOT, u"Kit\\Forced\\Leftover", nullptr, u"gone after register");
    write(HKEY_CLASSES_ROOT, u"Kit\\Kept", u"Foreign", u"theirs");
    // The second argument selects registering (true) or unregistering (false), and the last one
    // selects per-user registration.
    ASSERT_EQ(reg::run_script(kScript, true, replacements, false), S_OK);

    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"Kit\\Plain"), u"Plain 'quoted' text");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"Kit\\Plain", u"Count"), u"#42");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"Kit\\Plain", u"Hex"), u"#16");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"Kit\\Plain", u"Spaced Name"), u"x");
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, u"Kit\\Plain\\Inner"));
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"Kit\\Forced"), u"C:\\kit.so");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"Kit\\Forced\\Child"), u"child");
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"Kit\\Forced\\Leftover"));  // ForceRemove wrote it afresh
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"Kit\\Stale"));             // Delete
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"Kit\\Kept", u"Mine"), u"mine");
    EXPECT_EQ(value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kit Vendor"), u"Acme%");
    EXPECT_EQ(value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Kit\\Plain"), u"Plain 'quoted' text");  // HKCR is the machine's

    // A key the script never wrote keeps its parent.
    write(HKEY_CLASSES_ROOT, u"Kit\\Plain\\Inner\\Foreign", nullptr, u"theirs");
    // Unregistering stops at keys it did not write: Foreign keeps Inner in place, and Inner keeps
    // Plain. Plain still loses the script's named values, as the Count check shows.
    ASSERT_EQ(reg::run_script(kScript, false, replacements, false), S_OK);
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, u"Kit"));                     // NoRemove
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, u"Kit\\Kept"));               // NoRemove, with its values
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"Kit\\Kept", u"Foreign"), u"theirs");
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"Kit\\Forced"));            // ForceRemove
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, u"Kit\\Plain\\Inner\\Foreign"));
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"Kit\\Plain", u"Count"), std::nullopt);  // its named values go
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kit Vendor"));
    EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE"));

    // Unregistering again finds nothing to do.
    EXPECT_EQ(reg::run_script(kScript, false, replacements, false), S_OK);
}

TEST_F(Registrar, ASecondForceRemoveScriptReplacesTheSubtree) {
    const char16_t first[] = u"HKCR { NoRemove CLSID { ForceRemove {K} = s 'First' { ProgID = s 'P' "
                             u"InprocServer32 = s 'a' { val ThreadingModel = s 'Free' } } } }";
    const char16_t second[] = u"HKCR { NoRemove CLSID { ForceRemove {K} = s 'Second' { "
                              u"InprocServer32 = s 'b' { val ThreadingModel = s 'Both' } Version = s '1.0' } } }";
    // Both scripts write the same key, but the second has no ProgID. That subkey can only
    // disappear if ForceRemove clears the old subtree before writing, not merely overwrite what
    // matches.
    ASSERT_EQ(reg::run_script(first, true, {}, false), S_OK);
    ASSERT_EQ(reg::run_script(second, true, {}, false), S_OK);
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"CLSID\\{K}"), u"Second");
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"CLSID\\{K}\\ProgID"));
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"CLSID\\{K}\\InprocServer32", u"ThreadingModel"), u"Both");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"CLSID\\{K}\\Version"), u"1.0");
}

TEST_F(Registrar, AParseErrorWritesNothing) {
    // In the first case key A is complete and valid before the bad root appears, so nothing may be
    // written until the whole script has been parsed. 4294967296 is 2^32, one more than a DWORD
    // can hold.
    const struct {
        const char* name;
        const char16_t* script;
    } cases[] = {
        {"unknown root", u"HKCR { A = s 'a' }\nHKXX { B }"},
        {"unterminated text", u"HKCR { A = s 'a }"},
        {"missing brace", u"HKCR { A = s 'a' { B }"},
        {"unknown value type", u"HKCR { A = q 'a' }"},
        {"number out of range", u"HKCR { A { val N = d '4294967296' } }"},
        {"number that is text", u"HKCR { A { val N = d 'ten' } }"},
        {"value without quotes", u"HKCR { A = s a }"},
        {"unknown replacement", u"HKCR { A = s '%NOBODY%' }"},
        {"val without =", u"HKCR { A { val N s 'x' } }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reg::run_script(c.script, true, {}, false), DISP_E_EXCEPTION);
        // The cases share the key name A and one registry, so a key left by one case would also
        // fail the cases after it.
        EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"A"));
    }
}

// A script of keys nested `depth` levels below the root.
std::u16string nested_keys(std::size_t depth) {
    // Built with loops, so the depth is not limited by the stack here. A depth of 2 gives "HKCR {
    // K { K { } } }".
    std::u16string script = u"HKCR {";
    for (std::size_t i = 0; i < depth; ++i) script += u" K {";
    for (std::size_t i = 0; i < depth; ++i) script += u" }";
    return script + u" }";
}

TEST_F(Registrar, KeysNestNoDeeperThanTheRegistry) {
    // The registry's own depth reads (unregistering it touches nothing: the keys are not there).
    EXPECT_EQ(reg::run_script(nested_keys(512), false, {}, false), S_OK);
    // 513 is the first depth refused, just past the 512 accepted above. The huge depths must end
    // in the same error, which a parser recursing without a limit could miss by running out of
    // stack.
    for (const std::size_t depth : {513u, 10'000u, 200'000u}) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(reg::run_script(nested_keys(depth), true, {}, false), DISP_E_EXCEPTION);
        EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"K"));
    }
}

TEST_F(Registrar, ReplacementsAreTextNotScript) {
    // A value that looks like script stays one value.
    const std::vector<reg::Replacement> tricky{{u"MODULE", u"x' } Evil = s 'y"}};
    // If the value were pasted in before parsing, its quote would end the text after x and the
    // rest would be read as script. Replacement therefore has to work on text already recognised
    // as one value.
    ASSERT_EQ(reg::run_script(u"HKCR { Kit = s '%MODULE%' }", true, tricky, false), S_OK);
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, u"Kit"), u"x' } Evil = s 'y");
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"Evil"));
}

TEST_F(Registrar, PerUserRegistrationWritesUnderTheUsersClasses) {
    // With the last argument true, HKCR goes to the current user's classes instead of the
    // machine's. Unregistering below passes the same flag, since it has to look where the keys
    // were written.
    ASSERT_EQ(reg::run_script(kScript, true, replacements, true), S_OK);
    EXPECT_EQ(value(HKEY_CURRENT_USER, u"Software\\Classes\\Kit\\Plain"), u"Plain 'quoted' text");
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Kit"));
    EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kit Vendor"));  // HKLM stays HKLM
    ASSERT_EQ(reg::run_script(kScript, false, replacements, true), S_OK);
    EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Software\\Classes\\Kit\\Plain"));
}

TEST_F(Registrar, TheFirstFailingWriteEndsTheRun) {
    // A key name longer than the registry allows fails its write; what came before stays.
    const std::u16string script = u"HKCR { First = s '1' " + std::u16string(300, u'k') + u" = s '2' Third = s '3' }";
    // The script parses, so the name of 300 characters is only refused when its key is written.
    // The error is the registry's own code wrapped in an HRESULT, not the DISP_E_EXCEPTION of a
    // parse error.
    EXPECT_EQ(reg::run_script(script, true, {}, false), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    // Nothing is rolled back: First was written before the failure and remains, while Third comes
    // after it and is never reached.
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, u"First"));
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"Third"));
}

}  // namespace

}  // namespace registrar_test
