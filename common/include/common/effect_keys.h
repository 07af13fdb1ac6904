// The property sets under which the control driver keeps settings and parameter blocks in an
// endpoint's effect property store; a key is a set with a property number.
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>

namespace msy::keys {

// {1315ACCC-3D6D-499D-A5B8-0FA46B4DF6A0}: the main set.
inline constexpr GUID kMainSet = {0x1315accc, 0x3d6d, 0x499d, {0xa5, 0xb8, 0x0f, 0xa4, 0x6b, 0x4d, 0xf6, 0xa0}};
// {210603D6-80BD-48CC-825E-B6C17DB5227E}: the media player's copy.
inline constexpr GUID kPlayerSet = {0x210603d6, 0x80bd, 0x48cc, {0x82, 0x5e, 0xb6, 0xc1, 0x7d, 0xb5, 0x22, 0x7e}};
// {30E75B21-C5AB-4107-854A-C57B920D90BB}: the meeting speaker.
inline constexpr GUID kMeetingSpeakerSet = {0x30e75b21, 0xc5ab, 0x4107, {0x85, 0x4a, 0xc5, 0x7b, 0x92, 0x0d, 0x90, 0xbb}};
// The capture sets.
inline constexpr GUID kCaptureSet1 = {0x92925271, 0x0380, 0x4e57, {0x86, 0x6b, 0x80, 0xf4, 0x23, 0x36, 0x19, 0x19}};
inline constexpr GUID kCaptureSet2 = {0x5c85275f, 0x6b4e, 0x4094, {0xb5, 0x8f, 0x2c, 0xee, 0x42, 0x7f, 0x91, 0xf1}};
inline constexpr GUID kCaptureSet3 = {0x7ce50538, 0x9cfe, 0x4ec9, {0xaa, 0x86, 0x11, 0x36, 0x09, 0xb2, 0x50, 0x94}};
inline constexpr GUID kCaptureSet4 = {0x654091d5, 0x0ac4, 0x4fc2, {0xb6, 0xd4, 0xc9, 0xe8, 0x1f, 0x24, 0x81, 0x6e}};
inline constexpr GUID kCaptureSet5 = {0x8b9f9587, 0x6121, 0x4173, {0xa3, 0xd7, 0x08, 0x2c, 0x1f, 0xf4, 0x67, 0x25}};
inline constexpr GUID kCaptureSet6 = {0x43271a14, 0x6dba, 0x4c86, {0xb9, 0x2d, 0x85, 0x46, 0x8d, 0x4d, 0x5d, 0xa6}};

// Keys numbered pid, pid + 1, ... (a preset or level per mode, a value per slot).
template <std::size_t N>
constexpr std::array<PROPERTYKEY, N> Range(const GUID& set, DWORD first) {
    std::array<PROPERTYKEY, N> keys{};
    for (std::size_t i = 0; i < N; ++i) keys[i] = {set, first + static_cast<DWORD>(i)};
    return keys;
}

}  // namespace msy::keys

