/*
 * Runs one playback and one recording stream and keeps each bound to its endpoint. SetEndpointId
 * either pins a stream to a given id or lets it follow the system default, and
 * OnDefaultDeviceChanged then moves the following streams when Windows reports a new default. A
 * background thread begun by Start watches the registry for changes to the microphone's parameter
 * block and restarts capture streaming when the bytes differ. Stop unregisters the notifications,
 * stops both streams and joins that thread, so it has to finish before the object goes away. Many
 * other calls pass straight to the capture stream.
 */
#include "soundry/audio/audio_control.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "aec/output_level_detector.h"
#include "common/effect_keys.h"
#include "soundry/audio/audio_trace.h"
#include "soundry/audio/physical_device.h"

CAudioControl::CAudioControl() = default;

CAudioControl::~CAudioControl() {
    Stop();
    // A notification already under way holds a reference: let it end first.
    while (InterlockedCompareExchange(&m_cRef, 1, 1) != 1) Sleep(0);
    // Stop leaves this event open so that a later Start can reuse it, which makes the destructor
    // the one place that closes it.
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
    // Windows reports a default change once for each role, so acting on eConsole alone moves a
    // stream once rather than up to three times. The id is null when no default device is left,
    // and SwitchEndpointId treats that as a change.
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
    if (!m_hRegNotifyStop) {
        AudioTrace(0, "[CAudioControl::Start] CreateEvent failed.\n");
    } else if (!m_hRegNotifyThread) {
        // Stop leaves the event signalled, so without this reset a restarted watch thread would
        // leave its loop at the first wait. The thread handle stays set even when the thread has
        // ended by itself; only Stop clears it and lets Start create another.
        ResetEvent(m_hRegNotifyStop);
        m_hRegNotifyThread = CreateThread(nullptr, 0, RegNotifyThreadProc, this, 0, nullptr);
    }

    IMMDeviceEnumerator* pEnumerator = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&pEnumerator)))) {
        pEnumerator->RegisterEndpointNotificationCallback(this);
        pEnumerator->Release();
    }

    m_Render.Start();
    m_Capture.Start();
}

// Can be called again after a Stop, as the destructor may do: the joined thread's handle is null
// by then, so the wait is skipped. It must not run on the watch thread, which would wait for its
// own end.
void CAudioControl::Stop() {
    IMMDeviceEnumerator* pEnumerator = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&pEnumerator)))) {
        // Unregistered before the streams stop, so that no new default-device call rebinds a
        // stream that is being shut down.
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
    // A null id means follow the default. For example, SetEndpointId(eCapture, nullptr, FALSE)
    // sets m_bCaptureFollowsDefault, looks up the current default and rebinds only if it differs
    // from the stream's id; with bForce it rebinds even to the same id. A later call with a real
    // id clears the flag, and OnDefaultDeviceChanged then leaves the stream alone.
    const bool follows = pwstrId == nullptr;
    (flow == eCapture ? m_bCaptureFollowsDefault : m_bRenderFollowsDefault) = follows ? TRUE : FALSE;
    LPWSTR defaultId = nullptr;
    // A failed lookup, for instance with no microphone present, goes on with a null id; the flag
    // is already set, so the next default-device notification can still supply one.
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
    // Ids are compared without regard to case. A null on either side counts as different, so a
    // null id goes on to ChangeEndpointId even when the stream has none yet.
    const bool same = current && pwstrId && _wcsicmp(current, pwstrId) == 0;
    CoTaskMemFree(current);
    if (!same) ChangeEndpointId(stream, pwstrId);
}

