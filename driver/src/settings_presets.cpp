// Sound-preset settings: clients number them by their order among the used slots.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "common/effect_keys.h"
#include "fx_store.h"
#include "settings.h"
#include "settings_cache.h"
#include "trace.h"

namespace {

// Bytes in one preset block. GetSSOPreset and GetAll_SSO read this span and DeleteSSOSetting
// clears it, so all three follow a change of kPresetFloats together.
constexpr DWORD kPresetBlockBytes = msy::kPresetFloats * sizeof(float);

}  // namespace

// Takes a slot index, not a client's number. The name is emptied before the slot check, so a bad
// slot or a failed read leaves an empty text and not the buffer's old contents.
DWORD GetSSOSettingStringInt(PDEVICE_CONTEXT, DWORD slot, WCHAR* name, std::size_t chars) {
    if (!name || chars == 0) return ERROR_BAD_ARGUMENTS;
    name[0] = 0;
    if (slot >= kSoundPresetSlots) return ERROR_INVALID_PARAMETER;
    // The minimum is taken before the narrowing, so a huge `chars` cannot wrap to a small DWORD.
    DWORD size = static_cast<DWORD>(std::min(chars, msy::kSettingNameChars));
    const auto key = PKEY_MSY_SSOSettingString(slot);
    const DWORD result = GetFxPropertiesValue(&key, name, &size);
    if (result != ERROR_SUCCESS) name[0] = 0;
    return result;
}

DWORD GetSSOSpot(PDEVICE_CONTEXT c) { return ReadBlob(PKEY_MSY_SSOSpot, &c->m_dwSSOSpot, sizeof c->m_dwSSOSpot); }

// Reads the block of the slot in m_dwSSOSpot, so GetSSOSpot has to run first when the stored slot
// may have changed. That word comes from the store as it is, hence the range check before it
// selects a key.
DWORD GetSSOPreset(PDEVICE_CONTEXT c) {
    if (c->m_dwSSOSpot >= kSoundPresetSlots) return ERROR_INVALID_PARAMETER;
    return ReadBlob(PKEY_MSY_SSOPreset(c->m_dwSSOSpot), c->m_fSSOPreset, kPresetBlockBytes);
}

DWORD GetSSOConfig(PDEVICE_CONTEXT c) { return ReadBlob(PKEY_MSY_SSOConfig, c->m_fSSOConfig, sizeof c->m_fSSOConfig); }

// Turns a client's number into a slot. The count rises only on used slots: with just slots 0 and 2
// used, number 1 gives slot 2 and number 2 gives -1.
int FindSSOSlot(PDEVICE_CONTEXT context, DWORD number) {
    DWORD used = 0;
    for (DWORD slot = 0; slot < kSoundPresetSlots; ++slot)
        if (context->m_bSSOSettingUsed[slot] && used++ == number) return static_cast<int>(slot);
    return -1;
}

// The reverse of FindSSOSlot: counts the used slots up to the current one, after refreshing that
// slot from the store.
DWORD GetSSOSettingNo(PDEVICE_CONTEXT context, DWORD* number) {
    Trace("GetSSOSettingNo_In.");
    if (!context || !number) return ERROR_BAD_ARGUMENTS;
    std::lock_guard lock(SettingsModelLock());
    if (const DWORD result = GetSSOSpot(context)) {
        Trace("GetSSOSettingNo_GetSSOSpot_Failed. hr = 0x%08x", result);
        return result;
    }
    // A stored slot past the end counts as the last one, which keeps the loop inside
    // m_bSSOSettingUsed.
    const DWORD last = std::min<DWORD>(context->m_dwSSOSpot, kSoundPresetSlots - 1);
    DWORD used = 0;
    // With slots 0 and 2 used and slot 2 current, the count is 2 and the number 1.
    for (DWORD slot = 0; slot <= last; ++slot) used += context->m_bSSOSettingUsed[slot] != 0;
    *number = used - 1;  // no used slot up to the current one: 0xFFFFFFFF
    return ERROR_SUCCESS;
}

