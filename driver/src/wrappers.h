// The request wrappers: each traces its name and runs one settings operation; a result of 0
// becomes STATUS_SUCCESS and any other STATUS_INTERNAL_ERROR.
#pragma once

#include "settings.h"
#include "trace.h"

// Expands one macro line into one inline function per settings operation: the function traces,
// calls the operation of the same name with the context and its arguments, and puts the result
// through ToRequestStatus. The four MSY_WRAP shorthands fix the signatures for a word or a text
// going in or out; other signatures are spelled out with MSY_WRAPPER. The operation's own error
// code is lost in this conversion, so a caller that needs the cause has to call the operation
// itself. The functions declared at the end have bodies of their own, because they choose between
// operations, save state or answer from the context.
inline NTSTATUS ToRequestStatus(DWORD result) { return result == 0 ? STATUS_SUCCESS : STATUS_INTERNAL_ERROR; }

// Params and Args come with their own parentheses, which keeps their commas from splitting the
// macro's arguments and lets "Op Args" form the call. MSY_WRAP_SET_WORD(Reset_ISP) gives
// MarlowSyDeviceReset_ISP(PDEVICE_CONTEXT c, DWORD v), which returns ToRequestStatus(Reset_ISP(c,
// v)). The trace comes before the call, so a failing operation leaves its line too.
#define MSY_WRAPPER(Op, Params, Args)            \
    inline NTSTATUS MarlowSyDevice##Op Params {  \
        Trace("MarlowSyDevice" #Op ".");          \
        return ToRequestStatus(Op Args);         \
    }
// Op is macro-expanded on its way through a shorthand, before MSY_WRAPPER pastes it. An operation
// name that is also defined as a macro would therefore change both the function's name and its
// trace text.
#define MSY_WRAP_SET_WORD(Op) MSY_WRAPPER(Op, (PDEVICE_CONTEXT c, DWORD v), (c, v))
// The wrapper doesn't touch *v itself, so what the word holds after a failure depends on the
// operation; check the status before using it.
#define MSY_WRAP_GET_WORD(Op) MSY_WRAPPER(Op, (PDEVICE_CONTEXT c, DWORD* v), (c, v))
// No length goes along with the text, unlike in the getter form, so a caller that takes the text
// from a sized buffer has to bound it first.
#define MSY_WRAP_SET_TEXT(Op) MSY_WRAPPER(Op, (PDEVICE_CONTEXT c, const WCHAR* t), (c, t))
#define MSY_WRAP_GET_TEXT(Op) MSY_WRAPPER(Op, (PDEVICE_CONTEXT c, WCHAR* t, std::size_t n), (c, t, n))

