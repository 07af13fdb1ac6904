// libtypelib_sample.so: a module with a type library declared in C++ (resource TYPELIB 1), a
// dual interface served through the generated stubs, string tables and a registry script.
#include <windows.h>
#include <oleauto.h>

#include "com/dispatch.h"
#include "com/typelib.h"
#include "sample.h"

namespace tl = soundry::com::typelib;

namespace {

// Built on the first call and shared from then on: the TYPELIB resource and
// Factory::CreateInstance both take this one table, so what a client loads and what Invoke follows
// agree. The order of the add calls fixes each type's index, here 0 for SAMPLE_DISPIDS up to 3 for
// Sample.
const tl::Library& sample_library() {
    static const tl::Library library =
        tl::Library(LIBID_SampleLib, 1, 0, 0x409, u"SampleLib", u"Sample 1.0 Type Library")
            .import_stdole2()
            .add(tl::enumeration(u"SAMPLE_DISPIDS")
                     .constant(u"DISPID_SAMPLE_LEVEL", DISPID_SAMPLE_LEVEL)
                     .constant(u"DISPID_SAMPLE_SETALL", DISPID_SAMPLE_SETALL))
            .add(tl::dual(u"ISample", IID_ISample, u"ISample Interface")
                     .propget<&ISample::get_Level>(DISPID_SAMPLE_LEVEL, u"Level", {{u"pVal", tl::out | tl::retval}},
                                                   u"Property Level")
                     .propput<&ISample::put_Level>(DISPID_SAMPLE_LEVEL, u"Level", {{u""}}, u"Property Level")
                     .method<&ISample::SetAll>(DISPID_SAMPLE_SETALL, u"SetAll",
                                               {{u"Mode"}, {u"Gain"}, {u"Name"}, {u"pOld", tl::out | tl::retval}},
                                               u"Method SetAll"))
            .add(tl::dispinterface(u"_ISampleEvents", DIID__ISampleEvents, u"_ISampleEvents Interface")
                     .event(DISPEVENTID_SAMPLE_LEVEL_CHANGED, u"LevelChanged",
                            {{u"pService", tl::in, VT_DISPATCH}, {u"Level", tl::in, VT_UI4}},
                            u"Method LevelChanged"))
            .add(tl::coclass(u"Sample", CLSID_Sample, u"Sample Class")
                     .implements(IID_ISample, IMPLTYPEFLAG_FDEFAULT)
                     .implements(DIID__ISampleEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE));
    return library;
}

class Sample : public win32::com::Object<soundry::com::Dispatch<ISample>, ISampleState> {
public:
    explicit Sample(ITypeLib* library) { set_type_info(library, IID_ISample); }

    HRESULT STDMETHODCALLTYPE get_Level(ULONG* pVal) override {
        if (!pVal) return E_INVALIDARG;
        *pVal = level_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Level(ULONG Val) override {
        // The range is checked before the store, so a refused value changes nothing: after a put
        // of 73, a put of 101 returns E_INVALIDARG and the level stays 73.
        if (Val > 100) return E_INVALIDARG;
        level_ = Val;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAll(ULONG Mode, FLOAT Gain, BSTR Name, BSTR* pOld) override {
        if (!pOld) return E_INVALIDARG;
        *pOld = name_;
        // The old string was handed to the caller through pOld without a copy and is now the
        // caller's to free. name_ must therefore get a new string at once, or the destructor would
        // free the same one again.
        name_ = SysAllocString(Name ? Name : u"");
        mode_ = Mode;
        gain_ = Gain;
        // Counted after the pOld check, so a refused call leaves the number alone. A test reads it
        // through GetState to prove that a failed Invoke stopped before the member.
        ++calls_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(ULONG* mode, FLOAT* gain, ULONG* calls) override {
        *mode = mode_;
        *gain = gain_;
        *calls = calls_;
        return S_OK;
    }

private:
    ~Sample() override { SysFreeString(name_); }
    // The casts matter because the result is a bare void pointer: ISample and ISampleState are
    // separate bases with their own vtables, and each caller must get the address of the right
    // one. IDispatch is answered through ISample, which derives from it.
    void* query(REFIID riid) override {
        if (riid == IID_ISample || riid == IID_IDispatch) return static_cast<ISample*>(this);
        if (riid == IID_ISampleState) return static_cast<ISampleState*>(this);
        return nullptr;
    }

    ULONG level_ = 50;
    ULONG mode_ = 0;
    FLOAT gain_ = 0;
    ULONG calls_ = 0;
    BSTR name_ = SysAllocString(u"none");
};

class Factory : public win32::com::Object<IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        ITypeLib* library = nullptr;
        if (HRESULT hr = tl::create_type_lib(sample_library(), nullptr, &library); FAILED(hr)) return hr;
        auto* sample = new Sample(library);
        library->Release();
        // On success the caller holds its own reference and the Release below drops the creating
        // one. On failure that same Release destroys the object, so no separate cleanup path is
        // needed.
        const HRESULT hr = sample->QueryInterface(riid, ppv);
        sample->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    void* query(REFIID riid) override { return riid == IID_IClassFactory ? static_cast<IClassFactory*>(this) : nullptr; }
};

}  // namespace

SOUNDRY_TYPELIB(1, 0x0409, sample_library);

extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    // A test host may watch the calls.
    using Watch = void (*)(HINSTANCE, DWORD);
    // The function is looked up in the host executable, not in this module. A host without that
    // export is simply not told; one that has it must match the Watch signature exactly, since the
    // cast checks nothing.
    if (auto watch = reinterpret_cast<Watch>(GetProcAddress(GetModuleHandleW(nullptr), "typelib_sample_watch")))
        watch(instance, reason);
    return TRUE;
}

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_Sample) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new Factory;
    // Same pattern as in CreateInstance: whether or not the interface is found, the following
    // Release gives up the creating reference, and a factory nobody took goes away.
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}
