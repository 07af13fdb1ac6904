// The COM objects of Core Audio: enumerator, devices, collections, property stores, the
// per-user effects store and the policy-configuration object.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "audio/core.h"
#include "audio/engine.h"
#include "internal.h"
#include "notify.h"
#include "win32/fault.h"
#include "win32/guid.h"
#include "win32/unicode.h"

namespace win32::audio {

// The endpoints of a flow whose state is in `mask`, in their order of creation.
std::vector<std::pair<EDataFlow, GUID>> list_endpoints(EDataFlow flow, DWORD mask) {
    // Registry enumeration promises no useful order, so each GUID travels with its Order value
    // until the sort.
    struct Entry {
        DWORD order;
        GUID guid;
    };
    std::vector<Entry> found;
    HKEY key = nullptr;
    const std::u16string path = endpoint_key(flow, GUID_NULL);
    // GUID_NULL is a placeholder: the last path component is the endpoint's own key, and cutting
    // it off leaves the flow's key, whose subkeys are the endpoints.
    const std::u16string flow_path = path.substr(0, path.rfind(u'\\'));
    // A flow key that cannot be opened gives an empty list, not an error.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, flow_path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            // RegEnumKeyExW replaces cch with the length of the name, so it must start at the full
            // buffer size on each pass.
            DWORD cch = 256;
            if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) break;
            const auto guid = guid_from_string(std::u16string_view(name, cch));
            // Subkeys whose names are not GUIDs are not endpoints and are passed over.
            if (!guid) continue;
            // An endpoint without an Order value keeps 0xFFFFFFFF and sorts last; one without a
            // DeviceState is left out, as no mask could be tested against it.
            DWORD state = 0, order = 0xFFFFFFFFu, cb = 4;
            if (RegGetValueW(key, name, u"DeviceState", RRF_RT_DWORD, nullptr, &state, &cb)) continue;
            // The previous read stored its size in cb; it is an input again here.
            cb = 4;
            RegGetValueW(key, name, u"Order", RRF_RT_DWORD, nullptr, &order, &cb);
            if (state & mask) found.push_back({order, *guid});
        }
        RegCloseKey(key);
    }
    // Stable, so endpoints with equal orders, such as several with no Order value, stay in
    // enumeration order.
    std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
    std::vector<std::pair<EDataFlow, GUID>> out;
    for (const auto& e : found) out.emplace_back(flow, e.guid);
    return out;
}

// Looks up the flow key's string value "Role:" plus the role number, so eCommunications (2) reads
// "Role:2". A missing value, text that is no GUID and an endpoint that is not active all give
// nullopt, so callers need no state check of their own.
std::optional<GUID> default_endpoint(EDataFlow flow, ERole role) {
    const std::u16string path = endpoint_key(flow, GUID_NULL);
    const std::u16string flow_path = path.substr(0, path.rfind(u'\\'));
    const std::u16string name = u"Role:" + utf8_to_utf16(std::to_string(role));
    WCHAR text[64];
    // In bytes, not characters. A braced GUID takes 38 characters and a terminator; text too long
    // for the buffer makes the read fail and counts as no default.
    DWORD cb = sizeof text;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, flow_path.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, text, &cb))
        return std::nullopt;
    const auto guid = guid_from_string(text);
    if (!guid) return std::nullopt;
    // Only an active endpoint can be the default.
    for (const auto& e : list_endpoints(flow, DEVICE_STATE_ACTIVE))
        if (e.second == *guid) return guid;
    return std::nullopt;
}