// ---- Main set (render unless noted) ------------------------------------------------------------
// Generation and function bits exist on render (driver) and capture (microphone) endpoints.
inline constexpr PROPERTYKEY PKEY_MSY_Generation{msy::keys::kMainSet, 100};
inline constexpr PROPERTYKEY REGKEY_DEVID{msy::keys::kMainSet, 101};
inline constexpr PROPERTYKEY PKEY_MSY_LastDeviceID{msy::keys::kMainSet, 102};
inline constexpr PROPERTYKEY PKEY_MSY_VelPlayerVersion{msy::keys::kMainSet, 103};
inline constexpr PROPERTYKEY PKEY_MSY_LaunchedVelP{msy::keys::kMainSet, 104};
inline constexpr PROPERTYKEY PKEY_MSY_LaunchedMeeting{msy::keys::kMainSet, 105};
inline constexpr PROPERTYKEY PKEY_MSY_Function{msy::keys::kMainSet, 110};
inline constexpr PROPERTYKEY PKEY_MSY_MTG_DeviceID{msy::keys::kMainSet, 111};  // render and capture
inline constexpr PROPERTYKEY PKEY_MSY_Parameters_SP{msy::keys::kMainSet, 200};
inline constexpr PROPERTYKEY PKEY_MSY_Parameters_SPSSO{msy::keys::kMainSet, 201};
inline constexpr PROPERTYKEY PKEY_MSY_Mode_SP{msy::keys::kMainSet, 240};
inline constexpr PROPERTYKEY PKEY_MSY_IsDefault_SP{msy::keys::kMainSet, 241};
inline constexpr PROPERTYKEY PKEY_MSY_DEQEffect{msy::keys::kMainSet, 242};
inline constexpr PROPERTYKEY PKEY_MSY_SSOSpot{msy::keys::kMainSet, 243};
inline constexpr PROPERTYKEY PKEY_MSY_SyPower_SP{msy::keys::kMainSet, 244};
inline constexpr auto PKEY_MSY_Level_SP = msy::keys::Range<5>(msy::keys::kMainSet, 250);
inline constexpr auto PKEY_MSY_Preset_SP = msy::keys::Range<6>(msy::keys::kMainSet, 260);  // [5]: flat
inline constexpr PROPERTYKEY PKEY_MSY_SSOConfig{msy::keys::kMainSet, 270};
inline constexpr PROPERTYKEY PKEY_MSY_SSOConfigParam{msy::keys::kMainSet, 271};
inline constexpr PROPERTYKEY PKEY_MSY_SSOPresetWork{msy::keys::kMainSet, 290};
inline constexpr PROPERTYKEY PKEY_MSY_Parameters_HP{msy::keys::kMainSet, 300};
inline constexpr PROPERTYKEY PKEY_MSY_Mode_HP{msy::keys::kMainSet, 340};
inline constexpr PROPERTYKEY PKEY_MSY_HPType{msy::keys::kMainSet, 341};
inline constexpr auto PKEY_MSY_Level_HP = msy::keys::Range<5>(msy::keys::kMainSet, 350);
inline constexpr auto PKEY_MSY_Preset_HP = msy::keys::Range<5>(msy::keys::kMainSet, 360);
inline constexpr PROPERTYKEY PKEY_MSY_HpMode{msy::keys::kMainSet, 370};
inline constexpr PROPERTYKEY PKEY_MSY_SyPower_HP{msy::keys::kMainSet, 371};
inline constexpr auto PKEY_MSY_HPPreset = msy::keys::Range<2>(msy::keys::kMainSet, 380);
inline constexpr auto PKEY_MSY_Parameters_HPType = msy::keys::Range<2>(msy::keys::kMainSet, 390);
inline constexpr PROPERTYKEY PKEY_MSY_Parameters_ISP{msy::keys::kMainSet, 400};
inline constexpr PROPERTYKEY PKEY_MSY_Mode_ISP{msy::keys::kMainSet, 440};
inline constexpr auto PKEY_MSY_Level_ISP = msy::keys::Range<2>(msy::keys::kMainSet, 450);
inline constexpr auto PKEY_MSY_Preset_ISP = msy::keys::Range<2>(msy::keys::kMainSet, 460);
inline constexpr auto PKEY_MSY_DebugRltkInfo = msy::keys::Range<2>(msy::keys::kMainSet, 991);  // speaker, headphone
inline constexpr auto PKEY_MSY_SSOPreset = msy::keys::Range<101>(msy::keys::kMainSet, 28000);
inline constexpr auto PKEY_MSY_SSOSettingString = msy::keys::Range<101>(msy::keys::kMainSet, 28500);
// Read by the engine service only.
inline constexpr PROPERTYKEY PKEY_MSY_Debug{msy::keys::kMainSet, 990};

// ---- The media player's copy (render) ----------------------------------------------------------
inline constexpr PROPERTYKEY PKEY_MSY_VelP_Mode_SP{msy::keys::kPlayerSet, 240};
inline constexpr PROPERTYKEY PKEY_MSY_VelP_SyPower_SP{msy::keys::kPlayerSet, 244};
inline constexpr auto PKEY_MSY_VelP_Level_SP = msy::keys::Range<5>(msy::keys::kPlayerSet, 250);
inline constexpr PROPERTYKEY PKEY_MSY_VelP_Mode_HP{msy::keys::kPlayerSet, 340};
inline constexpr PROPERTYKEY PKEY_MSY_VelP_HPType{msy::keys::kPlayerSet, 341};
inline constexpr auto PKEY_MSY_VelP_Level_HP = msy::keys::Range<5>(msy::keys::kPlayerSet, 350);
inline constexpr PROPERTYKEY PKEY_MSY_VelP_HpMode{msy::keys::kPlayerSet, 370};
inline constexpr PROPERTYKEY PKEY_MSY_VelP_SyPower_HP{msy::keys::kPlayerSet, 371};
inline constexpr PROPERTYKEY PKEY_MSY_VelP_Mode_ISP{msy::keys::kPlayerSet, 440};
inline constexpr auto PKEY_MSY_VelP_Level_ISP = msy::keys::Range<2>(msy::keys::kPlayerSet, 450);

