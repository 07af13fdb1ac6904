/*
 * Holds the real audio endpoint of one stream and answers questions about endpoints by name or
 * role. CPhysicalDevice stores an endpoint identifier, resolves it to a device and a volume
 * control in changeMMDevice, and forwards volume notifications to its owner through an embedded
 * callback object. Acquire and Release bracket a streaming: an identifier set in between is stored
 * at once but bound in Release, so the device does not change under the stream. The free functions
 * find endpoint identifiers, mix rates and friendly names, and the relay's own endpoint is refused
 * as a default or as a physical device.
 */
#include "soundry/audio/physical_device.h"

#include "audio_util.h"

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>

#include <cstring>
#include <string>

#include "soundry/audio/audio_trace.h"

using soundry_audio::Locked;
using soundry_audio::SafeRelease;

namespace {

const char* Tag(BOOL bCapture) { return bCapture ? "[cap]" : "[ren]"; }



// Gives null when *phr holds a failure, so callers test the pointer and return the code. The
// caller releases the enumerator.
IMMDeviceEnumerator* CreateEnumerator(HRESULT* phr) {
    IMMDeviceEnumerator* pEnumerator = nullptr;
    *phr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                            reinterpret_cast<void**>(&pEnumerator));
    return SUCCEEDED(*phr) ? pEnumerator : nullptr;
}

std::u16string Lower(LPCWSTR s) { return win32::to_lower(s ? s : u""); }

}  // namespace

// ---- CAudioEndpointVolumeCallback --------------------------------------------------------------

CAudioEndpointVolumeCallback::CAudioEndpointVolumeCallback(LONG kind, IMultiAudioEndpointVolumeCallback* pOwner)
    : m_kind(kind), m_pOwner(pOwner) {}

STDMETHODIMP CAudioEndpointVolumeCallback::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAudioEndpointVolumeCallback)) {
        AddRef();
        *ppv = static_cast<IAudioEndpointVolumeCallback*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CAudioEndpointVolumeCallback::AddRef() { return InterlockedIncrement(&m_cRef); }

// The owner embeds this object as a member, so its own reference must stay: balanced AddRef and
// Release pairs bring the count back to 1, not to 0, and `delete this` is not reached.
STDMETHODIMP_(ULONG) CAudioEndpointVolumeCallback::Release() {
    const ULONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) delete this;
    return count;
}

// Spins until the count is 1, the owner's own reference. The compare-exchange of 1 with 1 changes
// nothing and serves as an atomic read. Unregister the callback first, or the reference held by
// the audio API keeps this loop running.
void CAudioEndpointVolumeCallback::WaitUntilUnused() {
    while (InterlockedCompareExchange(&m_cRef, 1, 1) != 1) Sleep(0);
}

STDMETHODIMP CAudioEndpointVolumeCallback::OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA pNotify) {
    if (!pNotify) return E_INVALIDARG;
    if (!m_pOwner) return E_FAIL;
    // The owner's function pointer goes before its virtual method, so a notification during the
    // owner's destruction does not depend on the vtable.
    if (m_pOwner->m_pDispatch) return m_pOwner->m_pDispatch(m_pOwner, this, pNotify);
    return m_pOwner->OnNotify(this, pNotify);
}

// ---- CPhysicalDevice ---------------------------------------------------------------------------

CPhysicalDevice::CPhysicalDevice(BOOL bCapture, IMultiAudioEndpointVolumeCallback* pOwner)
    : m_bCapture(bCapture), m_VolumeCallback(CAudioEndpointVolumeCallback::kPhysical, pOwner) {
    InitializeCriticalSection(&m_cs);
}

// Unregister first, then wait for the references to go, and only then drop the lock and the
// members.
CPhysicalDevice::~CPhysicalDevice() {
    Unbind();
    m_VolumeCallback.WaitUntilUnused();
    DeleteCriticalSection(&m_cs);
}

// Takes no lock, so call it when no other thread uses the device, as the destructors do.
void CPhysicalDevice::Unbind() {
    if (m_pEndpointVolume) m_pEndpointVolume->UnregisterControlChangeNotify(&m_VolumeCallback);
    SafeRelease(m_pEndpointVolume);
    SafeRelease(m_pDevice);
}

