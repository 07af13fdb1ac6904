// The sound-preset measurement service (serviceId SSOControlService1.0): a control point starts
// and cancels the measurement that the driver runs and reads its version and status.
#pragma once

#include "service_frame.h"

class ATL_NO_VTABLE CSSOControlService
    : public CServiceFrame<CSSOControlService, ISSOControlService, &IID_ISSOControlService,
                           &DIID__ISSOControlServiceEvents>,
      public CComCoClass<CSSOControlService, &CLSID_SyRemoteConf> {
public:
    static constexpr const char16_t* kAdviseFailureText =
        u"SSOControlService: Query Interface failed. Could not get pointer to IUPnPEventSink\n";

    DECLARE_REGISTRY_RESOURCEID(203)
    DECLARE_NOT_AGGREGATABLE(CSSOControlService)

    STDMETHOD(get_SSO_Version)(ULONG* pVal) override;
    STDMETHOD(get_SSO_Status)(ULONG* pVal) override;
    STDMETHOD(SSO_StartProc)() override;
    STDMETHOD(SSO_CancelProc)() override;
    STDMETHOD(SSO_SetVersionInt)(ULONG Val) override;
    STDMETHOD(SSO_SetStatusInt)(ULONG Val) override;

    HRESULT Fire_changedStartProc();
    HRESULT Fire_changedCancelProc();

private:
    ULONG m_version = 0;
    ULONG m_status = 0;
};
