// Audio endpoints as device interfaces, selectors, the device namespace's interfaces and the
// endpoint notifications behind watchers and the default-device events.
#include "endpoints.h"

#include <functiondiscoverykeys_devpkey.h>

#include <atomic>

#include "audio/core.h"
#include "com/com.h"
#include "win32/guid.h"
#include "win32/setupapi.h"
#include "win32/unicode.h"

namespace winrt::impl {
namespace {

// Translates between Core Audio endpoints, device interface ids and selector texts, and lists the
// devices behind a selector. A selector with a data flow is answered from the endpoint enumerator,
// one without from SetupAPI. The functions that talk to Core Audio open a ComScope first and hold
// their interfaces in Ref objects declared after it, so the interfaces are released before COM is
// left. EndpointEvents turns the system's endpoint callbacks into one handler call and, on
// destruction, waits until that handler can no longer run.
constexpr std::u16string_view kSwdPrefix = u"\\\\?\\SWD#MMDEVAPI#";
// Ends with the quote that opens the GUID; the enabled clause below begins with the quote that
// closes it.
constexpr std::u16string_view kClassClause = u"System.Devices.InterfaceClassGuid:=\"";
constexpr std::u16string_view kEnabledClause =
    u"\" AND System.Devices.InterfaceEnabled:=System.StructuredQueryType.Boolean#True";

// Owns the one reference that a COM call writes through out() and releases it at the end of the
// scope, on early returns and exceptions too.
template <class T>
struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// COM must be usable on the calling thread, so callers open a ComScope before this. Failure is
// thrown, so the result is not tested by them.
Ref<IMMDeviceEnumerator> enumerator() {
    Ref<IMMDeviceEnumerator> e;
    const HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                        reinterpret_cast<void**>(e.out()));
    if (FAILED(hr)) throw hresult_error(hr, u"The audio device enumerator is not available.");
    return e;
}

// A device without a readable name gives an empty one and is still listed.
hstring friendly_name(IMMDevice* device) {
    Ref<IPropertyStore> props;
    hstring name;
    if (FAILED(device->OpenPropertyStore(STGM_READ, props.out()))) return name;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    // The text is taken over before PropVariantClear frees the string it points to.
    if (SUCCEEDED(props->GetValue(PKEY_Device_FriendlyName, &pv)) && pv.vt == VT_LPWSTR && pv.pwszVal) name = pv.pwszVal;
    PropVariantClear(&pv);
    return name;
}

// Gives nothing when the id or the state cannot be read, for instance because the device has just
// gone; a missing name is tolerated.
std::optional<EndpointEntry> entry_of(IMMDevice* device) {
    LPWSTR id = nullptr;
    DWORD state = 0;
    if (FAILED(device->GetId(&id))) return std::nullopt;
    EndpointEntry entry{id, {}, 0};
    // GetId allocates the string for the caller; the entry already has its own copy.
    CoTaskMemFree(id);
    if (FAILED(device->GetState(&state))) return std::nullopt;
    entry.state = state;
    entry.name = friendly_name(device);
    return entry;
}

// A registry property of a device of a SetupAPI set, as text ("" when it has none).
hstring device_text(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    // The call is offered one character less than the buffer holds, so the zeroed last element
    // ends the text. A property longer than that makes the call fail and counts as none.
    WCHAR text[256] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, reinterpret_cast<BYTE*>(text),
                                           sizeof text - sizeof(WCHAR), nullptr))
        return {};
    return hstring(win32::wide_view_bounded(text, 255));
}

std::vector<DeviceEntry> list_interfaces(GUID const& interface_class) {
    std::vector<DeviceEntry> out;
    HDEVINFO set = SetupDiGetClassDevsW(&interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interface_class, i, &itf); ++i) {
        DWORD size = 0;
        // Expected to fail: without a buffer it only reports the size needed.
        SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        // 64-bit elements give the detail structure its alignment, and the extra one covers the
        // remainder: 100 bytes need 100 / 8 + 1 = 13 elements, or 104 bytes.
        std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // SetupAPI wants the size of the fixed structure here, not of the buffer, and refuses the
        // call otherwise.
        detail->cbSize = sizeof *detail;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, size, nullptr, &device)) continue;
        // Characters that fit between the start of the path and the end of the data, terminator
        // included; it bounds the read of the path.
        const std::size_t max = (size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
        DeviceEntry entry{hstring(win32::wide_view_bounded(detail->DevicePath, max)), device_text(set, &device, SPDRP_FRIENDLYNAME)};
        // Devices without a friendly name are shown by their description, which may be empty as
        // well.
        if (entry.name.empty()) entry.name = device_text(set, &device, SPDRP_DEVICEDESC);
        out.push_back(std::move(entry));
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

}  // namespace

