// soundry-sim reg, run in this process against a temporary machine root.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sim/reg.h"
#include "win32/test_support.h"

namespace {

// Each test drives run_reg through reg() and then looks at the exit code and the captured text.
// gtest builds a new fixture object for every test, so root is set up before the body runs, and
// keys added by one test are not there for the next.
class SimReg : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    // These hold the output of the latest reg() call and nothing older. A streamed "<< err" is
    // evaluated after the call in the same assertion, so it shows that call's own message.
    std::string out, err;

    int reg(std::vector<std::string> args) {
        std::ostringstream o, e;
        const int rc = sim::run_reg(args, o, e);
        out = o.str();
        err = e.str();
        return rc;
    }
};

TEST_F(SimReg, AddThenQueryShowsEveryType) {
    const std::string key = "HKLM\\SOFTWARE\\Test\\FxProperties";
    ASSERT_EQ(reg({"add", key, "/v", "{3ba0cd54-830f-4551-a6eb-f3eab68e3700},4", "/t", "REG_DWORD", "/d", "0x10", "/f"}), 0)
        << err;
    // No /t is given here, and the query below shows the value as REG_SZ; /ve addresses the value
    // listed as (Default).
    ASSERT_EQ(reg({"add", key, "/ve", "/d", "スピーカー"}), 0) << err;
    ASSERT_EQ(reg({"add", key, "/v", "blob", "/t", "reg_binary", "/d", "00ff10"}), 0) << err;
    // The data is the four characters a, backslash, 0, b. The backslash and zero separate two
    // strings and are printed back the same way.
    ASSERT_EQ(reg({"add", key, "/v", "list", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}), 0) << err;
    // 4294967296 is 2 to the 32nd, one more than a DWORD holds, so a value cut to 32 bits would
    // print as 0x0 and not 0x100000000.
    ASSERT_EQ(reg({"add", key, "/v", "big", "/t", "REG_QWORD", "/d", "4294967296"}), 0) << err;
    ASSERT_EQ(reg({"add", key + "\\Sub"}), 0) << err;

    // The lookup ignores case. The heading repeats the path as it was typed, with the root's name
    // written out, while the subkey Sub keeps the spelling it was created with. Values come in the
    // order they were added.
    ASSERT_EQ(reg({"query", "hklm\\software\\test\\fxproperties"}), 0) << err;
    EXPECT_EQ(out,
              "\nHKEY_LOCAL_MACHINE\\software\\test\\fxproperties\n"
              "    {3ba0cd54-830f-4551-a6eb-f3eab68e3700},4    REG_DWORD    0x10\n"
              "    (Default)    REG_SZ    スピーカー\n"
              "    blob    REG_BINARY    00FF10\n"
              "    list    REG_MULTI_SZ    a\\0b\n"
              "    big    REG_QWORD    0x100000000\n"
              "\nHKEY_LOCAL_MACHINE\\software\\test\\fxproperties\\Sub\n");
    ASSERT_EQ(reg({"query", key, "/v", "BLOB"}), 0) << err;
    EXPECT_EQ(out, "\n" "HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\FxProperties\n    blob    REG_BINARY    00FF10\n");

    // The values are the registry's own.
    DWORD v = 0, cb = sizeof v;
    // RRF_RT_DWORD refuses any other type, so success proves the stored type as well as the
    // number.
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test\\FxProperties",
                           u"{3ba0cd54-830f-4551-a6eb-f3eab68e3700},4", RRF_RT_DWORD, nullptr, &v, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 16u);
}

