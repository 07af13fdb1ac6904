// The settings readers that answer from the effect stores, on the simulated machine's endpoints.
#include <gtest/gtest.h>

#include <mmdeviceapi.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/effect_keys.h"
#include "device_context.h"
#include "effect_seed.h"
#include "settings.h"
#include "win32/test_support.h"

namespace {

using effect_seed::Add;
using effect_seed::Seed;
using effect_seed::SeedBlob;
using effect_seed::SeedText;

// Checks the functions that answer a settings query straight from the effect store of the speaker
// or the microphone endpoint. Two tables pair each reader with its key and its side, so one loop
// can put all of them through the same steps: key missing, key present, bad arguments. Device
// identifiers and binary blocks behave differently and have tests of their own. The fixture adds a
// microphone next to the base class's speaker, so that a reader looking at the wrong side is
// caught.
class SettingsReaders : public effect_seed::SpeakerMachine {
protected:
    DEVICE_CONTEXT context{};
    std::u16string mic;

    void SetUp() override {
        SpeakerMachine::SetUp();
        mic = Add(eCapture, 2, u"Microphone Array (Realtek High Definition Audio)");
    }
};

// The key is held by address and dereferenced when the test runs. The capture flag says which
// endpoint has to hold it.
struct WordCase {
    const char* name;
    DWORD (*read)(PDEVICE_CONTEXT, DWORD*);
    const PROPERTYKEY* key;
    bool capture;
};

// A new word reader needs only a row here. Its key must not already appear in the table, because
// an earlier row would leave it stored and the first check expects it to be missing.
const WordCase kWordReaders[] = {
    {"AiSpeech", GetAispeechenhance_MTG, &PKEY_MSY_Aispeechenhance, true},
    {"AiModelNo", GetAispeechenhance_MODELNO_MTG, &PKEY_MSY_Aispeechenhance_ModelNo, true},
    {"AiRegistration", GetAispeechenhance_Registration_MTG, &PKEY_MSY_Aispeechenhance_Registration, true},
    {"AiSetModel", GetAispeechenhance_SetAiModel_MTG, &PKEY_MSY_Aispeechenhance_SetAiModel, true},
    {"AiUi", GetAispeechenhance_UI_MTG, &PKEY_MSY_Aispeechenhance_UI, true},
    {"AiUiSetModel", GetAispeechenhance_UI_SetAiModel_MTG, &PKEY_MSY_Aispeechenhance_UI_SetAiModel, true},
    {"AiRegDialog", GetAispeechenhance_RegDialog_Open_MTG, &PKEY_MSY_Aispeechenhance_RegDialog_Open, true},
    {"MeetingMode", GetAll_SP_MTG, &PKEY_MSY_MTGSP_Mode, false},
    {"AutoExit", GetAutoExit_MTG, &PKEY_MSY_MTGSP_AutoExit, false},
    {"VolUniform", GetVolUniform_MTG, &PKEY_MSY_MTGSP_VolUniform, false},
    {"AutoMute", GetAutoMute_MTG, &PKEY_KWT_MTGMIC_AutoMute, true},
    {"Beamforming", GetBeamforming_MTG, &PKEY_KWT_MTGMIC_Beamforming, true},
    {"BeamformingUi", GetBeamforming_UI_MTG, &PKEY_KWT_MTGMIC_Beamforming_UI, true},
    {"KeyCancel", GetKeyCancel_MTG, &PKEY_KWT_MTGMIC_KeyCancel, true},
    {"KeyCancelUi", GetKeyCancel_UI_MTG, &PKEY_KWT_MTGMIC_KeyCancel_UI, true},
    {"NsLevel", GetNs_LEVEL_MTG, &PKEY_KWT_MTGMIC_NsLevel, true},
    {"LaunchedMeeting", GetLaunched_MTG, &PKEY_MSY_LaunchedMeeting, false},
    {"Function", GetFunction, &PKEY_MSY_Function, false},
    {"PlayerVersion", GetVelPlayerVersin, &PKEY_MSY_VelPlayerVersion, false},
    {"LaunchedPlayer", GetLaunched_VelP, &PKEY_MSY_LaunchedVelP, false},
    {"DeqEffect", GetDEQEffect, &PKEY_MSY_DEQEffect, false},
};

TEST_F(SettingsReaders, WordReadersReadTheirSideAndReportTheStoresFailure) {
    for (const auto& c : kWordReaders) {
        SCOPED_TRACE(c.name);
        DWORD value = 0x5a5a;
        EXPECT_EQ(c.read(&context, &value), static_cast<DWORD>(ERROR_NOT_FOUND));
        // The other side's endpoint holding the key does not answer for this one.
        Seed(c.capture ? speaker : mic, *c.key, 7);
        EXPECT_NE(c.read(&context, &value), 0u);
        // This value differs from the 7 on the other side, so the result shows which endpoint
        // answered.
        Seed(c.capture ? mic : speaker, *c.key, 0x1234);
        ASSERT_EQ(c.read(&context, &value), 0u);
        EXPECT_EQ(value, 0x1234u);
        EXPECT_EQ(c.read(nullptr, &value), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
        EXPECT_EQ(c.read(&context, nullptr), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    }
    // One key, two words: the speaker's function bits and the microphone's.
    Seed(mic, PKEY_MSY_Function, 0x55);
    // The loop left 0x1234 on the speaker, and the line above replaced the microphone's 7 with
    // 0x55, so each reader has a distinct value to find.
    DWORD function = 0, function_mic = 0;
    ASSERT_EQ(GetFunction(&context, &function), 0u);
    ASSERT_EQ(GetFunctionMic(&context, &function_mic), 0u);
    EXPECT_EQ(function, 0x1234u);
    EXPECT_EQ(function_mic, 0x55u);
}

// The size passed to these readers counts characters, including the terminator, and not bytes.
struct TextCase {
    const char* name;
    DWORD (*read)(PDEVICE_CONTEXT, WCHAR*, std::size_t);
    const PROPERTYKEY* key;
    bool capture;
};

// The last two rows share one key on opposite sides. The speaker row still starts with a missing
// key because the microphone row seeds only the microphone.
const TextCase kTextReaders[] = {
    {"Wav", GetAispeechenhanceWAV_MTG, &PKEY_MSY_Aispeechenhance_Wav, true},
    {"WavFolder", GetAispeechenhanceWAV_FOLDER_MTG, &PKEY_MSY_Aispeechenhance_WavFolder, true},
    {"PModel", GetAispeechenhancePMODEL_MTG, &PKEY_MSY_Aispeechenhance_PModel, true},
    {"PModelFolder", GetAispeechenhancePMODEL_FOLDER_MTG, &PKEY_MSY_Aispeechenhance_PModelFolder, true},
    {"MicDevice", GetMicDeviceID, &PKEY_MSY_MTG_DeviceID, true},
    {"SpeakerDevice", GetSpkDeviceID, &PKEY_MSY_MTG_DeviceID, false},
};

TEST_F(SettingsReaders, TextReadersLeaveAnEmptyTextForAMissingKeyAndRefuseAnOverlongOne) {
    for (const auto& c : kTextReaders) {
        SCOPED_TRACE(c.name);
        // The buffer has eight characters but the readers are told four, so text[4] acts as a
        // guard against writing too far.
        std::vector<WCHAR> text(8, u'x');
        // Unlike a word reader, a text reader treats a missing key as success and returns an empty
        // text.
        ASSERT_EQ(c.read(&context, text.data(), 4), 0u);
        EXPECT_EQ(text[0], 0);
        const auto& id = c.capture ? mic : speaker;
        SeedText(id, *c.key, u"abc");
        // Three characters and the terminator fill the stated size exactly, the longest text that
        // still fits.
        ASSERT_EQ(c.read(&context, text.data(), 4), 0u);
        EXPECT_EQ(std::u16string(text.data()), u"abc");
        // Four characters and the terminator do not fit in four: refused, nothing past the buffer.
        SeedText(id, *c.key, u"abcd");
        std::fill(text.begin(), text.end(), u'x');
        EXPECT_EQ(c.read(&context, text.data(), 4), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        // The buffer was refilled with x just before, so this zero shows that a refusal also
        // empties the text.
        EXPECT_EQ(text[0], 0);
        EXPECT_EQ(text[4], u'x');
        EXPECT_EQ(c.read(nullptr, text.data(), 4), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    }
}

TEST_F(SettingsReaders, DeviceIdentifiers) {
    WCHAR text[32];
    // The two readers differ when nothing is stored: this one fails and empties the buffer, while
    // GetLastDeviceID succeeds with a fixed fallback address.
    EXPECT_EQ(GetDeviceID(&context, text, 32), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(text[0], 0);
    ASSERT_EQ(GetLastDeviceID(&context, text, 32), 0u);
    EXPECT_EQ(std::u16string(text), u"02:00:00:00:00:00");
    SeedText(speaker, REGKEY_DEVID, u"uuid:1234");
    SeedText(speaker, PKEY_MSY_LastDeviceID, u"0a:0b:0c:0d:0e:0f");
    ASSERT_EQ(GetDeviceID(&context, text, 32), 0u);
    EXPECT_EQ(std::u16string(text), u"uuid:1234");
    ASSERT_EQ(GetLastDeviceID(&context, text, 32), 0u);
    EXPECT_EQ(std::u16string(text), u"0a:0b:0c:0d:0e:0f");
    // The stored address has 17 characters, so it needs 18 with the terminator.
    EXPECT_EQ(GetLastDeviceID(&context, text, 8), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(GetDeviceID(&context, text, 4), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(SettingsReaders, LevelDetectorAndVisualEffectBlocks) {
    BYTE block[msy::kLevelDetectorBytes];
    // The filler shows that the failing call itself clears the block before it returns.
    std::memset(block, 0xEE, sizeof block);
    EXPECT_EQ(GetLevDet_MTG(&context, block), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(block[0], 0);
    std::vector<BYTE> stored(32);
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<BYTE>(i + 1);
    SeedBlob(mic, PKEY_KWT_MTGMIC_LevDet, stored);
    ASSERT_EQ(GetLevDet_MTG(&context, block), 0u);
    EXPECT_EQ(std::memcmp(block, stored.data(), 32), 0);

    DWORD words[4] = {9, 9, 9, 9};
    EXPECT_EQ(GetVisualEffect(&context, words), static_cast<DWORD>(ERROR_NOT_FOUND));
    // The failing call zeroes the output here as well, replacing the nines.
    EXPECT_EQ(words[0], 0u);
    std::vector<BYTE> params(34224);
    // Four different words reveal a wrong order or offset, and the all-ones word shows that the
    // full 32 bits come through unchanged.
    const DWORD visual[4] = {1, 2, 3, 0xFFFFFFFF};
    // The reader is expected to take 16 bytes starting at byte 1124 of the large block. Everything
    // around them is zero, so reading from a neighbouring offset would not match.
    std::memcpy(params.data() + 1124, visual, sizeof visual);
    SeedBlob(speaker, PKEY_MSY_Parameters_SPSSO, params);
    ASSERT_EQ(GetVisualEffect(&context, words), 0u);
    EXPECT_EQ(std::memcmp(words, visual, sizeof visual), 0);
}

}  // namespace
