// The information pair of the default render endpoint: whether it is a headphone, and whether
// its effects are disabled, from its FxProperties values.
#include <mmdeviceapi.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "com_ptr.h"
#include "common/effect_keys.h"
#include "fx_store.h"
#include "settings.h"
#include "trace.h"

namespace {

constexpr std::size_t kEndpointIdChars = 100;

// The default console render endpoint.
HRESULT DefaultRender(ComPtr<IMMDevice>& device) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  enumerator.out_void());
    if (SUCCEEDED(hr)) hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.out());
    return hr;
}

// The endpoint GUID that follows the "}.{" of the default endpoint's identifier, or empty.
std::u16string DefaultRenderGuid() {
    ComPtr<IMMDevice> device;
    LPWSTR id = nullptr;
    if (FAILED(DefaultRender(device)) || FAILED(device->GetId(&id)) || !id) return {};
    std::u16string text(id);
    CoTaskMemFree(id);
    text.resize(std::min(text.size(), kEndpointIdChars - 1));
    const auto marker = text.find(u"}.{");
    return marker == text.npos ? std::u16string() : text.substr(marker + 2);
}

// 1 when the default endpoint's form factor is Headphones or Headset.
DWORD GetFormFactor(const std::u16string& guid) {
    const DWORD headphone = ReadFxRegistryWord(guid.c_str(), FxRegistryStore::Windows10, FxRegistryValue::HeadphoneMode);
    const DWORD redirect =
        ReadFxRegistryWord(guid.c_str(), FxRegistryStore::Windows10, FxRegistryValue::RedirectHeadphoneEnable);
    const DWORD internal = ReadFxRegistryWord(guid.c_str(), FxRegistryStore::Windows10, FxRegistryValue::InternalSpeaker);
    ComPtr<IMMDevice> device;
    ComPtr<IPropertyStore> props;
    PROPVARIANT pv;
    PropVariantInit(&pv);
    DWORD form_factor = UnknownFormFactor;
    if (SUCCEEDED(DefaultRender(device)) && SUCCEEDED(device->OpenPropertyStore(STGM_READ, props.out())) &&
        SUCCEEDED(props->GetValue(PKEY_AudioEndpoint_FormFactor, &pv)) && pv.vt == VT_UI4)
        form_factor = pv.ulVal;
    PropVariantClear(&pv);
    if (form_factor == Headphones || form_factor == Headset) return 1;
    if (form_factor == Speakers) {
        if (headphone == 1 || redirect == 1) Trace("Headphone mode.++++++++++");
        else if (internal == 1) Trace("InternalSpeaker mode.++++++++++");
        else Trace("ExternalSpeaker.++++++++++");
    }
    return 0;
}

// The render endpoints in every state, and their number.
HRESULT RenderEndpoints(ComPtr<IMMDeviceCollection>& collection, UINT* count) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  enumerator.out_void());
    if (SUCCEEDED(hr)) hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, collection.out());
    if (SUCCEEDED(hr)) hr = collection->GetCount(count);
    return hr;
}

// A string property of an endpoint's store, or empty.
std::u16string TextProperty(IPropertyStore* props, const PROPERTYKEY& key, HRESULT* hr) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    *hr = props->GetValue(key, &pv);
    std::u16string text = SUCCEEDED(*hr) && pv.vt == VT_LPWSTR && pv.pwszVal ? std::u16string(pv.pwszVal) : u"";
    PropVariantClear(&pv);
    return text;
}

// The GUID strings of the built-in speaker and headphone render endpoints, told apart by their
// descriptions; the last match wins. The names are compared as UTF-16, so no locale is needed.
HRESULT GetSPHPGuid(std::u16string& speaker, std::u16string& headphone) {
    ComPtr<IMMDeviceCollection> collection;
    UINT count = 0;
    HRESULT hr = RenderEndpoints(collection, &count);
    for (UINT i = 0; SUCCEEDED(hr) && i < count; ++i) {
        ComPtr<IMMDevice> device;
        ComPtr<IPropertyStore> props;
        DWORD state = 0;
        if (FAILED(hr = collection->Item(i, device.out())) || FAILED(hr = device->GetState(&state))) break;
        if (state == DEVICE_STATE_NOTPRESENT) continue;
        if (FAILED(hr = device->OpenPropertyStore(STGM_READ, props.out()))) break;
        const std::u16string name = TextProperty(props.get(), PKEY_Device_FriendlyName, &hr);
        if (FAILED(hr)) break;
        if (!IsBuiltInRenderName(name)) continue;
        const std::u16string description = TextProperty(props.get(), PKEY_Device_DeviceDesc, &hr);
        if (FAILED(hr)) break;
        const bool is_speaker = description.find(u"スピーカー") != description.npos;
        const bool is_headphone = description.find(u"ヘッドフォン") != description.npos;
        if (!is_speaker && !is_headphone) continue;
        const std::u16string guid = TextProperty(props.get(), PKEY_AudioEndpoint_GUID, &hr);
        if (FAILED(hr)) break;
        (is_speaker ? speaker : headphone) = guid.substr(0, kEndpointIdChars - 1);
    }
    return hr;
}

