// The registration of the remote-control device with the UPnP Device Host: the device-control
// object of the remote-control module, created in this process, its five services and their
// event sinks, and the identifier in the render endpoint's effect store.
#include <objbase.h>
#include <upnphost.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "bring_up.h"
#include "common/effect_keys.h"
#include "fx_store.h"
#include "remote_description.h"
#include "remote_sinks.h"
#include "testing.h"
#include "trace.h"
#include "win32/wstring.h"

ISyRemoteService* pSyService = nullptr;
ISSOControlService* pSSOService = nullptr;
IPlayControlService* pPlyService = nullptr;
IMsyContentDirectoryService* pCDSService = nullptr;
IMsyAVTransportService* pAVTService = nullptr;

namespace {

constexpr DWORD kHandlerWaitMs = 5000;  // how long the undoing waits for running handlers
// Terminator included, so an identifier may have at most 63 characters; UPnPInit refuses a longer
// one rather than letting WriteDeviceId cut it.
constexpr std::size_t kDeviceIdChars = 64;
constexpr const char16_t* kServiceIdPrefix = u"urn:marlow-soundry-com:serviceId:";

// The services in the order they are looked up, advised and released.
struct ServiceEntry {
    const char16_t* short_name;
    const IID* iid;
    void** slot;
};
// The index is shared with AdviseRemoteSink and UnadviseRemoteSink, whose switches pair index 0
// with pSyService, 1 with pSSOService and so on; a changed order here must be changed there too,
// and kServices must stay the number of rows.
const ServiceEntry kServiceTable[] = {
    {u"SyRemoteService1.0", &IID_ISyRemoteService, reinterpret_cast<void**>(&pSyService)},
    {u"SSOControlService1.0", &IID_ISSOControlService, reinterpret_cast<void**>(&pSSOService)},
    {u"PlayControlService1.0", &IID_IPlayControlService, reinterpret_cast<void**>(&pPlyService)},
    {u"Msy_ContentDirectory1.0", &IID_IMsyContentDirectoryService, reinterpret_cast<void**>(&pCDSService)},
    {u"Msy_AVTransport1.0", &IID_IMsyAVTransportService, reinterpret_cast<void**>(&pAVTService)},
};
constexpr int kServices = 5;

// The registration state; every item empty before the first UPnPInit and after UPnPClean.
struct Registration {
    IUnknown* punk = nullptr;
    bool class_registered = false;
    DWORD class_cookie = 0;
    IUPnPRegistrar* pReg = nullptr;
    LPWSTR resource_copy = nullptr;
    BSTR description = nullptr;
    BSTR init_string = nullptr;
    BSTR resource_path = nullptr;
    // Filled by RegisterRunningDevice; together with class_registered and pReg it tells UPnPClean
    // that there is a device to unregister.
    BSTR device_id = nullptr;
} g_reg;

// The service pointers' lock and the count of references handed out through RemoteService.
std::mutex g_service_lock;
// Changed only under g_service_lock, together with the idle event, so that the event and the count
// agree.
std::atomic<int> g_service_refs{0};
// Manual-reset and signaled from the start: with no reference handed out, the wait in UPnPClean
// returns at once, and the event stays signaled until a ServiceRef resets it.
HANDLE ServicesIdle() {
    static HANDLE idle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    return idle;
}

IUnknown* ServiceAt(int index) { return static_cast<IUnknown*>(*kServiceTable[index].slot); }

// REGKEY_DEVID: the identifier in 64 wide characters (zero-padded), or 64 zeros.
DWORD WriteDeviceId(const WCHAR* id) {
    WCHAR buffer[kDeviceIdChars] = {};
    // Copies at most 63 characters, so the zero-filled buffer keeps a terminator; a null id leaves
    // it all zeros, which is how a failed UPnPInit clears the stored identifier.
    if (id) std::memcpy(buffer, id, std::min(wcslen(id), kDeviceIdChars - 1) * sizeof(WCHAR));
    const DWORD result = SetFxPropertiesValue(&REGKEY_DEVID, buffer, sizeof buffer, REG_SZ);
    if (result != ERROR_SUCCESS) Trace("SyRemoteComInit::UPnPInit_SetFxPropertiesValue(REGKEY_DEVID)_Failed.");
    return result;
}

BSTR MakeBstr(const char16_t* text) { return text ? SysAllocString(text) : nullptr; }

std::atomic<unsigned> g_close_event_handle{0}, g_upnp_clean{0};

}  // namespace

