// The settings writers on a recording store: what they refuse, where the records go, what the
// stores receive, and the request rows that reach them.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/effect_keys.h"
#include "common/ioctl.h"
#include "device_context.h"
#include "driver_fixture.h"
#include "effect_seed.h"
#include "fx_params.h"
#include "recording_store.h"
#include "settings.h"
#include "umdf/host.h"
#include "win32/clock.h"

namespace settings_writers_test {
namespace {

using driver_test::RecordingStore;

// The flags double as indexes into the store's arrays: values, texts and absent hold the render
// side at 0 and the capture side at 1.
constexpr bool kRender = false;
constexpr bool kCapture = true;

// The levels stay 0. SetAll_MIC takes the same record type, so the microphone tests build theirs
// here as well.
msy::SpeakerRecord Speaker(DWORD mode, DWORD power, DWORD fade) {
    msy::SpeakerRecord r{};
    r.Mode = mode;
    r.Power = power;
    r.inFade = fade;
    return r;
}
msy::HeadphoneRecord Headphone(DWORD type, DWORD mode, DWORD power, DWORD fade) {
    msy::HeadphoneRecord r{};
    r.HPType = type;
    r.Mode = mode;
    r.Power = power;
    r.inFade = fade;
    return r;
}
msy::IspRecord Isp(DWORD mode, DWORD power, DWORD fade) {
    msy::IspRecord r{};
    r.ISP_Mode = mode;
    r.Power = power;
    r.inFade = fade;
    return r;
}

class Writers : public ::testing::Test {
protected:
    win32::clock::VirtualClockScope virtual_time;
    RecordingStore store;
    std::unique_ptr<DEVICE_CONTEXT> c = std::make_unique<DEVICE_CONTEXT>();

