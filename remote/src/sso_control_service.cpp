/*
 * Serves the version and status of the measurement and passes start and cancel to the driver as
 * events, whose outcome the caller gets. The driver writes both values through the Int setters; a
 * changed status is also announced to the network.
 */
#include "sso_control_service.h"

STDMETHODIMP CSSOControlService::get_SSO_Version(ULONG* pVal) { return Read(m_version, pVal); }
STDMETHODIMP CSSOControlService::get_SSO_Status(ULONG* pVal) { return Read(m_status, pVal); }

STDMETHODIMP CSSOControlService::SSO_StartProc() { return Fire_changedStartProc(); }
STDMETHODIMP CSSOControlService::SSO_CancelProc() { return Fire_changedCancelProc(); }

// The version is the driver's to tell; control points read it on demand, it is not evented.
STDMETHODIMP CSSOControlService::SSO_SetVersionInt(ULONG Val) {
    Lock();
    m_version = Val;
    Unlock();
    return S_OK;
}

// Reporting the same status twice announces it once.
STDMETHODIMP CSSOControlService::SSO_SetStatusInt(ULONG Val) {
    if (Val > 1) return E_INVALIDARG;
    return Change(m_status, Val, DISPID_SSO_STATUS, kNetworkEvent);
}

HRESULT CSSOControlService::Fire_changedStartProc() {
    return Raise(DISPEVENTID_SSOCTRL_START_PROC);
}
HRESULT CSSOControlService::Fire_changedCancelProc() {
    return Raise(DISPEVENTID_SSOCTRL_CANCEL_PROC);
}
