// Rewriting the effects' parameter blocks without clicks, and persisting the mode, power and
// level settings the blocks are built from. inFade: 0 applies without fade words, 1 switches
// (0.0, then the final word), 2 fades (2.0, 3.0, then the final word). The pauses between the
// writes are minimums. Results are Win32 codes or a failed HRESULT of the store; a missing
// context is ERROR_BAD_ARGUMENTS.
#pragma once

#include "device_context.h"

// Block sizes and fixed word positions.
inline constexpr DWORD kParamSpBytes = 33928;
inline constexpr DWORD kParamSpSsoBytes = 34224;
inline constexpr DWORD kParamHpBytesGen7 = 796;
inline constexpr DWORD kParamHpBytes = 800;
inline constexpr DWORD kParamIspBytes = 340;
inline constexpr DWORD kParamMicBytes = 336;
inline constexpr DWORD kHpTypePresetBytes = 52;
inline constexpr std::size_t OFFSET_ALL_EFFECT_SP = 7;
inline constexpr std::size_t OFFSET_ALL_EFFECT_SPSSO = 8;
inline constexpr std::size_t OFFSET_ALL_EFFECT_HP = 6;
inline constexpr std::size_t OFFSET_ALL_EFFECT_ISP = 3;
inline constexpr std::size_t OFFSET_ALL_EFFECT_MIC = 0;
inline constexpr std::size_t OFFSET_COEFTHRU = 1;
inline constexpr std::size_t OFFSET_ADV_EI = 30;
inline constexpr std::size_t OFFSET_HP_ADV_EI = 28;
inline constexpr std::size_t OFFSET_HP_MODE_HP = 199;
// The level words of each block, in the order of a mode's levels.
inline constexpr std::size_t kSpLevelWords[3] = {29, 111, 77};
inline constexpr std::size_t kSpSsoLevelWords[3] = {30, 112, 78};
inline constexpr std::size_t kHpLevelWords[3] = {28, 122, 88};
inline constexpr std::size_t kIspLevelWords[2] = {25, 35};

DWORD SetParameters_SP(PDEVICE_CONTEXT context, DWORD inFade);
DWORD SetParameters_SPSSO_Effect(PDEVICE_CONTEXT context, DWORD inFade);
DWORD SetParameters_SPSSO_Effect_GEN8(PDEVICE_CONTEXT context, DWORD inFade);
DWORD SetParameters_HP(PDEVICE_CONTEXT context, DWORD inFade);
DWORD SetParameters_HP_GEN8(PDEVICE_CONTEXT context, DWORD inFade);
DWORD SetParameters_ISP(PDEVICE_CONTEXT context, DWORD inFade);
DWORD SetParameters_ISP_GEN8(PDEVICE_CONTEXT context, DWORD inFade);
DWORD SetParameters_MIC_Effect(PDEVICE_CONTEXT context, DWORD inFade);

DWORD SetPropModeLevel_SP(PDEVICE_CONTEXT context);
DWORD SetPropModeLevel_SP_GEN8(PDEVICE_CONTEXT context);
DWORD SetPropModeLevel_HP(PDEVICE_CONTEXT context);
DWORD SetPropModeLevel_HP_GEN8(PDEVICE_CONTEXT context);
DWORD SetPropModeLevel_ISP(PDEVICE_CONTEXT context);
DWORD SetPropModeLevel_ISP_GEN8(PDEVICE_CONTEXT context);

// Persist the headphone type: SetHPType writes m_HPType; SetHPType_GEN8 writes nothing during a
// meeting and otherwise the media player's type while it is launched, else m_HPType.
DWORD SetHPType(PDEVICE_CONTEXT context);
DWORD SetHPType_GEN8(PDEVICE_CONTEXT context);
