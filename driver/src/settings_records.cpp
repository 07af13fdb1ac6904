// The record readers of the speaker, headphone and internal-speaker groups and the cache
// refreshers they run: each refresher reads one key into its model field, which a failed read
// leaves as it was.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/effect_keys.h"
#include "fx_params.h"
#include "fx_store.h"
#include "settings.h"
#include "settings_cache.h"
#include "settings_levels.h"
#include "trace.h"

// The one lock over the settings model. It is recursive because locked functions call each other:
// Reset_HP holds it while Apply_HP takes it again in ApplyGroup. The local static is built on the
// first call, which the language makes thread-safe.
std::recursive_mutex& SettingsModelLock() {
    static std::recursive_mutex lock;
    return lock;
}

namespace {

constexpr DWORD kNotAvailable = 0xC00000E5;  // STATUS_INTERNAL_ERROR: no records below generation 7

constexpr DWORD kFlatSpeakerPreset = 5;  // the preset key after the five modes

// The size comes from the field, so it only serves fields that are one DWORD.
DWORD Refresh(const PROPERTYKEY& key, DWORD* field) { return ReadBlob(key, field, sizeof *field); }

// The level keys of every mode, stopping at the first failure.
template <std::size_t Modes, std::size_t PerMode>
DWORD RefreshLevels(PROPERTYKEY (*key)(DWORD), DWORD (&levels)[Modes][PerMode]) {
    // One key for each mode, read straight into that mode's row. If mode 2 fails, rows 0 and 1 are
    // already refreshed and the later rows keep their old levels.
    for (DWORD mode = 0; mode < Modes; ++mode)
        if (const DWORD result = ReadBlob(key(mode), levels[mode], sizeof levels[mode])) return result;
    return ERROR_SUCCESS;
}

// A parameter block's on/off float; false when the block cannot be read.
bool ReadOnOff(const PROPERTYKEY& key, DWORD bytes, std::size_t index, bool* on) {
    // `bytes` must be the full size of the block for its kind and generation, and `index` counts
    // floats, so it has to be below bytes / 4.
    std::vector<float> block(bytes / sizeof(float));
    if (ReadBlob(key, block.data(), bytes) != ERROR_SUCCESS) return false;
    *on = block[index] != 0.0f;
    return true;
}

// Takes the highest allowed value, not a count: for a range of two values the limit is 1.
DWORD Limit(DWORD value, DWORD limit) { return std::min(value, limit); }

}  // namespace

// The refreshers from here on neither lock nor check the context. Callers such as ReadRecord and
// GetHpMode do both first. They share one signature so that they can be passed as Steps.
DWORD GetLaunchedVelP(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_LaunchedVelP, &c->m_dwLaunched_VelP); }
DWORD GetHPType(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_HPType, &c->m_HPType); }
DWORD GetPropMode_SP(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_Mode_SP, &c->m_dwMode_SP); }
DWORD GetPropMode_HP(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_Mode_HP, &c->m_dwMode_HP); }
DWORD GetPropMode_ISP(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_Mode_ISP, &c->m_dwMode_ISP); }
// Fills the same field as GetOnOff_SP. This one reads the power word; the other, used on
// generation 7, derives the state from the parameter block.
DWORD GetPropSP_SyPower(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_SyPower_SP, &c->m_bOnOff_SP); }
DWORD GetPropHP_SyPower(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_SyPower_HP, &c->m_bOnOff_HP); }
DWORD GetVelPMode_SP(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_VelP_Mode_SP, &c->m_dwVelPSP_Mode); }
DWORD GetVelPMode_HP(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_VelP_Mode_HP, &c->m_dwVelPHP_Mode); }
DWORD GetVelPMode_ISP(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_VelP_Mode_ISP, &c->m_dwVelPISP_Mode); }
DWORD GetVelPSP_SyPower(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_VelP_SyPower_SP, &c->m_dwVelPSP_SyPower); }
DWORD GetVelPHP_SyPower(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_VelP_SyPower_HP, &c->m_dwVelPHP_SyPower); }
DWORD GetVelPHP_HPType(PDEVICE_CONTEXT c) { return Refresh(PKEY_MSY_VelP_HPType, &c->m_dwVelPHP_HPType); }
// The table's own dimensions set how many modes are read and how many levels each key holds, so
// changing the table also changes what is read from the store.
DWORD GetPropLevel_SP(PDEVICE_CONTEXT c) { return RefreshLevels(PKEY_MSY_Level_SP, c->m_dwLevel_SP); }
DWORD GetPropLevel_HP(PDEVICE_CONTEXT c) { return RefreshLevels(PKEY_MSY_Level_HP, c->m_dwLevel_HP); }
DWORD GetPropScene_ISP(PDEVICE_CONTEXT c) { return RefreshLevels(PKEY_MSY_Level_ISP, c->m_dwLevel_ISP); }
DWORD GetVelPLevel_SP(PDEVICE_CONTEXT c) { return RefreshLevels(PKEY_MSY_VelP_Level_SP, c->m_dwVelPLevel_SP); }
DWORD GetVelPLevel_HP(PDEVICE_CONTEXT c) { return RefreshLevels(PKEY_MSY_VelP_Level_HP, c->m_dwVelPLevel_HP); }
DWORD GetVelPScene_ISP(PDEVICE_CONTEXT c) { return RefreshLevels(PKEY_MSY_VelP_Level_ISP, c->m_dwVelPLEVEL_ISP); }

