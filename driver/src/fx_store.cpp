/*
 * Reads and writes effect settings as property values on audio endpoints picked by friendly name.
 * The top-level calls go to an installed test store if there is one; otherwise ForEachBuiltIn
 * enumerates the endpoints and hands each match to the single-endpoint read or write. Both of
 * those start with EndpointStores::Open, which fetches the current value: a read converts it
 * through Deliver, a write takes its type from it. Reads stop at the first endpoint that holds the
 * key, while writes carry on through the matches. The registry functions at the end stand apart
 * and use neither COM nor the test store.
 */
#include "fx_store.h"

#include <policyconfig.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "com_ptr.h"
#include "events.h"
#include "trace.h"
#include "win32/registry.h"
#include "win32/unicode.h"

namespace {

// Null means the real endpoints. ReadAll and WriteAll consult it; the single-endpoint Ex2
// functions and the registry functions do not, so they reach the system even while a test store is
// installed.
std::atomic<driver_testing::EffectStore*> g_store{nullptr};

// Variant types that no setting is kept in: a read or write of one is refused.
constexpr VARTYPE kVtCy = 6, kVtDate = 7, kVtDispatch = 9, kVtError = 10, kVtUnknown = 13, kVtDecimal = 14,
                  kVtVariant = 12, kVtStream = 66, kVtStorage = 67, kVtStreamedObject = 68,
                  kVtStoredObject = 69, kVtCf = 71, kVtVersionedStream = 73, kVtIllegal = 0xFFFF,
                  kVtVector = 0x1000, kVtArray = 0x2000, kVtByref = 0x4000;

bool IsRefusedType(VARTYPE vt) {
    switch (vt) {
    case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_INT: case VT_UINT:
    case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_BOOL: case kVtError: case kVtCy: case kVtDate:
    case VT_FILETIME: case VT_CLSID: case kVtCf: case VT_BSTR: case kVtIllegal: case VT_LPSTR: case kVtUnknown:
    case kVtDispatch: case kVtStream: case kVtStreamedObject: case kVtStorage: case kVtStoredObject:
    case kVtVersionedStream: case kVtDecimal: case kVtVariant: case kVtVector: case kVtArray: case kVtByref:
    case kVtVector | VT_LPWSTR:
        return true;
    default:
        return false;
    }
}

bool Contains(std::u16string_view name, std::u16string_view part) { return name.find(part) != name.npos; }

// Owns what a property read allocates into the PROPVARIANT, such as string or blob memory. Copying
// is deleted because two copies would free the same pointers.
struct Variant {
    PROPVARIANT pv;
    Variant() { PropVariantInit(&pv); }
    ~Variant() { PropVariantClear(&pv); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// Holds the endpoint id that GetId allocates with the COM task allocator. CoTaskMemFree accepts
// null, so a GetId that failed needs no special case.
struct TaskString {
    LPWSTR p = nullptr;
    ~TaskString() { CoTaskMemFree(p); }
};

// Opens the per-user effects store of an endpoint, or leaves `store` empty.
void OpenUserStore(IMMDevice* device, DWORD access, ComPtr<IPropertyStore>& store) {
    // A local copy, because the PROPVARIANT takes a non-const pointer. The variant then points at
    // the stack, so it must not be passed to PropVariantClear, which would try to free that
    // address.
    CLSID context = GUID_MSY_FX_STORE;
    PROPVARIANT param;
    PropVariantInit(&param);
    param.vt = VT_CLSID;
    param.puuid = &context;
    ComPtr<IAudioSystemEffectsPropertyStore> effects;
    // Failure here is not an error for the caller: an empty store makes EndpointStores fall back
    // to the policy object for reads and writes.
    if (FAILED(device->Activate(IID_IAudioSystemEffectsPropertyStore, CLSCTX_ALL, &param, effects.out_void())))
        return;
    if (FAILED(effects->OpenUserPropertyStore(access, store.out()))) store.reset();
}

// The two places a value of one endpoint lives: the per-user effects store (when it opens) and
// the policy-configuration object. Open() reads the current value from the one that serves the
// key: the user store, except for the endpoint GUID key.
struct EndpointStores {
    // May be null after a successful Open, so test it before use; `policy` is set whenever Open
    // succeeds.
    ComPtr<IPropertyStore> user;
    ComPtr<IPolicyConfig> policy;

    HRESULT Open(IMMDevice* device, LPCWSTR id, const PROPERTYKEY* key, DWORD access, const char* name,
                 PROPVARIANT& current) {
        OpenUserStore(device, access, user);
        // Dropping the store here also steers a following write, which then goes to the policy
        // object alone for this key.
        if (user && *key == PKEY_AudioEndpoint_GUID) user.reset();
        Trace("%s bRegType=%d", name, user ? 1 : 0);
        HRESULT hr = CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig,
                                      policy.out_void());
        // The policy object is required even when the user store serves the read, because
        // SetFxPropertiesValueEx2 writes through it in either case.
        if (FAILED(hr)) {
            Trace("%s CoCreateInstance(PolicyConfig) failed 0x%08x.", name, hr);
            return hr;
        }
        hr = user ? user->GetValue(*key, &current) : policy->GetPropertyValue(id, TRUE, *key, &current);
        if (FAILED(hr)) Trace("%s GetValue failed 0x%08x.", name, hr);
        return hr;
    }
};

// Converts a stored value into the caller's buffer.
DWORD Deliver(const PROPVARIANT& pv, void* data, DWORD* size) {
    // The stored type, not the caller, decides how `size` is understood and whether it is updated:
    // words and blobs set it to the bytes delivered, strings leave it as it was.
    switch (pv.vt) {
    case VT_UI4:
        if (*size < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(data, &pv.ulVal, sizeof(DWORD));
        *size = sizeof(DWORD);
        Trace("GetFxPropertiesValueEx2 succeeded (VT_UI4).");
        return ERROR_SUCCESS;
    case VT_BLOB:
        // An oversized blob is cut, not refused: 800 stored bytes read into a 796-byte buffer
        // deliver the first 796 and return success. A shorter blob fills only the front of the
        // buffer and leaves the rest untouched.
        if (pv.blob.cbSize > *size)
            Trace("GetFxPropertiesValueEx2_GetPropertyValue size error %d : %d (VT_BLOB)", pv.blob.cbSize, *size);
        *size = pv.blob.pBlobData ? std::min<DWORD>(*size, pv.blob.cbSize) : 0;
        if (*size) std::memcpy(data, pv.blob.pBlobData, *size);
        return ERROR_SUCCESS;
    case VT_LPWSTR: {
        const std::u16string_view text = pv.pwszVal ? std::u16string_view(pv.pwszVal) : std::u16string_view();
        // Equality is refused too, since the terminator needs a place: 10 characters require a
        // buffer length of at least 11.
        if (text.size() >= *size) {
            Trace("GetFxPropertiesValueEx2 string of %d characters does not fit in %d.", int(text.size()), *size);
            return ERROR_INSUFFICIENT_BUFFER;
        }
        auto* out = static_cast<WCHAR*>(data);
        std::copy(text.begin(), text.end(), out);
        out[text.size()] = 0;
        return ERROR_SUCCESS;
    }
    // An absent key reads as VT_EMPTY with a successful HRESULT. Turning it into ERROR_NOT_FOUND
    // is what lets ReadAll move on to the next endpoint.
    case VT_EMPTY:
        Trace("GetFxPropertiesValueEx2 element not found (vt=%d).", pv.vt);
        return ERROR_NOT_FOUND;
    default:
        if (IsRefusedType(pv.vt)) {
            Trace("GetFxPropertiesValueEx2 invalid element type (vt=%d).", pv.vt);
            return ERROR_INVALID_DATA;
        }
        return ERROR_SUCCESS;
    }
}

DWORD ReadOne(IMMDevice* device, LPCWSTR id, const PROPERTYKEY* key, void* data, DWORD* size, bool release_held) {
    if (!size) {
        Trace("GetFxPropertiesValueEx2 Arguments_Failed(lpcbData).");
        return ERROR_BAD_ARGUMENTS;
    }
    // Runs before any store is opened. On the plain render path ReadAll has already made this call
    // once before enumerating, and it is repeated here for each endpoint tried.
    if (release_held) ReleaseCancelledServiceRequest();
    Trace("GetFxPropertiesValueEx2 id=%.60s key=%08x,%d size=%d", win32::utf16_to_utf8(id).c_str(), key->fmtid.Data1,
          key->pid, *size);
    EndpointStores stores;
    Variant value;
    // The HRESULT is passed on unconverted. A COM "not found" such as 0x80070490 therefore differs
    // from ERROR_NOT_FOUND (1168) and ends the walk in ReadAll instead of continuing it.
    if (const HRESULT hr = stores.Open(device, id, key, STGM_READ, "GetFxPropertiesValueEx2", value.pv); FAILED(hr))
        return hr;
    return Deliver(value.pv, data, size);
}

// Describes one enumeration. `name` is used for tracing only; `flow` also selects the
// friendly-name test and how a failing endpoint is treated; `mask` limits the device states
// enumerated.
struct Walk {
    const char* name;
    EDataFlow flow;
    DWORD mask;
};

// Calls `visit(device, id)` for every endpoint of the walk whose friendly name qualifies, in
// enumeration order, until it returns false. Returns ERROR_NOT_FOUND when there is no endpoint
// at all, else 0 or the failure that ended the walk (render) / skipped the endpoint (capture).
template <class Visit>
DWORD ForEachBuiltIn(const Walk& walk, Visit&& visit) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  enumerator.out_void());
    if (FAILED(hr)) return hr;
    ComPtr<IMMDeviceCollection> collection;
    if (FAILED(hr = enumerator->EnumAudioEndpoints(walk.flow, walk.mask, collection.out()))) return hr;
    UINT count = 0;
    if (FAILED(hr = collection->GetCount(&count))) return hr;
    if (count == 0) {
        Trace("%s is not endpoints found.", walk.name);
        return ERROR_NOT_FOUND;
    }
    const bool capture = walk.flow == eCapture;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        // The holders are declared inside the loop so that each pass releases its device, id,
        // store and name, including when it leaves by `continue` or `return`.
        TaskString id;
        ComPtr<IPropertyStore> props;
        Variant name;
        hr = collection->Item(i, device.out());
        if (SUCCEEDED(hr)) hr = device->GetId(&id.p);
        if (SUCCEEDED(hr)) hr = device->OpenPropertyStore(STGM_READ, props.out());
        if (SUCCEEDED(hr)) hr = props->GetValue(PKEY_Device_FriendlyName, &name.pv);
        if (FAILED(hr)) {
            // A capture endpoint that cannot be queried is passed over and its error is dropped,
            // so the walk can still return 0. The same failure on a render endpoint ends the walk,
            // and later endpoints are not visited.
            if (capture) continue;
            return hr;
        }
        // A missing or non-string name becomes an empty view, which contains none of the searched
        // parts, so the endpoint does not qualify.
        const std::u16string_view friendly =
            name.pv.vt == VT_LPWSTR && name.pv.pwszVal ? std::u16string_view(name.pv.pwszVal) : std::u16string_view();
        if (!(capture ? IsBuiltInCaptureName(friendly) : IsBuiltInRenderName(friendly))) continue;
        Trace("Name is find");
        // Stopping early still returns ERROR_SUCCESS. The outcome of the visit itself has to
        // travel through a variable the visitor captures, as ReadAll and WriteAll do with
        // `result`.
        if (!visit(device.get(), id.p)) break;
    }
    return ERROR_SUCCESS;
}

