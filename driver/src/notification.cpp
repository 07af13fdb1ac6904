// The effect-settings sink's notification thread: it watches the render endpoint's effect
// store key, the default render endpoint and the volume of every active render endpoint, and
// on each change reads the settings back from the driver's own device and sets the services'
// state variables through their host-side setters.
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/ioctl.h"
#include "event_log.h"
#include "fx_store.h"
#include "remote_sinks.h"
#include "trace.h"
#include "win32/unicode.h"

namespace {

// Runs one worker thread that sleeps on three events: stop, a write below the watched registry
// key, and a new default render endpoint. The constructor opens the key and starts the thread,
// which registers the audio callbacks, retries until the device opens, pushes everything once and
// then pushes again after each wake. Volume changes take a shorter path, from the volume callback
// straight to the play-control service. The exit routine signals the stop event and frees the
// shared handles only once the thread has ended, because the thread uses them without a lock.
constexpr DWORD kOpenRetryMs = 1000;
constexpr const char* kFxRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
// The Windows 11 per-user effect store.
constexpr GUID kUserStore{0x06B604E5, 0xC78E, 0x4283, {0xBC, 0x39, 0x7C, 0xB4, 0x4E, 0x72, 0x7F, 0xC3}};

std::string GuidText(const GUID& g) {
    // The braced text is 38 characters plus the terminator, so 40 bytes are enough.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Returns an empty text when the property can't be read or isn't a string. The text is copied
// before PropVariantClear frees the original.
std::u16string TextOf(IPropertyStore* props, const PROPERTYKEY& key) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    std::u16string text;
    if (SUCCEEDED(props->GetValue(key, &pv)) && pv.vt == VT_LPWSTR && pv.pwszVal) text = pv.pwszVal;
    PropVariantClear(&pv);
    return text;
}

// The endpoint GUID of the render endpoint the store access selects; when its store does not
// carry it, the endpoint's own property (the first built-in render endpoint).
std::u16string RenderEndpointGuid() {
    WCHAR guid[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    // A successful read of an empty string also falls through to the search below.
    if (GetFxPropertiesValue_normal(&PKEY_AudioEndpoint_GUID, guid, &size) == ERROR_SUCCESS && guid[0]) return guid;
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDeviceCollection* collection = nullptr;
    std::u16string found;
    // Each later step runs only if the one before succeeded; the pointers start as null, so the
    // releases at the end cope with a failure at either step.
    if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator))) &&
        SUCCEEDED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED, &collection))) {
        UINT count = 0;
        collection->GetCount(&count);
        // The search stops at the first built-in endpoint that yields a GUID; one without it is
        // passed over. Disabled endpoints count as well. If none fits, the result is empty.
        for (UINT i = 0; i < count && found.empty(); ++i) {
            IMMDevice* device = nullptr;
            IPropertyStore* props = nullptr;
            if (SUCCEEDED(collection->Item(i, &device)) && SUCCEEDED(device->OpenPropertyStore(STGM_READ, &props)) &&
                IsBuiltInRenderName(TextOf(props, PKEY_Device_FriendlyName)))
                found = TextOf(props, PKEY_AudioEndpoint_GUID).substr(0, MAX_PATH - 1);
            if (props) props->Release();
            if (device) device->Release();
        }
    }
    if (collection) collection->Release();
    if (enumerator) enumerator->Release();
    return found;
}

// Turns the 0.0 to 1.0 scalar into a whole percentage, rounded to nearest by adding a half before
// the cut: 0.376 becomes 38.1 and then 38, and 1.0 becomes 100.5 and then 100.
DWORD Scaled(float scalar) { return static_cast<DWORD>(scalar * 100.0 + 0.5); }