// Records go by reference, const when setting and writable when getting. In the list below,
// SetHpMode is the one wrapper whose call differs from its parameters: it adds a fixed 0 as the
// last argument. Array parameters such as out[2] and out[4] are plain pointers to the compiler, so
// the caller must supply that many words without being warned.
MSY_WRAPPER(SetAll_SP, (PDEVICE_CONTEXT c, const msy::SpeakerRecord& r), (c, r))
MSY_WRAPPER(SetAll_MIC, (PDEVICE_CONTEXT c, const msy::SpeakerRecord& r), (c, r))
MSY_WRAPPER(GetAll_SP, (PDEVICE_CONTEXT c, msy::SpeakerRecord& r), (c, r))
MSY_WRAPPER(SetAll_HP, (PDEVICE_CONTEXT c, const msy::HeadphoneRecord& r), (c, r))
MSY_WRAPPER(GetAll_HP, (PDEVICE_CONTEXT c, msy::HeadphoneRecord& r), (c, r))
MSY_WRAPPER(Reset_HP, (PDEVICE_CONTEXT c, DWORD mode, DWORD type), (c, mode, type))
MSY_WRAPPER(SetAll_ISP, (PDEVICE_CONTEXT c, const msy::IspRecord& r), (c, r))
MSY_WRAPPER(GetAll_ISP, (PDEVICE_CONTEXT c, msy::IspRecord& r), (c, r))
MSY_WRAP_SET_WORD(Reset_ISP)
MSY_WRAPPER(SetHpMode, (PDEVICE_CONTEXT c, DWORD mode, DWORD type), (c, mode, type, 0))
MSY_WRAP_GET_WORD(GetHpMode)
MSY_WRAPPER(GetInfo, (PDEVICE_CONTEXT c, DWORD out[2]), (c, out))
MSY_WRAPPER(GetRltkInfo, (PDEVICE_CONTEXT c, DWORD in, DWORD out[2]), (c, in, out))
MSY_WRAPPER(HPSPGetInfo, (PDEVICE_CONTEXT c, DWORD in, DWORD out[2]), (c, in, out))
MSY_WRAPPER(GetVisualEffect, (PDEVICE_CONTEXT c, DWORD out[4]), (c, out))
MSY_WRAPPER(SetAll_SSO, (PDEVICE_CONTEXT c, const msy::SoundPresetRecord& r), (c, r))
MSY_WRAPPER(SetSSOConfig, (PDEVICE_CONTEXT c, const msy::PresetConfigRecord& r), (c, r))
MSY_WRAPPER(GetSSOSettingString, (PDEVICE_CONTEXT c, DWORD no, WCHAR* t, std::size_t n), (c, no, t, n))
MSY_WRAP_SET_WORD(DeleteSSOSetting)
MSY_WRAP_SET_WORD(SetSSOSettingNo)
MSY_WRAP_GET_WORD(GetSSOSettingNo)
MSY_WRAPPER(GetSSOConfigParam, (PDEVICE_CONTEXT c, DWORD* out), (c, out))
MSY_WRAPPER(GetAll_SSO, (PDEVICE_CONTEXT c, const WCHAR* name, float* out), (c, name, out))
MSY_WRAP_GET_WORD(GetDEQEffect)
MSY_WRAPPER(SetDEQEffect, (PDEVICE_CONTEXT c, DWORD v, DWORD fade), (c, v, fade))
MSY_WRAP_GET_TEXT(GetDeviceID)
MSY_WRAP_SET_TEXT(SetLastDeviceID)
MSY_WRAP_GET_TEXT(GetLastDeviceID)
MSY_WRAP_SET_WORD(SetVelPlayerVersin)
MSY_WRAP_GET_WORD(GetVelPlayerVersin)
MSY_WRAP_SET_WORD(SetLaunched_VelP)
MSY_WRAP_GET_WORD(GetLaunched_VelP)
MSY_WRAP_SET_WORD(SetLaunched_MTG)
MSY_WRAP_SET_WORD(SetLaunched_MIC_MTG)
MSY_WRAP_GET_WORD(GetLaunched_MTG)
MSY_WRAP_SET_WORD(Set2ndLaunched_MTG)
MSY_WRAP_SET_WORD(SetALL_SP_MTG)
MSY_WRAP_SET_WORD(SetALL_MIC_MTG)
MSY_WRAP_GET_WORD(GetAll_SP_MTG)
MSY_WRAP_SET_WORD(SetALL_HP_MTG)
MSY_WRAP_SET_WORD(Set_MODE_MTG)
MSY_WRAP_SET_WORD(SetAutoExit_MTG)
MSY_WRAP_GET_WORD(GetAutoExit_MTG)
MSY_WRAP_GET_WORD(GetFunction)
MSY_WRAP_GET_WORD(GetFunctionMic)
MSY_WRAP_SET_WORD(SetVolUniform_MTG)
MSY_WRAP_GET_WORD(GetVolUniform_MTG)
MSY_WRAP_SET_TEXT(SetSpkDeviceID)
MSY_WRAP_GET_TEXT(GetSpkDeviceID)
MSY_WRAP_SET_TEXT(SetMicDeviceID)
MSY_WRAP_GET_TEXT(GetMicDeviceID)
MSY_WRAP_SET_WORD(SetAutoMute_MTG)
MSY_WRAP_GET_WORD(GetAutoMute_MTG)
MSY_WRAPPER(SetLevDet_MTG, (PDEVICE_CONTEXT c, const BYTE* block), (c, block))
MSY_WRAPPER(GetLevDet_MTG, (PDEVICE_CONTEXT c, BYTE* block), (c, block))
MSY_WRAP_SET_WORD(SetKeyCancel_MTG)
MSY_WRAP_GET_WORD(GetKeyCancel_MTG)
MSY_WRAP_SET_WORD(SetKeyCancel_UI_MTG)
MSY_WRAP_GET_WORD(GetKeyCancel_UI_MTG)
MSY_WRAP_SET_WORD(SetBeamforming_MTG)
MSY_WRAP_GET_WORD(GetBeamforming_MTG)
MSY_WRAP_SET_WORD(SetBeamforming_UI_MTG)
MSY_WRAP_GET_WORD(GetBeamforming_UI_MTG)
MSY_WRAP_SET_WORD(SetNs_LEVEL_MTG)
MSY_WRAP_GET_WORD(GetNs_LEVEL_MTG)
MSY_WRAP_SET_WORD(SetAispeechenhance_MTG)
MSY_WRAP_GET_WORD(GetAispeechenhance_MTG)
MSY_WRAP_SET_TEXT(SetAispeechenhanceWAV_MTG)
MSY_WRAP_GET_TEXT(GetAispeechenhanceWAV_MTG)
MSY_WRAP_SET_TEXT(SetAispeechenhanceWAV_FOLDER_MTG)
MSY_WRAP_GET_TEXT(GetAispeechenhanceWAV_FOLDER_MTG)
MSY_WRAP_SET_TEXT(SetAispeechenhancePMODEL_MTG)
MSY_WRAP_GET_TEXT(GetAispeechenhancePMODEL_MTG)
MSY_WRAP_SET_TEXT(SetAispeechenhancePMODEL_FOLDER_MTG)
MSY_WRAP_GET_TEXT(GetAispeechenhancePMODEL_FOLDER_MTG)
MSY_WRAP_SET_WORD(SetAispeechenhance_MODELNO_MTG)
MSY_WRAP_GET_WORD(GetAispeechenhance_MODELNO_MTG)
MSY_WRAP_SET_WORD(SetAispeechenhance_Registration_MTG)
MSY_WRAP_GET_WORD(GetAispeechenhance_Registration_MTG)
MSY_WRAP_SET_WORD(SetAispeechenhance_SetAiModel_MTG)
MSY_WRAP_GET_WORD(GetAispeechenhance_SetAiModel_MTG)
MSY_WRAP_SET_WORD(SetAispeechenhance_UI_MTG)
MSY_WRAP_GET_WORD(GetAispeechenhance_UI_MTG)
MSY_WRAP_SET_WORD(SetAispeechenhance_UI_SetAiModel_MTG)
MSY_WRAP_GET_WORD(GetAispeechenhance_UI_SetAiModel_MTG)
MSY_WRAP_SET_WORD(SetAispeechenhance_RegDialog_Open_MTG)
MSY_WRAP_GET_WORD(GetAispeechenhance_RegDialog_Open_MTG)