DWORD ReadAll(const Walk& walk, const PROPERTYKEY* key, void* data, DWORD* size, bool release_held) {
    if (!size) {
        Trace("%s Arguments_Failed(lpcbData).", walk.name);
        return ERROR_BAD_ARGUMENTS;
    }
    // Placed before the held-request step and the COM calls, so a read through the test store
    // performs neither.
    if (auto* store = g_store.load()) return store->Read(walk.flow == eCapture, *key, data, size);
    if (release_held) {
        ReleaseCancelledServiceRequest();
        Trace("[%s] held request step done.", walk.name);
    }
    // This start value is the answer when endpoints exist but none has a qualifying name, as the
    // visitor then never runs.
    DWORD result = ERROR_NOT_FOUND;
    const DWORD walked = ForEachBuiltIn(walk, [&](IMMDevice* device, LPCWSTR id) {
        result = ReadOne(device, id, key, data, size, release_held);
        // Only an absent key continues the search; success or any other error settles the result.
        // An absent key leaves `*size` unchanged, so the next endpoint is still offered the
        // caller's full buffer.
        if (result == ERROR_NOT_FOUND) return true;
        if (result != ERROR_SUCCESS) Trace("%s could not get value with 0x%08x.", walk.name, result);
        return false;
    });
    if (walked != ERROR_SUCCESS) return walked;
    if (result == ERROR_NOT_FOUND) Trace("%s NG. Element not found.", walk.name);
    return result;
}

