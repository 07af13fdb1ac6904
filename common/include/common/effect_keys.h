// The property keys under which the control driver keeps settings and parameter blocks in the
// effect property stores of the built-in endpoints (render: R, capture: C), and the Windows
// keys it reads beside them. A key is a property set with a property number.
#pragma once

#include <windows.h>

#include <iterator>

namespace msy::keys {

// {1315ACCC-3D6D-499D-A5B8-0FA46B4DF6A0}: the main set.
inline constexpr GUID kMainSet = {0x1315accc, 0x3d6d, 0x499d, {0xa5, 0xb8, 0x0f, 0xa4, 0x6b, 0x4d, 0xf6, 0xa0}};
// {210603D6-80BD-48CC-825E-B6C17DB5227E}: the media player's copy.
inline constexpr GUID kPlayerSet = {0x210603d6, 0x80bd, 0x48cc, {0x82, 0x5e, 0xb6, 0xc1, 0x7d, 0xb5, 0x22, 0x7e}};
// {30E75B21-C5AB-4107-854A-C57B920D90BB}: the meeting speaker.
inline constexpr GUID kMeetingSpeakerSet = {0x30e75b21, 0xc5ab, 0x4107, {0x85, 0x4a, 0xc5, 0x7b, 0x92, 0x0d, 0x90, 0xbb}};
// The capture sets: AI speech enhancement; automatic muting and echo cancel; beamforming;
// keyboard-noise cancel; noise-suppression presets and level; the microphone parameters.
inline constexpr GUID kAiSpeechEnhanceSet = {0x92925271, 0x0380, 0x4e57, {0x86, 0x6b, 0x80, 0xf4, 0x23, 0x36, 0x19, 0x19}};
// Holds the echo-cancel block (500) and the level-detector blob (543) beside the automatic-mute
// switch (542).
inline constexpr GUID kAutoMuteSet = {0x5c85275f, 0x6b4e, 0x4094, {0xb5, 0x8f, 0x2c, 0xee, 0x42, 0x7f, 0x91, 0xf1}};
inline constexpr GUID kBeamformingSet = {0x7ce50538, 0x9cfe, 0x4ec9, {0xaa, 0x86, 0x11, 0x36, 0x09, 0xb2, 0x50, 0x94}};
inline constexpr GUID kKeyCancelSet = {0x654091d5, 0x0ac4, 0x4fc2, {0xb6, 0xd4, 0xc9, 0xe8, 0x1f, 0x24, 0x81, 0x6e}};
// Holds six presets, 580 to 582 and 585 to 587, and the level at 590.
inline constexpr GUID kNoiseSuppressionSet = {0x8b9f9587, 0x6121, 0x4173, {0xa3, 0xd7, 0x08, 0x2c, 0x1f, 0xf4, 0x67, 0x25}};
// Number 500 is also used in kAutoMuteSet for another block, so a key has to be compared by set
// and number together.
inline constexpr GUID kMicrophoneSet = {0x43271a14, 0x6dba, 0x4c86, {0xb9, 0x2d, 0x85, 0x46, 0x8d, 0x4d, 0x5d, 0xa6}};

// Being constexpr, it gives keys that are ready before any code runs, so other static objects may
// use them while they are set up. It takes any number: staying inside a family's range is up to
// the caller. Stored values are found by set and number, so changing either for an existing key
// leaves the old value behind, unread.
constexpr PROPERTYKEY Key(const GUID& set, DWORD pid) { return PROPERTYKEY{set, pid}; }

}  // namespace msy::keys

