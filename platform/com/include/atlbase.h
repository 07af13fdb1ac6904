// The COM class library's base, as in-process servers and their clients include it: critical
// sections and threading models, smart pointers, text and VARIANT holders, and the module
// object of an in-process server with its class table and registration.
//
// A server declares one module object and its explicit class table, and forwards its exports:
//
//   CComModule _Module;
//   BEGIN_OBJECT_MAP(ObjectMap)
//       OBJECT_ENTRY(CLSID_Device, CDevice)
//   END_OBJECT_MAP()
//   OBJECT_ENTRY_AUTO(CLSID_Device, CService)            // an automatic entry (atlcom.h)
//
//   BOOL DllMain(HINSTANCE h, DWORD reason, LPVOID) {
//       if (reason == DLL_PROCESS_ATTACH) { _Module.Init(ObjectMap, h, &LIBID_Lib); DisableThreadLibraryCalls(h); }
//       else if (reason == DLL_PROCESS_DETACH) _Module.Term();
//       return TRUE;
//   }
//   STDAPI DllCanUnloadNow() { return _Module.DllCanUnloadNow(); }
//   STDAPI DllGetClassObject(REFCLSID c, REFIID i, LPVOID* p) { return _Module.DllGetClassObject(c, i, p); }
//   STDAPI DllRegisterServer() { return _Module.DllRegisterServer(); }
//   STDAPI DllUnregisterServer() { return _Module.DllUnregisterServer(); }
//
// The lock count counts every live object of the module and every LockServer(TRUE).
// DllGetClassObject answers from the first entry whose CLSID matches, the explicit table
// first, then the automatic entries in declaration order; each entry's class factory is made
// on first use and kept until Term. Registration runs every entry's registry script in that
// same order (com/registrar.h) and then, when asked, registers the type library of the module
// (TYPELIB resource 1); the first failure ends it. AtlSetPerUserRegistration(true) sends later
// registrations of HKCR keys to HKCU\Software\Classes.
//
// Everything here is inline. What belongs to one module (its module object, class table,
// per-user switch and the code that reads them) is ATL_MODULE_LOCAL, hidden from the dynamic
// linker, so that a module and the program that loads it never share it although both include
// this header; the rest is the same code in both and may be shared. A class of a module should
// not derive from CComModule (it would be less visible than its base).
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "com/ocidl.h"
#include "com/registrar.h"
#include "win32/synch.h"
#include "win32/unicode.h"

#define ATL_NO_VTABLE
#define ATLASSERT(expr) ((void)0)
#ifndef __stdcall
#define __stdcall
#endif
#define ATL_MODULE_LOCAL __attribute__((visibility("hidden")))