HRESULT CPhysicalDevice::SetEndpointId(LPCWSTR pwstrId) {
    // The whole change under the lock: two callers (main thread, MainThread) must not bind
    // one identifier while the other's is stored.
    Locked lock(m_cs);
    if (pwstrId) {
        const std::size_t n = wcslen(pwstrId) + 1;
        m_endpointId = std::make_unique<WCHAR[]>(n);
        std::memcpy(m_endpointId.get(), pwstrId, n * sizeof(WCHAR));
    } else {
        m_endpointId.reset();
    }
    // State 0 is idle, 1 is in use by a stream, 2 is in use with a change waiting. The exchange
    // both reads the old state and marks the change: from 0 the mark is taken back and the device
    // is bound now; from 1 or 2 it stays at 2, the stream sees it through IsChangePending, and
    // Release binds. S_OK then means stored, not bound.
    if (m_state.exchange(2) == 0) {
        m_state.exchange(0);
        return changeMMDevice();
    }
    return S_OK;
}

void CPhysicalDevice::Acquire() {
    Locked lock(m_cs);
    m_state.exchange(1);
}

void CPhysicalDevice::Release() {
    Locked lock(m_cs);
    // If two identifiers were set during one streaming, just the last is bound, since it has
    // overwritten the first in m_endpointId.
    if (m_state.exchange(0) == 2) changeMMDevice();
}

BOOL CPhysicalDevice::IsChangePending() { return m_state.load() == 2; }

IMMDevice* CPhysicalDevice::GetDevice() {
    Locked lock(m_cs);
    // The caller gets a reference of its own and must release it; the device thus outlives a
    // rebind.
    if (m_pDevice) m_pDevice->AddRef();
    return m_pDevice;
}

// Call it with m_cs held. It drops the old device and looks for the stored identifier among the
// active endpoints of this direction; without an identifier the object stays unbound and the
// result is S_OK. While nothing is bound, the volume methods return ERROR_INVALID_STATE.
HRESULT CPhysicalDevice::changeMMDevice() {
    AudioTrace(0, "%s CPhysicalDevice::changeMMDevice\n", Tag(m_bCapture));
    if (m_pEndpointVolume) m_pEndpointVolume->UnregisterControlChangeNotify(&m_VolumeCallback);
    SafeRelease(m_pEndpointVolume);
    SafeRelease(m_pDevice);
    if (!m_endpointId) return S_OK;

    HRESULT hr = S_OK;
    IMMDeviceEnumerator* pEnumerator = CreateEnumerator(&hr);
    if (!pEnumerator) return hr;
    IMMDeviceCollection* pCollection = nullptr;
    hr = pEnumerator->EnumAudioEndpoints(m_bCapture ? eCapture : eRender, DEVICE_STATE_ACTIVE, &pCollection);
    pEnumerator->Release();
    if (FAILED(hr)) return hr;
    UINT count = 0;
    pCollection->GetCount(&count);
    hr = E_FAIL;
    for (UINT i = 0; i < count && !m_pDevice; ++i) {
        IMMDevice* pCandidate = nullptr;
        if (FAILED(hr = pCollection->Item(i, &pCandidate))) continue;
        LPWSTR name = nullptr;
        if (FAILED(hr = GetFriendlyName(pCandidate, &name)) || IsRelayFriendlyName(name)) {
            CoTaskMemFree(name);
            pCandidate->Release();
            if (SUCCEEDED(hr)) hr = E_FAIL;
            continue;
        }
        CoTaskMemFree(name);
        LPWSTR id = nullptr;
        // Identifiers are compared without regard to case. On a match the reference moves to
        // m_pDevice and pCandidate is nulled, so the release below leaves it alone.
        if (SUCCEEDED(hr = pCandidate->GetId(&id)) && _wcsicmp(id, m_endpointId.get()) == 0) {
            m_pDevice = pCandidate;
            pCandidate = nullptr;
        }
        CoTaskMemFree(id);
        if (pCandidate) pCandidate->Release();
    }
    pCollection->Release();
    // After a candidate with another identifier hr is S_OK, so a plain return of hr would report
    // success without a device.
    if (!m_pDevice) return FAILED(hr) ? hr : E_FAIL;

    hr = m_pDevice->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                             reinterpret_cast<void**>(&m_pEndpointVolume));
    // The device stays bound without a volume control: GetDevice works, the volume methods return
    // ERROR_INVALID_STATE.
    if (FAILED(hr)) {
        m_pEndpointVolume = nullptr;
        return hr;
    }
    // The stream learns the new endpoint's mute state at once.
    AUDIO_VOLUME_NOTIFICATION_DATA data{};
    m_pEndpointVolume->GetMute(&data.bMuted);
    m_pEndpointVolume->GetMasterVolumeLevelScalar(&data.fMasterVolume);
    // Registering reports just later changes, so the present state is sent by hand first.
    m_VolumeCallback.OnNotify(&data);
    return m_pEndpointVolume->RegisterControlChangeNotify(&m_VolumeCallback);
}