// Read through a local, so that a failure cannot disturb m_dwGeneration, on which the record
// readers and the preset and parameter functions branch.
DWORD GetGeneration(PDEVICE_CONTEXT c) {
    DWORD generation = 0;
    const DWORD result = ReadBlob(PKEY_MSY_Generation, &generation, sizeof generation);
    if (result == ERROR_SUCCESS) c->m_dwGeneration = generation;
    return result;
}

// The type selects the key and is kept in the model as stored, without a limit, so it is checked
// here. Types 0 and 1 are valid.
DWORD GetHPPreset(PDEVICE_CONTEXT c) {
    if (c->m_HPType >= 2) return ERROR_INVALID_PARAMETER;
    return ReadBlob(PKEY_MSY_HPPreset(c->m_HPType), c->m_fHPPreset, kHpTypePresetBytes);
}

// Unlike its neighbours this reads from the capture store. The preset number must be 0 to 5.
DWORD GetMICPreset(PDEVICE_CONTEXT c) {
    if (c->m_dwMICpreset >= 6) return ERROR_INVALID_PARAMETER;
    return ReadCaptureBlob(PKEY_MSY_MICPreset(c->m_dwMICpreset), c->m_fMICPreset, kParamMicBytes);
}

// The speaker preset of the current mode while the effect is on, else the flat default preset;
// the choice is persisted as the IsDefault word, whose write is the result.
DWORD GetPropPreset_SP(PDEVICE_CONTEXT c) {
    // Two separate choices follow: the sound-preset state selects the block and its size, and the
    // player state selects which bank's power and mode count.
    const bool sso = c->m_bSSOEnable != 0;
    const bool player = PlayerLaunched(*c);
    const bool on = player ? c->m_dwVelPSP_SyPower != 0 : c->m_bOnOff_SP != 0;
    const DWORD mode = player ? c->m_dwVelPSP_Mode : c->m_dwMode_SP;
    // The mode matters only while the effect is on; with the effect off the flat preset is used,
    // and a mode out of range does no harm.
    if (on && mode >= msy::kLevelModes) return ERROR_INVALID_PARAMETER;
    // With the effect on in mode 2, preset 2 is read and m_bIsDefault becomes 0. With it off,
    // preset 5 is read whatever the mode and m_bIsDefault becomes 1.
    const DWORD preset = on ? mode : kFlatSpeakerPreset;
    float* block = sso ? c->m_fParam_SPSSO : c->m_fParam_SP;
    ReadBlob(PKEY_MSY_Preset_SP(preset), block, sso ? kParamSpSsoBytes : kParamSpBytes);
    c->m_bIsDefault = on ? 0 : 1;
    // The model's word is set before the write, and the resets and GetOnOff_SP go by the model's
    // copy.
    return WriteWord(PKEY_MSY_IsDefault_SP, c->m_bIsDefault);
}

