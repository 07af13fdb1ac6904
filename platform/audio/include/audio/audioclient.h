// Audio clients of the simulated engine: IAudioClient (2, 3), IAudioRenderClient and
// IAudioCaptureClient in shared mode. A client comes from IMMDevice::Activate on its endpoint.
//
// Shared-mode rules of this engine: the endpoint mixes 48 kHz float (GetMixFormat). A client
// may stream 16/24/32-bit integer PCM or 32-bit float; without AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM
// its rate and channel count must be the mix format's, with it any rate (1 kHz to 384 kHz) and
// 1 to 8 channels are converted. The engine period is 10 ms; the buffer holds at least one
// period of client frames.
#pragma once

#include <mmreg.h>
#include <unknwn.h>

#include "win32/error.h"
#include "win32/types.h"

using REFERENCE_TIME = LONGLONG;
using LPCGUID = const GUID*;

enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

#define AUDCLNT_STREAMFLAGS_CROSSPROCESS 0x00010000u
#define AUDCLNT_STREAMFLAGS_LOOPBACK 0x00020000u
// With this flag the client must pass an event to SetEventHandle before Start.
#define AUDCLNT_STREAMFLAGS_EVENTCALLBACK 0x00040000u
#define AUDCLNT_STREAMFLAGS_NOPERSIST 0x00080000u
#define AUDCLNT_STREAMFLAGS_RATEADJUST 0x00100000u
#define AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY 0x08000000u
// Example: a 16 kHz mono client of a 48 kHz stereo mix is refused without this flag and converted
// with it.
#define AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM 0x80000000u

// Bits that travel with a packet: IAudioCaptureClient::GetBuffer reports them through pdwFlags,
// and IAudioRenderClient::ReleaseBuffer accepts SILENT in dwFlags. They combine, so test each with
// a mask: 0x3 is a discontinuity and silence together.
enum _AUDCLNT_BUFFERFLAGS {
    AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1,
    // The packet counts as silence whatever its bytes hold, so a reader must substitute zeros and
    // a writer need not fill the buffer.
    AUDCLNT_BUFFERFLAGS_SILENT = 0x2,
    AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4,
};

#ifndef AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED
#define AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED AUDCLNT_ERR(0x00e)
#endif
#ifndef AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED
#define AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED AUDCLNT_ERR(0x011)
#endif
#ifndef AUDCLNT_E_INVALID_STREAM_FLAG
#define AUDCLNT_E_INVALID_STREAM_FLAG AUDCLNT_ERR(0x021)
#endif
#ifndef AUDCLNT_E_INVALID_DEVICE_PERIOD
#define AUDCLNT_E_INVALID_DEVICE_PERIOD AUDCLNT_ERR(0x020)
#endif