// --- Main set ---------------------------------------------------------------------------------
inline constexpr PROPERTYKEY PKEY_MSY_Generation = msy::keys::Key(msy::keys::kMainSet, 100);  // R driver, C microphone
// A property key like the others, in spite of its REGKEY prefix.
inline constexpr PROPERTYKEY REGKEY_DEVID = msy::keys::Key(msy::keys::kMainSet, 101);         // R text 260
// A separate value from number 101, though both hold a device ID text of the same size.
inline constexpr PROPERTYKEY PKEY_MSY_LastDeviceID = msy::keys::Key(msy::keys::kMainSet, 102);  // R text 260
inline constexpr PROPERTYKEY PKEY_MSY_VelPlayerVersion = msy::keys::Key(msy::keys::kMainSet, 103);
inline constexpr PROPERTYKEY PKEY_MSY_LaunchedVelP = msy::keys::Key(msy::keys::kMainSet, 104);
inline constexpr PROPERTYKEY PKEY_MSY_LaunchedMeeting = msy::keys::Key(msy::keys::kMainSet, 105);
// One key with two meanings, settled by the endpoint whose store is opened. Bit 0x2, for example,
// is MSY_FUNCTION_VOLUME_UNIFORM in the render store but MSY_FUNCTION_MIC_BEAMFORMING in the
// capture store.
inline constexpr PROPERTYKEY PKEY_MSY_Function = msy::keys::Key(msy::keys::kMainSet, 110);      // R speaker, C microphone
// Stored once on the render side and once on the capture side under the same key, so the endpoint
// must be known as well as the key.
inline constexpr PROPERTYKEY PKEY_MSY_MTG_DeviceID = msy::keys::Key(msy::keys::kMainSet, 111);  // R/C text 260
// The speaker block and the SPSSO block below differ by 296 bytes (34224 less 33928), so a buffer
// sized for this one is too short for the other.
inline constexpr PROPERTYKEY PKEY_MSY_Parameters_SP = msy::keys::Key(msy::keys::kMainSet, 200);     // blob 33928
inline constexpr PROPERTYKEY PKEY_MSY_Parameters_SPSSO = msy::keys::Key(msy::keys::kMainSet, 201);  // blob 34224
// The selected mode. The same 0 to 4 is added to 250 for the mode's levels and to 260 for its
// preset: mode 3 uses 253 and 263.
inline constexpr PROPERTYKEY PKEY_MSY_Mode_SP = msy::keys::Key(msy::keys::kMainSet, 240);
inline constexpr PROPERTYKEY PKEY_MSY_IsDefault_SP = msy::keys::Key(msy::keys::kMainSet, 241);
inline constexpr PROPERTYKEY PKEY_MSY_DEQEffect = msy::keys::Key(msy::keys::kMainSet, 242);
inline constexpr PROPERTYKEY PKEY_MSY_SSOSpot = msy::keys::Key(msy::keys::kMainSet, 243);
inline constexpr PROPERTYKEY PKEY_MSY_SyPower_SP = msy::keys::Key(msy::keys::kMainSet, 244);
// Three level words (blob 12) for speaker mode 0 to 4.
constexpr PROPERTYKEY PKEY_MSY_Level_SP(DWORD mode) { return msy::keys::Key(msy::keys::kMainSet, 250 + mode); }
// Speaker preset for mode 0 to 4; mode 5 is the flat default preset.
constexpr PROPERTYKEY PKEY_MSY_Preset_SP(DWORD mode) { return msy::keys::Key(msy::keys::kMainSet, 260 + mode); }
// Passed to PKEY_MSY_Preset_SP it gives number 265. It has no level key of its own, since levels
// exist for modes 0 to 4 only.
inline constexpr DWORD MSY_PRESET_SP_FLAT = 5;
// Ten above the first speaker preset. PKEY_MSY_Preset_SP does not check its argument, so a mode of
// 10 would give this key.
inline constexpr PROPERTYKEY PKEY_MSY_SSOConfig = msy::keys::Key(msy::keys::kMainSet, 270);       // blob 32
inline constexpr PROPERTYKEY PKEY_MSY_SSOConfigParam = msy::keys::Key(msy::keys::kMainSet, 271);  // blob 148
// The same 260-byte size as a numbered preset slot, but a key of its own outside the slot range
// that starts at 28000.
inline constexpr PROPERTYKEY PKEY_MSY_SSOPresetWork = msy::keys::Key(msy::keys::kMainSet, 290);   // blob 260
// The block comes in two lengths, 796 and 800 bytes, so a reader must go by the stored length and
// not assume one.
inline constexpr PROPERTYKEY PKEY_MSY_Parameters_HP = msy::keys::Key(msy::keys::kMainSet, 300);   // blob 796 / 800
// Not to be confused with PKEY_MSY_HpMode (370): the names differ only in word order, but they are
// two separate values.
inline constexpr PROPERTYKEY PKEY_MSY_Mode_HP = msy::keys::Key(msy::keys::kMainSet, 340);
inline constexpr PROPERTYKEY PKEY_MSY_HPType = msy::keys::Key(msy::keys::kMainSet, 341);
// Follows the speaker's layout 100 higher: levels from 350, presets from 360. The mode is not
// checked, and 10 would give 360, the preset of mode 0.
constexpr PROPERTYKEY PKEY_MSY_Level_HP(DWORD mode) { return msy::keys::Key(msy::keys::kMainSet, 350 + mode); }
// A mode of 10 would give 370, which is PKEY_MSY_HpMode, so the mode has to be checked before the
// call.
constexpr PROPERTYKEY PKEY_MSY_Preset_HP(DWORD mode) { return msy::keys::Key(msy::keys::kMainSet, 360 + mode); }
inline constexpr PROPERTYKEY PKEY_MSY_HpMode = msy::keys::Key(msy::keys::kMainSet, 370);
inline constexpr PROPERTYKEY PKEY_MSY_SyPower_HP = msy::keys::Key(msy::keys::kMainSet, 371);
// Headphone-type preset and active parameters (blob 52) for type 0 and 1.
constexpr PROPERTYKEY PKEY_MSY_HPPreset(DWORD type) { return msy::keys::Key(msy::keys::kMainSet, 380 + type); }
// The type picks both keys: type 1 has its preset at 381 and its active parameters at 391. The
// type is not checked here.
constexpr PROPERTYKEY PKEY_MSY_Parameters_HPType(DWORD type) { return msy::keys::Key(msy::keys::kMainSet, 390 + type); }
inline constexpr PROPERTYKEY PKEY_MSY_Parameters_ISP = msy::keys::Key(msy::keys::kMainSet, 400);  // blob 340
inline constexpr PROPERTYKEY PKEY_MSY_Mode_ISP = msy::keys::Key(msy::keys::kMainSet, 440);
// Same layout again, 200 above the speaker's: mode 2 has its level at 452 and its preset at 462.
constexpr PROPERTYKEY PKEY_MSY_Level_ISP(DWORD mode) { return msy::keys::Key(msy::keys::kMainSet, 450 + mode); }
constexpr PROPERTYKEY PKEY_MSY_Preset_ISP(DWORD mode) { return msy::keys::Key(msy::keys::kMainSet, 460 + mode); }
// Sits directly below the two override keys, 991 and 992, and is not one of them.
inline constexpr PROPERTYKEY PKEY_MSY_Debug = msy::keys::Key(msy::keys::kMainSet, 990);
// Diagnostic effect-disable override: selector 0 speaker (991), 1 headphone (992).
constexpr PROPERTYKEY PKEY_MSY_DebugRltkInfo(DWORD selector) { return msy::keys::Key(msy::keys::kMainSet, 991 + selector); }
// Sound-preset block (blob 260) and name (text 65) of slot 0 to 100.
constexpr PROPERTYKEY PKEY_MSY_SSOPreset(DWORD slot) { return msy::keys::Key(msy::keys::kMainSet, 28000 + slot); }
// A slot's name lies 500 above its block: slot 42 has the block at 28042 and the name at 28542.
// Slots up to 100 keep the two ranges apart (28000 to 28100 and 28500 to 28600), but a block slot
// of 500 would land on the name of slot 0. The slot is not checked.
constexpr PROPERTYKEY PKEY_MSY_SSOSettingString(DWORD slot) { return msy::keys::Key(msy::keys::kMainSet, 28500 + slot); }