DWORD WriteAll(const Walk& walk, const PROPERTYKEY* key, const void* data, DWORD cbData, DWORD dwType) {
    if (auto* store = g_store.load()) return store->Write(walk.flow == eCapture, *key, data, cbData, dwType);
    DWORD result = ERROR_SUCCESS;
    bool qualified = false;
    // The value in every endpoint's stores is one registry transaction.
    win32::registry::Batch batch;
    const DWORD walked = ForEachBuiltIn(walk, [&](IMMDevice* device, LPCWSTR id) {
        qualified = true;
        result = SetFxPropertiesValueEx2(device, id, key, data, cbData, dwType);
        // A failed write ends the walk, so endpoints later in the enumeration are not written.
        return result == ERROR_SUCCESS || result == ERROR_NOT_FOUND;
    });
    // The commit runs even after a failed write or walk. Its error is reported only if the writes
    // succeeded, so an earlier write error is not overwritten; a walk failure takes precedence
    // over both.
    if (const LONG committed = batch.commit(); committed != ERROR_SUCCESS && result == ERROR_SUCCESS)
        result = static_cast<DWORD>(committed);
    if (walked != ERROR_SUCCESS) return walked;
    if (!qualified) {
        // Nothing was stored: a write that reached no endpoint is not a success.
        Trace("%s no qualifying endpoint.", walk.name);
        return ERROR_NOT_FOUND;
    }
    return result;
}