    template <class Op>
    DWORD Run(Op op) {
        return driver_test::OnClock(op);
    }
    // Starts a round inside one test. unknown_reads_zero, absent and texts stay as they were, so a
    // loop that uses them has to set them again itself. The new context has generation 0, which a
    // test must raise before it calls a writer that depends on it.
    void Fresh() {
        c = std::make_unique<DEVICE_CONTEXT>();
        store.values[0].clear();
        store.values[1].clear();
        store.writes.clear();
        store.reads = 0;
        store.fail_write = -1;
    }
    // Everything the sound-preset reloads read, so that they all succeed.
    void SeedSpeakerModel() {
        // The sizes follow the records: 12 bytes are the three levels of a mode, 260 bytes are 65
        // floats and 32 bytes the eight floats of the configuration.
        const std::vector<BYTE> levels(12, 0), preset(kParamSpSsoBytes, 0), sso(260, 0),
            config(32, 0);
        for (DWORD mode = 0; mode < msy::kLevelModes; ++mode)
            store.values[0][PKEY_MSY_Level_SP(mode)] = levels;
        // One more than there are modes: preset 5 is the flat default, which a speaker bank takes
        // when its power is off.
        for (DWORD mode = 0; mode <= msy::kLevelModes; ++mode)
            store.values[0][PKEY_MSY_Preset_SP(mode)] = preset;
        for (DWORD slot = 0; slot < kSoundPresetSlots; ++slot)
            store.values[0][PKEY_MSY_SSOPreset(slot)] = sso;
        store.values[0][PKEY_MSY_SSOPresetWork] = sso;
        store.values[0][PKEY_MSY_SSOConfig] = config;
        // A reload copies this spot over the one in the context, so a test that needs another
        // current slot has to store it too.
        store.SetWord(kRender, PKEY_MSY_SSOSpot, 0);
        store.SetWord(kRender, PKEY_MSY_DEQEffect, 0);
    }
};

// The trace lines written while the sink is installed.
class TraceLines {
public:
    TraceLines() {
        // The sink keeps a pointer to this object. The mutex member rules out copying and moving,
        // so the pointer holds until the destructor takes the sink away.
        umdf::set_trace_sink([this](std::string_view line) {
            std::lock_guard lock(lock_);
            lines_.emplace_back(line);
        });
    }
    // Runs before the members are destroyed, so the sink is gone by the time lines_ is.
    ~TraceLines() { umdf::set_trace_sink(nullptr); }
    std::vector<std::string> Take() {
        std::lock_guard lock(lock_);
        // Hands the lines over and leaves an empty list in one step under the lock, so none is
        // lost between copying and clearing.
        return std::exchange(lines_, {});
    }
    bool Has(const std::string& line) {
        std::lock_guard lock(lock_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Records with several fields out of range fail on the first in the order of checking.
TEST_F(Writers, RecordsOutOfRangeOrMissingAreRefusedInOrderBeforeAnythingIsReadOrStored) {
    struct Case {
        // Each writer gets a row of records in which the field that failed before is put right and
        // the later ones stay wrong: speaker (5, 2, 3) fails on the mode, (4, 2, 3) on the power
        // and (4, 1, 3) on the fade. The headphone checks its type before these. In the speaker
        // and headphone rows the corrected values are the highest accepted ones, 4 for a mode and
        // 1 for a power, so the limits show as well.
        std::function<DWORD(PDEVICE_CONTEXT)> call;
        DWORD expected;
        const char* trace;
    };
    const Case cases[] = {
        {[](PDEVICE_CONTEXT) { return SetAll_SP(nullptr, Speaker(0, 0, 0)); }, ERROR_BAD_ARGUMENTS,
         "SetAll_SP_Arguments_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_SP(c, Speaker(5, 2, 3)); }, ERROR_INVALID_PARAMETER,
         "SetAll_SP_Mode_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_SP(c, Speaker(4, 2, 3)); }, ERROR_INVALID_PARAMETER,
         "SetAll_SP_IsPowerOn_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_SP(c, Speaker(4, 1, 3)); }, ERROR_INVALID_PARAMETER,
         "SetAll_SP_inFade_Failed."},
        {[](PDEVICE_CONTEXT) { return SetAll_MIC(nullptr, Speaker(0, 0, 0)); }, ERROR_BAD_ARGUMENTS,
         "SetAll_MIC_Arguments_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_MIC(c, Speaker(5, 2, 3)); }, ERROR_INVALID_PARAMETER,
         "SetAll_MIC_Mode_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_MIC(c, Speaker(0, 2, 3)); }, ERROR_INVALID_PARAMETER,
         "SetAll_MIC_IsPowerOn_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_MIC(c, Speaker(0, 0, 3)); }, ERROR_INVALID_PARAMETER,
         "SetAll_MIC_inFade_Failed."},
        {[](PDEVICE_CONTEXT) { return SetAll_HP(nullptr, Headphone(0, 0, 0, 0)); },
         ERROR_BAD_ARGUMENTS, "SetAll_HP_Arguments_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_HP(c, Headphone(2, 5, 2, 3)); },
         ERROR_INVALID_PARAMETER, "SetAll_HP_HPType_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_HP(c, Headphone(1, 5, 2, 3)); },
         ERROR_INVALID_PARAMETER, "SetAll_HP_Mode_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_HP(c, Headphone(1, 4, 2, 3)); },
         ERROR_INVALID_PARAMETER, "SetAll_HP_IsPowerOn_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_HP(c, Headphone(1, 4, 1, 3)); },
         ERROR_INVALID_PARAMETER, "SetAll_HP_inFade_Failed."},
        {[](PDEVICE_CONTEXT) { return SetAll_ISP(nullptr, Isp(0, 0, 0)); }, ERROR_BAD_ARGUMENTS,
         "SetAll_ISP_Arguments_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_ISP(c, Isp(2, 2, 3)); }, ERROR_INVALID_PARAMETER,
         "SetAll_ISP_Mode_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_ISP(c, Isp(1, 2, 3)); }, ERROR_INVALID_PARAMETER,
         "SetAll_ISP_IsPowerOn_Failed."},
        {[](PDEVICE_CONTEXT c) { return SetAll_ISP(c, Isp(1, 1, 3)); }, ERROR_INVALID_PARAMETER,
         "SetAll_ISP_inFade_Failed."},
    };
    TraceLines traces;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.trace);
        Fresh();
        c->m_dwGeneration = 8;
        c->m_dwMICGeneration = 1;
        // Modes other than 0, so that a writer that clears or sets them before checking would
        // break the comparison with before.
        c->m_dwMode_SP = c->m_dwMode_HP = c->m_dwMode_ISP = 1;
        const DEVICE_CONTEXT before = *c;
        // Drops the lines of the previous case, so the expected one must come from this call.
        traces.Take();
        EXPECT_EQ(Run([&] { return k.call(c.get()); }), k.expected);
        EXPECT_TRUE(traces.Has(k.trace));
        EXPECT_TRUE(store.writes.empty());
        // The headphone writer, which rereads the player flag for a good record, must refuse a bad
        // one before it does so.
        EXPECT_EQ(store.reads, 0);
        EXPECT_EQ(std::memcmp(&before, c.get(), sizeof before), 0);
    }
}

TEST_F(Writers, LevelsAreLimitedAsTheyAreStored) {
    c->m_dwGeneration = 7;
    msy::SpeakerRecord sp = Speaker(2, 1, 0);
    for (std::size_t i = 0; i < msy::kLevels; ++i) sp.Levels[i] = static_cast<DWORD>(i);  // 0 .. 14
    sp.Levels[0] = 12;
    ASSERT_EQ(Run([&] { return SetAll_SP(c.get(), sp); }),
              0u);  // the plain form ends after the preset
    EXPECT_EQ(c->m_dwMode_SP, 2u);
    EXPECT_EQ(c->m_bOnOff_SP, 1u);
    // Level j of mode m comes from index 3m + j. Mode 2 holds 6, 7, 8 unchanged, and the 9 to 14
    // of modes 3 and 4 all end at 8.
    const DWORD expected_sp[msy::kLevelModes][msy::kLevelsPerMode] = {
        {8, 1, 2}, {3, 4, 5}, {6, 7, 8}, {8, 8, 8}, {8, 8, 8}};
    EXPECT_EQ(std::memcmp(c->m_dwLevel_SP, expected_sp, sizeof expected_sp), 0);
    EXPECT_EQ(store.Word(kRender, PKEY_MSY_IsDefault_SP), 0u);

    msy::HeadphoneRecord hp = Headphone(1, 3, 1, 0);
    // Even indices get 9 and odd ones 9 + 0xFFFFFFF0 = 0xFFFFFFF9, a small negative number if read
    // as signed, so a signed comparison would let it through.
    for (std::size_t i = 0; i < msy::kLevels; ++i)
        hp.Levels[i] = 9 + static_cast<DWORD>(i % 2) * 0xFFFFFFF0u;
    Run([&] { return SetAll_HP(c.get(), hp); });
    for (const auto& mode : c->m_dwLevel_HP)
        for (DWORD level : mode) EXPECT_EQ(level, 8u);
    EXPECT_EQ(c->m_HPType, 1u);
    EXPECT_EQ(c->m_dwMode_HP, 3u);

    msy::IspRecord isp = Isp(1, 1, 0);
    // 9 is cut to 8 and 7 to 4, since the second level of a mode stops at 4; 2 and 4 stay.
    const DWORD isp_levels[msy::kIspLevels] = {9, 7, 2, 4};  // ProomADV, ProomVD, LroomADV, LroomVD
    std::memcpy(isp.Levels, isp_levels, sizeof isp_levels);
    Run([&] { return SetAll_ISP(c.get(), isp); });
    const DWORD expected_isp[msy::kIspModes][msy::kIspLevelsPerMode] = {{8, 4}, {2, 4}};
    EXPECT_EQ(std::memcmp(c->m_dwLevel_ISP, expected_isp, sizeof expected_isp), 0);
    EXPECT_EQ(c->m_dwMode_ISP, 1u);
}

TEST_F(Writers, RecordsGoToTheBankThatThePlayerFlagAndGenerationChoose) {
    enum class Writer { Speaker, Headphone, InternalSpeaker };
    enum class Bank { None, Own, Player };
    // Stands for an absent key, so that a reread of the flag fails; the loop then leaves the store
    // without one.
    constexpr DWORD kNotStored = 0xFFFFFFFF;
    struct Case {
        Writer writer;
        // The three writers choose differently. The speaker takes the player's bank when the flag
        // in the context is 1, at generation 7 too. The headphone rereads the stored flag and, at
        // generation 8, accepts a non-zero one. The internal speaker also needs generation 8 and a
        // non-zero flag, but uses the copy in the context. Below 7 the latter two write nothing. A
        // change that gave them one common rule would break some of these rows.
        DWORD generation, model_flag, stored_flag;
        Bank bank;
    } cases[] = {
        {Writer::Speaker, 7, 1, kNotStored, Bank::Player},  // no generation check
        {Writer::Speaker, 8, 2, kNotStored, Bank::Own},     // only a flag of 1 is the player
        {Writer::Speaker, 8, 0, 1, Bank::Own},              // the flag is not reread
        {Writer::Headphone, 6, 1, 1, Bank::None},
        {Writer::Headphone, 7, 1, 1, Bank::Own},
        {Writer::Headphone, 8, 0, 2, Bank::Player},  // reread, and any non-zero flag
        {Writer::Headphone, 8, 1, 0, Bank::Own},
        {Writer::Headphone, 8, 1, kNotStored, Bank::Player},  // a failed reread keeps the flag
        {Writer::InternalSpeaker, 6, 1, 1, Bank::None},
        {Writer::InternalSpeaker, 7, 1, 1, Bank::Own},
        {Writer::InternalSpeaker, 8, 2, kNotStored, Bank::Player},
        {Writer::InternalSpeaker, 8, 0, 1, Bank::Own},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "writer " << static_cast<int>(k.writer) << " generation " << k.generation
                     << " flag " << k.model_flag << "/" << k.stored_flag);
        Fresh();
        c->m_dwGeneration = k.generation;
        c->m_dwLaunched_VelP = k.model_flag;
        if (k.stored_flag != kNotStored)
            store.SetWord(kRender, PKEY_MSY_LaunchedVelP, k.stored_flag);
        DWORD own_mode = 0, player_mode = 0, own_power = 0, player_power = 0;
        switch (k.writer) {
            case Writer::Speaker:
                // Mode 3 and power 1 differ from the zeros of the new context, so the bank that
                // was written can be told from the other. The result is not checked: the store
                // holds nothing that a reload could read.
                Run([&] { return SetAll_SP(c.get(), Speaker(3, 1, 0)); });
                own_mode = c->m_dwMode_SP, player_mode = c->m_dwVelPSP_Mode;
                own_power = c->m_bOnOff_SP, player_power = c->m_dwVelPSP_SyPower;
                break;
            case Writer::Headphone:
                Run([&] { return SetAll_HP(c.get(), Headphone(1, 3, 1, 0)); });
                own_mode = c->m_dwMode_HP, player_mode = c->m_dwVelPHP_Mode;
                own_power = c->m_bOnOff_HP, player_power = c->m_dwVelPHP_SyPower;
                // The type belongs to a bank as well: the 1 sent must arrive in the chosen one and
                // leave the other at 0.
                EXPECT_EQ(c->m_HPType, k.bank == Bank::Own ? 1u : 0u);
                EXPECT_EQ(c->m_dwVelPHP_HPType, k.bank == Bank::Player ? 1u : 0u);
                break;
            case Writer::InternalSpeaker:
                Run([&] { return SetAll_ISP(c.get(), Isp(1, 1, 0)); });
                // The internal speaker has only modes 0 and 1. Its mode 1 is mapped to 3 so that
                // the checks after the switch fit the three writers.
                own_mode = c->m_dwMode_ISP == 1 ? 3 : 0,
                player_mode = c->m_dwVelPISP_Mode == 1 ? 3 : 0;
                // Its power is kept in the headphone fields of the chosen bank.
                own_power = c->m_bOnOff_HP, player_power = c->m_dwVelPHP_SyPower;
                break;
        }
        // Both banks are checked for each case, so a writer that fills the right bank and the
        // other one too fails.
        EXPECT_EQ(own_mode, k.bank == Bank::Own ? 3u : 0u);
        EXPECT_EQ(own_power, k.bank == Bank::Own ? 1u : 0u);
        EXPECT_EQ(player_mode, k.bank == Bank::Player ? 3u : 0u);
        EXPECT_EQ(player_power, k.bank == Bank::Player ? 1u : 0u);
        if (k.bank == Bank::None) {
            EXPECT_TRUE(store.writes.empty());
        }
    }
}

TEST_F(Writers, MicrophoneRecordStoresNothingAndReachesThePresetOnlyOnMeetingGenerations) {
    struct Case {
        // 8 with 1 and 10 with 3 reach the preset, while 7 with 2, 8 with 0 and 9 with 2 do not. A
        // non-zero microphone generation alone is not enough.
        DWORD generation, mic_generation;
        bool reads_preset;
    } cases[] = {{7, 2, false}, {8, 0, false}, {9, 2, false}, {8, 1, true}, {10, 3, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "generation " << k.generation << " microphone " << k.mic_generation);
        Fresh();
        c->m_dwGeneration = k.generation;
        c->m_dwMICGeneration = k.mic_generation;
        const DEVICE_CONTEXT before = *c;
        // A record that passes the checks, with mode 4 and power 1 at their upper limits, so the
        // generations alone decide what happens next.
        const DWORD result = Run([&] { return SetAll_MIC(c.get(), Speaker(4, 1, 2)); });
        // A read is the sign that the preset was reached. With nothing seeded that read may fail,
        // so the result is checked only for the cases that stop earlier.
        EXPECT_EQ(store.reads > 0, k.reads_preset);
        if (!k.reads_preset) {
            EXPECT_EQ(result, 0u);
            EXPECT_TRUE(store.writes.empty());
            EXPECT_EQ(std::memcmp(&before, c.get(), sizeof before), 0);
        }
    }
}

struct WordRow {
    const char* name;
    DWORD (*op)(PDEVICE_CONTEXT, DWORD);
    bool capture;
    const PROPERTYKEY* key;
    // A second key in the same store that takes the same word after the first, or null. The two
    // switches with such a key set the plain setting along with their own.
    const PROPERTYKEY* also;
    // Whether the writer goes on to apply the microphone preset once its word is stored. The
    // render-side rows do not.
    bool reapplies_microphone;
};

const WordRow kWordWriters[] = {
    {"Aispeechenhance", SetAispeechenhance_MTG, kCapture, &PKEY_MSY_Aispeechenhance, nullptr, true},
    {"model number", SetAispeechenhance_MODELNO_MTG, kCapture, &PKEY_MSY_Aispeechenhance_ModelNo,
     nullptr, true},
    {"registration", SetAispeechenhance_Registration_MTG, kCapture,
     &PKEY_MSY_Aispeechenhance_Registration, nullptr, true},
    {"personal model", SetAispeechenhance_SetAiModel_MTG, kCapture,
     &PKEY_MSY_Aispeechenhance_SetAiModel, nullptr, true},
    {"AI switch", SetAispeechenhance_UI_MTG, kCapture, &PKEY_MSY_Aispeechenhance_UI, nullptr,
     false},
    {"personal model switch", SetAispeechenhance_UI_SetAiModel_MTG, kCapture,
     &PKEY_MSY_Aispeechenhance_UI_SetAiModel, nullptr, false},
    {"dialog open", SetAispeechenhance_RegDialog_Open_MTG, kCapture,
     &PKEY_MSY_Aispeechenhance_RegDialog_Open, nullptr, false},
    {"beamforming", SetBeamforming_MTG, kCapture, &PKEY_KWT_MTGMIC_Beamforming, nullptr, true},
    {"beamforming switch", SetBeamforming_UI_MTG, kCapture, &PKEY_KWT_MTGMIC_Beamforming_UI,
     &PKEY_KWT_MTGMIC_Beamforming, true},
    {"key cancel", SetKeyCancel_MTG, kCapture, &PKEY_KWT_MTGMIC_KeyCancel, nullptr, true},
    {"key cancel switch", SetKeyCancel_UI_MTG, kCapture, &PKEY_KWT_MTGMIC_KeyCancel_UI,
     &PKEY_KWT_MTGMIC_KeyCancel, true},
    {"auto mute", SetAutoMute_MTG, kCapture, &PKEY_KWT_MTGMIC_AutoMute, nullptr, false},
    {"auto exit", SetAutoExit_MTG, kRender, &PKEY_MSY_MTGSP_AutoExit, nullptr, false},
    {"volume uniform", SetVolUniform_MTG, kRender, &PKEY_MSY_MTGSP_VolUniform, nullptr, false},
    {"player version", SetVelPlayerVersin, kRender, &PKEY_MSY_VelPlayerVersion, nullptr, false},
};

TEST_F(Writers, WordWritersStoreTheWordInTheirKeysAndPassStoreFailuresOn) {
    for (const WordRow& row : kWordWriters) {
        SCOPED_TRACE(row.name);
        Fresh();
        // The microphone generation stays 0, so no microphone preset is applied and the words are
        // the writes to look at.
        c->m_dwGeneration = 8;
        ASSERT_EQ(Run([&] { return row.op(c.get(), 1); }), 0u);
        EXPECT_EQ(store.Word(row.capture, *row.key), 1u);
        if (row.also) {
            EXPECT_EQ(store.Word(row.capture, *row.also), 1u);
        }
        ASSERT_FALSE(store.writes.empty());
        EXPECT_EQ(store.writes[0].key, *row.key);
        EXPECT_EQ(store.writes[0].capture, row.capture);
        EXPECT_EQ(row.op(nullptr, 1), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));

        // A failed store write is the result; a switch whose second write fails keeps the first.
        for (int failing = 0; failing < (row.also ? 2 : 1); ++failing) {
            Fresh();
            store.fail_write = failing;
            EXPECT_EQ(Run([&] { return row.op(c.get(), 1); }),
                      static_cast<DWORD>(ERROR_GEN_FAILURE));
            // The broken write is recorded as well, so failing + 1 entries mean that nothing was
            // tried after it.
            EXPECT_EQ(store.writes.size(), static_cast<std::size_t>(failing + 1));
        }
    }
    Fresh();
    EXPECT_EQ(SetVolUniform_MTG(c.get(), 1), 0u);
    EXPECT_EQ(c->m_dwVolUniform_MTG, 1u);
}

TEST_F(Writers, MicrophoneWordsReapplyTheMicrophonePresetWhoseFailureIsNotTheirs) {
    for (const WordRow& row : kWordWriters) {
        SCOPED_TRACE(row.name);
        for (bool apply_fails : {false, true}) {
            Fresh();
            // The preset was not seeded; with zeros for it, the apply gets as far as writing its
            // block.
            store.unknown_reads_zero = true;
            c->m_dwGeneration = 8;
            c->m_dwMICGeneration = 2;
            // Index 0 is the word itself and index 1 its second key if there is one, so the block
            // write is number 1 or 2. A row that does not reapply has no write at that index.
            if (apply_fails) store.fail_write = row.also ? 2 : 1;  // the first write after the word
            // The word is stored by then, so the caller is told of success even when the preset
            // block could not be written.
            EXPECT_EQ(Run([&] { return row.op(c.get(), 1); }), 0u);
            EXPECT_EQ(!store.Of(PKEY_MSY_Parameters_MIC).empty(), row.reapplies_microphone);
        }
    }
}

TEST_F(Writers, TheModelNumberAndRegistrationWordTakeOnlyTheValuesThatExist) {
    struct Case {
        // The model number has no 0: 1 and 3 pass, 4 does not. The registration word takes
        // separate ranges with gaps, and the cases try edges such as 20 and 21, 40 and 41. Among
        // the values with the top bit set, 0x80000000 is refused and 0x80004005 passes, so the
        // check cannot be a simple upper bound.
        DWORD (*op)(PDEVICE_CONTEXT, DWORD);
        DWORD value;
        bool accepted;
    } cases[] = {
        {SetAispeechenhance_MODELNO_MTG, 0, false},
        {SetAispeechenhance_MODELNO_MTG, 1, true},
        {SetAispeechenhance_MODELNO_MTG, 3, true},
        {SetAispeechenhance_MODELNO_MTG, 4, false},
        {SetAispeechenhance_MODELNO_MTG, 0xFFFFFFFF, false},
        {SetAispeechenhance_Registration_MTG, 0, true},
        {SetAispeechenhance_Registration_MTG, 11, true},
        {SetAispeechenhance_Registration_MTG, 20, true},
        {SetAispeechenhance_Registration_MTG, 21, false},
        {SetAispeechenhance_Registration_MTG, 30, true},
        {SetAispeechenhance_Registration_MTG, 31, true},
        {SetAispeechenhance_Registration_MTG, 40, true},
        {SetAispeechenhance_Registration_MTG, 41, false},
        {SetAispeechenhance_Registration_MTG, 103, true},
        {SetAispeechenhance_Registration_MTG, 104, false},
        {SetAispeechenhance_Registration_MTG, 105, true},
        {SetAispeechenhance_Registration_MTG, 106, false},
        {SetAispeechenhance_Registration_MTG, 0x80000000, false},
        {SetAispeechenhance_Registration_MTG, 0x80004005, true},  // a making that never started
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << (k.op == SetAispeechenhance_MODELNO_MTG ? "model " : "registration ")
                     << k.value);
        Fresh();
        c->m_dwGeneration = 8;
        const DWORD result = Run([&] { return k.op(c.get(), k.value); });
        EXPECT_EQ(result, k.accepted ? 0u : static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        if (!k.accepted) {
            EXPECT_TRUE(store.writes.empty());
        } else {
            ASSERT_FALSE(store.writes.empty());
        }
    }
}

TEST_F(Writers, TextWritersStoreAtMost259CharactersWithTheirTerminator) {
    struct Case {
        DWORD (*op)(PDEVICE_CONTEXT, const WCHAR*);
        bool capture;
        const PROPERTYKEY& key;
    } cases[] = {
        {SetAispeechenhanceWAV_MTG, kCapture, PKEY_MSY_Aispeechenhance_Wav},
        {SetAispeechenhanceWAV_FOLDER_MTG, kCapture, PKEY_MSY_Aispeechenhance_WavFolder},
        {SetAispeechenhancePMODEL_MTG, kCapture, PKEY_MSY_Aispeechenhance_PModel},
        {SetAispeechenhancePMODEL_FOLDER_MTG, kCapture, PKEY_MSY_Aispeechenhance_PModelFolder},
        {SetMicDeviceID, kCapture, PKEY_MSY_MTG_DeviceID},
        {SetSpkDeviceID, kRender, PKEY_MSY_MTG_DeviceID},
        {SetLastDeviceID, kRender, PKEY_MSY_LastDeviceID},
    };
    const std::u16string long_text(300, u'x');
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "row " << (&k - cases));
        Fresh();
        ASSERT_EQ(k.op(c.get(), long_text.c_str()), 0u);
        ASSERT_EQ(store.writes.size(), 1u);
        const auto& written = store.writes[0].bytes;
        // For a long text the whole field is stored: 260 characters of two bytes make 520 bytes.
        ASSERT_EQ(written.size(), MSY_STRING_CHARS * sizeof(WCHAR));
        // The last character, bytes 518 and 519, must be the terminator: 300 characters came in
        // and 259 of them are kept.
        EXPECT_EQ(written[(MSY_STRING_CHARS - 1) * 2], 0);
        EXPECT_EQ(written[(MSY_STRING_CHARS - 1) * 2 + 1], 0);
        EXPECT_EQ(store.Text(k.capture, k.key), std::u16string(MSY_STRING_CHARS - 1, u'x'));

