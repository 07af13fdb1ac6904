// The measurement tone of the sound-preset service: while the sweep plays the speaker effect is
// flat and the DEQ effect off; when it has played (or was reset) the saved settings return and
// the service's status goes back to idle. Also the default render endpoint's volume and mute.
#include <mmsystem.h>
#include <objbase.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "common/events.h"
#include "common/ioctl.h"
#include "events.h"
#include "remote_sinks.h"
#include "test_tone.h"
#include "testing.h"
#include "trace.h"
#include "win32/wstring.h"

namespace {

constexpr DWORD kToneFrames = 43008;
constexpr DWORD kToneBytes = kToneFrames * 4;
constexpr DWORD kRightChannelFrame = 14336;
constexpr DWORD kToneLoops = 8;

// The process-wide tone state; the measurement is a single activity of the process.
struct ToneState {
    HWAVEOUT wave = nullptr;
    WAVEFORMATEX format{};
    WAVEHDR header{};
    // Handed over by exchange between the handlers and the callback: freed exactly once.
    std::atomic<BYTE*> buffer{nullptr};
    std::atomic<LONG> bTonePlaying{0};
    DWORD savedAllSP[18] = {};
    DWORD inBufDEQEffect = 0;
    SSOControlSinkSample* owner = nullptr;      // its device takes the restore; referenced while set
    std::atomic<ISSOControlService*> pToneSSOService{nullptr};
    // The worker restoring after the last WOM_DONE, until a start has waited for it. WOM_DONE
    // ends the tone and hands its restore over under the lock, so a start that finds the tone
    // ended finds its restore too.
    std::mutex restore_lock;
    HANDLE restorer = nullptr;
} g_tone;

void FreeBuffer() { delete[] g_tone.buffer.exchange(nullptr); }

// The restore after WOM_DONE, on a worker of its own: the audio system's callback thread
// sends no requests and calls no service. It carries its own copy of the settings, which the
// next start overwrites in the tone state.
struct Restore {
    bool settings;
    SSOControlSinkSample* owner;
    ISSOControlService* service;
    DWORD allSP[18];
    DWORD deqEffect;
    HANDLE before;  // an earlier restore still to wait for (restores land in order)
};

DWORD WINAPI RestoreWorker(LPVOID argument) {
    std::unique_ptr<Restore> work(static_cast<Restore*>(argument));
    if (work->before) {
        WaitForSingleObject(work->before, INFINITE);
        CloseHandle(work->before);
    }
    if (work->settings && work->owner) {
        work->owner->m_device.SendSync(IOCTL_MSY_SET_ALL_SP, work->allSP, sizeof work->allSP, nullptr, 0);
        work->owner->m_device.SendSync(IOCTL_MSY_SY_SET_DEQ_EFFECT, &work->deqEffect, 4, nullptr, 0);
        Trace("!!![waveOutProc] inBufDEQEffect = %d.", static_cast<int>(work->deqEffect));
    }
    if (work->service) {
        work->service->SSO_SetStatusInt(0);
        work->service->Release();
    }
    if (work->owner) static_cast<IDispatch*>(work->owner)->Release();
    SetEvent(driver_testing::ToneRestoredEvent());
    return 0;
}

void CALLBACK waveOutProc(HWAVEOUT, UINT message, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    if (message == WOM_OPEN) {
        Trace("CALLBACK WOM_OPEN");
        return;
    }
    if (message == WOM_CLOSE) {
        Trace("CALLBACK WOM_CLOSE");
        return;
    }
    if (message != WOM_DONE) return;
    Trace("CALLBACK WOM_DONE");
    std::unique_lock hold(g_tone.restore_lock);
    auto* work = new Restore{g_tone.bTonePlaying.exchange(0) != 0, nullptr, g_tone.pToneSSOService.exchange(nullptr),
                             {}, g_tone.inBufDEQEffect, nullptr};
    if (work->settings) {
        FreeBuffer();
        work->owner = std::exchange(g_tone.owner, nullptr);
        std::memcpy(work->allSP, g_tone.savedAllSP, sizeof work->allSP);
    }
    if (!work->settings && !work->service) {
        delete work;
        return;
    }
    work->before = std::exchange(g_tone.restorer, nullptr);
    g_tone.restorer = CreateThread(nullptr, 0, RestoreWorker, work, 0, nullptr);
    if (g_tone.restorer) return;
    hold.unlock();
    RestoreWorker(work);  // no worker: the restore runs here
}

// Waits until the restore after the last WOM_DONE has finished. The restore needs neither the
// tone's lock nor the caller's: it sends its requests and sets the service's status, whose
// announcement only queues work for the device host.
void AwaitRestore() {
    HANDLE restorer = nullptr;
    {
        std::lock_guard hold(g_tone.restore_lock);
        restorer = std::exchange(g_tone.restorer, nullptr);
    }
    if (!restorer) return;
    WaitForSingleObject(restorer, INFINITE);
    CloseHandle(restorer);
}

void InitTestToneFormat() {
    g_tone.format = {};
    g_tone.format.wFormatTag = WAVE_FORMAT_PCM;
    g_tone.format.nChannels = 2;
    g_tone.format.nSamplesPerSec = 48000;
    g_tone.format.nAvgBytesPerSec = 192000;
    g_tone.format.nBlockAlign = 4;
    g_tone.format.wBitsPerSample = 16;
    g_tone.format.cbSize = 0;
    g_tone.buffer = nullptr;
}
void ResetWaveOutHandle() { g_tone.wave = nullptr; }
void AllocTestToneBuffer() {
    if (g_tone.buffer) return;
    BYTE* expected = nullptr;
    BYTE* fresh = new (std::nothrow) BYTE[kToneBytes]();
    if (fresh && !g_tone.buffer.compare_exchange_strong(expected, fresh)) delete[] fresh;
}
void FillTestToneBuffer() {
    BYTE* data = g_tone.buffer;
    if (!data) return;
    for (DWORD i = 0; i < kTestToneSampleCount; ++i) {
        std::memcpy(data + 4 * i, &TestToneSamples[i], 2);
        std::memcpy(data + 4 * (kRightChannelFrame + i) + 2, &TestToneSamples[i], 2);
    }
}
DWORD QueryWaveOutDevice(UINT id) {
    return waveOutOpen(nullptr, id, &g_tone.format, 0, 0, WAVE_FORMAT_QUERY) == MMSYSERR_NOERROR ? 1 : 0;
}
DWORD OpenWaveOutDevice(UINT id) {
    if (g_tone.wave) return 0;
    return waveOutOpen(&g_tone.wave, id, &g_tone.format, reinterpret_cast<DWORD_PTR>(&waveOutProc), 0,
                       CALLBACK_FUNCTION) == MMSYSERR_NOERROR
               ? 1
               : (g_tone.wave = nullptr, 0);
}
DWORD PlayTestToneBuffer() {
    if (!g_tone.wave) return 1;
    g_tone.header = {};
    g_tone.header.lpData = reinterpret_cast<LPSTR>(g_tone.buffer.load());
    g_tone.header.dwBufferLength = kToneBytes;
    g_tone.header.dwFlags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
    g_tone.header.dwLoops = kToneLoops;
    if (waveOutPrepareHeader(g_tone.wave, &g_tone.header, sizeof g_tone.header) != MMSYSERR_NOERROR) return 0;
    return waveOutWrite(g_tone.wave, &g_tone.header, sizeof g_tone.header) == MMSYSERR_NOERROR ? 1 : 0;
}
void StopTestTone() {
    if (!g_tone.wave) return;
    waveOutReset(g_tone.wave);
    waveOutUnprepareHeader(g_tone.wave, &g_tone.header, sizeof g_tone.header);
}
DWORD CloseWaveOutDevice() {
    if (!g_tone.wave) return 1;
    if (waveOutClose(g_tone.wave) != MMSYSERR_NOERROR) return 0;
    g_tone.wave = nullptr;
    return 1;
}
void FreeTestToneBuffer() { FreeBuffer(); }

// The output: the last waveOut device whose name has "Realtek" in it, else device 0.
UINT ChooseOutput() {
    UINT chosen = 0;
    const UINT count = waveOutGetNumDevs();
    for (UINT id = 0; id < count; ++id) {
        WAVEOUTCAPSW caps{};
        if (waveOutGetDevCapsW(id, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
        if (!wcsstr(caps.szPname, u"Realtek")) continue;
        Trace("!!![Evt_StartProc] %s\n", win32::utf16_to_utf8(caps.szPname).c_str());
        chosen = id;
    }
    return chosen;
}

template <class F>
HRESULT OnDefaultEndpointVolume(F&& apply) {
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioEndpointVolume* volume = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (SUCCEEDED(hr)) hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    if (SUCCEEDED(hr)) hr = device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume));
    if (SUCCEEDED(hr)) hr = apply(volume);
    if (volume) volume->Release();
    if (device) device->Release();
    if (enumerator) enumerator->Release();
    return hr;
}

}  // namespace

