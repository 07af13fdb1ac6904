// End to end: the real driver in its host process on the factory notebook, asked through
// soundry-sim as another process would ask it.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/effect_keys.h"
#include "common/records.h"
#include "audio/core.h"
#include "host_process.h"

namespace driver_test {
namespace {

std::vector<BYTE> IoWords(std::initializer_list<DWORD> words) {
    std::vector<BYTE> bytes(words.size() * sizeof(DWORD));
    std::memcpy(bytes.data(), std::data(words), bytes.size());
    return bytes;
}

// A text in a buffer of `chars` wide characters, zero-filled behind it.
std::vector<BYTE> IoText(std::u16string_view text, std::size_t chars = MSY_STRING_CHARS) {
    std::vector<BYTE> bytes(chars * sizeof(WCHAR));
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), chars - 1) * sizeof(WCHAR));
    return bytes;
}

// A seeded block, its first `bytes` bytes.
std::vector<BYTE> Seeded(EDataFlow flow, const PROPERTYKEY& key, std::size_t bytes) {
    const sim::FactoryValue* v = sim::find_factory_value(flow, key);
    if (!v || !std::holds_alternative<std::vector<BYTE>>(v->value)) return {};
    std::vector<BYTE> block = std::get<std::vector<BYTE>>(v->value);
    block.resize(bytes);
    return block;
}

// The codec device identifiers: each character of the two endpoint GUIDs, "/" between them,
// widened to 32 bits.
std::vector<BYTE> CodecDeviceIds(const std::string& first, const std::string& second) {
    const std::string text = first + "/" + second;
    std::vector<BYTE> bytes(msy::kCodecDeviceIdChars * sizeof(DWORD));
    for (std::size_t i = 0; i < text.size() && i < msy::kCodecDeviceIdChars; ++i) bytes[i * 4] = static_cast<BYTE>(text[i]);
    return bytes;
}

// The factory levels of speaker and headphone modes 0 to 4.
constexpr DWORD kSpeakerLevels[15] = {4, 3, 2, 5, 4, 3, 6, 2, 4, 3, 5, 6, 7, 4, 5};
constexpr DWORD kHeadphoneLevels[15] = {3, 4, 2, 4, 4, 4, 5, 3, 6, 2, 6, 3, 6, 5, 4};

// A speaker or headphone record as the reading requests report it: mode, levels, the rest.
std::vector<BYTE> Record(DWORD mode, const DWORD (&levels)[15], std::initializer_list<DWORD> tail) {
    std::vector<DWORD> words{mode};
    words.insert(words.end(), std::begin(levels), std::end(levels));
    words.insert(words.end(), tail);
    std::vector<BYTE> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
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
        {"IOCTL_MSY_GET_INFO", {}, IoWords({0, 0})},               // the speaker is the default: no headphone
        {"IOCTL_MSY_GET_RLTK_INFO", IoWords({0}), IoWords({0, 0})},  // effects enabled on both
        {"IOCTL_MSY_GET_RLTK_INFO", IoWords({1}), IoWords({0, 0})},
        {"IOCTL_MSY_GET_SPHP_INFO", IoWords({0}), IoWords({0, 0})},
        {"IOCTL_MSY_GET_SPHP_INFO", IoWords({1}), IoWords({0, 0})},
        {"IOCTL_MSY_GET_SYDRIVER_VER", {}, IoWords({0x10000700})},
        {"IOCTL_MSY_GET_VELPLAYERS_API", {}, IoWords({100})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(SimIoctl(c.request, c.in, msy::find_ioctl(c.request)->output_size), (SimReply{0, 0, Hex(c.out)}));
    }
}

constexpr char kInitEvent[] =
    "\tInformation\t0\t1\t    Genaration = 0x8,     Function = 0xA\\nMicGenaration = 0x2, MicFunction = 0xF \\n\n";

