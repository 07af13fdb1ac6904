// The meeting writers: launching and ending a meeting, the meeting mode and its presets, the
// noise-suppression level with the beamforming block it selects, and the media player's launch
// state, which switches the driver between its own settings and the player's copy.
//
// The model lock is held only around the model's own fields: the writers that these call
// (speaker records, applies, the output switch) take it themselves and let it go while they pause.
#include <windows.h>

#include <mutex>
#include <vector>

#include "common/capabilities.h"
#include "common/effect_keys.h"
#include "dispatch.h"
#include "fx_store.h"
#include "hp_mode.h"
#include "settings.h"
#include "settings_cache.h"
#include "settings_steps.h"
#include "trace.h"

namespace {

// Stores what a meeting or the player changes and then brings the effects into line with it. The
// launch writers record their word first; a start applies the meeting presets, an end puts the
// speaker record and the output mode back. The mode writers and the level writer end in
// UpdateNsParam, which reads level, mode and launch word from the stores and not from the model,
// so those words must be written before it runs. Starting a meeting passes through SetALL_SP_MTG
// and so refreshes the beamforming block too.
constexpr DWORD kFollowUpFailed = 0xC00000E5;  // STATUS_INTERNAL_ERROR, as the launch writers report it
constexpr DWORD kLaunchWords = 2;              // 0 not launched, 1 launched
constexpr DWORD kMeetingModes = 4;             // single, multi, and both with room correction
constexpr DWORD kNsLevels = 3;                 // low, middle, high
constexpr DWORD kNsPresetMaxBytes = 32639;
constexpr DWORD kMicPresetOff = 5, kMicPresetBgm = 3, kMicPresetVoice = 4;

using ModelGuard = std::lock_guard<std::recursive_mutex>;

// Older generations still get the launch word stored, but the launch writers then return success
// without touching speaker or output.
bool Meetings(const DEVICE_CONTEXT& c) { return c.m_dwGeneration >= MSY_GENERATION_MEETING; }

// Refuses a value that later picks a key or a preset by index.
bool InRange(const char* name, DWORD value, DWORD limit) {
    // The limit is exclusive: kMeetingModes, 4, admits 0 to 3. The type is unsigned, so a caller's
    // -1 arrives as a huge number and is refused.
    if (value < limit) return true;
    Trace("%s_inParams_Failed. %u out of range.", name, static_cast<unsigned>(value));
    return false;
}

// The speaker record of the settings in force (the player's while it is launched), faded in.
DWORD RestoreSpeaker(PDEVICE_CONTEXT c) {
    msy::SpeakerRecord record;
    {
        // The record is copied inside this block and applied outside it. The mutex is recursive,
        // so a caller that still held it would keep it locked through SetAll_SP's pauses; call
        // this function without the lock.
        ModelGuard lock(SettingsModelLock());
        record = BankSpeakerRecord(*c);
    }
    record.inFade = 2;
    // Whatever code SetAll_SP returns, the caller sees only kFollowUpFailed.
    return SetAll_SP(c, record) == ERROR_SUCCESS ? ERROR_SUCCESS : kFollowUpFailed;
}

// The output mode and headphone type of the settings in force.
void SwitchOutputBack(PDEVICE_CONTEXT c) {
    DWORD mode, type;
    {
        ModelGuard lock(SettingsModelLock());
        // Mode and type are read under one lock with one test of the launch field, so the pair
        // cannot mix the driver's settings with the player's.
        const bool player = c->m_dwLaunched_VelP != 0;
        mode = player ? c->m_dwVelPHP_HP_Mode : c->m_HPMode;
        type = player ? c->m_dwVelPHP_HPType : c->m_HPType;
    }
    SetHpMode(c, mode, type, 1);  // its result is not reported
}

// The meeting speaker preset of the current meeting mode, then the meeting headphone preset.
DWORD ApplyMeetingPresets(PDEVICE_CONTEXT c) {
    DWORD mode;
    {
        ModelGuard lock(SettingsModelLock());
        mode = c->m_dwMode_MTGSP;
    }
    // SetALL_SP_MTG stores the same mode again and refreshes the beamforming block. If it fails,
    // the headphone preset is not tried.
    if (SetALL_SP_MTG(c, mode) != ERROR_SUCCESS || SetALL_HP_MTG(c, 0) != ERROR_SUCCESS) return kFollowUpFailed;
    return ERROR_SUCCESS;
}

// Stores and writes the launch word; the field changes only when the write succeeded.
DWORD StoreLaunch(PDEVICE_CONTEXT c, DWORD launch, const char* failure) {
    // The lock spans the write and the field, so two launches cannot interleave and leave the
    // store and the model with different words.
    ModelGuard lock(SettingsModelLock());
    if (const DWORD s = WriteWord(PKEY_MSY_LaunchedMeeting, launch)) {
        Trace("%s", failure);
        return s;
    }
    c->m_dwLaunched_MTG = launch;
    return ERROR_SUCCESS;
}

// The common start of the mode writers: the checks, then the mode into the model and the store.
DWORD StoreMeetingMode(const char* name, PDEVICE_CONTEXT c, DWORD mode, const char* stored, const char* failure) {
    if (const DWORD s = Enter(name, c)) return s;
    if (!InRange(name, mode, kMeetingModes)) return ERROR_INVALID_PARAMETER;
    ModelGuard lock(SettingsModelLock());
    // Unlike in StoreLaunch, the field is set before the write and keeps the new mode when the
    // write fails.
    c->m_dwMode_MTGSP = mode;
    // This text is used as the format itself, so it must hold exactly one %d; the failure text is
    // printed through %s.
    Trace(stored, static_cast<int>(mode));
    const DWORD s = WriteWord(PKEY_MSY_MTGSP_Mode, mode);
    if (s != ERROR_SUCCESS) Trace("%s", failure);
    return s;
}

// The beamforming preset of a meeting mode with room correction at a noise-suppression level.
const PROPERTYKEY* NsPreset(DWORD mode, DWORD level) {
    // Each table is indexed by level, and kNames repeats the same order; a key added or moved here
    // needs the same change there.
    static constexpr const PROPERTYKEY* kSingle[] = {&PKEY_KWT_MTGMIC_Preset_BF_KC_S_L, &PKEY_KWT_MTGMIC_Preset_BF_KC_S_M,
                                                     &PKEY_KWT_MTGMIC_Preset_BF_KC_S_H};
    static constexpr const PROPERTYKEY* kMulti[] = {&PKEY_KWT_MTGMIC_Preset_BF_KC_M_L, &PKEY_KWT_MTGMIC_Preset_BF_KC_M_M,
                                                    &PKEY_KWT_MTGMIC_Preset_BF_KC_M_H};
    static constexpr const char* kNames[2][3] = {
        {"PKEY_KWT_MTGMIC_Preset_BF_KC_S_L .", "PKEY_KWT_MTGMIC_Preset_BF_KC_S_M .", "PKEY_KWT_MTGMIC_Preset_BF_KC_S_H ."},
        {"PKEY_KWT_MTGMIC_Preset_BF_KC_M_L .", "PKEY_KWT_MTGMIC_Preset_BF_KC_M_M .", "PKEY_KWT_MTGMIC_Preset_BF_KC_M_H ."}};
    // This test must come before the lookup, because mode - 2 wraps for modes 0 and 1. Those modes
    // have no preset, and the caller takes nullptr as nothing to do. Mode 3 at level 1 gives
    // kMulti[1], the M_M key.
    if ((mode != 2 && mode != 3) || level >= kNsLevels) return nullptr;
    Trace("%s", kNames[mode - 2][level]);
    return (mode == 2 ? kSingle : kMulti)[level];
}

}  // namespace