namespace {

using com::Object;

// A missing key or value is reported as E_NOTFOUND; other Win32 codes are wrapped unchanged.
HRESULT hr_of(LONG e) { return e == ERROR_FILE_NOT_FOUND ? E_NOTFOUND : HRESULT_FROM_WIN32(e); }

// Parses a registry value name of the form "{guid},pid" with a decimal pid: "{...},14" gives pid
// 14. Names of any other form give nullopt, which lets list_keys ignore unrelated values in the
// same key.
std::optional<PROPERTYKEY> key_from_name(std::u16string_view name) {
    const std::size_t comma = name.find(u',');
    if (comma == std::u16string_view::npos) return std::nullopt;
    const auto guid = guid_from_string(name.substr(0, comma));
    const std::string pid = utf16_to_utf8(name.substr(comma + 1));
    // These tests must come before std::stoull, which throws on empty or overflowing text and
    // accepts signs and leading blanks. Ten digits are enough for a DWORD and cannot overflow 64
    // bits.
    if (!guid || pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 10)
        return std::nullopt;
    const unsigned long long v = std::stoull(pid);
    // Ten digits can still exceed a DWORD: 4294967295 passes, 4294967296 is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return PROPERTYKEY{*guid, static_cast<DWORD>(v)};
}

// The property keys named by the values of the registry keys at `paths` (HKLM), each once.
std::vector<PROPERTYKEY> list_keys(const std::vector<std::u16string>& paths) {
    // Keys keep the order in which they are first met, so those of an earlier path come before
    // those found only in a later one. GetAt indexes rely on this order.
    std::vector<PROPERTYKEY> keys;
    for (const auto& path : paths) {
        HKEY key = nullptr;
        // A key that does not exist contributes nothing; a store without values therefore counts 0
        // instead of failing.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key)) continue;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD cch = 256;
            const LONG e = RegEnumValueW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
            if (e == ERROR_NO_MORE_ITEMS) break;
            // A name too long for the buffer fails with a different code; skipping just that value
            // keeps the ones after it in the list.
            if (e) continue;
            if (auto k = key_from_name(std::u16string_view(name, cch)))
                if (std::find(keys.begin(), keys.end(), *k) == keys.end()) keys.push_back(*k);
        }
        RegCloseKey(key);
    }
    return keys;
}

// A property store over one registry key (an endpoint's Properties).
class RegistryStore : public Object<IPropertyStore> {
public:
    // The path is relative to HKEY_LOCAL_MACHINE. No handle is kept: each call opens the key anew,
    // so a store sees changes made after it was opened.
    RegistryStore(std::u16string path, bool writable) : path_(std::move(path)), writable_(writable) {}
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<DWORD>(list_keys({path_}).size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD i, PROPERTYKEY* key) override {
        if (!key) return E_POINTER;
        // The list is read again on each call, so an index is good only as long as no value is
        // added or removed between GetCount and GetAt.
        const auto keys = list_keys({path_});
        if (i >= keys.size()) return E_INVALIDARG;
        *key = keys[i];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
        if (!pv) return E_POINTER;
        // Sets VT_EMPTY before anything can fail, so the caller may clear the variant after an
        // error too. Earlier contents are overwritten, not freed.
        PropVariantInit(pv);
        HKEY k = nullptr;
        if (LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, KEY_READ, &k)) return hr_of(e);
        const HRESULT hr = read_property(k, key, pv);
        RegCloseKey(k);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT pv) override {
        // Access was settled when the store was opened; a read-only store refuses before it
        // touches the registry.
        if (!writable_) return STG_E_ACCESSDENIED;
        HKEY k = nullptr;
        if (LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, KEY_WRITE, &k)) return hr_of(e);
        const HRESULT hr = write_property(k, key, pv);
        RegCloseKey(k);
        return hr;
    }
    // SetValue writes straight to the registry, so there is nothing to flush; the result just
    // tells whether the store is writable.
    HRESULT STDMETHODCALLTYPE Commit() override { return writable_ ? S_OK : STG_E_ACCESSDENIED; }

private:
    void* query(REFIID iid) override { return iid == IID_IPropertyStore ? static_cast<IPropertyStore*>(this) : nullptr; }
    std::u16string path_;
    bool writable_;
};

