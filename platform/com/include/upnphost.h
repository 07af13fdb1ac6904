// The UPnP Device Host's interfaces as hosted devices and their registering programs use them:
// the registrar, the device-control object a hosted device implements, and the event source
// and sink between a hosted service and the device host.
#pragma once

#include "com/oaidl.h"

// {204810B9-73B2-11D4-BF42-00B0D0118B56}
inline constexpr CLSID CLSID_UPnPRegistrar{0x204810B9, 0x73B2, 0x11D4, {0xBF, 0x42, 0x00, 0xB0, 0xD0, 0x11, 0x8B, 0x56}};
// {204810B4-73B2-11D4-BF42-00B0D0118B56}
inline constexpr IID IID_IUPnPEventSink{0x204810B4, 0x73B2, 0x11D4, {0xBF, 0x42, 0x00, 0xB0, 0xD0, 0x11, 0x8B, 0x56}};
// {204810B5-73B2-11D4-BF42-00B0D0118B56}
inline constexpr IID IID_IUPnPEventSource{0x204810B5, 0x73B2, 0x11D4, {0xBF, 0x42, 0x00, 0xB0, 0xD0, 0x11, 0x8B, 0x56}};
// {204810B6-73B2-11D4-BF42-00B0D0118B56}
inline constexpr IID IID_IUPnPRegistrar{0x204810B6, 0x73B2, 0x11D4, {0xBF, 0x42, 0x00, 0xB0, 0xD0, 0x11, 0x8B, 0x56}};
// {204810BA-73B2-11D4-BF42-00B0D0118B56}
inline constexpr IID IID_IUPnPDeviceControl{0x204810BA, 0x73B2, 0x11D4, {0xBF, 0x42, 0x00, 0xB0, 0xD0, 0x11, 0x8B, 0x56}};

// Registers devices with the device host.
interface IUPnPRegistrar : IUnknown {
    STDMETHOD(RegisterDevice)(BSTR bstrXMLDesc, BSTR bstrProgIDDeviceControlClass, BSTR bstrInitString,
                              BSTR bstrContainerId, BSTR bstrResourcePath, LONG nLifeTime,
                              BSTR* pbstrDeviceIdentifier) PURE;
    STDMETHOD(RegisterRunningDevice)(BSTR bstrXMLDesc, IUnknown* punkDeviceControl, BSTR bstrInitString,
                                     BSTR bstrResourcePath, LONG nLifeTime, BSTR* pbstrDeviceIdentifier) PURE;
    STDMETHOD(RegisterDeviceProvider)(BSTR bstrProviderName, BSTR bstrProgIDProviderClass, BSTR bstrInitString,
                                      BSTR bstrContainerId) PURE;
    STDMETHOD(GetUniqueDeviceName)(BSTR bstrDeviceIdentifier, BSTR bstrTemplateUDN, BSTR* pbstrUDN) PURE;
    STDMETHOD(UnregisterDevice)(BSTR bstrDeviceIdentifier, BOOL fPermanent) PURE;
    STDMETHOD(UnregisterDeviceProvider)(BSTR bstrProviderName) PURE;

protected:
    ~IUPnPRegistrar() = default;
};

// Implemented by a hosted device: the device host initialises it and asks it for its services.
interface IUPnPDeviceControl : IUnknown {
    STDMETHOD(Initialize)(BSTR bstrXMLDesc, BSTR bstrDeviceIdentifier, BSTR bstrInitString) PURE;
    STDMETHOD(GetServiceObject)(BSTR bstrUDN, BSTR bstrServiceId, IDispatch** ppdispService) PURE;

protected:
    ~IUPnPDeviceControl() = default;
};

// Implemented by the device host: a hosted service tells it which evented state variables
// changed. OnStateChangedSafe (the same as a VARIANT holding an array of DISPIDs) is declared
// for completeness; the device host answers it E_NOTIMPL.
interface IUPnPEventSink : IUnknown {
    STDMETHOD(OnStateChanged)(DWORD cChanges, DISPID rgdispidChanges[]) PURE;
    STDMETHOD(OnStateChangedSafe)(VARIANT varsadispidChanges) PURE;

protected:
    ~IUPnPEventSink() = default;
};

// Implemented by a hosted service: the device host subscribes its event sink.
interface IUPnPEventSource : IUnknown {
    STDMETHOD(Advise)(IUnknown* pesSubscriber) PURE;
    STDMETHOD(Unadvise)(IUnknown* pesSubscriber) PURE;

protected:
    ~IUPnPEventSource() = default;
};
