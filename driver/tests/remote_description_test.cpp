// The remote-control device's description document and UDN.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>

#include "remote_description.h"
#include "win32/file.h"
#include "win32/sysinfo.h"
#include "win32/test_support.h"
#include "win32/wstring.h"

namespace {

// Writes description documents under a temporary machine root and reads them back through
// LoadDescriptionXml as UTF-8 text. write() and load() share one path, so each write replaces what
// the next load sees, and a load before the first write meets a missing file.
class RemoteDescription : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    std::u16string path = u"C:\\Windows\\System32\\MarlowSyDriver\\SyRemoteDevice-Desc.xml";

    void write(const std::string& text) {
        const auto host = win32::to_host_path(path);
        ASSERT_TRUE(host);
        // The stream creates no folders, and a failed open would pass silently here.
        std::filesystem::create_directories(host->parent_path());
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before load() runs.
        std::ofstream(*host, std::ios::binary) << text;
    }
    // The loaded document, or "<none>".
    std::string load() {
        BSTR doc = nullptr;
        if (!LoadDescriptionXml(path.c_str(), &doc)) return doc ? "<left a document>" : "<none>";
        std::string text = win32::utf16_to_utf8(std::u16string(doc, SysStringLen(doc)));
        SysFreeString(doc);
        return text;
    }
};

TEST_F(RemoteDescription, FirstPlaceholderTakesTheComputerNameAndNothingElseIsFormatted) {
    const std::string name = win32::utf16_to_utf8(win32::computer_name(ComputerNamePhysicalNetBIOS));
    ASSERT_FALSE(name.empty());
    // The later %d, %s and bare % would be altered if the whole document served as a format
    // string.
    write("<friendlyName>%s</friendlyName><x>%d %s 100%</x>");
    EXPECT_EQ(load(), "<friendlyName>" + name + "</friendlyName><x>%d %s 100%</x>");
    write("<root>no placeholder</root>");
    EXPECT_EQ(load(), "<root>no placeholder</root>");
    write("%s");
    EXPECT_EQ(load(), name);
}

TEST_F(RemoteDescription, MissingEmptyOrOversizedFilesLoadNothing) {
    EXPECT_EQ(load(), "<none>");
    write("");
    EXPECT_EQ(load(), "<none>");
    // 1048577 bytes, one more than 1 MiB.
    write(std::string((1 << 20) + 1, 'x'));
    EXPECT_EQ(load(), "<none>");
    EXPECT_EQ(LoadDescriptionXml(nullptr, nullptr), 0u);
}

// Two delimiters are the least accepted: "{}" leaves an empty inner text, so just "uuid:", while
// the single "{" is refused.
TEST(RemoteUdn, DelimitersGiveWayToTheUuidPrefix) {
    struct Case {
        const char16_t* id;
        HRESULT hr;
        const char* udn;
    } cases[] = {
        {u"{8F1B2C3D-0000-4000-8000-00000000ABCD}", S_OK, "uuid:8F1B2C3D-0000-4000-8000-00000000ABCD"},
        {u"{}", S_OK, "uuid:"},
        {u"{", E_INVALIDARG, nullptr},
        {u"", E_INVALIDARG, nullptr},
        {nullptr, E_INVALIDARG, nullptr},
    };
    for (const Case& c : cases) {
        BSTR udn = nullptr;
        EXPECT_EQ(MakeUdnFromDeviceId(c.id, &udn), c.hr);
        if (c.udn) {
            // Stops before a null pointer reaches the conversion.
            ASSERT_NE(udn, nullptr);
            EXPECT_EQ(win32::utf16_to_utf8(udn), c.udn);
        } else {
            EXPECT_EQ(udn, nullptr);
        }
        // SysFreeString accepts null, so refused cases need no branch.
        SysFreeString(udn);
    }
}

}  // namespace
