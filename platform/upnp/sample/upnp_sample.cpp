// libupnp_sample.so: a hosted UPnP device (the device-control object, the class factory's
// object) with one switch service over the module's type library.
#include <windows.h>
#include <atlbase.h>
#include <atlcom.h>
#include <upnphost.h>

#include "com/typelib.h"
#include "upnp_sample.h"

namespace tl = soundry::com::typelib;

namespace {

// The description is built on the first call and kept in a function static, so later calls return
// the same object. Each entry binds a dispatch id to a member pointer of ISampleSwitch, so a
// member whose signature changes must change its parameter list here too. The event's parameters
// must stay in the order in which change() passes them to Fire: the service pointer, then the
// status.
const tl::Library& switch_library() {
    static const tl::Library library =
        tl::Library(LIBID_SampleSwitchLib, 1, 0, 0x409, u"SampleSwitchLib", u"Sample Switch 1.0 Type Library")
            .import_stdole2()
            .add(tl::dual(u"ISampleSwitch", IID_ISampleSwitch, u"ISampleSwitch Interface")
                     .propget<&ISampleSwitch::get_Status>(DISPID_SAMPLE_STATUS, u"Status",
                                                          {{u"pVal", tl::out | tl::retval}})
                     .propput<&ISampleSwitch::put_Status>(DISPID_SAMPLE_STATUS, u"Status", {{u"Val"}})
                     .propget<&ISampleSwitch::get_Target>(DISPID_SAMPLE_TARGET, u"Target",
                                                          {{u"pVal", tl::out | tl::retval}})
                     .method<&ISampleSwitch::SetTarget>(DISPID_SAMPLE_SET_TARGET, u"SetTarget", {{u"NewTarget"}})
                     .method<&ISampleSwitch::GetStatus>(DISPID_SAMPLE_GET_STATUS, u"GetStatus",
                                                        {{u"ResultStatus", tl::out | tl::retval}})
                     .method<&ISampleSwitch::SetTargetInt>(DISPID_SAMPLE_SET_TARGET_INT, u"SetTargetInt",
                                                           {{u"NewTarget"}})
                     .propget<&ISampleSwitch::get_Calls>(DISPID_SAMPLE_CALLS, u"Calls",
                                                         {{u"pVal", tl::out | tl::retval}}))
            .add(tl::dispinterface(u"_ISampleSwitchEvents", DIID__ISampleSwitchEvents)
                     .event(DISPEVENTID_SAMPLE_STATUS_CHANGED, u"StatusChanged",
                            {{u"pService", tl::in, VT_DISPATCH}, {u"Status", tl::in, VT_UI4}}))
            .add(tl::coclass(u"SampleSwitchDevice", CLSID_SampleSwitchDevice)
                     .implements(IID_ISampleSwitch, IMPLTYPEFLAG_FDEFAULT)
                     .implements(DIID__ISampleSwitchEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE));
    return library;
}

}  // namespace

SOUNDRY_TYPELIB(1, 0x0409, switch_library);

