// The shared protocol: the code family's form, the table's names and sizes, and the records.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/protocol.h"
#include "win32/guid.h"

namespace {

// Checks the shared protocol's tables against literal values and against the record structures, so
// a change on one side shows up as a failure. The first test verifies how codes are built and
// walks kIoctls for form and uniqueness, the second exercises both lookups, and the third uses the
// lookup by code to compare buffer sizes with the records. The last covers property keys and
// GUIDs, apart from the request table. The tests share no changing state and can run in any order.
TEST(Protocol, CodesFollowTheFamilysForm) {
    EXPECT_EQ(IOCTL_MSY_SET_ALL_SP, 0x8000E020u);
    EXPECT_EQ(IOCTL_MSY_NET_EVENT_NOTIFY, 0x8000E0ACu);
    EXPECT_EQ(IOCTL_MSY_SERVICE_EVENT_NOTIFY, 0x8000E0E4u);
    EXPECT_EQ(IOCTL_MSY_GET_AISPEECHENHANCE_REGDIALOG_OPEN_MTG, 0x8000E1F8u);
    // Function 0x87F is one past the last row, so its code is 4 higher than the one above.
    EXPECT_EQ(MSY_SET_APP_EXIT, 0x8000E1FCu);
    std::set<DWORD> codes;
    std::set<std::string_view> names;
    for (const auto& info : msy::kIoctls) {
        EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(info.code), MSY_DEVICE_TYPE) << info.name;
        EXPECT_EQ(METHOD_FROM_CTL_CODE(info.code), static_cast<DWORD>(METHOD_BUFFERED)) << info.name;
        EXPECT_GE(info.code, 0x8000E020u);
        EXPECT_LE(info.code, 0x8000E1F8u);
        EXPECT_TRUE(info.name.starts_with("IOCTL_MSY_")) << info.name;
        // Sets drop repeats, so the size checks after the loop fail if two rows share a code or a
        // name.
        codes.insert(info.code);
        names.insert(info.name);
    }
    EXPECT_EQ(codes.size(), std::size(msy::kIoctls));
    EXPECT_EQ(names.size(), std::size(msy::kIoctls));
    // 0x808..0x87E less the family's holes.
    EXPECT_EQ(std::size(msy::kIoctls), 0x87Eu - 0x808u + 1 - 5);
}

TEST(Protocol, LookupByCodeAndName) {
    // The first five are the numbers the table skips (0x813, 0x81E, 0x820, 0x838, 0x83B); the last
    // is the exit request, which must stay outside it.
    for (DWORD hole : {0x8000E04Cu, 0x8000E078u, 0x8000E080u, 0x8000E0E0u, 0x8000E0ECu, 0x8000E1FCu})
        EXPECT_EQ(msy::find_ioctl(hole), nullptr) << std::hex << hole;
    const auto* info = msy::find_ioctl("IOCTL_MSY_GET_SYDRIVER_VER");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->code, 0x8000E104u);
    EXPECT_EQ(info->output_size, 4u);
    // Compares addresses: both overloads must return the same array element, not merely equal
    // data.
    EXPECT_EQ(msy::find_ioctl(0x8000E104u), info);
    EXPECT_EQ(msy::find_ioctl("IOCTL_MSY_NOPE"), nullptr);
}

// The constants come from the table itself, so each lookup finds a row and is dereferenced without
// a null check.
TEST(Protocol, TableSizesMatchTheRecords) {
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_SET_ALL_SP)->input_size, sizeof(msy::SpeakerRecord));
    // The get request leaves out the trailing inFade field, hence 72 - 4 = 68 bytes.
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_GET_ALL_SP)->output_size, sizeof(msy::SpeakerRecord) - 4);
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_SET_ALL_HP)->input_size, sizeof(msy::HeadphoneRecord));
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_GET_ALL_HP)->output_size, sizeof(msy::HeadphoneRecord) - 4);
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_SET_ALL_ISP)->input_size, sizeof(msy::IspRecord));
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_GET_ALL_ISP)->output_size, sizeof(msy::IspRecord) - 4);
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_SY_SET_ALL_SSO)->input_size, sizeof(msy::SoundPresetRecord));
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_SY_SET_SSO_CONFG)->input_size, sizeof(msy::PresetConfigRecord));
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_CD_BROWSE)->input_size, sizeof(msy::BrowseAnswerRecord));
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_GET_RLTK_DEVICE_ID)->output_size, 4 * msy::kCodecDeviceIdChars);
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_SY_GET_SSO_CONFIGPARAM)->output_size, 4 * msy::kPresetAnalysisWords);
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_SY_GET_ALL_SSO)->output_size, 4 * msy::kPresetFloats);
    EXPECT_EQ(msy::find_ioctl(IOCTL_MSY_GET_DEV_MIC_MTG)->output_size, MSY_STRING_BYTES);
    EXPECT_EQ(sizeof(MSY_EVENT_RECORD), 8 + MSY_EVENT_PAYLOAD_MAX);
}

TEST(Protocol, EffectPropertyKeys) {
    EXPECT_EQ(PKEY_MSY_Generation.pid, 100u);
    EXPECT_EQ(PKEY_MSY_Generation.fmtid, msy::keys::kMainSet);
    EXPECT_EQ(PKEY_MSY_Level_SP(4).pid, 254u);
    EXPECT_EQ(PKEY_MSY_Preset_SP(MSY_PRESET_SP_FLAT).pid, 265u);
    EXPECT_EQ(PKEY_MSY_SSOPreset(100).pid, 28100u);
    EXPECT_EQ(PKEY_MSY_SSOSettingString(0).pid, 28500u);
    EXPECT_EQ(PKEY_MSY_VelP_Level_ISP(1), (PROPERTYKEY{msy::keys::kPlayerSet, 451}));
    EXPECT_EQ(PKEY_KWT_MTGMIC_NsLevel, (PROPERTYKEY{msy::keys::kNoiseSuppressionSet, 590}));
    EXPECT_EQ(PKEY_MSY_MICPreset(0), PKEY_MSY_Parameters_MIC);
    EXPECT_EQ(PKEY_MSY_MICPreset(5).pid, 562u);
    // Index 5 is still accepted, while 6 must give a zeroed key rather than a neighbouring
    // property.
    EXPECT_EQ(PKEY_MSY_MICPreset(6), PROPERTYKEY{});
    EXPECT_EQ(win32::guid_to_utf8(msy::keys::kAiSpeechEnhanceSet), "{92925271-0380-4E57-866B-80F423361919}");
    EXPECT_EQ(win32::guid_to_utf8(GUID_DEVINTERFACE_MSY), "{6D0939E3-4CE7-43B7-934E-581F2B942FF4}");
}

}  // namespace
