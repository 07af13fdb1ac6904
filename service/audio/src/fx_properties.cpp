/*
 * Reads one effect property of an audio endpoint into a caller's buffer.
 * GetFxCapturePropertiesValue walks the capture endpoints, picks those whose friendly name passes
 * one of two name tests, and hands the device and its identifier to GetFxPropertiesValueEx2. That
 * function takes the value from the endpoint's user effects store or from the policy configuration
 * object, and CopyValue checks type and size before copying. Results mix Win32 codes such as
 * ERROR_NOT_FOUND, which are positive, with failing HRESULTs, which are negative, so a SUCCEEDED
 * test alone does not tell that a value was copied.
 */
#include "soundry/audio/fx_properties.h"

#include "audio_util.h"

#include <functiondiscoverykeys_devpkey.h>
#include <policyconfig.h>

#include <cstring>

#include "soundry/audio/audio_trace.h"

using soundry_audio::SafeRelease;

namespace {

// A null name holds nothing, so an endpoint whose name is not a string fails both name tests
// below.
bool NameHolds(LPCWSTR name, const WCHAR* part) { return name && wcsstr(name, part) != nullptr; }

// Clears a PROPVARIANT when it goes.
struct ScopedVariant {
    PROPVARIANT pv;
    ScopedVariant() { PropVariantInit(&pv); }
    ~ScopedVariant() { PropVariantClear(&pv); }
    // A copy would clear the same string or blob twice.
    ScopedVariant(const ScopedVariant&) = delete;
    ScopedVariant& operator=(const ScopedVariant&) = delete;
};

// The value into the caller's buffer of `capacity` bytes (characters for a string).
LONG CopyValue(const PROPVARIANT& pv, void* lpData, DWORD capacity) {
    switch (pv.vt) {
    case VT_EMPTY:
        return ERROR_NOT_FOUND;
    case VT_UI4:
        if (capacity < sizeof(ULONG)) {
            AudioTrace(0, "GetFxPropertiesValueEx2_GetPropertyValue size error %d : %d]\n", int(sizeof(ULONG)),
                       int(capacity));
            return ERROR_MORE_DATA;
        }
        std::memcpy(lpData, &pv.ulVal, sizeof(ULONG));
        return ERROR_SUCCESS;
    case VT_BLOB: {
        // A blob without a pointer counts as empty: it succeeds and copies no bytes.
        const DWORD length = pv.blob.pBlobData ? pv.blob.cbSize : 0;
        if (length > capacity) {
            AudioTrace(0, "GetFxPropertiesValueEx2_GetPropertyValue size error %d : %d]\n", int(length), int(capacity));
            // The part that fits is still delivered: a 20-byte blob read into 8 bytes gives its
            // first 8 and ERROR_MORE_DATA. The needed size goes to the trace and not to the
            // caller, whose size is read-only here.
            std::memcpy(lpData, pv.blob.pBlobData, capacity);
            return ERROR_MORE_DATA;
        }
        if (length) std::memcpy(lpData, pv.blob.pBlobData, length);
        return ERROR_SUCCESS;
    }
    case VT_LPWSTR: {
        const std::size_t length = pv.pwszVal ? wcslen(pv.pwszVal) : 0;
        auto* out = static_cast<WCHAR*>(lpData);
        // The terminator needs room too, and the count is in characters: "abc" needs a capacity of
        // 4, while 3 gives an empty string and ERROR_MORE_DATA.
        if (length + 1 > capacity) {
            // Nothing of a string that does not fit: an empty text where there is room for one.
            AudioTrace(0, "GetFxPropertiesValueEx2_GetPropertyValue size error %d : %d]\n", int(length + 1),
                       int(capacity));
            if (capacity) out[0] = 0;
            return ERROR_MORE_DATA;
        }
        if (length) std::memcpy(out, pv.pwszVal, length * sizeof(WCHAR));
        out[length] = 0;
        return ERROR_SUCCESS;
    }
    default:
        AudioTrace(0, "GetFxPropertiesValueEx2 NG. Element Type is invalid. [ppropVar.vt : %5u]\n", unsigned{pv.vt});
        return ERROR_INVALID_DATA;
    }
}

}  // namespace

// The excluding text outweighs a match on either of the first two. wcsstr compares letter case, so
// a name in other case does not pass.
bool IsBuiltInMicrophoneName(LPCWSTR name) {
    return (NameHolds(name, u"デジタルマイク向けインテル") || NameHolds(name, u"Realtek High Definition Audio")) &&
           !NameHolds(name, u"外付け");
}

bool IsEligibleMicrophoneName(LPCWSTR name) {
    return NameHolds(name, u"Realtek Microphone") || NameHolds(name, u"Realtek Audio Jack");
}