namespace ATL {

// --- Critical sections and threading models ---------------------------------------------------

class CComCriticalSection {
public:
    CComCriticalSection() = default;
    CComCriticalSection(const CComCriticalSection&) = delete;
    CComCriticalSection& operator=(const CComCriticalSection&) = delete;
    HRESULT Init() {
        InitializeCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Term() {
        DeleteCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Lock() {
        EnterCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Unlock() {
        LeaveCriticalSection(&m_sec);
        return S_OK;
    }
    CRITICAL_SECTION m_sec;
};

class CComAutoCriticalSection : public CComCriticalSection {
public:
    CComAutoCriticalSection() { Init(); }
    ~CComAutoCriticalSection() { Term(); }
};

class CComFakeCriticalSection {
public:
    HRESULT Init() { return S_OK; }
    HRESULT Term() { return S_OK; }
    HRESULT Lock() { return S_OK; }
    HRESULT Unlock() { return S_OK; }
};

template <class T>
class CComCritSecLock {
public:
    explicit CComCritSecLock(T& cs, bool bInitialLock = true) : m_cs(cs) {
        if (bInitialLock) Lock();
    }
    ~CComCritSecLock() {
        if (m_bLocked) Unlock();
    }
    CComCritSecLock(const CComCritSecLock&) = delete;
    CComCritSecLock& operator=(const CComCritSecLock&) = delete;
    HRESULT Lock() {
        const HRESULT hr = m_cs.Lock();
        m_bLocked = SUCCEEDED(hr);
        return hr;
    }
    void Unlock() {
        m_cs.Unlock();
        m_bLocked = false;
    }

private:
    T& m_cs;
    bool m_bLocked = false;
};

class CComMultiThreadModelNoCS {
public:
    static ULONG Increment(LONG volatile* p) { return static_cast<ULONG>(InterlockedIncrement(p)); }
    static ULONG Decrement(LONG volatile* p) { return static_cast<ULONG>(InterlockedDecrement(p)); }
    using AutoCriticalSection = CComFakeCriticalSection;
    using CriticalSection = CComFakeCriticalSection;
    using ThreadModelNoCS = CComMultiThreadModelNoCS;
};

class CComMultiThreadModel : public CComMultiThreadModelNoCS {
public:
    using AutoCriticalSection = CComAutoCriticalSection;
    using CriticalSection = CComCriticalSection;
    using ThreadModelNoCS = CComMultiThreadModelNoCS;
};

class CComSingleThreadModel {
public:
    static ULONG Increment(LONG volatile* p) {
        const LONG value = *p + 1;
        *p = value;
        return static_cast<ULONG>(value);
    }
    static ULONG Decrement(LONG volatile* p) {
        const LONG value = *p - 1;
        *p = value;
        return static_cast<ULONG>(value);
    }
    using AutoCriticalSection = CComFakeCriticalSection;
    using CriticalSection = CComFakeCriticalSection;
    using ThreadModelNoCS = CComSingleThreadModel;
};

using CComObjectThreadModel = CComMultiThreadModel;
using CComGlobalsThreadModel = CComMultiThreadModel;

// --- Smart pointers ---------------------------------------------------------------------------

template <class T>
class CComPtr {
public:
    CComPtr() noexcept = default;
    CComPtr(T* lp) noexcept : p(lp) {
        if (p) p->AddRef();
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
    CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
    ~CComPtr() { Release(); }
    CComPtr& operator=(T* lp) noexcept {
        if (lp != p) {
            if (lp) lp->AddRef();
            T* old = p;
            p = lp;
            if (old) old->Release();
        }
        return *this;
    }
    CComPtr& operator=(const CComPtr& other) noexcept { return *this = other.p; }
    CComPtr& operator=(CComPtr&& other) noexcept {
        if (this != std::addressof(other)) {
            Release();
            p = other.p;
            other.p = nullptr;
        }
        return *this;
    }

    operator T*() const noexcept { return p; }
    T& operator*() const { return *p; }
    T* operator->() const noexcept { return p; }
    // The address of the pointer, to receive an interface: the pointer must be empty.
    T** operator&() noexcept { return &p; }
    bool operator!() const noexcept { return p == nullptr; }

    void Release() noexcept {
        T* old = p;
        p = nullptr;
        if (old) old->Release();
    }
    void Attach(T* lp) noexcept {
        Release();
        p = lp;
    }
    T* Detach() noexcept {
        T* lp = p;
        p = nullptr;
        return lp;
    }
    HRESULT CopyTo(T** ppT) const noexcept {
        if (!ppT) return E_POINTER;
        *ppT = p;
        if (p) p->AddRef();
        return S_OK;
    }
    template <class Q>
    HRESULT QueryInterface(REFIID riid, Q** pp) const noexcept {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        if (!p) return E_POINTER;
        return p->QueryInterface(riid, reinterpret_cast<void**>(pp));
    }
    HRESULT CoCreateInstance(REFCLSID rclsid, REFIID riid, LPUNKNOWN pUnkOuter = nullptr,
                             DWORD dwClsContext = CLSCTX_ALL) noexcept {
        Release();
        return ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, riid, reinterpret_cast<void**>(&p));
    }
    bool IsEqualObject(IUnknown* pOther) const noexcept {
        if (!p && !pOther) return true;
        if (!p || !pOther) return false;
        CComPtr<IUnknown> a, b;
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a.p));
        pOther->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b.p));
        return a.p == b.p;
    }