HRESULT CPhysicalDevice::GetVolumeLevel(float* pfLevel) {
    Locked lock(m_cs);
    if (!m_pEndpointVolume) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    return m_pEndpointVolume->GetMasterVolumeLevelScalar(pfLevel);
}

HRESULT CPhysicalDevice::SetVolumeLevel(float fLevel, LPCGUID pguidEventContext) {
    Locked lock(m_cs);
    if (!m_pEndpointVolume) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    return m_pEndpointVolume->SetMasterVolumeLevelScalar(fLevel, pguidEventContext);
}

HRESULT CPhysicalDevice::GetMute(BOOL* pbMute) {
    Locked lock(m_cs);
    if (!m_pEndpointVolume) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    return m_pEndpointVolume->GetMute(pbMute);
}

HRESULT CPhysicalDevice::SetMute(BOOL bMute, LPCGUID pguidEventContext) {
    Locked lock(m_cs);
    if (!m_pEndpointVolume) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    return m_pEndpointVolume->SetMute(bMute, pguidEventContext);
}

// S_OK when the name holds the text, with letter case compared. E_FAIL covers no bound device, a
// null text and no match alike.
HRESULT CPhysicalDevice::CheckFriendlyName(LPCWSTR text) {
    // Under the lock: a change of endpoint must not release the device while it is read.
    Locked lock(m_cs);
    if (!m_pDevice || !text) return E_FAIL;
    IPropertyStore* pStore = nullptr;
    HRESULT hr = m_pDevice->OpenPropertyStore(STGM_READ, &pStore);
    if (FAILED(hr)) {
        AudioTrace(0, "%s CheckDeviceName::OpenPropertyStore fail.\n", Tag(m_bCapture));
        return hr;
    }
    PROPVARIANT value;
    PropVariantInit(&value);
    hr = pStore->GetValue(PKEY_Device_FriendlyName, &value);
    pStore->Release();
    if (FAILED(hr)) {
        AudioTrace(0, "%s CheckDeviceName::GetValue fail.\n", Tag(m_bCapture));
        return hr;
    }
    const bool holds = value.vt == VT_LPWSTR && value.pwszVal && wcsstr(value.pwszVal, text) != nullptr;
    PropVariantClear(&value);
    return holds ? S_OK : E_FAIL;
}

// ---- Endpoint queries --------------------------------------------------------------------------

HRESULT GetFriendlyName(IMMDevice* pDevice, LPWSTR* ppwstrName) {
    *ppwstrName = nullptr;
    IPropertyStore* pStore = nullptr;
    HRESULT hr = pDevice->OpenPropertyStore(STGM_READ, &pStore);
    if (FAILED(hr)) return hr;
    PROPVARIANT value;
    PropVariantInit(&value);
    hr = pStore->GetValue(PKEY_Device_FriendlyName, &value);
    pStore->Release();
    if (FAILED(hr)) return hr;
    if (value.vt != VT_LPWSTR || !value.pwszVal) {
        PropVariantClear(&value);
        return E_FAIL;
    }
    *ppwstrName = value.pwszVal;  // the caller frees the text
    // PropVariantClear is skipped on this path, as it would free the text just handed out.
    return S_OK;
}

