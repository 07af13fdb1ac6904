// The resets and applies on recorded stores and the virtual clock: argument refusals, the level
// conversion of preset floats, and which keys each generation writes.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/effect_keys.h"
#include "fx_params.h"
#include "recording_store.h"
#include "settings.h"
#include "settings_cache.h"
#include "win32/clock.h"
#include "wrappers.h"

namespace {

using driver_test::OnClock;
using driver_test::RecordingStore;
using Operation = std::function<DWORD(PDEVICE_CONTEXT)>;

// Converting NaN, an infinity or a float beyond the DWORD range to an integer is undefined in C++,
// so a reset has to sort these out before the cast. The tests expect 0 for NaN and negative
// infinity and 8 for positive infinity.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Only the first 32 bits of the format identifier and the property number enter the name, so two
// keys that share both would look the same in a comparison. Eight digits, a comma, up to ten
// digits and the terminator fit in the 32 characters.
std::string KeyName(const PROPERTYKEY& key) {
    char name[32];
    std::snprintf(name, sizeof name, "%08x,%u", static_cast<unsigned>(key.fmtid.Data1),
                  static_cast<unsigned>(key.pid));
    return name;
}

class Resets : public ::testing::Test {
protected:
    // Declared first, so the virtual time is in place before the store and the context are built
    // and outlasts both.
    win32::clock::VirtualClockScope virtual_time;
    RecordingStore store;
    std::unique_ptr<DEVICE_CONTEXT> c = std::make_unique<DEVICE_CONTEXT>();

    // Also called by hand after a test replaces the context. The powers go on because a speaker
    // bank that is off takes the flat default instead of the preset of its mode, and keys that
    // were not seeded read as zeros instead of failing.
    void SetUp() override {
        store.unknown_reads_zero = true;
        c->m_bOnOff_SP = c->m_bOnOff_HP = 1;
        c->m_dwVelPSP_SyPower = c->m_dwVelPHP_SyPower = 1;
    }

    // The keys written, each run of writes to one key counted once.
    std::vector<std::string> WrittenKeys() const {
        std::vector<std::string> keys;
        for (const auto& w : store.writes) {
            // The prefix tells the capture store from the render store, since the same key can
            // exist in both. The R and C helpers build the same form.
            const std::string name = (w.capture ? "C " : "R ") + KeyName(w.key);
            // A block written several times in a row counts once. A key that comes back after
            // another one is listed again, so the order of the writers stays visible.
            if (keys.empty() || keys.back() != name) keys.push_back(name);
        }
        return keys;
    }

