// SyRemoteDevice, the device-control object of CLSID_SyRemoteConf: one root device with five
// services for the UPnP device host. The host calls Initialize once, which creates the services
// and asks the registrar for the device's unique name, and then GetServiceObject for each
// service of the description.
#pragma once

#include <atlbase.h>
#include <atlcom.h>
#include <upnphost.h>

#include "common/remote.h"
#include "remote/msy_synet.h"

class ATL_NO_VTABLE SyRemoteDevice : public CComObjectRootEx<CComMultiThreadModel>,
                                     public CComCoClass<SyRemoteDevice, &CLSID_SyRemoteConf>,
                                     public IUPnPDeviceControl {
public:
    DECLARE_REGISTRY_RESOURCEID(201)

    BEGIN_COM_MAP(SyRemoteDevice)
    COM_INTERFACE_ENTRY(IUPnPDeviceControl)
    END_COM_MAP()

    SyRemoteDevice();
    ~SyRemoteDevice();

    STDMETHOD(Initialize)
    (BSTR bstrXMLDesc, BSTR bstrDeviceIdentifier, BSTR bstrInitString) override;
    STDMETHOD(GetServiceObject)
    (BSTR bstrUDN, BSTR bstrServiceId, IDispatch** ppdispService) override;

private:
    CComBSTR m_templateUdn;
    CComBSTR m_uniqueName;  // given by the registrar in Initialize
    CComBSTR m_serviceIds[remote::kServiceCount];
    CComPtr<IDispatch> m_services[remote::kServiceCount];
};