bool IsRelayFriendlyName(LPCWSTR name) { return name && wcsstr(name, kRelayFriendlyName) != nullptr; }

namespace {

IMMDevice* DefaultEndpoint(int flow, HRESULT* phr) {
    IMMDeviceEnumerator* pEnumerator = CreateEnumerator(phr);
    if (!pEnumerator) return nullptr;
    IMMDevice* pDevice = nullptr;
    *phr = pEnumerator->GetDefaultAudioEndpoint(static_cast<EDataFlow>(flow), eConsole, &pDevice);
    pEnumerator->Release();
    return SUCCEEDED(*phr) ? pDevice : nullptr;
}

}  // namespace

// Fails with E_FAIL when the default endpoint is the relay itself, so that a stream is not given
// its own virtual end as the physical one. On success the caller frees the text with
// CoTaskMemFree.
HRESULT GetDefaultEndpointId(int flow, LPWSTR* ppwstrId) {
    *ppwstrId = nullptr;
    if (flow != eRender && flow != eCapture) return E_INVALIDARG;
    HRESULT hr = S_OK;
    IMMDevice* pDevice = DefaultEndpoint(flow, &hr);
    if (!pDevice) return hr;
    LPWSTR name = nullptr;
    hr = GetFriendlyName(pDevice, &name);
    if (SUCCEEDED(hr) && IsRelayFriendlyName(name)) hr = E_FAIL;
    CoTaskMemFree(name);
    if (SUCCEEDED(hr)) hr = pDevice->GetId(ppwstrId);
    pDevice->Release();
    return hr;
}

HRESULT GetDefaultEndpointMixRate(int flow, UINT32* pRate) {
    if (flow != eRender && flow != eCapture) return E_INVALIDARG;
    HRESULT hr = S_OK;
    IMMDevice* pDevice = DefaultEndpoint(flow, &hr);
    if (!pDevice) return hr;
    IAudioClient* pClient = nullptr;
    hr = pDevice->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&pClient));
    pDevice->Release();
    if (FAILED(hr)) return hr;
    WAVEFORMATEX* pFormat = nullptr;
    *pRate = 48000;
    // 48000 stays when the mix format cannot be read, and the call still returns S_OK; a failure
    // before this point leaves *pRate untouched.
    if (SUCCEEDED(pClient->GetMixFormat(&pFormat)) && pFormat) *pRate = pFormat->nSamplesPerSec;
    CoTaskMemFree(pFormat);
    pClient->Release();
    return S_OK;
}

// Takes the first active endpoint whose friendly name contains the wanted text, with both sides in
// lower case: "usb" finds "My USB Headset". An empty text is contained in any name, so the first
// readable one wins. Relay endpoints are not filtered out here, and no match gives the HRESULT
// form of ERROR_NOT_FOUND.
HRESULT FindEndpointIdByName(LPCWSTR name, int flow, LPWSTR* ppwstrId) {
    *ppwstrId = nullptr;
    if (!name || (flow != eRender && flow != eCapture)) return E_INVALIDARG;
    HRESULT hr = S_OK;
    IMMDeviceEnumerator* pEnumerator = CreateEnumerator(&hr);
    if (!pEnumerator) return hr;
    IMMDeviceCollection* pCollection = nullptr;
    hr = pEnumerator->EnumAudioEndpoints(static_cast<EDataFlow>(flow), DEVICE_STATE_ACTIVE, &pCollection);
    pEnumerator->Release();
    if (FAILED(hr)) return hr;
    const std::u16string wanted = Lower(name);
    UINT count = 0;
    pCollection->GetCount(&count);
    hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    for (UINT i = 0; i < count; ++i) {
        IMMDevice* pDevice = nullptr;
        if (FAILED(pCollection->Item(i, &pDevice))) continue;
        LPWSTR friendly = nullptr;
        if (SUCCEEDED(GetFriendlyName(pDevice, &friendly)) && Lower(friendly).find(wanted) != std::u16string::npos) {
            hr = pDevice->GetId(ppwstrId);
            CoTaskMemFree(friendly);
            pDevice->Release();
            break;
        }
        CoTaskMemFree(friendly);
        pDevice->Release();
    }
    pCollection->Release();
    return hr;
}
