// The settings operations behind the request table: readers and writers over the settings
// model and the endpoints' effect property stores. They return Win32 codes (0 success) or a
// failed HRESULT of the store. String arguments are null-terminated and at most 260
// characters; string outputs are buffers of `chars` characters.
#pragma once

#include "common/records.h"
#include "device_context.h"

// The settings model from the effect property stores (bring-up).
DWORD Init(PDEVICE_CONTEXT context);

// Speaker, headphone and internal-speaker records.
DWORD SetAll_SP(PDEVICE_CONTEXT context, const msy::SpeakerRecord& record);
// Takes the speaker's record type. The header declares neither a GetAll nor a Reset counterpart
// for the microphone.
DWORD SetAll_MIC(PDEVICE_CONTEXT context, const msy::SpeakerRecord& record);
DWORD GetAll_SP(PDEVICE_CONTEXT context, msy::SpeakerRecord& record);  // all but inFade
// With m_bSSOEnable set, the speaker reset has a form of its own, Reset_SPSSO in settings_cache.h.
// Init sets that flag and clears it again when no generation can be read.
DWORD Reset_SP(PDEVICE_CONTEXT context, DWORD mode);
DWORD SetAll_HP(PDEVICE_CONTEXT context, const msy::HeadphoneRecord& record);
DWORD GetAll_HP(PDEVICE_CONTEXT context, msy::HeadphoneRecord& record);  // all but inFade
// Needs a headphone type beside the mode because headphone presets are kept by type: GetHPPreset
// loads the entry of m_fHPPreset that m_HPType selects.
DWORD Reset_HP(PDEVICE_CONTEXT context, DWORD mode, DWORD hp_type);
// The internal speaker's parameters, level and mode outlive a new Init, while the speaker and
// headphone fields first go back to their initial values.
DWORD SetAll_ISP(PDEVICE_CONTEXT context, const msy::IspRecord& record);
DWORD GetAll_ISP(PDEVICE_CONTEXT context, msy::IspRecord& record);  // all but inFade
DWORD Reset_ISP(PDEVICE_CONTEXT context, DWORD mode);
// Switches the output between headphone (0) and internal speaker (1); with `launched_mtg` set the
// switch runs even when the output is already in that mode.
DWORD SetHpMode(PDEVICE_CONTEXT context, DWORD hp_mode, DWORD hp_type, DWORD launched_mtg);
// Init calls this through RefreshHpMode, drops the value and then branches on m_HPMode: 0 loads
// the headphone settings, anything else the internal speaker's.
DWORD GetHpMode(PDEVICE_CONTEXT context, DWORD* value);

// Information words.
DWORD GetInfo(PDEVICE_CONTEXT context, DWORD out[2]);
// `in` must be 0 or 1, otherwise the result is ERROR_BAD_ARGUMENTS. 1 selects the headphone
// endpoint and falls back to the speaker when there is none. out[1] is the endpoint's DisableSysFx
// word unless PKEY_MSY_DebugRltkInfo(in) can be read, which then replaces it.
DWORD GetRltkInfo(PDEVICE_CONTEXT context, DWORD in, DWORD out[2]);
// Selects the endpoint as GetRltkInfo does, then returns its InternalSpeaker word in out[0] and
// its HeadphoneMode word in out[1]. They come from the Windows 11 default store, or from the
// Windows 10 one when that does not open. With no matching endpoint both words are 0 and the call
// still succeeds, so zeros do not prove that an endpoint exists.
DWORD HPSPGetInfo(PDEVICE_CONTEXT context, DWORD in, DWORD out[2]);
DWORD GetVisualEffect(PDEVICE_CONTEXT context, DWORD out[4]);
// The first GUID text fills characters 0 to 37, the slash is at 38 and the second GUID fills 39 to
// 76, so the buffer may not shrink below 77 characters. The GUIDs come in enumeration order, which
// does not tell speaker from headphone.
DWORD MarlowVelPlayer_GetRltkDeviceId(PDEVICE_CONTEXT context, char out[msy::kCodecDeviceIdChars]);

