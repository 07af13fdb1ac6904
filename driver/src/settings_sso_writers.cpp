// The sound-preset (SSO) writers: named settings in the slots 1 to 100, the unnamed work preset,
// the measurement configuration, the current setting and the preset effect's switch.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/capabilities.h"
#include "common/effect_keys.h"
#include "fx_params.h"
#include "fx_store.h"
#include "settings.h"
#include "settings_cache.h"
#include "settings_steps.h"
#include "trace.h"

namespace {

// Saves sound-preset settings to the effect property store, then reloads what depends on them and
// applies the result to the speaker effect. The writers share the preset, configuration and slot
// fields of the device context and hold SettingsModelLock while changing them. Follow-up work is a
// list of Step values that RunSteps executes in order, ending at the first failure, so the
// position of a step in its list matters. Saving a named preset also turns on the DEQ effect
// through SetDEQEffect.
constexpr DWORD kPresetBytes = msy::kPresetFloats * sizeof(float);
constexpr DWORD kFirstNamedSlot = 1;
// Of the inFade values 0 none, 1 switch and 2 fade, this picks the fade.
constexpr DWORD kSsoFade = 2;
// The longest name the slot-name reader can hand back with its terminator.
constexpr std::size_t kNameChars = msy::kSettingNameChars - 1;

// Traces success only; a failure goes back to RunSteps, which traces it under the running
// operation's name.
DWORD GetSSOPresetWork(PDEVICE_CONTEXT c) {
    Trace("GetSSOPresetWork_In.");
    const DWORD result = ReadBlob(PKEY_MSY_SSOPresetWork, c->m_fSSOPresetWork, kPresetBytes);
    if (result == ERROR_SUCCESS)
        Trace("GetSSOPresetWork_GetFxPropertiesValue(m_fSSOPresetWork)_Succeeded.");
    return result;
}

const Step kSpot{"GetSSOSpot", GetSSOSpot};
const Step kPreset{"GetSSOPreset", GetSSOPreset};
const Step kWorkPreset{"GetSSOPresetWork", GetSSOPresetWork};
const Step kConfig{"GetSSOConfig", GetSSOConfig};
// Step::run takes just the context, so the lambda binds the fade argument.
const Step kApply{"Apply_SP", [](PDEVICE_CONTEXT c) { return Apply_SP(c, kSsoFade); }};

// The record's name up to its terminator, at most the length a slot name can take.
std::u16string_view RecordName(const msy::SoundPresetRecord& r) {
    // A name that fills the field without a terminator ends at kNameChars, which keeps the search
    // inside that limit and leaves room for a terminator when the name is stored.
    const WCHAR* end = std::find(r.Name, r.Name + kNameChars, u'\0');
    return {r.Name, static_cast<std::size_t>(end - r.Name)};
}

// Stores the preset under its name: the slot that has the name, else the lowest free one.
DWORD StoreNamedPreset(PDEVICE_CONTEXT c, const msy::SoundPresetRecord& r,
                       std::u16string_view name) {
    DWORD slot = 0, free_slot = 0;  // 0: none (slot 0 is never named)
    // A match ends the search and wins over an earlier gap. With slot 1 "A", slot 2 empty and slot
    // 3 "B", storing "B" overwrites slot 3, while storing "C" takes slot 2.
    for (DWORD s = kFirstNamedSlot; s < kSoundPresetSlots && slot == 0; ++s) {
        WCHAR stored[msy::kSettingNameChars];
        // A failed read ends the save instead of counting the slot as free, since the slot may
        // hold a name.
        if (const DWORD e = GetSSOSettingStringInt(c, s, stored, msy::kSettingNameChars)) {
            Trace("SetAllSSO_strRegKeySSOPresetName_Failed.");
            return e;
        }
        if (std::u16string_view(stored) == name)
            slot = s;
        else if (stored[0] == 0 && free_slot == 0)
            free_slot = s;
    }
    if (slot == 0) {
        if (free_slot == 0) {
            Trace("SetAllSSO_strRegKeySSOPresetName(iNum >= NUMSSOSPOT)_Failed.");
            return ERROR_INVALID_PARAMETER;
        }
        slot = free_slot;
    }
    std::memcpy(c->m_fSSOPreset, r.Parameters, kPresetBytes);
    // The parameters go in before the name. If the name write then fails on a free slot, that slot
    // still has no name and the next search can pick it again.
    if (const DWORD e = WriteBlob(PKEY_MSY_SSOPreset(slot), c->m_fSSOPreset, kPresetBytes)) {
        Trace("SetAllSSO_strRegKeySSOPreset_Failed.");
        return e;
    }
    // Zero filling supplies the terminator and clears the tail, because the whole fixed-size
    // buffer is written.
    WCHAR stored_name[msy::kSettingNameChars] = {};
    std::copy(name.begin(), name.end(), stored_name);
    const PROPERTYKEY name_key = PKEY_MSY_SSOSettingString(slot);
    if (const DWORD e = SetFxPropertiesValue(&name_key, stored_name, sizeof stored_name, REG_SZ)) {
        Trace("SetAllSSO_strRegKeySSOPresetName(write)_Failed.");
        return e;
    }
    // Overwriting a slot already in use must not raise the count.
    if (!c->m_bSSOSettingUsed[slot]) {
        c->m_bSSOSettingUsed[slot] = 1;
        c->m_dwSSOSettingCnt = std::min<DWORD>(c->m_dwSSOSettingCnt + 1, kSoundPresetSlots);
    }
    // SetDEQEffect locks SettingsModelLock again while SetAll_SSO holds it, so that lock must
    // allow re-entry by the same thread.
    return RunSteps(
        "SetAllSSO", c,
        {{"SetDEQEffect", [](PDEVICE_CONTEXT c) { return SetDEQEffect(c, 1, kSsoFade); }}});
}

}  // namespace

