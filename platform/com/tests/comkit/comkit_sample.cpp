// libcomkit_sample.so: an in-process server built on the COM class library. Two classes share
// one CLSID: the device (explicit class table entry, created by the class factory, aggregatable)
// and the service (automatic entry, registered only, created by the device), a dual interface
// over the module's type library with one event interface.
#include <windows.h>
#include <atlbase.h>
#include <atlcom.h>

#include "com/typelib.h"
#include "comkit_sample.h"

namespace tl = soundry::com::typelib;

namespace {

// Builds the description on the first call and hands out the same object afterwards. Names,
// dispatch identifiers and parameter lists must match the interfaces in the header, because
// callers that go through IDispatch are served from this description. The getter and setter of
// Level share one identifier and are told apart by the kind of call.
const tl::Library& kit_library() {
    static const tl::Library library =
        tl::Library(LIBID_KitLib, 1, 0, 0x409, u"KitLib", u"Kit 1.0 Type Library")
            .import_stdole2()
            .add(tl::dual(u"IKitService", IID_IKitService, u"IKitService Interface")
                     .propget<&IKitService::get_Level>(DISPID_KIT_LEVEL, u"Level",
                                                       {{u"pVal", tl::out | tl::retval}}, u"Property Level")
                     .propput<&IKitService::put_Level>(DISPID_KIT_LEVEL, u"Level", {{u""}}, u"Property Level")
                     .method<&IKitService::Raise>(DISPID_KIT_RAISE, u"Raise",
                                                  {{u"Name"}, {u"pResult", tl::out | tl::retval}}, u"Method Raise"))
            .add(tl::dispinterface(u"_IKitServiceEvents", DIID__IKitServiceEvents, u"_IKitServiceEvents Interface")
                     .event(DISPEVENTID_KIT_LEVEL_CHANGED, u"LevelChanged",
                            {{u"pService", tl::in, VT_DISPATCH}, {u"Level", tl::in, VT_UI4}}, u"Method LevelChanged")
                     .event(DISPEVENTID_KIT_NAMED, u"Named",
                            {{u"pService", tl::in, VT_DISPATCH},
                             {u"Name", tl::in, VT_BSTR},
                             {u"pText", tl::in | tl::out, VT_BYREF | VT_BSTR}},
                            u"Method Named"))
            .add(tl::coclass(u"KitSample", CLSID_KitSample, u"Kit Sample Class")
                     .implements(IID_IKitService, IMPLTYPEFLAG_FDEFAULT)
                     .implements(DIID__IKitServiceEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE));
    return library;
}

}  // namespace

SOUNDRY_TYPELIB(1, 0x0411, kit_library);

// The service keeps one level and tells its sinks about changes. The lock guards the level alone
// and is let go before an event is raised, so sinks run without it and may call back into the
// object.
class ATL_NO_VTABLE CKitService : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CKitService, &CLSID_KitSample>,
                                  public IDispatchImpl<IKitService, &IID_IKitService, &LIBID_KitLib, 1, 0>,
                                  public IConnectionPointContainerImpl<CKitService>,
                                  public IConnectionPointImpl<CKitService, &DIID__IKitServiceEvents> {
public:
    DECLARE_REGISTRY_RESOURCEID(202)
    DECLARE_NOT_AGGREGATABLE(CKitService)

    BEGIN_COM_MAP(CKitService)
        COM_INTERFACE_ENTRY(IKitService)
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CKitService)
        CONNECTION_POINT_ENTRY(DIID__IKitServiceEvents)
    END_CONNECTION_POINT_MAP()

    STDMETHOD(get_Level)(ULONG* pVal) override {
        // A null pointer is refused before the lock is taken, so this early return has nothing to
        // undo.
        if (!pVal) return E_INVALIDARG;
        Lock();
        *pVal = m_level;
        Unlock();
        return S_OK;
    }
    STDMETHOD(put_Level)(ULONG Val) override {
        Lock();
        m_level = Val;
        Unlock();
        // The level is already stored, so a sink that reads it back sees the new value, and a
        // failing sink does not undo the change. The arguments stand in declared order here.
        return Fire(DISPEVENTID_KIT_LEVEL_CHANGED, {static_cast<IDispatch*>(this), Val});
    }
    // Fills the argument array by hand, last parameter first as dispatch calls expect: args[2] is
    // the service, args[1] the name, args[0] the text. The first two are borrowed for the call.
    // The text goes by reference to the local string, so a sink can replace it.
    STDMETHOD(Raise)(BSTR Name, BSTR* pResult) override {
        if (!pResult) return E_INVALIDARG;
        CComBSTR text(u"");
        VARIANT args[3];
        args[2].vt = VT_DISPATCH;
        args[2].pdispVal = static_cast<IDispatch*>(this);
        args[1].vt = VT_BSTR;
        args[1].bstrVal = Name;
        args[0].vt = VT_BYREF | VT_BSTR;
        args[0].pbstrVal = &text.m_str;
        const HRESULT hr = FireEvent(DISPEVENTID_KIT_NAMED, args, 3);
        *pResult = text.Detach();
        // The caller owns the string in *pResult even when the outcome is a failure, and has to
        // free it.
        return hr;
    }