// Reads the preset of the active bank's mode, so a caller changing the mode must store it in the
// model first, as Reset_HP does.
DWORD GetPropPreset_HP(PDEVICE_CONTEXT c) {
    const bool player = PlayerLaunched(*c);
    const DWORD mode = player ? c->m_dwVelPHP_Mode : c->m_dwMode_HP;
    if (mode >= msy::kLevelModes) return ERROR_INVALID_PARAMETER;
    // Generation 7 has a headphone block of its own size; a later generation uses kParamHpBytes.
    const DWORD bytes = c->m_dwGeneration < 7 ? 0 : c->m_dwGeneration == 7 ? kParamHpBytesGen7 : kParamHpBytes;
    return ReadBlob(PKEY_MSY_Preset_HP(mode), c->m_fParam_HP, bytes);
}

// Like the headphone reader, but checked against kIspModes, the internal speaker's own count of
// modes, and with one block size.
DWORD GetPropPreset_ISP(PDEVICE_CONTEXT c) {
    const bool player = PlayerLaunched(*c);
    const DWORD mode = player ? c->m_dwVelPISP_Mode : c->m_dwMode_ISP;
    if (mode >= msy::kIspModes) return ERROR_INVALID_PARAMETER;
    return ReadBlob(PKEY_MSY_Preset_ISP(mode), c->m_fParam_ISP, kParamIspBytes);
}

DWORD GetOnOff_SP(PDEVICE_CONTEXT c) {
    // The generation-7 power state: on only when the block's float is nonzero and the flat default
    // preset is not in use. A block that cannot be read keeps the old state and still counts as
    // success, so RefreshAll goes on.
    const bool sso = c->m_bSSOEnable != 0;
    bool on = false;
    if (ReadOnOff(sso ? PKEY_MSY_Parameters_SPSSO : PKEY_MSY_Parameters_SP, sso ? kParamSpSsoBytes : kParamSpBytes,
                  sso ? OFFSET_ALL_EFFECT_SPSSO : OFFSET_ALL_EFFECT_SP, &on))
        c->m_bOnOff_SP = c->m_bIsDefault == 0 && on;
    return ERROR_SUCCESS;
}

DWORD GetOnOff_HP(PDEVICE_CONTEXT c) {
    // Leaves the field alone and succeeds, so this step never stops a RefreshAll sequence.
    if (c->m_dwGeneration < 7) return ERROR_SUCCESS;
    bool on = false;
    if (ReadOnOff(PKEY_MSY_Parameters_HP, c->m_dwGeneration == 7 ? kParamHpBytesGen7 : kParamHpBytes,
                  OFFSET_ALL_EFFECT_HP, &on))
        c->m_bOnOff_HP = on;
    return ERROR_SUCCESS;
}

DWORD GetOnOff_ISP(PDEVICE_CONTEXT c) {
    // The result goes into m_bOnOff_HP: the internal speaker has no power field of its own here,
    // and GetAll_ISP reports that one as its Power.
    bool on = false;
    if (ReadOnOff(PKEY_MSY_Parameters_ISP, kParamIspBytes, OFFSET_ALL_EFFECT_ISP, &on)) c->m_bOnOff_HP = on;
    return ERROR_SUCCESS;
}

// Runs the refreshers in order and stops at the first failure.
template <typename... Steps>
DWORD RefreshAll(PDEVICE_CONTEXT c, Steps... steps) {
    // The fold runs the steps from left to right, and after a failure only passes the result
    // along. If the second of four fails, the last two are not called and its code is returned.
    DWORD result = ERROR_SUCCESS;
    ((result == ERROR_SUCCESS ? (result = steps(c)) : result), ...);
    return result;
}

using Steps = DWORD (*)(PDEVICE_CONTEXT);