// S_FALSE, given when the thread has already joined, also needs a matching CoUninitialize. A
// thread in a single-threaded apartment makes the call fail; COM is then usable as it is and must
// not be uninitialised here.
ComScope::ComScope() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
ComScope::~ComScope() {
    if (joined_) CoUninitialize();
}

// Joins prefix, endpoint id, a number sign and the lower-case class GUID. endpoint_of() undoes
// this, so the two must change together.
hstring interface_id(EDataFlow flow, std::u16string_view endpoint_id) {
    const GUID& cls = flow == eCapture ? kAudioCaptureClass : kAudioRenderClass;
    return hstring(kSwdPrefix) + hstring(endpoint_id) + u"#" + win32::to_lower(win32::guid_to_string(cls));
}

// Accepts a full interface id or a bare endpoint id. Both are rebuilt from their parsed parts, so
// different spellings of one endpoint give the same text.
std::optional<std::pair<EDataFlow, std::u16string>> endpoint_of(std::u16string_view device_id) {
    std::u16string_view rest = device_id;
    if (rest.size() > kSwdPrefix.size() && win32::equals_ignore_case(rest.substr(0, kSwdPrefix.size()), kSwdPrefix)) {
        rest.remove_prefix(kSwdPrefix.size());
        const auto hash = rest.find(u'#');
        if (hash == std::u16string_view::npos) return std::nullopt;
        // Everything after the first number sign must be the class GUID; any further text makes
        // the id invalid.
        const auto cls = win32::guid_from_string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
        const auto parsed = win32::audio::parse_endpoint_id(rest);
        if (!parsed || !cls) return std::nullopt;
        // The class must agree with the flow inside the endpoint id: a capture endpoint under the
        // render class is refused.
        if (*cls != (parsed->first == eCapture ? kAudioCaptureClass : kAudioRenderClass)) return std::nullopt;
        return std::pair{parsed->first, win32::audio::endpoint_id(parsed->first, parsed->second)};
    }
    const auto parsed = win32::audio::parse_endpoint_id(rest);
    if (!parsed) return std::nullopt;
    return std::pair{parsed->first, win32::audio::endpoint_id(parsed->first, parsed->second)};
}

hstring selector_text(GUID const& interface_class) {
    return hstring(kClassClause) + win32::guid_to_string(interface_class) + hstring(kEnabledClause);
}

std::optional<Selector> parse_selector(std::u16string_view text) {
    // The class clause, optionally followed by the enabled clause, as the selector calls build it.
    if (text.size() < kClassClause.size() + 38 || !win32::equals_ignore_case(text.substr(0, kClassClause.size()), kClassClause))
        return std::nullopt;
    const auto guid = win32::guid_from_string(text.substr(kClassClause.size(), 38));
    if (!guid) return std::nullopt;
    const std::u16string_view tail = text.substr(kClassClause.size() + 38);
    // What follows the GUID is either the closing quote alone or the whole enabled clause.
    if (!(tail == u"\"" || win32::equals_ignore_case(tail, kEnabledClause))) return std::nullopt;
    Selector s;
    // For other classes the flow stays unset, and that is what sends list_devices() to SetupAPI.
    if (*guid == kAudioCaptureClass) s.flow = eCapture;
    else if (*guid == kAudioRenderClass) s.flow = eRender;
    s.interface_class = *guid;
    return s;
}

Selector selector_of(Windows::Devices::Enumeration::DeviceClass device_class) {
    using Windows::Devices::Enumeration::DeviceClass;
    switch (device_class) {
        case DeviceClass::AudioCapture: return Selector{eCapture, kAudioCaptureClass};
        case DeviceClass::AudioRender: return Selector{eRender, kAudioRenderClass};
        default: throw hresult_invalid_argument(u"This device class has no devices on this machine.");
    }
}

// Lists active endpoints only. An endpoint that disappears between the count and its turn is
// skipped, while a failure of the enumerator or of the listing is thrown.
std::vector<EndpointEntry> list_endpoints(EDataFlow flow) {
    ComScope com;
    std::vector<EndpointEntry> out;
    auto e = enumerator();
    Ref<IMMDeviceCollection> all;
    if (HRESULT hr = e->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, all.out()); FAILED(hr))
        throw hresult_error(hr, u"The audio endpoints cannot be listed.");
    UINT n = 0;
    all->GetCount(&n);
    for (UINT i = 0; i < n; ++i) {
        Ref<IMMDevice> d;
        if (FAILED(all->Item(i, d.out()))) continue;
        if (auto entry = entry_of(d.p)) out.push_back(std::move(*entry));
    }
    return out;
}