    T* p = nullptr;
};

// A CComPtr that queries what it is given for `*piid`.
template <class T, const IID* piid>
class CComQIPtr : public CComPtr<T> {
public:
    CComQIPtr() noexcept = default;
    CComQIPtr(T* lp) noexcept : CComPtr<T>(lp) {}
    CComQIPtr(IUnknown* lp) noexcept {
        if (lp) lp->QueryInterface(*piid, reinterpret_cast<void**>(&this->p));
    }
    CComQIPtr& operator=(IUnknown* lp) noexcept {
        T* fresh = nullptr;
        if (lp) lp->QueryInterface(*piid, reinterpret_cast<void**>(&fresh));
        this->Attach(fresh);
        return *this;
    }
};

// --- Text and VARIANT holders --------------------------------------------------------------------

class CComBSTR {
public:
    CComBSTR() noexcept = default;
    CComBSTR(LPCOLESTR text) : m_str(SysAllocString(text)) {}
    CComBSTR(int length, LPCOLESTR text) : m_str(SysAllocStringLen(text, static_cast<UINT>(length))) {}
    CComBSTR(const CComBSTR& other) : m_str(other.Copy()) {}
    CComBSTR(CComBSTR&& other) noexcept : m_str(other.m_str) { other.m_str = nullptr; }
    ~CComBSTR() { SysFreeString(m_str); }
    CComBSTR& operator=(const CComBSTR& other) {
        if (this != std::addressof(other)) Attach(other.Copy());
        return *this;
    }
    CComBSTR& operator=(CComBSTR&& other) noexcept {
        if (this != std::addressof(other)) {
            SysFreeString(m_str);
            m_str = other.m_str;
            other.m_str = nullptr;
        }
        return *this;
    }
    CComBSTR& operator=(LPCOLESTR text) {
        Attach(SysAllocString(text));
        return *this;
    }

    operator BSTR() const noexcept { return m_str; }
    BSTR* operator&() noexcept { return &m_str; }
    bool operator!() const noexcept { return m_str == nullptr; }
    unsigned int Length() const noexcept { return SysStringLen(m_str); }
    // A fresh copy for the caller to free; null for null or when memory runs out.
    BSTR Copy() const { return m_str ? SysAllocStringLen(m_str, SysStringLen(m_str)) : nullptr; }
    HRESULT CopyTo(BSTR* pbstr) const {
        if (!pbstr) return E_POINTER;
        *pbstr = Copy();
        return *pbstr || !m_str ? S_OK : E_OUTOFMEMORY;
    }
    void Attach(BSTR src) noexcept {
        if (m_str != src) {
            SysFreeString(m_str);
            m_str = src;
        }
    }
    BSTR Detach() noexcept {
        BSTR s = m_str;
        m_str = nullptr;
        return s;
    }
    void Empty() noexcept { Attach(nullptr); }
    HRESULT Append(LPCOLESTR text, int length) {
        if (length < 0) return E_INVALIDARG;
        const UINT old = Length();
        BSTR joined = SysAllocStringLen(nullptr, old + static_cast<UINT>(length));
        if (!joined) return E_OUTOFMEMORY;
        if (old) std::copy(m_str, m_str + old, joined);
        if (length) std::copy(text, text + length, joined + old);
        Attach(joined);
        return S_OK;
    }
    HRESULT Append(LPCOLESTR text) { return Append(text, static_cast<int>(win32::wide_length(text))); }
    bool operator==(const CComBSTR& other) const noexcept {
        const UINT n = Length();
        return n == other.Length() && std::equal(m_str, m_str + n, other.m_str);
    }