// The record readers' common course: refresh the generation-7 fields, or the media player's or
// the device's own bank, and fill the record only when every refresh succeeded.
struct RecordCourse {
    // Used as the prefix of the entry and failure traces.
    const char* name;
    // Used on generation 7 alone, where the player's bank is never consulted.
    Steps generation7;
    // When true, the player flag is read from the store before player_active looks at the model,
    // and a failure of that read ends the call.
    bool refresh_player_flag;
    // Runs on the model after any flag refresh; its answer selects the bank to refresh and is
    // handed to the fill.
    bool (*player_active)(const DEVICE_CONTEXT&);
    Steps player;
    Steps own;
};

// `fill` gets one bool, whether the player's bank was refreshed, and must take its values from
// that same bank. It runs under the lock, so the record shows one consistent state of the model.
template <typename Fill>
DWORD ReadRecord(PDEVICE_CONTEXT c, const RecordCourse& course, Fill fill) {
    Trace("%s_In.", course.name);
    if (!c) return ERROR_BAD_ARGUMENTS;
    std::lock_guard lock(SettingsModelLock());
    // Returned before any refresh, so the model and the caller's record stay untouched.
    if (c->m_dwGeneration < 7) return kNotAvailable;
    DWORD result = ERROR_SUCCESS;
    // Stays false on generation 7, so the fill then takes the device's own fields.
    bool player = false;
    if (c->m_dwGeneration == 7) {
        result = course.generation7(c);
    } else if (!course.refresh_player_flag || (result = GetLaunchedVelP(c)) == ERROR_SUCCESS) {
        player = course.player_active(*c);
        result = player ? course.player(c) : course.own(c);
    }
    // Fields refreshed before the failing step keep their new values in the model; only the record
    // is left unfilled.
    if (result != ERROR_SUCCESS) {
        Trace("%s_Failed. hr = 0x%08x", course.name, result);
        return result;
    }
    fill(player);
    return ERROR_SUCCESS;
}

// Looks at the flag alone, so any nonzero value selects the player's speaker bank.
bool PlayerIsSet(const DEVICE_CONTEXT& c) { return c.m_dwLaunched_VelP != 0; }

DWORD GetAll_HP(PDEVICE_CONTEXT c, msy::HeadphoneRecord& record) {
    // The steps are captureless lambdas, which convert to plain function pointers and let the
    // course be a compile-time constant.
    static constexpr RecordCourse course{
        "GetAll_HP",
        [](PDEVICE_CONTEXT c) { return RefreshAll(c, GetHPType, GetPropMode_HP, GetPropLevel_HP, GetOnOff_HP); },
        true,
        PlayerLaunched,
        [](PDEVICE_CONTEXT c) { return RefreshAll(c, GetVelPHP_HPType, GetVelPMode_HP, GetVelPLevel_HP, GetVelPHP_SyPower); },
        [](PDEVICE_CONTEXT c) { return RefreshAll(c, GetHPType, GetPropMode_HP, GetPropLevel_HP, GetPropHP_SyPower); }};
    return ReadRecord(c, course, [&](bool player) {
        // Limits apply to the record only; the model keeps the word as stored. A stored mode past
        // the end is reported as the last mode, kLevelModes - 1.
        record.Mode = Limit(player ? c->m_dwVelPHP_Mode : c->m_dwMode_HP, msy::kLevelModes - 1);
        CopyLevels(player ? c->m_dwVelPLevel_HP : c->m_dwLevel_HP, kLevelLimits, record.Levels);
        record.HPType = Limit(player ? c->m_dwVelPHP_HPType : c->m_HPType, 1);
        // Power is passed on without a limit, so a client should test it for nonzero and not for
        // 1.
        record.Power = player ? c->m_dwVelPHP_SyPower : c->m_bOnOff_HP;
    });
}

