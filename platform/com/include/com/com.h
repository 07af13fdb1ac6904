// The COM subset of the simulated platform.
//
// Apartments are per thread (CoInitializeEx): the first call of a thread answers S_OK, a
// repeat with the same model S_FALSE (each successful call needs its CoUninitialize), another
// model RPC_E_CHANGED_MODE. Objects are created in-process only: from the class table (classes
// that platform and system code register with win32::com::register_class), else from the
// in-process server named under HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (a shared
// library exporting DllGetClassObject). A thread that has not joined an apartment may create
// objects while some thread of the process is in the multithreaded apartment (it belongs to it
// implicitly), otherwise CoCreateInstance fails with CO_E_NOTINITIALIZED.
//
// Class objects that the process registers with CoRegisterClassObject are found first, by
// CoGetClassObject and CoCreateInstance of this process only: no COM call crosses a process
// here (there is no marshalling), so a class object registered for CLSCTX_LOCAL_SERVER serves
// the callers of the process that registered it. CoInitializeSecurity records the process's
// security once; nothing is enforced, as no call arrives from another process.
#pragma once

#include <atomic>
#include <functional>

#include "win32/error.h"
#include "win32/types.h"

#define interface struct
#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPICALLTYPE

#ifndef CO_E_ERRORINDLL
#define CO_E_ERRORINDLL static_cast<HRESULT>(0x800401F9L)
#endif

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

interface IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

protected:
    ~IUnknown() = default;  // objects go with their last Release
};
using LPUNKNOWN = IUnknown*;

interface IClassFactory : IUnknown {
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) PURE;
    STDMETHOD(LockServer)(BOOL fLock) PURE;

protected:
    ~IClassFactory() = default;
};

// Apartments.
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_MULTITHREADED 0x0u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u

HRESULT WINAPI CoInitialize(LPVOID pvReserved);
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void WINAPI CoUninitialize();
// OLE on top of COM: joins the thread to a single-threaded apartment (CoInitializeEx's answers,
// RPC_E_CHANGED_MODE in a multithreaded one); each success needs its OleUninitialize.
HRESULT WINAPI OleInitialize(LPVOID pvReserved);
void WINAPI OleUninitialize();

// Object creation.
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID* ppv);
HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                                LPVOID* ppv);

// Class objects of the running process.
#define REGCLS_SINGLEUSE 0x0u
#define REGCLS_MULTIPLEUSE 0x1u
#define REGCLS_MULTI_SEPARATE 0x2u
#define REGCLS_SUSPENDED 0x4u
#define REGCLS_SURROGATE 0x8u

// rclsid's class object is pUnk (CLSCTX_INPROC_SERVER and/or CLSCTX_LOCAL_SERVER, with
// REGCLS_MULTIPLEUSE); the registration holds a reference until CoRevokeClassObject.
HRESULT WINAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                     LPDWORD lpdwRegister);
// An unknown cookie: E_INVALIDARG.
HRESULT WINAPI CoRevokeClassObject(DWORD dwRegister);

// Process security: the first call answers S_OK and keeps the descriptor (the caller's, which
// must outlive the process's COM use); every later call RPC_E_TOO_LATE.
using PSECURITY_DESCRIPTOR = PVOID;
struct SOLE_AUTHENTICATION_SERVICE {
    DWORD dwAuthnSvc;
    DWORD dwAuthzSvc;
    WCHAR* pPrincipalName;
    HRESULT hr;
};
#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_AUTHN_LEVEL_NONE 1u
#define RPC_C_AUTHN_LEVEL_CONNECT 2u
#define RPC_C_AUTHN_LEVEL_CALL 3u
#define RPC_C_AUTHN_LEVEL_PKT 4u
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5u
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6u
#define RPC_C_IMP_LEVEL_DEFAULT 0u
#define RPC_C_IMP_LEVEL_ANONYMOUS 1u
#define RPC_C_IMP_LEVEL_IDENTIFY 2u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define RPC_C_IMP_LEVEL_DELEGATE 4u
#define EOAC_NONE 0x0u
#define EOAC_MUTUAL_AUTH 0x1u
#define EOAC_SECURE_REFS 0x2u
#define EOAC_ACCESS_CONTROL 0x4u
#define EOAC_APPID 0x8u
#define EOAC_DISABLE_AAA 0x1000u
#define EOAC_NO_CUSTOM_MARSHAL 0x2000u
HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                                    SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* pReserved1, DWORD dwAuthnLevel,
                                    DWORD dwImpLevel, void* pAuthList, DWORD dwCapabilities, void* pReserved3);

// Task memory.
LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void WINAPI CoTaskMemFree(LPVOID pv);

// BSTR: a length-prefixed, NUL-terminated UTF-16 string; null counts as empty.
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
BSTR WINAPI SysAllocString(const OLECHAR* psz);
BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui);
BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len);
INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
void WINAPI SysFreeString(BSTR bstrString);
UINT WINAPI SysStringLen(BSTR pbstr);
UINT WINAPI SysStringByteLen(BSTR bstr);

namespace win32::com {

// Creates an object of a registered class: (outer, iid, out) as IClassFactory::CreateInstance.
using Creator = std::function<HRESULT(IUnknown* outer, REFIID riid, void** ppv)>;

// Adds a class to this process's class table (replacing an earlier registration).
void register_class(REFCLSID clsid, Creator creator);
void unregister_class(REFCLSID clsid);

// The descriptor the first CoInitializeSecurity kept (null before it, or when it passed none),
// and whether that call happened.
PSECURITY_DESCRIPTOR process_security(bool* initialized = nullptr);

// A reference-counted implementation of IUnknown for the interfaces `Is...` (each derived
// from IUnknown): derive from it, and answer the interfaces in `query` (IID_IUnknown is
// answered already). Objects are made with new and die with their last Release.
template <class... Is>
class Object : public Is... {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        } else if (void* p = query(riid)) {
            *ppv = p;
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Object() = default;
    // The interface pointer for `riid`, or null.
    virtual void* query(REFIID riid) = 0;

private:
    template <class T, class...>
    struct Head {
        using type = T;
    };
    using First = typename Head<Is...>::type;
    std::atomic<ULONG> refs_{1};
};

}  // namespace win32::com
