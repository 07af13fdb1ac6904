/*
 * Builds the five service objects of the device and hands them out by device name and service
 * identifier. Initialize creates the services and obtains the unique name in locals, then swaps
 * them into the members under the lock; GetServiceObject reads the same members under that lock.
 * Until Initialize has succeeded, GetServiceObject has no name to match and fails. One index ties
 * kCreators, m_serviceIds and m_services together.
 */
#include "device.h"

#include <utility>

#include "av_transport_service.h"
#include "content_directory_service.h"
#include "play_control_service.h"
#include "sso_control_service.h"
#include "sy_remote_service.h"

namespace {

void Debug(const char16_t* text) { OutputDebugStringW(text); }

// Creates one service object and takes its IDispatch.
template <class Service>
HRESULT CreateService(CComPtr<IDispatch>& service) {
    Debug(u"SyRemoteDevice: Creating the service object\n");
    CComObject<Service>* object = nullptr;
    HRESULT hr = CComObject<Service>::CreateInstance(&object);
    if (FAILED(hr)) {
        Debug(u"SyRemoteDevice: Cannot create the service object\n");
        return hr;
    }
    if (!object) {
        Debug(u"SyRemoteDevice: The service object is null\n");
        return E_FAIL;
    }
    Debug(u"SyRemoteDevice: Querying the IDispatch for the service object\n");
    // CreateInstance hands over the object with a reference count of zero. This reference keeps it
    // alive during the query; after Release it lives on through the queried interface alone, or is
    // destroyed if the query failed.
    object->AddRef();
    hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&service));
    object->Release();
    if (FAILED(hr))
        Debug(u"SyRemoteDevice: Can't get IDispatch interface from the service object\n");
    return hr;
}

// The services in device order (remote::kServices).
using Creator = HRESULT (*)(CComPtr<IDispatch>&);
// Entry i must create the service that remote::kServices[i] names, since GetServiceObject finds
// the object by the identifier's index. A larger kServiceCount without an entry here would leave a
// null pointer for Initialize to call.
constexpr Creator kCreators[remote::kServiceCount] = {
    &CreateService<CSyRemoteService>,       &CreateService<CSSOControlService>,
    &CreateService<CPlayControlService>,    &CreateService<CMsyContentDirectoryService>,
    &CreateService<CMsyAVTransportService>,
};

// Case is ignored, and a null text matches nothing, not even another null.
bool SameText(BSTR a, BSTR b) { return a && b && _wcsicmp(a, b) == 0; }

}  // namespace

SyRemoteDevice::SyRemoteDevice() {
    Debug(u"SyRemoteDevice: Entering SyRemoteDevice::SyRemoteDevice\n");
    m_templateUdn = remote::kTemplateUdn;
    for (unsigned i = 0; i < remote::kServiceCount; ++i)
        m_serviceIds[i] = remote::kServices[i].service_id;
    Debug(u"SyRemoteDevice: Exiting the SyRemoteDevice::SyRemoteDevice\n");
}

SyRemoteDevice::~SyRemoteDevice() {
    Debug(u"SyRemoteDevice: Entering SyRemoteDevice::~SyRemoteDevice\n");
    for (CComPtr<IDispatch>& service : m_services) service.Release();
    Debug(u"SyRemoteDevice: Exiting the SyRemoteDevice::~SyRemoteDevice\n");
}

// Everything is made aside and kept only when every step succeeded: a failure leaves the object
// as it was before the call.
STDMETHODIMP SyRemoteDevice::Initialize(BSTR bstrXMLDesc, BSTR bstrDeviceIdentifier, BSTR) {
    Debug(u"SyRemoteDevice: Entering Initialize\n");
    if (!bstrXMLDesc) {
        Debug(u"SyRemoteDevice: bstrXMLDesc is null\n");
        return E_FAIL;
    }
    const auto fail = [](HRESULT hr) {
        Debug(u"SyRemoteDevice: Exiting the Initialize\n");
        return hr;
    };

    CComPtr<IDispatch> services[remote::kServiceCount];
    for (unsigned i = 0; i < remote::kServiceCount; ++i) {
        const HRESULT hr = kCreators[i](services[i]);
        if (FAILED(hr)) return fail(hr);
    }

    Debug(u"SyRemoteDevice: Creating the registrar object\n");
    CComPtr<IUPnPRegistrar> registrar;
    HRESULT hr = registrar.CoCreateInstance(CLSID_UPnPRegistrar, IID_IUPnPRegistrar, nullptr,
                                            CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) {
        Debug(u"SyRemoteDevice: Can't create the registrar object\n");
        return fail(hr);
    }
    CComBSTR templateUdn;
    CComBSTR uniqueName;
    // Copied under the lock so that the call to the registrar can run without it.
    Lock();
    templateUdn = m_templateUdn;
    Unlock();
    hr = registrar->GetUniqueDeviceName(bstrDeviceIdentifier, templateUdn, &uniqueName);
    registrar.Release();
    if (FAILED(hr)) {
        Debug(u"SyRemoteDevice: Can't get the unique device names\n");
        return fail(hr);
    }

    // No step can fail from here on, so name and services change together. The old values land in
    // the locals and are released after Unlock.
    Lock();
    std::swap(m_uniqueName.m_str, uniqueName.m_str);
    for (unsigned i = 0; i < remote::kServiceCount; ++i) std::swap(m_services[i].p, services[i].p);
    Unlock();
    Debug(u"SyRemoteDevice: Exiting the Initialize\n");
    return S_OK;  // what was held before (if anything) goes with the locals
}

STDMETHODIMP SyRemoteDevice::GetServiceObject(BSTR bstrUDN, BSTR bstrServiceId,
                                              IDispatch** ppdispService) {
    if (!ppdispService) return E_FAIL;
    *ppdispService = nullptr;
    // Held through CopyTo, which adds the caller's reference, so an Initialize on another thread
    // cannot release the service in between.
    CComCritSecLock<_CritSec> lock(m_critsec);
    if (!SameText(bstrUDN, m_uniqueName)) return E_FAIL;
    for (unsigned i = 0; i < remote::kServiceCount; ++i) {
        if (!SameText(bstrServiceId, m_serviceIds[i])) continue;
        if (!m_services[i]) return E_FAIL;
        return m_services[i].CopyTo(ppdispService);
    }
    return E_FAIL;
}
