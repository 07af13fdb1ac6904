// The COM class library's objects: object roots, plain, aggregated and cached wrappers, class
// factories and creators, interface maps, IDispatch over a registered type library, connection
// points and event sinks.
//
//   class ATL_NO_VTABLE CService : public CComObjectRootEx<CComMultiThreadModel>,
//                                  public CComCoClass<CService, &CLSID_Service>,
//                                  public IDispatchImpl<IService, &IID_IService, &LIBID_Lib, 1, 0>,
//                                  public IConnectionPointContainerImpl<CService>,
//                                  public IConnectionPointImpl<CService, &DIID__IServiceEvents> {
//   public:
//       DECLARE_REGISTRY_RESOURCEID(202)
//       DECLARE_NOT_AGGREGATABLE(CService)
//       BEGIN_COM_MAP(CService)
//           COM_INTERFACE_ENTRY(IService)
//           COM_INTERFACE_ENTRY(IDispatch)
//           COM_INTERFACE_ENTRY(IConnectionPointContainer)
//       END_COM_MAP()
//       BEGIN_CONNECTION_POINT_MAP(CService)
//           CONNECTION_POINT_ENTRY(DIID__IServiceEvents)
//       END_CONNECTION_POINT_MAP()
//       ...
//   };
//   OBJECT_ENTRY_AUTO(CLSID_Service, CService)
//
// Interface maps answer IID_IUnknown with their first entry and every other identifier with
// the first entry that lists it, in the listed order (COM_INTERFACE_ENTRY(I) names IID_I).
// Class factories: a null result pointer is E_POINTER, exhaustion E_OUTOFMEMORY, a failed
// query destroys the new object and returns the query's failure, an outer object for a class
// that refuses aggregation CLASS_E_NOAGGREGATION (as does an outer object asking for anything
// but IUnknown).
//
// Connection points keep their sinks in positions that do not move while the object lives and
// give each connection a cookie never given before by that point. Raising an event (FireEvent,
// Fire) takes the number of positions once, takes each sink under the object's lock with a
// reference and calls it outside the lock, so that a sink may unadvise itself or call back into
// the object; the outcome is the last sink's: its Invoke failure, else the 32-bit value of its
// result (the handler's HRESULT), S_OK when no sink is connected.
//
// Event sinks (IDispEventImpl) take each event's parameter types from the registered type
// library, coerce the arguments to them (DISP_E_TYPEMISMATCH when one cannot be, and the handler
// is not called) and call the sink map's handler through a stub generated from the handler's own
// C++ signature; Invoke answers the handler's HRESULT, which also goes to the result as VT_ERROR.
// Events without a handler are ignored (S_OK).
#pragma once

#include <initializer_list>
#include <memory>

#include "atlbase.h"
#include "com/typelib.h"

namespace ATL {

// --- Object roots ---------------------------------------------------------------------------------

struct _ATL_INTMAP_ENTRY {
    // One row of an interface map. InternalQueryInterface walks the rows until it meets a null
    // cast, so a map must end with a row of nulls; END_COM_MAP adds it.
    const IID* piid;
    void* (*cast)(void* self);  // the interface pointer of the map's class instance `self`
};

template <class C, class I>
void* _AtlCastTo(void* self) {
    return static_cast<I*>(static_cast<C*>(self));
}
template <class C, class I, class Through>
void* _AtlCastThrough(void* self) {
    return static_cast<I*>(static_cast<Through*>(static_cast<C*>(self)));
}

// The hooks here are not virtual. _AtlConstruct and the wrappers call them through the concrete
// type, so a class replaces one by declaring a member of the same name, which hides this default.
class CComObjectRootBase {
public:
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    HRESULT _AtlInitialConstruct() { return S_OK; }
    void InternalFinalConstructAddRef() {}
    void InternalFinalConstructRelease() {}
    void SetVoid(void*) {}

    // Looks up iid for the map's class instance pThis. On success the result carries one
    // reference, added through the interface's own virtual AddRef, so the wrapper around the class
    // decides which count goes up. For a contained object that is the count of the controlling
    // object.
    static HRESULT InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // A map whose first row is already the terminator supports nothing, not even IUnknown.
        // This check also lets the next line take the first row without testing it.
        if (!pEntries || !pEntries->cast) return E_NOINTERFACE;
        // IUnknown is answered from the first row whatever identifier that row lists. Repeated
        // queries on one object therefore give the same pointer, which COM clients compare to
        // decide whether two interfaces belong to the same object.
        const _ATL_INTMAP_ENTRY* found = iid == IID_IUnknown ? pEntries : nullptr;
        for (const _ATL_INTMAP_ENTRY* e = pEntries; !found && e->cast; ++e)
            if (*e->piid == iid) found = e;
        if (!found) return E_NOINTERFACE;
        // The cast function returns an interface pointer as void*, and it is read back as
        // IUnknown*. That works because a COM interface begins with the three IUnknown slots, so a
        // map must list COM interfaces only.
        auto* unknown = static_cast<IUnknown*>(found->cast(pThis));
        unknown->AddRef();
        *ppv = unknown;
        return S_OK;
    }

    // The three Outer calls need m_pOuterUnknown to be set. CComContainedObject sets it in its
    // constructor; in an object that is not aggregated it stays null and these must not be called.
    ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID iid, void** ppv) { return m_pOuterUnknown->QueryInterface(iid, ppv); }

    // Starts at zero: a new object belongs to nobody until the first successful QueryInterface or
    // an explicit AddRef.
    LONG volatile m_dwRef = 0;
    IUnknown* m_pOuterUnknown = nullptr;  // the controlling object of an aggregated object
};

// Adds counting and a lock chosen by the thread model. Both the wrappers and the connection points
// rely on the names declared here: InternalAddRef and InternalRelease for the count, Lock and
// Unlock for the sink list.
template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    using _ThreadModel = ThreadModel;
    using _CritSec = typename ThreadModel::AutoCriticalSection;

    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    // Only returns the new count; destroying the object at zero is left to the wrapper's Release.
    // That is why the construction guard can go from 1 back to 0 without deleting the object.
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
    void Lock() { m_critsec.Lock(); }
    void Unlock() { m_critsec.Unlock(); }

    _CritSec m_critsec;
};
using CComObjectRoot = CComObjectRootEx<CComObjectThreadModel>;

ATL_MODULE_LOCAL inline void _AtlModuleLock() {
    // Without a module object there is nothing to keep loaded, so the call does nothing. Lock and
    // unlock calls must pair up, since each successful lock holds the module until its unlock.
    if (_pAtlModule) _pAtlModule->Lock();
}
ATL_MODULE_LOCAL inline void _AtlModuleUnlock() {
    if (_pAtlModule) _pAtlModule->Unlock();
}