        // A short text after the long one must read back alone, with no x left behind it.
        ASSERT_EQ(k.op(c.get(), u"C:\\Rec"), 0u);
        EXPECT_EQ(store.Text(k.capture, k.key), u"C:\\Rec");
        EXPECT_EQ(k.op(nullptr, u"x"), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
        EXPECT_EQ(k.op(c.get(), nullptr), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    }
}

TEST_F(Writers, LevelDetectorBlockIsStoredAsItComes) {
    BYTE block[msy::kLevelDetectorBytes];
    for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<BYTE>(0xA0 + i);
    ASSERT_EQ(SetLevDet_MTG(c.get(), block), 0u);
    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_TRUE(store.writes[0].capture);
    EXPECT_EQ(store.writes[0].key, PKEY_KWT_MTGMIC_LevDet);
    EXPECT_EQ(store.writes[0].bytes, std::vector<BYTE>(block, block + sizeof block));
    EXPECT_EQ(SetLevDet_MTG(c.get(), nullptr), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
}

TEST_F(Writers, PresetEffectSwitchStoresTheWordAndAppliesFromGeneration7) {
    struct Case {
        DWORD generation;
        bool applies;
    } cases[] = {{6, false}, {7, true}, {8, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "generation " << k.generation);
        Fresh();
        // Applying reloads the model from the store; the seeds let those reads succeed, which the
        // result of 0 asserted below needs.
        SeedSpeakerModel();
        c->m_dwGeneration = k.generation;
        c->m_bOnOff_SP = 1;
        ASSERT_EQ(Run([&] { return SetDEQEffect(c.get(), 1, 0); }), 0u);
        ASSERT_FALSE(store.writes.empty());
        EXPECT_EQ(store.writes[0].key, PKEY_MSY_DEQEffect);
        EXPECT_EQ(store.Word(kRender, PKEY_MSY_DEQEffect), 1u);
        const auto blocks = store.Of(PKEY_MSY_Parameters_SPSSO);
        // The block is written from generation 7 although this test leaves m_bSSOEnable at 0.
        EXPECT_EQ(!blocks.empty(), k.applies);
        if (!k.applies) {
            EXPECT_EQ(store.writes.size(), 1u);
        }
        if (k.applies) {
            EXPECT_EQ(blocks.back().word(5), 1.0f);
        }  // the preset effect's power word
    }
}

TEST_F(Writers, SpeakerRecordIsAppliedWithItsFadeOnlyInTheSoundPresetForm) {
    struct Case {
        // sso goes into m_bSSOEnable. With 0 the plain form runs, which writes no sound-preset
        // block whatever the fade.
        DWORD sso, fade;
        std::vector<float> fade_words;  // the effect words written before the final one
    } cases[] = {{0, 2, {}}, {1, 0, {}}, {1, 1, {0.0f}}, {1, 2, {2.0f, 3.0f}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "form " << k.sso << " fade " << k.fade);
        Fresh();
        store.unknown_reads_zero = true;
        c->m_dwGeneration = 7;
        c->m_bSSOEnable = k.sso;
        ASSERT_EQ(Run([&] { return SetAll_SP(c.get(), Speaker(3, 1, k.fade)); }), 0u);
        const auto blocks = store.Of(PKEY_MSY_Parameters_SPSSO);
        EXPECT_TRUE(store.Of(PKEY_MSY_Parameters_SP).empty());
        if (k.sso == 0) {
            EXPECT_TRUE(blocks.empty());
            // The plain form ends before the bank is persisted: its mode reaches the context but
            // not the store.
            EXPECT_TRUE(store.Of(PKEY_MSY_Mode_SP).empty());
            continue;
        }
        ASSERT_FALSE(blocks.empty());
        // Whatever the fade did, the last block must leave the effect on, since the record asks
        // for power 1.
        EXPECT_EQ(blocks.back().word(OFFSET_ALL_EFFECT_SPSSO), 1.0f);
        std::vector<float> fade_words;
        for (const auto& block : blocks) {
            // A fade of 2 shows as word 2 and then 3, a fade of 1 as word 0. A 0 is counted only
            // in the round with fade 1, so in the other rounds a block with that word does not
            // disturb the list. Repeats of one word in a row are entered once.
            const float word = block.word(OFFSET_ALL_EFFECT_SPSSO);
            if ((word == 2.0f || word == 3.0f || (word == 0.0f && k.fade == 1)) &&
                (fade_words.empty() || fade_words.back() != word))
                fade_words.push_back(word);
        }
        EXPECT_EQ(fade_words, k.fade_words);
        EXPECT_EQ(store.Word(kRender, PKEY_MSY_Mode_SP), 3u);  // persisted by the apply
    }
}

TEST_F(Writers, InternalSpeakerOnGeneration8SwitchesTheOutputWhileItIsStillOnTheHeadphoneSide) {
    enum class Block { OutputOnHeadphones, OutputOnSpeaker, Unreadable };
    struct Case {
        Block block;
        bool switches;
    } cases[] = {{Block::OutputOnHeadphones, true},
                 {Block::OutputOnSpeaker, false},
                 {Block::Unreadable, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "block " << static_cast<int>(k.block));
        Fresh();
        store.unknown_reads_zero = true;
        c->m_dwGeneration = 8;
        c->m_HPMode = 1;  // the internal speaker
        std::vector<float> hp(kParamHpBytes / sizeof(float), 0.0f);
        // The word at this position decides: 0 is read as output on the headphone side, 1 as
        // already on the speaker.
        hp[OFFSET_HP_MODE_HP] = k.block == Block::OutputOnSpeaker ? 1.0f : 0.0f;
        // absent makes the read fail even though unknown keys read as zeros here; a block of zeros
        // would look like output on the headphones. Fresh does not take the mark away again, so
        // the order of the cases matters.
        if (k.block == Block::Unreadable)
            store.absent[kRender].insert(PKEY_MSY_Parameters_HP);
        else
            store.SetFloats(kRender, PKEY_MSY_Parameters_HP, hp);
        // An unreadable block is not an error for the caller: the record counts as stored and the
        // output is left alone.
        EXPECT_EQ(Run([&] { return SetAll_ISP(c.get(), Isp(1, 1, 0)); }), 0u);
        EXPECT_EQ(store.Word(kRender, PKEY_MSY_SyPower_HP),
                  1u);  // the headphone side persisted first
        const auto modes = store.Of(PKEY_MSY_HpMode);
        EXPECT_EQ(!modes.empty(), k.switches);
        if (k.switches) {
            // The last value stored counts: 1 stands for the internal speaker, as in m_HPMode
            // above.
            EXPECT_EQ(modes.back().dword(), 1u);
        } else {
            EXPECT_FALSE(store.Of(PKEY_MSY_Parameters_ISP).empty());
        }
    }
}

// ---- Sound presets ------------------------------------------------------------------------------

class SoundPresetWriters : public Writers {
protected:
    // Each test starts with an empty name stored in every slot, so that a search through the names
    // can read them all.
    void SetUp() override { Names(); }
    // Every slot stored, empty unless named.
    void Names(std::initializer_list<std::pair<DWORD, const char16_t*>> named = {}) {
        for (DWORD slot = 0; slot < kSoundPresetSlots; ++slot)
            store.texts[kRender][PKEY_MSY_SSOSettingString(slot)] = u"";
        c->m_dwSSOSettingCnt = 0;
        std::fill(std::begin(c->m_bSSOSettingUsed), std::end(c->m_bSSOSettingUsed), 0u);
        for (const auto& [slot, name] : named) {
            store.texts[kRender][PKEY_MSY_SSOSettingString(slot)] = name;
            c->m_bSSOSettingUsed[slot] = 1;
            ++c->m_dwSSOSettingCnt;
        }
    }
    // The name must be shorter than Name, whose remaining zeros serve as its terminator.
    static msy::SoundPresetRecord Preset(std::u16string name, float first) {
        msy::SoundPresetRecord r{};
        r.Parameters[0] = first;
        std::copy(name.begin(), name.end(), r.Name);
        return r;
    }
    float StoredFirst(const PROPERTYKEY& key) {
        const auto it = store.values[0].find(key);
        // -1 stands for a key that was never stored; the presets in these tests start with 0 or
        // more.
        if (it == store.values[0].end()) return -1.0f;
        float f;
        std::memcpy(&f, it->second.data(), sizeof f);
        return f;
    }
};

TEST_F(SoundPresetWriters, NamedSettingsTakeTheirOwnSlotOrTheLowestFreeOne) {
    struct Case {
        // The cases run on one state and build on each other: Jazz is found in slot 2, Rock takes
        // the free slot 1, Pop passes both and takes 3, and the second Jazz overwrites slot 2
        // again. The count grows only for a new name: 1, 2, 3, 3.
        const char16_t* name;
        DWORD slot;
        DWORD count;
    } cases[] = {
        {u"Jazz", 2, 1},  // the slot that has the name; the count stays
        {u"Rock", 1, 2},  // new: the lowest free slot from 1
        {u"Pop", 3, 3},
        {u"Jazz", 2, 3},
    };
    c->m_dwGeneration = 6;  // the effect switch only stores its word
    SeedSpeakerModel();
    c->m_dwSSOSpot = 9;
    Names({{0, u"slot zero is never searched"}, {2, u"Jazz"}});
    c->m_dwSSOSettingCnt = 1;  // slot 0 is not a setting of its own here
    // Names marked slot 0 as used; this undoes it, so the slot has a stored name without counting
    // as a setting.
    c->m_bSSOSettingUsed[0] = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << k.slot);
        store.writes.clear();
        // The preset carries 10 plus the count: 11, 12 and 13, then 13 again for Jazz in place of
        // its 11.
        EXPECT_EQ(Run([&] { return SetAll_SSO(c.get(), Preset(k.name, 10.0f + k.count)); }), 0u);
        EXPECT_EQ(StoredFirst(PKEY_MSY_SSOPreset(k.slot)), 10.0f + k.count);
        EXPECT_EQ(store.Text(kRender, PKEY_MSY_SSOSettingString(k.slot)), k.name);
        EXPECT_EQ(c->m_bSSOSettingUsed[k.slot], 1u);
        EXPECT_EQ(c->m_dwSSOSettingCnt, k.count);
        EXPECT_EQ(c->m_fSSOPreset[0], 0.0f);  // the current spot's preset stays in force
        EXPECT_EQ(store.Word(kRender, PKEY_MSY_DEQEffect), 1u);  // the preset effect goes on
        EXPECT_EQ(store.Of(PKEY_MSY_SSOSpot).size(), 0u);        // storing does not select
        EXPECT_EQ(c->m_dwSSOSpot, 0u);                           // the stored spot, reloaded
        EXPECT_EQ(store.Of(PKEY_MSY_SSOPresetWork).size(), 0u);
    }
    EXPECT_EQ(store.Text(kRender, PKEY_MSY_SSOSettingString(0)), u"slot zero is never searched");
}