    BSTR m_str = nullptr;
};

class CComVariant : public VARIANT {
public:
    CComVariant() noexcept { init(); }
    ~CComVariant() { VariantClear(this); }
    CComVariant(const VARIANT& src) {
        init();
        VariantCopy(this, &src);
    }
    CComVariant(const CComVariant& src) : CComVariant(static_cast<const VARIANT&>(src)) {}
    CComVariant(LPCOLESTR text) {
        init();
        vt = VT_BSTR;
        bstrVal = SysAllocString(text ? text : u"");
        if (!bstrVal) set_error(E_OUTOFMEMORY);
    }
    CComVariant(const CComBSTR& text) : CComVariant(static_cast<LPCOLESTR>(text.m_str)) {}
    CComVariant(bool value) noexcept {
        init();
        vt = VT_BOOL;
        boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    }
    CComVariant(LONG value, VARTYPE type = VT_I4) noexcept {
        init();
        vt = type == VT_ERROR ? VT_ERROR : VT_I4;
        lVal = value;
    }
    CComVariant(ULONG value) noexcept {
        init();
        vt = VT_UI4;
        ulVal = value;
    }
    CComVariant(FLOAT value) noexcept {
        init();
        vt = VT_R4;
        fltVal = value;
    }
    CComVariant(DOUBLE value) noexcept {
        init();
        vt = VT_R8;
        dblVal = value;
    }
    CComVariant(IDispatch* value) noexcept {
        init();
        vt = VT_DISPATCH;
        pdispVal = value;
        if (value) reinterpret_cast<IUnknown*>(value)->AddRef();
    }
    CComVariant(IUnknown* value) noexcept {
        init();
        vt = VT_UNKNOWN;
        punkVal = value;
        if (value) value->AddRef();
    }
    CComVariant& operator=(const CComVariant& src) {
        if (this != &src) Copy(&src);
        return *this;
    }
    CComVariant& operator=(const VARIANT& src) {
        if (&src != static_cast<VARIANT*>(this)) Copy(&src);
        return *this;
    }

    HRESULT Clear() { return VariantClear(this); }
    HRESULT Copy(const VARIANT* src) { return VariantCopy(this, src); }
    HRESULT ChangeType(VARTYPE type, const VARIANT* src = nullptr) {
        VARIANT* from = const_cast<VARIANT*>(src ? src : this);
        return VariantChangeType(this, from, 0, type);
    }
    // Moves the value to `dest` (cleared first); this holder is empty after.
    HRESULT Detach(VARIANT* dest) {
        if (!dest) return E_POINTER;
        const HRESULT hr = VariantClear(dest);
        if (FAILED(hr)) return hr;
        *dest = *this;
        init();
        return S_OK;
    }

private:
    void init() noexcept {
        VariantInit(this);
        llVal = 0;
    }
    void set_error(HRESULT hr) noexcept {
        vt = VT_ERROR;
        scode = hr;
    }
};

// --- The module -----------------------------------------------------------------------------------

using _ATL_CREATORFUNC = HRESULT(void* pv, REFIID riid, LPVOID* ppv);

struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

// One class of the table: its registration, the creator of its class factory and of its objects,
// and the factory once made.
struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;
    HRESULT (*pfnUpdateRegistry)(BOOL bRegister);
    _ATL_CREATORFUNC* pfnGetClassObject;
    _ATL_CREATORFUNC* pfnCreateInstance;
    IUnknown* pCF;
    _ATL_OBJMAP_ENTRY* pNext;  // the next automatic entry
};

// The automatic entries of this module, in the order their declarations ran.
ATL_MODULE_LOCAL inline _ATL_OBJMAP_ENTRY* _AtlAutoObjMapFirst = nullptr;
ATL_MODULE_LOCAL inline _ATL_OBJMAP_ENTRY** _AtlAutoObjMapLast = &_AtlAutoObjMapFirst;
ATL_MODULE_LOCAL inline bool _AtlAddAutoEntry(_ATL_OBJMAP_ENTRY* entry) {
    entry->pNext = nullptr;
    *_AtlAutoObjMapLast = entry;
    _AtlAutoObjMapLast = &entry->pNext;
    return true;
}

