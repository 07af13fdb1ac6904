// End to end: the real driver in its host process on the factory notebook, asked through
// soundry-sim as another process would ask it.
#include <cstring>
#include <string>
#include <vector>

#include "common/effect_keys.h"
#include "common/records.h"
#include "audio/core.h"
#include "host_process.h"

namespace driver_test {
namespace {

std::vector<BYTE> Words(std::initializer_list<DWORD> words) {
    std::vector<BYTE> bytes(words.size() * sizeof(DWORD));
    std::memcpy(bytes.data(), std::data(words), bytes.size());
    return bytes;
}

// The codec device identifiers: each character of the two endpoint GUIDs, "/" between them,
// widened to 32 bits.
std::vector<BYTE> CodecDeviceIds(const std::string& first, const std::string& second) {
    const std::string text = first + "/" + second;
    std::vector<BYTE> bytes(msy::kCodecDeviceIdChars * sizeof(DWORD));
    for (std::size_t i = 0; i < text.size() && i < msy::kCodecDeviceIdChars; ++i) bytes[i * 4] = static_cast<BYTE>(text[i]);
    return bytes;
}

constexpr char kSpeakerGuid[] = "{5D0E1A01-2F4B-4C1D-9A6E-3B1F7C500001}";
constexpr char kHeadphoneGuid[] = "{5D0E1A02-2F4B-4C1D-9A6E-3B1F7C500002}";

class FactoryNotebookHost : public HostProcess {
protected:
    void SetUp() override {
        InstallFactoryNotebook();
        StartHost();
    }
};

// What needs no settings model: the codec's endpoints, their information pairs, the versions.
TEST_F(FactoryNotebookHost, CodecDeviceIdsAndInformationPairs) {
    struct Case {
        const char* request;
        std::vector<BYTE> in;
        std::vector<BYTE> out;
    };
    const Case cases[] = {
        {"IOCTL_MSY_GET_RLTK_DEVICE_ID", {}, CodecDeviceIds(kSpeakerGuid, kHeadphoneGuid)},
        {"IOCTL_MSY_GET_INFO", {}, Words({0, 0})},               // the speaker is the default: no headphone
        {"IOCTL_MSY_GET_RLTK_INFO", Words({0}), Words({0, 0})},  // effects enabled on both
        {"IOCTL_MSY_GET_RLTK_INFO", Words({1}), Words({0, 0})},
        {"IOCTL_MSY_GET_SPHP_INFO", Words({0}), Words({0, 0})},
        {"IOCTL_MSY_GET_SPHP_INFO", Words({1}), Words({0, 0})},
        {"IOCTL_MSY_GET_SYDRIVER_VER", {}, Words({0x10000700})},
        {"IOCTL_MSY_GET_VELPLAYERS_API", {}, Words({100})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(SimIoctl(c.request, c.in, msy::find_ioctl(c.request)->output_size), (SimReply{0, 0, Hex(c.out)}));
    }
}

// The endpoint's per-user effect values as `soundry-sim reg query` shows one of them.
std::string StoredValue(EDataFlow flow, BYTE endpoint, const PROPERTYKEY& key) {
    char guid[40];
    std::snprintf(guid, sizeof guid, "{%08X-2F4B-4C1D-9A6E-3B1F7C5000%02X}", 0x5D0E1A00u + endpoint, endpoint);
    const std::string path = std::string("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\") +
                             (flow == eRender ? "Render\\" : "Capture\\") + guid +
                             "\\FxProperties\\{06b604e5-c78e-4283-bc39-7cb44e727fc3}\\User";
    const auto [code, text] = RunSim({"reg", "query", path, "/v", win32::utf16_to_utf8(win32::audio::property_value_name(key))});
    const auto line = text.find("\n    ");
    return code == 0 && line != std::string::npos ? text.substr(line + 5) : "exit " + std::to_string(code) + ": " + text;
}

// A setting written through the request table reads back through it and is stored in the
// effect values of every built-in endpoint of its side.
TEST_F(FactoryNotebookHost, AWrittenSettingReadsBackAndIsStoredOnEveryEndpoint) {
    struct Case {
        const char* set;
        std::vector<BYTE> in;
        const char* get;
        std::vector<BYTE> out;
        EDataFlow flow;
        PROPERTYKEY key;
        std::string stored;  // as reg query shows it
    };
    const Case cases[] = {
        {"IOCTL_MSY_SET_MODE_MTG", Words({3}), "IOCTL_MSY_GET_ALL_SP_MTG", Words({3}), eRender, PKEY_MSY_MTGSP_Mode,
         "REG_DWORD    0x3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_EQ(SimIoctl(c.set, c.in), (SimReply{0, 0, ""}));
        EXPECT_EQ(SimIoctl(c.get, {}, c.out.size()), (SimReply{0, 0, Hex(c.out)}));
        const std::string name = win32::utf16_to_utf8(win32::audio::property_value_name(c.key));
        for (BYTE endpoint : c.flow == eRender ? std::vector<BYTE>{1, 2, 3} : std::vector<BYTE>{11, 12, 13})
            EXPECT_EQ(StoredValue(c.flow, endpoint, c.key), name + "    " + c.stored + "\n") << int(endpoint);
    }
}

}  // namespace
}  // namespace driver_test
