// The physical endpoint of a stream: binding by identifier (never the relay's own endpoints),
// its volume control with the volume callback, and changes of the endpoint while a stream runs.
#pragma once

#include <windows.h>

#include <endpointvolume.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <memory>

// {80DCAD75-D3FD-407F-8483-3A0383F6357D}: marks the mute changes the service makes itself.
inline constexpr GUID MUTE_EVENT_CONTEXT{0x80DCAD75, 0xD3FD, 0x407F, {0x84, 0x83, 0x3A, 0x03, 0x83, 0xF6, 0x35, 0x7D}};

// The friendly-name part of the relay driver's endpoints.
inline constexpr const WCHAR* kRelayFriendlyName = u"Marlow Audio Relay";

class CAudioEndpointVolumeCallback;

// What a stream object offers its volume callbacks.
struct IMultiAudioEndpointVolumeCallback {
    virtual HRESULT OnNotify(CAudioEndpointVolumeCallback* pCallback, PAUDIO_VOLUME_NOTIFICATION_DATA pNotify) = 0;

    // How the callbacks reach their owner: through OnNotify, unless the owner sets a function
    // that calls it without its vtable. A notification may arrive while the owner's derived
    // parts are being destroyed, and their destructors rewrite the vtable pointer as they run.
    using Dispatch = HRESULT (*)(IMultiAudioEndpointVolumeCallback* pOwner, CAudioEndpointVolumeCallback* pCallback,
                                 PAUDIO_VOLUME_NOTIFICATION_DATA pNotify);
    Dispatch m_pDispatch = nullptr;

protected:
    ~IMultiAudioEndpointVolumeCallback() = default;
};

class CAudioEndpointVolumeCallback : public IAudioEndpointVolumeCallback {
public:
    enum Kind : LONG { kPhysical = 0, kVirtual = 1 };

    CAudioEndpointVolumeCallback(LONG kind, IMultiAudioEndpointVolumeCallback* pOwner);
    virtual ~CAudioEndpointVolumeCallback() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA pNotify) override;

    LONG GetKind() const { return m_kind; }
    // Returns once nobody but the owner holds the object: the audio system's notification
    // threads hold it while they call it, also just after it was unregistered.
    void WaitUntilUnused();

private:
    LONG m_cRef = 1;
    LONG m_kind;
    IMultiAudioEndpointVolumeCallback* m_pOwner;
};

class CPhysicalDevice {
public:
    CPhysicalDevice(BOOL bCapture, IMultiAudioEndpointVolumeCallback* pOwner);
    virtual ~CPhysicalDevice();
    CPhysicalDevice(const CPhysicalDevice&) = delete;
    CPhysicalDevice& operator=(const CPhysicalDevice&) = delete;

    // Stores the identifier (or none) and binds it now, or, while a stream uses the device,
    // leaves the change pending for the stream's release.
    HRESULT SetEndpointId(LPCWSTR pwstrId);
    void Acquire();
    void Release();
    BOOL IsChangePending();
    // The bound endpoint with a reference added, or null.
    IMMDevice* GetDevice();

    HRESULT GetVolumeLevel(float* pfLevel);
    HRESULT SetVolumeLevel(float fLevel, LPCGUID pguidEventContext);
    HRESULT GetMute(BOOL* pbMute);
    HRESULT SetMute(BOOL bMute, LPCGUID pguidEventContext);
    // S_OK when the bound endpoint's friendly name contains `text` (case-sensitive), E_FAIL when
    // it does not or nothing is bound; a store or name that cannot be read gives its failure.
    HRESULT CheckFriendlyName(LPCWSTR text);

    CAudioEndpointVolumeCallback* GetVolumeCallback() { return &m_VolumeCallback; }
    // Ends the volume notifications and lets the endpoint go: the destructor does, and an owner
    // whose members the notifications read does before they go.
    void Unbind();

private:
    HRESULT changeMMDevice();  // under m_cs

    IMMDevice* m_pDevice = nullptr;
    std::atomic<LONG> m_state{0};
    CRITICAL_SECTION m_cs;
    BOOL m_bCapture;
    std::unique_ptr<WCHAR[]> m_endpointId;
    IAudioEndpointVolume* m_pEndpointVolume = nullptr;
    CAudioEndpointVolumeCallback m_VolumeCallback;
};

// ---- Endpoint queries (flow 0 render, 1 capture) ----------------------------------------------
// The console default endpoint's identifier (free it with CoTaskMemFree); E_FAIL when the
// default is one of the relay's endpoints.
HRESULT GetDefaultEndpointId(int flow, LPWSTR* ppwstrId);
// The mix rate of the console default endpoint; 48000 when it has no mix format.
HRESULT GetDefaultEndpointMixRate(int flow, UINT32* pRate);
// The first active endpoint of the flow whose friendly name holds `name`, both in lower case;
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when none.
HRESULT FindEndpointIdByName(LPCWSTR name, int flow, LPWSTR* ppwstrId);

// The endpoint's friendly name (CoTaskMemFree it), read-only store.
HRESULT GetFriendlyName(IMMDevice* pDevice, LPWSTR* ppwstrName);
bool IsRelayFriendlyName(LPCWSTR name);
