// The stream between one of the relay driver's virtual endpoints and a physical endpoint: the
// relay lookup and requests, the ring between the two sides, the rate feedback, the stream
// thread's states and the virtual endpoint's volume control. The capture and render stream
// objects derive from it and supply the physical side (slots 6 to 8).
#pragma once

#include <windows.h>

#include <audioclient.h>
#include <endpointvolume.h>
#include <mmreg.h>

#include <atomic>
#include <memory>

#include "soundry/audio/io_buffer.h"
#include "soundry/audio/physical_device.h"
#include "soundry/audio/ring_buffer.h"

// Posted to the mute window: a stream started (wParam 1) or ended (wParam 0) its streaming.
inline constexpr UINT WM_MIC_REC_ON = 0x8001;
inline constexpr UINT WM_MIC_REC_OFF = 0x8001;
// Posted to the mute window: the microphone's mute state (wParam 1 muted, 0 not).
inline constexpr UINT WM_MIC_MUTE_STATE = 0x8000;

class CStreamInterface : public IMultiAudioEndpointVolumeCallback {
public:
    enum StreamState : LONG {
        eWaitVirtualDriver = 0,
        eWaitVirtualStream = 1,
        eVirtualStreaming = 2,
        ePhysicalStreaming = 3,
    };

    explicit CStreamInterface(BOOL bCapture);

    // Slot 0: mute mirroring between the physical and the virtual endpoint.
    HRESULT OnNotify(CAudioEndpointVolumeCallback* pCallback, PAUDIO_VOLUME_NOTIFICATION_DATA pNotify) override;
    virtual ~CStreamInterface();
    virtual UINT32 GetIOBufferCount() { return 4; }
    virtual UINT32 GetIOBufferFrames(UINT32 periodFrames) { return periodFrames; }
    virtual UINT32 GetFeedbackLowMs() { return 10; }
    virtual UINT32 GetFeedbackHighMs() { return 20; }
    virtual HRESULT PhysicalEndpointOpen() = 0;
    virtual void PhysicalEndpointClose() = 0;
    virtual BOOL StreamOnce() = 0;

    CStreamInterface(const CStreamInterface&) = delete;
    CStreamInterface& operator=(const CStreamInterface&) = delete;

    HRESULT Start();
    HRESULT Stop();
    void DeviceChange(WPARAM wParam, LPARAM lParam);
    void SetMuteWindow(HWND hWnd) { m_hWnd = hWnd; }

    // The capability words of the machine; the microphone's decide the capture level.
    virtual void SetGenAndFunction(DWORD generation, DWORD function, DWORD generationMic, DWORD functionMic);

    // The physical endpoint's identifier (none: no physical endpoint). Replaced under a lock
    // that the stream thread takes to read it.
    void SetEndpointIdText(LPCWSTR pwstrId);
    // A copy of the identifier (CoTaskMemFree it), or null.
    LPWSTR CopyEndpointId();
    HRESULT BindPhysicalEndpoint();  // hands the identifier to the physical device

    BOOL FindRelayDevicePath(LPCWSTR suffix, LPWSTR path, DWORD pathChars);
    HRESULT OpenRelayDevice();
    HRESULT GetVirtualEndpointVolume(int flow, IAudioEndpointVolume** ppVolume);
    HRESULT GetVirtualEndpointPeriod(UINT32* pFrames);
    HRESULT StartVirtualIO();
    BOOL ReleaseCurrentIOBuffer();
    void SendFeedback();
    HRESULT WaitStream();
    HRESULT PreparePhysicalEndpoint();
    void RestorePhysicalEndpoint();

    // Start-up and restoring of the capture mute around a streaming; nothing by default.
    virtual void InitMuteState() {}
    virtual void RestoreMuteState() {}

    static void DumpWaveFormat(const WAVEFORMATEX* pFormat);
    // The format the relay reported is one a stream can run: false (traced) otherwise.
    static bool IsUsableFormat(const WAVEFORMATEXTENSIBLE& format, DWORD reported, const char* tag);

    BOOL IsCapture() const { return m_bCapture; }
    const char* Tag() const { return m_bCapture ? "[cap]" : "[ren]"; }
    // Observers (diagnostics and tests).
    LONG GetStreamState() const { return m_streamThreadState.load(); }
    HANDLE GetDeviceHandle() const { return m_hDevice; }
    LONG GetFeedback() const { return m_feedback; }
    CPhysicalDevice& PhysicalDevice() { return m_PhysicalDevice; }
    const WAVEFORMATEXTENSIBLE& Format() const { return m_format; }

    static constexpr UINT32 kRingPeriods = 10;

protected:
    static DWORD WINAPI StreamThread(LPVOID pParam);
    DWORD StreamThreadBody();
    HRESULT RebindVirtualVolume();
    // The two ends of a rebinding of m_pVirtualVolume: a notification arriving between them is
    // recorded only, and its mute applied at the release.
    void TakeVolumeGuard();
    void ReleaseVolumeGuard();
    HRESULT BindVirtualVolume();
    void Pause(DWORD milliseconds);  // a retry delay of the stream thread
    void UnregisterDevNotify();
    void PostToMuteWindow(UINT message, WPARAM wParam);
    bool IsAIMicrophone() const { return (m_FunctionMic & 0x8) && m_dwGenerationMic >= 5; }
    UINT32 MsToBytes(UINT32 ms) const {
        return m_format.Format.nBlockAlign * (m_format.Format.nSamplesPerSec * ms / 1000);
    }

    BOOL m_bCapture;
    std::atomic<LONG> m_bStop{1};
    HANDLE m_hThread = nullptr;
    HANDLE m_hDevice = INVALID_HANDLE_VALUE;
    DEV_BROADCAST_HANDLE m_devNotify{};
    std::atomic<HDEVNOTIFY> m_hDevNotify{nullptr};
    std::atomic<HANDLE> m_hNotifyingDevice{INVALID_HANDLE_VALUE};  // the handle m_hDevNotify watches
    HWND m_hWnd = nullptr;
    UINT32 m_iIOBuffer = 0;
    std::unique_ptr<WCHAR[]> m_endpointId;
    UINT32 m_endpointIdLength = 0;
    std::unique_ptr<IOBuffer[]> m_IOBuffers;
    UINT32 m_IOBufferCount = 0;
    IOBuffer m_feedbackRequest;  // the feedback request, bound to m_hDevice when first sent
    LONG m_feedback = 0;
    float m_fSavedVolume = -1.0f;
    CAudioEndpointVolumeCallback m_VirtualVolumeCallback;
    IAudioClient3* m_pAudioClient = nullptr;
    WAVEFORMATEXTENSIBLE m_format{};
    HANDLE m_hAudioEvent = nullptr;
    HANDLE m_hStopEvent = nullptr;
    CRingBuffer m_ringBuffer;
    CPhysicalDevice m_PhysicalDevice;
    std::atomic<LONG> m_volumeGuard{0};
    IAudioEndpointVolume* m_pVirtualVolume = nullptr;
    std::atomic<LONG> m_bMuteToMirror{0};
    BOOL m_bSavedMute = FALSE;

    // Set by the service's workers when the driver is found again, read by the stream threads.
    std::atomic<DWORD> m_dwGeneration{0}, m_Function{0}, m_dwGenerationMic{0}, m_FunctionMic{0};
    CRITICAL_SECTION m_csEndpointId;
    std::atomic<LONG> m_streamThreadState{eWaitVirtualDriver};
    CRITICAL_SECTION m_csDevice;  // replacing and closing m_hDevice (stream thread, Stop)
};
