// Core Audio of the simulated machine: property values, endpoint devices, the device
// enumerator, the per-user effects store and the policy-configuration object.
//
// Endpoints live in the registry as on Windows, under HKLM at
// "SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render|Capture\{guid}": the value
// "DeviceState", the value "Order" (enumeration order: order of creation), the subkey
// "Properties" with the endpoint's property values and the subkey "FxProperties" with its
// effect values. The flow key holds the
// default endpoint of each role as "Role:0", "Role:1" and "Role:2" (the endpoint's GUID).
// A property value is named "{fmtid},pid" (lower case) and stored by its type: VT_UI4 as
// REG_DWORD, VT_LPWSTR as REG_SZ, VT_BLOB as REG_BINARY, every other type as registry type
// 0x40000000 + vt holding the value's bytes, so that it reads back with its type.
//
// The effect values of an endpoint are one value map, with one rule everywhere (effect_store):
// in the Windows 10 layout the FxProperties key itself holds them; in the Windows 11 layout
// reads look in FxProperties\{06b604e5-c78e-4283-bc39-7cb44e727fc3}\User, then in
// FxProperties\{12325c6d-6d93-4ab3-bff6-d04968d361dd}\Default, and writes go to \User. The
// per-user effects store (IAudioSystemEffectsPropertyStore, Windows 11 layout only) and
// IPolicyConfig's property calls with bFxStore read and write that map. The layout follows
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion "CurrentBuildNumber": 22000 and above is
// Windows 11.
#pragma once

#include <cstring>

#include <mmreg.h>
#include <objbase.h>
#include <windows.h>

#include "com/wtypes.h"

// ---- PROPVARIANT -----------------------------------------------------------------------------
struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1, wReserved2, wReserved3;
    union {
        CHAR cVal;
        UCHAR bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LARGE_INTEGER hVal;
        ULARGE_INTEGER uhVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        FILETIME filetime;
        CLSID* puuid;
        BLOB blob;
        LPSTR pszVal;
        LPWSTR pwszVal;
        BSTR bstrVal;
    };
};
using REFPROPVARIANT = const PROPVARIANT&;

inline void PropVariantInit(PROPVARIANT* pv) { std::memset(pv, 0, sizeof *pv); }
// Frees what the value owns (strings, blobs, CLSIDs: task memory; BSTRs) and empties it.
HRESULT WINAPI PropVariantClear(PROPVARIANT* pvar);
HRESULT WINAPI PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);

// ---- Property store ---------------------------------------------------------------------------
#define STGM_READ 0x00000000u
#define STGM_WRITE 0x00000001u
#define STGM_READWRITE 0x00000002u
#define STG_E_ACCESSDENIED static_cast<HRESULT>(0x80030005L)
#define E_NOTFOUND HRESULT_FROM_WIN32(ERROR_NOT_FOUND)