// Ending a meeting restores the speaker first and then the output. If the speaker fails, the
// output is left as it is, though the launch word is already stored as 0.
DWORD SetLaunched_MTG(PDEVICE_CONTEXT c, DWORD value) {
    if (const DWORD s = Enter("SetLaunched_MTG", c)) return s;
    if (!InRange("SetLaunched_MTG", value, kLaunchWords)) return ERROR_INVALID_PARAMETER;
    if (const DWORD s = StoreLaunch(c, value, "SetLaunched_MTG_SetFxPropertiesValue(inParams)_Failed.")) return s;
    if (!Meetings(*c)) return ERROR_SUCCESS;
    if (value != 0) return ApplyMeetingPresets(c);

    if (const DWORD s = RestoreSpeaker(c)) return s;
    DWORD player, mode = 0;
    {
        ModelGuard lock(SettingsModelLock());
        player = c->m_dwLaunched_VelP;
    }
    // With the player still launched, the output goes straight to the player's mode and type,
    // without asking for the current mode.
    if (player != 0) {
        SwitchOutputBack(c);
        return ERROR_SUCCESS;
    }
    if (const DWORD s = GetHpMode(c, &mode)) {
        Trace("SetLaunched_MTG_GetHpMode_Failed.");
        return s;
    }
    Trace("SetLaunched_MTG GetHpMode dwHpMode = %d.", static_cast<int>(mode));
    // Only modes 0 and 1 are switched back. The mode just read is handed on as SetHpMode's last
    // argument, where SwitchOutputBack passes a fixed 1.
    if (mode > 1) return ERROR_SUCCESS;
    Trace(mode == 0 ? "SetLaunched_MTG SetHpMode Launched 0." : "SetLaunched_MTG SetHpMode Launched 1.");
    DWORD hp_mode, hp_type;
    {
        ModelGuard lock(SettingsModelLock());
        hp_mode = c->m_HPMode;
        hp_type = c->m_HPType;
    }
    SetHpMode(c, hp_mode, hp_type, mode);  // its result is not reported
    return ERROR_SUCCESS;
}