constexpr Walk kRenderRead{"GetFxPropertiesValue", eRender, DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED};
constexpr Walk kRenderReadNormal{"GetFxPropertiesValue_normal", eRender, DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED};
constexpr Walk kCaptureRead{"GetFxCapturePropertiesValue", eCapture,
                            DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED | DEVICE_STATE_NOTPRESENT};
// Unplugged endpoints are written although the render reads do not look at them, so a jack with
// nothing connected already holds the setting when it becomes active.
constexpr Walk kRenderWrite{"SetFxPropertiesValue", eRender,
                            DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED};
constexpr Walk kCaptureWrite{"SetFxCapturePropertiesValue", eCapture, DEVICE_STATEMASK_ALL};

}  // namespace

bool IsBuiltInRenderName(std::u16string_view name) {
    // A case-sensitive substring match: "Speakers (Realtek High Definition Audio)" qualifies,
    // "Speakers (Realtek(R) Audio)" does not.
    return Contains(name, u"Realtek Speaker") || Contains(name, u"Realtek Audio Jack") ||
           Contains(name, u"Realtek High Definition Audio");
}

bool IsBuiltInCaptureName(std::u16string_view name) {
    // The exclusion word covers only the first two names. "外付けマイク (Realtek High Definition Audio)"
    // is rejected, whereas "外付けマイク (Realtek Audio Jack)" qualifies through the last test.
    return ((Contains(name, u"デジタルマイク向けインテル") || Contains(name, u"Realtek High Definition Audio")) &&
            !Contains(name, u"外付け")) ||
           Contains(name, u"Realtek Microphone") || Contains(name, u"Realtek Audio Jack");
}

DWORD GetFxPropertiesValue(const PROPERTYKEY* key, void* data, DWORD* size) {
    return ReadAll(kRenderRead, key, data, size, true);
}
DWORD GetFxPropertiesValue_normal(const PROPERTYKEY* key, void* data, DWORD* size) {
    return ReadAll(kRenderReadNormal, key, data, size, false);
}
DWORD GetFxCapturePropertiesValue(const PROPERTYKEY* key, void* data, DWORD* size) {
    return ReadAll(kCaptureRead, key, data, size, false);
}
DWORD GetFxPropertiesValueEx2(IMMDevice* device, LPCWSTR id, const PROPERTYKEY* key, void* data, DWORD* size) {
    return ReadOne(device, id, key, data, size, true);
}
DWORD GetFxPropertiesValueEx2_normal(IMMDevice* device, LPCWSTR id, const PROPERTYKEY* key, void* data,
                                     DWORD* size) {
    return ReadOne(device, id, key, data, size, false);
}