driver_testing::PendingCounts driver_testing::TakePendingCounts() {
    return {g_close_event_handle.exchange(0), g_upnp_clean.exchange(0)};
}

// Calls the Exit method of the first three sinks, each only when both its service and its sink
// exist. The service pointers stay in their slots; UPnPClean clears them.
void CloseEventHandle() {
    ++g_close_event_handle;
    if (pSyService && sink) {
        Trace("[CloseEventHandle] sink->Exit().");
        sink->SyRemoteSinkSample_Exit();
    } else {
        Trace("[CloseEventHandle] pSyService == nullptr.");
    }
    if (pSSOService && sink2) {
        Trace("[CloseEventHandle] sink2->Exit().");
        sink2->SSOControlSinkSample_Exit();
    } else {
        Trace("[CloseEventHandle] pSSOService == nullptr.");
    }
    if (pPlyService && sink3) {
        Trace("[CloseEventHandle] sink3->Exit().");
        sink3->PlayControlSinkSample_Exit();
    } else {
        Trace("[CloseEventHandle] pPlyService == nullptr.");
    }
}

template <class I>
ServiceRef<I>::ServiceRef(I* const& slot) {
    // Reading the slot, AddRef and counting happen under one lock; otherwise UPnPClean could
    // release the service between the read and the AddRef.
    std::lock_guard lock(g_service_lock);
    p_ = slot;
    if (!p_) return;
    p_->AddRef();
    if (g_service_refs.fetch_add(1) == 0) ResetEvent(ServicesIdle());
}

template <class I>
ServiceRef<I>::~ServiceRef() {
    if (!p_) return;
    // Released before the count drops, so when UPnPClean is woken this reference is already gone.
    p_->Release();
    std::lock_guard lock(g_service_lock);
    // fetch_sub returns the old value, so 1 means that the last reference has just gone.
    if (g_service_refs.fetch_sub(1) == 1) SetEvent(ServicesIdle());
}

// The member functions are defined only in this source file, so each interface used with
// RemoteService elsewhere needs its instantiation here or the program does not link.
template class ServiceRef<ISyRemoteService>;
template class ServiceRef<ISSOControlService>;
template class ServiceRef<IPlayControlService>;
template class ServiceRef<IMsyContentDirectoryService>;
template class ServiceRef<IMsyAVTransportService>;

// Can run at any stage of the registration and repeatedly: each step tests for what exists and
// clears it afterwards. UPnPInit relies on that, calling it first and again on each failure.
DWORD UPnPClean() {
    ++g_upnp_clean;
    // 1. Unadvise and release the services; handlers still holding one finish first (bounded).
    IUnknown* released[kServices] = {};
    for (int i = 0; i < kServices; ++i) {
        if (!ServiceAt(i)) continue;
        // Unadvised while the slot is still filled, because UnadviseRemoteSink passes the global
        // pointer itself, and before the lock is taken, so that the lock is not held during the
        // call.
        UnadviseRemoteSink(i);
        std::lock_guard lock(g_service_lock);
        released[i] = ServiceAt(i);
        *kServiceTable[i].slot = nullptr;
    }
    // Waits outside the lock, since ~ServiceRef needs it to count down. With the slots already
    // null no new reference can start. After a timeout the release goes on; a handler's own
    // counted reference still keeps its service object alive.
    if (WaitForSingleObject(ServicesIdle(), kHandlerWaitMs) != WAIT_OBJECT_0)
        Trace("UPnPClean: event handlers still running.");
    for (IUnknown* service : released)
        if (service) service->Release();
    // 2. Unregister the device.
    if (g_reg.class_registered && g_reg.device_id && g_reg.pReg) {
        // Must come before the strings are freed and the class object is revoked, as it needs both
        // device_id and class_registered. TRUE asks for a permanent removal.
        const HRESULT hr = g_reg.pReg->UnregisterDevice(g_reg.device_id, TRUE);
        if (SUCCEEDED(hr)) Trace("Device was unregistered successfully");
        else Trace("Device could not be unregistered - %x", static_cast<unsigned>(hr));
    }
    // 3. Free the strings.
    SysFreeString(g_reg.device_id);
    CoTaskMemFree(g_reg.resource_copy);
    SysFreeString(g_reg.description);
    SysFreeString(g_reg.init_string);
    SysFreeString(g_reg.resource_path);
    g_reg.device_id = g_reg.description = g_reg.init_string = g_reg.resource_path = nullptr;
    g_reg.resource_copy = nullptr;
    // 4. Revoke the class object.
    if (g_reg.class_registered) {
        CoRevokeClassObject(g_reg.class_cookie);
        g_reg.class_registered = false;
        Trace("UPnPClean: CoRevokeClassObject(%d).", static_cast<int>(g_reg.class_cookie));
    }
    // 5. The registrar and the device-control object.
    if (g_reg.pReg) Trace("UPnPClean: pReg->Release(%d).", static_cast<int>(g_reg.pReg->Release()));
    // Release is called inside the argument of Trace, here and for pReg, so removing the trace
    // would leak the object.
    if (g_reg.punk) Trace("UPnPClean: punk->Release(%d).", static_cast<int>(g_reg.punk->Release()));
    g_reg.pReg = nullptr;
    g_reg.punk = nullptr;
    return 1;
}