// The value packs two nibbles: launch in bits 0 to 3, direction in bits 4 to 7, with higher bits
// ignored. 0x20 means launch 0 with direction 2, so the meeting ends and the speaker record is
// restored; 0x01 starts a meeting.
DWORD Set2ndLaunched_MTG(PDEVICE_CONTEXT c, DWORD value) {
    if (const DWORD s = Enter("Set2ndLaunched_MTG", c)) return s;
    const DWORD launch = value & 0xF, direction = (value >> 4) & 0xF;
    if (!InRange("Set2ndLaunched_MTG", launch, kLaunchWords)) return ERROR_INVALID_PARAMETER;
    if (const DWORD s = StoreLaunch(c, launch, "Set2ndLaunched_MTG_SetFxPropertiesValue(inParams)_Failed.")) return s;
    Trace("Set2ndLaunched_MTG launch = %d, direction = %d, m_dwFunction = 0x%x.", static_cast<int>(launch),
          static_cast<int>(direction), static_cast<unsigned>(c->m_dwFunction));
    if (!Meetings(*c)) return ERROR_SUCCESS;
    DWORD mode = 0;
    // This read acts as a gate: when it fails, neither presets nor restores run, but the launch
    // word stays stored.
    if (const DWORD s = GetHpMode(c, &mode)) {
        Trace("Init_GetHpMode_Failed.");
        return s;
    }
    if (launch != 0) return ApplyMeetingPresets(c);
    // Each direction undoes one half of what SetLaunched_MTG undoes as a whole: 2 the speaker, 1
    // the output. Other directions change nothing and still succeed.
    if (direction == 2) {
        Trace("Calling SetAll_SP.");
        return RestoreSpeaker(c);
    }
    if (direction == 1) SwitchOutputBack(c);
    return ERROR_SUCCESS;
}

DWORD SetLaunched_VelP(PDEVICE_CONTEXT c, DWORD value) {
    if (const DWORD s = Enter("SetLaunched_VelP", c)) return s;
    if (!InRange("SetLaunched_VelP", value, kLaunchWords)) return ERROR_INVALID_PARAMETER;
    DWORD generation;
    {
        ModelGuard lock(SettingsModelLock());
        // RestoreSpeaker and SwitchOutputBack pick the settings by this field, so it must be set
        // before they run.
        c->m_dwLaunched_VelP = value;
        generation = c->m_dwGeneration;
        if (const DWORD s = WriteWord(PKEY_MSY_LaunchedVelP, value)) {
            Trace("SetLaunched_VelP_SetFxPropertiesValue(inParams)_Failed.");
            return s;
        }
    }
    // The word is stored by now on every generation. This generation needs no more, older ones are
    // refused, and only newer ones go on to switch settings.
    if (generation == MSY_GENERATION_SOUND_PRESETS) return ERROR_SUCCESS;
    if (generation < MSY_GENERATION_SOUND_PRESETS) {
        Trace("IOCTL_MSY_SET_LAUNCHED_VELP_Failed.");
        return ERROR_BAD_ARGUMENTS;
    }
    DWORD mode = 0;
    if (const DWORD s = GetHpMode(c, &mode)) {
        Trace("Init_GetHpMode_Failed.");
        return s;
    }
    {
        ModelGuard lock(SettingsModelLock());
        // A running meeting keeps its presets. The player's settings are picked up later, when the
        // end of the meeting calls RestoreSpeaker.
        if (c->m_dwLaunched_MTG != 0) return ERROR_SUCCESS;
    }
    if (const DWORD s = RestoreSpeaker(c)) return s;
    SwitchOutputBack(c);
    return ERROR_SUCCESS;
}