ATL_MODULE_LOCAL inline bool _AtlRegisterPerUser = false;
ATL_MODULE_LOCAL inline HRESULT AtlSetPerUserRegistration(bool bEnable) {
    _AtlRegisterPerUser = bEnable;
    return S_OK;
}
ATL_MODULE_LOCAL inline HRESULT AtlGetPerUserRegistration(bool* pbEnabled) {
    if (!pbEnabled) return E_POINTER;
    *pbEnabled = _AtlRegisterPerUser;
    return S_OK;
}

class ATL_MODULE_LOCAL CAtlModule;
ATL_MODULE_LOCAL inline CAtlModule* _pAtlModule = nullptr;

class ATL_MODULE_LOCAL CAtlModule {
public:
    CAtlModule() noexcept { _pAtlModule = this; }
    virtual ~CAtlModule() {
        if (_pAtlModule == this) _pAtlModule = nullptr;
    }
    CAtlModule(const CAtlModule&) = delete;
    CAtlModule& operator=(const CAtlModule&) = delete;

    virtual LONG Lock() noexcept { return InterlockedIncrement(&m_nLockCnt); }
    virtual LONG Unlock() noexcept { return InterlockedDecrement(&m_nLockCnt); }
    virtual LONG GetLockCount() noexcept { return m_nLockCnt; }
    virtual HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister,
                                               _ATL_REGMAP_ENTRY* pMapEntries = nullptr) = 0;

    LONG volatile m_nLockCnt = 0;
};

class ATL_MODULE_LOCAL CComModule : public CAtlModule {
public:
    CComModule() { m_csObjMap.Init(); }
    ~CComModule() override { m_csObjMap.Term(); }