void CAudioControl::ChangeEndpointId(CStreamInterface& stream, LPCWSTR pwstrId) {
    AudioTrace(0, "%s change endpoint id: %s\n", stream.Tag(), pwstrId ? win32::utf16_to_utf8(pwstrId).c_str() : "");
    // BindPhysicalEndpoint takes no id, so the new text has to be in the stream before it is
    // called.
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

void CAudioControl::SetAISpeechEnhancePmodel(const char* path) { m_Capture.SetAISpeechEnhancePmodel(path); }
HRESULT CAudioControl::SetAISpeechEnhanceOpen() { return m_Capture.SetAISpeechEnhanceOpen(); }
HRESULT CAudioControl::SetAISpeechEnhanceClose() { return m_Capture.SetAISpeechEnhanceClose(); }
void CAudioControl::SetAISpeechEnhanceModelNo(DWORD number) { m_Capture.SetAISpeechEnhanceModelNo(number); }
void CAudioControl::SetAISpeechEnhanceWavFile(const char* path) { m_Capture.SetAISpeechEnhanceWavFile(path); }
// Runs the whole making on the calling thread and returns when it ends, so
// QuitAISpeechEnhanceModel has to come from another thread.
DWORD CAudioControl::MakeAISpeechEnhanceModel() { return m_Capture.MakeAISpeechEnhanceModel(); }
DWORD CAudioControl::QuitAISpeechEnhanceModel() { return m_Capture.QuitAISpeechEnhanceModel(); }
// Only records the request; RunAISpeechEnhance hands it to the engine with a later block. The
// model choice in the next method acts at once instead, under the AI lock.
void CAudioControl::UpdateAISpeechEnhanceState(bool state) { m_Capture.UpdateAISpeechEnhanceState(state); }
BOOL CAudioControl::UpdateAISpeechEnhanceSetAiModelState(bool state) {
    return m_Capture.UpdateAISpeechEnhanceSetAiModelState(state);
}
void CAudioControl::UpdateAISpeechEnhanceBeamFormingState(bool state) {
    m_Capture.UpdateAISpeechEnhanceBeamFormingState(state);
}
void CAudioControl::UpdateAISpeechEnhanceBeamFormingKeyCancelState(bool state) {
    m_Capture.UpdateAISpeechEnhanceBeamFormingKeyCancelState(state);
}

// ---- The parameter watch -------------------------------------------------------------------------

DWORD WINAPI CAudioControl::RegNotifyThreadProc(LPVOID pParam) {
    return static_cast<CAudioControl*>(pParam)->RegNotifyThread();
}

DWORD CAudioControl::RegNotifyThread() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
    // The block of this machine's engine; without one there is nothing to watch.
    // One unopened front end for the whole watch: it tells the AI path's block size.
    soundry::ai::CAISpeechEnhance aiSpeechEnhance;
    std::uint32_t size = 0;
    const PROPERTYKEY* key = nullptr;
    // The order settles which engine wins if more than one test holds: AI first, then key
    // cancelling, then beam forming. The AI and beam-forming blocks share one property key but
    // take their size from different engines.
    if (IsAIMicrophone()) {
        if (const auto r = aiSpeechEnhance.GetParamSize(&size); r != 0) {
            AudioTrace(0, "[CAudioControl::RegNotifyThread] CAISpeechEnhance::GetParamSize failed. (%d)\n", int(r));
            return 1;
        }
        key = &PKEY_KWT_MTGMIC_BF_KC_Param;
    } else if (IsKeyCancelMicrophone()) {
        if (const auto r = soundry::dsp::CKeyCancel::GetParamSize(&size); r != 0) {
            AudioTrace(0, "[CAudioControl::RegNotifyThread] CKeyCancel::GetParamSize failed. (%d)\n", int(r));
            return 1;
        }
        key = &PKEY_KWT_MTGMIC_KC_Param;
    } else if (IsBeamFormingMicrophone()) {
        if (const auto r = soundry::dsp::CBeamFormingKeyCancel::GetParamSize(&size); r != 0) {
            AudioTrace(0, "[CAudioControl::RegNotifyThread] CBeamformingKeyCancel::GetParamSize failed. (%d)\n", int(r));
            return 1;
        }
        key = &PKEY_KWT_MTGMIC_BF_KC_Param;
    }
    if (!key) {
        AudioTrace(0, "[CAudioControl::RegNotifyThread] no parameter block to watch.\n");
        return 0;
    }

    // Both copies are zero-filled before each read, so that bytes no read writes (the spare byte
    // after a shorter block) never differ; a read that copied nothing counts as no change.
    const DWORD capacity = size + 3;
    // Three bytes more than the engine's size: a size of 100 gives two buffers of 103 bytes.
    // OpenAISpeechEnhance finds the engine block behind three leading bytes of the same property,
    // so a shorter buffer would leave that block's tail unwatched.
    std::vector<BYTE> watched(capacity, 0);
    std::vector<BYTE> fresh(capacity, 0);
    LONG read = GetFxCapturePropertiesValue(key, watched.data(), &capacity);
    if (read < 0) {
        AudioTrace(0, "[CAudioControl::RegNotifyThread] GetFxCapturePropertiesValue failed. (%#lx)\n",
                   static_cast<unsigned long>(read));
        return 1;
    }
    // A negative result has ended the watch above; other codes besides these two only mean an
    // empty starting copy. A block written later then differs from the zeros, if any of its bytes
    // is not zero, and triggers a restart.
    if (read != ERROR_SUCCESS && read != ERROR_MORE_DATA) std::fill(watched.begin(), watched.end(), 0);

    WCHAR guid[260] = {};
    const DWORD guidChars = 260;
    read = GetFxCapturePropertiesValue(&PKEY_AudioEndpoint_GUID, guid, &guidChars);
    if (read < 0) {
        AudioTrace(0, "[CAudioControl::RegNotifyThread] GetFxCapturePropertiesValue failed. (%#lx)\n",
                   static_cast<unsigned long>(read));
        return 1;
    }
    guid[259] = 0;
    const std::u16string path =
        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\" + std::u16string(guid) + u"\\FxProperties";
    HKEY hKey = nullptr;
    if (const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_NOTIFY, &hKey);
        status != ERROR_SUCCESS) {
        AudioTrace(0, "!!![CAudioControl::RegNotifyThread] Failed open registry: %ld.", static_cast<long>(status));
        return 1;
    }
    HANDLE hChanged = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!hChanged) {
        AudioTrace(0, "[CAudioControl::RegNotifyThread] CreateEvent failed.\n");
        RegCloseKey(hKey);
        return 1;
    }
    // Armed before each read: a change that comes while a block is compared is not missed.
    auto arm = [&] {
        // Reset before registering: done afterwards, it could wipe out a change signalled in
        // between.
        ResetEvent(hChanged);
        // Each registration reports one change only, hence the fresh call for every round. The
        // last TRUE makes it return at once and signal hChanged later.
        if (RegNotifyChangeKeyValue(hKey, TRUE, REG_NOTIFY_CHANGE_LAST_SET, hChanged, TRUE) == ERROR_SUCCESS)
            return true;
        AudioTrace(0, "[CAudioControl::RegNotifyThread] RegNotifyChangeKeyValue failed.\n");
        return false;
    };
    DWORD exit = 0;
    if (!arm()) exit = 1;
    while (exit == 0) {
        // The stop event stands first because WaitForMultipleObjects returns the lowest signalled
        // index: with both set, the thread ends instead of restarting the stream once more.
        const HANDLE events[2] = {m_hRegNotifyStop, hChanged};
        const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (which == WAIT_OBJECT_0) break;
        if (which != WAIT_OBJECT_0 + 1) {
            AudioTrace(0, "[CAudioControl::RegNotifyThread] WaitForMultipleObject failed.\n");
            exit = 1;
            break;
        }
        if (!arm()) {
            exit = 1;
            break;
        }
        std::fill(fresh.begin(), fresh.end(), 0);
        read = GetFxCapturePropertiesValue(key, fresh.data(), &capacity);
        if (read < 0) {
            AudioTrace(0, "[CAudioControl::RegNotifyThread] GetFxCapturePropertiesValue failed.\n");
            exit = 1;
            break;
        }
        // The notification covers any value under the key, so the bytes decide. If one byte goes
        // from 5 to 6, the copies differ, the new one becomes the reference and streaming restarts
        // once; a write elsewhere in the key finds them equal and does nothing.
        if ((read == ERROR_SUCCESS || read == ERROR_MORE_DATA) && fresh != watched) {
            watched.swap(fresh);
            AudioTrace(0, "[CAudioControl::RegNotifyThread] The registry changed.\n");
            m_Capture.RestartStreaming();
        }
    }
    CloseHandle(hChanged);
    RegCloseKey(hKey);
    return exit;
}