DWORD SetALL_SP_MTG(PDEVICE_CONTEXT c, DWORD value) {
    if (const DWORD s = StoreMeetingMode("SetALL_SP_MTG", c, value, "SetALL_SP_MTG m_dwMode_MTGSP = %d",
                                         "SetALL_SP_MTG_SetFxPropertiesValue(outParams)_Failed."))
        return s;
    bool sso;
    {
        ModelGuard lock(SettingsModelLock());
        // The flag is copied so that loading under the lock and applying after it follow the same
        // decision, even if the field changes in between.
        sso = c->m_bSSOEnable != 0;
        if (sso) {
            if (const DWORD s = RunSteps("SetAll_SP", c,
                                         {{"GetSSOSpot", GetSSOSpot},
                                          {"GetSSOPreset", GetSSOPreset},
                                          {"GetSSOConfig", GetSSOConfig}}))
                return s;
        }
    }
    if (sso) {
        if (const DWORD s = Apply_SP(c, 2)) {
            Trace("SetAll_SP_Apply_SP_Failed.");
            return s;
        }
    }
    // This runs last because it reads back the mode that StoreMeetingMode has just written.
    UpdateNsParam(c);  // its result is not reported
    return ERROR_SUCCESS;
}

DWORD Set_MODE_MTG(PDEVICE_CONTEXT c, DWORD value) {
    if (const DWORD s = StoreMeetingMode("Set_MODE_MTG", c, value, "Set_MODE_MTG m_dwMode_MTGSP = %d",
                                         "Set_Mode_MTG_SetFxPropertiesValue(outParams)_Failed."))
        return s;
    UpdateNsParam(c);  // its result is not reported
    return ERROR_SUCCESS;
}

// The second parameter is ignored. The speaker effect is faded out before the headphone preset is
// applied, and a failed fade ends the call without applying it.
DWORD SetALL_HP_MTG(PDEVICE_CONTEXT c, DWORD) {
    if (const DWORD s = Enter("SetALL_HP_MTG", c)) return s;
    if (const DWORD s = FadeIspOutAndBack(c)) return s;
    if (const DWORD s = Apply_HP(c, 2)) {
        Trace("SetAll_HP_Apply_HP_Failed.");
        return s;
    }
    return ERROR_SUCCESS;
}

// Picks the microphone preset from the model alone: not launched gives 5, launched in a single
// mode (0 or 2) gives 3, in a multi mode (1 or 3) gives 4. The passed value is ignored, so launch
// word and mode must be stored beforehand.
DWORD SetALL_MIC_MTG(PDEVICE_CONTEXT c, DWORD) {
    if (const DWORD s = Enter("SetALL_MIC_MTG", c)) return s;
    {
        ModelGuard lock(SettingsModelLock());
        Trace("Meeting Mode. %d", static_cast<int>(c->m_dwMode_MTGSP));
        Trace("Launch  Mode. %d", static_cast<int>(c->m_dwLaunched_MTG));
        Trace("MIC Generation(0x%04x). ", static_cast<unsigned>(c->m_dwMICGeneration));
        if (!HasMicEffect(*c, "SetAll_MIC_MTG")) return ERROR_SUCCESS;
        const DWORD mode = c->m_dwMode_MTGSP;
        if (c->m_dwLaunched_MTG == 0) {
            Trace("MIC OFF. ");
            c->m_dwMICpreset = kMicPresetOff;
        } else if (c->m_dwLaunched_MTG == 1 && (mode == 0 || mode == 2)) {
            Trace("MIC BGM. ");
            c->m_dwMICpreset = kMicPresetBgm;
        } else if (c->m_dwLaunched_MTG == 1 && (mode == 1 || mode == 3)) {
            Trace("MIC Voice. ");
            c->m_dwMICpreset = kMicPresetVoice;
        } else {
            // A launch word or mode outside the known range leaves the preset unchanged and counts
            // as success.
            return ERROR_SUCCESS;
        }
        if (const DWORD s = GetMICPreset(c)) {
            Trace("SetAll_MIC_GetMICPreset_Failed.");
            return s;
        }
    }
    if (const DWORD s = Apply_MIC(c, 2)) {
        Trace("SetAll_SP_Apply_MIC_Failed.");
        return s;
    }
    return ERROR_SUCCESS;
}