    // A preset block of `bytes` with these floats at these positions.
    void SeedPreset(const PROPERTYKEY& key, DWORD bytes, const std::vector<std::size_t>& at,
                    const std::vector<float>& floats) {
        std::vector<float> block(bytes / sizeof(float), 0.0f);
        // at and floats run in parallel and must be equally long; a position has to lie below
        // bytes / 4.
        for (std::size_t i = 0; i < at.size(); ++i) block[at[i]] = floats[i];
        store.SetFloats(false, key, block);
    }
};

std::string R(const PROPERTYKEY& key) { return "R " + KeyName(key); }
std::string C(const PROPERTYKEY& key) { return "C " + KeyName(key); }

std::vector<std::string> Levels(PROPERTYKEY (*key)(DWORD), DWORD modes) {
    std::vector<std::string> keys;
    for (DWORD m = 0; m < modes; ++m) keys.push_back(R(key(m)));
    return keys;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(Resets, OutOfRangeArgumentsAreRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        Operation reset;
        DWORD result;
    } cases[] = {
        {"headphone mode 5", [](PDEVICE_CONTEXT c) { return Reset_HP(c, 5, 0); },
         ERROR_INVALID_PARAMETER},
        {"headphone type 2", [](PDEVICE_CONTEXT c) { return Reset_HP(c, 0, 2); },
         ERROR_INVALID_PARAMETER},
        {"internal-speaker mode 2", [](PDEVICE_CONTEXT c) { return Reset_ISP(c, 2); },
         ERROR_INVALID_PARAMETER},
        {"speaker mode 5", [](PDEVICE_CONTEXT c) { return Reset_SP(c, 5); },
         ERROR_INVALID_PARAMETER},
        {"sound-preset speaker mode 5", [](PDEVICE_CONTEXT c) { return Reset_SPSSO(c, 5); },
         ERROR_INVALID_PARAMETER},
        {"no context", [](PDEVICE_CONTEXT) { return Reset_HP(nullptr, 0, 0); },
         ERROR_BAD_ARGUMENTS},
        {"no context to apply", [](PDEVICE_CONTEXT) { return Apply_SP(nullptr, 0); },
         ERROR_BAD_ARGUMENTS},
    };
    c->m_dwGeneration = 8;
    c->m_dwMode_HP = 2;
    // Non-zero contents, so that a reset that clears or overwrites the headphone bank would show
    // in the comparison below.
    c->m_dwLevel_HP[2][1] = 6;
    const auto before = std::make_unique<DEVICE_CONTEXT>(*c);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.reset(c.get()), k.result);
        EXPECT_EQ(std::memcmp(before.get(), c.get(), sizeof *c), 0);
        // Not even the player flag may be read before the arguments are checked.
        EXPECT_EQ(store.reads, 0);
        EXPECT_TRUE(store.writes.empty());
    }
}

