// Parameter-block rewrites and fades, on a recording store and the virtual clock.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/capabilities.h"
#include "common/effect_keys.h"
#include "fx_params.h"
#include "fx_store.h"
#include "recording_store.h"
#include "win32/clock.h"

namespace {

using driver_test::OnClock;
using driver_test::RecordingStore;

class Fades : public ::testing::Test {
protected:
    win32::clock::VirtualClockScope virtual_time;
    RecordingStore store;
    std::unique_ptr<DEVICE_CONTEXT> context = std::make_unique<DEVICE_CONTEXT>();

    std::vector<float> FadeWords(const PROPERTYKEY& key, std::size_t word) const {
        std::vector<float> out;
        for (const auto& w : store.Of(key)) out.push_back(w.word(word));
        return out;
    }
};

TEST_F(Fades, HeadphoneWithoutFadeWritesTheBlockOnceWithThePowerWord) {
    context->m_bOnOff_HP = 1;
    context->m_dwLevel_HP[0][0] = 4;
    ASSERT_EQ(OnClock([&] { return SetParameters_HP(context.get(), 0); }), 0u);
    const auto blocks = store.Of(PKEY_MSY_Parameters_HP);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].bytes.size(), kParamHpBytesGen7);
    EXPECT_EQ(blocks[0].word(OFFSET_ALL_EFFECT_HP), 1.0f);
    EXPECT_EQ(blocks[0].word(28), 4.0f);
    EXPECT_EQ(store.Of(PKEY_MSY_Parameters_HPType(0)).size(), 1u);
    // Nothing changed: a second apply without fade writes nothing.
    ASSERT_EQ(OnClock([&] { return SetParameters_HP(context.get(), 0); }), 0u);
    EXPECT_EQ(store.Of(PKEY_MSY_Parameters_HP).size(), 1u);
}

TEST_F(Fades, FadeWritesFadeHoldParametersAndFinalWordWithMinimumPauses) {
    context->m_bOnOff_HP = 0;
    ASSERT_EQ(OnClock([&] { return SetParameters_HP(context.get(), 0); }), 0u);
    store.writes.clear();
    // Unchanged parameters: fade-out, hold, final word.
    ASSERT_EQ(OnClock([&] { return SetParameters_HP(context.get(), 2); }), 0u);
    EXPECT_EQ(FadeWords(PKEY_MSY_Parameters_HP, OFFSET_ALL_EFFECT_HP), (std::vector<float>{2.0f, 3.0f, 0.0f}));
    store.writes.clear();
    // Changed ones: the new parameters go while the effect is held.
    context->m_bOnOff_HP = 1;
    context->m_dwLevel_HP[0][1] = 6;
    ASSERT_EQ(OnClock([&] { return SetParameters_HP(context.get(), 2); }), 0u);
    const auto blocks = store.Of(PKEY_MSY_Parameters_HP);
    ASSERT_EQ(FadeWords(PKEY_MSY_Parameters_HP, OFFSET_ALL_EFFECT_HP), (std::vector<float>{2.0f, 3.0f, 3.0f, 1.0f}));
    EXPECT_EQ(blocks[1].word(122), 0.0f);
    EXPECT_EQ(blocks[2].word(122), 6.0f);
    EXPECT_EQ(blocks[3].word(122), 6.0f);
    EXPECT_GE(blocks[1].at_ms - blocks[0].at_ms, 22u);
    EXPECT_GE(blocks[2].at_ms - blocks[1].at_ms, 1u);
    EXPECT_GE(blocks[3].at_ms - blocks[2].at_ms, 6u);  // the operation's pause, then 5 ms
    EXPECT_EQ(context->m_fParam_HP[OFFSET_ALL_EFFECT_HP], 1.0f);

    // Switching: 0.0, the parameters (held), the final word.
    store.writes.clear();
    context->m_dwLevel_HP[0][1] = 2;
    ASSERT_EQ(OnClock([&] { return SetParameters_HP(context.get(), 1); }), 0u);
    EXPECT_EQ(FadeWords(PKEY_MSY_Parameters_HP, OFFSET_ALL_EFFECT_HP), (std::vector<float>{0.0f, 3.0f, 1.0f}));
}