// The endpoint a selector names: the headphone for 1 when there is one, else the speaker.
std::u16string SelectedGuid(DWORD selector) {
    std::u16string speaker, headphone;
    if (FAILED(GetSPHPGuid(speaker, headphone))) return {};
    return selector == 1 && !headphone.empty() ? headphone : speaker;
}

}  // namespace

DWORD HPSPGetInfo(PDEVICE_CONTEXT context, DWORD in, DWORD out[2]) {
    Trace("HPSPGetInfo_In.");
    if (!context || !out || in >= 2) return ERROR_BAD_ARGUMENTS;
    out[0] = out[1] = 0;
    const std::u16string guid = SelectedGuid(in);
    if (guid.empty()) return ERROR_SUCCESS;
    FxRegistryStore store = FxRegistryStore::Windows11Default;
    if (const LSTATUS status = OpenFxRegistryStore(guid.c_str(), store)) {
        Trace("[GetHPSPInfo] Failed to open registry(%s): %ld.", "FxProperties", static_cast<long>(status));
        store = FxRegistryStore::Windows10;
    }
    out[0] = ReadFxRegistryWord(guid.c_str(), store, FxRegistryValue::InternalSpeaker);
    out[1] = ReadFxRegistryWord(guid.c_str(), store, FxRegistryValue::HeadphoneMode);
    return ERROR_SUCCESS;
}

DWORD GetRltkInfo(PDEVICE_CONTEXT context, DWORD in, DWORD out[2]) {
    Trace("GetRltkInfo_In.");
    if (!context || !out || in >= 2) return ERROR_BAD_ARGUMENTS;
    out[0] = out[1] = 0;
    const std::u16string guid = SelectedGuid(in);
    if (guid.empty()) return ERROR_SUCCESS;
    out[0] = GetFormFactor(guid);
    out[1] = ReadFxRegistryWord(guid.c_str(), FxRegistryStore::Windows10, FxRegistryValue::DisableSysFx);
    DWORD debug = 0;
    if (ReadWord(PKEY_MSY_DebugRltkInfo(in), &debug) == ERROR_SUCCESS) out[1] = debug;
    return ERROR_SUCCESS;
}

// The GUID strings of the first two built-in render endpoints, in narrow characters around a
// slash. With more than two endpoints the ones not present are passed over. It always succeeds:
// when the endpoint walk fails the record keeps what was filled before (empty GUID texts for an
// endpoint not reached), and the failure is only traced.
DWORD MarlowVelPlayer_GetRltkDeviceId(PDEVICE_CONTEXT context, char out[msy::kCodecDeviceIdChars]) {
    Trace("MarlowVelPlayer_GetRltkDeviceId_In.");
    if (!context || !out) return ERROR_BAD_ARGUMENTS;
    std::fill(out, out + msy::kCodecDeviceIdChars, '\0');
    constexpr std::size_t kGuidChars = 38;
    ComPtr<IMMDeviceCollection> collection;
    UINT count = 0;
    HRESULT hr = RenderEndpoints(collection, &count);
    std::size_t found = 0;
    for (UINT i = 0; SUCCEEDED(hr) && i < count && found < 2; ++i) {
        ComPtr<IMMDevice> device;
        ComPtr<IPropertyStore> props;
        DWORD state = 0;
        if (FAILED(hr = collection->Item(i, device.out())) || FAILED(hr = device->GetState(&state))) break;
        if (count > 2 && state == DEVICE_STATE_NOTPRESENT) continue;
        out[kGuidChars] = '/';
        if (FAILED(hr = device->OpenPropertyStore(STGM_READ, props.out()))) break;
        if (!IsBuiltInRenderName(TextProperty(props.get(), PKEY_Device_FriendlyName, &hr)) || FAILED(hr)) continue;
        const std::u16string guid = TextProperty(props.get(), PKEY_AudioEndpoint_GUID, &hr);
        if (FAILED(hr)) break;
        char* slot = out + (found++ == 0 ? 0 : kGuidChars + 1);
        for (std::size_t k = 0; k < std::min(guid.size(), kGuidChars); ++k) slot[k] = static_cast<char>(guid[k]);
    }
    if (FAILED(hr)) Trace("MarlowVelPlayer_GetRltkDeviceId endpoint walk failed (0x%08X).", static_cast<unsigned>(hr));
    return ERROR_SUCCESS;
}

DWORD GetInfo(PDEVICE_CONTEXT context, DWORD out[2]) {
    Trace("GetInfo_In.");
    if (!context || !out) return ERROR_BAD_ARGUMENTS;
    out[0] = out[1] = 0;
    const std::u16string guid = DefaultRenderGuid();
    if (guid.empty()) return ERROR_SUCCESS;
    out[0] = GetFormFactor(guid);
    out[1] = ReadFxRegistryWord(guid.c_str(), FxRegistryStore::Windows10, FxRegistryValue::DisableSysFx);
    return ERROR_SUCCESS;
}