// Finds endpoints in any state, so callers that need a working device must test the state.
std::optional<EndpointEntry> find_endpoint(std::u16string_view endpoint_id) {
    ComScope com;
    auto e = enumerator();
    Ref<IMMDevice> d;
    // GetDevice needs terminated text, which a string view does not promise.
    const std::u16string id(endpoint_id);
    if (FAILED(e->GetDevice(id.c_str(), d.out()))) return std::nullopt;
    return entry_of(d.p);
}

std::optional<std::u16string> default_endpoint(EDataFlow flow, ERole role) {
    ComScope com;
    auto e = enumerator();
    Ref<IMMDevice> d;
    if (FAILED(e->GetDefaultAudioEndpoint(flow, role, d.out()))) return std::nullopt;
    const auto entry = entry_of(d.p);
    // A default that is not active is treated as no default at all.
    if (!entry || entry->state != DEVICE_STATE_ACTIVE) return std::nullopt;
    return entry->endpoint_id;
}

// Creates the enumerator itself, because enumerator() throws and this function reports by HRESULT.
// Each step runs only if the one before succeeded, so the first failure is returned. On success
// the caller must release what `out` receives.
HRESULT activate_endpoint(std::u16string const& endpoint_id, REFIID iid, void** out) {
    ComScope com;
    Ref<IMMDeviceEnumerator> e;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(e.out()));
    Ref<IMMDevice> d;
    if (SUCCEEDED(hr)) hr = e->GetDevice(endpoint_id.c_str(), d.out());
    if (SUCCEEDED(hr)) hr = d->Activate(iid, CLSCTX_ALL, nullptr, out);
    return hr;
}

std::vector<DeviceEntry> list_devices(Selector const& selector) {
    if (!selector.flow) return list_interfaces(selector.interface_class);
    std::vector<DeviceEntry> out;
    for (auto& e : list_endpoints(*selector.flow)) out.push_back({interface_id(*selector.flow, e.endpoint_id), e.name});
    return out;
}

Windows::Devices::Enumeration::DeviceInformation make_device(DeviceEntry entry) {
    auto record = std::make_shared<DeviceRecord>();
    record->id = std::move(entry.id);
    record->name = std::move(entry.name);
    return Windows::Devices::Enumeration::DeviceInformation(std::move(record));
}

// ---- Endpoint notifications -----------------------------------------------------------------

class EndpointEvents::Client : public win32::com::Object<IMMNotificationClient> {
public:
    explicit Client(std::function<void(Event const&)> handler) : handler_(std::move(handler)) {}
    // After this returns no call reaches the handler any more.
    void detach() {
        std::lock_guard lock(lock_);
        handler_ = nullptr;
    }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        // Only the fields that belong to the kind are filled in: the state here, the flow and role
        // for a change of default.
        return send({Event::Kind::state, text(id), state});
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override { return send({Event::Kind::added, text(id)}); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override { return send({Event::Kind::removed, text(id)}); }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
        return send({Event::Kind::default_changed, text(id), 0, flow, role});
    }
    // The property key is dropped, so listeners learn that something about the endpoint changed
    // and have to read it again.
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY) override {
        return send({Event::Kind::property, text(id)});
    }

private:
    void* query(REFIID riid) override {
        return riid == IID_IMMNotificationClient ? static_cast<IMMNotificationClient*>(this) : nullptr;
    }
    // Windows passes a null id when no default device remains; it becomes empty text.
    static std::u16string text(LPCWSTR id) { return id ? std::u16string(win32::wide_view(id)) : std::u16string(); }
    HRESULT send(Event const& event) {
        // Held while the handler runs, so that detach() waits for a call in progress.
        std::lock_guard lock(lock_);
        if (handler_) handler_(event);
        return S_OK;
    }

    // Recursive so that detach() can be called from within the handler on the same thread without
    // blocking itself; other threads wait.
    std::recursive_mutex lock_;
    std::function<void(Event const&)> handler_;
};

EndpointEvents::EndpointEvents(std::function<void(Event const&)> handler) {
    ComScope com;
    auto e = enumerator();
    client_ = new Client(std::move(handler));
    if (HRESULT hr = e->RegisterEndpointNotificationCallback(client_); FAILED(hr)) {
        // The destructor does not run when the constructor throws, so the client is released here.
        client_->Release();
        client_ = nullptr;
        throw hresult_error(hr, u"The audio endpoint notifications are not available.");
    }
}

// Unregisters first, then detaches, then gives up its reference. The caller must not hold a lock
// that the handler takes, since detach() waits for a call in progress on another thread.
EndpointEvents::~EndpointEvents() {
    if (!client_) return;
    {
        ComScope com;
        try {
            enumerator()->UnregisterEndpointNotificationCallback(client_);
        } catch (...) {
        }
    }
    client_->detach();
    client_->Release();
}

}  // namespace winrt::impl