// The bring-up's settings initialisation: STATUS_INTERNAL_ERROR while the stores cannot be
// read, STATUS_UNSUCCESSFUL when the generation is below 7. Saves the generation word.
NTSTATUS MarlowSyDeviceInit(PDEVICE_CONTEXT context);
// Reset_SPSSO when the sound-preset form of the speaker path is in use, else Reset_SP.
NTSTATUS MarlowSyDeviceReset_SP(PDEVICE_CONTEXT context, DWORD mode);

// Wrappers that answer from the context and always succeed.
NTSTATUS MarlowSyDeviceGetSSOSettingCnt(PDEVICE_CONTEXT context, DWORD* count);
NTSTATUS MarlowSyDeviceGetMicGeneration(PDEVICE_CONTEXT context, DWORD* generation);
// MSY_WRAPPER puts MarlowSyDevice in front of every name it makes, so this function and the next,
// with another prefix, cannot come from it.
NTSTATUS MarlowVelPlayer_GetSydrvGeneration(PDEVICE_CONTEXT context, DWORD* generation);
NTSTATUS MarlowVelPlayer_GetApi(PDEVICE_CONTEXT context, DWORD* api);
NTSTATUS MarlowSyDeviceGetSyDriverVersin(PDEVICE_CONTEXT context, DWORD* version);
