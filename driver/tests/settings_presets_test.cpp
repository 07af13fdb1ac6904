// Sound-preset numbering, lookup and deletion on the simulated machine.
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
#include "fx_store.h"
#include "settings.h"
#include "settings_cache.h"
#include "testing.h"
#include "win32/test_support.h"

namespace {

using effect_seed::Add;
using effect_seed::Seed;
using effect_seed::SeedBlob;
using effect_seed::SeedText;

// Tests how sound presets are numbered, found by name and deleted, on a machine with one speaker
// endpoint. A preset lives in a fixed slot, while callers use a setting number, which is its
// position among the used slots. The used flags and count sit in the context, and the names and
// 260-byte blocks in the speaker's effect store; Use fills both sides so that they agree. Block
// reads a slot back from the store, past the functions under test.
class SoundPresets : public effect_seed::SpeakerMachine {
protected:
    std::unique_ptr<DEVICE_CONTEXT> context = std::make_unique<DEVICE_CONTEXT>();

    void SetUp() override {
        SpeakerMachine::SetUp();
        // Every slot starts with a stored empty name, which is what marks it as free in a lookup
        // by name.
        for (DWORD slot = 0; slot < kSoundPresetSlots; ++slot) SeedText(speaker, PKEY_MSY_SSOSettingString(slot), u"");
    }

    // Call it once per slot: the count goes up on each call, even if the slot is already in use.
    void Use(DWORD slot, std::u16string name) {
        SeedText(speaker, PKEY_MSY_SSOSettingString(slot), name);
        std::vector<BYTE> block(260);
        // The pattern differs from slot to slot and wraps at 256: in slot 7, byte 0 is 7 and byte
        // 255 is 6.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<BYTE>(slot + i);
        SeedBlob(speaker, PKEY_MSY_SSOPreset(slot), block);
        context->m_bSSOSettingUsed[slot] = 1;
        ++context->m_dwSSOSettingCnt;
    }
    std::vector<BYTE> Block(DWORD slot) {
        // If the store holds no blob, the 0xEE filler is returned and matches neither a seeded nor
        // a cleared block.
        std::vector<BYTE> block(260, 0xEE);
        const auto key = PKEY_MSY_SSOPreset(slot);
        PROPVARIANT pv;
        PropVariantInit(&pv);
        EXPECT_EQ(win32::audio::read_effect(speaker, key, &pv), S_OK);
        if (pv.vt == VT_BLOB) block.assign(pv.blob.pBlobData, pv.blob.pBlobData + pv.blob.cbSize);
        PropVariantClear(&pv);
        return block;
    }
};

TEST_F(SoundPresets, SettingNumbersCountTheUsedSlots) {
    Use(0, u"Flat");
    Use(3, u"Rock");
    Use(40, u"Talk");
    Use(100, u"Last");
    struct Case { DWORD number; int slot; };
    // With slots 0, 3, 40 and 100 in use, number 2 is slot 40, and number 4 has no slot.
    for (const Case c : {Case{0, 0}, {1, 3}, {2, 40}, {3, 100}, {4, -1}, {0xFFFFFFFF, -1}})
        EXPECT_EQ(FindSSOSlot(context.get(), c.number), c.slot) << c.number;
    struct Spot { DWORD spot, number; };
    // The number is the count of used slots up to the spot, minus one. Spot 39 has slots 0 and 3
    // below it, giving 1; spot 5000 has all four, giving 3.
    for (const Spot s : {Spot{0, 0}, {2, 0}, {3, 1}, {39, 1}, {40, 2}, {100, 3}, {5000, 3}}) {
        Seed(speaker, PKEY_MSY_SSOSpot, s.spot);
        DWORD number = 77;
        ASSERT_EQ(GetSSOSettingNo(context.get(), &number), 0u);
        EXPECT_EQ(number, s.number) << s.spot;
    }
    // With slot 0 released, no used slot lies at or below spot 2, so zero minus one wraps to
    // 0xFFFFFFFF while the call still succeeds.
    context->m_bSSOSettingUsed[0] = 0;
    Seed(speaker, PKEY_MSY_SSOSpot, 2);
    DWORD number = 0;
    ASSERT_EQ(GetSSOSettingNo(context.get(), &number), 0u);
    EXPECT_EQ(number, 0xFFFFFFFFu);
}

TEST_F(SoundPresets, NamesAndBlocksByNumberAndName) {
    Use(0, u"Flat");
    Use(7, u"Jazz");
    WCHAR name[65];
    ASSERT_EQ(GetSSOSettingString(context.get(), 1, name, 65), 0u);
    EXPECT_EQ(std::u16string(name), u"Jazz");
    EXPECT_EQ(GetSSOSettingString(context.get(), 2, name, 65), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetSSOSettingString(context.get(), 101, name, 65), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // "Jazz" needs five characters with its terminator.
    EXPECT_EQ(GetSSOSettingString(context.get(), 1, name, 4), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    float block[msy::kPresetFloats];
    ASSERT_EQ(GetAll_SSO(context.get(), u"Jazz", block), 0u);
    EXPECT_EQ(std::memcmp(block, Block(7).data(), 260), 0);
    EXPECT_EQ(GetAll_SSO(context.get(), u"Flat", block), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));  // slot 0 is not searched
    EXPECT_EQ(GetAll_SSO(context.get(), nullptr, block), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    // Slots 0 and 7 are taken, so slot 1 is the first one whose name matches the empty text.
    SeedBlob(speaker, PKEY_MSY_SSOPreset(1), std::vector<BYTE>(260, 0x11));
    ASSERT_EQ(GetAll_SSO(context.get(), u"", block), 0u);  // the first free slot
    EXPECT_EQ(reinterpret_cast<BYTE*>(block)[259], 0x11);
}

TEST_F(SoundPresets, DeletingASlotClearsItsWholeBlockAndItsName) {
    Use(0, u"Flat");
    Use(5, u"Rock");
    Use(9, u"Talk");
    context->m_dwSSOSpot = 9;
    ASSERT_EQ(DeleteSSOSetting(context.get(), 1), 0u);  // not the current one: nothing else is called
    EXPECT_EQ(Block(5), std::vector<BYTE>(260, 0));
    WCHAR name[65] = {u'x'};
    EXPECT_EQ(context->m_bSSOSettingUsed[5], 0u);
    EXPECT_EQ(context->m_dwSSOSettingCnt, 2u);
    // Numbers close up after a deletion: slot 9 was setting 2 and is now setting 1.
    ASSERT_EQ(GetSSOSettingString(context.get(), 1, name, 65), 0u);
    EXPECT_EQ(std::u16string(name), u"Talk");
    // Setting 0 cannot be deleted, and only settings 0 and 1 remain, so 2 is out of range too.
    for (DWORD number : {0u, 2u, 101u})
        EXPECT_EQ(DeleteSSOSetting(context.get(), number), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << number;
    EXPECT_EQ(context->m_dwSSOSettingCnt, 2u);
    // Deleting the current one with only setting 0 left selects setting 0 (the speaker model
    // is not stored on this machine, so the reload after the selection fails).
    EXPECT_NE(DeleteSSOSetting(context.get(), 1), 0u);
    EXPECT_EQ(Block(9), std::vector<BYTE>(260, 0));
    // The failed reload undoes nothing: the block is cleared, and both the context and the store
    // already point to slot 0.
    EXPECT_EQ(context->m_dwSSOSpot, 0u);
    DWORD spot = 0xFF;
    EXPECT_EQ(ReadWord(PKEY_MSY_SSOSpot, &spot), 0u);
    EXPECT_EQ(spot, 0u);
}

}  // namespace
