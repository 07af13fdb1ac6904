// Switching the output between headphone and internal speaker: the write sequences with their
// minimum pauses on the virtual clock, on a recording store.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "common/effect_keys.h"
#include "fx_params.h"
#include "recording_store.h"
#include "settings.h"
#include "win32/clock.h"

namespace {

using driver_test::OnClock;
using driver_test::RecordingStore;

// One observed write: what it was and the least time since the write before it.
struct Step {
    std::string what;
    // In an expected step this is a lower bound, in an observed one the measured gap.
    ULONGLONG min_gap_ms = 0;
    // The gap is left out so that sequences compare by label alone. The test then checks each gap
    // with >=, since a longer pause is acceptable.
    bool operator==(const Step& o) const { return what == o.what; }
};
std::ostream& operator<<(std::ostream& os, const Step& s) { return os << s.what; }

// Names a write by its key and, where the tests follow it, one value: the all-effect word of a
// parameter block or the stored word itself. An unlisted key gives an empty string, which makes
// Steps drop the write.
std::string Label(const RecordingStore::Record& w) {
    const auto f = [&](std::size_t i) { return std::to_string(static_cast<int>(w.word(i))); };
    const auto d = [&] { return std::to_string(w.dword()); };
    if (w.key == PKEY_MSY_Parameters_HP) return "HP=" + f(OFFSET_ALL_EFFECT_HP);
    if (w.key == PKEY_MSY_Parameters_ISP) return "ISP=" + f(OFFSET_ALL_EFFECT_ISP);
    if (w.key == PKEY_MSY_HpMode) return "HpMode=" + d();
    if (w.key == PKEY_MSY_VelP_HpMode) return "VelP_HpMode=" + d();
    if (w.key == PKEY_MSY_HPType) return "HPType=" + d();
    if (w.key == PKEY_MSY_VelP_HPType) return "VelP_HPType=" + d();
    if (w.key == PKEY_MSY_Parameters_HPType(0)) return "TypePreset0";
    if (w.key == PKEY_MSY_Parameters_HPType(1)) return "TypePreset1";
    if (w.key == PKEY_MSY_Mode_HP) return "Mode_HP";
    if (w.key == PKEY_MSY_VelP_Mode_HP) return "VelP_Mode_HP";
    return {};
}

// Runs SetHpMode against a recording store while its pauses pass on the virtual clock. Machine
// sets the starting state, and Steps turns the recorded writes into labelled steps with gaps.
class HpModeSwitch : public ::testing::Test {
protected:
    win32::clock::VirtualClockScope virtual_time;
    RecordingStore store;
    std::unique_ptr<DEVICE_CONTEXT> context = std::make_unique<DEVICE_CONTEXT>();

    // A device of `generation` whose output is `current`; the stored blocks are on (1.0) and the
    // headphone preset differs from the stored headphone block.
    void Machine(DWORD generation, DWORD current, bool player, DWORD power, DWORD player_power) {
        context->m_dwGeneration = generation;
        store.SetWord(false, PKEY_MSY_LaunchedVelP, player ? 1 : 0);
        store.SetWord(false, player ? PKEY_MSY_VelP_HpMode : PKEY_MSY_HpMode, current);
        store.SetWord(false, PKEY_MSY_SyPower_HP, power);
        store.SetWord(false, PKEY_MSY_VelP_SyPower_HP, player_power);
        std::vector<float> hp(kParamHpBytes / 4, 0.0f), isp(kParamIspBytes / 4, 0.0f);
        hp[OFFSET_ALL_EFFECT_HP] = 1.0f;
        isp[OFFSET_ALL_EFFECT_ISP] = 1.0f;
        store.SetFloats(false, PKEY_MSY_Parameters_HP, hp);
        store.SetFloats(false, PKEY_MSY_Parameters_ISP, isp);
        // Changed after the stored block was saved, so only the preset has 5.0 in word 10. Finding
        // 5.0 in a written block later proves that the preset was loaded.
        hp[10] = 5.0f;
        store.SetFloats(false, PKEY_MSY_Preset_HP(0), hp);
        // The two type presets hold different values so that a result tells which was loaded: 0.25
        // for type 0, 0.5 for type 1.
        store.SetFloats(false, PKEY_MSY_HPPreset(0), std::vector<float>(13, 0.25f));
        store.SetFloats(false, PKEY_MSY_HPPreset(1), std::vector<float>(13, 0.5f));
    }

