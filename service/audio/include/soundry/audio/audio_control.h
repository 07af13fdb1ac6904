// CAudioControl: the one object through which the engine service reaches its audio path (the
// capture and render streams, their effects and the AI front end), and the effect-property read
// of the capture endpoint. It is the service's endpoint-notification client: a stream that
// follows the default endpoint moves with it.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <atomic>

#include "soundry/audio/capture_interface.h"
#include "soundry/audio/fx_properties.h"
#include "soundry/audio/render_interface.h"

class CAudioControl : public IMMNotificationClient {
public:
    CAudioControl();
    virtual ~CAudioControl();
    CAudioControl(const CAudioControl&) = delete;
    CAudioControl& operator=(const CAudioControl&) = delete;

    // IUnknown (IID_IUnknown is answered as well) and IMMNotificationClient.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD dwNewState) override;
    STDMETHODIMP OnDeviceAdded(LPCWSTR pwstrDeviceId) override;
    STDMETHODIMP OnDeviceRemoved(LPCWSTR pwstrDeviceId) override;
    STDMETHODIMP OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR pwstrDefaultDeviceId) override;
    STDMETHODIMP OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) override;

    // [0] change, [1] stop of ChangeThread; created and closed by the service's start-up.
    HANDLE m_hEvent[2]{};

    // The echo canceller's version line, the parameter watch, the notification registration,
    // then the render and the capture stream. Stop undoes it in reverse; twice is harmless.
    void Start();
    void Stop();

    // Capability words: generation, function, microphone generation, microphone function.
    void SetGenAndFunction(DWORD dwGeneration, DWORD dwFunction, DWORD dwGenerationMic, DWORD dwFunctionMic);
    void SetMuteWindow(HWND hMuteWnd);
    // flow 0 render, 1 capture; no identifier (nullptr) follows the default endpoint.
    void SetEndpointId(EDataFlow flow, LPCWSTR pwstrId, BOOL bForce);
    void DeviceChange(WPARAM wParam, LPARAM lParam);
    // The stream of the identifier moves unless it already uses it (letter case aside).
    void SwitchEndpointId(CStreamInterface& stream, LPCWSTR pwstrId);
    // The stream takes the identifier (none: no physical endpoint) and rebinds.
    void ChangeEndpointId(CStreamInterface& stream, LPCWSTR pwstrId);

    CCaptureInterface& Capture() { return m_Capture; }
    CRenderInterface& Render() { return m_Render; }
    BOOL CaptureFollowsDefault() const { return m_bCaptureFollowsDefault.load(); }
    BOOL RenderFollowsDefault() const { return m_bRenderFollowsDefault.load(); }

    // Start-up setters: store the requested state without lock and without a changed mark.
    void ChangeKeyCancelState(bool state);
    void ChangeBeamFormingKeyCancelState(bool state);
    void ChangeBeamFormingState(bool state);
    void ChangeAISpeechEnhanceBeamFormingKeyCancelState(bool state);
    void ChangeAISpeechEnhanceBeamFormingState(bool state);
    void ChangeAISpeechEnhanceState(bool state);
    void ChangeAISpeechEnhanceSetAiModelState(bool state);

    // Run-time setters.
    void UpdateKeyCancelState(bool state);
    void UpdateBeamFormingKeyCancelState(bool state);
    void UpdateBeamFormingState(bool state);

    // Capture endpoint: S_OK when the bound microphone's friendly name contains the text.
    HRESULT CheckDeviceName(LPCWSTR pwstrName);
    HRESULT SetMute(BOOL bMute);

    // AI front end of the capture path.
    void SetAISpeechEnhancePmodel(const char* path);
    HRESULT SetAISpeechEnhanceOpen();
    HRESULT SetAISpeechEnhanceClose();
    void SetAISpeechEnhanceModelNo(DWORD number);
    void SetAISpeechEnhanceWavFile(const char* path);
    DWORD MakeAISpeechEnhanceModel();
    DWORD QuitAISpeechEnhanceModel();
    void UpdateAISpeechEnhanceState(bool state);
    // 1, or 0 when the personal model file is missing.
    BOOL UpdateAISpeechEnhanceSetAiModelState(bool state);
    void UpdateAISpeechEnhanceBeamFormingState(bool state);
    void UpdateAISpeechEnhanceBeamFormingKeyCancelState(bool state);

    // The parameter watch: restarts the capture streaming when the running engine's parameter
    // block in the capture endpoint's effect store changes. Runs from Start to Stop.
    DWORD RegNotifyThread();
    HANDLE GetRegNotifyThread() const { return m_hRegNotifyThread; }

private:
    static DWORD WINAPI RegNotifyThreadProc(LPVOID pParam);
    CStreamInterface* StreamOf(int flow);
    bool IsKeyCancelMicrophone() const { return (m_FunctionMic & 0x1) && m_dwGenerationMic == 2; }
    bool IsBeamFormingMicrophone() const { return (m_FunctionMic & 0x2) && (m_dwGenerationMic == 3 || m_dwGenerationMic == 4); }
    bool IsAIMicrophone() const { return (m_FunctionMic & 0x8) && m_dwGenerationMic >= 5; }

    HWND m_hMuteWnd = nullptr;
    CCaptureInterface m_Capture;
    CRenderInterface m_Render;
    LONG m_cRef = 1;
    HANDLE m_hRegNotifyStop = nullptr;
    HANDLE m_hRegNotifyThread = nullptr;
    std::atomic<BOOL> m_bCaptureFollowsDefault{FALSE};
    std::atomic<BOOL> m_bRenderFollowsDefault{FALSE};
    // Set by the service's workers when the driver is found again, read by the stream threads.
    std::atomic<DWORD> m_Function{0};
    std::atomic<DWORD> m_dwGeneration{0};
    std::atomic<DWORD> m_FunctionMic{0};
    std::atomic<DWORD> m_dwGenerationMic{0};
};