private:
    ULONG m_level = 0;
};

// Takes part in registration; requests for a class object find the device's entry with the same
// CLSID first.
OBJECT_ENTRY_AUTO(CLSID_KitSample, CKitService)

class ATL_NO_VTABLE CKitDevice : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CKitDevice, &CLSID_KitSample>,
                                 public IKitDevice {
public:
    DECLARE_REGISTRY_RESOURCEID(201)
    DECLARE_AGGREGATABLE(CKitDevice)

    BEGIN_COM_MAP(CKitDevice)
        COM_INTERFACE_ENTRY(IKitDevice)
    END_COM_MAP()

    STDMETHOD(CreateService)(IUnknown* outer, IKitService** service) override {
        if (!service) return E_INVALIDARG;
        // The creator applies the class's aggregation rule, so a non-null outer ends in
        // CLASS_E_NOAGGREGATION; on success the caller owns the reference.
        return CKitService::_CreatorClass::CreateInstance(outer, IID_IKitService, reinterpret_cast<void**>(service));
    }
};

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
    OBJECT_ENTRY(CLSID_KitSample, CKitDevice)
END_OBJECT_MAP()

extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // Init has to come before any exported call uses the module, and Term after the last of them.
    if (reason == DLL_PROCESS_ATTACH) {
        _Module.Init(ObjectMap, instance, &LIBID_KitLib);
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        _Module.Term();
    }
    // A test host may watch the calls.
    using Watch = void (*)(HINSTANCE, DWORD);
    // The lookup goes by name in the main program; a host that exports no such function gives null
    // and the call is skipped.
    if (auto watch = reinterpret_cast<Watch>(GetProcAddress(GetModuleHandleW(nullptr), "comkit_sample_watch")))
        watch(instance, reason);
    return TRUE;
}

STDAPI DllCanUnloadNow() { return _Module.DllCanUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return _Module.DllGetClassObject(rclsid, riid, ppv); }
// TRUE registers the type library as well, which the service's IDispatch later reads back from the
// registry.
STDAPI DllRegisterServer() { return _Module.DllRegisterServer(TRUE); }
// The type library stays registered.
STDAPI DllUnregisterServer() { return _Module.DllUnregisterServer(FALSE); }

// "user" (any case, alone) switches this and later registrations to the current user's classes.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine) {
    // Comparing 5 characters takes in the terminator after the four letters: "USER" matches, while
    // "users" differs at the fifth. The switch is set before the uninstall branch, so it also
    // steers removal.
    if (pszCmdLine && _wcsnicmp(pszCmdLine, u"user", 5) == 0) AtlSetPerUserRegistration(true);
    if (!bInstall) return DllUnregisterServer();
    const HRESULT hr = DllRegisterServer();
    // Takes back whatever a half-finished registration wrote; the caller still gets the first
    // error, not the result of the clean-up.
    if (FAILED(hr)) DllUnregisterServer();
    return hr;
}