LONG GetFxPropertiesValueEx2(IMMDevice* pDevice, LPCWSTR pwstrId, const PROPERTYKEY* pKey, void* lpData,
                             const DWORD* lpcbData) {
    if (!lpcbData) return ERROR_BAD_ARGUMENTS;
    if (!pDevice || !pKey || !lpData) return E_POINTER;

    CLSID context = GUID_MSY_FX_STORE;
    PROPVARIANT activation;
    PropVariantInit(&activation);
    // The variant points at the local `context`, so it is not cleared afterwards: PropVariantClear
    // would try to free a stack address.
    activation.vt = VT_CLSID;
    activation.puuid = &context;
    IAudioSystemEffectsPropertyStore* pFxStore = nullptr;
    IPropertyStore* pFxPropStoreUser = nullptr;
    // A failure here is not an error: without a user store the value is read through the policy
    // configuration object.
    if (SUCCEEDED(pDevice->Activate(IID_IAudioSystemEffectsPropertyStore, CLSCTX_ALL, &activation,
                                    reinterpret_cast<void**>(&pFxStore))) &&
        FAILED(pFxStore->OpenUserPropertyStore(STGM_READ, &pFxPropStoreUser)))
        pFxPropStoreUser = nullptr;
    // The endpoint's GUID is a property of the endpoint, not of its effects.
    const bool guidKey = pKey->fmtid == PKEY_AudioEndpoint_GUID.fmtid && pKey->pid == PKEY_AudioEndpoint_GUID.pid;
    const bool bRegType = pFxPropStoreUser && !guidKey;
    AudioTrace(0, "GetFxPropertiesValueEx2 bRegType = %d\n", bRegType ? 1 : 0);

    IPolicyConfig* pPolicyConfig = nullptr;
    // This object is required even when the user store is read: if it cannot be created, its
    // HRESULT is the result and no value is read.
    HRESULT hr = CoCreateInstance(CLSID_PolicyConfig, nullptr, CLSCTX_INPROC_SERVER, IID_IPolicyConfig,
                                  reinterpret_cast<void**>(&pPolicyConfig));
    LONG result = hr;
    if (SUCCEEDED(hr)) {
        ScopedVariant value;
        hr = bRegType ? pFxPropStoreUser->GetValue(*pKey, &value.pv)
                      : pPolicyConfig->GetPropertyValue(pwstrId, TRUE, *pKey, &value.pv);
        // The process's locale is left alone: nothing of the service depends on a changed one.
        result = FAILED(hr) ? hr : CopyValue(value.pv, lpData, *lpcbData);
    }
    SafeRelease(pPolicyConfig);
    SafeRelease(pFxPropStoreUser);
    SafeRelease(pFxStore);
    return result;
}

LONG GetFxCapturePropertiesValue(const PROPERTYKEY* pKey, void* lpData, const DWORD* lpcbData) {
    if (!lpcbData) return ERROR_BAD_ARGUMENTS;
    IMMDeviceEnumerator* pEnumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&pEnumerator));
    if (FAILED(hr)) return hr;
    IMMDeviceCollection* pCollection = nullptr;
    hr = pEnumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED | DEVICE_STATE_NOTPRESENT,
                                         &pCollection);
    pEnumerator->Release();
    if (FAILED(hr)) return hr;
    UINT count = 0;
    if (FAILED(hr = pCollection->GetCount(&count))) {
        pCollection->Release();
        return hr;
    }
    LONG result = ERROR_NOT_FOUND;
    for (UINT i = 0; i < count; ++i) {
        IMMDevice* pDevice = nullptr;
        LPWSTR id = nullptr;
        IPropertyStore* pStore = nullptr;
        // These three steps are a chain: a failure in one ends the whole search with its code.
        // CoTaskMemFree accepts the null identifier that an early failure leaves.
        hr = pCollection->Item(i, &pDevice);
        if (SUCCEEDED(hr)) hr = pDevice->GetId(&id);
        if (SUCCEEDED(hr)) hr = pDevice->OpenPropertyStore(STGM_READ, &pStore);
        if (FAILED(hr)) {
            CoTaskMemFree(id);
            SafeRelease(pDevice);
            result = hr;
            break;
        }
        ScopedVariant name;
        hr = pStore->GetValue(PKEY_Device_FriendlyName, &name.pv);
        pStore->Release();
        if (FAILED(hr)) {
            // Stands as the result if this is the last endpoint; the next one overwrites it.
            result = hr;  // this endpoint is skipped
        } else {
            const LPCWSTR friendly = name.pv.vt == VT_LPWSTR ? name.pv.pwszVal : nullptr;
            if (IsBuiltInMicrophoneName(friendly) || IsEligibleMicrophoneName(friendly))
                result = GetFxPropertiesValueEx2(pDevice, id, pKey, lpData, lpcbData);
            else
                result = ERROR_NOT_FOUND;
        }
        CoTaskMemFree(id);
        pDevice->Release();
        // ERROR_NOT_FOUND, from an empty value or an unmatched name, moves on to the next
        // endpoint. Another code from the read, ERROR_MORE_DATA included, ends the search, so a
        // later endpoint cannot overwrite the buffer.
        if (SUCCEEDED(hr) && result != ERROR_NOT_FOUND) break;
    }
    pCollection->Release();
    if (result == ERROR_SUCCESS)
        AudioTrace(0, "GetFxCapturePropertiesValue OK.\n");
    else if (result == ERROR_NOT_FOUND)
        AudioTrace(0, "GetFxCapturePropertiesValue NG. Element not found.\n");
    else
        AudioTrace(0, "GetFxCapturePropertiesValue NG. hr = 0x%08x\n", static_cast<unsigned>(result));
    return result;
}
