#include "soundry/audio/audio_control.h"

#include <cstdio>
#include <cstring>

#include "aec/output_level_detector.h"
#include "soundry/audio/audio_trace.h"
#include "soundry/audio/physical_device.h"

namespace {

void CopyPath(char (&target)[260], const char* path) {
    if (!path) {
        target[0] = '\0';
        return;
    }
    std::strncpy(target, path, sizeof target - 1);
    target[sizeof target - 1] = '\0';
}

}  // namespace

CAudioControl::CAudioControl() = default;

CAudioControl::~CAudioControl() {
    Stop();
    // A notification already under way holds a reference: let it end first.
    while (InterlockedCompareExchange(&m_cRef, 1, 1) != 1) Sleep(0);
    if (m_hRegNotifyStop) CloseHandle(m_hRegNotifyStop);
    if (m_hRegNotifyThread) CloseHandle(m_hRegNotifyThread);
}

// ---- IUnknown and IMMNotificationClient ----------------------------------------------------------

STDMETHODIMP CAudioControl::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_INVALIDARG;
    if (IsEqualIID(riid, IID_IMMNotificationClient) || IsEqualIID(riid, IID_IUnknown)) {
        AddRef();
        *ppv = static_cast<IMMNotificationClient*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CAudioControl::AddRef() { return InterlockedIncrement(&m_cRef); }

STDMETHODIMP_(ULONG) CAudioControl::Release() {
    const ULONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) delete this;
    return count;
}

STDMETHODIMP CAudioControl::OnDeviceStateChanged(LPCWSTR, DWORD) { return S_OK; }
STDMETHODIMP CAudioControl::OnDeviceAdded(LPCWSTR) { return S_OK; }
STDMETHODIMP CAudioControl::OnDeviceRemoved(LPCWSTR) { return S_OK; }
STDMETHODIMP CAudioControl::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return S_OK; }

STDMETHODIMP CAudioControl::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR pwstrDefaultDeviceId) {
    if (role == eConsole) {
        if (flow == eRender && m_bRenderFollowsDefault) SwitchEndpointId(m_Render, pwstrDefaultDeviceId);
        if (flow == eCapture && m_bCaptureFollowsDefault) SwitchEndpointId(m_Capture, pwstrDefaultDeviceId);
    }
    if (IsBeamFormingMicrophone() && m_hEvent[0]) {
        AudioTrace(0, "[CAudioControl::OnDefaultDeviceChanged] enter\n");
        SetEvent(m_hEvent[0]);
    }
    if (IsAIMicrophone() && m_hEvent[0]) {
        AudioTrace(0, "[CAudioControl::OnDefaultDeviceChanged] enter\n");
        SetEvent(m_hEvent[0]);
    }
    return S_OK;
}

// ---- Start and stop ------------------------------------------------------------------------------

void CAudioControl::Start() {
    uint32_t version = 0;
    OutputLevelDetectorGetVersion(&version);
    char line[64];
    std::snprintf(line, sizeof line, "OutputLevelDetecor version: %#08lx\n", static_cast<unsigned long>(version));
    OutputDebugStringA(line);

    if (!m_hRegNotifyStop) m_hRegNotifyStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_hRegNotifyStop) AudioTrace(0, "[CAudioControl::Start] CreateEvent failed.\n");
    // The parameter watch (RegNotifyThread) joins here with the capture endpoint's parameter
    // blocks; until then the stop event waits alone.

    IMMDeviceEnumerator* pEnumerator = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&pEnumerator)))) {
        pEnumerator->RegisterEndpointNotificationCallback(this);
        pEnumerator->Release();
    }

    m_Render.Start();
    m_Capture.Start();
}

void CAudioControl::Stop() {
    IMMDeviceEnumerator* pEnumerator = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&pEnumerator)))) {
        pEnumerator->UnregisterEndpointNotificationCallback(this);
        pEnumerator->Release();
    }

    m_Render.Stop();
    m_Capture.Stop();

    if (m_hRegNotifyStop) {
        SetEvent(m_hRegNotifyStop);
        if (m_hRegNotifyThread) {
            WaitForSingleObject(m_hRegNotifyThread, INFINITE);
            CloseHandle(m_hRegNotifyThread);
            m_hRegNotifyThread = nullptr;
            AudioTrace(0, "[CAudioControl::Stop] m_hRegNotifyThread = NULL\n");
        }
    }
}

// ---- Settings from the service -------------------------------------------------------------------

void CAudioControl::SetGenAndFunction(DWORD dwGeneration, DWORD dwFunction, DWORD dwGenerationMic,
                                      DWORD dwFunctionMic) {
    m_dwGeneration = dwGeneration;
    m_Function = dwFunction;
    m_dwGenerationMic = dwGenerationMic;
    m_FunctionMic = dwFunctionMic;
    m_Capture.SetGenAndFunction(dwGeneration, dwFunction, dwGenerationMic, dwFunctionMic);
}

void CAudioControl::SetMuteWindow(HWND hMuteWnd) {
    m_hMuteWnd = hMuteWnd;
    m_Capture.SetMuteWindow(hMuteWnd);
    m_Render.SetMuteWindow(hMuteWnd);
}