DWORD SetFxPropertiesValue(const PROPERTYKEY* key, const void* data, DWORD cbData, DWORD dwType) {
    return WriteAll(kRenderWrite, key, data, cbData, dwType);
}
DWORD SetFxCapturePropertiesValue(const PROPERTYKEY* key, const void* data, DWORD cbData, DWORD dwType) {
    return WriteAll(kCaptureWrite, key, data, cbData, dwType);
}

DWORD SetFxPropertiesValueEx2(IMMDevice* device, LPCWSTR id, const PROPERTYKEY* key, const void* data,
                              DWORD cbData, DWORD dwType) {
    Trace("SetFxPropertiesValueEx2 id=%.60s key=%08x,%d size=%d type=%d", win32::utf16_to_utf8(id).c_str(),
          key->fmtid.Data1, key->pid, cbData, dwType);
    if (!data) return ERROR_BAD_ARGUMENTS;
    EndpointStores stores;
    Variant current;
    // The current value is read first because its type governs the write; if that read fails,
    // nothing is written.
    HRESULT hr = stores.Open(device, id, key, STGM_READWRITE, "SetFxPropertiesValueEx2", current.pv);
    if (FAILED(hr)) return hr;
    auto& user = stores.user;
    auto& policy = stores.policy;

    VARTYPE vt = current.pv.vt;
    // `dwType` counts only for a key without a value. If the key already holds a blob, WriteWord
    // with REG_DWORD stores a 4-byte blob, not a VT_UI4.
    const bool added = vt == VT_EMPTY;
    if (added) {
        switch (dwType) {
        case REG_DWORD: vt = VT_UI4; break;
        case REG_BINARY: vt = VT_BLOB; break;
        case REG_SZ: vt = VT_LPWSTR; break;
        default: return ERROR_INVALID_DATA;
        }
    }
    // The new value borrows the caller's bytes; it is never cleared.
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = vt;
    // Declared outside the switch because `value.pwszVal` points into it until both stores have
    // been written.
    std::u16string text;
    switch (vt) {
    case VT_UI4:
        if (cbData < sizeof(DWORD)) return ERROR_INVALID_DATA;
        std::memcpy(&value.ulVal, data, sizeof(DWORD));
        break;
    case VT_BLOB:
        value.blob.cbSize = cbData;
        value.blob.pBlobData = static_cast<BYTE*>(const_cast<void*>(data));
        break;
    case VT_LPWSTR: {
        const auto* chars = static_cast<const WCHAR*>(data);
        // `cbData` is in bytes: 10 allow at most 5 characters. The text ends at the first null or
        // at this limit, so the caller's terminator is optional; the copy supplies one.
        const std::size_t limit = cbData / sizeof(WCHAR);
        text.assign(chars, std::find(chars, chars + limit, u'\0'));
        value.pwszVal = text.data();
        break;
    }
    default:
        Trace("SetFxPropertiesValueEx2 invalid element type (vt=%d).", vt);
        return ERROR_INVALID_DATA;
    }
    // The write to the user store takes place inside the Trace argument, so removing the trace
    // would remove the write. Its result is only logged; the policy write below decides what the
    // caller gets.
    if (user) Trace("SetFxPropertiesValueEx2 user store SetValue 0x%08x.", user->SetValue(*key, value));
    hr = policy->SetPropertyValue(id, TRUE, *key, &value);
    Trace(added ? "SetFxPropertiesValueEx2 added value 0x%08x." : "SetFxPropertiesValueEx2 changed value 0x%08x.", hr);
    return FAILED(hr) ? static_cast<DWORD>(hr) : ERROR_SUCCESS;
}