// Clearing the pointer lets ReleaseEndpointCallbacks run over empty or already released slots, and
// leaves each slot ready for the next registration.
template <class T>
void SafeRelease(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

// --- The callbacks ---------------------------------------------------------------------------------------

// IUnknown of a callback the audio system holds: one interface, counted references, deleted by
// its last Release.
namespace {

// The count starts at 1, which is the creator's own reference. The sink gives it up with
// SafeRelease after unregistering, so the object outlives its registration.
template <class Interface, const IID& InterfaceId>
class RefCounted : public Interface {
public:
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (iid == IID_IUnknown || iid == InterfaceId) {
            *ppv = static_cast<Interface*>(this);
            // Every pointer handed out carries its own reference, which the receiver must release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
    STDMETHOD_(ULONG, Release)() override {
        // The new count is kept in a local because the object, refs_ included, may be gone by the
        // return.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Virtual, so that the delete in Release also destroys the derived part; protected, so that
    // outside code has to go through Release.
    virtual ~RefCounted() = default;

private:
    // Atomic because the audio system may use the object from its own threads while the
    // notification thread holds it.
    std::atomic<ULONG> refs_{1};
};

}  // namespace

// Forwards mute first and then volume, directly on the thread that delivers the notification and
// without the driver's device. The name serves only the trace.
class CCallbackVolume final : public RefCounted<IAudioEndpointVolumeCallback, IID_IAudioEndpointVolumeCallback> {
public:
    explicit CCallbackVolume(std::u16string name) : name_(std::move(name)) {}
    // Every active render endpoint drives the one play-control service, default or not.
    STDMETHOD(OnNotify)(PAUDIO_VOLUME_NOTIFICATION_DATA data) override {
        if (!data) return E_INVALIDARG;
        auto ply = RemoteService(pPlyService);
        // Without a connected service the change is dropped; PushVolume sends the default
        // endpoint's state at the next registration.
        if (!ply) return S_FALSE;
        Trace(data->bMuted ? "CCallbackVolume OnNotify Mute: ON" : "CCallbackVolume OnNotify Mute: OFF");
        ply->PLYCTRL_SetMuteInt(data->bMuted ? 1 : 0);
        const DWORD volume = Scaled(data->fMasterVolume);
        Trace("CCallbackVolume OnNotify Volume: %d", static_cast<int>(volume));
        ply->PLYCTRL_SetVolumeInt(volume);
        Trace("%s mute:%d volume:%d", win32::utf16_to_utf8(name_).c_str(), data->bMuted ? 1 : 0,
              static_cast<int>(volume));
        return S_OK;
    }

private:
    ~CCallbackVolume() = default;
    std::u16string name_;
};

// Reacts only to a new default render endpoint, and then merely sets an event. Callbacks of this
// interface must not block or unregister themselves, so the rebuilding is left to
// NotificationThread. The other notifications are traced at most.
class CNotificationClient final : public RefCounted<IMMNotificationClient, IID_IMMNotificationClient> {
public:
    CNotificationClient(IMMDeviceEnumerator* enumerator, HANDLE default_change)
        : enumerator_(enumerator), default_change_(default_change) {}
    STDMETHOD(OnDeviceStateChanged)(LPCWSTR, DWORD state) override {
        const char* text = state == DEVICE_STATE_ACTIVE       ? "ACTIVE"
                           : state == DEVICE_STATE_DISABLED   ? "DISABLED"
                           : state == DEVICE_STATE_NOTPRESENT ? "NOTPRESENT"
                           : state == DEVICE_STATE_UNPLUGGED  ? "UNPLUGGED"
                                                              : "?????";
        Trace("  -->New device state is DEVICE_STATE_%s (0x%8.8x)", text, static_cast<unsigned>(state));
        return S_OK;
    }
    STDMETHOD(OnDeviceAdded)(LPCWSTR) override { return S_OK; }
    STDMETHOD(OnDeviceRemoved)(LPCWSTR) override { return S_OK; }
    STDMETHOD(OnDefaultDeviceChanged)(EDataFlow flow, ERole, LPCWSTR) override {
        // Capture defaults don't matter here. Windows reports a new default once per role, so one
        // change by the user can set the event several times; a set event stays set, which merges
        // them.
        if (flow != eRender) return S_OK;
        Trace("  -->SetEvent _hDefaultChange");
        if (!SetEvent(default_change_)) Trace("  -->SetEvent fail");
        return S_OK;
    }
    STDMETHOD(OnPropertyValueChanged)(LPCWSTR, const PROPERTYKEY key) override {
        const GUID& g = key.fmtid;
        Trace("  -->Changed device property {%8.8x-%4.4x-%4.4x-%2.2x%2.2x-%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x}#%d", g.Data1,
              g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
              g.Data4[7], static_cast<int>(key.pid));
        return S_OK;
    }

private:
    ~CNotificationClient() = default;
    IMMDeviceEnumerator* enumerator_;  // not referenced
    // Borrowed from the sink, which creates it before this object and closes it only after the
    // thread has released the callbacks.
    HANDLE default_change_;
};

// --- Construction and exit ---------------------------------------------------------------------------

SyRemoteSinkSample::SyRemoteSinkSample() {
    // The key is opened before the thread starts, since the thread reads m_hFxUserKey without a
    // lock.
    OpenWatchedKey("[SyRemoteSinkSample]");
    // Manual reset, so that the signal stays up whichever of the thread's two waits comes next.
    // Without this event no thread is started, as nothing could end it.
    m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hStopEvent) m_hNotifyThread = CreateThread(nullptr, 0, NotificationThread, this, 0, nullptr);
}

SyRemoteSinkSample::~SyRemoteSinkSample() { SyRemoteSinkSample_Exit(); }

// Tries the per-user store first and then the endpoint's plain FxProperties key. If neither opens,
// m_hFxUserKey stays null, and the thread's next attempt to arm the notification ends its loop.
void SyRemoteSinkSample::OpenWatchedKey(const char* who) {
    // Closing a key with a notification pending signals the event tied to it; the loop resets that
    // event before it arms the new key.
    if (m_hFxUserKey) RegCloseKey(m_hFxUserKey);
    m_hFxUserKey = nullptr;
    const std::string endpoint = win32::utf16_to_utf8(RenderEndpointGuid());
    std::string path = kFxRoot + endpoint + "\\FxProperties\\" + GuidText(kUserStore) + "\\User";
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::utf8_to_utf16(path).c_str(), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        Trace("%s Failed to open registry(%s): %ld.", who, path.c_str(), static_cast<long>(status));
        path = kFxRoot + endpoint + "\\FxProperties";
        status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::utf8_to_utf16(path).c_str(), 0, KEY_READ, &key);
    }
    Trace("%s %s.", who, path.c_str());
    if (status != ERROR_SUCCESS) {
        Trace("!!!%s Failed open registry: %ld.", who, static_cast<long>(status));
        return;
    }
    m_hFxUserKey = key;
    Trace("%s success to open registry(%s): %ld.", who, path.c_str(), static_cast<long>(status));
}