HANDLE driver_testing::ToneRestoredEvent() {
    static HANDLE restored = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return restored;
}

HRESULT SetEndpointMute(BOOL mute) {
    return OnDefaultEndpointVolume([&](IAudioEndpointVolume* v) { return v->SetMute(mute, nullptr); });
}

HRESULT SetEndpointVolume(DWORD percent) {
    return OnDefaultEndpointVolume(
        [&](IAudioEndpointVolume* v) { return v->SetMasterVolumeLevelScalar(static_cast<float>(percent) / 100.0f, nullptr); });
}

SSOControlSinkSample::SSOControlSinkSample() {
    InitializeCriticalSection(&m_csTone);
    ResetWaveOutHandle();
    InitTestToneFormat();
    if (auto sso = RemoteService(pSSOService)) sso->SSO_SetVersionInt(0x01000000);
}

SSOControlSinkSample::~SSOControlSinkSample() {
    DeleteCriticalSection(&m_csTone);
    SSOControlSinkSample_Exit();
}

void SSOControlSinkSample::SSOControlSinkSample_Exit() {
    m_device.Close();
    m_bDeviceOpen = false;
    StopTestTone();
    CloseWaveOutDevice();
    FreeTestToneBuffer();
    // A tone that never reported WOM_DONE no longer needs this sink.
    if (g_tone.owner == this) {
        g_tone.owner = nullptr;
        static_cast<IDispatch*>(this)->Release();
    }
}