// Runs through the registration step by step and returns 1, or undoes everything through fail and
// returns 0. On success g_reg and the service slots keep their references until UPnPClean.
DWORD UPnPInit(const WCHAR* init_string, const WCHAR* description_path, const WCHAR* resource_path, DWORD lifetime) {
    // 1. A clean state and the working arrays.
    UPnPClean();
    IDispatch* dispatches[kServices] = {};
    BSTR service_ids[kServices] = {};
    IUPnPDeviceControl* control = nullptr;
    BSTR udn = nullptr;
    HRESULT hr = S_OK;

    // Every error after this point must leave through here: UPnPClean undoes the global state,
    // then the local references and strings go, and the stored identifier is zeroed. Entries still
    // null are skipped or harmless to free.
    const auto fail = [&]() -> DWORD {
        UPnPClean();
        SysFreeString(udn);
        for (int i = 0; i < kServices; ++i) {
            if (dispatches[i]) dispatches[i]->Release();
            SysFreeString(service_ids[i]);
        }
        if (control) control->Release();
        WriteDeviceId(nullptr);
        return 0;
    };

    // 2. COM security of the host process. The platform has no security descriptors; its COM
    // objects are reachable only from inside this process.
    hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                              nullptr, EOAC_SECURE_REFS, nullptr);
    // Security has already been set for the process, which cannot be done twice; the registration
    // goes on with the existing settings.
    if (hr == RPC_E_TOO_LATE) {
        Trace("Could not initialize COM security (hr == RPC_E_TOO_LATE)");
    } else if (FAILED(hr)) {
        Trace("Could not initialize COM security -- %x", static_cast<unsigned>(hr));
        Trace("Could not initialize COM security (hr != RPC_E_TOO_LATE)");
        return fail();
    }

    // 3. The device-control object, also the running class object of its class.
    hr = CoCreateInstance(CLSID_SyRemoteConf, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                          reinterpret_cast<void**>(&g_reg.punk));
    if (SUCCEEDED(hr)) {
        hr = CoRegisterClassObject(CLSID_SyRemoteConf, g_reg.punk, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                   &g_reg.class_cookie);
        g_reg.class_registered = SUCCEEDED(hr);
    }
    if (FAILED(hr)) {
        Trace("Could not Instantiate the Device Control Object. - %x", static_cast<unsigned>(hr));
        return fail();
    }

    // 4. and 5. The strings of the registration.
    const std::size_t resource_chars = resource_path ? wcslen(resource_path) + 1 : 0;
    // A null resource_path makes resource_chars 0, leaves the copy null and so ends in the same
    // failure as a lack of memory.
    if (resource_chars) g_reg.resource_copy = static_cast<LPWSTR>(CoTaskMemAlloc(resource_chars * sizeof(WCHAR)));
    if (!g_reg.resource_copy) {
        Trace("Memory Allocation Failure.. exiting");
        return fail();
    }
    std::memcpy(g_reg.resource_copy, resource_path, resource_chars * sizeof(WCHAR));
    if (!LoadDescriptionXml(description_path, &g_reg.description)) {
        Trace("Could not load the description document for the device");
        return fail();
    }
    g_reg.init_string = MakeBstr(init_string);
    g_reg.resource_path = MakeBstr(g_reg.resource_copy);
    if (!g_reg.init_string || !g_reg.resource_path) {
        Trace("Memory Allocation Failure.. exiting");
        return fail();
    }

    // 6. and 7. The registrar, and the registration itself.
    hr = CoCreateInstance(CLSID_UPnPRegistrar, nullptr, CLSCTX_LOCAL_SERVER, IID_IUPnPRegistrar,
                          reinterpret_cast<void**>(&g_reg.pReg));
    if (FAILED(hr)) {
        Trace("Could not get a pointer to the IUPnPRegistrar Interface failed - %x", static_cast<unsigned>(hr));
        return fail();
    }
    hr = g_reg.pReg->RegisterRunningDevice(g_reg.description, g_reg.punk, g_reg.init_string, g_reg.resource_path,
                                           static_cast<LONG>(lifetime), &g_reg.device_id);
    if (FAILED(hr)) {
        Trace("Could not register the device with the Device Host - %x", static_cast<unsigned>(hr));
        return fail();
    }
    // An identifier that does not fit REGKEY_DEVID (or has no delimiters) is refused.
    const std::size_t id_chars = g_reg.device_id ? SysStringLen(g_reg.device_id) : 0;
    // At least the two delimiters, at most 63 characters: a braced GUID of 38 fits, while 64 would
    // leave no room for the terminator.
    if (id_chars < 2 || id_chars > kDeviceIdChars - 1) {
        Trace("Could not register the device with the Device Host - identifier of %d characters",
              static_cast<int>(id_chars));
        return fail();
    }

    // 8. and 9. The device control and the UDN.
    hr = g_reg.punk->QueryInterface(IID_IUPnPDeviceControl, reinterpret_cast<void**>(&control));
    if (FAILED(hr)) {
        Trace("Could not get IUPnPDeviceControl - %x", static_cast<unsigned>(hr));
        return fail();
    }
    hr = MakeUdnFromDeviceId(g_reg.device_id, &udn);
    if (FAILED(hr)) {
        Trace("Could not Convert DeviceID - %x", static_cast<unsigned>(hr));
        return fail();
    }

    // 10. The five services.
    for (int i = 0; i < kServices; ++i) {
        service_ids[i] = MakeBstr((std::u16string(kServiceIdPrefix) + kServiceTable[i].short_name).c_str());
        hr = service_ids[i] ? control->GetServiceObject(udn, service_ids[i], &dispatches[i]) : E_OUTOFMEMORY;
        if (FAILED(hr) || !dispatches[i]) {
            Trace("Could not get Device Objects - %x", static_cast<unsigned>(hr));
            return fail();
        }
        void* service = nullptr;
        // Queried into a local first and stored under the lock, as handlers may read the slot
        // through RemoteService. The slot takes over the reference, which UPnPClean later
        // releases.
        hr = dispatches[i]->QueryInterface(*kServiceTable[i].iid, &service);
        if (FAILED(hr)) {
            Trace("Could not Query Soundry Remote Service Interface - %x", static_cast<unsigned>(hr));
            return fail();
        }
        std::lock_guard lock(g_service_lock);
        *kServiceTable[i].slot = service;
    }

    // 11. The working arrays are done with.
    SysFreeString(udn);
    // Nulled because fail may still run in the steps below and would free it a second time.
    udn = nullptr;
    for (int i = 0; i < kServices; ++i) {
        dispatches[i]->Release();
        dispatches[i] = nullptr;
        SysFreeString(service_ids[i]);
        service_ids[i] = nullptr;
    }

    // 12. and 13. The sinks, advised in the service table's order.
    if (!CreateRemoteSinks()) {
        Trace("CCI Event sink failed");
        return fail();
    }
    for (int i = 0; i < kServices; ++i) {
        if (FAILED(hr = AdviseRemoteSink(i))) {
            Trace("DispEventAdvise failed - %x", static_cast<unsigned>(hr));
            return fail();
        }
    }

    // 14. The identifier for the media player.
    if (WriteDeviceId(g_reg.device_id) != ERROR_SUCCESS) return fail();

    // 15.
    control->Release();
    return 1;
}