CStreamInterface* CAudioControl::StreamOf(int flow) {
    if (flow == eCapture) return &m_Capture;
    if (flow == eRender) return &m_Render;
    return nullptr;
}

void CAudioControl::SetEndpointId(EDataFlow flow, LPCWSTR pwstrId, BOOL bForce) {
    CStreamInterface* stream = StreamOf(flow);
    if (!stream) return;
    const bool follows = pwstrId == nullptr;
    (flow == eCapture ? m_bCaptureFollowsDefault : m_bRenderFollowsDefault) = follows ? TRUE : FALSE;
    LPWSTR defaultId = nullptr;
    if (follows && FAILED(GetDefaultEndpointId(flow, &defaultId))) defaultId = nullptr;
    const LPCWSTR id = follows ? defaultId : pwstrId;
    if (bForce)
        ChangeEndpointId(*stream, id);
    else
        SwitchEndpointId(*stream, id);
    CoTaskMemFree(defaultId);
}

void CAudioControl::SwitchEndpointId(CStreamInterface& stream, LPCWSTR pwstrId) {
    LPWSTR current = stream.CopyEndpointId();
    const bool same = current && pwstrId && _wcsicmp(current, pwstrId) == 0;
    CoTaskMemFree(current);
    if (!same) ChangeEndpointId(stream, pwstrId);
}

void CAudioControl::ChangeEndpointId(CStreamInterface& stream, LPCWSTR pwstrId) {
    AudioTrace(0, "%s change endpoint id: %s\n", stream.Tag(), pwstrId ? win32::utf16_to_utf8(pwstrId).c_str() : "");
    stream.SetEndpointIdText(pwstrId);
    stream.BindPhysicalEndpoint();
}

void CAudioControl::DeviceChange(WPARAM wParam, LPARAM lParam) {
    m_Capture.DeviceChange(wParam, lParam);
    m_Render.DeviceChange(wParam, lParam);
}

// ---- Forwarders to the capture stream ------------------------------------------------------------

void CAudioControl::ChangeKeyCancelState(bool state) { m_Capture.ChangeKeyCancelState(state); }
void CAudioControl::ChangeBeamFormingKeyCancelState(bool state) { m_Capture.ChangeBeamFormingKeyCancelState(state); }
void CAudioControl::ChangeBeamFormingState(bool state) { m_Capture.ChangeBeamFormingState(state); }
void CAudioControl::ChangeAISpeechEnhanceBeamFormingKeyCancelState(bool state) {
    m_Capture.ChangeAISpeechEnhanceBeamFormingKeyCancelState(state);
}
void CAudioControl::ChangeAISpeechEnhanceBeamFormingState(bool state) {
    m_Capture.ChangeAISpeechEnhanceBeamFormingState(state);
}
void CAudioControl::ChangeAISpeechEnhanceState(bool state) { m_Capture.ChangeAISpeechEnhanceState(state); }
void CAudioControl::ChangeAISpeechEnhanceSetAiModelState(bool state) {
    m_Capture.ChangeAISpeechEnhanceSetAiModelState(state);
}

void CAudioControl::UpdateKeyCancelState(bool state) { m_Capture.UpdateKeyCancelState(state); }
void CAudioControl::UpdateBeamFormingKeyCancelState(bool state) { m_Capture.UpdateBeamFormingKeyCancelState(state); }
void CAudioControl::UpdateBeamFormingState(bool state) { m_Capture.UpdateBeamFormingState(state); }

HRESULT CAudioControl::CheckDeviceName(LPCWSTR pwstrName) { return m_Capture.CheckDeviceName(pwstrName); }
HRESULT CAudioControl::SetMute(BOOL bMute) { return m_Capture.SetMute(bMute); }

void CAudioControl::SetAISpeechEnhancePmodel(const char* path) { CopyPath(m_AISpeechEnhancePmodel, path); }
HRESULT CAudioControl::SetAISpeechEnhanceOpen() { return S_OK; }
HRESULT CAudioControl::SetAISpeechEnhanceClose() { return S_OK; }
void CAudioControl::SetAISpeechEnhanceModelNo(DWORD number) { m_AISpeechEnhanceModelNo = number; }
void CAudioControl::SetAISpeechEnhanceWavFile(const char* path) { CopyPath(m_AISpeechEnhanceWavFile, path); }
DWORD CAudioControl::MakeAISpeechEnhanceModel() { return 5; }
DWORD CAudioControl::QuitAISpeechEnhanceModel() { return 0; }
void CAudioControl::UpdateAISpeechEnhanceState(bool state) { m_AISpeechEnhanceState = state; }
BOOL CAudioControl::UpdateAISpeechEnhanceSetAiModelState(bool state) {
    m_AISpeechEnhanceSetAiModelState = state;
    return TRUE;
}
void CAudioControl::UpdateAISpeechEnhanceBeamFormingState(bool state) { m_AISpeechEnhanceBeamFormingState = state; }
void CAudioControl::UpdateAISpeechEnhanceBeamFormingKeyCancelState(bool state) { m_AISpeechEnhanceKeyCancelState = state; }

LONG GetFxCapturePropertiesValue(const PROPERTYKEY* pKey, void* lpData, const DWORD* lpcbData) {
    if (!lpcbData) return ERROR_BAD_ARGUMENTS;
    return ERROR_NOT_FOUND;
}
