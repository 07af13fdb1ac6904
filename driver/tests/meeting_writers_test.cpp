// The meeting writers: launch words, meeting modes, the microphone preset they select and the
// beamforming block of the noise-suppression level, on a recording store and the virtual clock.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/capabilities.h"
#include "common/effect_keys.h"
#include "fx_params.h"
#include "recording_store.h"
#include "settings.h"
#include "settings_cache.h"
#include "testing.h"
#include "win32/clock.h"

namespace {

using driver_test::OnClock;
using driver_test::RecordingStore;

// Each test seeds a RecordingStore and a DEVICE_CONTEXT, calls one of the meeting writers, and
// checks the returned status, the model fields in the context and the writes the store recorded.
// Clearing store.writes just before a call leaves only that call's writes to compare. Calls that
// fade run through OnClock, so their waits pass on the virtual clock. These two constants are the
// flag that picks the store's half: values[false] holds the render keys, values[true] the capture
// keys.
constexpr bool kRender = false, kCapture = true;

// Fills a block with a pattern that wraps at 256: Bytes(3, 250) gives 250, 1, 8. Byte i depends
// only on i and the seed, so a shorter block is a prefix of a longer one with the same seed; the
// size-limit check relies on that.
std::vector<BYTE> Bytes(std::size_t n, BYTE seed) {
    std::vector<BYTE> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = BYTE(seed + i * 7);
    return out;
}

// The context sits behind a pointer so that a table test can swap in a fresh one for each case,
// while the store and the virtual clock live for the whole test.
class MeetingWriters : public ::testing::Test {
protected:
    win32::clock::VirtualClockScope virtual_time;
    RecordingStore store;
    std::unique_ptr<DEVICE_CONTEXT> context = std::make_unique<DEVICE_CONTEXT>();