TEST_F(SoundPresetWriters, WithEveryNamedSlotTakenANewNameIsRefusedAndNothingIsStored) {
    c->m_dwGeneration = 6;
    // Gives the slots names that differ from each other and from New: the units as a digit and the
    // tens as a letter, so 7 is S7A and 42 is S2E.
    for (DWORD slot = 1; slot < kSoundPresetSlots; ++slot)
        store.texts[kRender][PKEY_MSY_SSOSettingString(slot)] =
            (u"S" + std::u16string(1, static_cast<char16_t>(u'0' + slot % 10)) +
             std::u16string(1, static_cast<char16_t>(u'A' + slot / 10)));
    // The used flags are still 0 from SetUp, so it is the stored names that make the slots count
    // as taken.
    c->m_dwSSOSettingCnt = 100;
    c->m_fSSOPreset[0] = 3.0f;
    EXPECT_EQ(Run([&] { return SetAll_SSO(c.get(), Preset(u"New", 7.0f)); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(store.writes.empty());
    EXPECT_EQ(c->m_dwSSOSettingCnt, 100u);
    EXPECT_EQ(c->m_fSSOPreset[0], 3.0f);

    // A model that already counts 101 never counts past it.
    store.texts[kRender][PKEY_MSY_SSOSettingString(50)] = u"";
    // Slot 50 is free again while the count is already at its top. The preset must still go into
    // the slot, and the count must stay at 101.
    c->m_dwSSOSettingCnt = 101;
    Run([&] { return SetAll_SSO(c.get(), Preset(u"New", 7.0f)); });
    EXPECT_EQ(store.Text(kRender, PKEY_MSY_SSOSettingString(50)), u"New");
    EXPECT_EQ(c->m_dwSSOSettingCnt, 101u);
}

TEST_F(SoundPresetWriters, AnUnnamedPresetIsTheWorkPresetAndIsWhatGetsApplied) {
    c->m_dwGeneration = 6;
    SeedSpeakerModel();
    Names({{4, u"Jazz"}});
    // An empty name sends the record to the work preset instead of a slot; 5.5 is the mark to
    // follow through the store and the context.
    EXPECT_EQ(Run([&] { return SetAll_SSO(c.get(), Preset(u"", 5.5f)); }), 0u);
    EXPECT_EQ(StoredFirst(PKEY_MSY_SSOPresetWork), 5.5f);
    EXPECT_EQ(c->m_fSSOPresetWork[0], 5.5f);
    EXPECT_EQ(c->m_fSSOPreset[0], 5.5f);  // in force without becoming a setting
    // Slot 4 with Jazz is included: a work preset may touch neither a name nor a stored setting.
    for (DWORD slot = 0; slot < kSoundPresetSlots; ++slot) {
        EXPECT_EQ(store.Of(PKEY_MSY_SSOSettingString(slot)).size(), 0u);
        EXPECT_EQ(store.Of(PKEY_MSY_SSOPreset(slot)).size(), 0u);
    }
    // Unlike a named setting, the work preset leaves the stored effect switch as it was.
    EXPECT_EQ(store.Of(PKEY_MSY_DEQEffect).size(), 0u);
    EXPECT_EQ(c->m_dwSSOSettingCnt, 1u);
}

TEST_F(SoundPresetWriters, ASettingNumberCountsTheUsedSlots) {
    struct Case {
        bool slot_zero_used;
        // The number is a position among the used slots in ascending order, counted from 0, and
        // not a slot: with 3, 7 and 40 in use, 1 means slot 7 and 3 is refused. Slot 0 counts when
        // it is in use and moves the others up by one, so 1 then means slot 3.
        DWORD number;
        int slot;  // -1: refused
    } cases[] = {
        {false, 0, 3},    {false, 1, 7}, {false, 2, 40}, {false, 3, -1},
        {false, 101, -1}, {true, 0, 0},  {true, 1, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "number " << k.number << (k.slot_zero_used ? " with slot 0" : ""));
        Fresh();
        SeedSpeakerModel();
        c->m_dwGeneration = 7;
        c->m_bSSOSettingUsed[3] = c->m_bSSOSettingUsed[7] = c->m_bSSOSettingUsed[40] = 1;
        c->m_bSSOSettingUsed[0] = k.slot_zero_used;
        // 55 is neither a used slot nor the stored spot, so a refused number must leave it and an
        // accepted one must replace it.
        c->m_dwSSOSpot = 55;
        const DWORD result = Run([&] { return SetSSOSettingNo(c.get(), k.number); });
        if (k.slot < 0) {
            EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            EXPECT_TRUE(store.writes.empty());
            EXPECT_EQ(c->m_dwSSOSpot, 55u);
        } else {
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(c->m_dwSSOSpot, static_cast<DWORD>(k.slot));
            EXPECT_EQ(store.Word(kRender, PKEY_MSY_SSOSpot), static_cast<DWORD>(k.slot));
        }
    }
}

TEST_F(SoundPresetWriters, DeletingTheCurrentSettingSelectsAnotherAndSwitchesOffWhenOneIsLeft) {
    struct Case {
        std::vector<DWORD> used;  // slots in use; the last is the current one and is deleted
        DWORD spot;               // selected afterwards
        bool switched_off;
    } cases[] = {
        {{0, 4, 9}, 4, false},  // two left: setting 1
        {{0, 9}, 0, true},      // one left: setting 0, then the preset effect goes off
        {{4, 9}, 4, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.used.size() << " settings");
        Fresh();
        SeedSpeakerModel();
        // Fresh keeps the texts, so the names of the previous case have to be emptied here.
        Names();
        c->m_dwGeneration = 7;
        for (DWORD slot : k.used) {
            store.texts[kRender][PKEY_MSY_SSOSettingString(slot)] = u"named";
            c->m_bSSOSettingUsed[slot] = 1;
        }
        c->m_dwSSOSettingCnt = static_cast<DWORD>(k.used.size());
        c->m_dwSSOSpot = k.used.back();
        // The stored spot has to match the context; a reload would otherwise bring back the seeded
        // slot 0.
        store.SetWord(kRender, PKEY_MSY_SSOSpot, c->m_dwSSOSpot);
        store.SetWord(kRender, PKEY_MSY_DEQEffect, 1);
        // The position of the last used slot: with 0, 4 and 9 in use the number is 2 and means
        // slot 9.
        const DWORD number = static_cast<DWORD>(k.used.size() - 1);
        ASSERT_EQ(Run([&] { return DeleteSSOSetting(c.get(), number); }), 0u);
        EXPECT_EQ(c->m_bSSOSettingUsed[k.used.back()], 0u);
        EXPECT_EQ(c->m_dwSSOSettingCnt, k.used.size() - 1);
        // After 9 goes from {0, 4, 9}, slots 0 and 4 remain and setting 1 is slot 4. From {4, 9}
        // one setting remains, number 0, which is slot 4 as well.
        EXPECT_EQ(c->m_dwSSOSpot, k.spot);
        EXPECT_EQ(store.Word(kRender, PKEY_MSY_SSOSpot), k.spot);
        EXPECT_EQ(store.Word(kRender, PKEY_MSY_DEQEffect), k.switched_off ? 0u : 1u);
        EXPECT_FALSE(store.Of(PKEY_MSY_Parameters_SPSSO).empty());  // the new setting applied
    }
}

TEST_F(SoundPresetWriters, TheConfigurationIsStoredAndKeptInTheModel) {
    // Eight different floats, so two fields stored in each other's place would show; together they
    // fill the 32 bytes of the stored configuration.
    const msy::PresetConfigRecord config{1.5f, -20.0f, 300.0f, 5.0f, 8000.0f, 2.0f, 0.5f, 0.25f};
    SeedSpeakerModel();
    c->m_dwGeneration = 7;
    EXPECT_EQ(Run([&] { return SetSSOConfig(c.get(), config); }), 0u);
    EXPECT_EQ(std::memcmp(c->m_fSSOConfig, &config, sizeof config), 0);
    const auto written = store.Of(PKEY_MSY_SSOConfig);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(std::memcmp(written[0].bytes.data(), &config, sizeof config), 0);
    EXPECT_EQ(SetSSOConfig(nullptr, config), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
}

// ---- A store write that finds no endpoint -------------------------------------------------------

class WritersWithoutMicrophone : public effect_seed::SpeakerMachine {};

TEST_F(WritersWithoutMicrophone, ACaptureWriteWithoutAnEndpointIsNotFound) {
    // There is no recording store here: the writers go through to the simulated machine, where a
    // capture write finds no microphone endpoint and fails while a render write reaches the
    // speaker.
    DEVICE_CONTEXT c{};
    c.m_dwGeneration = 8;
    EXPECT_EQ(SetAutoMute_MTG(&c, 1), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(SetMicDeviceID(&c, u"id"), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(SetAutoExit_MTG(&c, 1), 0u);  // the speaker qualifies
}

}  // namespace
}  // namespace settings_writers_test

// ---- The request rows ---------------------------------------------------------------------------

namespace driver_test {
namespace {

// Builds an input field of exactly chars characters, filled up with zeros. A text of that length
// or longer is cut and has no terminator, as with ab in a field of 2, four bytes in all.
std::vector<BYTE> Text(const std::u16string& text, std::size_t chars) {
    std::vector<BYTE> bytes(chars * sizeof(WCHAR), 0);
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), chars) * sizeof(WCHAR));
    return bytes;
}

class WriterRows : public DriverTest {
protected:
    RecordingStore store;
};

// The seven text settings, set and read back through the request table on a notebook with a
// built-in speaker and microphone: whatever a writer accepts, its reader returns.
class TextRoundTrips : public DriverTest {};

TEST_F(TextRoundTrips, TextsOf259CharactersRoundTripAndLongerOnesAreCutThere) {
    Capabilities(8, 2, 0x2, 0xF);
    // The texts are divided between a render and a capture endpoint, so both must exist before the
    // first request.
    effect_seed::Add(eRender, 1, u"Speakers (Realtek High Definition Audio)");
    effect_seed::Add(eCapture, 2, u"Microphone Array (Realtek High Definition Audio)");
    const std::pair<DWORD, DWORD> settings[] = {
        {IOCTL_MSY_SET_LAST_DEVICEID, IOCTL_MSY_GET_LAST_DEVICEID},
        {IOCTL_MSY_SET_DEV_SPK_MTG, IOCTL_MSY_GET_DEV_SPK_MTG},
        {IOCTL_MSY_SET_DEV_MIC_MTG, IOCTL_MSY_GET_DEV_MIC_MTG},
        {IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_WAV_MTG},
        {IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_WAV_FOLDER_MTG},
        {IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_MTG},
        {IOCTL_MSY_SET_AISPEECHENHANCE_PMODEL_FOLDER_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_PMODEL_FOLDER_MTG},
    };
    const struct {
        std::size_t chars;   // characters sent, with no terminator in the field when 260 or more
        std::size_t sent;    // size of the input field in characters
        std::size_t stored;  // characters read back
    } lengths[] = {{259, 260, 259}, {260, 260, 259}, {261, 261, 259}};
    for (const auto& [set, get] : settings)
        for (const auto& l : lengths) {
            SCOPED_TRACE(testing::Message() << std::hex << set << std::dec << " " << l.chars << " characters");
            std::u16string text(l.chars, u'a');
            // A running alphabet instead of one repeated letter, so a text that is shifted or cut
            // in the wrong place does not compare equal.
            for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(u'a' + i % 26);
            // In the field of 260 the text of 259 keeps its terminator. With 260 and 261
            // characters none is sent, and the end has to come from the length of the input.
            ASSERT_EQ(Send(set, Text(text, l.sent)).error, 0u);
            const Reply r = Send(get, {}, MSY_STRING_CHARS * sizeof(WCHAR));
            ASSERT_EQ(r.error, 0u);
            ASSERT_EQ(r.out.size(), MSY_STRING_CHARS * sizeof(WCHAR));
            std::u16string back(MSY_STRING_CHARS, u'\0');
            std::memcpy(back.data(), r.out.data(), r.out.size());
            // Cuts at the first zero; the string's own terminator bounds the search if the reply
            // has none.
            back.resize(std::char_traits<char16_t>::length(back.c_str()));
            EXPECT_EQ(back, text.substr(0, l.stored));
        }
}

TEST_F(WriterRows, SettingRowsHandTheirInputToTheirWriters) {
    Capabilities(8, 2, 0x2, 0xF);
    struct Row {
        DWORD code;
        std::vector<BYTE> in;
        bool capture;
        const PROPERTYKEY& key;
        DWORD word;  // the word stored, or 0xFFFFFFFF for a text row
        std::u16string text;
    };
    const std::u16string long_name(300, u'n');
    const Row rows[] = {
        {IOCTL_MSY_SET_KEYCANSEL_MTG, Word(1), true, PKEY_KWT_MTGMIC_KeyCancel, 1, {}},
        {IOCTL_MSY_SET_KEYCANSEL_UI_MTG, Word(0), true, PKEY_KWT_MTGMIC_KeyCancel_UI, 0, {}},
        {IOCTL_MSY_SET_BEAMFORMING_UI_MTG, Word(1), true, PKEY_KWT_MTGMIC_Beamforming, 1, {}},
        {IOCTL_MSY_SET_AUTO_MUTE_MTG, Word(1), true, PKEY_KWT_MTGMIC_AutoMute, 1, {}},
        {IOCTL_MSY_SET_AUTO_EXIT_MTG, Word(1), false, PKEY_MSY_MTGSP_AutoExit, 1, {}},
        {IOCTL_MSY_SET_VOL_UNIFORM_MTG, Word(1), false, PKEY_MSY_MTGSP_VolUniform, 1, {}},
        {IOCTL_MSY_SET_VELPLAYER_VER, Word(0x0302), false, PKEY_MSY_VelPlayerVersion, 0x0302, {}},
        {IOCTL_MSY_SET_AISPEECHENHANCE_MODELNO,
         Word(2),
         true,
         PKEY_MSY_Aispeechenhance_ModelNo,
         2,
         {}},
        {IOCTL_MSY_SET_AISPEECHENHANCE_REGISTRATION_MTG,
         Word(20),
         true,
         PKEY_MSY_Aispeechenhance_Registration,
         20,
         {}},
        {IOCTL_MSY_SET_AISPEECHENHANCE_UI_MTG, Word(1), true, PKEY_MSY_Aispeechenhance_UI, 1, {}},
        {IOCTL_MSY_SET_DEV_MIC_MTG, Text(u"{mic}", 260), true, PKEY_MSY_MTG_DeviceID, 0xFFFFFFFF,
         u"{mic}"},
        {IOCTL_MSY_SET_LAST_DEVICEID, Text(u"02:11:22:33:44:55", 260), false, PKEY_MSY_LastDeviceID,
         0xFFFFFFFF, u"02:11:22:33:44:55"},
        // Four bytes are enough for a file name; an unterminated one ends with the buffer.
        {IOCTL_MSY_SET_AISPEECHENHANCE_WAV_MTG, Text(u"ab", 2), true, PKEY_MSY_Aispeechenhance_Wav,
         0xFFFFFFFF, u"ab"},
        {IOCTL_MSY_SET_AISPEECHENHANCE_WAV_FOLDER_MTG, Text(long_name, 300), true,
         PKEY_MSY_Aispeechenhance_WavFolder, 0xFFFFFFFF, std::u16string(259, u'n')},
    };
    // The store is not cleared between rows, so a row must check its key straight after its own
    // request: the key-cancel switch row later overwrites the key of the row before it.
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.code);
        const Reply r = Send(row.code, row.in);
        EXPECT_EQ(r.error, 0u);
        if (row.word != 0xFFFFFFFF) {
            EXPECT_EQ(store.Word(row.capture, row.key), row.word);
        } else {
            EXPECT_EQ(store.Text(row.capture, row.key), row.text);
        }
    }

    BYTE block[msy::kLevelDetectorBytes];
    for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<BYTE>(i * 3);
    EXPECT_EQ(Send(IOCTL_MSY_SET_LEVDET_MTG, std::vector<BYTE>(block, block + sizeof block)).error,
              0u);
    EXPECT_EQ(store.values[1][PKEY_KWT_MTGMIC_LevDet],
              std::vector<BYTE>(block, block + sizeof block));

    // A refused value fails the request and stores nothing.
    store.writes.clear();
    // The writer itself answers ERROR_INVALID_PARAMETER for a model number it refuses; the
    // requester sees ERROR_INTERNAL_ERROR instead.
    EXPECT_EQ(Send(IOCTL_MSY_SET_AISPEECHENHANCE_MODELNO, Word(9)).error,
              static_cast<DWORD>(ERROR_INTERNAL_ERROR));
    // With each byte 0xFF the mode is 0xFFFFFFFF, and the record falls at the first check.
    EXPECT_EQ(Send(IOCTL_MSY_SET_ALL_SP, std::vector<BYTE>(sizeof(msy::SpeakerRecord), 0xFF)).error,
              static_cast<DWORD>(ERROR_INTERNAL_ERROR));
    EXPECT_TRUE(store.writes.empty());
}

}  // namespace
}  // namespace driver_test