// --- The media player's copy (render) -----------------------------------------------------------
inline constexpr PROPERTYKEY PKEY_MSY_VelP_Mode_SP = msy::keys::Key(msy::keys::kPlayerSet, 240);
// Each number in the player's set equals that of its counterpart in the main set, here 244 as in
// PKEY_MSY_SyPower_SP. Only the set tells the copies apart, so a change to a number must be made
// in both.
inline constexpr PROPERTYKEY PKEY_MSY_VelP_SyPower_SP = msy::keys::Key(msy::keys::kPlayerSet, 244);
// Takes the same modes as PKEY_MSY_Level_SP. The player's set has levels but no presets or
// parameter blocks, so those exist in the main set alone.
constexpr PROPERTYKEY PKEY_MSY_VelP_Level_SP(DWORD mode) { return msy::keys::Key(msy::keys::kPlayerSet, 250 + mode); }
inline constexpr PROPERTYKEY PKEY_MSY_VelP_Mode_HP = msy::keys::Key(msy::keys::kPlayerSet, 340);
inline constexpr PROPERTYKEY PKEY_MSY_VelP_HPType = msy::keys::Key(msy::keys::kPlayerSet, 341);
constexpr PROPERTYKEY PKEY_MSY_VelP_Level_HP(DWORD mode) { return msy::keys::Key(msy::keys::kPlayerSet, 350 + mode); }
// Mirrors PKEY_MSY_HpMode (370), not PKEY_MSY_Mode_HP (340), which has its own copy above.
inline constexpr PROPERTYKEY PKEY_MSY_VelP_HpMode = msy::keys::Key(msy::keys::kPlayerSet, 370);
inline constexpr PROPERTYKEY PKEY_MSY_VelP_SyPower_HP = msy::keys::Key(msy::keys::kPlayerSet, 371);
inline constexpr PROPERTYKEY PKEY_MSY_VelP_Mode_ISP = msy::keys::Key(msy::keys::kPlayerSet, 440);
constexpr PROPERTYKEY PKEY_MSY_VelP_Level_ISP(DWORD mode) { return msy::keys::Key(msy::keys::kPlayerSet, 450 + mode); }