void SyRemoteSinkSample::SyRemoteSinkSample_Exit() {
    m_device.Close();
    if (m_hNotifyThread && m_hStopEvent) {
        SetEvent(m_hStopEvent);
        // The thread ends at its next wake; a thread that does not end is left behind.
        if (WaitForSingleObject(m_hNotifyThread, 10000) != WAIT_OBJECT_0) {
            Trace("!!![SyRemoteSinkSample_Exit] NotificationThread did not end in 10 s.");
        } else {
            CloseHandle(m_hNotifyThread);
            CloseHandle(m_hStopEvent);
            // Cleared handles make a second call harmless, as when the destructor follows an
            // explicit exit.
            m_hNotifyThread = m_hStopEvent = nullptr;
        }
    }
    m_hDriver = 0;
    // A null thread handle means that the thread never started or has ended. If the wait timed
    // out, the key and events stay open, since the thread may still be waiting on them.
    if (!m_hNotifyThread) {
        if (m_hFxUserKey) RegCloseKey(m_hFxUserKey);
        if (m_hRegEvent) CloseHandle(m_hRegEvent);
        if (_hDefaultChange) CloseHandle(_hDefaultChange);
        m_hFxUserKey = nullptr;
        m_hRegEvent = _hDefaultChange = nullptr;
    }
}

// --- Endpoint callbacks ------------------------------------------------------------------------------

void SyRemoteSinkSample::RegisterEndpointCallbacks() {
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&m_pEnumerator))))
        return;
    // The client copies the event handle, so _hDefaultChange must exist before this line.
    m_pNotificationClient = new CNotificationClient(m_pEnumerator, _hDefaultChange);
    m_pEnumerator->RegisterEndpointNotificationCallback(m_pNotificationClient);
    IMMDevice* fallback = nullptr;
    if (SUCCEEDED(m_pEnumerator->GetDefaultAudioEndpoint(eRender, eConsole, &fallback))) {
        // The volume interface of the default endpoint is kept for PushVolume; it holds what it
        // needs itself, so the device can be released at once. On failure the pointer stays null,
        // which PushVolume checks.
        fallback->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&m_pEndpointVolume));
        fallback->Release();
    }
    if (FAILED(m_pEnumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &m_pCollection))) return;
    m_pCollection->GetCount(&m_dwDeviceCount);
    Trace("NotificationThread find = %d", static_cast<int>(m_dwDeviceCount));
    // Endpoints beyond kMaxVolumeCallbacks get no callback. A failed step skips to the next index
    // and leaves a partly filled slot, which the release routine accepts.
    for (UINT i = 0; i < m_dwDeviceCount && i < kMaxVolumeCallbacks; ++i) {
        if (FAILED(m_pCollection->Item(i, &m_pDevice[i]))) continue;
        IPropertyStore* props = nullptr;
        std::u16string name;
        if (SUCCEEDED(m_pDevice[i]->OpenPropertyStore(STGM_READ, &props))) {
            name = TextOf(props, PKEY_Device_FriendlyName);
            props->Release();
        }
        if (FAILED(m_pDevice[i]->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                          reinterpret_cast<void**>(&m_pVolume[i]))))
            continue;
        Trace("NotificationThread device name = %s", win32::utf16_to_utf8(name).c_str());
        m_pCallback[i] = new CCallbackVolume(name);
        m_pVolume[i]->RegisterControlChangeNotify(m_pCallback[i]);
    }
}