// An empty name selects the work preset. Storing under a name does not write PKEY_MSY_SSOSpot;
// SetSSOSettingNo does that.
DWORD SetAll_SSO(PDEVICE_CONTEXT c, const msy::SoundPresetRecord& r) {
    if (const DWORD e = Enter("SetAllSSO", c)) return e;
    std::lock_guard lock(SettingsModelLock());
    const std::u16string_view name = RecordName(r);
    if (!name.empty()) {
        Trace("!!!SetAllSSO inParams->SettingString != NULL.");
        if (const DWORD e = StoreNamedPreset(c, r, name)) return e;
    } else {
        Trace("!!!SetAllSSO inParams->SettingString == NULL.");
        std::memcpy(c->m_fSSOPresetWork, r.Parameters, kPresetBytes);
        if (const DWORD e = WriteBlob(PKEY_MSY_SSOPresetWork, c->m_fSSOPresetWork, kPresetBytes)) {
            Trace("SetAllSSO_SetFxPropertiesValue(m_fSSOPresetWork)_Failed.");
            return e;
        }
    }
    // The reloads come before the work preset is copied into m_fSSOPreset, so that kPreset cannot
    // replace the copy before kApply runs.
    if (const DWORD e =
            RunSteps("SetAllSSO", c, {kSpeakerLevelsStep, kSpeakerPresetStep, kSpot, kPreset, kWorkPreset}))
        return e;
    // The unnamed preset is applied without becoming a stored setting.
    if (name.empty())
        std::copy(std::begin(c->m_fSSOPresetWork), std::end(c->m_fSSOPresetWork), c->m_fSSOPreset);
    return RunSteps("SetAllSSO", c, {kConfig, kApply});
}

DWORD SetSSOConfig(PDEVICE_CONTEXT c, const msy::PresetConfigRecord& r) {
    if (const DWORD e = Enter("SetAllSSOConfig", c)) return e;
    // The record is copied as raw bytes, so its size has to equal that of the model's array.
    static_assert(sizeof r == sizeof c->m_fSSOConfig);
    std::lock_guard lock(SettingsModelLock());
    std::memcpy(c->m_fSSOConfig, &r, sizeof r);
    if (const DWORD e = WriteBlob(PKEY_MSY_SSOConfig, c->m_fSSOConfig, sizeof c->m_fSSOConfig)) {
        Trace("SetAllSSOConfig_SetFxPropertiesValue(m_fSSOConfig)_Failed.");
        return e;
    }
    return RunSteps("SetAllSSOConfig", c,
                    {kSpeakerLevelsStep, kSpeakerPresetStep, kSpot, kPreset, kConfig, kApply});
}

DWORD SetSSOSettingNo(PDEVICE_CONTEXT c, DWORD number) {
    if (const DWORD e = Enter("SetSSOSettingNo", c)) return e;
    std::lock_guard lock(SettingsModelLock());
    // The range check comes first, so FindSSOSlot sees only numbers below kSoundPresetSlots. The
    // slot it returns is what gets stored, not the number passed in.
    const int slot = number < kSoundPresetSlots ? FindSSOSlot(c, number) : -1;
    if (slot < 0) {
        Trace("SetSSOSettingNo_SSOSpot_Failed.");
        return ERROR_INVALID_PARAMETER;
    }
    c->m_dwSSOSpot = static_cast<DWORD>(slot);
    if (const DWORD e = WriteWord(PKEY_MSY_SSOSpot, c->m_dwSSOSpot)) {
        Trace("SetSSOSettingNo_SetFxPropertiesValue(m_dwSSOSpot)_Failed.");
        return e;
    }
    // kPreset is not in this list because RunSteps would end the operation on its failure.
    if (const DWORD e = RunSteps("SetSSOSettingNo", c, {kSpeakerLevelsStep, kSpeakerPresetStep, kSpot})) return e;
    // A preset that cannot be reloaded leaves the model's copy in force.
    if (GetSSOPreset(c) != ERROR_SUCCESS) Trace("SetSSOSettingNo_GetSSOPreset_Failed.");
    return RunSteps("SetSSOSettingNo", c, {kConfig, kApply});
}

DWORD SetDEQEffect(PDEVICE_CONTEXT c, DWORD onoff, DWORD fade) {
    if (const DWORD e = Enter("SetDEQEffect", c)) return e;
    std::lock_guard lock(SettingsModelLock());
    // The word is written before the parameters are set, as onoff is not passed to the calls
    // below. It stays stored even if they fail.
    if (const DWORD e = WriteWord(PKEY_MSY_DEQEffect, onoff)) {
        Trace("SetSSOPower_SetFxPropertiesValue(inOnOff)_Failed.");
        Trace("SetDEQEffect_SetSSOPower_Failed.");
        return e;
    }
    // Older generations only store the word; the sound-preset generation and later ones each have
    // their own parameter call.
    if (c->m_dwGeneration < MSY_GENERATION_SOUND_PRESETS) return ERROR_SUCCESS;
    const DWORD result = c->m_dwGeneration == MSY_GENERATION_SOUND_PRESETS
                             ? SetParameters_SPSSO_Effect(c, fade)
                             : SetParameters_SPSSO_Effect_GEN8(c, fade);
    if (result != ERROR_SUCCESS) Trace("SetDEQEffect_SetParameters_Effect_Failed.");
    return result;
}