// The service object. A change leaves it by two routes: through the one sink that Advise stored,
// which learns only the dispatch id, and through the connection point, whose clients get the new
// value. The object's lock guards the three numbers and the sink pointer, since calls may come
// from several threads.
class ATL_NO_VTABLE CSampleSwitch
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispatchImpl<ISampleSwitch, &IID_ISampleSwitch, &LIBID_SampleSwitchLib, 1, 0>,
      public IUPnPEventSource,
      public IConnectionPointContainerImpl<CSampleSwitch>,
      public IConnectionPointImpl<CSampleSwitch, &DIID__ISampleSwitchEvents> {
public:
    DECLARE_NOT_AGGREGATABLE(CSampleSwitch)

    BEGIN_COM_MAP(CSampleSwitch)
        COM_INTERFACE_ENTRY(ISampleSwitch)
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(IUPnPEventSource)
        COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CSampleSwitch)
        CONNECTION_POINT_ENTRY(DIID__ISampleSwitchEvents)
    END_CONNECTION_POINT_MAP()

    ~CSampleSwitch() {
        // Gives back the reference taken in Advise when no Unadvise came before the last Release.
        if (m_sink) m_sink->Release();
    }

    STDMETHOD(get_Status)(ULONG* pVal) override { return read(&m_status, pVal); }
    // Both setters with true raise StatusChanged as well; SetTargetInt passes false and reaches
    // the sink alone.
    STDMETHOD(put_Status)(ULONG Val) override { return change(Val, true); }
    STDMETHOD(get_Target)(ULONG* pVal) override { return read(&m_target, pVal); }
    STDMETHOD(SetTarget)(ULONG NewTarget) override { return change(NewTarget, true); }
    STDMETHOD(GetStatus)(ULONG* ResultStatus) override { return read(&m_status, ResultStatus); }
    STDMETHOD(SetTargetInt)(ULONG NewTarget) override { return change(NewTarget, false); }
    // Reads the counter without going through read(), so asking for the count does not alter it.
    STDMETHOD(get_Calls)(ULONG* pVal) override {
        if (!pVal) return E_INVALIDARG;
        Lock();
        *pVal = m_calls;
        Unlock();
        return S_OK;
    }

    // There is room for one subscriber: a second Advise replaces the first. The reference that
    // QueryInterface added is the one m_sink keeps.
    STDMETHOD(Advise)(IUnknown* pesSubscriber) override {
        IUPnPEventSink* sink = nullptr;
        if (!pesSubscriber) return E_POINTER;
        const HRESULT hr = pesSubscriber->QueryInterface(IID_IUPnPEventSink, reinterpret_cast<void**>(&sink));
        if (FAILED(hr)) return hr;
        Lock();
        IUPnPEventSink* old = m_sink;
        m_sink = sink;
        Unlock();
        // Released after the lock is dropped, because the last Release can run the sink's own
        // code, which might call back into this object.
        if (old) old->Release();
        return S_OK;
    }
    // The argument is not looked at, as there is only one slot to clear. With no sink set this
    // does nothing and still succeeds.
    STDMETHOD(Unadvise)(IUnknown*) override {
        Lock();
        IUPnPEventSink* old = m_sink;
        m_sink = nullptr;
        Unlock();
        if (old) old->Release();
        return S_OK;
    }

private:
    // Shared by the getters that count. A null pointer is refused before the counter moves.
    HRESULT read(const ULONG* field, ULONG* out) {
        if (!out) return E_INVALIDARG;
        Lock();
        ++m_calls;
        *out = *field;
        Unlock();
        return S_OK;
    }
    // The change rule: out of range refused, an equal value announces nothing, the lock is
    // never held while a sink is called.
    HRESULT change(ULONG value, bool host_event) {
        Lock();
        // Counted before the range check, so a refused call counts too: SetTarget(2) raises the
        // count by one, returns E_INVALIDARG and leaves status and target alone.
        ++m_calls;
        Unlock();
        if (value > 1) return E_INVALIDARG;
        Lock();
        // Compared and stored under one lock, so two threads setting the same value cannot both
        // see a change. From status 0, SetTarget(1) stores 1 and announces it; a second
        // SetTarget(1) finds them equal and returns S_OK silently.
        const bool changed = m_status != value;
        m_target = value;
        m_status = value;
        IUPnPEventSink* sink = m_sink;
        // The extra reference keeps the sink alive when another thread calls Unadvise between the
        // unlock and OnStateChanged.
        if (sink) sink->AddRef();
        Unlock();
        HRESULT hr = S_OK;
        if (changed) {
            if (sink) {
                DISPID id = DISPID_SAMPLE_STATUS;
                sink->OnStateChanged(1, &id);
            }
            // Fire's result becomes the method's result, but the new values are already stored by
            // then and stay.
            if (host_event) hr = Fire(DISPEVENTID_SAMPLE_STATUS_CHANGED, {static_cast<IDispatch*>(this), value});
        }
        if (sink) sink->Release();
        return hr;
    }

    // Status and target are written together in change(), so they are equal whenever the lock is
    // free.
    ULONG m_status = 0;
    ULONG m_target = 0;
    ULONG m_calls = 0;
    // Owns one reference, or is null while nobody is subscribed.
    IUPnPEventSink* m_sink = nullptr;
};

