// The fixed records that control requests carry (u32 fields unless noted, little-endian).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace msy {

// Five modes (Music, TV, Cinema, Live, Sports) with three levels each (ADV, CLV, S3D).
inline constexpr std::size_t kLevelModes = 5;
inline constexpr std::size_t kLevelsPerMode = 3;
inline constexpr std::size_t kLevels = kLevelModes * kLevelsPerMode;

// IOCTL_MSY_SET_ALL_SP (72 bytes); IOCTL_MSY_GET_ALL_SP returns the first 68.
struct SpeakerRecord {
    DWORD Mode;
    DWORD Levels[kLevels];
    DWORD Power;
    DWORD inFade;
};
static_assert(sizeof(SpeakerRecord) == 72);

// IOCTL_MSY_SET_ALL_HP (76 bytes); IOCTL_MSY_GET_ALL_HP returns the first 72.
struct HeadphoneRecord {
    DWORD Mode;
    DWORD Levels[kLevels];
    DWORD HPType;
    DWORD Power;
    DWORD inFade;
};
static_assert(sizeof(HeadphoneRecord) == 76);

// Two room modes (Proom, Lroom) with two levels each (ADV, VD).
inline constexpr std::size_t kIspModes = 2;
inline constexpr std::size_t kIspLevelsPerMode = 2;
inline constexpr std::size_t kIspLevels = kIspModes * kIspLevelsPerMode;

// IOCTL_MSY_SET_ALL_ISP (28 bytes); IOCTL_MSY_GET_ALL_ISP returns the first 24.
struct IspRecord {
    DWORD ISP_Mode;
    DWORD Levels[kIspLevels];  // ProomADV, ProomVD, LroomADV, LroomVD
    DWORD Power;
    DWORD inFade;
};
static_assert(sizeof(IspRecord) == 28);

// Sound presets: 65 floats, then the setting name.
inline constexpr std::size_t kPresetFloats = 65;
inline constexpr std::size_t kPresetNameChars = 66;  // with its null
inline constexpr std::size_t kSettingNameChars = 65; // IOCTL_MSY_SY_GET_SSO_SETTING_STRING (130 bytes)
// The driver's sound-preset slots: no preset count or number reaches beyond them.
inline constexpr std::size_t kSoundPresetSlots = 101;

// IOCTL_MSY_SY_SET_ALL_SSO (392 bytes).
struct SoundPresetRecord {
    float Parameters[kPresetFloats];
    WCHAR Name[kPresetNameChars];
};
static_assert(sizeof(SoundPresetRecord) == 392);

// IOCTL_MSY_SY_SET_SSO_CONFG (32 bytes).
struct PresetConfigRecord {
    float PEQGain, LevTh, ReleaseTime, PreAttackTime, LPF, Delay, PEQLev, DEQLev;
};
static_assert(sizeof(PresetConfigRecord) == 32);

// IOCTL_MSY_SY_GET_SSO_CONFIGPARAM (148 bytes).
inline constexpr std::size_t kPresetAnalysisWords = 37;

// IOCTL_MSY_CD_BROWSE (1048720 bytes).
inline constexpr std::size_t kRequestIdentityChars = 66;
inline constexpr std::size_t kBrowseResultChars = 524288;
struct BrowseAnswerRecord {
    WCHAR RequestIdentity[kRequestIdentityChars];
    WCHAR Result[kBrowseResultChars];
    DWORD NumberReturned;
    DWORD TotalMatches;
    DWORD UpdateID;
};
static_assert(offsetof(BrowseAnswerRecord, Result) == 132);
static_assert(offsetof(BrowseAnswerRecord, NumberReturned) == 1048708);
static_assert(sizeof(BrowseAnswerRecord) == 1048720);

// IOCTL_MSY_GET_RLTK_DEVICE_ID: 77 narrow characters, each widened to a u32 (308 bytes).
inline constexpr std::size_t kCodecDeviceIdChars = 77;

// The level-detector block (IOCTL_MSY_SET_LEVDET_MTG, IOCTL_MSY_GET_LEVDET_MTG).
inline constexpr std::size_t kLevelDetectorBytes = 32;

// IOCTL_MSY_CD_SORT_CRITERIA (128 bytes) and IOCTL_MSY_TP_TRACK_URI (4000 bytes) strings.
inline constexpr std::size_t kSortCriteriaChars = 64;
inline constexpr std::size_t kTrackUriChars = 2000;

}  // namespace msy