// ---- Meeting speaker (render) ------------------------------------------------------------------
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_Mode{msy::keys::kMeetingSpeakerSet, 240};
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_AutoExit{msy::keys::kMeetingSpeakerSet, 241};
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_VolUniform{msy::keys::kMeetingSpeakerSet, 242};
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_Preset_Single{msy::keys::kMeetingSpeakerSet, 260};
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_Preset_Multi{msy::keys::kMeetingSpeakerSet, 261};
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_Preset_Single_RC{msy::keys::kMeetingSpeakerSet, 262};
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_Preset_Multi_RC{msy::keys::kMeetingSpeakerSet, 263};
inline constexpr PROPERTYKEY PKEY_MSY_MTGHP_Preset{msy::keys::kMeetingSpeakerSet, 360};

// ---- Capture -----------------------------------------------------------------------------------
inline constexpr PROPERTYKEY PKEY_KWT_Parameters_AEC{msy::keys::kCaptureSet2, 500};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_AutoMute{msy::keys::kCaptureSet2, 542};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_LevDet{msy::keys::kCaptureSet2, 543};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_KeyCancel{msy::keys::kCaptureSet4, 550};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_KC_Param{msy::keys::kCaptureSet4, 551};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_KeyCancel_UI{msy::keys::kCaptureSet4, 552};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Beamforming{msy::keys::kCaptureSet3, 570};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_BF_KC_Param{msy::keys::kCaptureSet3, 571};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Beamforming_UI{msy::keys::kCaptureSet3, 572};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_S_L{msy::keys::kCaptureSet5, 580};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_S_M{msy::keys::kCaptureSet5, 581};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_S_H{msy::keys::kCaptureSet5, 582};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_M_L{msy::keys::kCaptureSet5, 585};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_M_M{msy::keys::kCaptureSet5, 586};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_M_H{msy::keys::kCaptureSet5, 587};
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_NsLevel{msy::keys::kCaptureSet5, 590};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance{msy::keys::kCaptureSet1, 600};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_ModelNo{msy::keys::kCaptureSet1, 602};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_Wav{msy::keys::kCaptureSet1, 610};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_WavFolder{msy::keys::kCaptureSet1, 611};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_PModel{msy::keys::kCaptureSet1, 612};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_PModelFolder{msy::keys::kCaptureSet1, 613};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_Registration{msy::keys::kCaptureSet1, 620};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_SetAiModel{msy::keys::kCaptureSet1, 630};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_UI{msy::keys::kCaptureSet1, 640};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_UI_SetAiModel{msy::keys::kCaptureSet1, 641};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_RegDialog_Open{msy::keys::kCaptureSet1, 650};
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_Strength{msy::keys::kCaptureSet1, 660};
inline constexpr PROPERTYKEY PKEY_MSY_Parameters_MIC{msy::keys::kCaptureSet6, 500};
// Microphone presets 0 to 5; preset 0 is the parameter block itself.
inline constexpr std::array<PROPERTYKEY, 6> PKEY_MSY_MICPreset{{{msy::keys::kCaptureSet6, 500},
                                                                {msy::keys::kCaptureSet6, 540},
                                                                {msy::keys::kCaptureSet6, 541},
                                                                {msy::keys::kCaptureSet6, 560},
                                                                {msy::keys::kCaptureSet6, 561},
                                                                {msy::keys::kCaptureSet6, 562}}};
// {3BA0CD54-830F-4551-A6EB-F3EAB68E3700},17: the audio driver's microphone type.
inline constexpr PROPERTYKEY PKEY_MSY_MicType{{0x3ba0cd54, 0x830f, 0x4551, {0xa6, 0xeb, 0xf3, 0xea, 0xb6, 0x8e, 0x37, 0x00}}, 17};