// Init reports the factory capabilities in the event log, and then every reading request of
// the table answers the seeded values.
TEST_F(FactoryNotebookHost, InitReportsTheCapabilitiesAndEveryReadingRequestAnswersTheSeededValues) {
    const std::string log = WaitForEvent(kInitEvent);
    ASSERT_NE(log.find(kInitEvent), std::string::npos) << log;

    struct Case {
        const char* request;
        std::vector<BYTE> in;
        std::vector<BYTE> out;
    };
    const std::vector<Case> cases{
        {"IOCTL_MSY_GET_ALL_SP", {}, Record(0, kSpeakerLevels, {1})},
        {"IOCTL_MSY_GET_ALL_HP", {}, Record(0, kHeadphoneLevels, {0, 1})},  // type 0, power on
        {"IOCTL_MSY_GET_INFO", {}, IoWords({0, 0})},
        {"IOCTL_MSY_GET_RLTK_INFO", IoWords({0}), IoWords({0, 0})},
        {"IOCTL_MSY_GET_VELPLAYERS_API", {}, IoWords({100})},
        {"IOCTL_MSY_GET_RLTK_DEVICE_ID", {}, CodecDeviceIds(kSpeakerGuid, kHeadphoneGuid)},
        {"IOCTL_MSY_GET_SYDRV_GENERATION", {}, IoWords({8})},
        {"IOCTL_MSY_GET_HP_MODE", {}, IoWords({0})},
        {"IOCTL_MSY_GET_ALL_ISP", {}, IoWords({0, 4, 2, 6, 3, 1})},
        {"IOCTL_MSY_SY_GET_SSO_SETTING_STRING", IoWords({0}), IoText(u"Default", msy::kSettingNameChars)},
        {"IOCTL_MSY_SY_GET_SSO_SETTING_NO", {}, IoWords({0})},
        {"IOCTL_MSY_SY_GET_SSO_SETTING_CNT", {}, IoWords({1})},
        {"IOCTL_MSY_SY_GET_DEQ_EFFECT", {}, IoWords({0})},
        {"IOCTL_MSY_GET_DEVICEID", {}, IoText(u"uuid:3f2c9a4e-7b1d-4e8a-9c5f-0a6b2d4e8f10")},
        {"IOCTL_MSY_SY_GET_SSO_CONFIGPARAM", {}, Seeded(eRender, PKEY_MSY_SSOConfigParam, 148)},
        // An empty name is that of the first free slot.
        {"IOCTL_MSY_SY_GET_ALL_SSO", IoText(u"", msy::kSettingNameChars), Seeded(eRender, PKEY_MSY_SSOPreset(1), 260)},
        {"IOCTL_MSY_GET_LAST_DEVICEID", {}, IoText(u"02:00:00:00:00:00")},  // never paired
        {"IOCTL_MSY_GET_SYDRIVER_VER", {}, IoWords({0x10000700})},
        {"IOCTL_MSY_GET_VELPLAYER_VER", {}, IoWords({0})},
        {"IOCTL_MSY_GET_SPHP_INFO", IoWords({1}), IoWords({0, 0})},
        {"IOCTL_MSY_GET_VISUAL_EFFECT", {}, IoWords({1, 1, 0, 0})},
        {"IOCTL_MSY_GET_LAUNCHED_VELP", {}, IoWords({0})},
        {"IOCTL_MSY_GET_LAUNCHED_MTG", {}, IoWords({0})},
        {"IOCTL_MSY_GET_ALL_SP_MTG", {}, IoWords({0})},
        {"IOCTL_MSY_GET_AUTO_EXIT_MTG", {}, IoWords({0})},
        {"IOCTL_MSY_GET_FUNCTION", {}, IoWords({0xA})},
        {"IOCTL_MSY_GET_VOL_UNIFORM_MTG", {}, IoWords({1})},
        {"IOCTL_MSY_GET_DEV_SPK_MTG", {}, IoText(u"")},
        {"IOCTL_MSY_GET_DEV_MIC_MTG", {}, IoText(u"")},
        {"IOCTL_MSY_GET_AUTO_MUTE_MTG", {}, IoWords({0})},
        {"IOCTL_MSY_GET_FUNCTION_MIC", {}, IoWords({0xF})},
        {"IOCTL_MSY_GET_GENERATION_MIC", {}, IoWords({2})},
        {"IOCTL_MSY_GET_LEVDET_MTG", {}, Seeded(eCapture, PKEY_KWT_MTGMIC_LevDet, 32)},
        {"IOCTL_MSY_GET_KEYCANSEL_MTG", {}, IoWords({1})},
        {"IOCTL_MSY_GET_KEYCANSEL_UI_MTG", {}, IoWords({1})},
        {"IOCTL_MSY_GET_BEAMFORMING_MTG", {}, IoWords({0})},
        {"IOCTL_MSY_GET_BEAMFORMING_UI_MTG", {}, IoWords({0})},
        {"IOCTL_MSY_GET_NS_LEVEL_MTG", {}, IoWords({1})},
        {"IOCTL_MSY_GET_AISPEECHENHANCE_MTG", {}, IoWords({0})},
        {"IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG", {}, IoText(u"")},
        {"IOCTL_MSY_GET_AISPEECHENHANCE_WAV_FOLDER_MTG", {}, IoText(u"")},
        {"IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_MTG", {}, IoText(u"")},
        {"IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_FOLDER_MTG", {}, IoText(u"")},
        {"IOCTL_MSY_GET_AISPEECHENHANCE_MODELNO", {}, IoWords({0})},
        {"IOCTL_MSY_GET_AISPEECHENHANCE_REGISTRATION_MTG", {}, IoWords({0})},
        {"IOCTL_MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG", {}, IoWords({0})},
        {"IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG", {}, IoWords({0})},
        {"IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG", {}, IoWords({0})},
        {"IOCTL_MSY_GET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG", {}, IoWords({0})},
    };
    std::set<std::string_view> asked;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const msy::IoctlInfo* info = msy::find_ioctl(c.request);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(c.out.size(), info->output_size);
        EXPECT_EQ(SimIoctl(c.request, c.in, info->output_size), (SimReply{0, 0, Hex(c.out)}));
        asked.insert(info->name);
    }
    // Every request with an output is a reading request, and each is in the table.
    for (const msy::IoctlInfo& info : msy::kIoctls) {
        if (info.output_size) {
            EXPECT_TRUE(asked.count(info.name)) << info.name << " is not asked";
        }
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
    DWORD levels[15];
    std::copy(std::begin(kSpeakerLevels), std::end(kSpeakerLevels), levels);
    levels[1] = 7;
    const Case cases[] = {
        // Speaker mode 0, its second level (CLV) to 7.
        {"IOCTL_MSY_SY_LEVEL", IoWords({0, 0, 1, 7}), "IOCTL_MSY_GET_ALL_SP", Record(0, levels, {1}), eRender,
         PKEY_MSY_Level_SP(0), "REG_BINARY    040000000700000002000000"},
        {"IOCTL_MSY_SET_MODE_MTG", IoWords({3}), "IOCTL_MSY_GET_ALL_SP_MTG", IoWords({3}), eRender, PKEY_MSY_MTGSP_Mode,
         "REG_DWORD    0x3"},
        {"IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG", IoText(u"voice1.wav"), "IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG",
         IoText(u"voice1.wav"), eCapture, PKEY_MSY_Aispeechenhance_Wav, "REG_SZ    voice1.wav"},
    };
    const std::string log = WaitForEvent(kInitEvent);
    ASSERT_NE(log.find(kInitEvent), std::string::npos) << log;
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
