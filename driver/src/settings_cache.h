// The cache refreshers: each reloads model fields from the effect stores and returns the read's
// result (the on/off readers always succeed). Callers hold the settings model lock.
#pragma once

#include <mutex>

#include "device_context.h"

// Guards the settings model. Taken before the event lock, never while holding it.
std::recursive_mutex& SettingsModelLock();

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

// The slot of sound-preset setting `number` (its order among the used slots), or -1.
int FindSSOSlot(PDEVICE_CONTEXT context, DWORD number);