void SyRemoteSinkSample::ReleaseEndpointCallbacks() {
    for (UINT i = 0; i < kMaxVolumeCallbacks; ++i) {
        if (m_pVolume[i]) {
            // Unregistering comes before either reference is dropped, so that no notification can
            // reach a deleted callback.
            if (m_pCallback[i]) m_pVolume[i]->UnregisterControlChangeNotify(m_pCallback[i]);
            SafeRelease(m_pVolume[i]);
        }
        SafeRelease(m_pCallback[i]);
        SafeRelease(m_pDevice[i]);
    }
    SafeRelease(m_pCollection);
    m_dwDeviceCount = 0;
    // The client and the enumerator are both needed for this call, so they are released only after
    // it.
    if (m_pNotificationClient && m_pEnumerator) m_pEnumerator->UnregisterEndpointNotificationCallback(m_pNotificationClient);
    SafeRelease(m_pNotificationClient);
    SafeRelease(m_pEnumerator);
    SafeRelease(m_pEndpointVolume);
}

// Sends the current mute and volume once, because the callbacks report only later changes. It runs
// after each registration, when m_pEndpointVolume belongs to the present default endpoint.
void SyRemoteSinkSample::PushVolume() {
    if (!m_pEndpointVolume) {
        Trace("NotificationThread endpointVolume = NULL.");
        return;
    }
    auto ply = RemoteService(pPlyService);
    BOOL muted = FALSE;
    if (SUCCEEDED(m_pEndpointVolume->GetMute(&muted)) && ply) ply->PLYCTRL_SetMuteInt(muted ? 1 : 0);
    float scalar = 0;
    if (SUCCEEDED(m_pEndpointVolume->GetMasterVolumeLevelScalar(&scalar)) && ply) ply->PLYCTRL_SetVolumeInt(Scaled(scalar));
}

// --- The thread --------------------------------------------------------------------------------------------