// Runs a new object's construction steps (SetVoid, FinalConstruct guarded by
// InternalFinalConstructAddRef/Release); a failure destroys it.
template <class T>
HRESULT _AtlConstruct(T* p, void* pv) {
    // Comes first so that FinalConstruct can already use the value. CComClassFactory receives its
    // creator function this way; the default SetVoid ignores the pointer.
    p->SetVoid(pv);
    // The guard has an effect only where the class defines it, as with
    // DECLARE_PROTECT_FINAL_CONSTRUCT. Without it, code in FinalConstruct that takes and drops a
    // reference to the object moves the count 0, 1, 0, and the Release deletes the object in the
    // middle of its construction.
    p->InternalFinalConstructAddRef();
    HRESULT hr = p->_AtlInitialConstruct();
    if (SUCCEEDED(hr)) hr = p->FinalConstruct();
    p->InternalFinalConstructRelease();
    // T must be the complete wrapper type, because the delete goes through it. The wrapper's
    // destructor calls FinalRelease, so FinalRelease also runs after a failed FinalConstruct and
    // must cope with members that were never set up. The caller may not touch p after a failure.
    if (FAILED(hr)) delete p;
    return hr;
}

// --- Wrappers ---------------------------------------------------------------------------------------

// A plain object: counts its own references and locks the module while it lives.
template <class Base>
class CComObject final : public Base {
public:
    using _BaseClass = Base;
    // The unnamed pointer exists so that CComCreator can construct every wrapper as T1(pv); a
    // plain object has no use for it.
    explicit CComObject(void* = nullptr) { _AtlModuleLock(); }
    ~CComObject() {
        // Moves the count far below zero (-1073741823) before FinalRelease. If cleanup code takes
        // and drops a reference to this object, the count goes up and back down without touching
        // zero, so Release does not delete the object a second time.
        this->m_dwRef = -(0x7FFFFFFF / 2);
        this->FinalRelease();
        // Comes after FinalRelease, so the module remains locked while the class's own cleanup
        // code runs.
        _AtlModuleUnlock();
    }
    STDMETHOD_(ULONG, AddRef)() { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() {
        // The count is kept in a local because the object, and m_dwRef with it, may be gone by the
        // time the value is returned.
        const ULONG left = this->InternalRelease();
        if (left == 0) delete this;
        return left;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) { return this->_InternalQueryInterface(iid, ppv); }

    // A new object with no reference yet (FinalConstruct has run).
    static HRESULT CreateInstance(CComObject** pp) {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        auto* p = new (std::nothrow) CComObject();
        if (!p) return E_OUTOFMEMORY;
        // On failure _AtlConstruct has already deleted p, so *pp simply stays null. On success the
        // count is still zero: the caller should call AddRef before passing the object on, since a
        // first AddRef and Release pair would take the count 0, 1, 0 and delete it.
        const HRESULT hr = _AtlConstruct(p, nullptr);
        if (SUCCEEDED(hr)) *pp = p;
        return hr;
    }
};

// A plain object that does not lock the module.
template <class Base>
class CComObjectNoLock final : public Base {
public:
    // Differs from CComObject only in leaving the module count alone, so an outstanding reference
    // does not by itself keep the module loaded. Whoever uses it must see that the object is gone
    // before the module is.
    explicit CComObjectNoLock(void* = nullptr) {}
    ~CComObjectNoLock() {
        this->m_dwRef = -(0x7FFFFFFF / 2);
        this->FinalRelease();
    }
    STDMETHOD_(ULONG, AddRef)() { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() {
        const ULONG left = this->InternalRelease();
        if (left == 0) delete this;
        return left;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) { return this->_InternalQueryInterface(iid, ppv); }
};

// An object the module keeps one reference to (its class factories): only the references of
// others lock the module.
template <class Base>
class ATL_MODULE_LOCAL CComObjectCached final : public Base {
public:
    explicit CComObjectCached(void* = nullptr) {}
    ~CComObjectCached() {
        this->m_dwRef = -(0x7FFFFFFF / 2);
        this->FinalRelease();
    }
    STDMETHOD_(ULONG, AddRef)() {
        const ULONG count = this->InternalAddRef();
        // Count 1 is the module's own reference, so only the step from 1 to 2 means that the first
        // outside holder has arrived. With a second client the count goes 2 to 3 and the module is
        // not locked again.
        if (count == 2) _AtlModuleLock();
        return count;
    }
    STDMETHOD_(ULONG, Release)() {
        const ULONG left = this->InternalRelease();
        if (left == 0) delete this;
        else if (left == 1) _AtlModuleUnlock();
        return left;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) { return this->_InternalQueryInterface(iid, ppv); }
};

// The part of an aggregated object that answers through its controlling object.
template <class Base>
class CComContainedObject : public Base {
public:
    // The outer pointer is stored without a reference. The controlling object owns this one, and a
    // counted pointer back would form a cycle in which neither object reaches zero.
    explicit CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }
    STDMETHOD_(ULONG, AddRef)() { return this->OuterAddRef(); }
    STDMETHOD_(ULONG, Release)() { return this->OuterRelease(); }
    // The interfaces of the contained class reach this override, so a client holding one of them
    // can get to the outer object's interfaces. The map of the contained class is reached only
    // through CComAggObject::QueryInterface.
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) { return this->OuterQueryInterface(iid, ppv); }
    IUnknown* GetControllingUnknown() { return this->m_pOuterUnknown; }
};

// An aggregated object: this is its inner IUnknown, which counts the references of the
// controlling object and answers the contained object's interfaces.
template <class Contained>
class CComAggObject final : public IUnknown,
                      public CComObjectRootEx<typename Contained::_ThreadModel::ThreadModelNoCS> {
public:
    // Keeps two identities apart: its own count is the lifetime of the aggregated object, while
    // references taken on the contained interfaces go to the outer object. The outer pointer
    // arrives here, in the constructor, since SetVoid does nothing for this wrapper.
    explicit CComAggObject(void* pv) : m_contained(pv) { _AtlModuleLock(); }
    ~CComAggObject() {
        this->m_dwRef = -(0x7FFFFFFF / 2);
        // FinalRelease of this wrapper is the empty default, so the contained object's version,
        // which holds the real cleanup, is called explicitly.
        m_contained.FinalRelease();
        _AtlModuleUnlock();
    }
    CComAggObject(const CComAggObject&) = delete;
    CComAggObject& operator=(const CComAggObject&) = delete;

    HRESULT _AtlInitialConstruct() { return m_contained._AtlInitialConstruct(); }
    HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }
    // Unlike the plain wrappers, the guard is always active here. The count of this wrapper is 1
    // while the contained FinalConstruct runs and returns to 0 afterwards without a delete.
    void InternalFinalConstructAddRef() { this->InternalAddRef(); }
    void InternalFinalConstructRelease() { this->InternalRelease(); }

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override {
        const ULONG left = this->InternalRelease();
        if (left == 0) delete this;
        return left;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // IUnknown must be answered by this wrapper itself. The contained object's own IUnknown
        // forwards to the outer object, which would then have no way to hold and release the inner
        // one.
        if (iid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // Calls the map directly rather than the contained QueryInterface, which would ask the
        // outer object and could come straight back here. The reference is added through the
        // contained interface and so lands on the outer object's count.
        return m_contained._InternalQueryInterface(iid, ppv);
    }

    CComContainedObject<Contained> m_contained;
};

