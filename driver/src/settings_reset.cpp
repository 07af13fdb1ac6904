// Returning a mode's levels to its preset, and writing a group of the settings model back to the
// effect property stores through the parameter writers of the device's generation.
#include <windows.h>

#include <cmath>
#include <mutex>

#include "common/capabilities.h"
#include "fx_params.h"
#include "settings.h"
#include "settings_cache.h"
#include "settings_levels.h"
#include "settings_steps.h"
#include "trace.h"

namespace {

// A preset's level float as a level: truncated and kept within 0..limit before the conversion,
// so that negative, NaN and huge values never reach an out-of-range float-to-integer cast.
DWORD LevelOf(float value, DWORD limit) {
    if (!(value > 0.0f)) return 0;  // negative, zero and NaN
    // Compared as floats before the cast. With a limit of 8, 7.9 becomes 7, while 8.0 and 1e20
    // both become 8.
    if (value >= static_cast<float>(limit)) return limit;
    return static_cast<DWORD>(value);
}

template <std::size_t N>
void LevelsFromPreset(const float* block, const std::size_t (&floats)[N], const DWORD (&limits)[N],
                      DWORD (&row)[N]) {
    // `floats` holds each column's position in the parameter block, so entry i of the positions,
    // the limits and the row must mean the same column. The shared N only checks that their counts
    // agree.
    for (std::size_t i = 0; i < N; ++i) row[i] = LevelOf(block[floats[i]], limits[i]);
}

// The start of every reset: its entry trace, then its context and mode.
DWORD CheckReset(const char* reset, PDEVICE_CONTEXT c, DWORD mode, DWORD modes) {
    // Traced before the checks, so a refused reset is visible too. The later steps dereference the
    // context and use the mode as a row index, so a reset must return on any failure from here.
    Trace("%s_In.", reset);
    if (!c) return ERROR_BAD_ARGUMENTS;
    return CheckBounds(reset, {{mode, modes, "inMode"}});
}

// A step pairs a name with a function taking only the context. Apply_SP also takes a fade, so the
// next step wraps it with a fade of 0.
const Step kPlayerSpeakerLevels{"GetVelPLevel_SP", GetVelPLevel_SP};
const Step kApplySpeaker{"Apply_SP", [](PDEVICE_CONTEXT c) { return Apply_SP(c, 0); }};

// Gives a writer without a fade the common Writer signature and drops the fade. As the function is
// a template argument, the result is still a plain function pointer.
template <DWORD (*Writer)(PDEVICE_CONTEXT)>
DWORD WithoutFade(PDEVICE_CONTEXT c, DWORD) {
    return Writer(c);
}

using Writer = DWORD (*)(PDEVICE_CONTEXT, DWORD);

// Writes one group of the model through the writers of the device's generation (below 7, 7, or
// 8 and above), in order, stopping at the first failure.
DWORD ApplyGroup(PDEVICE_CONTEXT c, DWORD fade, std::initializer_list<Writer> below7,
                 std::initializer_list<Writer> generation7,
                 std::initializer_list<Writer> generation8) {
    if (!c) return ERROR_BAD_ARGUMENTS;
    std::lock_guard lock(SettingsModelLock());
    const DWORD generation = c->m_dwGeneration;
    // Copying an initializer_list copies only a handle to its elements. The lists live until the
    // Apply call's full expression ends, so they outlast this loop.
    const auto writers = generation < MSY_GENERATION_SOUND_PRESETS    ? below7
                         : generation == MSY_GENERATION_SOUND_PRESETS ? generation7
                                                                      : generation8;
    // Writers that already ran are not undone when a later one fails, so the store can then hold
    // part of the group.
    for (const Writer writer : writers)
        if (const DWORD result = writer(c, fade)) return result;
    return ERROR_SUCCESS;
}

}  // namespace

// A group's parameters are written before its modes and levels, so a failure in the parameter
// writer leaves the stored modes and levels alone.
DWORD Apply_SP(PDEVICE_CONTEXT c, DWORD fade) {
    return ApplyGroup(c, fade, {SetParameters_SP},
                      {SetParameters_SPSSO_Effect, WithoutFade<SetPropModeLevel_SP>},
                      {SetParameters_SPSSO_Effect_GEN8, WithoutFade<SetPropModeLevel_SP_GEN8>});
}

