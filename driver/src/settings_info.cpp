// The information pair of the default render endpoint: whether it is a headphone, and whether
// its effects are disabled, from its FxProperties values.
#include <mmdeviceapi.h>
#include <windows.h>

#include <string>

#include "com_ptr.h"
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

}  // namespace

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
