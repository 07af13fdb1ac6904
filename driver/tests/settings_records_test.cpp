// The speaker, headphone and internal-speaker record readers on the simulated machine.
#include <gtest/gtest.h>

#include <mmdeviceapi.h>
#include <windows.h>

#include <cstring>
#include <memory>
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

// Lays the words out in the machine's own byte order, four bytes to a DWORD, so {2, 3, 4} becomes
// the 12-byte blob that a three-level key holds.
std::vector<BYTE> Words(std::vector<DWORD> words) {
    std::vector<BYTE> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

class SettingsRecords : public effect_seed::SpeakerMachine {
protected:
    std::unique_ptr<DEVICE_CONTEXT> context = std::make_unique<DEVICE_CONTEXT>();

    // Mode, levels (level j of mode m is base + 3m + j) and power of one bank.
    void SeedBank(const PROPERTYKEY& mode_key, PROPERTYKEY (*level_key)(DWORD), DWORD modes, DWORD per_mode,
                  const PROPERTYKEY& power_key, DWORD mode, DWORD base, DWORD power) {
        Seed(speaker, mode_key, mode);
        for (DWORD m = 0; m < modes; ++m) {
            std::vector<DWORD> levels;
            // With base 2 and three levels per mode, mode 0 gets 2, 3, 4 and mode 4 gets 14, 15,
            // 16.
            for (DWORD j = 0; j < per_mode; ++j) levels.push_back(base + per_mode * m + j);
            SeedBlob(speaker, level_key(m), Words(levels));
        }
        Seed(speaker, power_key, power);
    }
};

TEST_F(SettingsRecords, BelowGenerationSevenThereIsNoRecord) {
    context->m_dwGeneration = 6;
    msy::SpeakerRecord sp{};
    msy::HeadphoneRecord hp{};
    msy::IspRecord isp{};
    EXPECT_NE(GetAll_SP(context.get(), sp), 0u);
    EXPECT_NE(GetAll_HP(context.get(), hp), 0u);
    EXPECT_NE(GetAll_ISP(context.get(), isp), 0u);
    EXPECT_EQ(GetAll_SP(nullptr, sp), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
}

TEST_F(SettingsRecords, AMissingKeyFailsTheRecordAndLeavesItUntouched) {
    context->m_dwGeneration = 8;
    // The flag is stored as 0 so that the own bank is chosen and the missing level keys are what
    // fails.
    Seed(speaker, PKEY_MSY_LaunchedVelP, 0);
    Seed(speaker, PKEY_MSY_Mode_SP, 2);  // no level keys
    msy::SpeakerRecord sp{};
    // 0xAA is neither the stored mode 2 nor a value the limit could yield, so finding it again
    // shows that the mode was not copied out before the levels failed.
    sp.Mode = 0xAA;
    EXPECT_EQ(GetAll_SP(context.get(), sp), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(sp.Mode, 0xAAu);
}

TEST_F(SettingsRecords, OutOfRangeValuesAreLimitedInTheRecords) {
    context->m_dwGeneration = 8;
    Seed(speaker, PKEY_MSY_LaunchedVelP, 0);
    // Mode 7 and levels from 2 up to 16: reported as mode 4 and levels of at most 8.
    SeedBank(PKEY_MSY_Mode_SP, PKEY_MSY_Level_SP, 5, 3, PKEY_MSY_SyPower_SP, 7, 2, 1);
    // The largest DWORD must come out as mode 4, so the limit has to compare unsigned; as a signed
    // number it would be -1 and slip under.
    SeedBank(PKEY_MSY_Mode_HP, PKEY_MSY_Level_HP, 5, 3, PKEY_MSY_SyPower_HP, 0xFFFFFFFF, 0, 1);
    Seed(speaker, PKEY_MSY_HPType, 5);
    // The internal speaker shares the power key with the headphone bank. It has two modes of two
    // levels, so a stored mode 3 is reported as 1.
    SeedBank(PKEY_MSY_Mode_ISP, PKEY_MSY_Level_ISP, 2, 2, PKEY_MSY_SyPower_HP, 3, 3, 1);

    msy::SpeakerRecord sp{};
    ASSERT_EQ(GetAll_SP(context.get(), sp), 0u);
    EXPECT_EQ(sp.Mode, 4u);
    // Indices 0 to 6 keep their values 2 to 8; from index 7, where 9 is stored, the limit of 8
    // shows.
    for (DWORD i = 0; i < msy::kLevels; ++i) EXPECT_EQ(sp.Levels[i], std::min<DWORD>(2 + i, 8)) << i;
    EXPECT_EQ(sp.Power, 1u);

    msy::HeadphoneRecord hp{};
    ASSERT_EQ(GetAll_HP(context.get(), hp), 0u);
    EXPECT_EQ(hp.Mode, 4u);
    EXPECT_EQ(hp.Levels[14], 8u);
    EXPECT_EQ(hp.Levels[3], 3u);
    EXPECT_EQ(hp.HPType, 1u);

    // Internal-speaker levels 3, 4, 5, 6: the second level of each mode is limited to 4.
    msy::IspRecord isp{};
    ASSERT_EQ(GetAll_ISP(context.get(), isp), 0u);
    EXPECT_EQ(isp.ISP_Mode, 1u);
    EXPECT_EQ(isp.Levels[0], 3u);
    EXPECT_EQ(isp.Levels[1], 4u);
    EXPECT_EQ(isp.Levels[2], 5u);
    EXPECT_EQ(isp.Levels[3], 4u);
    EXPECT_EQ(isp.Power, 1u);
}

TEST_F(SettingsRecords, ThePlayerFlagPicksTheBankPerRecord) {
    context->m_dwGeneration = 8;
    // The two banks differ in mode, first level and power, so a value taken from the wrong one
    // shows in the checks.
    SeedBank(PKEY_MSY_Mode_SP, PKEY_MSY_Level_SP, 5, 3, PKEY_MSY_SyPower_SP, 1, 0, 1);
    SeedBank(PKEY_MSY_VelP_Mode_SP, PKEY_MSY_VelP_Level_SP, 5, 3, PKEY_MSY_VelP_SyPower_SP, 3, 1, 0);
    SeedBank(PKEY_MSY_Mode_HP, PKEY_MSY_Level_HP, 5, 3, PKEY_MSY_SyPower_HP, 2, 0, 1);
    Seed(speaker, PKEY_MSY_HPType, 0);
    SeedBank(PKEY_MSY_VelP_Mode_HP, PKEY_MSY_VelP_Level_HP, 5, 3, PKEY_MSY_VelP_SyPower_HP, 4, 1, 0);
    Seed(speaker, PKEY_MSY_VelP_HPType, 1);
    // A flag of 2: the speaker record takes the player's bank, the headphone record its own.
    Seed(speaker, PKEY_MSY_LaunchedVelP, 2);
    msy::SpeakerRecord sp{};
    msy::HeadphoneRecord hp{};
    ASSERT_EQ(GetAll_SP(context.get(), sp), 0u);
    EXPECT_EQ(sp.Mode, 3u);
    EXPECT_EQ(sp.Levels[0], 1u);
    EXPECT_EQ(sp.Power, 0u);
    ASSERT_EQ(GetAll_HP(context.get(), hp), 0u);
    EXPECT_EQ(hp.Mode, 2u);
    EXPECT_EQ(hp.HPType, 0u);
    EXPECT_EQ(hp.Power, 1u);
    // Only the stored flag changes, and the same record is filled again: the headphone reader
    // fetches the flag anew and overwrites what the earlier call left.
    Seed(speaker, PKEY_MSY_LaunchedVelP, 1);
    ASSERT_EQ(GetAll_HP(context.get(), hp), 0u);
    EXPECT_EQ(hp.Mode, 4u);
    EXPECT_EQ(hp.Levels[0], 1u);
    EXPECT_EQ(hp.HPType, 1u);
    EXPECT_EQ(hp.Power, 0u);
}

TEST_F(SettingsRecords, GenerationSevenTakesThePowerFromTheParameterBlocks) {
    context->m_dwGeneration = 7;
    // The stored power word is 0, so a reported power of 1 must come from the block.
    SeedBank(PKEY_MSY_Mode_SP, PKEY_MSY_Level_SP, 5, 3, PKEY_MSY_SyPower_SP, 1, 0, 0);
    std::vector<float> block(33928 / 4);
    block[7] = 1.0f;
    std::vector<BYTE> bytes(block.size() * 4);
    std::memcpy(bytes.data(), block.data(), bytes.size());
    SeedBlob(speaker, PKEY_MSY_Parameters_SP, bytes);
    msy::SpeakerRecord sp{};
    ASSERT_EQ(GetAll_SP(context.get(), sp), 0u);
    EXPECT_EQ(sp.Power, 1u);  // the block's on/off, not the stored power word
    context->m_bIsDefault = 1;  // the flat preset counts as off
    ASSERT_EQ(GetAll_SP(context.get(), sp), 0u);
    EXPECT_EQ(sp.Power, 0u);

    SeedBank(PKEY_MSY_Mode_ISP, PKEY_MSY_Level_ISP, 2, 2, PKEY_MSY_SyPower_HP, 0, 0, 0);
    std::vector<float> isp(340 / 4);
    // 0.5 must be reported as 1: a plain conversion of the float to an integer would cut it to 0.
    isp[3] = 0.5f;
    // The buffer shrinks from 33928 to 340 bytes here; the copy below takes its length from it and
    // would otherwise read past the end of isp.
    bytes.assign(isp.size() * 4, 0);
    std::memcpy(bytes.data(), isp.data(), bytes.size());
    SeedBlob(speaker, PKEY_MSY_Parameters_ISP, bytes);
    msy::IspRecord record{};
    ASSERT_EQ(GetAll_ISP(context.get(), record), 0u);
    EXPECT_EQ(record.Power, 1u);
}

}  // namespace