DWORD GetSSOSettingString(PDEVICE_CONTEXT context, DWORD number, WCHAR* name, std::size_t chars) {
    Trace("GetSSOSettingString_In.");
    if (!context || !name || chars == 0) return ERROR_BAD_ARGUMENTS;
    std::lock_guard lock(SettingsModelLock());
    const int slot = number < kSoundPresetSlots ? FindSSOSlot(context, number) : -1;
    if (slot < 0) {
        Trace("GetSSOSettingString_SSOSpot_Failed.");
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD result = GetSSOSettingStringInt(context, static_cast<DWORD>(slot), name, chars);
    if (result != ERROR_SUCCESS) Trace("GetSSOSettingString_GetFxPropertiesValue_Failed. hr = 0x%08x", result);
    return result;
}

// Looks a preset up by its stored name and returns its block. Slot 0 is not searched, the first
// match wins, and a name that cannot be read ends the search even if a later slot would match.
DWORD GetAll_SSO(PDEVICE_CONTEXT context, const WCHAR* name, float out[msy::kPresetFloats]) {
    Trace("GetAllSSO_In.");
    if (!context || !name || !out) return ERROR_BAD_ARGUMENTS;
    // Stops at the terminator or after kSettingNameChars characters, so a longer name is compared
    // by its first kSettingNameChars characters.
    const std::u16string_view wanted(name, std::find(name, name + msy::kSettingNameChars, u'\0') - name);
    WCHAR stored[msy::kSettingNameChars];
    for (DWORD slot = 1; slot < kSoundPresetSlots; ++slot) {
        if (const DWORD result = GetSSOSettingStringInt(context, slot, stored, msy::kSettingNameChars)) {
            Trace("GetAllSSO_strRegKeySSOPresetName_Failed.");
            return result;
        }
        if (wanted != std::u16string_view(stored)) continue;
        const DWORD result = ReadBlob(PKEY_MSY_SSOPreset(slot), out, kPresetBlockBytes);
        if (result != ERROR_SUCCESS) Trace("GetAllSSO_strRegKeySSOPreset_Failed.");
        return result;
    }
    return ERROR_BAD_ARGUMENTS;
}

// Clears the stored name and block first and changes the model only after both writes succeeded.
// Number 0, the first used slot, cannot be deleted.
DWORD DeleteSSOSetting(PDEVICE_CONTEXT context, DWORD number) {
    Trace("DeleteSSOSetting_In.");
    if (!context) return ERROR_BAD_ARGUMENTS;
    // Held across the SetSSOSettingNo and SetDEQEffect calls below; the mutex is recursive, so
    // this thread may take it again.
    std::lock_guard lock(SettingsModelLock());
    const int found = number >= 1 && number < kSoundPresetSlots ? FindSSOSlot(context, number) : -1;
    if (found < 0) {
        Trace("DeleteSSOSetting_SSOSpot_Failed.");
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD slot = static_cast<DWORD>(found);
    const WCHAR empty[msy::kSettingNameChars] = {};
    const auto name_key = PKEY_MSY_SSOSettingString(slot);
    if (const DWORD result = SetFxPropertiesValue(&name_key, empty, sizeof empty, REG_SZ)) return result;
    // The whole block goes, so that nothing of the deleted preset reads back.
    const BYTE zeros[kPresetBlockBytes] = {};
    if (const DWORD result = WriteBlob(PKEY_MSY_SSOPreset(slot), zeros, sizeof zeros)) return result;
    context->m_bSSOSettingUsed[slot] = 0;
    if (context->m_dwSSOSettingCnt) --context->m_dwSSOSettingCnt;
    // Only the loss of the current preset calls for a new choice: number 1 while two or more
    // remain, else number 0 followed by SetDEQEffect.
    if (slot != context->m_dwSSOSpot) return ERROR_SUCCESS;
    if (context->m_dwSSOSettingCnt >= 2) return SetSSOSettingNo(context, 1);
    const DWORD result = SetSSOSettingNo(context, 0);
    return result == ERROR_SUCCESS ? SetDEQEffect(context, 0, 2) : result;
}