// {886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}
inline constexpr IID IID_IPropertyStore{0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
interface IPropertyStore : IUnknown {
    STDMETHOD(GetCount)(DWORD* cProps) PURE;
    STDMETHOD(GetAt)(DWORD iProp, PROPERTYKEY* pkey) PURE;
    STDMETHOD(GetValue)(REFPROPERTYKEY key, PROPVARIANT* pv) PURE;
    STDMETHOD(SetValue)(REFPROPERTYKEY key, REFPROPVARIANT propvar) PURE;
    STDMETHOD(Commit)() PURE;

protected:
    ~IPropertyStore() = default;
};

// ---- Property keys ----------------------------------------------------------------------------
inline constexpr PROPERTYKEY PKEY_Device_DeviceDesc{{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 2};
inline constexpr PROPERTYKEY PKEY_Device_FriendlyName{{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
inline constexpr PROPERTYKEY PKEY_AudioEndpoint_FormFactor{{0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 0};
inline constexpr PROPERTYKEY PKEY_AudioEndpoint_GUID{{0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 4};
inline constexpr PROPERTYKEY PKEY_AudioEndpoint_Disable_SysFx{{0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 5};

enum EndpointFormFactor {
    RemoteNetworkDevice = 0, Speakers = 1, LineLevel = 2, Headphones = 3, Microphone = 4, Headset = 5,
    Handset = 6, UnknownDigitalPassthrough = 7, SPDIF = 8, DigitalAudioDisplayDevice = 9, UnknownFormFactor = 10,
};

// ---- Devices ----------------------------------------------------------------------------------
enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
#define DEVICE_STATE_ACTIVE 0x00000001u
#define DEVICE_STATE_DISABLED 0x00000002u
#define DEVICE_STATE_NOTPRESENT 0x00000004u
#define DEVICE_STATE_UNPLUGGED 0x00000008u
#define DEVICE_STATEMASK_ALL 0x0000000Fu

// {BCDE0395-E52F-467C-8E3D-C4579291692E}
inline constexpr CLSID CLSID_MMDeviceEnumerator{0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr IID IID_IMMDeviceEnumerator{0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID IID_IMMDevice{0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
inline constexpr IID IID_IMMDeviceCollection{0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
inline constexpr IID IID_IMMEndpoint{0x1BE09788, 0x6894, 0x4089, {0x85, 0x86, 0x9A, 0x2A, 0x6C, 0x26, 0x5A, 0xC5}};
inline constexpr IID IID_IMMNotificationClient{0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};

interface IMMDevice : IUnknown {
    STDMETHOD(Activate)(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams, void** ppInterface) PURE;
    STDMETHOD(OpenPropertyStore)(DWORD stgmAccess, IPropertyStore** ppProperties) PURE;
    STDMETHOD(GetId)(LPWSTR* ppstrId) PURE;
    STDMETHOD(GetState)(DWORD* pdwState) PURE;

protected:
    ~IMMDevice() = default;
};

interface IMMEndpoint : IUnknown {
    STDMETHOD(GetDataFlow)(EDataFlow* pDataFlow) PURE;

protected:
    ~IMMEndpoint() = default;
};

interface IMMDeviceCollection : IUnknown {
    STDMETHOD(GetCount)(UINT* pcDevices) PURE;
    STDMETHOD(Item)(UINT nDevice, IMMDevice** ppDevice) PURE;

protected:
    ~IMMDeviceCollection() = default;
};

interface IMMNotificationClient : IUnknown {
    STDMETHOD(OnDeviceStateChanged)(LPCWSTR pwstrDeviceId, DWORD dwNewState) PURE;
    STDMETHOD(OnDeviceAdded)(LPCWSTR pwstrDeviceId) PURE;
    STDMETHOD(OnDeviceRemoved)(LPCWSTR pwstrDeviceId) PURE;
    STDMETHOD(OnDefaultDeviceChanged)(EDataFlow flow, ERole role, LPCWSTR pwstrDefaultDeviceId) PURE;
    STDMETHOD(OnPropertyValueChanged)(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) PURE;

protected:
    ~IMMNotificationClient() = default;
};

interface IMMDeviceEnumerator : IUnknown {
    STDMETHOD(EnumAudioEndpoints)(EDataFlow dataFlow, DWORD dwStateMask, IMMDeviceCollection** ppDevices) PURE;
    STDMETHOD(GetDefaultAudioEndpoint)(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) PURE;
    STDMETHOD(GetDevice)(LPCWSTR pwstrId, IMMDevice** ppDevice) PURE;
    STDMETHOD(RegisterEndpointNotificationCallback)(IMMNotificationClient* pClient) PURE;
    STDMETHOD(UnregisterEndpointNotificationCallback)(IMMNotificationClient* pClient) PURE;

protected:
    ~IMMDeviceEnumerator() = default;
};

// ---- Effect stores ----------------------------------------------------------------------------
// {06B604E5-C78E-4283-BC39-7CB44E727FC3}: the per-user effects store context.
inline constexpr GUID GUID_MSY_FX_STORE{0x06B604E5, 0xC78E, 0x4283, {0xBC, 0x39, 0x7C, 0xB4, 0x4E, 0x72, 0x7F, 0xC3}};
// {12325C6D-6D93-4AB3-BFF6-D04968D361DD}: the default (factory) store of the Windows 11 layout.
inline constexpr GUID GUID_FX_DEFAULT_STORE{0x12325C6D, 0x6D93, 0x4AB3, {0xBF, 0xF6, 0xD0, 0x49, 0x68, 0xD3, 0x61, 0xDD}};
// {302AE7F9-D7E0-43E4-971B-1F8293613D2A}
inline constexpr IID IID_IAudioSystemEffectsPropertyStore{0x302AE7F9, 0xD7E0, 0x43E4, {0x97, 0x1B, 0x1F, 0x82, 0x93, 0x61, 0x3D, 0x2A}};

interface IAudioSystemEffectsPropertyChangeNotificationClient;
interface IAudioSystemEffectsPropertyStore : IUnknown {
    STDMETHOD(OpenDefaultPropertyStore)(DWORD stgmAccess, IPropertyStore** propStore) PURE;
    STDMETHOD(OpenUserPropertyStore)(DWORD stgmAccess, IPropertyStore** propStore) PURE;
    STDMETHOD(OpenVolatilePropertyStore)(DWORD stgmAccess, IPropertyStore** propStore) PURE;
    STDMETHOD(ResetUserPropertyStore)() PURE;
    STDMETHOD(ResetVolatilePropertyStore)() PURE;
    STDMETHOD(RegisterPropertyChangeNotification)(IAudioSystemEffectsPropertyChangeNotificationClient* callback) PURE;
    STDMETHOD(UnregisterPropertyChangeNotification)(IAudioSystemEffectsPropertyChangeNotificationClient* callback) PURE;

protected:
    ~IAudioSystemEffectsPropertyStore() = default;
};


// The policy-configuration object: {870AF99C-171D-4F9E-AF0D-E63DF40C2BC9}, IPolicyConfig
// {F8679F50-850A-41CF-9C72-430F290290C8}. GetPropertyValue, SetPropertyValue and
// SetDefaultEndpoint are the 12th, 13th and 14th entries of its method table.
inline constexpr CLSID CLSID_PolicyConfig{0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}};
inline constexpr IID IID_IPolicyConfig{0xF8679F50, 0x850A, 0x41CF, {0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8}};
// The interface identifiers of the same method table in other Windows releases; the object
// answers them too.
inline constexpr IID IID_PolicyConfigAlt1{0xCA286FC3, 0x91FD, 0x42C3, {0x8E, 0x9B, 0xCA, 0xAF, 0xA6, 0x62, 0x42, 0xE3}};
inline constexpr IID IID_PolicyConfigAlt2{0x568B9108, 0x44BF, 0x40B4, {0x90, 0x06, 0x86, 0xAF, 0xE5, 0xB5, 0xA6, 0x20}};

interface IPolicyConfig : IUnknown {
    STDMETHOD(GetMixFormat)(PCWSTR pszDeviceName, WAVEFORMATEX** ppFormat) PURE;
    STDMETHOD(GetDeviceFormat)(PCWSTR pszDeviceName, BOOL bDefault, WAVEFORMATEX** ppFormat) PURE;
    STDMETHOD(ResetDeviceFormat)(PCWSTR pszDeviceName) PURE;
    STDMETHOD(SetDeviceFormat)(PCWSTR pszDeviceName, WAVEFORMATEX* pEndpointFormat, WAVEFORMATEX* pMixFormat) PURE;
    STDMETHOD(GetProcessingPeriod)(PCWSTR pszDeviceName, BOOL bDefault, INT64* pmftDefaultPeriod, INT64* pmftMinimumPeriod) PURE;
    STDMETHOD(SetProcessingPeriod)(PCWSTR pszDeviceName, INT64* pmftPeriod) PURE;
    STDMETHOD(GetShareMode)(PCWSTR pszDeviceName, void* pMode) PURE;
    STDMETHOD(SetShareMode)(PCWSTR pszDeviceName, void* pMode) PURE;
    STDMETHOD(GetPropertyValue)(PCWSTR pszDeviceName, BOOL bFxStore, REFPROPERTYKEY key, PROPVARIANT* pv) PURE;
    STDMETHOD(SetPropertyValue)(PCWSTR pszDeviceName, BOOL bFxStore, REFPROPERTYKEY key, PROPVARIANT* pv) PURE;
    STDMETHOD(SetDefaultEndpoint)(PCWSTR pszDeviceName, ERole role) PURE;
    STDMETHOD(SetEndpointVisibility)(PCWSTR pszDeviceName, BOOL bVisible) PURE;

protected:
    ~IPolicyConfig() = default;
};

// ---- The simulated machine's side -------------------------------------------------------------
#include <optional>
#include <string>
#include <vector>

namespace win32::audio {

// Test hook: the policy-configuration objects of this process answer only `iid` of the three
// identifiers above (null: all three), as a Windows release that knows one of them does.
void answer_policy_config_only(const IID* iid);

enum class Layout { windows10, windows11 };
Layout layout();
void set_layout(Layout layout);  // writes CurrentBuildNumber (19045 or 22631)

// The registry path of an endpoint's key below HKLM, "...\Render\{guid}".
std::u16string endpoint_key(EDataFlow flow, const GUID& endpoint);
// "{0.0.0.00000000}.{guid}" (render) or "{0.0.1.00000000}.{guid}" (capture).
std::u16string endpoint_id(EDataFlow flow, const GUID& endpoint);
// Parses an endpoint identifier; nullopt when it is not one.
std::optional<std::pair<EDataFlow, GUID>> parse_endpoint_id(std::u16string_view id);
// "{3ba0cd54-830f-4551-a6eb-f3eab68e3700},17": the registry name of a property value.
std::u16string property_value_name(REFPROPERTYKEY key);

struct EndpointSpec {
    EDataFlow flow = eRender;
    GUID guid{};
    std::u16string friendly_name;
    std::u16string description;
    DWORD form_factor = Speakers;
    DWORD state = DEVICE_STATE_ACTIVE;
};
// Creates (or updates) an endpoint with its standard properties; returns its identifier.
HRESULT add_endpoint(const EndpointSpec& spec, std::u16string* id = nullptr);
HRESULT set_endpoint_state(std::u16string_view id, DWORD state);
HRESULT set_default_endpoint(std::u16string_view id, ERole role);

// Property values in the registry (one key's values as a property store).
HRESULT read_property(HKEY key, REFPROPERTYKEY pkey, PROPVARIANT* pv);
HRESULT write_property(HKEY key, REFPROPERTYKEY pkey, const PROPVARIANT& pv);

// The effect value map of an endpoint (see the rule above). `factory` writes to where the
// audio driver's package keeps its values (\Default in the Windows 11 layout).
HRESULT read_effect(std::u16string_view id, REFPROPERTYKEY pkey, PROPVARIANT* pv);
HRESULT write_effect(std::u16string_view id, REFPROPERTYKEY pkey, const PROPVARIANT& pv, bool factory = false);

}  // namespace win32::audio
