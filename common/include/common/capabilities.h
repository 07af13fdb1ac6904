// The capability words the control driver reports: the driver generation, the microphone
// generation and the speaker and microphone function bit masks.
#pragma once

#include <windows.h>

// Speaker function bits (IOCTL_MSY_GET_FUNCTION).
inline constexpr DWORD MSY_FUNCTION_VOLUME_UNIFORM = 0x2;
inline constexpr DWORD MSY_FUNCTION_NO_REMOTE = 0x8;  // no network remote control

// Microphone function bits (IOCTL_MSY_GET_FUNCTION_MIC).
inline constexpr DWORD MSY_FUNCTION_MIC_AUTO_MUTE = 0x1;
inline constexpr DWORD MSY_FUNCTION_MIC_BEAMFORMING = 0x2;
inline constexpr DWORD MSY_FUNCTION_MIC_NS_LEVEL = 0x4;
inline constexpr DWORD MSY_FUNCTION_MIC_AI_SPEECH_ENHANCE = 0x8;

// Driver generations.
inline constexpr DWORD MSY_GENERATION_DEFAULT = 6;         // when its key is missing
inline constexpr DWORD MSY_GENERATION_SOUND_PRESETS = 7;   // adds sound presets (and the network device)
inline constexpr DWORD MSY_GENERATION_MEETING = 8;         // adds the media-player settings and meetings
inline constexpr DWORD MSY_GENERATION_NO_FUNCTION_WORDS = 9;

// The driver's version 16.0.7.0, one byte a part.
inline constexpr DWORD MSY_DRIVER_VERSION = 0x10000700;
