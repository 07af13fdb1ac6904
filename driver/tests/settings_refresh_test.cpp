// The preset refreshers: which stored preset reaches the model, and the indices they refuse.
#include <gtest/gtest.h>

#include <mmdeviceapi.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/effect_keys.h"
#include "device_context.h"
#include "effect_seed.h"
#include "fx_store.h"
#include "settings_cache.h"

namespace {

using effect_seed::Seed;
using effect_seed::SeedBlob;

// Marks a block by its first float, so a test can tell from one value which preset was loaded.
// count must be at least 1.
std::vector<BYTE> Floats(std::size_t count, float first) {
    std::vector<float> floats(count, 0.0f);
    floats[0] = first;
    std::vector<BYTE> bytes(count * 4);
    std::memcpy(bytes.data(), floats.data(), bytes.size());
    return bytes;
}

class Refreshers : public effect_seed::SpeakerMachine {
protected:
    std::unique_ptr<DEVICE_CONTEXT> c = std::make_unique<DEVICE_CONTEXT>();

    DWORD StoredWord(const PROPERTYKEY& key) {
        // Starts from a value that cannot pass for a flag of 0 or 1 if the read sets nothing.
        DWORD value = 0xFFFFFFFF;
        EXPECT_EQ(ReadWord(key, &value), 0u);
        return value;
    }
};

TEST_F(Refreshers, SpeakerPresetFollowsThePowerOfTheBankInForce) {
    // Presets 0 to 4 belong to the modes and 5 is the flat default. Each starts with 10 plus its
    // number, so 12.0 below means preset 2.
    for (DWORD preset = 0; preset <= 5; ++preset)
        SeedBlob(speaker, PKEY_MSY_Preset_SP(preset), Floats(34224 / 4, 10.0f + static_cast<float>(preset)));
    struct Case {
        DWORD player, own_power, own_mode, player_power, player_mode;
        float first;
        DWORD is_default;
    } cases[] = {
        {0, 1, 2, 0, 0, 12.0f, 0},  // own bank on: the preset of its mode
        {0, 0, 2, 1, 3, 15.0f, 1},  // own bank off: the flat default
        {1, 0, 0, 1, 3, 13.0f, 0},  // the player's bank on
        {1, 1, 2, 0, 3, 15.0f, 1},  // the player's bank off
        {2, 1, 4, 0, 0, 14.0f, 0},  // a flag other than 1 is not the player
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "player " << k.player << " power " << k.own_power);
        // With this flag set the preset lands in m_fParam_SPSSO. Player flag, powers and modes are
        // taken from the model, not from the store.
        c->m_bSSOEnable = 1;
        c->m_dwLaunched_VelP = k.player;
        c->m_bOnOff_SP = k.own_power;
        c->m_dwMode_SP = k.own_mode;
        c->m_dwVelPSP_SyPower = k.player_power;
        c->m_dwVelPSP_Mode = k.player_mode;
        EXPECT_EQ(GetPropPreset_SP(c.get()), 0u);
        EXPECT_EQ(c->m_fParam_SPSSO[0], k.first);
        EXPECT_EQ(c->m_bIsDefault, k.is_default);
        EXPECT_EQ(StoredWord(PKEY_MSY_IsDefault_SP), k.is_default);
    }
}

TEST_F(Refreshers, IndicesBeyondTheirArraysReadNothing) {
    c->m_dwGeneration = 8;
    c->m_HPType = 2;
    c->m_dwSSOSpot = 101;
    c->m_dwMICpreset = 6;
    c->m_dwMode_HP = 5;
    c->m_dwMode_ISP = 2;
    // The power must be on, since with it off the flat default is taken whatever the mode.
    c->m_bOnOff_SP = 1;
    c->m_dwMode_SP = 5;
    // No presets are stored for this test, so the result has to come from the index check and not
    // from a failed read.
    for (auto refresh : {GetHPPreset, GetSSOPreset, GetMICPreset, GetPropPreset_HP, GetPropPreset_ISP, GetPropPreset_SP})
        EXPECT_EQ(refresh(c.get()), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    WCHAR name[65];
    EXPECT_EQ(GetSSOSettingStringInt(c.get(), 101, name, 65), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // name was never initialised, so the refused call itself must have written the terminator.
    EXPECT_EQ(name[0], 0);
}

TEST_F(Refreshers, GenerationChangesOnlyWhenItIsRead) {
    c->m_dwGeneration = 6;
    EXPECT_EQ(GetGeneration(c.get()), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(c->m_dwGeneration, 6u);
    Seed(speaker, PKEY_MSY_Generation, 8);
    EXPECT_EQ(GetGeneration(c.get()), 0u);
    EXPECT_EQ(c->m_dwGeneration, 8u);
}

TEST_F(Refreshers, HeadphonePresetSizeFollowsTheGeneration) {
    std::vector<BYTE> block = Floats(800 / 4, 1.0f);
    block[796] = 0x7f;  // a marker in the last float, beyond the generation-7 block
    SeedBlob(speaker, PKEY_MSY_Preset_HP(1), block);
    c->m_dwMode_HP = 1;
    c->m_dwGeneration = 7;
    EXPECT_EQ(GetPropPreset_HP(c.get()), 0u);
    EXPECT_EQ(c->m_fParam_HP[0], 1.0f);
    BYTE last[4];
    // Compared as raw bytes: byte 796 is the first of the four bytes of float 199, and generation
    // 7 must leave it 0.
    std::memcpy(last, &c->m_fParam_HP[199], 4);
    EXPECT_EQ(last[0], 0);
    // The same stored block is read once more; at generation 8 all 800 bytes arrive, marker
    // included.
    c->m_dwGeneration = 8;
    EXPECT_EQ(GetPropPreset_HP(c.get()), 0u);
    std::memcpy(last, &c->m_fParam_HP[199], 4);
    EXPECT_EQ(last[0], 0x7f);
}

}  // namespace