// --- Creators and class factories --------------------------------------------------------------

template <class T1>
class CComCreator {
public:
    // pv means different things to different T1: for an object it is the outer IUnknown or null,
    // for a class factory it is the creator function. It is passed both to the constructor and to
    // SetVoid, and each wrapper picks up the one it needs.
    static HRESULT CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        T1* p = new (std::nothrow) T1(pv);
        if (!p) return E_OUTOFMEMORY;
        HRESULT hr = _AtlConstruct(p, pv);
        // The object no longer exists here, because _AtlConstruct deletes it on failure.
        if (FAILED(hr)) return hr;
        hr = p->QueryInterface(riid, ppv);
        // A failed query added no reference, so the count is still zero. Release would take it to
        // -1 and miss the delete, hence the direct one. After a successful query the caller's
        // reference is the only one.
        if (FAILED(hr)) delete p;
        return hr;
    }
};

// Stands in for a creator where a way of creating a class is refused. It has the same signature as
// the real creators, so CComCreator2 can choose between them without knowing.
template <HRESULT hr>
class CComFailCreator {
public:
    static HRESULT CreateInstance(void*, REFIID, LPVOID* ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        return hr;
    }
};

// T1 without an outer object, T2 with one.
template <class T1, class T2>
class CComCreator2 {
public:
    static HRESULT CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        // Both branches are compiled, but only one runs. With DECLARE_NOT_AGGREGATABLE a non-null
        // pv ends in CComFailCreator, so no object is built just to be thrown away.
        return pv ? T2::CreateInstance(pv, riid, ppv) : T1::CreateInstance(pv, riid, ppv);
    }
};

class ATL_MODULE_LOCAL CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
public:
    IUnknown* GetUnknown() { return static_cast<IClassFactory*>(this); }
    // Written by hand instead of through a COM map, as the factory has just two identifiers to
    // answer. The AddRef is virtual and reaches CComObjectCached, which is how a client's query
    // locks the module.
    HRESULT _InternalQueryInterface(REFIID iid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        static_cast<IClassFactory*>(this)->AddRef();
        return S_OK;
    }
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) override {
        if (!ppvObj) return E_POINTER;
        *ppvObj = nullptr;
        // While an object is being aggregated, the outer object has to receive the inner IUnknown,
        // the only interface whose references do not come back to itself.
        if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        if (!m_pfnCreateInstance) return E_UNEXPECTED;
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
    }
    STDMETHOD(LockServer)(BOOL fLock) override {
        if (fLock) _AtlModuleLock();
        else _AtlModuleUnlock();
        return S_OK;
    }
    // The creator function travels as a void pointer through CComCreator and _AtlConstruct and is
    // turned back here. It must therefore be of exactly the type _ATL_CREATORFUNC.
    void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }

    _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

}  // namespace ATL

// The factory sits in the cached wrapper because the module holds on to it. With a plain
// CComObject that one reference would keep the module locked for good.
#define DECLARE_CLASSFACTORY() \
    using _ClassFactoryCreatorClass = ::ATL::CComCreator<::ATL::CComObjectCached<::ATL::CComClassFactory>>;
#define DECLARE_AGGREGATABLE(x)                                                               \
    using _CreatorClass = ::ATL::CComCreator2<::ATL::CComCreator<::ATL::CComObject<x>>,       \
                                              ::ATL::CComCreator<::ATL::CComAggObject<x>>>;
#define DECLARE_NOT_AGGREGATABLE(x)                                                           \
    using _CreatorClass = ::ATL::CComCreator2<::ATL::CComCreator<::ATL::CComObject<x>>,       \
                                              ::ATL::CComFailCreator<CLASS_E_NOAGGREGATION>>;
#define DECLARE_ONLY_AGGREGATABLE(x)                                                          \
    using _CreatorClass = ::ATL::CComCreator2<::ATL::CComFailCreator<E_FAIL>,                 \
                                              ::ATL::CComCreator<::ATL::CComAggObject<x>>>;
// Place this in a class whose FinalConstruct hands out pointers to the object itself. It raises
// the count to 1 for that time, so that temporary references cannot take it to zero.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()                      \
    void InternalFinalConstructAddRef() { InternalAddRef(); }  \
    void InternalFinalConstructRelease() { InternalRelease(); }
// The resource is registered or unregistered through the module object, so E_UNEXPECTED is
// returned when the call comes before that object exists.
#define DECLARE_REGISTRY_RESOURCEID(x)                                                          \
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {                                      \
        return ::ATL::_pAtlModule ? ::ATL::_pAtlModule->UpdateRegistryFromResource(x, bRegister) \
                                  : E_UNEXPECTED;                                               \
    }
#define DECLARE_NO_REGISTRY() \
    static HRESULT WINAPI UpdateRegistry(BOOL) { return S_OK; }

namespace ATL {

template <class T, const CLSID* pclsid>
class CComCoClass {
public:
    // These two are defaults. A class that uses DECLARE_NOT_AGGREGATABLE or a similar macro
    // declares its own _CreatorClass, which hides the inherited one.
    DECLARE_CLASSFACTORY()
    DECLARE_AGGREGATABLE(T)
    static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
    static HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
        // The name is looked up through T, so the class's own choice of creator applies rather
        // than the default above. The call goes straight to the creator, without a class factory.
        return T::_CreatorClass::CreateInstance(pUnkOuter, riid, ppv);
    }
};

}  // namespace ATL

// Opens the static table of the class and gives it the two members the wrappers and connection
// points call, GetUnknown and _InternalQueryInterface. GetUnknown uses the first row, so a map
// needs at least one interface. The alias _ComMapClass lets the entry macros name the class
// without repeating it.
#define BEGIN_COM_MAP(x)                                                                          \
public:                                                                                           \
    using _ComMapClass = x;                                                                       \
    IUnknown* GetUnknown() { return static_cast<IUnknown*>(_GetEntries()->cast(this)); }          \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppv) {                                     \
        return InternalQueryInterface(this, _GetEntries(), iid, ppv);                             \
    }                                                                                             \
    static const ::ATL::_ATL_INTMAP_ENTRY* _GetEntries() {                                        \
        static const ::ATL::_ATL_INTMAP_ENTRY _entries[] = {
#define COM_INTERFACE_ENTRY(x) {&IID_##x, &::ATL::_AtlCastTo<_ComMapClass, x>},
#define COM_INTERFACE_ENTRY_IID(iid, x) {&iid, &::ATL::_AtlCastTo<_ComMapClass, x>},
// Use this when the class has x as a base more than once, for instance IDispatch through two dual
// interfaces; x2 names the base to go through.
#define COM_INTERFACE_ENTRY2(x, x2) {&IID_##x, &::ATL::_AtlCastThrough<_ComMapClass, x, x2>},
#define COM_INTERFACE_ENTRY2_IID(iid, x, x2) {&iid, &::ATL::_AtlCastThrough<_ComMapClass, x, x2>},
// The null row is what stops the search in InternalQueryInterface. Leaving out this macro also
// leaves the function body open, so the mistake shows up when compiling.
#define END_COM_MAP()  \
    {nullptr, nullptr} \
    }                  \
    ;                  \
    return _entries;   \
    }

