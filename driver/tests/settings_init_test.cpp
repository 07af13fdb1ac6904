// The settings model's initialisation on recorded stores: what each generation reads, the
// defaults, the failures that end it, and its event-log entry.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/effect_keys.h"
#include "driver.h"
#include "recording_store.h"
#include "settings.h"
#include "testing.h"
#include "win32/clock.h"
#include "win32/eventlog.h"
#include "win32/test_support.h"

namespace settings_init_test {

namespace {

using driver_test::RecordingStore;
// Runs Init against a RecordingStore whose render and capture sides are filled by hand, then
// compares the context, the saved generation and the event log with expected values. SeedDevice
// describes a working device; a test then changes or removes single keys to reach one branch. The
// context, the store, the log file and the saved generation all carry over between runs, so a test
// that loops over cases has to reset whichever of them its checks depend on. These two constants
// pick the side of the store and serve as its index.
constexpr bool kRender = false;
constexpr bool kCapture = true;

// One log line without its time, each field kept as the text found in the file.
struct EventRecord {
    std::string type, category, id, text;
};

// The driver's event-log records, split at their tabs (the time is left out).
std::vector<EventRecord> DriverEvents() {
    std::vector<EventRecord> records;
    // If no log file exists the stream fails to open, the loop never runs and the result is empty.
    // Tests that expect no entry rely on this.
    std::ifstream log(*win32::event_log_path(u"MarlowSyDriver"));
    for (std::string line; std::getline(log, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        // A line with another number of fields fails the test but is not stored, so the indexing
        // below stays in range.
        EXPECT_EQ(fields.size(), 5u) << line;
        if (fields.size() == 5) records.push_back({fields[1], fields[2], fields[3], fields[4]});
    }
    return records;
}

// The entry's text as the log file keeps it (line feeds escaped).
std::string CapabilityText(DWORD generation, DWORD function, DWORD mic_generation,
                           DWORD mic_function) {
    char text[160];
    // The comparison with the log is exact, so the spacing matters. The doubled backslash yields a
    // backslash followed by the letter n, two characters, which keeps the entry on a single line
    // of the file.
    std::snprintf(
        text, sizeof text,
        "    Genaration = 0x%X,     Function = 0x%X\\nMicGenaration = 0x%X, MicFunction = 0x%X \\n",
        static_cast<unsigned>(generation), static_cast<unsigned>(function),
        static_cast<unsigned>(mic_generation), static_cast<unsigned>(mic_function));
    return text;
}

// The saved generation is a global that outlives a context, so it is set to 0 both before and
// after each test to keep one test from influencing the next.
class SettingsInit : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    RecordingStore store;
    // make_unique value-initialises the context. Fields that Init leaves alone, such as
    // m_dwMode_ISP, therefore compare as 0 in the generation table.
    std::unique_ptr<DEVICE_CONTEXT> c = std::make_unique<DEVICE_CONTEXT>();

    void SetUp() override { driver_testing::SetSavedGeneration(0); }
    void TearDown() override { driver_testing::SetSavedGeneration(0); }

    // A device whose every key reads as zero except these, with the generation key when
    // `generation` is not 0.
    void SeedDevice(DWORD generation, DWORD hp_mode = 0) {
        // With this set, a key nobody seeded reads as 0 instead of failing. A key that must fail
        // has to be listed in absent, as the generation key is when generation is 0.
        store.unknown_reads_zero = true;
        if (generation)
            store.SetWord(kRender, PKEY_MSY_Generation, generation);
        else
            store.absent[kRender].insert(PKEY_MSY_Generation);
        store.SetWord(kRender, PKEY_MSY_Mode_SP, 4);
        store.SetWord(kRender, PKEY_MSY_SSOSpot, 3);
        // Two names, in slots 0 and 3, are what make the expected preset count 2.
        store.texts[kRender][PKEY_MSY_SSOSettingString(0)] = u"Flat";
        store.texts[kRender][PKEY_MSY_SSOSettingString(3)] = u"Room";
        store.SetWord(kRender, PKEY_MSY_HpMode, hp_mode);
        store.SetWord(kRender, PKEY_MSY_Mode_HP, 3);
        store.SetWord(kRender, PKEY_MSY_Mode_ISP, 1);
        store.SetWord(kRender, PKEY_MSY_VelP_Mode_SP, 2);
        store.SetWord(kRender, PKEY_MSY_LaunchedMeeting, 1);
        store.SetWord(kRender, PKEY_MSY_Function, 0x2);
        store.SetWord(kRender, PKEY_MSY_MTGSP_VolUniform, 1);
        // The capture side stores its own generation and function words under the same keys as the
        // render side, with different values so that a mix-up shows.
        store.SetWord(kCapture, PKEY_MSY_Generation, 2);
        store.SetWord(kCapture, PKEY_MSY_Function, 0x1);
        auto& detector = store.values[kCapture][PKEY_KWT_MTGMIC_LevDet];
        // Bytes 1 to 32 make the last one, at index 31, equal to 32. They are appended, so the
        // store must be cleared before seeding again.
        for (BYTE i = 1; i <= 32; ++i) detector.push_back(i);
    }
};

TEST_F(SettingsInit, EachGenerationReadsItsGroupsAndLogsItsCapabilityWords) {
    // The rows show which groups each generation reads. Generation 6 takes the speaker and
    // headphone modes but leaves the preset count and spot at 0; 7 adds those two; 8 adds the
    // player, meeting, function and microphone words; 9 keeps the player mode and the
    // launched-meeting word but none of the function or microphone ones. With hp_mode 1,
    // generation 8 fills the internal-speaker mode and leaves the headphone mode at 0.
    struct Case {
        const char* name;
        DWORD generation;  // 0: no generation key
        DWORD hp_mode;
        DWORD result;
        // The model afterwards.
        DWORD model_generation, sso_enable, sso_count, sso_spot, mode_sp, hp_mode_field, mode_hp,
            mode_isp, player_mode_sp, launched_mtg, function, vol_uniform, mic_generation,
            mic_function;
        bool level_detector;
        DWORD saved_generation;
    } cases[] = {
        {"no generation key",
         0,
         0,
         ERROR_INVALID_ACCESS,
         6,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         false,
         0},
        {"generation 6", 6, 0, 0, 6, 1, 0, 0, 4, 0, 3, 0, 0, 0, 0, 0, 0, 0, false, 6},
        {"generation 7", 7, 0, 0, 7, 1, 2, 3, 4, 0, 3, 0, 0, 0, 0, 0, 0, 0, false, 7},
        {"generation 8", 8, 0, 0, 8, 1, 2, 3, 4, 0, 3, 0, 2, 1, 0x2, 1, 2, 0x1, true, 8},
        {"generation 8, internal speaker",
         8,
         1,
         0,
         8,
         1,
         2,
         3,
         4,
         1,
         0,
         1,
         2,
         1,
         0x2,
         1,
         2,
         0x1,
         true,
         8},
        {"generation 9", 9, 0, 0, 9, 1, 2, 3, 4, 0, 3, 0, 2, 1, 0, 0, 0, 0, false, 9},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        store.Clear();
        // Each row expects exactly one entry, so the previous row's log has to go first.
        std::filesystem::remove(*win32::event_log_path(u"MarlowSyDriver"));
        c = std::make_unique<DEVICE_CONTEXT>();
        driver_testing::SetSavedGeneration(0);
        SeedDevice(k.generation, k.hp_mode);

        ASSERT_EQ(Init(c.get()), k.result);
        EXPECT_EQ(c->m_dwGeneration, k.model_generation);
        EXPECT_EQ(c->m_bSSOEnable, k.sso_enable);
        EXPECT_EQ(c->m_dwSSOSettingCnt, k.sso_count);
        // Slot 3 is seeded in every row, so its flag is set exactly when the names were read, that
        // is, when the expected count is 2.
        EXPECT_EQ(c->m_bSSOSettingUsed[3], k.sso_count ? 1u : 0u);
        EXPECT_EQ(c->m_dwSSOSpot, k.sso_spot);
        EXPECT_EQ(c->m_dwMode_SP, k.mode_sp);
        EXPECT_EQ(c->m_HPMode, k.hp_mode_field);
        EXPECT_EQ(c->m_dwMode_HP, k.mode_hp);
        EXPECT_EQ(c->m_dwMode_ISP, k.mode_isp);
        EXPECT_EQ(c->m_dwVelPSP_Mode, k.player_mode_sp);
        EXPECT_EQ(c->m_dwLaunched_MTG, k.launched_mtg);
        EXPECT_EQ(c->m_dwFunction, k.function);
        EXPECT_EQ(c->m_dwVolUniform_MTG, k.vol_uniform);
        EXPECT_EQ(c->m_dwMICGeneration, k.mic_generation);
        EXPECT_EQ(c->m_dwFunctionMIC, k.mic_function);
        EXPECT_EQ(c->m_dwLevDet[31], k.level_detector ? 32 : 0);
        EXPECT_EQ(g_dwSavedGeneration, k.saved_generation);

        const auto events = DriverEvents();
        // The row without a generation key also logs its entry, with generation 6, although Init
        // returns an error there.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "Information");
        EXPECT_EQ(events[0].category, "0");
        EXPECT_EQ(events[0].id, "1");
        EXPECT_EQ(events[0].text,
                  CapabilityText(k.model_generation, k.function, k.mic_generation, k.mic_function));
    }
}

TEST_F(SettingsInit, DefaultsReplaceEverythingButTheFieldsThatOutliveIt) {
    // Filling every byte with 7 tells the fields Init resets from those it leaves alone: an
    // untouched DWORD reads 0x07070707 and an untouched byte 0x07.
    std::memset(c.get(), 0x07, sizeof *c);
    ASSERT_EQ(Init(c.get()), static_cast<DWORD>(ERROR_INVALID_ACCESS));  // nothing stored at all
    EXPECT_EQ(c->m_bOnOff_SP, 1u);
    EXPECT_EQ(c->m_bOnOff_HP, 1u);
    EXPECT_EQ(c->m_dwGeneration, 6u);
    EXPECT_EQ(c->m_bSSOEnable, 0u);
    EXPECT_EQ(c->m_dwMode_SP, 0u);
    EXPECT_EQ(c->m_dwLevel_HP[4][2], 0u);
    EXPECT_EQ(c->m_fParam_SPSSO[100], 0.0f);
    EXPECT_EQ(c->m_dwVelPLEVEL_ISP[1][1], 0u);
    EXPECT_EQ(c->m_dwMICGeneration, 0u);
    const DWORD kept = 0x07070707;
    EXPECT_EQ(c->m_dwMode_ISP, kept);
    EXPECT_EQ(c->m_dwLevel_ISP[1][1], kept);
    EXPECT_EQ(c->m_dwMICpreset, kept);
    EXPECT_EQ(c->m_dwFunction, kept);
    EXPECT_EQ(c->m_dwFunctionMIC, kept);
    EXPECT_EQ(c->m_dwLevDet[0], 0x07);
    // The entry reports the words it could not read as zero.
    const auto events = DriverEvents();
    // The context still holds 0x07070707 in both function words at this point, so the zeros in the
    // entry do not come from it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, CapabilityText(6, 0, 0, 0));
}

TEST_F(SettingsInit, AnUnreadableSpeakerFunctionWordEndsWithSuccessAndNoEntry) {
    SeedDevice(8);
    // The absent set overrides the rule that unknown keys read as zero, so this one read fails
    // while the rest of the device stays readable.
    store.absent[kRender].insert(PKEY_MSY_Function);
    EXPECT_EQ(Init(c.get()), 0u);
    EXPECT_EQ(c->m_dwMICGeneration, 0u);  // not read
    EXPECT_EQ(c->m_dwLaunched_MTG, 1u);   // read before it
    EXPECT_TRUE(DriverEvents().empty());
    // The generation is saved before the function word is read, so ending early does not lose it.
    EXPECT_EQ(g_dwSavedGeneration, 8u);
}

TEST_F(SettingsInit, AMissingKeyEndsInitWithNotFoundAndNoEntry) {
    // These keys come from different stages of a generation 8 run, first to last. Losing any of
    // them gives ERROR_NOT_FOUND, whereas a missing generation key gives ERROR_INVALID_ACCESS and
    // a missing speaker function word still counts as success.
    struct Case {
        const char* name;
        bool capture;
        PROPERTYKEY key;
    } cases[] = {
        {"speaker power", kRender, PKEY_MSY_SyPower_SP},
        {"last speaker level", kRender, PKEY_MSY_Level_SP(4)},
        {"last sound-preset name", kRender, PKEY_MSY_SSOSettingString(100)},
        {"configuration parameters", kRender, PKEY_MSY_SSOConfigParam},
        {"headphone-type preset", kRender, PKEY_MSY_HPPreset(0)},
        {"player's internal-speaker level", kRender, PKEY_MSY_VelP_Level_ISP(1)},
        {"meeting mode", kRender, PKEY_MSY_MTGSP_Mode},
        {"auto exit", kRender, PKEY_MSY_MTGSP_AutoExit},
        {"volume uniform", kRender, PKEY_MSY_MTGSP_VolUniform},
        {"microphone generation", kCapture, PKEY_MSY_Generation},
        {"microphone function", kCapture, PKEY_MSY_Function},
        {"level detector", kCapture, PKEY_KWT_MTGMIC_LevDet},
    };
    SeedDevice(8);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        store.absent[k.capture] = {k.key};
        EXPECT_EQ(Init(c.get()), static_cast<DWORD>(ERROR_NOT_FOUND));
    }
    // The log is not removed inside the loop, so this one check covers all twelve runs.
    EXPECT_TRUE(DriverEvents().empty());
}

TEST_F(SettingsInit, AutoExitLeavesMeetingModeAndSwitchesKeyboardCancelOffWithBeamforming) {
    // SeedDevice stores 1 for the launched meeting and the test stores 1 for keyboard cancel, so a
    // 0 afterwards was written by Init. Auto exit alone clears the first; the second also needs
    // bit 0x2 in the microphone's function word.
    struct Case {
        const char* name;
        DWORD auto_exit, mic_function;
        DWORD launched_mtg, key_cancel;  // stored afterwards
    } cases[] = {
        {"auto exit with beamforming", 1, 0x2, 0, 0},
        {"auto exit without beamforming", 1, 0x0, 0, 1},
        {"no auto exit", 0, 0x2, 1, 1},
    };
    win32::clock::VirtualClockScope virtual_time;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        store.Clear();
        c = std::make_unique<DEVICE_CONTEXT>();
        SeedDevice(8);
        // These three words replace or extend what SeedDevice stored, so they must follow it and
        // precede Init.
        store.SetWord(kRender, PKEY_MSY_MTGSP_AutoExit, k.auto_exit);
        store.SetWord(kCapture, PKEY_MSY_Function, k.mic_function);
        store.SetWord(kCapture, PKEY_KWT_MTGMIC_KeyCancel, 1);
        ASSERT_EQ(driver_test::OnClock([&] { return Init(c.get()); }), 0u);
        EXPECT_EQ(c->m_dwLaunched_MTG, k.launched_mtg);
        // Leaving the meeting must reach the store as well as the context, so both are compared.
        EXPECT_EQ(store.Word(kRender, PKEY_MSY_LaunchedMeeting), k.launched_mtg);
        EXPECT_EQ(store.Word(kCapture, PKEY_KWT_MTGMIC_KeyCancel), k.key_cancel);
    }
}

}  // namespace

}  // namespace settings_init_test