// The empty first list makes this a successful call that writes nothing below generation 7;
// Apply_ISP does the same.
DWORD Apply_HP(PDEVICE_CONTEXT c, DWORD fade) {
    return ApplyGroup(
        c, fade, {}, {SetParameters_HP, WithoutFade<SetHPType>, WithoutFade<SetPropModeLevel_HP>},
        {SetParameters_HP_GEN8, WithoutFade<SetHPType>, WithoutFade<SetPropModeLevel_HP_GEN8>});
}

DWORD Apply_ISP(PDEVICE_CONTEXT c, DWORD fade) {
    return ApplyGroup(c, fade, {}, {SetParameters_ISP, WithoutFade<SetPropModeLevel_ISP>},
                      {SetParameters_ISP_GEN8, WithoutFade<SetPropModeLevel_ISP_GEN8>});
}

// Only a missing microphone generation is traced, under the caller's `name`; a device generation
// without the effect is an ordinary case and stays silent.
bool HasMicEffect(const DEVICE_CONTEXT& c, const char* name) {
    if (c.m_dwGeneration < MSY_GENERATION_MEETING || c.m_dwGeneration == MSY_GENERATION_NO_FUNCTION_WORDS)
        return false;
    if (c.m_dwMICGeneration == 0) {
        Trace("%s MIC Generation error.", name);
        return false;
    }
    return true;
}

DWORD Apply_MIC(PDEVICE_CONTEXT c, DWORD fade) {
    if (!c) return ERROR_BAD_ARGUMENTS;
    std::lock_guard lock(SettingsModelLock());
    // No microphone effect means nothing to write, which counts as success.
    if (!HasMicEffect(*c, "Apply_MIC")) return ERROR_SUCCESS;
    return SetParameters_MIC_Effect(c, fade);
}

// Refreshes the levels, selects the mode and type, loads that mode's preset, takes its levels over
// and writes the group back. The refresh must come first: done later, it would overwrite the row
// just taken from the preset.
DWORD Reset_HP(PDEVICE_CONTEXT c, DWORD mode, DWORD hp_type) {
    if (const DWORD result = CheckReset("Reset_HP", c, mode, msy::kLevelModes)) return result;
    if (const DWORD result = CheckBounds("Reset_HP", {{hp_type, 2, "inHPType"}})) return result;
    std::lock_guard lock(SettingsModelLock());
    // Decided once under the lock, so that the mode, the type and the levels all go to the same
    // bank.
    const bool player = PlayerLaunched(*c);
    if (const DWORD result =
            RunSteps("Reset_HP", c,
                     {player ? Step{"GetVelPLevel_HP", GetVelPLevel_HP} : Step{"GetPropLevel_HP", GetPropLevel_HP}}))
        return result;
    (player ? c->m_dwVelPHP_Mode : c->m_dwMode_HP) = mode;
    (player ? c->m_dwVelPHP_HPType : c->m_HPType) = hp_type;
    // GetPropPreset_HP finds its key through the mode in the model, so this has to follow the
    // assignment above.
    if (const DWORD result = RunSteps("Reset_HP", c, {{"GetPropPreset_HP", GetPropPreset_HP}})) return result;
    // Only the row of the reset mode changes; the other modes keep the levels just refreshed.
    LevelsFromPreset(c->m_fParam_HP, kHpLevelWords, kLevelLimits,
                     player ? c->m_dwVelPLevel_HP[mode] : c->m_dwLevel_HP[mode]);
    return RunSteps("Reset_HP", c,
                    {{"GetHPPreset", GetHPPreset},
                     {"Apply_HP", [](PDEVICE_CONTEXT c) { return Apply_HP(c, 0); }}});
}