class ATL_NO_VTABLE CSampleSwitchDevice : public CComObjectRootEx<CComMultiThreadModel>,
                                          public CComCoClass<CSampleSwitchDevice, &CLSID_SampleSwitchDevice>,
                                          public IUPnPDeviceControl {
public:
    DECLARE_REGISTRY_RESOURCEID(301)
    DECLARE_NOT_AGGREGATABLE(CSampleSwitchDevice)

    BEGIN_COM_MAP(CSampleSwitchDevice)
        COM_INTERFACE_ENTRY(IUPnPDeviceControl)
    END_COM_MAP()

    ~CSampleSwitchDevice() {
        if (m_service) m_service->Release();
    }

    // Creates the service and asks the registrar for the device's unique name.
    STDMETHOD(Initialize)(BSTR bstrXMLDesc, BSTR bstrDeviceIdentifier, BSTR) override {
        // The third argument is not used; the first is only checked for null.
        if (!bstrXMLDesc || !bstrDeviceIdentifier) return E_FAIL;
        CComObject<CSampleSwitch>* service = nullptr;
        // CreateInstance returns an object that has no reference yet. The QueryInterface below
        // takes the first one, and m_service ends up owning it.
        HRESULT hr = CComObject<CSampleSwitch>::CreateInstance(&service);
        if (FAILED(hr)) return hr;
        IDispatch* dispatch = nullptr;
        hr = service->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
        if (FAILED(hr)) return hr;
        IUPnPRegistrar* registrar = nullptr;
        hr = CoCreateInstance(CLSID_UPnPRegistrar, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER,
                              IID_IUPnPRegistrar, reinterpret_cast<void**>(&registrar));
        if (FAILED(hr)) {
            // This is the service's only reference, so releasing it destroys the service.
            dispatch->Release();
            return hr;
        }
        CComBSTR templ(kSampleTemplateUdn);
        BSTR unique = nullptr;
        hr = registrar->GetUniqueDeviceName(bstrDeviceIdentifier, templ, &unique);
        registrar->Release();
        if (FAILED(hr)) {
            dispatch->Release();
            return hr;
        }
        // Attach takes over the returned string without copying it. Both members are set only
        // after every step succeeded, so after a failed first Initialize the device still has no
        // service to hand out.
        m_udn.Attach(unique);
        m_service = dispatch;
        return S_OK;
    }
    STDMETHOD(GetServiceObject)(BSTR bstrUDN, BSTR bstrServiceId, IDispatch** ppdispService) override {
        if (!ppdispService) return E_POINTER;
        *ppdispService = nullptr;
        // The null service is tested first, since m_udn is filled only together with it. Both
        // names must match, without regard to case.
        if (!m_service || !bstrUDN || !bstrServiceId || _wcsicmp(bstrUDN, m_udn) != 0 ||
            _wcsicmp(bstrServiceId, kSampleServiceId) != 0)
            return E_FAIL;
        // This reference belongs to the caller; the device keeps its own until it is destroyed.
        m_service->AddRef();
        *ppdispService = m_service;
        return S_OK;
    }

private:
    IDispatch* m_service = nullptr;
    CComBSTR m_udn;
};

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
    OBJECT_ENTRY(CLSID_SampleSwitchDevice, CSampleSwitchDevice)
END_OBJECT_MAP()

extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // The module needs the object map before DllGetClassObject can find the class, and the
        // library id before the type library can be registered.
        _Module.Init(ObjectMap, instance, &LIBID_SampleSwitchLib);
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        _Module.Term();
    }
    return TRUE;
}

// Answers S_OK only while no object and no server lock of this module remains.
STDAPI DllCanUnloadNow() { return _Module.DllCanUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return _Module.DllGetClassObject(rclsid, riid, ppv); }
// TRUE covers the type library along with the class entries.
STDAPI DllRegisterServer() { return _Module.DllRegisterServer(TRUE); }
STDAPI DllUnregisterServer() { return _Module.DllUnregisterServer(TRUE); }