DWORD SetLaunched_MIC_MTG(PDEVICE_CONTEXT c, DWORD value) {
    Trace("SetLaunched_MIC_MTG_In.");
    return SetALL_MIC_MTG(c, value);
}

DWORD SetNs_LEVEL_MTG(PDEVICE_CONTEXT c, DWORD value) {
    Trace("SetNs_LEVEL_MTG_In.inParams=%d", static_cast<int>(value));
    if (!c) return ArgumentsFailed("SetNs_LEVEL_MTG");
    if (!InRange("SetNs_LEVEL_MTG", value, kNsLevels)) return ERROR_INVALID_PARAMETER;
    // The level lives in the capture store, not in a model field, and UpdateNsParam below reads it
    // from there.
    if (const DWORD s = WriteCaptureWord(PKEY_KWT_MTGMIC_NsLevel, value)) {
        Trace("SetNs_LEVEL_MTG_GetFxPropertiesValue(outParams)_Failed.");
        return s;
    }
    UpdateNsParam(c);  // its result is not reported
    return ERROR_SUCCESS;
}

DWORD UpdateNsParam(PDEVICE_CONTEXT c) {
    Trace("UpdateNsParam start.");
    if (!c) return ERROR_BAD_ARGUMENTS;
    DWORD level = 0, mode = 0, launch = 0;
    if (const DWORD s = ReadCaptureWord(PKEY_KWT_MTGMIC_NsLevel, &level)) {
        Trace("UpdateNsParam_GetFxPropertiesValue(outParams)_Failed.");
        return s;
    }
    if (const DWORD s = ReadWord(PKEY_MSY_MTGSP_Mode, &mode)) {
        Trace("UpdateNsParam_GetFxPropertiesValue(PKEY_MSY_MTGSP_Mode)_Failed.");
        return s;
    }
    if (const DWORD s = ReadWord(PKEY_MSY_LaunchedMeeting, &launch)) {
        Trace("UpdateNsParam_GetFxPropertiesValue(PKEY_MSY_LaunchedMeeting)_Failed.");
        return s;
    }
    DWORD function_mic;
    {
        ModelGuard lock(SettingsModelLock());
        function_mic = c->m_dwFunctionMIC;
    }
    // The block is rewritten only during a meeting and only on devices with this function bit;
    // otherwise the stored level simply waits for the next refresh.
    if (!(function_mic & MSY_FUNCTION_MIC_NS_LEVEL) || launch != 1) return ERROR_SUCCESS;
    const PROPERTYKEY* preset = NsPreset(mode, level);
    if (!preset) return ERROR_SUCCESS;
    std::vector<BYTE> block(kNsPresetMaxBytes);
    // Goes in as the buffer's capacity and comes back as the preset's length, so just the bytes
    // read are written on. Mode 2 at level 0 copies the S_L preset into the parameter block.
    DWORD size = kNsPresetMaxBytes;
    DWORD s = GetFxCapturePropertiesValue(preset, block.data(), &size);
    if (s == ERROR_SUCCESS) {
        if (mode == 3) Trace("PKEY_KWT_MTGMIC_BF_KC_Param .");
        s = SetFxCapturePropertiesValue(&PKEY_KWT_MTGMIC_BF_KC_Param, block.data(), size, REG_BINARY);
    }
    if (s != ERROR_SUCCESS) Trace("UpdateNsParam_SetFxPropertiesValue(inParams)_Failed.");
    return s;
}
