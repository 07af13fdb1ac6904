// The cache refreshers: each reloads model fields from the effect stores and returns the read's
// result (the on/off readers always succeed). Callers hold the settings model lock.
#pragma once

#include <mutex>

#include "device_context.h"

// Guards the settings model. Taken before the event lock, never while holding it.
std::recursive_mutex& SettingsModelLock();

// Whether the media player is launched, which puts its copy of the settings in force.
inline bool PlayerLaunched(const DEVICE_CONTEXT& c) { return c.m_dwLaunched_VelP == 1; }

DWORD GetLaunchedVelP(PDEVICE_CONTEXT c);
DWORD GetHPType(PDEVICE_CONTEXT c);
DWORD GetPropMode_SP(PDEVICE_CONTEXT c);
DWORD GetPropMode_HP(PDEVICE_CONTEXT c);
DWORD GetPropMode_ISP(PDEVICE_CONTEXT c);
DWORD GetPropSP_SyPower(PDEVICE_CONTEXT c);
DWORD GetPropHP_SyPower(PDEVICE_CONTEXT c);
DWORD GetVelPMode_SP(PDEVICE_CONTEXT c);
DWORD GetVelPMode_HP(PDEVICE_CONTEXT c);
DWORD GetVelPMode_ISP(PDEVICE_CONTEXT c);
DWORD GetVelPSP_SyPower(PDEVICE_CONTEXT c);
DWORD GetVelPHP_SyPower(PDEVICE_CONTEXT c);
DWORD GetVelPHP_HPType(PDEVICE_CONTEXT c);
DWORD GetPropLevel_SP(PDEVICE_CONTEXT c);
DWORD GetPropLevel_HP(PDEVICE_CONTEXT c);
DWORD GetPropScene_ISP(PDEVICE_CONTEXT c);
DWORD GetVelPLevel_SP(PDEVICE_CONTEXT c);
DWORD GetVelPLevel_HP(PDEVICE_CONTEXT c);
DWORD GetVelPScene_ISP(PDEVICE_CONTEXT c);
DWORD GetOnOff_SP(PDEVICE_CONTEXT c);
DWORD GetOnOff_HP(PDEVICE_CONTEXT c);
DWORD GetOnOff_ISP(PDEVICE_CONTEXT c);

// Refreshers of the presets and capability words. A mode, type, slot or preset index beyond its
// array gives ERROR_INVALID_PARAMETER and reads nothing.
DWORD GetGeneration(PDEVICE_CONTEXT c);  // the field changes only when the read succeeds
DWORD GetHPPreset(PDEVICE_CONTEXT c);    // m_fHPPreset of m_HPType
DWORD GetSSOSpot(PDEVICE_CONTEXT c);
DWORD GetSSOPreset(PDEVICE_CONTEXT c);   // m_fSSOPreset of m_dwSSOSpot
DWORD GetSSOConfig(PDEVICE_CONTEXT c);
DWORD GetMICPreset(PDEVICE_CONTEXT c);   // m_fMICPreset of m_dwMICpreset
// The preset of the current mode (the media player's while it is launched) into the parameter
// block. The speaker's falls back to the flat default preset while its effect is off, and the
// choice is stored as PKEY_MSY_IsDefault_SP: that write's result is the result.
DWORD GetPropPreset_SP(PDEVICE_CONTEXT c);
DWORD GetPropPreset_HP(PDEVICE_CONTEXT c);
DWORD GetPropPreset_ISP(PDEVICE_CONTEXT c);
// The stored name of sound-preset slot 0..100 into `name` (at most 65 characters with the null).
DWORD GetSSOSettingStringInt(PDEVICE_CONTEXT c, DWORD slot, WCHAR* name, std::size_t chars);

// Writing the model back to the stores through the parameter writers, by generation; `fade` is
// the parameter writers' inFade.
DWORD Apply_SP(PDEVICE_CONTEXT c, DWORD fade);
DWORD Apply_HP(PDEVICE_CONTEXT c, DWORD fade);
DWORD Apply_ISP(PDEVICE_CONTEXT c, DWORD fade);
DWORD Apply_MIC(PDEVICE_CONTEXT c, DWORD fade);
// Whether the microphone effect exists: generation 8 or above but not 9, and a microphone
// generation. A missing microphone generation is traced as "<name> MIC Generation error.".
bool HasMicEffect(const DEVICE_CONTEXT& c, const char* name);
// The speaker reset of the sound-preset form of the model (m_bSSOEnable set).
DWORD Reset_SPSSO(PDEVICE_CONTEXT c, DWORD mode);
// Copies the beamforming preset that the stored meeting mode and noise-suppression level select
// into the microphone's beamforming parameter block.
DWORD UpdateNsParam(PDEVICE_CONTEXT c);

// The slot of sound-preset setting `number` (its order among the used slots), or -1.
int FindSSOSlot(PDEVICE_CONTEXT context, DWORD number);