TEST_F(SimReg, DeleteValuesAndKeys) {
    ASSERT_EQ(reg({"add", "HKCU\\Software\\S\\Deep", "/v", "x", "/d", "1"}), 0);
    ASSERT_EQ(reg({"add", "HKCU\\Software\\S", "/v", "y", "/d", "2"}), 0);
    ASSERT_EQ(reg({"add", "HKCU\\Software\\S", "/v", "z", "/d", "3"}), 0);
    ASSERT_EQ(reg({"delete", "HKCU\\Software\\S", "/v", "y", "/f"}), 0) << err;
    EXPECT_EQ(reg({"query", "HKCU\\Software\\S", "/v", "y"}), 1);
    ASSERT_EQ(reg({"delete", "HKCU\\Software\\S", "/va"}), 0) << err;
    EXPECT_EQ(reg({"query", "HKCU\\Software\\S", "/v", "z"}), 1);
    // S still has the subkey Deep here, so the delete has to take a whole subtree and not just an
    // empty key.
    ASSERT_EQ(reg({"delete", "HKCU\\Software\\S", "/f"}), 0) << err;
    EXPECT_EQ(reg({"query", "HKCU\\Software\\S"}), 1);
    // This reads the message of the query just above; another reg() call between the two would
    // replace it.
    EXPECT_NE(err.find("does not exist"), std::string::npos);
    EXPECT_EQ(reg({"delete", "HKCU"}), 1);  // a root stays
}

TEST_F(SimReg, ExportWritesARegistryEditorFile) {
    ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\E", "/v", "path", "/d", "C:\\x \"y\""}), 0);
    ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\E", "/v", "n", "/t", "REG_DWORD", "/d", "300"}), 0);
    ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\E\\Child", "/v", "b", "/t", "REG_BINARY", "/d", "0102"}), 0);
    ASSERT_EQ(reg({"add", "HKLM\\SOFTWARE\\E\\Child", "/v", "e", "/t", "REG_EXPAND_SZ", "/d", "%A%"}), 0);
    const std::string file = (root.path() / "e.reg").string();
    ASSERT_EQ(reg({"export", "HKLM\\SOFTWARE\\E", file}), 0) << err;
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // 300 is 0x12c, padded to eight digits. %A% is written as UTF-16 bytes, low byte first:
    // 25,00,41,00,25,00, then 00,00 for the terminator. In the quoted string each backslash and
    // quote gets a backslash before it.
    EXPECT_EQ(text,
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\E]\r\n"
              "\"path\"=\"C:\\\\x \\\"y\\\"\"\r\n"
              "\"n\"=dword:0000012c\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\E\\Child]\r\n"
              "\"b\"=hex:01,02\r\n"
              "\"e\"=hex(2):25,00,41,00,25,00,00,00\r\n\r\n");
    EXPECT_EQ(reg({"export", "HKLM\\SOFTWARE\\E", file}), 1);  // kept without /y
    EXPECT_EQ(reg({"export", "HKLM\\SOFTWARE\\E", file, "/y"}), 0);
}

TEST_F(SimReg, BadCommandLinesAreUsageErrors) {
    // Numbers must be used up whole, so 12abc fails although it starts with digits, and
    // 0x100000000 is one past the largest DWORD. The rest lack an argument, name an unknown
    // command, root, type or switch, or combine /v with /va.
    const std::vector<std::vector<std::string>> cases = {
        {"query"},
        {"frobnicate", "HKLM"},
        {"query", "HKXX\\Software"},
        {"add", "HKLM\\S", "/v", "x", "/t", "REG_DWORD", "/d", "12abc"},
        {"add", "HKLM\\S", "/v", "x", "/t", "REG_DWORD", "/d", "0x100000000"},
        {"add", "HKLM\\S", "/v", "x", "/t", "REG_BINARY", "/d", "0g"},
        {"add", "HKLM\\S", "/v", "x", "/t", "REG_FLOAT", "/d", "1"},
        {"add", "HKLM\\S", "/v", "x", "/t", "REG_MULTI_SZ", "/s", "", "/d", "a"},
        {"add", "HKLM\\S", "/v"},
        {"delete", "HKLM\\S", "/v", "x", "/va"},
        {"export", "HKLM\\S"},
        {"query", "HKLM\\S", "/bogus"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c) line += a + " ";
        EXPECT_EQ(reg(c), sim::kUsageError) << line;
    }
}

}  // namespace