TEST_F(Resets, PresetLevelFloatsBecomeLevelsWithinEachLimit) {
    struct Case {
        const char* name;
        DWORD generation, player;
        Operation reset;
        PROPERTYKEY preset;
        DWORD preset_bytes;
        // Positions are listed in level order, not in ascending order: for the headphone, float 28
        // gives level 0, float 122 level 1 and float 88 level 2.
        std::vector<std::size_t> at;
        std::vector<float> floats;
        // Picks the bank and mode where the result must land: the player's arrays for generation 8
        // with the flag at 1, and m_dwVelPLevel_SP for the plain speaker form although the flag is
        // 0 there.
        std::function<std::vector<DWORD>(const DEVICE_CONTEXT&)> levels;
        std::optional<PROPERTYKEY>
            level_key;  // where the levels are stored (the plain form keeps none)
        // Fractions are cut, not rounded (7.99 gives 7, 0.5 gives 0), and the result is held to 8,
        // or to 4 for the second internal-speaker level.
        std::vector<DWORD> expected;
    } cases[] = {
        {"headphone: above the limit, truncated, NaN",
         7,
         0,
         [](PDEVICE_CONTEXT c) { return Reset_HP(c, 2, 1); },
         PKEY_MSY_Preset_HP(2),
         kParamHpBytesGen7,
         {28, 122, 88},
         {12.7f, 3.9f, kNaN},
         [](const DEVICE_CONTEXT& c) {
             return std::vector<DWORD>(c.m_dwLevel_HP[2], c.m_dwLevel_HP[2] + 3);
         },
         PKEY_MSY_Level_HP(2),
         {8, 3, 0}},
        {"player's headphone: negative, huge, infinite",
         8,
         1,
         [](PDEVICE_CONTEXT c) { return Reset_HP(c, 4, 0); },
         PKEY_MSY_Preset_HP(4),
         kParamHpBytes,
         {28, 122, 88},
         {-3.5f, 1e30f, kInf},
         [](const DEVICE_CONTEXT& c) {
             return std::vector<DWORD>(c.m_dwVelPLevel_HP[4], c.m_dwVelPLevel_HP[4] + 3);
         },
         PKEY_MSY_VelP_Level_HP(4),
         {0, 8, 8}},
        {"internal speaker: its second level stops at 4",
         7,
         0,
         [](PDEVICE_CONTEXT c) { return Reset_ISP(c, 1); },
         PKEY_MSY_Preset_ISP(1),
         kParamIspBytes,
         {25, 35},
         {9.9f, 4.7f},
         [](const DEVICE_CONTEXT& c) {
             return std::vector<DWORD>(c.m_dwLevel_ISP[1], c.m_dwLevel_ISP[1] + 2);
         },
         PKEY_MSY_Level_ISP(1),
         {8, 4}},
        {"player's internal speaker",
         8,
         1,
         [](PDEVICE_CONTEXT c) { return Reset_ISP(c, 0); },
         PKEY_MSY_Preset_ISP(0),
         kParamIspBytes,
         {25, 35},
         {3.9f, -kInf},
         [](const DEVICE_CONTEXT& c) {
             return std::vector<DWORD>(c.m_dwVelPLEVEL_ISP[0], c.m_dwVelPLEVEL_ISP[0] + 2);
         },
         PKEY_MSY_VelP_Level_ISP(0),
         {3, 0}},
        {"speaker, plain form",
         6,
         0,
         [](PDEVICE_CONTEXT c) { return Reset_SP(c, 3); },
         PKEY_MSY_Preset_SP(3),
         kParamSpBytes,
         {29, 111, 77},
         {8.0f, 7.99f, 1e9f},
         [](const DEVICE_CONTEXT& c) {
             return std::vector<DWORD>(c.m_dwVelPLevel_SP[3], c.m_dwVelPLevel_SP[3] + 3);
         },
         std::nullopt,
         {8, 7, 8}},
        {"speaker, sound-preset form",
         7,
         0,
         [](PDEVICE_CONTEXT c) { return Reset_SPSSO(c, 1); },
         PKEY_MSY_Preset_SP(1),
         kParamSpSsoBytes,
         {30, 112, 78},
         {kNaN, 0.5f, 12.7f},
         [](const DEVICE_CONTEXT& c) {
             return std::vector<DWORD>(c.m_dwLevel_SP[1], c.m_dwLevel_SP[1] + 3);
         },
         PKEY_MSY_Level_SP(1),
         {0, 0, 8}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The context is carried from case to case and keeps earlier levels, but each case looks
        // at a bank and mode of its own. The record of writes starts empty, so the single write
        // expected below belongs to this case.
        store.Clear();
        store.unknown_reads_zero = true;
        c->m_dwGeneration = k.generation;
        c->m_bSSOEnable = k.generation >= 7;
        // The flag goes into the store and the model alike, because some operations read it again
        // and others use the copy they find in the context.
        store.SetWord(false, PKEY_MSY_LaunchedVelP, k.player);
        c->m_dwLaunched_VelP = k.player;
        SeedPreset(k.preset, k.preset_bytes, k.at, k.floats);
        ASSERT_EQ(OnClock([&] { return k.reset(c.get()); }), 0u);
        EXPECT_EQ(k.levels(*c), k.expected);
        if (k.level_key) {
            const auto stored = store.Of(*k.level_key);
            // Must stop here on failure, since stored[0] is used next. It also rejects a reset
            // that stores the levels twice.
            ASSERT_EQ(stored.size(), 1u);
            std::vector<DWORD> words(stored[0].bytes.size() / 4);
            std::memcpy(words.data(), stored[0].bytes.data(), stored[0].bytes.size());
            EXPECT_EQ(words, k.expected);
        }
    }
}

TEST_F(Resets, TheSpeakerResetKeepsLevelsOfTheFlatPresetWithinTheLimit) {
    c->m_dwGeneration = 6;
    c->m_bOnOff_SP = 0;  // the flat default preset: the levels are not taken from it
    // Little-endian 12, 5 and 0xFFFFFFFF, which the reset must bring down to 8, 5 and 8.
    store.values[0][PKEY_MSY_Level_SP(2)] = {12, 0, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    // Preset 5 is the flat default. Its float 29 would make the first level 1, so an 8 there shows
    // that the stored levels were used.
    SeedPreset(PKEY_MSY_Preset_SP(5), kParamSpBytes, {29}, {1.0f});
    ASSERT_EQ(OnClock([&] { return Reset_SP(c.get(), 2); }), 0u);
    EXPECT_EQ(c->m_bIsDefault, 1u);
    EXPECT_EQ(std::vector<DWORD>(c->m_dwLevel_SP[2], c->m_dwLevel_SP[2] + 3),
              (std::vector<DWORD>{8, 5, 8}));
    // The plain form moves the mode of both banks, although no player is launched here.
    EXPECT_EQ(c->m_dwMode_SP, 2u);
    EXPECT_EQ(c->m_dwVelPSP_Mode, 2u);
}

TEST_F(Resets, EachGenerationWritesThroughItsOwnWriters) {
    // A bank is written in the order mode, power, levels, and the comparison of whole key lists
    // depends on it.
    const auto own_sp =
        Join({{R(PKEY_MSY_Mode_SP), R(PKEY_MSY_SyPower_SP)}, Levels(PKEY_MSY_Level_SP, 5)});
    const auto player_sp = Join({{R(PKEY_MSY_VelP_Mode_SP), R(PKEY_MSY_VelP_SyPower_SP)},
                                 Levels(PKEY_MSY_VelP_Level_SP, 5)});
    // The block of the headphone type comes first, then the general block, then the type itself;
    // the bank follows after them.
    const auto hp_block = std::vector<std::string>{R(PKEY_MSY_Parameters_HPType(0)),
                                                   R(PKEY_MSY_Parameters_HP), R(PKEY_MSY_HPType)};
    struct Case {
        const char* name;
        // player shifts the writes to the player's bank at generation 8; at 7 the own bank is
        // written although the flag is 1. Of the microphone cases, the one with generation 8 and
        // microphone generation 1 writes the block, on the capture store; 7 with 2, 8 with 0 and 9
        // with 2 write nothing.
        DWORD generation, player, mic_generation, sso_enable;
        // Index of the write that fails, counted from 0; -1 lets them all through. The failing
        // write is still recorded, which is why the stopped headphone case lists one key.
        int fail_write;
        Operation op;
        DWORD result;
        std::vector<std::string> keys;
    } cases[] = {
        {"speaker below 7",
         6,
         0,
         0,
         0,
         -1,
         [](PDEVICE_CONTEXT c) { return Apply_SP(c, 0); },
         0,
         {R(PKEY_MSY_Parameters_SP)}},
        {"speaker 7, player launched", 7, 1, 0, 1, -1,
         [](PDEVICE_CONTEXT c) { return Apply_SP(c, 0); }, 0,
         Join({{R(PKEY_MSY_Parameters_SPSSO)}, own_sp})},
        {"speaker 8, player launched", 8, 1, 0, 1, -1,
         [](PDEVICE_CONTEXT c) { return Apply_SP(c, 0); }, 0,
         Join({{R(PKEY_MSY_Parameters_SPSSO)}, player_sp})},
        {"headphone below 7",
         6,
         0,
         0,
         0,
         -1,
         [](PDEVICE_CONTEXT c) { return Apply_HP(c, 0); },
         0,
         {}},
        {"headphone 7", 7, 1, 0, 1, -1, [](PDEVICE_CONTEXT c) { return Apply_HP(c, 0); }, 0,
         Join({hp_block,
               {R(PKEY_MSY_Mode_HP), R(PKEY_MSY_SyPower_HP)},
               Levels(PKEY_MSY_Level_HP, 5)})},
        {"headphone 8, player launched", 8, 1, 0, 1, -1,
         [](PDEVICE_CONTEXT c) { return Apply_HP(c, 0); }, 0,
         Join({hp_block,
               {R(PKEY_MSY_VelP_Mode_HP), R(PKEY_MSY_VelP_SyPower_HP)},
               Levels(PKEY_MSY_VelP_Level_HP, 5)})},
        {"headphone stops at the first failing writer",
         7,
         0,
         0,
         1,
         0,
         [](PDEVICE_CONTEXT c) { return Apply_HP(c, 0); },
         ERROR_GEN_FAILURE,
         {R(PKEY_MSY_Parameters_HPType(0))}},
        {"internal speaker below 7",
         6,
         0,
         0,
         0,
         -1,
         [](PDEVICE_CONTEXT c) { return Apply_ISP(c, 0); },
         0,
         {}},
        {"internal speaker 7", 7, 1, 0, 1, -1, [](PDEVICE_CONTEXT c) { return Apply_ISP(c, 0); }, 0,
         Join({{R(PKEY_MSY_Parameters_ISP), R(PKEY_MSY_Mode_ISP), R(PKEY_MSY_SyPower_HP)},
               Levels(PKEY_MSY_Level_ISP, 2)})},
        {"internal speaker 8, player launched", 8, 1, 0, 1, -1,
         [](PDEVICE_CONTEXT c) { return Apply_ISP(c, 0); }, 0,
         Join({{R(PKEY_MSY_Parameters_ISP), R(PKEY_MSY_VelP_Mode_ISP), R(PKEY_MSY_VelP_SyPower_HP)},
               Levels(PKEY_MSY_VelP_Level_ISP, 2)})},
        {"microphone 7", 7, 0, 2, 1, -1, [](PDEVICE_CONTEXT c) { return Apply_MIC(c, 2); }, 0, {}},
        {"microphone 8",
         8,
         0,
         1,
         1,
         -1,
         [](PDEVICE_CONTEXT c) { return Apply_MIC(c, 2); },
         0,
         {C(PKEY_MSY_Parameters_MIC)}},
        {"microphone 8 without a microphone generation",
         8,
         0,
         0,
         1,
         -1,
         [](PDEVICE_CONTEXT c) { return Apply_MIC(c, 2); },
         0,
         {}},
        {"microphone 9", 9, 0, 2, 1, -1, [](PDEVICE_CONTEXT c) { return Apply_MIC(c, 2); }, 0, {}},
        {"speaker reset request, sound-preset form", 8, 0, 0, 1, -1,
         [](PDEVICE_CONTEXT c) { return static_cast<DWORD>(MarlowSyDeviceReset_SP(c, 1)); }, 0,
         Join({{R(PKEY_MSY_IsDefault_SP), R(PKEY_MSY_Parameters_SPSSO)}, own_sp})},
        {"speaker reset request, plain form",
         6,
         0,
         0,
         0,
         -1,
         [](PDEVICE_CONTEXT c) { return static_cast<DWORD>(MarlowSyDeviceReset_SP(c, 1)); },
         0,
         {R(PKEY_MSY_IsDefault_SP), R(PKEY_MSY_Parameters_SP)}},
        {"headphone reset", 8, 0, 0, 1, -1, [](PDEVICE_CONTEXT c) { return Reset_HP(c, 1, 0); }, 0,
         Join({hp_block,
               {R(PKEY_MSY_Mode_HP), R(PKEY_MSY_SyPower_HP)},
               Levels(PKEY_MSY_Level_HP, 5)})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        store.Clear();
        store.unknown_reads_zero = true;
        store.fail_write = k.fail_write;
        store.SetWord(false, PKEY_MSY_LaunchedVelP, k.player);
        // A fresh context loses the powers that SetUp switched on, so SetUp must run again before
        // the fields of the case go in.
        c = std::make_unique<DEVICE_CONTEXT>();
        SetUp();
        c->m_dwGeneration = k.generation;
        c->m_dwLaunched_VelP = k.player;
        c->m_dwMICGeneration = k.mic_generation;
        c->m_bSSOEnable = k.sso_enable;
        EXPECT_EQ(OnClock([&] { return k.op(c.get()); }), k.result);
        // Compares the whole sequence, so a missing, extra or reordered writer fails, while
        // repeated writes in a row do not.
        EXPECT_EQ(WrittenKeys(), k.keys);
    }
}

}  // namespace