DWORD WINAPI SyRemoteSinkSample::NotificationThread(LPVOID argument) {
    auto* self = static_cast<SyRemoteSinkSample*>(argument);
    Trace("NotificationThread Called.");
    // COM has to be initialised on this thread before the enumerator is created. Each exit after
    // this point pairs it with CoUninitialize, after the callbacks are released where they were
    // registered.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    self->_hDefaultChange = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!self->_hDefaultChange) {
        CoUninitialize();
        Trace("NotificationThread CreateEvent failed: %ld.", static_cast<long>(GetLastError()));
        ReportDriverEvent(EVENTLOG_WARNING_TYPE, 1, u"NotificationThread] CreateEvent failed.");
        return 0xFFFFFFFF;
    }
    self->RegisterEndpointCallbacks();
    self->PushVolume();
    self->m_hRegEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!self->m_hRegEvent) {
        Trace("NotificationThread CreateEvent failed: %ld.", static_cast<long>(GetLastError()));
        self->ReleaseEndpointCallbacks();
        CoUninitialize();
        return 0xFFFFFFFF;
    }
    for (;;) {
        bool stop = false;
        // Runs until the device first opens; nothing in the loop clears m_hDriver, so later passes
        // skip it. The first open pushes the count, the parameters and all settings, because there
        // has been no change to trigger them.
        while (!self->m_hDriver && !stop) {
            if (self->m_device.Open()) {
                self->m_hDriver = 1;
                self->GetSSOCount();
                self->PushSSOParameters();
                self->SetAllInt();
            } else {
                // The wait on the stop event doubles as the retry delay, so an exit during the
                // retries doesn't have to sit out the full second.
                stop = WaitForSingleObject(self->m_hStopEvent, kOpenRetryMs) == WAIT_OBJECT_0;
            }
        }
        if (stop) {
            Trace("NotificationThread ordered thread termination.");
            break;
        }
        // A registry notification fires once, so it is armed again on every pass. The reset must
        // come first: after arming, it could wipe out a change that had just been signalled.
        ResetEvent(self->m_hRegEvent);
        const LSTATUS armed =
            self->m_hFxUserKey ? RegNotifyChangeKeyValue(self->m_hFxUserKey, TRUE, REG_NOTIFY_CHANGE_LAST_SET,
                                                         self->m_hRegEvent, TRUE)
                               : ERROR_INVALID_HANDLE;
        if (armed != ERROR_SUCCESS) {
            Trace("NotificationThread RegNotifyChangeKeyValue failed: %ld.", static_cast<long>(armed));
            break;
        }
        // The order sets the priority, since the wait returns the lowest signalled index: stop
        // wins over the rest. A default change signalled together with a registry change stays set
        // and is handled on the next pass.
        const HANDLE handles[] = {self->m_hStopEvent, self->m_hRegEvent, self->_hDefaultChange};
        const DWORD woken = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0) {
            Trace("NotificationThread ordered thread termination.");
            break;
        }
        if (woken == WAIT_OBJECT_0 + 1) {
            Trace("NotificationThread WaitForMultipleObjects = WAIT_OBJECT_0 + 1.");
        } else if (woken == WAIT_OBJECT_0 + 2) {
            Trace("NotificationThread WaitForMultipleObjects = WAIT_OBJECT_0 + 2.");
            // The volume interface and the watched key both belong to the old default endpoint, so
            // everything is released and built anew, and the key is opened again below.
            self->ReleaseEndpointCallbacks();
            self->RegisterEndpointCallbacks();
            self->PushVolume();
            Trace("NotificationThread ResetEvent.");
            ResetEvent(self->_hDefaultChange);
            self->OpenWatchedKey("NotificationThread");
        } else {
            break;  // a failed wait
        }
        Trace("NotificationThread Registry update notification received.");
        // Both kinds of change end here, as a new default endpoint also brings other settings.
        self->SetAllInt();
    }
    // The thread closes its own registry event; _hDefaultChange is left to the exit routine.
    CloseHandle(self->m_hRegEvent);
    self->m_hRegEvent = nullptr;
    self->ReleaseEndpointCallbacks();
    CoUninitialize();
    Trace("NotificationThread Completed.");
    return 0;
}

// --- The pushes ----------------------------------------------------------------------------------------------