// --- Meeting speaker (render) -------------------------------------------------------------------
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_Mode = msy::keys::Key(msy::keys::kMeetingSpeakerSet, 240);
// Number 241 means something else in the main set (PKEY_MSY_IsDefault_SP), as does 242 below
// (PKEY_MSY_DEQEffect). Unlike the player's set, this one does not mirror the main set.
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_AutoExit = msy::keys::Key(msy::keys::kMeetingSpeakerSet, 241);
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_VolUniform = msy::keys::Key(msy::keys::kMeetingSpeakerSet, 242);
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_Preset_Single = msy::keys::Key(msy::keys::kMeetingSpeakerSet, 260);
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_Preset_Multi = msy::keys::Key(msy::keys::kMeetingSpeakerSet, 261);
// The RC presets lie two above the plain ones: Single goes from 260 to 262 and Multi from 261 to
// 263.
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_Preset_Single_RC = msy::keys::Key(msy::keys::kMeetingSpeakerSet, 262);
inline constexpr PROPERTYKEY PKEY_MSY_MTGSP_Preset_Multi_RC = msy::keys::Key(msy::keys::kMeetingSpeakerSet, 263);
inline constexpr PROPERTYKEY PKEY_MSY_MTGHP_Preset = msy::keys::Key(msy::keys::kMeetingSpeakerSet, 360);