// Use at namespace scope and with an unqualified class name, because the name is pasted into two
// identifiers. The unused bool exists for its initializer, which hands the entry to
// _AtlAddAutoEntry while the module's static objects are being set up.
#define OBJECT_ENTRY_AUTO(clsid, class)                                                              \
    static ::ATL::_ATL_OBJMAP_ENTRY __objMap_##class = {&clsid, class ::UpdateRegistry,               \
                                                        class ::_ClassFactoryCreatorClass::CreateInstance, \
                                                        class ::_CreatorClass::CreateInstance, nullptr, nullptr}; \
    [[maybe_unused]] static const bool __objMapAdded_##class = ::ATL::_AtlAddAutoEntry(&__objMap_##class);

namespace ATL {

// --- IDispatch over the registered type library ------------------------------------------------

// The type information of `iid` in the registered library (libid, major.minor), loaded once.
class CComTypeInfoHolder {
public:
    // Keeps the pointers and copies nothing, so the identifiers must outlive the holder. Nothing
    // is loaded here; the library is looked up on the first Get, and a failure there is not
    // remembered, so a later call tries again.
    CComTypeInfoHolder(const GUID* libid, const IID* iid, WORD major, WORD minor)
        : m_plibid(libid), m_piid(iid), m_wMajor(major), m_wMinor(minor) {}
    ~CComTypeInfoHolder() {
        if (ITypeInfo* info = m_pInfo.load()) info->Release();
    }
    CComTypeInfoHolder(const CComTypeInfoHolder&) = delete;
    CComTypeInfoHolder& operator=(const CComTypeInfoHolder&) = delete;

    // Borrowed: valid while the holder lives.
    HRESULT Get(ITypeInfo** out) {
        *out = m_pInfo.load();
        // The usual path after the first success: one atomic load and no lock.
        if (*out) return S_OK;
        ITypeLib* library = nullptr;
        HRESULT hr = LoadRegTypeLib(*m_plibid, m_wMajor, m_wMinor, LOCALE_NEUTRAL, &library);
        if (FAILED(hr)) return hr;
        ITypeInfo* info = nullptr;
        hr = library->GetTypeInfoOfGuid(*m_piid, &info);
        // The type information is a separate counted object, so the library pointer can be dropped
        // whether or not the lookup worked.
        library->Release();
        if (FAILED(hr)) return hr;
        ITypeInfo* expected = nullptr;
        // Two threads may both find null and both load. The exchange lets one pointer in; for the
        // other thread it fails and writes the stored pointer into expected. Both then return the
        // same pointer, and the surplus one is released.
        if (!m_pInfo.compare_exchange_strong(expected, info)) {
            info->Release();  // another thread was first
            info = expected;
        }
        *out = info;
        return S_OK;
    }

private:
    const GUID* m_plibid;
    const IID* m_piid;
    WORD m_wMajor;
    WORD m_wMinor;
    std::atomic<ITypeInfo*> m_pInfo{nullptr};
};

// T is the dual interface being implemented. The four IDispatch methods are answered from the type
// library, so the class itself has to write only the methods of T.
template <class T, const IID* piid, const GUID* plibid, WORD wMajor = 1, WORD wMinor = 0>
class ATL_NO_VTABLE IDispatchImpl : public T {
public:
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT itinfo, LCID, ITypeInfo** pptinfo) override {
        if (!pptinfo) return E_POINTER;
        *pptinfo = nullptr;
        if (itinfo != 0) return DISP_E_BADINDEX;
        ITypeInfo* info = nullptr;
        const HRESULT hr = m_tih.Get(&info);
        if (FAILED(hr)) return hr;
        // The holder only lends its pointer, while a COM caller will release what it receives, so
        // a reference is added for the caller.
        info->AddRef();
        *pptinfo = info;
        return S_OK;
    }
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgdispid) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info = nullptr;
        const HRESULT hr = m_tih.Get(&info);
        return FAILED(hr) ? hr : info->GetIDsOfNames(rgszNames, cNames, rgdispid);
    }
    STDMETHOD(Invoke)(DISPID dispidMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pdispparams,
                      VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info = nullptr;
        const HRESULT hr = m_tih.Get(&info);
        if (FAILED(hr)) return hr;
        // The type information finds the method for the id, converts the arguments and calls
        // through the interface it describes. The pointer must therefore be exactly the T part of
        // the object, matching piid; another base would have a different function table.
        return info->Invoke(static_cast<T*>(this), dispidMember, wFlags, pdispparams, pvarResult, pexcepinfo,
                            puArgErr);
    }

protected:
    IDispatchImpl() = default;
    ~IDispatchImpl() = default;

private:
    // Not static, so each object loads and holds its own type information, and does so only once a
    // client uses IDispatch on it.
    CComTypeInfoHolder m_tih{plibid, piid, wMajor, wMinor};
};

// --- Connection points ------------------------------------------------------------------------------