HRESULT SSOControlSinkSample::OnStartProc(IDispatch* pService) {
    CComQIPtr<ISSOControlService, &IID_ISSOControlService> service(pService);
    return EvtSSO_StartProc(service);
}

HRESULT SSOControlSinkSample::EvtSSO_StartProc(ISSOControlService* pService) {
    Trace("!!![EvtSSO_StartProc] Called.");
    EnterCriticalSection(&m_csTone);
    PushMonitorOnEvent();
    if (g_tone.bTonePlaying.exchange(1)) {
        LeaveCriticalSection(&m_csTone);
        Trace("!!![EvtSSO_StartProc] Already playing.");
        return E_FAIL;
    }
    // The tone before may have ended a moment ago: its settings are back before they are read
    // as the ones to restore, and its restore cannot undo the flat settings written below.
    AwaitRestore();
    // A start that fails from here on clears the mark again, so later starts are not refused.
    const auto failed = [&](const char* text) {
        g_tone.bTonePlaying = 0;
        LeaveCriticalSection(&m_csTone);
        Trace("%s", text);
        return E_FAIL;
    };
    if (!m_bDeviceOpen) {
        if (!m_device.Open()) return failed("!!![EvtSSO_StartProc] Do nothing because [m_hDriver == NULL].");
        m_bDeviceOpen = true;
    }
    const UINT chosen = ChooseOutput();
    CloseWaveOutDevice();
    AllocTestToneBuffer();
    ResetWaveOutHandle();
    DWORD ok = QueryWaveOutDevice(chosen);
    if (!ok) Trace("!!![EvtSSO_StartProc] QueryWaveOutDevice = %d.", 0);
    if (ok && !(ok = OpenWaveOutDevice(chosen))) Trace("!!![EvtSSO_StartProc] OpenWaveOutDevice = %d.", 0);
    if (!ok) {
        Trace("!!![EvtSSO_StartProc] Error Called.");
        CloseWaveOutDevice();
        FreeTestToneBuffer();
        return failed("!!![EvtSSO_StartProc] Error Completed.");
    }
    // The settings to restore; a failed read ends the start before anything is flattened.
    DWORD deq = 0;
    if (!m_device.SendSync(IOCTL_MSY_GET_ALL_SP, nullptr, 0, m_allSP, sizeof m_allSP) ||
        !m_device.SendSync(IOCTL_MSY_SY_GET_DEQ_EFFECT, nullptr, 0, &deq, 4)) {
        Trace("!!![EvtSSO_StartProc] Failed to read the settings to restore.");
        CloseWaveOutDevice();
        FreeTestToneBuffer();
        return failed("!!![EvtSSO_StartProc] Error Completed.");
    }
    std::memcpy(g_tone.savedAllSP, m_allSP, sizeof m_allSP);
    g_tone.savedAllSP[17] = 0;
    g_tone.inBufDEQEffect = deq;
    if (!g_tone.owner) {
        static_cast<IDispatch*>(this)->AddRef();
        g_tone.owner = this;
    }
    if (pService) pService->AddRef();
    if (ISSOControlService* previous = g_tone.pToneSSOService.exchange(pService)) previous->Release();

    DWORD flat[18] = {};
    flat[16] = 1;
    m_device.Send("EvtSSO_StartProc] MSY_SET_ALL_SP", IOCTL_MSY_SET_ALL_SP, flat, sizeof flat);
    const DWORD off = 0;
    m_device.Send("EvtSSO_StartProc] MSY_SY_SET_DEQ_EFFECT_NFADE", IOCTL_MSY_SY_SET_DEQ_EFFECT_NFADE, &off, 4);
    FillTestToneBuffer();
    PlayTestToneBuffer();
    if (pService) pService->SSO_SetStatusInt(1);
    LeaveCriticalSection(&m_csTone);
    Trace("!!![EvtSSO_StartProc] Completed.");
    return S_OK;
}

HRESULT SSOControlSinkSample::EvtSSO_CancelProc() {
    Trace("!!![EvtSSO_CancelProc] Called.");
    EnterCriticalSection(&m_csTone);
    PushMonitorOnEvent();
    if (!m_bDeviceOpen) {
        if (!m_device.Open()) {
            LeaveCriticalSection(&m_csTone);
            Trace("!!![EvtSSO_CancelProc] Do nothing because [m_hDriver == NULL].");
            return E_FAIL;
        }
        m_bDeviceOpen = true;
    }
    StopTestTone();  // the reset returns the buffer: WOM_DONE restores the settings
    CloseWaveOutDevice();
    FreeTestToneBuffer();
    g_tone.bTonePlaying = 0;
    LeaveCriticalSection(&m_csTone);
    Trace("!!![EvtSSO_CancelProc] Completed.");
    return S_OK;
}