// --- Capture ------------------------------------------------------------------------------------
inline constexpr PROPERTYKEY PKEY_KWT_Parameters_AEC = msy::keys::Key(msy::keys::kAutoMuteSet, 500);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_AutoMute = msy::keys::Key(msy::keys::kAutoMuteSet, 542);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_LevDet = msy::keys::Key(msy::keys::kAutoMuteSet, 543);  // blob 32
// Kept apart from PKEY_KWT_MTGMIC_KeyCancel_UI (552): they are two stored values, and writing one
// does not change the other. Beamforming has the same pair at 570 and 572.
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_KeyCancel = msy::keys::Key(msy::keys::kKeyCancelSet, 550);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_KC_Param = msy::keys::Key(msy::keys::kKeyCancelSet, 551);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_KeyCancel_UI = msy::keys::Key(msy::keys::kKeyCancelSet, 552);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Beamforming = msy::keys::Key(msy::keys::kBeamformingSet, 570);
// Belongs to the beamforming set although its name also has KC in it; the key-cancel set has its
// own parameters at 551.
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_BF_KC_Param = msy::keys::Key(msy::keys::kBeamformingSet, 571);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Beamforming_UI = msy::keys::Key(msy::keys::kBeamformingSet, 572);
// The last two parts of the name pick the number: S starts at 580 and M at 585, then L, M and H
// add 0, 1 and 2. So M_M is 585 + 1 = 586, and 583 and 584 are left out.
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_S_L = msy::keys::Key(msy::keys::kNoiseSuppressionSet, 580);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_S_M = msy::keys::Key(msy::keys::kNoiseSuppressionSet, 581);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_S_H = msy::keys::Key(msy::keys::kNoiseSuppressionSet, 582);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_M_L = msy::keys::Key(msy::keys::kNoiseSuppressionSet, 585);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_M_M = msy::keys::Key(msy::keys::kNoiseSuppressionSet, 586);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_Preset_BF_KC_M_H = msy::keys::Key(msy::keys::kNoiseSuppressionSet, 587);
inline constexpr PROPERTYKEY PKEY_KWT_MTGMIC_NsLevel = msy::keys::Key(msy::keys::kNoiseSuppressionSet, 590);
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 600);
// Numbers in this set have gaps, with no key here for 601, so they cannot be walked as a range.
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_ModelNo = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 602);
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_Wav = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 610);  // text 260
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_WavFolder = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 611);
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_PModel = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 612);
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_PModelFolder = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 613);
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_Registration = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 620);
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_SetAiModel = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 630);
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_UI = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 640);
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_UI_SetAiModel = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 641);
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_RegDialog_Open = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 650);
inline constexpr PROPERTYKEY PKEY_MSY_Aispeechenhance_Strength = msy::keys::Key(msy::keys::kAiSpeechEnhanceSet, 660);
// Also what PKEY_MSY_MICPreset(0) returns, so writing preset 0 overwrites the active parameters.
inline constexpr PROPERTYKEY PKEY_MSY_Parameters_MIC = msy::keys::Key(msy::keys::kMicrophoneSet, 500);  // blob 336
// Microphone presets 0 to 5 (blob 336); preset 0 is the parameter block itself. A preset outside
// 0 to 5 gives the null key (GUID_NULL, 0).
constexpr PROPERTYKEY PKEY_MSY_MICPreset(DWORD preset) {
    // A table, because the numbers do not run on: 500, 540, 541, 560, 561, 562. Preset 3, for
    // example, gives 560. The array is not static, since a constexpr function could not hold a
    // static local before C++23.
    constexpr PROPERTYKEY kKeys[] = {
        msy::keys::Key(msy::keys::kMicrophoneSet, 500), msy::keys::Key(msy::keys::kMicrophoneSet, 540),
        msy::keys::Key(msy::keys::kMicrophoneSet, 541), msy::keys::Key(msy::keys::kMicrophoneSet, 560),
        msy::keys::Key(msy::keys::kMicrophoneSet, 561), msy::keys::Key(msy::keys::kMicrophoneSet, 562)};
    // The bound comes from the array, so a longer table needs no change here. DWORD is unsigned,
    // so a -1 passed in becomes 0xFFFFFFFF and also gives the null key; callers must test for that
    // before they use the result with a store.
    return preset < std::size(kKeys) ? kKeys[preset] : PROPERTYKEY{};
}

// --- Keys of the audio driver and of Windows ------------------------------------------------------
// {3BA0CD54-830F-4551-A6EB-F3EAB68E3700}
inline constexpr GUID MSY_CODEC_PROPERTY_SET = {0x3ba0cd54, 0x830f, 0x4551, {0xa6, 0xeb, 0xf3, 0xea, 0xb6, 0x8e, 0x37, 0x00}};
// Set and number belong to the audio driver, so unlike the keys of the main set this one cannot be
// renumbered here alone.
inline constexpr PROPERTYKEY PKEY_MSY_MicType = msy::keys::Key(MSY_CODEC_PROPERTY_SET, 17);

// {06B604E5-C78E-4283-BC39-7CB44E727FC3}: the per-user effects store's context.
inline constexpr GUID GUID_MSY_FX_STORE = {0x06b604e5, 0xc78e, 0x4283, {0xbc, 0x39, 0x7c, 0xb4, 0x4e, 0x72, 0x7f, 0xc3}};
