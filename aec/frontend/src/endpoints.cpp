// The endpoint readers: which capture endpoint is the built-in microphone, and its effect values.
#include <cstring>
#include <string_view>

#include <mmdeviceapi.h>
#include <policyconfig.h>

#include "frontend_internal.h"

namespace aec::frontend {

namespace {

// Finds the active capture endpoints that isTaken accepts and reads values from them through Core
// Audio. forEachTakenEndpoint walks the devices and hands accepted ones to a visitor, whose return
// value decides whether the walk goes on. One reader copies the GUID text from the endpoint's own
// property store; the other passes the endpoint id on to fetch an effect value through
// IPolicyConfig. Results mix negative HRESULT failures with positive Win32 codes, so FAILED picks
// out only the former. COM must already be initialised on the calling thread.
constexpr std::u16string_view kCandidateNames[] = {
    u"Realtek High Definition Audio",
    u"デジタルマイク向けインテル",
};

// Owns one reference and serves as an out pointer for COM calls. Use & only while p is null, since
// a held pointer would be overwritten unreleased, and do not copy it, as both copies would call
// Release.
template <class T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    T** operator&() { return &p; }
    T* operator->() const { return p; }
};

struct PropVar {
    PROPVARIANT v;
    PropVar() { PropVariantInit(&v); }
    ~PropVar() { PropVariantClear(&v); }
};

// The device id comes from the COM allocator, so it has to go back through CoTaskMemFree, which
// accepts null.
struct TaskString {
    LPWSTR p = nullptr;
    ~TaskString() { CoTaskMemFree(p); }
};

// Whether the endpoint is the built-in microphone: a candidate name and microphone type 1.
HRESULT isTaken(IMMDevice* device, bool* taken) {
    *taken = false;
    ComPtr<IPropertyStore> store;
    HRESULT hr = device->OpenPropertyStore(STGM_READ, &store);
    if (FAILED(hr)) return hr;
    PropVar name;
    hr = store->GetValue(PKEY_Device_FriendlyName, &name.v);
    if (FAILED(hr)) return hr;
    // An endpoint without a text name is skipped with a success code, so the walk goes on.
    if (name.v.vt != VT_LPWSTR || !name.v.pwszVal) return S_OK;
    const std::u16string_view text(name.v.pwszVal);
    bool candidate = false;
    // A substring is enough: "Microphone (Realtek High Definition Audio)" qualifies.
    for (auto c : kCandidateNames) candidate = candidate || text.find(c) != std::u16string_view::npos;
    if (!candidate) return S_OK;
    // An absent value arrives as VT_EMPTY with a success code, and that counts as taken too; a
    // number other than 1 does not.
    PropVar type;
    hr = store->GetValue(kKeys.micType, &type.v);
    if (FAILED(hr)) return hr;
    *taken = type.v.vt == VT_EMPTY || (type.v.vt == VT_UI4 && type.v.ulVal == 1);
    return S_OK;
}

// Calls `visit(id)` for each taken active capture endpoint in enumeration order until it returns
// false. E_NOINTERFACE when there is no active capture endpoint.
template <class Visit>
HRESULT forEachTakenEndpoint(Visit&& visit) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr)) return hr;
    ComPtr<IMMDeviceCollection> devices;
    hr = enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &devices);
    if (FAILED(hr)) return hr;
    UINT count = 0;
    hr = devices->GetCount(&count);
    if (FAILED(hr)) return hr;
    if (count == 0) return E_NOINTERFACE;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        hr = devices->Item(i, &device);
        if (FAILED(hr)) return hr;
        TaskString id;
        hr = device->GetId(&id.p);
        if (FAILED(hr)) return hr;
        bool taken = false;
        hr = isTaken(device.p, &taken);
        // An endpoint that fails ends the whole walk with its error, even if earlier ones were
        // visited.
        if (FAILED(hr)) return hr;
        if (taken && !visit(id.p, device.p)) break;
    }
    return S_OK;
}

}  // namespace

