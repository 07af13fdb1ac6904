// The default render endpoint's information pair on the simulated machine.
#include <gtest/gtest.h>

#include <mmdeviceapi.h>
#include <windows.h>

#include <string>

#include "common/effect_keys.h"
#include "common/records.h"
#include "device_context.h"
#include "effect_seed.h"
#include "settings.h"
#include "win32/test_support.h"

namespace {

// Checks what GetInfo, HPSPGetInfo, GetRltkInfo and MarlowVelPlayer_GetRltkDeviceId report about
// render endpoints registered under a temporary machine root. The fixture initialises COM before
// each test and releases it afterwards. Each test makes its first calls with no endpoint
// registered, then adds endpoints, writes DWORD values under their FxProperties keys and calls
// again, so the order of steps inside a test matters.
class DefaultEndpointInfo : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    DEVICE_CONTEXT context{};

    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }

    // Registers endpoint n, makes it the console default and stores effects_disabled in its
    // FxProperties key. A failed ASSERT here returns only from this helper, so the caller carries
    // on and its own checks run.
    static void AddDefault(BYTE n, DWORD form_factor, DWORD effects_disabled) {
        std::u16string id;
        ASSERT_EQ(win32::audio::add_endpoint({eRender, effect_seed::Endpoint(n), u"Speakers (Realtek High Definition Audio)",
                                              u"desc", form_factor, DEVICE_STATE_ACTIVE},
                                             &id),
                  S_OK);
        ASSERT_EQ(win32::audio::set_default_endpoint(id, eConsole), S_OK);
        const auto path = win32::audio::endpoint_key(eRender, effect_seed::Endpoint(n)) + u"\\FxProperties";
        HKEY key = nullptr;
        // Opens the key if it exists and creates it otherwise, so the helper need not know whether
        // add_endpoint made it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        ASSERT_EQ(RegSetValueExW(key, u"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&effects_disabled), 4),
                  0);
        RegCloseKey(key);
    }
};

TEST_F(DefaultEndpointInfo, HeadphoneFlagAndEffectsDisabledValue) {
    // The sevens show that a zero was written by the call and not left over.
    DWORD out[2] = {7, 7};
    ASSERT_EQ(GetInfo(&context, out), 0u);  // no endpoint at all
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0u);
    struct Case { DWORD form_factor, disabled, headphone; };
    BYTE n = 1;
    // The rows cover all four pairs of the two output words: 1/1, 1/0, 0/1 and 0/0. Neither word
    // can therefore pass by copying the other. Earlier endpoints stay registered, so from the
    // second row on the answer must follow the moved default.
    for (const Case c : {Case{Headphones, 1, 1}, {Headset, 0, 1}, {Speakers, 1, 0}, {LineLevel, 0, 0}}) {
        SCOPED_TRACE(c.form_factor);
        AddDefault(n++, c.form_factor, c.disabled);
        ASSERT_EQ(GetInfo(&context, out), 0u);
        EXPECT_EQ(out[0], c.headphone);
        EXPECT_EQ(out[1], c.disabled);
    }
    EXPECT_EQ(GetInfo(nullptr, out), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
}

TEST_F(DefaultEndpointInfo, SpeakerAndHeadphoneEndpointsBySelector) {
    DWORD out[2] = {7, 7};
    ASSERT_EQ(HPSPGetInfo(&context, 0, out), 0u);  // no endpoints: zeros
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0u);
    // Selectors 0 and 1 are accepted below; 2 is the first value past them.
    EXPECT_EQ(HPSPGetInfo(&context, 2, out), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    EXPECT_EQ(GetRltkInfo(&context, 2, out), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    std::u16string speaker;
    ASSERT_EQ(win32::audio::add_endpoint({eRender, effect_seed::Endpoint(1), u"Speakers (Realtek High Definition Audio)",
                                          u"スピーカー", Speakers, DEVICE_STATE_ACTIVE},
                                         &speaker),
              S_OK);
    ASSERT_EQ(win32::audio::add_endpoint({eRender, effect_seed::Endpoint(2), u"Headphones (Realtek High Definition Audio)",
                                          u"ヘッドフォン", Headphones, DEVICE_STATE_ACTIVE}),
              S_OK);
    // Writes one DWORD under the FxProperties key of endpoint n without touching the default
    // endpoint, which this test never sets.
    auto seed = [](BYTE n, const char16_t* name, DWORD value) {
        const auto path = win32::audio::endpoint_key(eRender, effect_seed::Endpoint(n)) + u"\\FxProperties";
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  0);
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
        RegCloseKey(key);
    };
    seed(1, u"{3ba0cd54-830f-4551-a6eb-f3eab68e3700},6", 1);  // internal speaker
    seed(2, u"{3ba0cd54-830f-4551-a6eb-f3eab68e3700},4", 1);  // headphone mode
    seed(2, u"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", 1);
    // Selector 0 answers from endpoint 1: its value 6 gives the first word, and the second is 0
    // because value 5 is set on endpoint 2 alone.
    ASSERT_EQ(HPSPGetInfo(&context, 0, out), 0u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 0u);
    ASSERT_EQ(HPSPGetInfo(&context, 1, out), 0u);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 1u);
    ASSERT_EQ(GetRltkInfo(&context, 1, out), 0u);
    EXPECT_EQ(out[1], 1u);
    // The word is stored on the speaker endpoint, yet it changes the answer for selector 1 from 1
    // to 5.
    effect_seed::Seed(speaker, PKEY_MSY_DebugRltkInfo(1), 5);  // the debug word wins
    ASSERT_EQ(GetRltkInfo(&context, 1, out), 0u);
    EXPECT_EQ(out[1], 5u);
}

TEST_F(DefaultEndpointInfo, CodecDeviceIdsOfTheFirstTwoBuiltInEndpoints) {
    char record[msy::kCodecDeviceIdChars];
    ASSERT_EQ(MarlowVelPlayer_GetRltkDeviceId(&context, record), 0u);
    // The explicit length keeps the NUL bytes, so the whole record is compared and not just an
    // empty C string.
    EXPECT_EQ(std::string(record, sizeof record), std::string(sizeof record, '\0'));
    // Registered first but absent from the result, which starts with endpoint 2.
    ASSERT_EQ(win32::audio::add_endpoint({eRender, effect_seed::Endpoint(1), u"HDMI Output", u"d", Speakers,
                                          DEVICE_STATE_ACTIVE}),
              S_OK);
    // Three endpoints qualify and two are reported: characters 0 to 37 hold the identifier of
    // endpoint 2, 38 the slash, and 39 to 76 that of endpoint 3.
    for (BYTE n : {2, 3, 4})
        ASSERT_EQ(win32::audio::add_endpoint({eRender, effect_seed::Endpoint(n), u"Speakers (Realtek High Definition Audio)",
                                              u"d", Speakers, DEVICE_STATE_ACTIVE}),
                  S_OK);
    ASSERT_EQ(MarlowVelPlayer_GetRltkDeviceId(&context, record), 0u);
    EXPECT_EQ(std::string(record, 38), "{5EED0000-1111-2222-3333-444444444402}");
    EXPECT_EQ(record[38], '/');
    EXPECT_EQ(std::string(record + 39, 38), "{5EED0000-1111-2222-3333-444444444403}");
}

}  // namespace