// A snapshot enumerator over `Item`s that it holds references to.
template <class IEnum, const IID* piid, class Item>
class ATL_MODULE_LOCAL _AtlSnapshotEnum final : public IEnum {
public:
    // The items come from hold, which has already taken their references. The enumerator itself
    // only shares the list, and it locks the module because its code must stay loaded for as long
    // as a client holds it.
    explicit _AtlSnapshotEnum(std::shared_ptr<const std::vector<Item>> items) : m_items(std::move(items)) {
        _AtlModuleLock();
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown && iid != *piid) return E_NOINTERFACE;
        *ppv = static_cast<IEnum*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    STDMETHOD(Next)(ULONG celt, Item* rgelt, ULONG* pceltFetched) override {
        if (pceltFetched) *pceltFetched = 0;
        // A caller asking for more than one item has to be able to learn how many it got, so the
        // count pointer may be null only for requests of at most one.
        if (!rgelt || (celt > 1 && !pceltFetched)) return E_POINTER;
        ULONG n = 0;
        for (; n < celt && m_pos < m_items->size(); ++n, ++m_pos) {
            // Each item handed out carries its own reference, which the caller releases. With 5
            // items and the position at 3, Next(4) returns 2 items, sets the count to 2 and
            // answers S_FALSE.
            rgelt[n] = (*m_items)[m_pos];
            add_ref(rgelt[n]);
        }
        if (pceltFetched) *pceltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    STDMETHOD(Skip)(ULONG celt) override {
        const std::size_t left = m_items->size() - m_pos;
        // Stops at the end instead of running past it, which also keeps the subtraction above from
        // wrapping. With 5 items and the position at 3, Skip(4) moves to 5 and answers S_FALSE.
        m_pos += celt < left ? celt : left;
        return celt <= left ? S_OK : S_FALSE;
    }
    STDMETHOD(Reset)() override {
        m_pos = 0;
        return S_OK;
    }
    STDMETHOD(Clone)(IEnum** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        // The copy shares the same list, so no item gets a further reference. Only the position is
        // its own, and it starts where this enumerator stands.
        auto* copy = new (std::nothrow) _AtlSnapshotEnum(m_items);
        *ppEnum = copy;
        if (!copy) return E_OUTOFMEMORY;
        copy->m_pos = m_pos;
        return S_OK;
    }

    // Items taken with a reference each, released with the last enumerator.
    static std::shared_ptr<const std::vector<Item>> hold(std::vector<Item> items) {
        // References are taken before the list is shared, and the deleter gives them back when the
        // last enumerator lets go. The caller must make sure the items are alive at this moment;
        // EnumConnections does so by holding the object lock.
        for (Item& item : items) add_ref(item);
        return std::shared_ptr<const std::vector<Item>>(new std::vector<Item>(std::move(items)),
                                                        [](const std::vector<Item>* held) {
                                                            for (const Item& item : *held) release(item);
                                                            delete held;
                                                        });
    }

private:
    // Private, so that the object can only go through Release, which also balances the lock taken
    // in the constructor.
    ~_AtlSnapshotEnum() { _AtlModuleUnlock(); }
    static void add_ref(const CONNECTDATA& item) { item.pUnk->AddRef(); }
    static void add_ref(IConnectionPoint* item) { item->AddRef(); }
    static void release(const CONNECTDATA& item) { item.pUnk->Release(); }
    static void release(IConnectionPoint* item) { item->Release(); }

    // Starts at one: the code that creates an enumerator stores the new pointer in its result
    // without an AddRef.
    std::atomic<ULONG> m_refs{1};
    std::shared_ptr<const std::vector<Item>> m_items;
    std::size_t m_pos = 0;
};
using _AtlEnumConnections = _AtlSnapshotEnum<IEnumConnections, &IID_IEnumConnections, CONNECTDATA>;
using _AtlEnumConnectionPoints = _AtlSnapshotEnum<IEnumConnectionPoints, &IID_IEnumConnectionPoints, IConnectionPoint*>;

// The sinks of one connection point. A sink keeps its position until it is unadvised (the
// position is then empty and may take a later sink); cookies are never given twice.
class CComDynamicUnkArray {
public:
    CComDynamicUnkArray() = default;
    CComDynamicUnkArray(const CComDynamicUnkArray&) = delete;
    CComDynamicUnkArray& operator=(const CComDynamicUnkArray&) = delete;

    // Counts positions, including empty ones, and is therefore not the number of connected sinks.
    int GetSize() const noexcept { return static_cast<int>(m_slots.size()); }
    // The sink at a position, or null for an empty position or one beyond the list.
    IUnknown* GetAt(int i) const noexcept {
        return i >= 0 && i < GetSize() ? m_slots[static_cast<std::size_t>(i)].pUnk : nullptr;
    }
    // Keeps `p` (its reference passes to the list); 0 when no cookie is left.
    DWORD Add(IUnknown* p) {
        // The counter starts at 1 and wraps to 0 after 4294967295. From then on every call is
        // refused, because going on would hand out old cookies again. Zero can serve as the
        // failure value since it is never given to a sink.
        if (m_nextCookie == 0) return 0;
        const DWORD cookie = m_nextCookie++;
        // An empty position is filled before the list grows. After sinks 1, 2, 3 and the removal
        // of 2, the next sink takes the middle position, but with cookie 4.
        for (CONNECTDATA& slot : m_slots) {
            if (!slot.pUnk) {
                slot = {p, cookie};
                return cookie;
            }
        }
        m_slots.push_back({p, cookie});
        return cookie;
    }
    // The sink of `cookie`, taken out of the list with its reference, or null.
    IUnknown* Remove(DWORD cookie) noexcept {
        for (CONNECTDATA& slot : m_slots) {
            // The test for a sink matters as well as the cookie: empty positions have cookie 0,
            // and Remove(0) would otherwise match one of them.
            if (slot.pUnk && slot.dwCookie == cookie) {
                IUnknown* p = slot.pUnk;
                // The position is emptied and not erased. Erasing would shift the later sinks
                // down, and a FireEvent in progress, which goes by index, would skip one.
                slot = {nullptr, 0};
                return p;
            }
        }
        return nullptr;
    }
    // The pointers returned carry no references of their own. The caller must hold the object lock
    // until it has added them, or an Unadvise in between could destroy a sink.
    std::vector<CONNECTDATA> Connections() const {
        std::vector<CONNECTDATA> live;
        for (const CONNECTDATA& slot : m_slots)
            if (slot.pUnk) live.push_back(slot);
        return live;
    }
    // Hands every reference to the caller, who must release them. The list is empty afterwards.
    std::vector<IUnknown*> TakeAll() noexcept {
        std::vector<IUnknown*> all;
        for (CONNECTDATA& slot : m_slots)
            if (slot.pUnk) all.push_back(slot.pUnk);
        m_slots.clear();
        return all;
    }

private:
    std::vector<CONNECTDATA> m_slots;
    DWORD m_nextCookie = 1;
};

// The connection point of T for the outgoing interface *piid. T has a COM map (its
// IUnknown holds the point's references) and the object lock (Lock, Unlock) that guards the list.
template <class T, const IID* piid, class CDV = CComDynamicUnkArray>
class IConnectionPointImpl {
public:
    IConnectionPoint* GetConnectionPoint() noexcept { return &m_point; }

    // Raises `dispid` on every sink with rgvarg (cArgs arguments in IDispatch order: the last
    // one first).
    HRESULT FireEvent(DISPID dispid, VARIANT* rgvarg, UINT cArgs) {
        T* pThis = static_cast<T*>(this);
        pThis->Lock();
        // Sinks added during the event beyond this count wait for the next one. A sink that is put
        // into an empty position not yet reached is still called.
        const int count = m_vec.GetSize();
        pThis->Unlock();
        HRESULT outcome = S_OK;
        for (int i = 0; i < count; ++i) {
            pThis->Lock();
            // GetAt returns a plain pointer and the CComPtr adds the reference while the lock is
            // held. After that an Unadvise from another thread can drop the list's reference
            // without destroying the sink during the call.
            CComPtr<IUnknown> sink = m_vec.GetAt(i);
            pThis->Unlock();
            if (!sink) continue;
            VARIANT result;
            // Sinks may clear the result before writing to it, as IDispEventImpl does, so it must
            // be a valid empty VARIANT before each call.
            VariantInit(&result);
            DISPPARAMS params{rgvarg, nullptr, cArgs, 0};
            // The sink answered *piid, a dispinterface: its pointer is an IDispatch.
            auto* target = reinterpret_cast<IDispatch*>(sink.p);
            const HRESULT hr = target->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                              &result, nullptr, nullptr);
            // The 32-bit types share storage in the VARIANT, so lVal reads any of them. Each round
            // overwrites the outcome: if the first sink fails and the second answers VT_ERROR with
            // S_OK, the event returns S_OK. A sink that leaves the result empty counts with its
            // Invoke return value.
            switch (result.vt) {
            case VT_ERROR:
            case VT_I4:
            case VT_UI4:
            case VT_INT:
            case VT_UINT:
            case VT_HRESULT: outcome = FAILED(hr) ? hr : static_cast<HRESULT>(result.lVal); break;
            default: outcome = hr;
            }
            VariantClear(&result);
        }
        return outcome;
    }
    // The same with the arguments in declared order.
    HRESULT Fire(DISPID dispid, std::initializer_list<CComVariant> args) {
        // Lets an array of CComVariant be passed as an array of VARIANT. An additional member in
        // CComVariant would shift every element after the first, and this check would stop the
        // build.
        static_assert(sizeof(CComVariant) == sizeof(VARIANT));
        // The elements of an initializer list are const, so they are copied before being
        // reordered. Fire(id, {a, b}) passes b at index 0 and a at index 1; the copies are
        // released when the call returns.
        std::vector<CComVariant> reversed(args.begin(), args.end());
        std::reverse(reversed.begin(), reversed.end());
        return FireEvent(dispid, reversed.data(), static_cast<UINT>(reversed.size()));
    }