void SyRemoteSinkSample::SetAllInt() {
    if (!m_hDriver) {
        Trace("!!![SetAllInt] Do nothing because [m_hDriver == NULL].");
        return;
    }
    // The buffers start at zero and the results of SendSync aren't examined, so a request that
    // fills in nothing is pushed as zeros.
    DWORD launched = 0, generation = 0, sp[17] = {}, hp[18] = {}, isp[6] = {}, hp_mode = 0, deq = 0;
    DWORD rltk[2][2] = {}, sphp[2][2] = {};
    m_device.SendSync(IOCTL_MSY_GET_LAUNCHED_VELP, nullptr, 0, &launched, 4);
    m_device.SendSync(IOCTL_MSY_GET_SYDRV_GENERATION, nullptr, 0, &generation, 4);
    m_device.SendSync(IOCTL_MSY_GET_ALL_SP, nullptr, 0, sp, sizeof sp);
    m_device.SendSync(IOCTL_MSY_GET_ALL_HP, nullptr, 0, hp, sizeof hp);
    m_device.SendSync(IOCTL_MSY_GET_ALL_ISP, nullptr, 0, isp, sizeof isp);
    m_device.SendSync(IOCTL_MSY_GET_HP_MODE, nullptr, 0, &hp_mode, 4);
    m_device.SendSync(IOCTL_MSY_SY_GET_DEQ_EFFECT, nullptr, 0, &deq, 4);
    // The index goes in as a 4-byte input, and each reply is a pair of words.
    for (DWORD input = 0; input < 2; ++input) {
        m_device.SendSync(IOCTL_MSY_GET_RLTK_INFO, &input, 4, rltk[input], 8);
        m_device.SendSync(IOCTL_MSY_GET_SPHP_INFO, &input, 4, sphp[input], 8);
    }
    // Headphone and internal-speaker effects share one power state, on only if both words are
    // non-zero: hp[17] = 1 with isp[5] = 0 gives 0, and both setters below receive that 0.
    const DWORD power = hp[17] && isp[5] ? 1 : 0;
    // Slot 1 holds the settings read while the player is launched on generation 8 or later; in all
    // other cases slot 0 is overwritten. The mirror is filled even when the service can't be
    // reached.
    Mirror& mirror = m_mirror[generation >= 8 && launched == 1 ? 1 : 0];
    std::memcpy(mirror.sp, sp, sizeof sp);
    std::memcpy(mirror.hp, hp, sizeof hp);
    std::memcpy(mirror.isp, isp, sizeof isp);
    mirror.isp[5] = power;

    auto sy = RemoteService(pSyService);
    if (!sy) return;
    sy->SetAllSPInt(sp[0], sp[1], sp[2], sp[3], sp[4], sp[5], sp[6], sp[7], sp[8], sp[9], sp[10], sp[11], sp[12],
                    sp[13], sp[14], sp[15], sp[16]);
    sy->SetSyHPSelInt(hp_mode);
    sy->SetAllHPInt(hp[0], hp[1], hp[2], hp[3], hp[4], hp[5], hp[6], hp[7], hp[8], hp[9], hp[10], hp[11], hp[12],
                    hp[13], hp[14], hp[15], hp[16], power);
    sy->SetAllISPInt(isp[0], isp[1], isp[2], isp[3], isp[4], power);
    sy->SetSSOPowerInt(deq);
    // The replies are read on the diagonal: word 0 of the answer for input 0, word 1 of the answer
    // for input 1.
    sy->SetSy_SPHPPlugInt(0, sphp[0][0]);
    sy->SetSy_SPHPPlugInt(1, sphp[1][1]);
    sy->SetSySoundEffectInt(0, rltk[0][1]);
    sy->SetSySoundEffectInt(1, rltk[1][1]);
    // Combines the two plug states into a bit mask: first only gives 1, second only 2, both 3.
    sy->SetSy_OutputDeviceInt((sphp[0][0] ? 1u : 0u) | (sphp[1][1] ? 2u : 0u));
}

void SyRemoteSinkSample::GetSSOCount() {
    if (!m_hDriver) {
        Trace("!!![GetSSOCount] Do nothing because [m_hDriver == NULL].");
        return;
    }
    DWORD count = 0, number = 0;
    m_device.SendSync(IOCTL_MSY_SY_GET_SSO_SETTING_CNT, nullptr, 0, &count, 4);
    auto sy = RemoteService(pSyService);
    if (sy) {
        Trace("!!![GetSSOCount] SetSSOSettingCountInt(pSyService) = %d.", static_cast<int>(count));
        sy->SetSSOSettingCountInt(count);
    }
    // The count is kept in the member even when there is no service to receive it.
    m_dwSSOCount = count;
    Trace("!!![GetSSOCount] SetSSOSettingCountInt = %d.", static_cast<int>(count));
    m_device.SendSync(IOCTL_MSY_SY_GET_SSO_SETTING_NO, nullptr, 0, &number, 4);
    if (sy) sy->SetSSOSettingNoInt(number);
}

void SyRemoteSinkSample::PushSSOParameters() {
    float p[37] = {};
    m_device.SendSync(IOCTL_MSY_SY_GET_SSO_CONFIGPARAM, nullptr, 0, p, sizeof p);
    auto sy = RemoteService(pSyService);
    if (!sy) return;
    // Going through a signed 64-bit integer cuts the fraction and keeps negative values defined,
    // where a direct cast to unsigned would not: 2.9 becomes 2, and -1.0 becomes 0xFFFFFFFF. Only
    // entries 2, 3 and 6 are whole numbers to the setter.
    const auto u = [](float v) { return static_cast<ULONG>(static_cast<long long>(v)); };
    sy->SetSSOParamInt(p[0], p[1], u(p[2]), u(p[3]), p[4], p[5], u(p[6]), p[7], p[8], p[9], p[10], p[11], p[12], p[13],
                       p[14], p[15], p[16], p[17], p[18], p[19], p[20], p[21], p[22], p[23], p[24], p[25], p[26], p[27],
                       p[28], p[29], p[30], p[31], p[32], p[33], p[34], p[35], p[36]);
}
