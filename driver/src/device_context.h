// The device's typed context: the settings model and the capability words. Zero-filled when
// the device is created; it lives as long as the device.
#pragma once

#include <wdf.h>

#include "common/records.h"

// Lays out the settings model as one block that the framework allocates with the device. Speaker,
// headphone and ISP settings exist in two banks: the plain fields and the VelP fields, which serve
// when the generation is at least 8 and m_dwLaunched_VelP is not zero. The dispatcher takes
// SettingsModelLock() to read it, because the bring-up thread fills it meanwhile.
inline constexpr std::size_t kSoundPresetSlots = msy::kSoundPresetSlots;

struct DEVICE_CONTEXT {
    // The sizes are bytes divided by the float size: 33928 / 4 is 8482 floats.
    float m_fParam_SP[33928 / 4];
    float m_fParam_HP[800 / 4];
    float m_fHPPreset[52 / 4];
    DWORD m_bOnOff_SP;
    // Also reported as the ISP power, which has no field of its own.
    DWORD m_bOnOff_HP;
    DWORD m_bIsDefault;
    DWORD m_HPMode;
    DWORD m_HPType;
    DWORD m_dwMode_SP;
    DWORD m_dwMode_HP;
    DWORD m_dwLevel_SP[msy::kLevelModes][msy::kLevelsPerMode];
    DWORD m_dwLevel_HP[msy::kLevelModes][msy::kLevelsPerMode];
    float m_fParam_ISP[340 / 4];
    DWORD m_dwLevel_ISP[msy::kIspModes][msy::kIspLevelsPerMode];
    DWORD m_dwMode_ISP;
    float m_fParam_SPSSO[34224 / 4];
    DWORD m_dwSSOSpot;
    float m_fSSOPreset[msy::kPresetFloats];
    float m_fSSOPresetWork[msy::kPresetFloats];
    float m_fSSOConfig[8];
    DWORD m_fSSOConfigParam[msy::kPresetAnalysisWords];
    DWORD m_bSSOSettingUsed[kSoundPresetSlots];
    DWORD m_dwSSOSettingCnt;
    DWORD m_dwGeneration;
    // Chooses between the two forms of the speaker reset.
    DWORD m_bSSOEnable;
    DWORD m_dwLaunched_VelP;
    DWORD m_dwVelPSP_SyPower;
    DWORD m_dwVelPSP_Mode;
    DWORD m_dwVelPLevel_SP[msy::kLevelModes][msy::kLevelsPerMode];
    DWORD m_dwVelPHP_SyPower;
    DWORD m_dwVelPHP_HP_Mode;
    DWORD m_dwVelPHP_Mode;
    DWORD m_dwVelPLevel_HP[msy::kLevelModes][msy::kLevelsPerMode];
    DWORD m_dwVelPHP_HPType;
    DWORD m_dwVelPISP_Mode;
    DWORD m_dwVelPLEVEL_ISP[msy::kIspModes][msy::kIspLevelsPerMode];
    DWORD m_dwLaunched_MTG;
    DWORD m_dwMode_MTGSP;
    DWORD m_dwMICGeneration;
    DWORD m_dwMICpreset;
    float m_fMICPreset[336 / 4];
    DWORD m_dwVolUniform_MTG;
    DWORD m_dwFunction;
    DWORD m_dwFunctionMIC;
    BYTE m_dwLevDet[msy::kLevelDetectorBytes];
};
using PDEVICE_CONTEXT = DEVICE_CONTEXT*;

// Generates DeviceGetContext, the typed accessor from device to context.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DeviceGetContext)