    CDV m_vec;

protected:
    IConnectionPointImpl() = default;
    ~IConnectionPointImpl() {
        // No lock is taken: the point holds its clients' references on the object, so nobody
        // should still be using the list once the destructor runs.
        for (IUnknown* sink : m_vec.TakeAll()) sink->Release();
    }
    IConnectionPointImpl(const IConnectionPointImpl&) = delete;
    IConnectionPointImpl& operator=(const IConnectionPointImpl&) = delete;

private:
    // The interface clients see as the connection point. It is a member of the object and has no
    // count of its own, so a client that keeps only the connection point keeps the entire object
    // alive.
    class Point : public IConnectionPoint {
    public:
        explicit Point(IConnectionPointImpl* owner) : m_owner(owner) {}
        STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
            if (!ppv) return E_POINTER;
            *ppv = nullptr;
            // The point answers just for itself. The object's other interfaces are reached through
            // GetConnectionPointContainer, not by a query here.
            if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
            *ppv = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        STDMETHOD_(ULONG, AddRef)() override { return self()->GetUnknown()->AddRef(); }
        STDMETHOD_(ULONG, Release)() override { return self()->GetUnknown()->Release(); }
        STDMETHOD(GetConnectionInterface)(IID* pIID) override {
            if (!pIID) return E_POINTER;
            *pIID = *piid;
            return S_OK;
        }
        STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) override {
            if (!ppCPC) return E_POINTER;
            *ppCPC = nullptr;
            return self()->GetUnknown()->QueryInterface(IID_IConnectionPointContainer,
                                                        reinterpret_cast<void**>(ppCPC));
        }
        STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override {
            if (pdwCookie) *pdwCookie = 0;
            if (!pUnkSink || !pdwCookie) return E_POINTER;
            IUnknown* sink = nullptr;
            // The query runs before the lock is taken, because it is foreign code that may call
            // back into the object. Asking for *piid here is also what allows FireEvent to treat
            // the stored pointer as that interface later.
            if (FAILED(pUnkSink->QueryInterface(*piid, reinterpret_cast<void**>(&sink))) || !sink)
                return CONNECT_E_CANNOTCONNECT;
            T* pThis = self();
            pThis->Lock();
            // The reference from the query passes to the list and is released in Unadvise or in
            // the owner's destructor. When no cookie is left the list has not taken it, so it is
            // released below.
            const DWORD cookie = m_owner->m_vec.Add(sink);
            pThis->Unlock();
            if (!cookie) {
                sink->Release();
                return CONNECT_E_ADVISELIMIT;
            }
            *pdwCookie = cookie;
            return S_OK;
        }
        STDMETHOD(Unadvise)(DWORD dwCookie) override {
            T* pThis = self();
            pThis->Lock();
            IUnknown* sink = m_owner->m_vec.Remove(dwCookie);
            pThis->Unlock();
            if (!sink) return CONNECT_E_NOCONNECTION;
            sink->Release();  // outside the lock: the sink may go and call back
            return S_OK;
        }
        STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) override {
            if (!ppEnum) return E_POINTER;
            *ppEnum = nullptr;
            T* pThis = self();
            pThis->Lock();
            // Copying the list and adding the references form one step under the lock. The
            // enumerator then works on this snapshot, and later Advise or Unadvise calls do not
            // change what it returns.
            auto held = _AtlEnumConnections::hold(m_owner->m_vec.Connections());
            pThis->Unlock();
            auto* e = new (std::nothrow) _AtlEnumConnections(std::move(held));
            if (!e) return E_OUTOFMEMORY;
            *ppEnum = e;
            return S_OK;
        }

    private:
        T* self() const noexcept { return static_cast<T*>(m_owner); }
        IConnectionPointImpl* m_owner;
    };

    Point m_point{this};
};

// One row of a connection point map. Here a null piid ends the list, whereas interface maps end at
// a null cast.
struct _ATL_CONNMAP_ENTRY {
    const IID* piid;
    IConnectionPoint* (*point)(void* self);
};

// Goes from void pointer to C and then to the base for this particular identifier, which picks the
// right point when a class has several. It names that base with the default CDV, so a map entry
// needs a point declared with the default list type.
template <class C, const IID* piid>
IConnectionPoint* _AtlConnectionPointOf(void* self) {
    return static_cast<IConnectionPointImpl<C, piid>*>(static_cast<C*>(self))->GetConnectionPoint();
}

template <class T>
class ATL_NO_VTABLE IConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<IConnectionPoint*> points;
        for (const _ATL_CONNMAP_ENTRY* e = T::GetConnMap(nullptr); e->piid; ++e)
            points.push_back(e->point(static_cast<T*>(this)));
        // hold calls AddRef on each point, and that goes to the object's own count. An enumerator
        // therefore keeps the object alive until it is released.
        auto* en = new (std::nothrow) _AtlEnumConnectionPoints(_AtlEnumConnectionPoints::hold(std::move(points)));
        if (!en) return E_OUTOFMEMORY;
        *ppEnum = en;
        return S_OK;
    }
    STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) override {
        if (!ppCP) return E_POINTER;
        *ppCP = nullptr;
        for (const _ATL_CONNMAP_ENTRY* e = T::GetConnMap(nullptr); e->piid; ++e) {
            if (*e->piid == riid) {
                IConnectionPoint* point = e->point(static_cast<T*>(this));
                point->AddRef();
                *ppCP = point;
                return S_OK;
            }
        }
        return CONNECT_E_NOCONNECTION;
    }

protected:
    ~IConnectionPointContainerImpl() = default;
};

}  // namespace ATL