    HRESULT Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, const GUID* plibid = nullptr) {
        m_pObjMap = p;
        m_hInst = h;
        m_plibid = plibid;
        return S_OK;
    }
    // Lets the cached class factories go.
    void Term() {
        for_each_entry([](_ATL_OBJMAP_ENTRY& e) {
            if (IUnknown* factory = e.pCF) {
                e.pCF = nullptr;
                factory->Release();
            }
            return false;
        });
    }

    HINSTANCE GetModuleInstance() const noexcept { return m_hInst; }
    HINSTANCE GetResourceInstance() const noexcept { return m_hInst; }
    HINSTANCE GetTypeLibInstance() const noexcept { return m_hInst; }

    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr = CLASS_E_CLASSNOTAVAILABLE;
        for_each_entry([&](_ATL_OBJMAP_ENTRY& e) {
            if (*e.pclsid != rclsid || !e.pfnGetClassObject) return false;
            IUnknown* factory = nullptr;
            {
                CComCritSecLock<CComCriticalSection> lock(m_csObjMap);
                if (!e.pCF) {
                    hr = e.pfnGetClassObject(reinterpret_cast<void*>(e.pfnCreateInstance), IID_IUnknown,
                                             reinterpret_cast<void**>(&e.pCF));
                    if (FAILED(hr)) e.pCF = nullptr;
                }
                factory = e.pCF;
                if (factory) factory->AddRef();
            }
            if (factory) {
                hr = factory->QueryInterface(riid, ppv);
                factory->Release();
            }
            return true;
        });
        return hr;
    }

    // The entries' scripts (all, or those of *pCLSID), then the type library when asked.
    HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
        HRESULT hr = update_entries(TRUE, pCLSID);
        if (SUCCEEDED(hr) && bRegTypeLib) hr = RegisterTypeLib();
        return hr;
    }
    HRESULT UnregisterServer(BOOL bUnRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) {
        HRESULT hr = update_entries(FALSE, pCLSID);
        if (SUCCEEDED(hr) && bUnRegTypeLib) hr = UnRegisterTypeLib();
        return hr;
    }

    HRESULT UpdateRegistryFromResourceD(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries = nullptr) {
        std::vector<soundry::com::registrar::Replacement> replacements;
        for (_ATL_REGMAP_ENTRY* e = pMapEntries; e && e->szKey; ++e)
            replacements.push_back({e->szKey, e->szData ? e->szData : u""});
        return soundry::com::registrar::run_resource(m_hInst, nResID, bRegister != FALSE, replacements,
                                                     _AtlRegisterPerUser);
    }
    HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries = nullptr) override {
        return UpdateRegistryFromResourceD(nResID, bRegister, pMapEntries);
    }

    // The module's TYPELIB resource 1, registered under the module's file name.
    HRESULT RegisterTypeLib() {
        WCHAR path[1024];
        const DWORD length = GetModuleFileNameW(m_hInst, path, 1024);
        if (length == 0 || length >= 1024) return E_FAIL;
        ITypeLib* library = nullptr;
        HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, &library);
        if (FAILED(hr)) return hr;
        hr = _AtlRegisterPerUser ? ::RegisterTypeLibForUser(library, path, nullptr)
                                 : ::RegisterTypeLib(library, path, nullptr);
        library->Release();
        return hr;
    }
    HRESULT UnRegisterTypeLib() {
        WCHAR path[1024];
        const DWORD length = GetModuleFileNameW(m_hInst, path, 1024);
        if (length == 0 || length >= 1024) return E_FAIL;
        ITypeLib* library = nullptr;
        HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, &library);
        if (FAILED(hr)) return hr;
        TLIBATTR* attr = nullptr;
        hr = library->GetLibAttr(&attr);
        if (SUCCEEDED(hr)) {
            hr = _AtlRegisterPerUser
                     ? ::UnRegisterTypeLibForUser(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                                                  attr->syskind)
                     : ::UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                                           attr->syskind);
            library->ReleaseTLibAttr(attr);
        }
        library->Release();
        return hr;
    }

    HRESULT DllCanUnloadNow() noexcept { return GetLockCount() == 0 ? S_OK : S_FALSE; }
    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { return GetClassObject(rclsid, riid, ppv); }
    HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) { return RegisterServer(bRegTypeLib); }
    HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) { return UnregisterServer(bUnRegTypeLib); }

    _ATL_OBJMAP_ENTRY* m_pObjMap = nullptr;
    HINSTANCE m_hInst = nullptr;
    const GUID* m_plibid = nullptr;
    CComCriticalSection m_csObjMap;

private:
    // The explicit table, then the automatic entries; stops when `f` answers true.
    template <class F>
    void for_each_entry(F&& f) {
        for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e && e->pclsid; ++e)
            if (f(*e)) return;
        for (_ATL_OBJMAP_ENTRY* e = _AtlAutoObjMapFirst; e; e = e->pNext)
            if (f(*e)) return;
    }
    HRESULT update_entries(BOOL bRegister, const CLSID* pCLSID) {
        HRESULT hr = S_OK;
        for_each_entry([&](_ATL_OBJMAP_ENTRY& e) {
            if (pCLSID && *pCLSID != *e.pclsid) return false;
            if (e.pfnUpdateRegistry) hr = e.pfnUpdateRegistry(bRegister);
            return FAILED(hr);
        });
        return hr;
    }
};

}  // namespace ATL

using namespace ATL;

#define BEGIN_OBJECT_MAP(x) static ::ATL::_ATL_OBJMAP_ENTRY x[] = {
#define OBJECT_ENTRY(clsid, class)                                                                                 \
    {&clsid, class ::UpdateRegistry, class ::_ClassFactoryCreatorClass::CreateInstance,                            \
     class ::_CreatorClass::CreateInstance, nullptr, nullptr},
#define END_OBJECT_MAP() {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}};
