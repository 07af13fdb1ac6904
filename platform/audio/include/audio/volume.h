// Endpoint volume: master scalar and mute of an endpoint, shared by every process.
//
// Each endpoint keeps its volume state in one registry value, "Volume" under the endpoint's
// key (REG_BINARY: float master scalar, DWORD mute, the GUID event context of the last change,
// DWORD change serial), written in one transaction so that no process sees half a change.
// Callbacks registered in any process are called on that process's notification thread
// (see audio/core.h) with the context of the caller that made the change.
#pragma once

#include "audio/core.h"

using LPCGUID = const GUID*;

struct AUDIO_VOLUME_NOTIFICATION_DATA {
    GUID guidEventContext;
    BOOL bMuted;
    float fMasterVolume;
    UINT nChannels;
    float afChannelVolumes[1];
};
using PAUDIO_VOLUME_NOTIFICATION_DATA = AUDIO_VOLUME_NOTIFICATION_DATA*;

// {5CDF2C82-841E-4546-9722-0CF74078229A}
inline constexpr IID IID_IAudioEndpointVolume{0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};
// {657804FA-D6AD-4496-8A60-352752AF4F89}
inline constexpr IID IID_IAudioEndpointVolumeCallback{0x657804FA, 0xD6AD, 0x4496, {0x8A, 0x60, 0x35, 0x27, 0x52, 0xAF, 0x4F, 0x89}};

interface IAudioEndpointVolumeCallback : IUnknown {
    STDMETHOD(OnNotify)(PAUDIO_VOLUME_NOTIFICATION_DATA pNotify) PURE;

protected:
    ~IAudioEndpointVolumeCallback() = default;
};

#define ENDPOINT_HARDWARE_SUPPORT_VOLUME 0x00000001u
#define ENDPOINT_HARDWARE_SUPPORT_MUTE 0x00000002u
#define ENDPOINT_HARDWARE_SUPPORT_METER 0x00000004u

interface IAudioEndpointVolume : IUnknown {
    STDMETHOD(RegisterControlChangeNotify)(IAudioEndpointVolumeCallback* pNotify) PURE;
    STDMETHOD(UnregisterControlChangeNotify)(IAudioEndpointVolumeCallback* pNotify) PURE;
    STDMETHOD(GetChannelCount)(UINT* pnChannelCount) PURE;
    STDMETHOD(SetMasterVolumeLevel)(float fLevelDB, LPCGUID pguidEventContext) PURE;
    STDMETHOD(SetMasterVolumeLevelScalar)(float fLevel, LPCGUID pguidEventContext) PURE;
    STDMETHOD(GetMasterVolumeLevel)(float* pfLevelDB) PURE;
    STDMETHOD(GetMasterVolumeLevelScalar)(float* pfLevel) PURE;
    STDMETHOD(SetChannelVolumeLevel)(UINT nChannel, float fLevelDB, LPCGUID pguidEventContext) PURE;
    STDMETHOD(SetChannelVolumeLevelScalar)(UINT nChannel, float fLevel, LPCGUID pguidEventContext) PURE;
    STDMETHOD(GetChannelVolumeLevel)(UINT nChannel, float* pfLevelDB) PURE;
    STDMETHOD(GetChannelVolumeLevelScalar)(UINT nChannel, float* pfLevel) PURE;
    STDMETHOD(SetMute)(BOOL bMute, LPCGUID pguidEventContext) PURE;
    STDMETHOD(GetMute)(BOOL* pbMute) PURE;
    STDMETHOD(GetVolumeStepInfo)(UINT* pnStep, UINT* pnStepCount) PURE;
    STDMETHOD(VolumeStepUp)(LPCGUID pguidEventContext) PURE;
    STDMETHOD(VolumeStepDown)(LPCGUID pguidEventContext) PURE;
    STDMETHOD(QueryHardwareSupport)(DWORD* pdwHardwareSupportMask) PURE;
    STDMETHOD(GetVolumeRange)(float* pflVolumeMindB, float* pflVolumeMaxdB, float* pflVolumeIncrementdB) PURE;

protected:
    ~IAudioEndpointVolume() = default;
};

namespace win32::audio {

struct VolumeState {
    float scalar = 1.0f;
    bool muted = false;
    GUID context{};
    DWORD serial = 0;
};
// The endpoint's volume state (the defaults when none was set yet).
HRESULT read_volume(std::u16string_view id, VolumeState& out);

}  // namespace win32::audio