// The class must list its points here as well as derive from them: FindConnectionPoint and
// EnumConnectionPoints look only at this map.
#define BEGIN_CONNECTION_POINT_MAP(x)                                         \
    using _atl_conn_classtype = x;                                            \
    static const ::ATL::_ATL_CONNMAP_ENTRY* GetConnMap(int* pnEntries) {      \
        static const ::ATL::_ATL_CONNMAP_ENTRY _entries[] = {
#define CONNECTION_POINT_ENTRY(iid) {&iid, &::ATL::_AtlConnectionPointOf<_atl_conn_classtype, &iid>},
// Ends the table with the null row the searches stop at. The count given through pnEntries leaves
// that row out, so a map with two points reports 2.
#define END_CONNECTION_POINT_MAP()                                                          \
    {nullptr, nullptr}                                                                      \
    }                                                                                       \
    ;                                                                                       \
    if (pnEntries) *pnEntries = static_cast<int>(sizeof(_entries) / sizeof(_entries[0])) - 1; \
    return _entries;                                                                        \
    }

namespace ATL {

inline HRESULT AtlAdvise(IUnknown* pUnkCP, IUnknown* pUnk, const IID& iid, LPDWORD pdw) {
    if (!pUnkCP || !pdw) return E_INVALIDARG;
    CComPtr<IConnectionPointContainer> container;
    HRESULT hr = pUnkCP->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(hr)) return hr;
    CComPtr<IConnectionPoint> point;
    hr = container->FindConnectionPoint(iid, &point);
    if (FAILED(hr)) return hr;
    // The container and point pointers are released on return. The connection does not depend on
    // them; the cookie in *pdw is all that is needed to end it later.
    return point->Advise(pUnk, pdw);
}

// iid must be the one used for the advise, because each point numbers its connections separately.
// Cookie 1 of one point says nothing about cookie 1 of another.
inline HRESULT AtlUnadvise(IUnknown* pUnkCP, const IID& iid, DWORD dw) {
    if (!pUnkCP) return E_INVALIDARG;
    CComPtr<IConnectionPointContainer> container;
    HRESULT hr = pUnkCP->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(hr)) return hr;
    CComPtr<IConnectionPoint> point;
    hr = container->FindConnectionPoint(iid, &point);
    if (FAILED(hr)) return hr;
    return point->Unadvise(dw);
}

// --- Event sinks ----------------------------------------------------------------------------------

template <class T>
struct _ATL_EVENT_ENTRY {
    UINT nControlID;
    const IID* piid;
    DISPID dispid;
    HRESULT (*stub)(T* self, VARIANT* args, UINT count);  // null ends the map
};

// One argument of a handler: the VARIANT type it needs and its value.
template <class A>
struct _AtlSinkArg {
    using Traits = soundry::com::typelib::detail::Arg<A>;
    static_assert(Traits::supported, "a handler parameter has no automation type");
    static constexpr VARTYPE vt = Traits::vt;
    // By-reference parameters are stored as an untyped pointer in the VARIANT and are cast to the
    // handler's pointer type. The other types are read from the field their trait names. The stub
    // has compared the types before this runs.
    static A get(VARIANT& v) {
        if constexpr (std::is_pointer_v<A> && !Traits::by_value) return static_cast<A>(v.byref);
        else return Traits::field(v);
    }
};

// Left without a body on purpose of matching: only the specialization below exists, so a handler
// that is not a plain member function returning HRESULT does not compile.
template <class T, class F, F f>
struct _AtlSinkStubOf;
// C can be a base of T, since a pointer to an inherited handler has the type of the class that
// declares it.
template <class T, class C, class... A, HRESULT (C::*f)(A...)>
struct _AtlSinkStubOf<T, HRESULT (C::*)(A...), f> {
    static HRESULT call(T* self, VARIANT* args, UINT count) { return invoke(self, args, count, std::index_sequence_for<A...>{}); }
    // Expands to one call with the arguments in declared order. For a handler without parameters
    // the type test is an empty fold, which is true, and only the count is compared.
    template <std::size_t... I>
    static HRESULT invoke(T* self, VARIANT* args, UINT count, std::index_sequence<I...>) {
        if (count != sizeof...(A)) return DISP_E_BADPARAMCOUNT;
        // The arguments already have the declared types; a handler declared otherwise cannot take them.
        if (!((_AtlSinkArg<A>::vt == VT_VARIANT || args[I].vt == _AtlSinkArg<A>::vt) && ...)) return DISP_E_TYPEMISMATCH;
        // The arguments are lent: they belong to the array in Invoke and are cleared after the
        // handler returns. A handler that keeps an interface or a string must take its own
        // reference or copy.
        return (static_cast<C*>(self)->*f)(_AtlSinkArg<A>::get(args[I])...);
    }
};
template <class T, auto f>
using _AtlSinkStub = _AtlSinkStubOf<T, decltype(f), f>;

// Marks a sink that is not connected. Zero is not used for this, and the value must be tested
// before a cookie is passed on.
inline constexpr DWORD _AtlNotAdvised = 0xFEFEFEFE;