TEST_F(Fades, FailedWriteMidFadeStillWritesTheFinalWord) {
    context->m_bOnOff_HP = 1;
    context->m_dwLevel_HP[0][0] = 3;
    store.fail_write = 2;  // fade-out, hold, then the HP-type preset write fails
    EXPECT_EQ(OnClock([&] { return SetParameters_HP(context.get(), 2); }), static_cast<DWORD>(ERROR_GEN_FAILURE));
    ASSERT_FALSE(store.writes.empty());
    const auto& last = store.writes.back();
    EXPECT_TRUE(last.key == PKEY_MSY_Parameters_HP);
    EXPECT_EQ(last.word(OFFSET_ALL_EFFECT_HP), 1.0f);

    store.writes.clear();
    store.fail_write = 1;  // the hold word itself
    EXPECT_EQ(OnClock([&] { return SetParameters_ISP(context.get(), 2); }), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(FadeWords(PKEY_MSY_Parameters_ISP, OFFSET_ALL_EFFECT_ISP), (std::vector<float>{2.0f, 3.0f, 1.0f}));
}

TEST_F(Fades, HeadphoneTypeOutOfRangeTouchesNothing) {
    context->m_HPType = 2;
    EXPECT_EQ(SetParameters_HP(context.get(), 2), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(SetParameters_HP_GEN8(context.get(), 2), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(store.writes.empty());
    EXPECT_EQ(SetParameters_HP(nullptr, 0), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
}

TEST_F(Fades, UnreadableBlockStartsFromTheImage) {
    context->m_bOnOff_HP = 1;
    context->m_fParam_HP[50] = 42.0f;
    ASSERT_EQ(OnClock([&] { return SetParameters_HP(context.get(), 2); }), 0u);
    const auto blocks = store.Of(PKEY_MSY_Parameters_HP);
    ASSERT_EQ(blocks.size(), 3u);  // the image already holds the parameters
    EXPECT_EQ(blocks[0].word(50), 42.0f);
}

TEST_F(Fades, InternalSpeakerGen8FollowsThePlayerWhileItRuns) {
    context->m_dwLaunched_VelP = 1;
    context->m_dwVelPISP_Mode = 1;
    context->m_dwVelPLEVEL_ISP[1][0] = 7;
    context->m_dwVelPLEVEL_ISP[1][1] = 5;
    context->m_dwLevel_ISP[0][0] = 1;
    context->m_bOnOff_HP = 1;
    context->m_dwVelPHP_SyPower = 0;
    ASSERT_EQ(OnClock([&] { return SetParameters_ISP_GEN8(context.get(), 0); }), 0u);
    const auto blocks = store.Of(PKEY_MSY_Parameters_ISP);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].word(25), 7.0f);
    EXPECT_EQ(blocks[0].word(35), 5.0f);
    EXPECT_EQ(blocks[0].word(OFFSET_ALL_EFFECT_ISP), 0.0f);
}

TEST_F(Fades, SpeakerPlainFormComparesInTwoRanges) {
    context->m_dwLevel_SP[0][0] = 8;
    context->m_fParam_SP[5000] = 1.5f;
    ASSERT_EQ(OnClock([&] { return SetParameters_SP(context.get(), 0); }), 0u);
    EXPECT_EQ(FadeWords(PKEY_MSY_Parameters_SP, OFFSET_ALL_EFFECT_SP), (std::vector<float>{1.0f}));
    store.writes.clear();
    context->m_dwLevel_SP[0][0] = 2;   // first range
    context->m_fParam_SP[5000] = 2.5f;  // second range
    ASSERT_EQ(OnClock([&] { return SetParameters_SP(context.get(), 2); }), 0u);
    const auto blocks = store.Of(PKEY_MSY_Parameters_SP);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[2].word(29), 2.0f);
    EXPECT_EQ(blocks[2].word(5000), 1.5f);
    EXPECT_EQ(blocks[3].word(5000), 2.5f);
    EXPECT_EQ(blocks[3].word(OFFSET_ALL_EFFECT_SP), 3.0f);
}

TEST_F(Fades, SoundPresetFormWritesThePresetPowerWhileHeld) {
    store.SetWord(false, PKEY_MSY_DEQEffect, 1);
    context->m_bOnOff_SP = 1;
    context->m_fSSOPreset[0] = 9.0f;
    ASSERT_EQ(OnClock([&] { return SetParameters_SPSSO_Effect(context.get(), 2); }), 0u);
    const auto blocks = store.Of(PKEY_MSY_Parameters_SPSSO);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[2].word(5), 1.0f);
    EXPECT_EQ(blocks[3].word(220), 9.0f);
    EXPECT_EQ(blocks[4].word(OFFSET_ALL_EFFECT_SPSSO), 1.0f);
    store.values[0].clear();
    EXPECT_EQ(SetParameters_SPSSO_Effect(context.get(), 2), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST_F(Fades, SoundPresetFormGen8InMeetingAndWithThePlayer) {
    store.SetWord(false, PKEY_MSY_DEQEffect, 1);
    context->m_bOnOff_SP = 1;
    context->m_dwLaunched_MTG = 1;
    context->m_dwFunction = MSY_FUNCTION_VOLUME_UNIFORM;
    // Meeting mode 4 has no preset: nothing is read for it, and the preset power goes as 0.0.
    context->m_dwMode_MTGSP = 4;
    const int reads = store.reads;
    ASSERT_EQ(OnClock([&] { return SetParameters_SPSSO_Effect_GEN8(context.get(), 2); }), 0u);
    EXPECT_EQ(store.reads - reads, 2);  // the preset power word and the stored block
    auto blocks = store.Of(PKEY_MSY_Parameters_SPSSO);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[2].word(5), 0.0f);
    EXPECT_EQ(blocks[2].word(OFFSET_ALL_EFFECT_SPSSO), 3.0f);
    EXPECT_EQ(blocks[3].word(OFFSET_ADV_EI), 5.0f);
    // Volume uniform on: full ADV level; the meeting preset of the mode is the new content.
    store.writes.clear();
    context->m_dwVolUniform_MTG = 1;
    context->m_dwMode_MTGSP = 1;
    std::vector<float> preset(kParamSpSsoBytes / 4, 0.25f);
    store.values[0][PKEY_MSY_MTGSP_Preset_Multi].assign(reinterpret_cast<BYTE*>(preset.data()),
                                                        reinterpret_cast<BYTE*>(preset.data()) + kParamSpSsoBytes);
    ASSERT_EQ(OnClock([&] { return SetParameters_SPSSO_Effect_GEN8(context.get(), 0); }), 0u);
    blocks = store.Of(PKEY_MSY_Parameters_SPSSO);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().word(OFFSET_ADV_EI), 8.0f);
    EXPECT_EQ(blocks.back().word(1000), 0.25f);
    // A missing room-correction preset ends the change, with the final word still written.
    store.writes.clear();
    context->m_dwMode_MTGSP = 3;
    EXPECT_EQ(OnClock([&] { return SetParameters_SPSSO_Effect_GEN8(context.get(), 2); }), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(store.writes.back().word(OFFSET_ALL_EFFECT_SPSSO), 1.0f);
    // The player's speaker power off: the flat preset is compared and marked as the default.
    context->m_dwLaunched_MTG = 0;
    context->m_dwLaunched_VelP = 1;
    context->m_dwVelPSP_SyPower = 0;
    context->m_dwVelPSP_Mode = 2;
    context->m_dwVelPLevel_SP[2][0] = 6;
    ASSERT_EQ(OnClock([&] { return SetParameters_SPSSO_Effect_GEN8(context.get(), 0); }), 0u);
    EXPECT_EQ(context->m_bIsDefault, 1u);
    EXPECT_EQ(context->m_fParam_SPSSO[OFFSET_ADV_EI], 6.0f);
}

TEST_F(Fades, HeadphoneGen8InMeetingTakesTheMeetingPresetAndTheVolumeUniformLevel) {
    std::vector<float> preset(kParamHpBytes / 4, 0.25f);
    preset[OFFSET_HP_MODE_HP] = 1.0f;
    preset[OFFSET_HP_ADV_EI] = 0.5f;
    store.SetFloats(false, PKEY_MSY_MTGHP_Preset, preset);
    context->m_dwLaunched_MTG = 1;
    context->m_bOnOff_HP = 0;  // the meeting keeps the headphone effect on
    const struct {
        DWORD function, vol_uniform;
        float adv;
    } cases[] = {{MSY_FUNCTION_VOLUME_UNIFORM, 0, 3.0f}, {MSY_FUNCTION_VOLUME_UNIFORM, 1, 8.0f}, {0, 1, 0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function * 10 + c.vol_uniform);
        store.writes.clear();
        context->m_dwFunction = c.function;
        context->m_dwVolUniform_MTG = c.vol_uniform;
        ASSERT_EQ(OnClock([&] { return SetParameters_HP_GEN8(context.get(), 2); }), 0u);
        const auto blocks = store.Of(PKEY_MSY_Parameters_HP);
        ASSERT_FALSE(blocks.empty());
        const auto& last = blocks.back();
        EXPECT_EQ(last.bytes.size(), kParamHpBytes);
        EXPECT_EQ(last.word(OFFSET_ALL_EFFECT_HP), 1.0f);
        EXPECT_EQ(last.word(OFFSET_HP_ADV_EI), c.adv);
        EXPECT_EQ(last.word(OFFSET_HP_MODE_HP), 0.0f);  // headphone output during the meeting
        EXPECT_EQ(last.word(100), 0.25f);
        EXPECT_TRUE(store.Of(PKEY_MSY_Parameters_HPType(0)).empty());  // the type preset stays
    }
}

// A meeting speaker preset that cannot be read is ignored for the single and multi modes.
TEST_F(Fades, SoundPresetFormGen8WithoutTheSingleOrMultiMeetingPresetGoesOn) {
    store.SetWord(false, PKEY_MSY_DEQEffect, 1);
    context->m_bOnOff_SP = 1;
    context->m_dwLaunched_MTG = 1;
    for (DWORD mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        store.writes.clear();
        context->m_dwMode_MTGSP = mode;
        ASSERT_EQ(OnClock([&] { return SetParameters_SPSSO_Effect_GEN8(context.get(), 2); }), 0u);
        const auto blocks = store.Of(PKEY_MSY_Parameters_SPSSO);
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks.back().word(OFFSET_ALL_EFFECT_SPSSO), 1.0f);
    }
}