// A caller that ignores the status sees 0 for a missing key, which looks the same as a stored 0.
DWORD ReadWord(const PROPERTYKEY& key, DWORD* value) {
    *value = 0;
    DWORD size = sizeof *value;
    return GetFxPropertiesValue(&key, value, &size);
}
DWORD WriteWord(const PROPERTYKEY& key, DWORD value) { return SetFxPropertiesValue(&key, &value, sizeof value, REG_DWORD); }
DWORD ReadCaptureWord(const PROPERTYKEY& key, DWORD* value) {
    *value = 0;
    DWORD size = sizeof *value;
    return GetFxCapturePropertiesValue(&key, value, &size);
}
DWORD WriteCaptureWord(const PROPERTYKEY& key, DWORD value) {
    return SetFxCapturePropertiesValue(&key, &value, sizeof value, REG_DWORD);
}
// `size` is a by-value copy, so the number of bytes delivered does not reach the caller, who gets
// the status alone.
DWORD ReadBlob(const PROPERTYKEY& key, void* data, DWORD size) { return GetFxPropertiesValue(&key, data, &size); }
DWORD WriteBlob(const PROPERTYKEY& key, const void* data, DWORD size) {
    return SetFxPropertiesValue(&key, data, size, REG_BINARY);
}
DWORD ReadCaptureBlob(const PROPERTYKEY& key, void* data, DWORD size) {
    return GetFxCapturePropertiesValue(&key, data, &size);
}
DWORD WriteCaptureBlob(const PROPERTYKEY& key, const void* data, DWORD size) {
    return SetFxCapturePropertiesValue(&key, data, size, REG_BINARY);
}

namespace {

std::u16string FxRegistryPath(LPCWSTR endpoint_guid, FxRegistryStore store) {
    std::u16string path = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
    // Appending a null pointer to the string would be undefined behaviour, hence the substitution.
    path += endpoint_guid ? endpoint_guid : u"";
    path += u"\\FxProperties";
    // The Windows10 store matches neither test and stays at the plain FxProperties key; the other
    // two are subkeys beneath it.
    if (store == FxRegistryStore::Windows11Default) path += u"\\{12325c6d-6d93-4ab3-bff6-d04968d361dd}\\Default";
    if (store == FxRegistryStore::Windows11User) path += u"\\{06b604e5-c78e-4283-bc39-7cb44e727fc3}\\User";
    return path;
}

}  // namespace

LSTATUS OpenFxRegistryStore(LPCWSTR endpoint_guid, FxRegistryStore store) {
    HKEY key = nullptr;
    const LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, FxRegistryPath(endpoint_guid, store).c_str(), 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) RegCloseKey(key);
    return status;
}

DWORD ReadFxRegistryWord(LPCWSTR endpoint_guid, FxRegistryStore store, FxRegistryValue value) {
    // Indexed by the numeric value of FxRegistryValue, so the rows must keep the order of that
    // enum, and a new enumerator needs its row at the same position.
    static constexpr struct {
        const char16_t* name;
        const char* label;
    } kValues[] = {
        {u"{3ba0cd54-830f-4551-a6eb-f3eab68e3700},4", "DRV_Headphone_Mode"},
        {u"{3ba0cd54-830f-4551-a6eb-f3eab68e3700},1", "DRV_RedirectHeadphone_Enable"},
        {u"{3ba0cd54-830f-4551-a6eb-f3eab68e3700},6", "DRV_Internal_Speaker"},
        {u"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5", "Sound effect ON/OFF"},
    };
    const auto& v = kValues[static_cast<int>(value)];
    const std::u16string path = FxRegistryPath(endpoint_guid, store);
    DWORD word = 0, type = 0, size = sizeof word;
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) {
        status = RegQueryValueExW(key, v.name, nullptr, &type, reinterpret_cast<BYTE*>(&word), &size);
        RegCloseKey(key);
    }
    // A value of another type is rejected even when it is four bytes long, for example REG_BINARY.
    // Since 0 is also a valid stored word, OpenFxRegistryStore can tell whether the key itself
    // opens.
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof word) {
        Trace("The registry key [%s] cannot read.----------", v.label);
        return 0;
    }
    return word;
}

// The pointer is borrowed. The store must outlive its installation and any read or write that has
// already loaded the pointer, because swapping it does not wait for those calls.
void driver_testing::SetEffectStore(EffectStore* store) { g_store.store(store); }