DWORD GetAll_SP(PDEVICE_CONTEXT c, msy::SpeakerRecord& record) {
    // Differs from the headphone course in its player test, PlayerIsSet instead of PlayerLaunched.
    static constexpr RecordCourse course{
        "GetAll_SP",
        [](PDEVICE_CONTEXT c) { return RefreshAll(c, GetPropMode_SP, GetPropLevel_SP, GetOnOff_SP); },
        true,
        PlayerIsSet,
        [](PDEVICE_CONTEXT c) { return RefreshAll(c, GetVelPMode_SP, GetVelPLevel_SP, GetVelPSP_SyPower); },
        [](PDEVICE_CONTEXT c) { return RefreshAll(c, GetPropMode_SP, GetPropLevel_SP, GetPropSP_SyPower); }};
    return ReadRecord(c, course, [&](bool player) {
        record.Mode = Limit(player ? c->m_dwVelPSP_Mode : c->m_dwMode_SP, msy::kLevelModes - 1);
        CopyLevels(player ? c->m_dwVelPLevel_SP : c->m_dwLevel_SP, kLevelLimits, record.Levels);
        record.Power = player ? c->m_dwVelPSP_SyPower : c->m_bOnOff_SP;
    });
}

// The player flag as it stands: this record does not refresh it.
DWORD GetAll_ISP(PDEVICE_CONTEXT c, msy::IspRecord& record) {
    static constexpr RecordCourse course{
        "GetAll_ISP",
        [](PDEVICE_CONTEXT c) { return RefreshAll(c, GetPropMode_ISP, GetPropScene_ISP, GetOnOff_ISP); },
        false,
        PlayerLaunched,
        [](PDEVICE_CONTEXT c) { return RefreshAll(c, GetVelPMode_ISP, GetVelPScene_ISP, GetVelPHP_SyPower); },
        [](PDEVICE_CONTEXT c) { return RefreshAll(c, GetPropMode_ISP, GetPropScene_ISP, GetPropHP_SyPower); }};
    return ReadRecord(c, course, [&](bool player) {
        record.ISP_Mode = Limit(player ? c->m_dwVelPISP_Mode : c->m_dwMode_ISP, msy::kIspModes - 1);
        // The internal speaker has its own limits, 8 for the first column and 4 for the second: a
        // stored row of 9 and 6 is reported as 8 and 4.
        CopyLevels(player ? c->m_dwVelPLEVEL_ISP : c->m_dwLevel_ISP, kIspLevelLimits, record.Levels);
        // Power comes from the headphone fields in both banks, matching the steps above, which
        // refresh exactly those.
        record.Power = player ? c->m_dwVelPHP_SyPower : c->m_bOnOff_HP;
    });
}

// The output mode of the device or, while the media player runs, the player's; a failed read of
// the mode leaves both unchanged and still succeeds.
DWORD GetHpMode(PDEVICE_CONTEXT c, DWORD* value) {
    Trace("GetHpMode_In.");
    if (!c || !value) return ERROR_BAD_ARGUMENTS;
    std::lock_guard lock(SettingsModelLock());
    // Succeeds without writing `*value`, so the caller must give it a starting value.
    if (c->m_dwGeneration < 7) return ERROR_SUCCESS;
    bool player = false;
    // Generation 7 skips the player flag and always uses the device's own key.
    if (c->m_dwGeneration >= 8) {
        if (const DWORD result = GetLaunchedVelP(c)) return result;
        player = c->m_dwLaunched_VelP != 0;
    }
    // A local keeps an unreadable or unlimited mode out of both the caller's word and the model. A
    // stored 3 is reported and kept as 1.
    DWORD mode = 0;
    if (ReadWord(player ? PKEY_MSY_VelP_HpMode : PKEY_MSY_HpMode, &mode) != ERROR_SUCCESS) {
        Trace("GetHpMode_GetFxPropertiesValue_Failed.");
        return ERROR_SUCCESS;
    }
    *value = Limit(mode, 1);
    (player ? c->m_dwVelPHP_HP_Mode : c->m_HPMode) = *value;
    return ERROR_SUCCESS;
}

// The configuration parameters as the bring-up read them.
DWORD GetSSOConfigParam(PDEVICE_CONTEXT c, DWORD out[msy::kPresetAnalysisWords]) {
    Trace("GetAllSSOConfigParam_In.");
    if (!c || !out) return ERROR_BAD_ARGUMENTS;
    std::lock_guard lock(SettingsModelLock());
    // Answers from the model without reading a store. The length is that of the model's array, so
    // `out` must have at least as many elements.
    std::copy(std::begin(c->m_fSSOConfigParam), std::end(c->m_fSSOConfigParam), out);
    return ERROR_SUCCESS;
}