// Takes the same course as Reset_HP but has no type to set, and uses the internal speaker's mode
// count and limits.
DWORD Reset_ISP(PDEVICE_CONTEXT c, DWORD mode) {
    if (const DWORD result = CheckReset("Reset_ISP", c, mode, msy::kIspModes)) return result;
    std::lock_guard lock(SettingsModelLock());
    if (const DWORD result = RunSteps("Reset_ISP", c, {{"GetPropScene_ISP", GetPropScene_ISP}})) return result;
    // On generation 7 the device's own bank is used whatever the player flag says; otherwise a
    // zero flag selects it.
    const bool own = c->m_dwGeneration == MSY_GENERATION_SOUND_PRESETS || c->m_dwLaunched_VelP == 0;
    (own ? c->m_dwMode_ISP : c->m_dwVelPISP_Mode) = mode;
    if (const DWORD result = RunSteps("Reset_ISP", c, {{"GetPropPreset_ISP", GetPropPreset_ISP}})) return result;
    LevelsFromPreset(c->m_fParam_ISP, kIspLevelWords, kIspLevelLimits,
                     own ? c->m_dwLevel_ISP[mode] : c->m_dwVelPLEVEL_ISP[mode]);
    return RunSteps("Reset_ISP", c, {{"Apply_ISP", [](PDEVICE_CONTEXT c) { return Apply_ISP(c, 0); }}});
}

// Sets the mode and levels in both the device's and the player's bank, where Reset_SPSSO changes
// only the active one.
DWORD Reset_SP(PDEVICE_CONTEXT c, DWORD mode) {
    if (const DWORD result = CheckReset("Reset_SP", c, mode, msy::kLevelModes)) return result;
    std::lock_guard lock(SettingsModelLock());
    if (const DWORD result = RunSteps("Reset_SP", c, {kSpeakerLevelsStep})) return result;
    c->m_dwMode_SP = mode;
    c->m_dwVelPSP_Mode = mode;
    if (const DWORD result = RunSteps("Reset_SP", c, {kSpeakerPresetStep})) return result;
    // GetPropPreset_SP sets m_bIsDefault when it falls back to the flat preset. That block does
    // not belong to the reset mode, so its levels are not taken and the rows keep theirs.
    if (c->m_bIsDefault == 0) {
        LevelsFromPreset(c->m_fParam_SP, kSpLevelWords, kLevelLimits, c->m_dwLevel_SP[mode]);
        LevelsFromPreset(c->m_fParam_SP, kSpLevelWords, kLevelLimits, c->m_dwVelPLevel_SP[mode]);
    }
    // Matters when the preset was skipped, as kept levels may exceed the limit: a row of 9, 3, 12
    // becomes 8, 3, 8. Rows taken from the preset are already within it.
    LimitLevels(c->m_dwLevel_SP[mode], kLevelLimits, c->m_dwLevel_SP[mode]);
    LimitLevels(c->m_dwVelPLevel_SP[mode], kLevelLimits, c->m_dwVelPLevel_SP[mode]);
    return RunSteps("Reset_SP", c, {kApplySpeaker});
}

DWORD Reset_SPSSO(PDEVICE_CONTEXT c, DWORD mode) {
    if (const DWORD result = CheckReset("Reset_SPSSO", c, mode, msy::kLevelModes)) return result;
    std::lock_guard lock(SettingsModelLock());
    // Selects the bank whose levels are refreshed, whose mode is set and whose row is rewritten.
    const bool player = PlayerLaunched(*c);
    if (const DWORD result = RunSteps("Reset_SPSSO", c, {player ? kPlayerSpeakerLevels : kSpeakerLevelsStep}))
        return result;
    (player ? c->m_dwVelPSP_Mode : c->m_dwMode_SP) = mode;
    if (const DWORD result = RunSteps("Reset_SPSSO", c, {kSpeakerPresetStep})) return result;
    // A reference to the row itself, so the two calls below change the model and not a copy.
    DWORD(&row)[msy::kLevelsPerMode] = player ? c->m_dwVelPLevel_SP[mode] : c->m_dwLevel_SP[mode];
    if (c->m_bIsDefault == 0) LevelsFromPreset(c->m_fParam_SPSSO, kSpSsoLevelWords, kLevelLimits, row);
    LimitLevels(row, kLevelLimits, row);
    // GetSSOSpot comes before GetSSOPreset, which picks its block by that slot. Applying comes
    // last, once the preset and configuration are in the model.
    return RunSteps("Reset_SPSSO", c,
                    {{"GetSSOSpot", GetSSOSpot},
                     {"GetSSOPreset", GetSSOPreset},
                     {"GetSSOConfig", GetSSOConfig},
                     kApplySpeaker});
}