// The event sink of T for the dispinterface *pdiid of the registered library (plibid,
// wMajor.wMinor), dispatching to T's sink map entries of control nID.
template <UINT nID, class T, const IID* pdiid, const GUID* plibid, WORD wMajor, WORD wMinor>
class ATL_NO_VTABLE IDispEventImpl : public IDispatch {
public:
    // As a plain member of an object the sink counts no references; held by a COM object
    // (CComObject<T>) it is that object's.
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override { return _InternalQueryInterface(iid, ppv); }
    // The fixed counts mean that connected sources do not keep the sink alive. If it is a plain
    // member, its owner has to unadvise before the sink is destroyed, or the source is left
    // calling a dead object.
    STDMETHOD_(ULONG, AddRef)() override { return 1; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    HRESULT _InternalQueryInterface(REFIID iid, void** ppv) {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != *pdiid) return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        static_cast<IDispatch*>(this)->AddRef();
        return S_OK;
    }
    IUnknown* GetUnknown() { return static_cast<IDispatch*>(this); }

    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 0;
        return E_NOTIMPL;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo** pptinfo) override {
        if (pptinfo) *pptinfo = nullptr;
        return E_NOTIMPL;
    }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID dispidMember, REFIID riid, LCID, WORD, DISPPARAMS* pdispparams, VARIANT* pvarResult,
                      EXCEPINFO*, UINT* puArgErr) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        // The search compares control, interface and event id, because one map serves all the
        // IDispEventImpl bases of a class and event ids may repeat between them.
        const _ATL_EVENT_ENTRY<T>* entry = T::_GetSinkMap();
        while (entry->stub && !(entry->nControlID == nID && *entry->piid == *pdiid && entry->dispid == dispidMember))
            ++entry;
        // Comes before the arguments and the type library are looked at, so events nobody handles
        // succeed even when the library is not registered.
        if (!entry->stub) return S_OK;
        if (!pdispparams) return E_POINTER;

        ITypeInfo* info = nullptr;
        HRESULT hr = m_tih.Get(&info);
        if (FAILED(hr)) return hr;
        std::vector<VARTYPE> types;
        // The declared types are read on each event that has a handler; only the type information
        // itself is kept between calls.
        if (FAILED(hr = param_types(info, dispidMember, types))) return hr;
        if (pdispparams->cNamedArgs) return DISP_E_NONAMEDARGS;
        const UINT count = pdispparams->cArgs;
        if (count != types.size()) return DISP_E_BADPARAMCOUNT;
        if (count && !pdispparams->rgvarg) return E_POINTER;

        std::vector<CComVariant> args(count);
        for (UINT i = 0; i < count; ++i) {
            // IDispatch passes arguments last first, and this turns them round. With 3 arguments,
            // i = 0 reads rgvarg[2] and i = 2 reads rgvarg[0].
            VARIANT* in = &pdispparams->rgvarg[count - 1 - i];
            const VARTYPE want = types[i];
            if (want & VT_BYREF) {
                // A by-reference argument is not converted: the handler writes through the
                // sender's pointer, and a converted copy would swallow what it writes. The type
                // must match exactly, for example VT_BYREF | VT_I4, and the pointer must not be
                // null.
                hr = in->vt == want && in->byref ? S_OK : DISP_E_TYPEMISMATCH;
                if (SUCCEEDED(hr)) {
                    args[i].vt = want;
                    args[i].byref = in->byref;
                }
            } else if (want == VT_VARIANT) {
                // The parameter takes any type, so the value is copied as it is. A VARIANT passed
                // by reference is resolved first, and the handler receives the value itself.
                hr = VariantCopyInd(&args[i], in);
            } else {
                // Converts where a conversion exists, so a sender may pass VT_I2 or the text 12
                // for a VT_I4 parameter. The result is a copy held in args, and the sender's
                // VARIANT is unchanged.
                hr = VariantChangeType(&args[i], in, 0, want);
            }
            if (FAILED(hr)) {
                // Reported as an index into rgvarg and not in declared order: if the first of 3
                // arguments fails, the caller gets 2.
                if (puArgErr) *puArgErr = count - 1 - i;
                return DISP_E_TYPEMISMATCH;
            }
        }
        hr = entry->stub(static_cast<T*>(this), args.data(), count);
        // Besides the return value, the handler's HRESULT goes to the result as an error code,
        // where FireEvent reads it. Without a result pointer only the return value carries it.
        if (pvarResult) {
            VariantClear(pvarResult);
            pvarResult->vt = VT_ERROR;
            pvarResult->scode = hr;
        }
        return hr;
    }

    HRESULT DispEventAdvise(IUnknown* pUnk, const IID* piid = pdiid) {
        if (!pUnk || !piid) return E_INVALIDARG;
        // One sink object keeps one cookie. A second advise would overwrite the first, which could
        // then no longer be ended.
        if (m_dwEventCookie != _AtlNotAdvised) return E_UNEXPECTED;  // advised already
        DWORD cookie = 0;
        const HRESULT hr = AtlAdvise(pUnk, static_cast<IDispatch*>(this), *piid, &cookie);
        // Stored only on success, so a sink whose advise failed can simply try again.
        if (SUCCEEDED(hr)) m_dwEventCookie = cookie;
        return hr;
    }
    HRESULT DispEventUnadvise(IUnknown* pUnk, const IID* piid = pdiid) {
        if (!pUnk || !piid) return E_INVALIDARG;
        if (m_dwEventCookie == _AtlNotAdvised) return CONNECT_E_NOCONNECTION;
        const HRESULT hr = AtlUnadvise(pUnk, *piid, m_dwEventCookie);
        // On failure the cookie is kept and the sink still counts as connected, so the call can be
        // repeated. Both pUnk and piid must be the ones used for the advise.
        if (SUCCEEDED(hr)) m_dwEventCookie = _AtlNotAdvised;
        return hr;
    }

    DWORD m_dwEventCookie = _AtlNotAdvised;

protected:
    IDispEventImpl() = default;
    ~IDispEventImpl() = default;

private:
    // The declared VARIANT types of the event's parameters, in declared order.
    static HRESULT param_types(ITypeInfo* info, DISPID dispid, std::vector<VARTYPE>& types) {
        TYPEATTR* attr = nullptr;
        HRESULT hr = info->GetTypeAttr(&attr);
        if (FAILED(hr)) return hr;
        // The attribute block belongs to the type information and is given back on the next line,
        // so the one value needed is copied out first.
        const WORD functions = attr->cFuncs;
        info->ReleaseTypeAttr(attr);
        for (UINT f = 0; f < functions; ++f) {
            FUNCDESC* desc = nullptr;
            // A description that cannot be read is skipped, not treated as an error, since the
            // event being looked for may be a later one.
            if (FAILED(info->GetFuncDesc(f, &desc))) continue;
            if (desc->memid == dispid) {
                hr = S_OK;
                for (SHORT p = 0; p < desc->cParams && SUCCEEDED(hr); ++p) {
                    const TYPEDESC& t = desc->lprgelemdescParam[p].tdesc;
                    // One level of pointer becomes the by-reference form of its target: a pointer
                    // to VT_I4 gives 0x4000 | 3 = 0x4003. A bare pointer, a user-defined type or
                    // an array has no single VARIANT type to convert to, so the event is refused.
                    if (t.vt == VT_PTR && t.lptdesc) types.push_back(static_cast<VARTYPE>(VT_BYREF | t.lptdesc->vt));
                    else if (t.vt == VT_PTR || t.vt == VT_USERDEFINED || t.vt == VT_SAFEARRAY) hr = DISP_E_BADVARTYPE;
                    else types.push_back(t.vt);
                }
                // Released on both the success and the error path, after the last use of the
                // parameter list it owns.
                info->ReleaseFuncDesc(desc);
                return hr;
            }
            info->ReleaseFuncDesc(desc);
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    CComTypeInfoHolder m_tih{plibid, pdiid, wMajor, wMinor};
};

}  // namespace ATL

// Opens the table of handlers for the class x. The entries are typed by x, so a map must name the
// class that is also given as T to IDispEventImpl, whose Invoke reads the map through T.
#define BEGIN_SINK_MAP(x)                                                       \
    using _atl_event_classtype = x;                                             \
    static const ::ATL::_ATL_EVENT_ENTRY<x>* _GetSinkMap() {                    \
        static const ::ATL::_ATL_EVENT_ENTRY<x> _map[] = {
// The handler's address is a template argument, so each entry gets its own stub that knows the
// handler's parameter types. id must equal the nID of the base that receives the event, otherwise
// the entry is never matched.
#define SINK_ENTRY_EX(id, iid, dispid, fn) \
    {id, &iid, dispid, &::ATL::_AtlSinkStub<_atl_event_classtype, &_atl_event_classtype::fn>::call},
// The row with the null stub ends the search in Invoke; the other fields of that row are not
// looked at.
#define END_SINK_MAP()         \
    {0, nullptr, 0, nullptr} \
    }                          \
    ;                          \
    return _map;               \
    }