// {1CB9AD4C-DBFA-4C32-B178-C2F568A703B2}
inline constexpr IID IID_IAudioClient{0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
// {726778CD-F60A-4EDA-82DE-E47610CD78AA}
inline constexpr IID IID_IAudioClient2{0x726778CD, 0xF60A, 0x4EDA, {0x82, 0xDE, 0xE4, 0x76, 0x10, 0xCD, 0x78, 0xAA}};
// {7ED4EE07-8E67-4CD4-8C1A-2B7A5987AD42}
inline constexpr IID IID_IAudioClient3{0x7ED4EE07, 0x8E67, 0x4CD4, {0x8C, 0x1A, 0x2B, 0x7A, 0x59, 0x87, 0xAD, 0x42}};
// {F294ACFC-3146-4483-A7BF-ADDCA7C260E2}
inline constexpr IID IID_IAudioRenderClient{0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};
// {C8ADBD64-E71E-48A0-A4DE-185C395CD317}
inline constexpr IID IID_IAudioCaptureClient{0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};

enum AUDIO_STREAM_CATEGORY { AudioCategory_Other = 0, AudioCategory_Communications = 3, AudioCategory_Media = 11 };
// The caller stores the structure's size in cbSize before SetClientProperties; four 4-byte fields
// make it 16.
struct AudioClientProperties {
    UINT32 cbSize;
    BOOL bIsOffload;
    AUDIO_STREAM_CATEGORY eCategory;
    UINT32 Options;
};

// Initialize comes first: buffer size, padding, the event handle, Start and GetService need an
// initialised stream, while the format and period queries do not. REFERENCE_TIME counts 100 ns
// units, so 10 ms is 100000. Formats returned through a double pointer are task memory that the
// caller frees. Declaration order fixes the method table, so methods must not be reordered or
// inserted. The protected destructor blocks delete through the interface; references end with
// Release.
interface IAudioClient : IUnknown {
    STDMETHOD(Initialize)(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME hnsBufferDuration,
                          REFERENCE_TIME hnsPeriodicity, const WAVEFORMATEX* pFormat, LPCGUID AudioSessionGuid) PURE;
    STDMETHOD(GetBufferSize)(UINT32* pNumBufferFrames) PURE;
    STDMETHOD(GetStreamLatency)(REFERENCE_TIME* phnsLatency) PURE;
    STDMETHOD(GetCurrentPadding)(UINT32* pNumPaddingFrames) PURE;
    STDMETHOD(IsFormatSupported)(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                                 WAVEFORMATEX** ppClosestMatch) PURE;
    STDMETHOD(GetMixFormat)(WAVEFORMATEX** ppDeviceFormat) PURE;
    STDMETHOD(GetDevicePeriod)(REFERENCE_TIME* phnsDefaultDevicePeriod, REFERENCE_TIME* phnsMinimumDevicePeriod) PURE;
    STDMETHOD(Start)() PURE;
    STDMETHOD(Stop)() PURE;
    STDMETHOD(Reset)() PURE;
    STDMETHOD(SetEventHandle)(HANDLE eventHandle) PURE;
    STDMETHOD(GetService)(REFIID riid, void** ppv) PURE;

protected:
    ~IAudioClient() = default;
};

// SetClientProperties has to precede Initialize, because the category and options apply when the
// stream is made.
interface IAudioClient2 : IAudioClient {
    STDMETHOD(IsOffloadCapable)(AUDIO_STREAM_CATEGORY Category, BOOL* pbOffloadCapable) PURE;
    STDMETHOD(SetClientProperties)(const AudioClientProperties* pProperties) PURE;
    STDMETHOD(GetBufferSizeLimits)(const WAVEFORMATEX* pFormat, BOOL bEventDriven, REFERENCE_TIME* phnsMinBufferDuration,
                                   REFERENCE_TIME* phnsMaxBufferDuration) PURE;

protected:
    ~IAudioClient2() = default;
};

// InitializeSharedAudioStream takes the place of Initialize and gives its period in frames instead
// of time: 10 ms at 48 kHz is 480.
interface IAudioClient3 : IAudioClient2 {
    STDMETHOD(GetSharedModeEnginePeriod)(const WAVEFORMATEX* pFormat, UINT32* pDefaultPeriodInFrames,
                                         UINT32* pFundamentalPeriodInFrames, UINT32* pMinPeriodInFrames,
                                         UINT32* pMaxPeriodInFrames) PURE;
    STDMETHOD(GetCurrentSharedModeEnginePeriod)(WAVEFORMATEX** ppFormat, UINT32* pCurrentPeriodInFrames) PURE;
    STDMETHOD(InitializeSharedAudioStream)(DWORD StreamFlags, UINT32 PeriodInFrames, const WAVEFORMATEX* pFormat,
                                           LPCGUID AudioSessionGuid) PURE;

protected:
    ~IAudioClient3() = default;
};

// Each successful GetBuffer is paired with a ReleaseBuffer, which may report fewer frames than
// requested but not more. The room is GetBufferSize minus GetCurrentPadding: a 960-frame buffer
// with 480 queued takes 480.
interface IAudioRenderClient : IUnknown {
    STDMETHOD(GetBuffer)(UINT32 NumFramesRequested, BYTE** ppData) PURE;
    STDMETHOD(ReleaseBuffer)(UINT32 NumFramesWritten, DWORD dwFlags) PURE;

protected:
    ~IAudioRenderClient() = default;
};

// A reader loops until GetNextPacketSize gives 0, copying between GetBuffer and ReleaseBuffer
// because the data pointer is not valid afterwards. ReleaseBuffer takes the whole packet's frame
// count, or 0 to leave the packet for the next GetBuffer.
interface IAudioCaptureClient : IUnknown {
    STDMETHOD(GetBuffer)(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags, UINT64* pu64DevicePosition,
                         UINT64* pu64QPCPosition) PURE;
    STDMETHOD(ReleaseBuffer)(UINT32 NumFramesRead) PURE;
    STDMETHOD(GetNextPacketSize)(UINT32* pNumFramesInNextPacket) PURE;

protected:
    ~IAudioCaptureClient() = default;
};