TEST_F(Fades, MicrophoneSequenceAndPassThroughWord) {
    store.SetWord(false, PKEY_MSY_LaunchedMeeting, 1);
    store.values[1][PKEY_MSY_Parameters_MIC].assign(kParamMicBytes, 0);
    ASSERT_EQ(SetParameters_MIC_Effect(context.get(), 0), 0u);
    EXPECT_TRUE(store.writes.empty());

    struct Case {
        DWORD generation, function, launched, key_cancel, beamforming;
        float coefthru;
    } cases[] = {
        {0, 0xB, 1, 1, 1, 1.0f}, {1, 0x4, 1, 1, 1, 1.0f}, {1, 0x3, 1, 1, 0, 0.0f}, {1, 0x3, 1, 0, 1, 0.0f},
        {1, 0x3, 1, 0, 0, 1.0f}, {1, 0x8, 1, 0, 0, 0.0f}, {1, 0x8, 0, 0, 0, 1.0f}, {1, 0x1, 1, 1, 1, 1.0f},
    };
    for (const auto& c : cases) {
        store.writes.clear();
        context->m_dwMICGeneration = c.generation;
        context->m_dwFunctionMIC = c.function;
        context->m_dwLaunched_MTG = c.launched;
        store.SetWord(true, PKEY_KWT_MTGMIC_KeyCancel, c.key_cancel);
        store.SetWord(true, PKEY_KWT_MTGMIC_Beamforming, c.beamforming);
        ASSERT_EQ(OnClock([&] { return SetParameters_MIC_Effect(context.get(), 2); }), 0u);
        const auto blocks = store.Of(PKEY_MSY_Parameters_MIC);
        ASSERT_EQ(blocks.size(), 3u);
        EXPECT_EQ(FadeWords(PKEY_MSY_Parameters_MIC, 0), (std::vector<float>{2.0f, 3.0f, 1.0f}));
        EXPECT_EQ(blocks[1].word(OFFSET_COEFTHRU), c.coefthru) << c.generation << " " << c.function << " " << c.launched;
    }
    store.writes.clear();
    ASSERT_EQ(OnClock([&] { return SetParameters_MIC_Effect(context.get(), 1); }), 0u);
    EXPECT_EQ(FadeWords(PKEY_MSY_Parameters_MIC, 0), (std::vector<float>{0.0f, 2.0f}));
}