    // A generation-8 notebook on the headphone, its blocks on, one microphone generation.
    void Notebook(DWORD generation = 8) {
        // The generation and the headphone switch go into the model only; the words below go into
        // the store only. A test that needs a field in both places has to set the other one
        // itself.
        context->m_dwGeneration = generation;
        context->m_dwMICGeneration = 2;
        context->m_bOnOff_HP = 1;
        store.SetWord(kRender, PKEY_MSY_LaunchedVelP, 0);
        store.SetWord(kRender, PKEY_MSY_HpMode, 0);
        store.SetWord(kRender, PKEY_MSY_SyPower_HP, 1);
        store.SetWord(kRender, PKEY_MSY_VelP_SyPower_HP, 1);
        std::vector<float> hp(kParamHpBytes / 4, 0.0f), isp(kParamIspBytes / 4, 0.0f);
        // The block sizes are in bytes, hence the division by 4. The all-effect word starts at
        // 1.0, the value a completed fade is expected to bring back.
        hp[OFFSET_ALL_EFFECT_HP] = isp[OFFSET_ALL_EFFECT_ISP] = 1.0f;
        store.SetFloats(kRender, PKEY_MSY_Parameters_HP, hp);
        store.SetFloats(kRender, PKEY_MSY_Parameters_ISP, isp);
        store.SetFloats(kRender, PKEY_MSY_Preset_HP(0), hp);
        store.SetFloats(kRender, PKEY_MSY_HPPreset(0), std::vector<float>(13, 0.25f));
        // Every word of preset n holds n, so one word of the loaded block is enough to tell which
        // preset was loaded.
        for (DWORD preset = 0; preset < 6; ++preset)
            store.SetFloats(kCapture, PKEY_MSY_MICPreset(preset), std::vector<float>(kParamMicBytes / 4, float(preset)));
    }
    // The stored meeting state that the noise-suppression update reads.
    void MeetingState(DWORD launch, DWORD mode, DWORD level) {
        // Launch and mode are render words, the level is a capture word. The context is left
        // untouched, so a test can make the stored state and the model disagree.
        store.SetWord(kRender, PKEY_MSY_LaunchedMeeting, launch);
        store.SetWord(kRender, PKEY_MSY_MTGSP_Mode, mode);
        store.SetWord(kCapture, PKEY_KWT_MTGMIC_NsLevel, level);
    }
    // Returns the present value, whoever put it there, unlike store.Of, which lists recorded
    // writes. A missing key gives an empty vector, the same as a key stored with no bytes.
    std::vector<BYTE> Stored(bool capture, const PROPERTYKEY& key) const {
        const auto it = store.values[capture].find(key);
        return it == store.values[capture].end() ? std::vector<BYTE>{} : it->second;
    }
    // Takes one float, by its index in the block, from each recorded write of the key in order.
    // With the all-effect index this shows the steps of a fade: {2, 1} is one write with 2.0
    // followed by one with 1.0.
    std::vector<float> FadeWords(const PROPERTYKEY& key, std::size_t word) const {
        std::vector<float> out;
        for (const auto& w : store.Of(key)) out.push_back(w.word(word));
        return out;
    }
};

using Writer = std::function<DWORD(PDEVICE_CONTEXT, DWORD)>;

// A refused value must leave no trace: no write, and the launch and mode fields as they were.
TEST_F(MeetingWriters, ValuesThatPickAPresetAreRefusedBeforeAnythingIsStored) {
    struct Case {
        const char* name;
        Writer writer;
        DWORD value;
    };
    // The second launch word keeps the launch state in its low four bits and the direction above
    // them, so 0x22 is launch 2 with direction 2 and 0x0F is launch 15 with direction 0. Both are
    // refused for their launch part.
    const Case cases[] = {
        {"launch 2", SetLaunched_MTG, 2},
        {"launch 5", SetLaunched_MTG, 5},
        {"second launch 2, direction 2", Set2ndLaunched_MTG, 0x22},
        {"second launch 15", Set2ndLaunched_MTG, 0x0F},
        {"player launch 2", SetLaunched_VelP, 2},
        {"meeting mode 4 with the speaker", SetALL_SP_MTG, 4},
        {"meeting mode 0xFFFFFFFF", Set_MODE_MTG, 0xFFFFFFFF},
        {"noise-suppression level 3", SetNs_LEVEL_MTG, 3},
    };
    Notebook();
    // A starting mode of 1 differs from zero and from the refused modes, so both a reset and a
    // stored bad value would show.
    context->m_dwMode_MTGSP = 1;
    store.writes.clear();
    // The cases share one context and one write list without a reset, so a value let through by
    // one case also fails the cases after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.writer(context.get(), c.value), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_TRUE(store.writes.empty());
        EXPECT_EQ(context->m_dwLaunched_MTG, 0u);
        EXPECT_EQ(context->m_dwLaunched_VelP, 0u);
        EXPECT_EQ(context->m_dwMode_MTGSP, 1u);
    }
    const Writer all[] = {SetLaunched_MTG, Set2ndLaunched_MTG, SetLaunched_MIC_MTG, SetLaunched_VelP, SetALL_SP_MTG,
                          SetALL_HP_MTG,   SetALL_MIC_MTG,     Set_MODE_MTG,        SetNs_LEVEL_MTG};
    // The value 0 is acceptable to the writers, which leaves the null context as the reason for
    // the error. Its code differs from the one for a refused value.
    for (const Writer& w : all) EXPECT_EQ(w(nullptr, 0), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    EXPECT_EQ(UpdateNsParam(nullptr), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
}

// On these generations a launch writer makes exactly one write, the launch word, and applies no
// preset.
TEST_F(MeetingWriters, BeforeGenerationEightTheLaunchWritersOnlyStoreTheWord) {
    struct Case {
        const char* name;
        DWORD generation;
        Writer writer;
        DWORD value;
        const PROPERTYKEY& key;
        // The stored word can differ from the value passed: 0x21 is stored as 1, without its
        // direction. The last row expects an error together with a stored word, because the word
        // is written even though the call then fails.
        DWORD stored, result;
    };
    const Case cases[] = {
        {"launch", 7, SetLaunched_MTG, 1, PKEY_MSY_LaunchedMeeting, 1, ERROR_SUCCESS},
        {"second launch, direction ignored", 7, Set2ndLaunched_MTG, 0x21, PKEY_MSY_LaunchedMeeting, 1, ERROR_SUCCESS},
        {"end", 6, SetLaunched_MTG, 0, PKEY_MSY_LaunchedMeeting, 0, ERROR_SUCCESS},
        {"player", 7, SetLaunched_VelP, 1, PKEY_MSY_LaunchedVelP, 1, ERROR_SUCCESS},
        {"player below generation 7", 6, SetLaunched_VelP, 1, PKEY_MSY_LaunchedVelP, 1, ERROR_BAD_ARGUMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context keeps the launch state set by the previous case out of this one.
        context = std::make_unique<DEVICE_CONTEXT>();
        // The list is cleared before Notebook and one write is still expected below, so seeding
        // through SetWord and SetFloats does not count as a write.
        store.writes.clear();
        Notebook(c.generation);
        EXPECT_EQ(OnClock([&] { return c.writer(context.get(), c.value); }), c.result);
        ASSERT_EQ(store.writes.size(), 1u);
        EXPECT_TRUE(store.writes[0].key == c.key);
        EXPECT_EQ(store.writes[0].dword(), c.stored);
    }
    // The context is still the one from the last row, the failed player launch on generation 6:
    // the model takes the launch despite the error. Reordering the table would change what this
    // line checks.
    EXPECT_EQ(context->m_dwLaunched_VelP, 1u);
}

// The speaker record restore: SetAll_SP persists the speaker's default-preset word.
bool SpeakerRestored(const RecordingStore& store) {
    // Looks at recorded writes, so the answer covers only the time since store.writes was last
    // cleared.
    return !store.Of(PKEY_MSY_IsDefault_SP).empty();
}

// The three calls run on the same context and store, each starting from the state the one before
// it left.
TEST_F(MeetingWriters, SecondLaunchWordPacksLaunchAndDirection) {
    // 0x21: launched, so direction 2 is ignored and the meeting presets are applied.
    Notebook();
    context->m_dwMode_MTGSP = 3;
    store.writes.clear();
    OnClock([&] { return Set2ndLaunched_MTG(context.get(), 0x21); });
    EXPECT_EQ(store.Word(kRender, PKEY_MSY_LaunchedMeeting), 1u);
    EXPECT_EQ(context->m_dwLaunched_MTG, 1u);
    EXPECT_EQ(store.Word(kRender, PKEY_MSY_MTGSP_Mode), 3u);  // the meeting speaker preset of mode 3
    const auto isp = store.Of(PKEY_MSY_Parameters_ISP);
    // The sequence must have exactly two steps, and this has to be an assertion because the next
    // line indexes both of them.
    ASSERT_EQ(FadeWords(PKEY_MSY_Parameters_ISP, OFFSET_ALL_EFFECT_ISP), (std::vector<float>{2.0f, 1.0f}));
    // The time stamps come from the virtual clock: the effect must stay faded for at least 22 ms
    // before it is switched on again.
    EXPECT_GE(isp[1].at_ms - isp[0].at_ms, 22u);
    EXPECT_FALSE(SpeakerRestored(store));
    EXPECT_TRUE(store.Of(PKEY_MSY_HpMode).empty());

    // 0x20: ended; the speaker settings come back, the output mode is left alone.
    store.writes.clear();
    OnClock([&] { return Set2ndLaunched_MTG(context.get(), 0x20); });
    EXPECT_EQ(store.Word(kRender, PKEY_MSY_LaunchedMeeting), 0u);
    EXPECT_EQ(context->m_dwLaunched_MTG, 0u);
    EXPECT_TRUE(SpeakerRestored(store));
    EXPECT_TRUE(store.Of(PKEY_MSY_HpMode).empty());
    EXPECT_TRUE(store.Of(PKEY_MSY_Parameters_HP).empty());
    EXPECT_TRUE(store.Of(PKEY_MSY_Parameters_ISP).empty());

    // 0x10: ended; the output is switched back through the meeting switch, the speaker is left.
    store.writes.clear();
    // The output mode is set to 1 in the store and in the model, so both copies agree when the
    // output is switched back. The launch word is already 0 from the previous call; ending again
    // still does its work.
    store.SetWord(kRender, PKEY_MSY_HpMode, 1);
    context->m_HPMode = 1;
    EXPECT_EQ(OnClock([&] { return Set2ndLaunched_MTG(context.get(), 0x10); }), 0u);
    EXPECT_FALSE(SpeakerRestored(store));
    EXPECT_EQ(store.Of(PKEY_MSY_HpMode).size(), 1u);  // the whole switch runs again
    // The whole switch takes three steps, 2, 3 and 1, where applying the presets at launch took
    // only 2 and 1.
    EXPECT_EQ(FadeWords(PKEY_MSY_Parameters_ISP, OFFSET_ALL_EFFECT_ISP), (std::vector<float>{2.0f, 3.0f, 1.0f}));
}

TEST_F(MeetingWriters, PlayerLaunchDuringAMeetingReappliesNothing) {
    Notebook();
    // Only the model is told about the meeting; no launch word is stored. The model field alone
    // must hold the player launch back from reapplying the settings.
    context->m_dwLaunched_MTG = 1;
    store.writes.clear();
    EXPECT_EQ(OnClock([&] { return SetLaunched_VelP(context.get(), 1); }), 0u);
    // Stops the test if the count is wrong, since the next line reads the first write.
    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_TRUE(store.writes[0].key == PKEY_MSY_LaunchedVelP);
    EXPECT_EQ(context->m_dwLaunched_VelP, 1u);
}

TEST_F(MeetingWriters, MicrophonePresetFollowsLaunchAndMode) {
    struct Case {
        DWORD generation, mic_generation, launch, mode;
        DWORD preset;  // 9: unchanged
    };
    // With generation 8, launch 0 gives preset 5; with launch 1, modes 0 and 2 give preset 3 and
    // modes 1 and 3 give preset 4. The remaining rows each break one condition and expect no
    // change.
    const Case cases[] = {
        {8, 2, 0, 3, 5}, {8, 2, 1, 0, 3}, {8, 2, 1, 2, 3}, {8, 2, 1, 1, 4}, {8, 2, 1, 3, 4}, {10, 1, 1, 3, 4},
        {8, 2, 5, 0, 9},  // a launch state other than 0 or 1
        {8, 2, 1, 4, 9},  // no such meeting mode
        {9, 2, 1, 1, 9},  // generation 9 does nothing
        {7, 2, 1, 1, 9},  // before meetings
        {8, 0, 1, 1, 9},  // no microphone generation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("generation " + std::to_string(c.generation) + " mic " + std::to_string(c.mic_generation) +
                     " launch " + std::to_string(c.launch) + " mode " + std::to_string(c.mode));
        context = std::make_unique<DEVICE_CONTEXT>();
        Notebook(c.generation);
        // Notebook sets the microphone generation to 2, so the case's own value has to come after
        // it.
        context->m_dwMICGeneration = c.mic_generation;
        context->m_dwLaunched_MTG = c.launch;
        context->m_dwMode_MTGSP = c.mode;
        // Notebook stores presets 0 to 5 only, so 9 can remain only if the writer left the field
        // alone.
        context->m_dwMICpreset = 9;
        store.writes.clear();
        // In the unchanged cases not even a read may happen, so the count is taken after seeding
        // and compared after the call.
        const int reads = store.reads;
        // The value passed is 0 in every row, including those with launch 1: the preset follows
        // from the launch state and the mode in the model.
        const DWORD result = OnClock([&] { return SetLaunched_MIC_MTG(context.get(), 0); });
        EXPECT_EQ(context->m_dwMICpreset, c.preset);
        if (c.preset == 9) {
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(store.reads, reads);
            EXPECT_TRUE(store.writes.empty());
        } else {
            EXPECT_EQ(context->m_fMICPreset[10], float(c.preset));  // that preset was loaded
        }
    }
}

// Notebook is not called here: the update depends on the function bits in the context and on the
// three stored words.
TEST_F(MeetingWriters, NoiseSuppressionLevelSelectsTheBeamformingBlock) {
    struct Case {
        const char* name;
        DWORD function_mic, launch, mode, level;
        const PROPERTYKEY* copied;  // null: nothing written
    };
    // Mode 2 picks an S preset and mode 3 an M preset; levels 0, 1 and 2 pick L, M and H. Function
    // values 0x4 and 0x7 pass while 0x3 does not, so bit 0x4 is the one that counts. A combination
    // without a preset still returns 0 and leaves the block as it is.
    const Case cases[] = {
        {"single, middle", 0x4, 1, 2, 1, &PKEY_KWT_MTGMIC_Preset_BF_KC_S_M},
        {"single, low", 0x7, 1, 2, 0, &PKEY_KWT_MTGMIC_Preset_BF_KC_S_L},
        {"multi, high", 0x4, 1, 3, 2, &PKEY_KWT_MTGMIC_Preset_BF_KC_M_H},
        {"level 7", 0x4, 1, 2, 7, nullptr},
        {"without room correction", 0x4, 1, 1, 1, nullptr},
        {"not launched", 0x4, 0, 2, 1, nullptr},
        {"launch word 2", 0x4, 2, 2, 1, nullptr},
        {"without the level function", 0x3, 1, 2, 1, nullptr},
    };
    const PROPERTYKEY* presets[] = {&PKEY_KWT_MTGMIC_Preset_BF_KC_S_L, &PKEY_KWT_MTGMIC_Preset_BF_KC_S_M,
                                    &PKEY_KWT_MTGMIC_Preset_BF_KC_S_H, &PKEY_KWT_MTGMIC_Preset_BF_KC_M_L,
                                    &PKEY_KWT_MTGMIC_Preset_BF_KC_M_M, &PKEY_KWT_MTGMIC_Preset_BF_KC_M_H};
    // Each preset gets its own length, 1000 to 1185 bytes in steps of 37, and its own seed, so
    // copying the wrong one fails on size as well as content.
    for (std::size_t i = 0; i < std::size(presets); ++i)
        store.values[kCapture][*presets[i]] = Bytes(1000 + 37 * i, BYTE(i + 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.writes.clear();
        context->m_dwFunctionMIC = c.function_mic;
        context->m_dwLaunched_MTG = 0;  // the stored words decide, not the model
        MeetingState(c.launch, c.mode, c.level);
        EXPECT_EQ(UpdateNsParam(context.get()), 0u);
        const auto written = store.Of(PKEY_KWT_MTGMIC_BF_KC_Param);
        if (!c.copied) {
            EXPECT_TRUE(store.writes.empty());
            continue;
        }
        ASSERT_EQ(written.size(), 1u);
        EXPECT_TRUE(written[0].capture);
        EXPECT_EQ(written[0].bytes, Stored(kCapture, *c.copied));  // exactly the preset's bytes
    }

    // A preset beyond the block's limit is copied up to the limit.
    store.values[kCapture][PKEY_KWT_MTGMIC_Preset_BF_KC_S_M] = Bytes(40000, 9);
    context->m_dwFunctionMIC = MSY_FUNCTION_MIC_NS_LEVEL;
    MeetingState(1, 2, 1);
    store.writes.clear();
    ASSERT_EQ(UpdateNsParam(context.get()), 0u);
    ASSERT_EQ(store.writes.size(), 1u);
    // The expected block is the first 32639 of the 40000 stored bytes, which the same seed
    // reproduces.
    EXPECT_EQ(store.writes[0].bytes, Bytes(32639, 9));

    // A missing stored level ends the update with the read's error.
    store.values[kCapture].erase(PKEY_KWT_MTGMIC_NsLevel);
    // A level that is stored but unknown, such as 7 above, ends with success; a level that cannot
    // be read is an error. Neither writes anything.
    store.writes.clear();
    EXPECT_EQ(UpdateNsParam(context.get()), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_TRUE(store.writes.empty());
}

TEST_F(MeetingWriters, LevelAndModeWritersUpdateTheBeamformingBlock) {
    Notebook();
    context->m_dwFunctionMIC = MSY_FUNCTION_MIC_NS_LEVEL;
    // The stored state is launched, mode 3, level 0. Each call below changes one word, and the
    // block must follow: level 1 gives the 500-byte M preset, mode 2 the 600-byte S preset, and
    // mode 3 the 500-byte one again.
    MeetingState(1, 3, 0);
    store.values[kCapture][PKEY_KWT_MTGMIC_Preset_BF_KC_M_M] = Bytes(500, 3);
    store.values[kCapture][PKEY_KWT_MTGMIC_Preset_BF_KC_S_M] = Bytes(600, 4);
    store.writes.clear();
    ASSERT_EQ(SetNs_LEVEL_MTG(context.get(), 1), 0u);
    EXPECT_EQ(store.Word(kCapture, PKEY_KWT_MTGMIC_NsLevel), 1u);
    EXPECT_EQ(Stored(kCapture, PKEY_KWT_MTGMIC_BF_KC_Param), Bytes(500, 3));

    // The mode writer stores the mode and updates the block, without touching the speaker.
    ASSERT_EQ(Set_MODE_MTG(context.get(), 2), 0u);
    EXPECT_EQ(context->m_dwMode_MTGSP, 2u);
    EXPECT_EQ(store.Word(kRender, PKEY_MSY_MTGSP_Mode), 2u);
    EXPECT_EQ(Stored(kCapture, PKEY_KWT_MTGMIC_BF_KC_Param), Bytes(600, 4));

    // In the plain speaker form the speaker writer does the same and applies nothing.
    store.writes.clear();
    ASSERT_EQ(SetALL_SP_MTG(context.get(), 3), 0u);
    EXPECT_EQ(store.Word(kRender, PKEY_MSY_MTGSP_Mode), 3u);
    EXPECT_EQ(Stored(kCapture, PKEY_KWT_MTGMIC_BF_KC_Param), Bytes(500, 3));
    EXPECT_TRUE(store.Of(PKEY_MSY_Parameters_SPSSO).empty());

    // A failed write of the level ends the writer with the store's status; the block stays.
    store.fail_write = int(store.writes.size());
    EXPECT_EQ(SetNs_LEVEL_MTG(context.get(), 2), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(Stored(kCapture, PKEY_KWT_MTGMIC_BF_KC_Param), Bytes(500, 3));
}

TEST_F(MeetingWriters, MeetingModeOfTheSoundPresetSpeakerAppliesItsMeetingPresetWithAFade) {
    Notebook();
    context->m_bSSOEnable = 1;
    context->m_bOnOff_SP = 1;
    context->m_dwLaunched_MTG = 1;
    store.SetWord(kRender, PKEY_MSY_DEQEffect, 1);
    store.SetWord(kRender, PKEY_MSY_SSOSpot, 2);
    store.SetFloats(kRender, PKEY_MSY_SSOPreset(2), std::vector<float>(65, 0.5f));
    store.SetFloats(kRender, PKEY_MSY_SSOConfig, std::vector<float>(8, 0.75f));
    // The two presets differ in every word, 1.0 against 2.0, so a single word tells which one was
    // applied.
    std::vector<float> single(kParamSpSsoBytes / 4, 1.0f), multi(kParamSpSsoBytes / 4, 2.0f);
    store.SetFloats(kRender, PKEY_MSY_MTGSP_Preset_Single, single);
    store.SetFloats(kRender, PKEY_MSY_MTGSP_Preset_Multi, multi);
    MeetingState(1, 0, 0);
    store.writes.clear();
    // The stored mode was 0, so the multi preset can only come from the mode passed here.
    ASSERT_EQ(OnClock([&] { return SetALL_SP_MTG(context.get(), 1); }), 0u);
    EXPECT_EQ(context->m_dwSSOSpot, 2u);
    const auto blocks = store.Of(PKEY_MSY_Parameters_SPSSO);
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_EQ(blocks.front().word(OFFSET_ALL_EFFECT_SPSSO), 2.0f);
    EXPECT_EQ(blocks.back().word(OFFSET_ALL_EFFECT_SPSSO), 1.0f);
    EXPECT_EQ(blocks.back().word(1000), 2.0f);  // the multi meeting preset
    // The multi preset holds 2.0 in this word as in all others, so the 0.0 is set over the preset
    // after it is loaded. The same goes for the 1.0 in the all-effect word.
    EXPECT_EQ(blocks.back().word(5), 0.0f);     // no sound-preset power during a meeting
}

TEST_F(MeetingWriters, EndingAMeetingRestoresTheSpeakerAndSwitchesTheOutputBack) {
    struct Case {
        const char* name;
        bool player;
        DWORD output;      // the stored output mode of the copy in force
        DWORD speaker_mode;
        DWORD result;
        // The values written to each output-mode key, in order; an empty list means the key must
        // not be written at all.
        std::vector<DWORD> own_mode_writes, player_mode_writes;
        float isp_last;    // the internal speaker's last all-effect word; -1: not written
    };
    const Case cases[] = {
        {"internal speaker: the whole switch again", false, 1, 0, 0, {1}, {}, 1.0f},
        {"headphone: its parameters refreshed", false, 0, 0, 0, {}, {}, -1.0f},
        {"player on the internal speaker: the player's mode word", true, 1, 0, 0, {}, {1}, 1.0f},
        {"a speaker record that cannot be restored", false, 1, 7, 0xC00000E5, {}, {}, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context = std::make_unique<DEVICE_CONTEXT>();
        // Drops the render values of the previous case, such as the player's output mode, before
        // Notebook seeds them again.
        store.values[kRender].clear();
        Notebook();
        context->m_dwLaunched_MTG = 1;
        context->m_dwMode_SP = c.speaker_mode;
        context->m_dwLaunched_VelP = c.player ? 1 : 0;
        context->m_dwVelPHP_HP_Mode = c.output;
        store.SetWord(kRender, PKEY_MSY_LaunchedVelP, c.player ? 1 : 0);
        // Only the copy in force gets the case's output. In the player case the other copy keeps
        // Notebook's 0, so reading the wrong one would lead to the headphone path.
        store.SetWord(kRender, c.player ? PKEY_MSY_VelP_HpMode : PKEY_MSY_HpMode, c.output);
        store.writes.clear();
        EXPECT_EQ(OnClock([&] { return SetLaunched_MTG(context.get(), 0); }), c.result);
        EXPECT_EQ(store.Word(kRender, PKEY_MSY_LaunchedMeeting), 0u);  // stays written
        EXPECT_EQ(context->m_dwLaunched_MTG, 0u);
        // The default-preset word is written exactly when the restore succeeds. In the failing
        // case the launch word above is already 0 and is not rolled back.
        EXPECT_EQ(!store.Of(PKEY_MSY_IsDefault_SP).empty(), c.result == 0);
        const auto words = [&](const PROPERTYKEY& key) {
            std::vector<DWORD> out;
            for (const auto& w : store.Of(key)) out.push_back(w.dword());
            return out;
        };
        EXPECT_EQ(words(PKEY_MSY_HpMode), c.own_mode_writes);
        EXPECT_EQ(words(PKEY_MSY_VelP_HpMode), c.player_mode_writes);
        const auto isp = store.Of(PKEY_MSY_Parameters_ISP);
        // The check for an empty list comes first because back() needs at least one write; -1
        // never occurs as an expected fade value.
        EXPECT_EQ(isp.empty() ? -1.0f : isp.back().word(OFFSET_ALL_EFFECT_ISP), c.isp_last);
        if (c.result == 0 && c.output == 0) {
            // The headphone refresh fades the headphone effect and brings it back on.
            EXPECT_EQ(store.Of(PKEY_MSY_Parameters_HP).front().word(OFFSET_ALL_EFFECT_HP), 2.0f);
            EXPECT_EQ(store.Of(PKEY_MSY_Parameters_HP).back().word(OFFSET_ALL_EFFECT_HP), 1.0f);
        }
    }
}

TEST_F(MeetingWriters, LaunchingAppliesTheMeetingPresets) {
    Notebook();
    context->m_dwMode_MTGSP = 2;
    // Every word is 4.0, so word 100 proves that the preset was loaded, while the all-effect word
    // of 1.0 and the mode word of 0.0 show values set over it.
    std::vector<float> meeting_hp(kParamHpBytes / 4, 4.0f);
    store.SetFloats(kRender, PKEY_MSY_MTGHP_Preset, meeting_hp);
    store.writes.clear();
    ASSERT_EQ(OnClock([&] { return SetLaunched_MTG(context.get(), 1); }), 0u);
    EXPECT_EQ(store.Word(kRender, PKEY_MSY_LaunchedMeeting), 1u);
    EXPECT_EQ(store.Word(kRender, PKEY_MSY_MTGSP_Mode), 2u);
    const auto hp = store.Of(PKEY_MSY_Parameters_HP);
    ASSERT_FALSE(hp.empty());
    EXPECT_EQ(hp.back().word(100), 4.0f);  // the meeting headphone preset
    EXPECT_EQ(hp.back().word(OFFSET_ALL_EFFECT_HP), 1.0f);
    EXPECT_EQ(hp.back().word(OFFSET_HP_MODE_HP), 0.0f);
    // While the meeting runs the headphone settings are not persisted.
    EXPECT_TRUE(store.Of(PKEY_MSY_Mode_HP).empty());
}

}  // namespace