LONG GetFxCaptureGUID(const PROPERTYKEY*, void*, DWORD* size, WCHAR* buffer, DWORD capacity) {
    if (!size || !buffer) return ERROR_BAD_ARGUMENTS;
    // Stays 0 if the visitor never runs. Each path through the visitor returns false, so only the
    // first taken endpoint counts.
    LONG result = 0;
    const HRESULT hr = forEachTakenEndpoint([&](LPCWSTR, IMMDevice* device) {
        ComPtr<IPropertyStore> store;
        result = device->OpenPropertyStore(STGM_READ, &store);
        if (FAILED(result)) return false;
        PropVar guid;
        result = store->GetValue(PKEY_AudioEndpoint_GUID, &guid.v);
        if (FAILED(result)) return false;
        if (guid.v.vt != VT_LPWSTR || !guid.v.pwszVal) {
            result = ERROR_INVALID_DATA;
            return false;
        }
        // Size in bytes with the terminator, as capacity is: 38 characters need (38 + 1) * 2 = 78.
        const size_t bytes = (std::char_traits<WCHAR>::length(guid.v.pwszVal) + 1) * sizeof(WCHAR);
        if (bytes > capacity) {
            trace(1, "GetFxCaptureGUID size error %zu : %lu]", bytes, static_cast<unsigned long>(capacity));
            result = ERROR_INVALID_DATA;
            return false;
        }
        std::memcpy(buffer, guid.v.pwszVal, bytes);
        *size = static_cast<DWORD>(bytes);
        result = 0;
        return false;
    });
    return FAILED(hr) ? hr : result;
}

LONG GetFxCapturePropertiesValue(const PROPERTYKEY& key, void* dest, DWORD* size) {
    if (!size || !dest) return ERROR_BAD_ARGUMENTS;
    const DWORD capacity = *size;
    // Remains E_NOINTERFACE if no endpoint is taken, and ends as ERROR_NOT_FOUND if the taken ones
    // all lack the value.
    LONG result = E_NOINTERFACE;
    const HRESULT hr = forEachTakenEndpoint([&](LPCWSTR id, IMMDevice*) {
        *size = capacity;
        result = GetFxPropertiesValueEx(id, key, dest, size);
        return result == ERROR_NOT_FOUND;
    });
    return FAILED(hr) ? hr : result;
}

LONG GetFxPropertiesValueEx(LPCWSTR endpointId, const PROPERTYKEY& key, void* dest, DWORD* size) {
    if (!endpointId || !dest || !size) return ERROR_BAD_ARGUMENTS;
    ComPtr<IPolicyConfig> policy;
    HRESULT hr = CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig,
                                  reinterpret_cast<void**>(&policy));
    if (FAILED(hr)) return hr;
    PropVar value;
    hr = policy->GetPropertyValue(endpointId, TRUE, key, &value.v);
    if (FAILED(hr)) return hr;
    switch (value.v.vt) {
    case VT_EMPTY:
        // The one result that makes GetFxCapturePropertiesValue try the next endpoint.
        return ERROR_NOT_FOUND;
    case VT_UI4:
        if (*size < sizeof(DWORD)) return ERROR_INVALID_DATA;
        std::memcpy(dest, &value.v.ulVal, sizeof(DWORD));
        *size = sizeof(DWORD);
        return 0;
    case VT_LPWSTR: {
        // Texts are at most 8 wide characters, terminator included.
        const DWORD capacity = std::min<DWORD>(8, *size / sizeof(WCHAR));
        // Counted in characters: 16 bytes give 8, 5 give 2, 1 gives 0. Zero has to leave here
        // because the too-long branch below writes out[0].
        if (capacity == 0) return ERROR_INVALID_DATA;
        auto* out = static_cast<WCHAR*>(dest);
        const size_t length = value.v.pwszVal ? std::char_traits<WCHAR>::length(value.v.pwszVal) : 0;
        // Seven characters and the terminator just fit; eight would need 9 places.
        if (length + 1 > capacity) {
            out[0] = 0;
            return ERROR_INVALID_DATA;
        }
        std::memcpy(out, value.v.pwszVal ? value.v.pwszVal : u"", (length + 1) * sizeof(WCHAR));
        *size = static_cast<DWORD>((length + 1) * sizeof(WCHAR));
        return 0;
    }
    case VT_BLOB:
        if (value.v.blob.cbSize > *size) {
            trace(1, "GetFxPropertiesValueEx_GetPropertyValue size error %d : %d]", value.v.blob.cbSize, *size);
            return ERROR_INVALID_DATA;
        }
        // An empty blob succeeds with *size 0, and its data pointer is not touched.
        if (value.v.blob.cbSize) std::memcpy(dest, value.v.blob.pBlobData, value.v.blob.cbSize);
        *size = value.v.blob.cbSize;
        return 0;
    default:
        return ERROR_INVALID_DATA;
    }
}

}  // namespace aec::frontend