TEST_F(Fades, PersistingModePowerAndLevels) {
    context->m_dwMode_HP = 3;
    context->m_bOnOff_HP = 1;
    context->m_dwLevel_HP[4][2] = 8;
    ASSERT_EQ(SetPropModeLevel_HP(context.get()), 0u);
    ASSERT_EQ(store.writes.size(), 7u);
    EXPECT_TRUE(store.writes[0].key == PKEY_MSY_Mode_HP);
    EXPECT_TRUE(store.writes[1].key == PKEY_MSY_SyPower_HP);
    EXPECT_TRUE(store.writes[6].key == PKEY_MSY_Level_HP(4));
    EXPECT_EQ(store.writes[6].bytes.size(), 12u);
    EXPECT_EQ(store.writes[6].bytes[8], 8);

    store.writes.clear();
    context->m_dwLaunched_MTG = 1;
    EXPECT_EQ(SetPropModeLevel_HP_GEN8(context.get()), 0u);
    EXPECT_TRUE(store.writes.empty());

    context->m_dwLaunched_VelP = 1;
    ASSERT_EQ(SetPropModeLevel_ISP_GEN8(context.get()), 0u);
    ASSERT_EQ(store.writes.size(), 4u);
    EXPECT_TRUE(store.writes[0].key == PKEY_MSY_VelP_Mode_ISP);
    EXPECT_TRUE(store.writes[1].key == PKEY_MSY_VelP_SyPower_HP);
    EXPECT_EQ(store.writes[3].bytes.size(), 8u);

    store.writes.clear();
    store.fail_write = 1;
    EXPECT_EQ(SetPropModeLevel_SP(context.get()), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(store.writes.size(), 2u);
}

}  // namespace