// Sound presets.
DWORD SetAll_SSO(PDEVICE_CONTEXT context, const msy::SoundPresetRecord& record);
DWORD SetSSOConfig(PDEVICE_CONTEXT context, const msy::PresetConfigRecord& record);
// `number` is a position among the used slots, as in FindSSOSlot, not a slot index, so an unused
// slot between two settings leaves no gap in the numbering.
DWORD GetSSOSettingString(PDEVICE_CONTEXT context, DWORD number, WCHAR* name, std::size_t chars);
// Freeing a slot moves every later setting down by one number, so numbers held from before the
// deletion have to be looked up again.
DWORD DeleteSSOSetting(PDEVICE_CONTEXT context, DWORD number);
DWORD SetSSOSettingNo(PDEVICE_CONTEXT context, DWORD number);
DWORD GetSSOSettingNo(PDEVICE_CONTEXT context, DWORD* number);
DWORD GetSSOConfigParam(PDEVICE_CONTEXT context, DWORD out[msy::kPresetAnalysisWords]);
DWORD GetAll_SSO(PDEVICE_CONTEXT context, const WCHAR* name, float out[msy::kPresetFloats]);
DWORD GetDEQEffect(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetDEQEffect(PDEVICE_CONTEXT context, DWORD value, DWORD fade);

// Remote control and the media player.
DWORD GetDeviceID(PDEVICE_CONTEXT context, WCHAR* text, std::size_t chars);
DWORD SetLastDeviceID(PDEVICE_CONTEXT context, const WCHAR* text);
DWORD GetLastDeviceID(PDEVICE_CONTEXT context, WCHAR* text, std::size_t chars);
DWORD SetVelPlayerVersin(PDEVICE_CONTEXT context, DWORD value);
DWORD GetVelPlayerVersin(PDEVICE_CONTEXT context, DWORD* value);
// Only the value 1 counts as launched: PlayerLaunched compares for equality, so 2 would leave the
// player's copy of the settings out of force.
DWORD SetLaunched_VelP(PDEVICE_CONTEXT context, DWORD value);
DWORD GetLaunched_VelP(PDEVICE_CONTEXT context, DWORD* value);

// Meetings.
DWORD SetLaunched_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD SetLaunched_MIC_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetLaunched_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD Set2ndLaunched_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD SetALL_SP_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD SetALL_MIC_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetAll_SP_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetALL_HP_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD Set_MODE_MTG(PDEVICE_CONTEXT context, DWORD value);
// A nonzero stored value takes effect at the next Init, which then calls SetLaunched_MTG with 0
// and, on a microphone with the beamforming function, SetKeyCancel_MTG with 0 as well.
DWORD SetAutoExit_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetAutoExit_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD GetFunction(PDEVICE_CONTEXT context, DWORD* value);
// Init loads the microphone function word only for a microphone generation of 2 or above. Its bits
// decide whether the level detector is read and whether key cancelling is reset on auto exit.
DWORD GetFunctionMic(PDEVICE_CONTEXT context, DWORD* value);
// Init loads the stored value only when the function word has the MSY_FUNCTION_VOLUME_UNIFORM bit.
DWORD SetVolUniform_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetVolUniform_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetSpkDeviceID(PDEVICE_CONTEXT context, const WCHAR* text);
DWORD GetSpkDeviceID(PDEVICE_CONTEXT context, WCHAR* text, std::size_t chars);
DWORD SetMicDeviceID(PDEVICE_CONTEXT context, const WCHAR* text);
DWORD GetMicDeviceID(PDEVICE_CONTEXT context, WCHAR* text, std::size_t chars);
DWORD SetAutoMute_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetAutoMute_MTG(PDEVICE_CONTEXT context, DWORD* value);
// The block lives in the capture endpoint's store. Init reads it back only when the microphone has
// the auto-mute function.
DWORD SetLevDet_MTG(PDEVICE_CONTEXT context, const BYTE block[msy::kLevelDetectorBytes]);
DWORD GetLevDet_MTG(PDEVICE_CONTEXT context, BYTE block[msy::kLevelDetectorBytes]);
DWORD SetKeyCancel_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetKeyCancel_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetKeyCancel_UI_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetKeyCancel_UI_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetBeamforming_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetBeamforming_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetBeamforming_UI_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetBeamforming_UI_MTG(PDEVICE_CONTEXT context, DWORD* value);
// The stored level and the meeting mode together select the beamforming preset that UpdateNsParam
// copies into the microphone's parameter block.
DWORD SetNs_LEVEL_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetNs_LEVEL_MTG(PDEVICE_CONTEXT context, DWORD* value);

// AI speech enhancement.
DWORD SetAispeechenhance_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetAispeechenhance_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetAispeechenhanceWAV_MTG(PDEVICE_CONTEXT context, const WCHAR* text);
DWORD GetAispeechenhanceWAV_MTG(PDEVICE_CONTEXT context, WCHAR* text, std::size_t chars);
DWORD SetAispeechenhanceWAV_FOLDER_MTG(PDEVICE_CONTEXT context, const WCHAR* text);
DWORD GetAispeechenhanceWAV_FOLDER_MTG(PDEVICE_CONTEXT context, WCHAR* text, std::size_t chars);
DWORD SetAispeechenhancePMODEL_MTG(PDEVICE_CONTEXT context, const WCHAR* text);
DWORD GetAispeechenhancePMODEL_MTG(PDEVICE_CONTEXT context, WCHAR* text, std::size_t chars);
DWORD SetAispeechenhancePMODEL_FOLDER_MTG(PDEVICE_CONTEXT context, const WCHAR* text);
DWORD GetAispeechenhancePMODEL_FOLDER_MTG(PDEVICE_CONTEXT context, WCHAR* text, std::size_t chars);
DWORD SetAispeechenhance_MODELNO_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetAispeechenhance_MODELNO_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetAispeechenhance_Registration_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetAispeechenhance_Registration_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetAispeechenhance_SetAiModel_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetAispeechenhance_SetAiModel_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetAispeechenhance_UI_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetAispeechenhance_UI_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetAispeechenhance_UI_SetAiModel_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetAispeechenhance_UI_SetAiModel_MTG(PDEVICE_CONTEXT context, DWORD* value);
DWORD SetAispeechenhance_RegDialog_Open_MTG(PDEVICE_CONTEXT context, DWORD value);
DWORD GetAispeechenhance_RegDialog_Open_MTG(PDEVICE_CONTEXT context, DWORD* value);