    std::vector<Step> Steps() const {
        std::vector<Step> out;
        ULONGLONG last = 0;
        for (const auto& w : store.writes) {
            std::string what = Label(w);
            // A skipped write does not move `last`, so gaps run between labelled writes: labelled
            // ones at 0 and 23 ms with an unlabelled one at 22 give 23, not 1.
            if (what.empty()) continue;
            out.push_back({what, out.empty() ? 0 : w.at_ms - last});
            last = w.at_ms;
        }
        return out;
    }
};

TEST_F(HpModeSwitch, WriteSequencesAndMinimumPauses) {
    struct Case {
        const char* name;
        DWORD generation, current;
        bool player;
        DWORD power, player_power;
        DWORD mode, type, launched_mtg;
        std::vector<Step> expected;  // min_gap_ms: the least time since the write before
    };
    // A fade shows as effect 2, then 3 at least 22 ms later; a step without a number has no
    // minimum gap. The closing 0 or 1 is the power of the side in use: the player rows have device
    // power 1 but player power 0, so they end with HP=0 or ISP=0. Where generation 8 writes the
    // headphone block held (HP=3) before its final value, generation 7 writes HP=1 straight away.
    const Case cases[] = {
        {"headphone stays: refresh with a full fade and the new type", 8, 0, false, 1, 0, 0, 1, 0,
         {{"HP=2"}, {"HP=3", 22}, {"TypePreset1", 1}, {"HP=3"}, {"HP=1", 6}, {"HPType=1"}}},
        {"generation 7 refresh settles 250 ms and writes the parameters unheld", 7, 0, false, 1, 0, 0, 0, 0,
         {{"HP=2"}, {"HP=3", 22}, {"TypePreset0", 1}, {"HP=1", 250}, {"HP=1", 6}, {"HPType=0"}}},
        {"generation 7 internal speaker to headphone", 7, 1, false, 1, 0, 0, 0, 0,
         {{"ISP=2"},
          {"ISP=3", 22},
          {"HpMode=0", 1},
          {"TypePreset0"},
          {"HP=1"},
          {"HP=1", 6},
          {"HPType=0"},
          {"Mode_HP"}}},
        {"generation 6 has no mode word and persists no type", 6, 0, false, 1, 0, 0, 0, 1,
         {{"ISP=2"}, {"ISP=3", 22}, {"TypePreset0", 1}}},
        {"internal speaker stays: nothing written", 8, 1, false, 1, 0, 1, 0, 0, {}},
        {"internal speaker again for a meeting: the whole switch", 8, 1, false, 1, 0, 1, 0, 1,
         {{"ISP=2"},
          {"ISP=3", 22},
          {"HP=2", 1},
          {"HP=3", 22},
          {"HpMode=1", 1},
          {"HP=3"},
          {"ISP=1", 255},
          {"Mode_HP"}}},
        {"headphone to internal speaker", 8, 0, false, 0, 0, 1, 0, 0,
         {{"HP=2"}, {"HP=3", 22}, {"HpMode=1", 1}, {"HP=3"}, {"ISP=0", 255}, {"Mode_HP"}}},
        {"generation 7 to the internal speaker", 7, 0, false, 1, 0, 1, 0, 0,
         {{"HP=2"}, {"HP=3", 22}, {"HpMode=1", 1}, {"ISP=1", 255}, {"Mode_HP"}}},
        {"internal speaker to headphone", 8, 1, false, 1, 0, 0, 0, 0,
         {{"ISP=2"},
          {"ISP=3", 22},
          {"HpMode=0", 1},
          {"TypePreset0"},
          {"HP=3"},
          {"HP=1", 6},
          {"HPType=0"},
          {"Mode_HP"}}},
        {"player: its mode word and its power", 8, 1, true, 1, 0, 0, 1, 0,
         {{"ISP=2"},
          {"ISP=3", 22},
          {"VelP_HpMode=0", 1},
          {"TypePreset0"},
          {"HP=3"},
          {"HP=0", 6},
          {"VelP_HPType=1"},
          {"VelP_Mode_HP"}}},
        {"player to the internal speaker for a meeting", 8, 0, true, 1, 0, 1, 0, 1,
         {{"ISP=2"},
          {"ISP=3", 22},
          {"HP=2", 1},
          {"HP=3", 22},
          {"VelP_HpMode=1", 1},
          {"HP=3"},
          {"ISP=0", 255},
          {"VelP_Mode_HP"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context = std::make_unique<DEVICE_CONTEXT>();
        // Without this, words of the previous row, such as the player's mode, would still be
        // stored for the next one.
        store.values[0].clear();
        store.writes.clear();
        Machine(c.generation, c.current, c.player, c.power, c.player_power);
        ASSERT_EQ(OnClock([&] { return SetHpMode(context.get(), c.mode, c.type, c.launched_mtg); }), 0u);
        const std::vector<Step> steps = Steps();
        // This has to stop the test on a mismatch, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(steps, c.expected);
        for (std::size_t i = 0; i < steps.size(); ++i)
            EXPECT_GE(steps[i].min_gap_ms, c.expected[i].min_gap_ms) << "before " << steps[i].what;
        EXPECT_EQ(c.player ? context->m_dwVelPHP_HPType : context->m_HPType, c.type);
    }
}

TEST_F(HpModeSwitch, PowerAndPresetsAreReloadedOnEveryGeneration) {
    // Generation 7 with the player's flag up reloads the player's power, but the effect follows
    // the device's own power, which stays as it was.
    Machine(7, 1, false, 0, 1);
    // Raised in the context only; Machine stored the launched word as 0.
    context->m_dwLaunched_VelP = 1;
    // The stored device power is 0, so a reload would turn this 1 into 0 and the check below would
    // catch it.
    context->m_bOnOff_HP = 1;
    ASSERT_EQ(OnClock([&] { return SetHpMode(context.get(), 1, 0, 1); }), 0u);
    EXPECT_EQ(context->m_dwVelPHP_SyPower, 1u);
    EXPECT_EQ(context->m_bOnOff_HP, 1u);
    EXPECT_EQ(store.Of(PKEY_MSY_Parameters_ISP).back().word(OFFSET_ALL_EFFECT_ISP), 1.0f);

    // Generation 6 staying on the headphone still reloads the headphone-type preset.
    context = std::make_unique<DEVICE_CONTEXT>();
    store.Clear();
    Machine(6, 0, false, 1, 0);
    ASSERT_EQ(OnClock([&] { return SetHpMode(context.get(), 0, 1, 0); }), 0u);
    EXPECT_EQ(context->m_fHPPreset[0], 0.5f);
}

// Two switches run back to back: to the internal speaker, then back to the headphone with type 1.
// The second starts from the context and stored values the first left, so only the write log is
// cleared between them.
TEST_F(HpModeSwitch, SwitchLeavesModeBlockAndWordsInAgreement) {
    Machine(8, 0, false, 1, 0);
    ASSERT_EQ(OnClock([&] { return SetHpMode(context.get(), 1, 0, 0); }), 0u);
    const auto hp = store.Of(PKEY_MSY_Parameters_HP);
    ASSERT_FALSE(hp.empty());
    // The mode is kept in three places that must agree: the stored block, the context's copy of
    // that block, and the mode word.
    EXPECT_EQ(hp.back().word(OFFSET_HP_MODE_HP), 1.0f);
    EXPECT_EQ(context->m_fParam_HP[OFFSET_HP_MODE_HP], 1.0f);
    EXPECT_EQ(store.Word(false, PKEY_MSY_HpMode), 1u);

    store.writes.clear();
    ASSERT_EQ(OnClock([&] { return SetHpMode(context.get(), 0, 1, 0); }), 0u);
    const auto back = store.Of(PKEY_MSY_Parameters_HP);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.back().word(OFFSET_HP_MODE_HP), 0.0f);
    EXPECT_EQ(back.back().word(10), 5.0f);     // the headphone preset
    EXPECT_EQ(back.back().word(186), 0.5f);    // the preset of the new type
    EXPECT_EQ(store.Word(false, PKEY_MSY_HpMode), 0u);
    // The internal speaker that was left stays held.
    EXPECT_EQ(store.Of(PKEY_MSY_Parameters_ISP).back().word(OFFSET_ALL_EFFECT_ISP), 3.0f);
}

TEST_F(HpModeSwitch, ArgumentsOutOfRangeChangeNothing) {
    Machine(8, 0, false, 1, 0);
    // None of the types passed below (0, 2, 9) is 1, so an assignment made before the argument
    // check would show.
    context->m_HPType = 1;
    // The pairs put the mode, then the type, then both out of range; 0 and 1 are the values
    // accepted elsewhere in these tests.
    for (const auto& [mode, type] : {std::pair<DWORD, DWORD>{2, 0}, {0, 2}, {7, 9}}) {
        EXPECT_EQ(SetHpMode(context.get(), mode, type, 0), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
        EXPECT_EQ(SetHpMode(context.get(), mode, type, 1), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    }
    EXPECT_EQ(SetHpMode(nullptr, 0, 0, 0), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    EXPECT_TRUE(store.writes.empty());
    // Not even a read is allowed, so the arguments have to be checked before the store is touched.
    EXPECT_EQ(store.reads, 0);
    EXPECT_EQ(context->m_HPType, 1u);
}

TEST_F(HpModeSwitch, FailedWriteNeverLeavesAnEffectHeld) {
    struct Case {
        const char* name;
        // Counted from zero: 4 fails the fifth write, the one after the two fades.
        int fail_write;
        // The failing write is recorded too, so it opens the tail: HpMode=1 in the first case,
        // HP=3 in the second. What follows it is the recovery.
        std::vector<std::string> tail;  // the last writes
    };
    const Case cases[] = {
        // ISP 2.0, 3.0, HP 2.0, 3.0, then the mode word fails: both blocks come back on.
        {"mode word", 4, {"HpMode=1", "ISP=1", "HP=1"}},
        // The held headphone block after the mode word fails: the internal speaker comes on.
        {"headphone block after the mode", 5, {"HP=3", "ISP=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context = std::make_unique<DEVICE_CONTEXT>();
        store.values[0].clear();
        store.writes.clear();
        Machine(8, 1, false, 1, 0);
        store.fail_write = c.fail_write;
        // Recovery does not hide the failure: the call still returns an error after the blocks are
        // switched back on.
        EXPECT_EQ(OnClock([&] { return SetHpMode(context.get(), 1, 0, 1); }), static_cast<DWORD>(ERROR_GEN_FAILURE));
        std::vector<std::string> labels;
        for (const auto& s : Steps()) labels.push_back(s.what);
        // Guards the iterator arithmetic below, which would step before the beginning if fewer
        // writes than the tail were recorded.
        ASSERT_GE(labels.size(), c.tail.size());
        EXPECT_EQ(std::vector<std::string>(labels.end() - c.tail.size(), labels.end()), c.tail);
    }
}

}  // namespace
