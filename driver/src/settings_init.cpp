// The settings model's initialisation at bring-up: defaults, then every cached setting from the
// effect property stores as far as the device's generation goes, and one event-log entry with
// the capability words.
#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "common/capabilities.h"
#include "common/effect_keys.h"
#include "driver.h"
#include "event_log.h"
#include "fx_store.h"
#include "settings.h"
#include "settings_cache.h"
#include "settings_steps.h"
#include "testing.h"
#include "trace.h"

namespace {

// Guards g_init_override only; the model itself is under SettingsModelLock.
std::mutex g_override_lock;
std::function<DWORD(PDEVICE_CONTEXT)> g_init_override;

// Takes four values in the order generation, function, microphone generation, microphone function.
// LogCapabilities has to pass them in this order.
constexpr const WCHAR* kCapabilityFormat =
    u"    Genaration = 0x%X,     Function = 0x%X\nMicGenaration = 0x%X, MicFunction = 0x%X ";

void LogCapabilities(DWORD generation, DWORD function, DWORD mic_generation, DWORD mic_function) {
    WriteEventLog(1, 1, kCapabilityFormat, generation, function, mic_generation, mic_function);
}

// Every field back to its initial value, except those that outlive a new initialisation (the
// internal-speaker group, the sound-preset work area, the microphone preset, the function words
// and the level detector).
void ResetToDefaults(DEVICE_CONTEXT& c) {
    // Builds the new state aside: the values to keep are swapped into a fresh context, which then
    // replaces the whole of `c`. A new field that must survive initialisation needs a swap here,
    // or the final assignment resets it.
    const auto fresh = std::make_unique<DEVICE_CONTEXT>();
    std::swap(fresh->m_fParam_ISP, c.m_fParam_ISP);
    std::swap(fresh->m_dwLevel_ISP, c.m_dwLevel_ISP);
    std::swap(fresh->m_dwMode_ISP, c.m_dwMode_ISP);
    std::swap(fresh->m_fSSOPresetWork, c.m_fSSOPresetWork);
    std::swap(fresh->m_dwMICpreset, c.m_dwMICpreset);
    std::swap(fresh->m_fMICPreset, c.m_fMICPreset);
    std::swap(fresh->m_dwFunction, c.m_dwFunction);
    std::swap(fresh->m_dwFunctionMIC, c.m_dwFunctionMIC);
    std::swap(fresh->m_dwLevDet, c.m_dwLevDet);
    fresh->m_bOnOff_SP = 1;
    fresh->m_bOnOff_HP = 1;
    // GetGeneration changes this field only on success, so this default is what the event log
    // shows when no generation can be read.
    fresh->m_dwGeneration = MSY_GENERATION_DEFAULT;
    fresh->m_bSSOEnable = 1;
    c = *fresh;
}

// The destination's own size is the size requested, so changing a field's type or array length
// also changes how many bytes are asked of the store.
template <class Field>
DWORD ReadInto(const PROPERTYKEY& key, Field& field) {
    return ReadBlob(key, &field, sizeof field);
}
// The same read against the capture endpoint's store, where the microphone's settings are.
template <class Field>
DWORD ReadCaptureInto(const PROPERTYKEY& key, Field& field) {
    return ReadCaptureBlob(key, &field, sizeof field);
}

// The used slots among the 101 sound-preset names.
DWORD CountSoundPresets(PDEVICE_CONTEXT c) {
    // Counted afresh on each run. A failed read returns at once and leaves the count and the used
    // marks covering only the slots before it.
    c->m_dwSSOSettingCnt = 0;
    for (DWORD slot = 0; slot < kSoundPresetSlots; ++slot) {
        WCHAR name[msy::kSettingNameChars] = {};
        if (const DWORD result = GetSSOSettingStringInt(c, slot, name, msy::kSettingNameChars))
            return result;
        // An empty name marks a free slot. With names in slots 0, 3 and 7 only, those three marks
        // are 1 and the count ends at 3.
        c->m_bSSOSettingUsed[slot] = name[0] != 0;
        c->m_dwSSOSettingCnt += c->m_bSSOSettingUsed[slot];
    }
    return ERROR_SUCCESS;
}

// Gives GetHpMode the signature of a step. The value is dropped because ReadModel goes on to use
// m_HPMode.
DWORD RefreshHpMode(PDEVICE_CONTEXT c) {
    DWORD mode = 0;
    return GetHpMode(c, &mode);
}

const Step kSpeakerSteps[] = {
    {"GetPropMode_SP", GetPropMode_SP},
    {"GetPropLevel_SP", GetPropLevel_SP},
    {"GetOnOff_SP", GetOnOff_SP},
};


// The spot comes before the preset because GetSSOPreset loads the m_fSSOPreset entry that
// m_dwSSOSpot selects.
const Step kSoundPresetSteps[] = {
    {"GetSSOSpot", GetSSOSpot},
    {"GetSSOPreset", GetSSOPreset},
    {"GetSSOConfig", GetSSOConfig},
    {"GetFxPropertiesValue(SSOConfigParam)",
     [](PDEVICE_CONTEXT c) { return ReadInto(PKEY_MSY_SSOConfigParam, c->m_fSSOConfigParam); }},
    {"GetSSOSettingStringInt", CountSoundPresets},
};

const Step kOutputModeStep = {"GetHpMode", RefreshHpMode};

// Type and mode come before the presets that depend on them: GetHPPreset indexes by m_HPType, and
// GetPropPreset_HP takes the preset of the current mode.
const Step kHeadphoneSteps[] = {
    {"GetHPType", GetHPType},
    {"GetPropMode_HP", GetPropMode_HP},
    {"GetPropLevel_HP", GetPropLevel_HP},
    {"GetOnOff_HP", GetOnOff_HP},
    {"GetPropPreset_HP", GetPropPreset_HP},
    {"GetHPPreset", GetHPPreset},
};

// The mode has to be loaded before GetPropPreset_ISP, which picks the preset by it.
const Step kInternalSpeakerSteps[] = {
    {"GetPropMode_ISP", GetPropMode_ISP},
    {"GetPropScene_ISP", GetPropScene_ISP},
    {"GetOnOff_ISP", GetOnOff_ISP},
    {"GetPropPreset_ISP", GetPropPreset_ISP},
};

const Step kPlayerSteps[] = {
    {"GetLaunchedVelP", GetLaunchedVelP},     {"GetVelPMode_SP", GetVelPMode_SP},
    {"GetVelPLevel_SP", GetVelPLevel_SP},     {"GetVelPMode_HP", GetVelPMode_HP},
    {"GetVelPLevel_HP", GetVelPLevel_HP},     {"GetVelPMode_ISP", GetVelPMode_ISP},
    {"GetVelPScene_ISP", GetVelPScene_ISP},   {"GetPropSP_SyPower", GetPropSP_SyPower},
    {"GetPropHP_SyPower", GetPropHP_SyPower}, {"GetVelPSP_SyPower", GetVelPSP_SyPower},
    {"GetVelPHP_SyPower", GetVelPHP_SyPower},
};

// Loads the stored meeting state ahead of the auto-exit handling in ReadModel, so that a
// SetLaunched_MTG(c, 0) there is not overwritten by this read.
const Step kMeetingSteps[] = {
    {"GetFxPropertiesValue(LaunchedMeeting)",
     [](PDEVICE_CONTEXT c) { return ReadInto(PKEY_MSY_LaunchedMeeting, c->m_dwLaunched_MTG); }},
    {"GetFxPropertiesValue(VelP_HpMode)",
     [](PDEVICE_CONTEXT c) { return ReadInto(PKEY_MSY_VelP_HpMode, c->m_dwVelPHP_HP_Mode); }},
    {"GetFxPropertiesValue(MTGSP_Mode)",
     [](PDEVICE_CONTEXT c) { return ReadInto(PKEY_MSY_MTGSP_Mode, c->m_dwMode_MTGSP); }},
    {"GetVelPHP_HPType", GetVelPHP_HPType},
};

const Step kVolumeUniformStep = {
    "GetFxPropertiesValue(VolUniform)",
    [](PDEVICE_CONTEXT c) { return ReadInto(PKEY_MSY_MTGSP_VolUniform, c->m_dwVolUniform_MTG); }};

const Step kMicGenerationStep = {
    "GetFxCapturePropertiesValue(Generation)",
    [](PDEVICE_CONTEXT c) { return ReadCaptureInto(PKEY_MSY_Generation, c->m_dwMICGeneration); }};

const Step kMicFunctionStep = {
    "GetFxCapturePropertiesValue(Function)",
    [](PDEVICE_CONTEXT c) { return ReadCaptureInto(PKEY_MSY_Function, c->m_dwFunctionMIC); }};

const Step kLevelDetectorStep = {
    "GetFxCapturePropertiesValue(LevDet)",
    [](PDEVICE_CONTEXT c) { return ReadCaptureInto(PKEY_KWT_MTGMIC_LevDet, c->m_dwLevDet); }};

// The reads from the speaker group on, as far as the generation goes. Ends early with success
// (and no event-log entry) when the speaker function word cannot be read.
DWORD ReadModel(PDEVICE_CONTEXT c, bool* log) {
    *log = true;
    if (const DWORD result = ReadWord(PKEY_MSY_SyPower_SP, &c->m_bIsDefault)) {
        Trace("Init_GetFxPropertiesValue(IsDefault)_Failed. hr = 0x%08x",
              static_cast<unsigned>(result));
        return result;
    }
    if (const DWORD result = RunSteps("Init", c, kSpeakerSteps)) return result;
    // The flat default is in force exactly while the speaker effect is off: m_bOnOff_SP 0 gives 1,
    // any other value gives 0. This has to follow the speaker steps, which load the on/off state,
    // and precede the preset step.
    c->m_bIsDefault = c->m_bOnOff_SP == 0 ? 1 : 0;
    if (const DWORD result = RunSteps("Init", c, {kSpeakerPresetStep})) return result;

    if (c->m_dwGeneration >= MSY_GENERATION_SOUND_PRESETS)
        if (const DWORD result = RunSteps("Init", c, kSoundPresetSteps)) return result;

    if (const DWORD result = RunSteps("Init", c, {kOutputModeStep})) return result;
    // Only the active output's group is loaded. In internal-speaker mode the fields that only the
    // headphone steps fill keep the values ResetToDefaults gave them.
    const std::span<const Step> output =
        c->m_HPMode == 0 ? std::span<const Step>(kHeadphoneSteps) : kInternalSpeakerSteps;
    if (const DWORD result = RunSteps("Init", c, output)) return result;
    // A generation without meetings is complete here. `log` is still true, so InitModel writes the
    // event-log entry for it.
    if (c->m_dwGeneration < MSY_GENERATION_MEETING) return ERROR_SUCCESS;

    if (const DWORD result = RunSteps("Init", c, kPlayerSteps)) return result;
    if (const DWORD result = RunSteps("Init", c, kMeetingSteps)) return result;
    DWORD auto_exit = 0;
    if (const DWORD result = GetAutoExit_MTG(c, &auto_exit)) {
        Trace("Init_GetAutoExit_MTG_Failed.");
        return result;
    }
    if (auto_exit) {
        // Leaving meeting mode is best effort: a device that cannot store it still comes up.
        if (const DWORD result = SetLaunched_MTG(c, 0))
            Trace("Init_SetLaunched_MTG_Failed. hr = 0x%08x", static_cast<unsigned>(result));
    }
    // An equality test, not a lower bound: this single generation has meetings but no function
    // words, while later ones go on.
    if (c->m_dwGeneration == MSY_GENERATION_NO_FUNCTION_WORDS) return ERROR_SUCCESS;

    // An unreadable function word is not an error for the caller, but the microphone reads below
    // are skipped too. Clearing `log` tells InitModel to leave out the event-log entry.
    if (ReadInto(PKEY_MSY_Function, c->m_dwFunction) != ERROR_SUCCESS) {
        Trace("GetFunction_Mode_Failed.");
        *log = false;
        return ERROR_SUCCESS;
    }
    if (c->m_dwFunction & MSY_FUNCTION_VOLUME_UNIFORM)
        if (const DWORD result = RunSteps("Init", c, {kVolumeUniformStep})) return result;
    if (const DWORD result = RunSteps("Init", c, {kMicGenerationStep})) return result;
    // Below microphone generation 2 neither the function word nor the level detector is read, so
    // m_dwFunctionMIC keeps the value it had before this initialisation.
    if (c->m_dwMICGeneration < 2) return ERROR_SUCCESS;

    if (const DWORD result = RunSteps("Init", c, {kMicFunctionStep})) return result;
    if (c->m_dwFunctionMIC & MSY_FUNCTION_MIC_AUTO_MUTE)
        if (const DWORD result = RunSteps("Init", c, {kLevelDetectorStep})) return result;
    if (c->m_dwFunctionMIC & MSY_FUNCTION_MIC_BEAMFORMING) {
        Trace("AutoExit = %d.", static_cast<int>(auto_exit));
        // The result is only traced, so a failure here does not fail the initialisation.
        if (auto_exit) Trace("SetKeyCancel_MTG = %d.", static_cast<int>(SetKeyCancel_MTG(c, 0)));
    }
    return ERROR_SUCCESS;
}

DWORD InitModel(PDEVICE_CONTEXT c) {
    Trace("Init_In.");
    if (!c) return ERROR_BAD_ARGUMENTS;
    // Held for the whole reload, since the cache refreshers expect their caller to hold it. The
    // mutex is recursive, so code called from here may take it again on the same thread.
    std::lock_guard lock(SettingsModelLock());
    ResetToDefaults(*c);
    // Nothing else is read without a generation, since it decides which stores' settings apply.
    // The entry is logged with zeros for the words that were not read.
    if (GetGeneration(c) != ERROR_SUCCESS) {
        Trace("No Generation ID.");
        c->m_bSSOEnable = 0;
        LogCapabilities(c->m_dwGeneration, 0, 0, 0);
        return ERROR_INVALID_ACCESS;
    }
    g_dwSavedGeneration = c->m_dwGeneration;
    bool log = true;
    // A failed step leaves the model partly loaded: what was read stays, the rest keeps its
    // defaults or earlier values, and no event-log entry is written.
    if (const DWORD result = ReadModel(c, &log)) return result;
    if (!log) return ERROR_SUCCESS;
    LogCapabilities(c->m_dwGeneration, c->m_dwFunction, c->m_dwMICGeneration, c->m_dwFunctionMIC);
    Trace("Init_End.");
    return ERROR_SUCCESS;
}

}  // namespace

// Passing an empty function restores the real initialisation, because Init tests the override for
// a target.
void driver_testing::SetInitOverride(std::function<DWORD(PDEVICE_CONTEXT)> init) {
    std::lock_guard lock(g_override_lock);
    g_init_override = std::move(init);
}

DWORD Init(PDEVICE_CONTEXT context) {
    std::function<DWORD(PDEVICE_CONTEXT)> init;
    {
        // Copies the override so that it runs with the lock released. It may then call
        // SetInitOverride itself without deadlocking on this non-recursive mutex.
        std::lock_guard lock(g_override_lock);
        init = g_init_override;
    }
    if (!init) return InitModel(context);
    const DWORD result = init(context);
    // An override that reports success must have been given a valid context with m_dwGeneration
    // set, because it is read here.
    if (result == ERROR_SUCCESS)
        g_dwSavedGeneration = context->m_dwGeneration;  // as the real one does
    return result;
}