// A property store over an endpoint's effect value map (user: the rule's map; factory: the
// \Default store only).
class EffectStore : public Object<IPropertyStore> {
public:
    EffectStore(std::u16string id, std::vector<std::u16string> paths, bool writable, bool factory)
        : id_(std::move(id)), paths_(std::move(paths)), writable_(writable), factory_(factory) {}
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<DWORD>(list_keys(paths_).size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD i, PROPERTYKEY* key) override {
        if (!key) return E_POINTER;
        const auto keys = list_keys(paths_);
        if (i >= keys.size()) return E_INVALIDARG;
        *key = keys[i];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override {
        // The user store leaves the lookup to read_effect, which works from the endpoint id; its
        // paths_ serve only to list keys. The factory store goes on to read its own registry key
        // directly.
        if (!factory_) return read_effect(id_, key, pv);
        if (!pv) return E_POINTER;
        PropVariantInit(pv);
        HKEY k = nullptr;
        // A default store that was never written is not an error: the value comes back as VT_EMPTY
        // with S_OK, unlike RegistryStore, which reports a missing key.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, paths_.back().c_str(), 0, KEY_READ, &k)) return S_OK;
        const HRESULT hr = read_property(k, key, pv);
        RegCloseKey(k);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT pv) override {
        if (!writable_) return STG_E_ACCESSDENIED;
        // The same call serves both stores; factory_ tells write_effect which of them is meant.
        return write_effect(id_, key, pv, factory_);
    }
    HRESULT STDMETHODCALLTYPE Commit() override { return writable_ ? S_OK : STG_E_ACCESSDENIED; }

private:
    void* query(REFIID iid) override { return iid == IID_IPropertyStore ? static_cast<IPropertyStore*>(this) : nullptr; }
    std::u16string id_;
    std::vector<std::u16string> paths_;
    bool writable_, factory_;
};

// Gives out a new object (its one reference) as interface I.
template <class I>
HRESULT hand_out(I* object, I** out) {
    *out = object;
    return S_OK;
}

std::u16string fx_path(EDataFlow flow, const GUID& guid) { return endpoint_key(flow, guid) + u"\\FxProperties"; }
// Gives <endpoint key>\FxProperties\{store GUID in lower case}\<leaf>, where the callers in this
// class family pass "User" or "Default" as the leaf.
std::u16string store_path(EDataFlow flow, const GUID& guid, const GUID& store, const char16_t* leaf) {
    return fx_path(flow, guid) + u"\\" + to_lower(guid_to_string(store)) + u"\\" + leaf;
}

// STGM_READ is 0, so it cannot be tested for; a mode is read-only when neither write bit is
// present.
bool writable(DWORD stgm) { return (stgm & (STGM_WRITE | STGM_READWRITE)) != 0; }

// Hands out EffectStore objects for one endpoint. It holds just the flow and GUID and builds the
// registry paths per call, so opening a store neither creates nor checks any key.
class EffectsPropertyStore : public Object<IAudioSystemEffectsPropertyStore> {
public:
    EffectsPropertyStore(EDataFlow flow, GUID guid) : flow_(flow), guid_(guid) {}
    HRESULT STDMETHODCALLTYPE OpenDefaultPropertyStore(DWORD stgm, IPropertyStore** out) override {
        if (!out) return E_POINTER;
        // The single path together with the factory flag keeps reads and the key list within the
        // Default store, without the user's values.
        return hand_out<IPropertyStore>(new EffectStore(endpoint_id(flow_, guid_), {store_path(flow_, guid_, GUID_FX_DEFAULT_STORE, u"Default")},
                                        writable(stgm), true),
                        out);
    }
    HRESULT STDMETHODCALLTYPE OpenUserPropertyStore(DWORD stgm, IPropertyStore** out) override {
        if (!out) return E_POINTER;
        // User comes before Default, so the user's keys are listed first and a default key is
        // added only when the user store lacks it.
        return hand_out<IPropertyStore>(new EffectStore(endpoint_id(flow_, guid_),
                                        {store_path(flow_, guid_, GUID_MSY_FX_STORE, u"User"),
                                         store_path(flow_, guid_, GUID_FX_DEFAULT_STORE, u"Default")},
                                        writable(stgm), false),
                        out);
    }
    HRESULT STDMETHODCALLTYPE OpenVolatilePropertyStore(DWORD, IPropertyStore** out) override {
        // Cleared although the call is not supported, so a caller that releases the pointer
        // regardless finds null.
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ResetUserPropertyStore() override {
        // Deletes the User subtree and leaves Default alone.
        const LONG e = RegDeleteTreeW(HKEY_LOCAL_MACHINE, store_path(flow_, guid_, GUID_MSY_FX_STORE, u"User").c_str());
        // A User store that does not exist is already reset, hence S_OK.
        return e && e != ERROR_FILE_NOT_FOUND ? HRESULT_FROM_WIN32(e) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE ResetVolatilePropertyStore() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterPropertyChangeNotification(IAudioSystemEffectsPropertyChangeNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterPropertyChangeNotification(IAudioSystemEffectsPropertyChangeNotificationClient*) override {
        return E_NOTIMPL;
    }

private:
    void* query(REFIID iid) override {
        return iid == IID_IAudioSystemEffectsPropertyStore ? static_cast<IAudioSystemEffectsPropertyStore*>(this)
                                                           : nullptr;
    }
    EDataFlow flow_;
    GUID guid_;
};

// A light handle on one endpoint: it holds the flow and GUID, and its methods derive the id and
// registry paths from them. Several Device objects for the same endpoint are therefore
// interchangeable, and one can outlive changes to the endpoint's state.
class Device : public Object<IMMDevice, IMMEndpoint> {
public:
    Device(EDataFlow flow, GUID guid) : flow_(flow), guid_(guid) {}
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT* params, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IAudioSystemEffectsPropertyStore) {
            // The per-user effects store exists in the Windows 11 layout only.
            if (layout() != Layout::windows11) return E_NOINTERFACE;
            // Activation parameters are optional, but when given they must name GUID_MSY_FX_STORE.
            // The type is tested first because puuid is the valid union member only for VT_CLSID.
            if (params && (params->vt != VT_CLSID || !params->puuid || *params->puuid != GUID_MSY_FX_STORE))
                return E_INVALIDARG;
            *out = static_cast<IAudioSystemEffectsPropertyStore*>(new EffectsPropertyStore(flow_, guid_));
            return S_OK;
        }
        if (iid == IID_IAudioEndpointVolume) {
            *out = static_cast<IAudioEndpointVolume*>(new EndpointVolume(endpoint_id(flow_, guid_)));
            return S_OK;
        }
        // Audio clients come from the engine (E_NOINTERFACE for anything else), and play at
        // the endpoint's volume as any process sets it.
        const std::u16string id = endpoint_id(flow_, guid_);
        const HRESULT hr = engine::activate_client(id, flow_, iid, out);
        // Runs only after a successful activation, so a refused interface id leaves nothing being
        // followed.
        if (SUCCEEDED(hr)) follow_endpoint(id);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD stgm, IPropertyStore** out) override {
        if (!out) return E_POINTER;
        return hand_out<IPropertyStore>(new RegistryStore(endpoint_key(flow_, guid_) + u"\\Properties", writable(stgm)),
                                        out);
    }
    // The string belongs to the caller, who frees it with CoTaskMemFree; the extra character in
    // the size is the terminator that c_str() supplies.
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override {
        if (!out) return E_POINTER;
        const std::u16string id = endpoint_id(flow_, guid_);
        *out = static_cast<LPWSTR>(CoTaskMemAlloc((id.size() + 1) * sizeof(WCHAR)));
        if (!*out) return E_OUTOFMEMORY;
        std::memcpy(*out, id.c_str(), (id.size() + 1) * sizeof(WCHAR));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        if (!state) return E_POINTER;
        // The state is read from the registry on each call, so it is current even if the endpoint
        // changed after this object was made. An endpoint whose key is gone gives E_NOTFOUND.
        DWORD cb = sizeof *state;
        const LONG e = RegGetValueW(HKEY_LOCAL_MACHINE, endpoint_key(flow_, guid_).c_str(), u"DeviceState",
                                    RRF_RT_DWORD, nullptr, state, &cb);
        return e ? hr_of(e) : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataFlow(EDataFlow* flow) override {
        if (!flow) return E_POINTER;
        *flow = flow_;
        return S_OK;
    }

private:
    void* query(REFIID iid) override {
        // Each cast names the interface first, because the two bases lie at different addresses in
        // the object and the void* result no longer carries a type.
        if (iid == IID_IMMDevice) return static_cast<IMMDevice*>(this);
        if (iid == IID_IMMEndpoint) return static_cast<IMMEndpoint*>(this);
        return nullptr;
    }
    EDataFlow flow_;
    GUID guid_;
};

// A snapshot taken at enumeration: endpoints added or changed later do not alter the count or the
// indexes. Item makes a new Device on each call, which the caller releases.
class Collection : public Object<IMMDeviceCollection> {
public:
    explicit Collection(std::vector<std::pair<EDataFlow, GUID>> items) : items_(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<UINT>(items_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT i, IMMDevice** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (i >= items_.size()) return E_INVALIDARG;
        *out = new Device(items_[i].first, items_[i].second);
        return S_OK;
    }

private:
    void* query(REFIID iid) override {
        return iid == IID_IMMDeviceCollection ? static_cast<IMMDeviceCollection*>(this) : nullptr;
    }
    std::vector<std::pair<EDataFlow, GUID>> items_;
};

// The entry point for finding endpoints: by flow and state, by role, or by id. The results are
// Device objects that the caller owns.
class Enumerator : public Object<IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // An empty mask or one with bits outside the known states is an error, not an empty
        // collection.
        if (flow < eRender || flow > eAll || !mask || (mask & ~DEVICE_STATEMASK_ALL)) return E_INVALIDARG;
        std::vector<std::pair<EDataFlow, GUID>> items;
        // For eAll the render endpoints come first, then the capture ones; creation order holds
        // within each flow, not across the two.
        for (EDataFlow f : {eRender, eCapture})
            if (flow == eAll || flow == f) {
                auto more = list_endpoints(f, mask);
                items.insert(items.end(), more.begin(), more.end());
            }
        *out = new Collection(std::move(items));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Defaults are kept per flow, so eAll, which EnumAudioEndpoints accepts, is refused here.
        if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
        const auto guid = default_endpoint(flow, role);
        if (!guid) return E_NOTFOUND;
        *out = new Device(flow, *guid);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!id) return E_POINTER;
        const auto parsed = parse_endpoint_id(wide_view(id));
        if (!parsed) return E_NOTFOUND;
        HKEY key = nullptr;
        // Opened just to prove that the endpoint exists: a well-formed id with no registry key
        // gives E_NOTFOUND. Its state does not matter, so inactive endpoints can be fetched by id.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, endpoint_key(parsed->first, parsed->second).c_str(), 0, KEY_READ, &key))
            return E_NOTFOUND;
        RegCloseKey(key);
        *out = new Device(parsed->first, parsed->second);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        return register_client(client);
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        return unregister_client(client);
    }

private:
    void* query(REFIID iid) override {
        return iid == IID_IMMDeviceEnumerator ? static_cast<IMMDeviceEnumerator*>(this) : nullptr;
    }
};

// Null lets PolicyConfig answer each of its known interface ids; otherwise it answers just the one
// pointed to. The pointer is stored, not the IID, so the IID must stay alive while it is set.
std::atomic<const IID*> g_policy_config_only{nullptr};

// Serves format queries, endpoint properties, effect values and the choice of default endpoint,
// all addressed by endpoint id string. Methods without a counterpart here return E_NOTIMPL.
class PolicyConfig : public Object<IPolicyConfig> {
public:
    // The engine mixes in one format, which is also the device format.
    HRESULT STDMETHODCALLTYPE GetMixFormat(PCWSTR id, WAVEFORMATEX** format) override {
        if (!id || !format) return E_POINTER;
        *format = nullptr;
        std::pair<EDataFlow, GUID> endpoint;
        // Checked first so that an unknown id fails before a format is built.
        if (HRESULT hr = existing_endpoint(wide_view(id), endpoint); FAILED(hr)) return hr;
        const WAVEFORMATEXTENSIBLE mix = engine::mix_format(endpoint.second);
        // Allocates the full extensible structure although the caller receives a WAVEFORMATEX
        // pointer, since the sub-format and mask lie beyond the header. The caller frees it with
        // CoTaskMemFree.
        auto* copy = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof mix));
        if (!copy) return E_OUTOFMEMORY;
        std::memcpy(copy, &mix, sizeof mix);
        *format = &copy->Format;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeviceFormat(PCWSTR id, BOOL, WAVEFORMATEX** format) override {
        return GetMixFormat(id, format);
    }
    HRESULT STDMETHODCALLTYPE ResetDeviceFormat(PCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDeviceFormat(PCWSTR, WAVEFORMATEX*, WAVEFORMATEX*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProcessingPeriod(PCWSTR, BOOL, INT64*, INT64*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetProcessingPeriod(PCWSTR, INT64*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetShareMode(PCWSTR, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetShareMode(PCWSTR, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPropertyValue(PCWSTR id, BOOL fx, REFPROPERTYKEY key, PROPVARIANT* pv) override {
        if (!id || !pv) return E_POINTER;
        // The effects store answers the endpoint's GUID as well (readers build the endpoint's
        // FxProperties path from it); every other effect read stays in the effect values.
        const bool guid = key.fmtid == PKEY_AudioEndpoint_GUID.fmtid && key.pid == PKEY_AudioEndpoint_GUID.pid;
        if (fx && !guid) return read_effect(wide_view(id), key, pv);
        if (fx) {
            // An effect value stored under the GUID key wins. If the read succeeds but leaves
            // VT_EMPTY, control falls through to the endpoint's Properties, where the GUID is
            // looked up instead.
            const HRESULT hr = read_effect(wide_view(id), key, pv);
            if (FAILED(hr) || pv->vt != VT_EMPTY) return hr;
        }
        const auto parsed = parse_endpoint_id(wide_view(id));
        if (!parsed) return E_INVALIDARG;
        RegistryStore* store = new RegistryStore(endpoint_key(parsed->first, parsed->second) + u"\\Properties", false);
        const HRESULT hr = store->GetValue(key, pv);
        // The store is reference counted and starts with one reference, so Release, not delete,
        // ends its life.
        store->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetPropertyValue(PCWSTR id, BOOL fx, REFPROPERTYKEY key, PROPVARIANT* pv) override {
        if (!id || !pv) return E_POINTER;
        // Effect writes have no special case for the GUID key: with fx set, each key goes to the
        // effect values, even the one GetPropertyValue may answer from Properties.
        if (fx) return write_effect(wide_view(id), key, *pv);
        const auto parsed = parse_endpoint_id(wide_view(id));
        if (!parsed) return E_INVALIDARG;
        RegistryStore* store = new RegistryStore(endpoint_key(parsed->first, parsed->second) + u"\\Properties", true);
        const HRESULT hr = store->SetValue(key, *pv);
        store->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(PCWSTR id, ERole role) override {
        // Comes before the argument checks, so a code from fault::check is returned even when the
        // id is null.
        if (auto e = fault::check("SetDefaultEndpoint")) return static_cast<HRESULT>(*e);
        if (!id) return E_POINTER;
        return set_default_endpoint(wide_view(id), role);
    }
    HRESULT STDMETHODCALLTYPE SetEndpointVisibility(PCWSTR, BOOL) override { return E_NOTIMPL; }

private:
    void* query(REFIID iid) override {
        // Loaded once, so the null test and the dereference below see the same pointer even if
        // another thread changes the setting in between.
        const IID* only = g_policy_config_only.load();
        const bool known = iid == IID_IPolicyConfig || iid == IID_PolicyConfigAlt1 || iid == IID_PolicyConfigAlt2;
        // The three ids share one interface and one method table. An id outside them is refused
        // even when it is the one set in g_policy_config_only.
        return known && (!only || iid == *only) ? static_cast<IPolicyConfig*>(this) : nullptr;
    }
};

// Class factory for the objects registered below. The new object starts with one reference and a
// successful QueryInterface adds the caller's; Release then drops the first, which destroys the
// object if the interface was refused.
template <class T>
HRESULT create(IUnknown* outer, REFIID iid, void** out) {
    if (outer) return CLASS_E_NOAGGREGATION;
    T* object = new T;
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// The initializer runs the registrations during static initialization; the variable exists only
// for that effect and is never read.
[[maybe_unused]] const bool g_registered = [] {
    com::register_class(CLSID_MMDeviceEnumerator, &create<Enumerator>);
    com::register_class(CLSID_PolicyConfig, &create<PolicyConfig>);
    return true;
}();

}  // namespace

// Passing null lifts the restriction. It affects later queries; interface pointers already handed
// out keep working.
void answer_policy_config_only(const IID* iid) { g_policy_config_only.store(iid); }

}  // namespace win32::audio
