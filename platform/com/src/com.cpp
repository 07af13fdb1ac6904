/*
 * Implements the COM runtime calls that serve one process: counting apartments per thread, finding
 * and creating classes, task memory and BSTRs. A request for a class checks that the thread may
 * create, then looks among the class objects registered by running code, then in the table of
 * creators, and last in the registry for a library to load. The class table, the running table and
 * the security state each have their own mutex; creators, QueryInterface and Release are called
 * outside those locks. A thread enters an apartment before it creates, unless another thread is in
 * the multithreaded one.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "com/com.h"
#include "win32/fault.h"
#include "win32/guid.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/unicode.h"

namespace win32::com {
namespace {

// --- Apartments ----------------------------------------------------------------------------

struct Apartment {
    unsigned count = 0;   // successful CoInitialize(Ex) calls not yet undone
    DWORD model = 0;
};
thread_local Apartment t_apartment;
std::atomic<int> g_mta_threads{0};  // threads in the multithreaded apartment

// A thread that never initialised COM may still create while some other thread is in the
// multithreaded apartment, so the answer can change when that thread leaves.
bool may_create() { return t_apartment.count > 0 || g_mta_threads.load() > 0; }

// --- Class table ---------------------------------------------------------------------------

struct GuidLess {
    // Byte order, not numeric order of the fields: the map needs only a consistent order, and a
    // GUID has no padding bytes that could upset it.
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

struct ClassTable {
    std::mutex lock;
    std::map<GUID, Creator, GuidLess> classes;
};

ClassTable& table() {
    // Never destroyed, so code that runs during static destruction can still reach the table.
    // running() and security() do the same.
    static auto* t = new ClassTable;
    return *t;
}

bool find_class(REFCLSID clsid, Creator& out) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    auto it = t.classes.find(clsid);
    if (it == t.classes.end()) return false;
    // Copied out so that the creator runs after the lock is gone: it may itself register or create
    // classes, and the mutex is not recursive.
    out = it->second;
    return true;
}

// --- Class objects of the running process ----------------------------------------------------

struct RunningClass {
    GUID clsid;
    // The table owns one reference, taken by CoRegisterClassObject and given up by
    // CoRevokeClassObject.
    IUnknown* object;
    DWORD context;
};

struct RunningTable {
    std::mutex lock;
    std::map<DWORD, RunningClass> classes;  // by cookie, in registration order
    DWORD next_cookie = 1;
};

RunningTable& running() {
    static auto* t = new RunningTable;
    return *t;
}

// The class object registered for `clsid` in one of the contexts asked for, with a reference.
IUnknown* find_running(REFCLSID clsid, DWORD context) {
    auto& t = running();
    std::lock_guard lock(t.lock);
    // Several entries may share a clsid; the lowest cookie whose context has a bit in common with
    // the request wins.
    for (auto& [cookie, entry] : t.classes) {
        if (entry.clsid == clsid && (entry.context & context)) {
            // Taken under the lock, or a concurrent revoke could drop the last reference before
            // the caller has its own.
            entry.object->AddRef();
            return entry.object;
        }
    }
    return nullptr;
}

struct Security {
    std::mutex lock;
    bool initialized = false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
};
Security& security() {
    static auto* s = new Security;
    return *s;
}

// The class object of an in-process server registered under HKCR\CLSID\{clsid}.
HRESULT server_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
    const std::u16string key = u"CLSID\\" + guid_to_string(clsid) + u"\\InprocServer32";
    WCHAR path[1024];
    DWORD cb = sizeof path;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, path,
                     &cb) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    // The path is a Windows path or a host path. Libraries stay loaded for the process's life,
    // as CoFreeUnusedLibraries is never called.
    HMODULE module = LoadLibraryW(path);
    if (!module) return CO_E_ERRORINDLL;
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    auto entry = reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject"));
    if (!entry) return CO_E_ERRORINDLL;
    return entry(clsid, riid, ppv);
}

}  // namespace

// Hands out the pointer given to CoInitializeSecurity, not a copy, so that descriptor has to stay
// alive. A null descriptor may have been set on purpose; `initialized` tells that from no call at
// all.
PSECURITY_DESCRIPTOR process_security(bool* initialized) {
    auto& s = security();
    std::lock_guard lock(s.lock);
    if (initialized) *initialized = s.initialized;
    return s.descriptor;
}

void register_class(REFCLSID clsid, Creator creator) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    t.classes[clsid] = std::move(creator);
}

void unregister_class(REFCLSID clsid) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    t.classes.erase(clsid);
}

}  // namespace win32::com

using namespace win32::com;

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit) {
    if (auto e = win32::fault::check("CoInitializeEx")) return static_cast<HRESULT>(*e);
    // COINIT_MULTITHREADED is 0, so this one bit tells the two models apart; other flags are
    // ignored.
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    Apartment& a = t_apartment;
    if (a.count > 0) {
        // Not counted, so the caller must not match this failure with CoUninitialize; the S_FALSE
        // below is counted and needs one.
        if (a.model != model) return RPC_E_CHANGED_MODE;
        ++a.count;
        return S_FALSE;
    }
    a.count = 1;
    a.model = model;
    if (model == COINIT_MULTITHREADED) ++g_mta_threads;
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize() {
    Apartment& a = t_apartment;
    // Surplus calls are ignored; otherwise the unsigned count would wrap and the thread would seem
    // initialised.
    if (a.count == 0) return;
    // Only the last matching call leaves the apartment: after two successful initialisations the
    // count goes 2, 1, 0, and g_mta_threads drops at 0.
    if (--a.count == 0 && a.model == COINIT_MULTITHREADED) --g_mta_threads;
}

HRESULT WINAPI OleInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI OleUninitialize() { CoUninitialize(); }

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
    if (auto e = win32::fault::check("CoGetClassObject")) return static_cast<HRESULT>(*e);
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!may_create()) return CO_E_NOTINITIALIZED;
    if (IUnknown* object = find_running(rclsid, dwClsContext)) {
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    Creator creator;
    if (find_class(rclsid, creator)) {
        // A class of the table: its factory is a small object around the creator.
        class Factory : public Object<IClassFactory> {
        public:
            explicit Factory(Creator c) : creator_(std::move(c)) {}
            HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
                if (!out) return E_POINTER;
                *out = nullptr;
                return creator_(outer, iid, out);
            }
            HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

        private:
            void* query(REFIID iid) override {
                return iid == IID_IClassFactory ? static_cast<IClassFactory*>(this) : nullptr;
            }
            Creator creator_;
        };
        auto* factory = new Factory(std::move(creator));
        const HRESULT hr = factory->QueryInterface(riid, ppv);
        // Drops the reference held here: on success the caller's remains, and if riid was refused
        // the factory goes away.
        factory->Release();
        return hr;
    }
    return server_class_object(rclsid, riid, ppv);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (auto e = win32::fault::check("CoCreateInstance")) return static_cast<HRESULT>(*e);
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!(dwClsContext & CLSCTX_ALL)) return E_INVALIDARG;
    if (!may_create()) return CO_E_NOTINITIALIZED;
    IClassFactory* factory = nullptr;
    // Same search order as CoGetClassObject, but a creator from the table is called directly,
    // without a factory around it. What is left for CoGetClassObject is normally a server in the
    // registry.
    if (IUnknown* object = find_running(rclsid, dwClsContext)) {
        HRESULT hr = object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
        object->Release();
        if (FAILED(hr)) return hr;
        hr = factory->CreateInstance(pUnkOuter, riid, ppv);
        factory->Release();
        return hr;
    }
    Creator creator;
    if (find_class(rclsid, creator)) return creator(pUnkOuter, riid, ppv);
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

HRESULT WINAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                     LPDWORD lpdwRegister) {
    if (auto e = win32::fault::check("CoRegisterClassObject")) return static_cast<HRESULT>(*e);
    if (!lpdwRegister) return E_POINTER;
    *lpdwRegister = 0;
    if (!pUnk) return E_INVALIDARG;
    // Only these two bits are stored. CLSCTX_INPROC_SERVER with CLSCTX_INPROC_HANDLER passes and
    // is kept as the server bit alone; the handler bit by itself leaves 0 and is refused, as is a
    // mask that also names a remote server.
    const DWORD context = dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER);
    // Only what this process can serve: its own callers, each using the one object.
    if (!context || (dwClsContext & ~context & ~CLSCTX_INPROC_HANDLER) || flags != REGCLS_MULTIPLEUSE)
        return E_INVALIDARG;
    auto& t = running();
    std::lock_guard lock(t.lock);
    pUnk->AddRef();
    // Cookies start at 1, so the 0 left in the out parameter on failure means no registration.
    const DWORD cookie = t.next_cookie++;
    t.classes[cookie] = {rclsid, pUnk, context};
    *lpdwRegister = cookie;
    return S_OK;
}

HRESULT WINAPI CoRevokeClassObject(DWORD dwRegister) {
    IUnknown* object = nullptr;
    {
        auto& t = running();
        std::lock_guard lock(t.lock);
        auto it = t.classes.find(dwRegister);
        if (it == t.classes.end()) return E_INVALIDARG;
        object = it->second.object;
        t.classes.erase(it);
    }
    object->Release();  // outside the lock: the object may go and call COM
    return S_OK;
}

HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD,
                                    DWORD, void*, DWORD, void*) {
    if (auto e = win32::fault::check("CoInitializeSecurity")) return static_cast<HRESULT>(*e);
    auto& s = security();
    std::lock_guard lock(s.lock);
    if (s.initialized) return RPC_E_TOO_LATE;
    s.initialized = true;
    s.descriptor = pSecDesc;
    return S_OK;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return std::realloc(pv, cb ? cb : 1); }
void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }

// A BSTR points just past a 32-bit byte length; the text ends with a NUL unit (plus a spare
// byte for odd byte lengths).
BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len) {
    // The limit keeps the size sum below from wrapping where SIZE_T has 32 bits. With len 3 the
    // block takes 4 + 3 + 2 + 1 = 10 bytes.
    if (len > 0x7FFFFFF0u) return nullptr;
    auto* block = static_cast<BYTE*>(std::malloc(sizeof(UINT) + len + sizeof(WCHAR) + 1));
    if (!block) return nullptr;
    std::memcpy(block, &len, sizeof len);
    BYTE* text = block + sizeof(UINT);
    if (psz) std::memcpy(text, psz, len);
    else std::memset(text, 0, len);
    std::memset(text + len, 0, sizeof(WCHAR) + 1);
    return reinterpret_cast<BSTR>(text);
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    // Checked before the multiplication, which could otherwise wrap: 0x3FFFFFF0 characters make
    // 0x7FFFFFE0 bytes, still under the limit of SysAllocStringByteLen.
    if (ui > 0x3FFFFFF0u) return nullptr;
    return SysAllocStringByteLen(reinterpret_cast<LPCSTR>(strIn), ui * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(win32::wide_length(psz)));
}

INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr) return FALSE;
    // The new string is made before the old one is freed, so psz may point into the old text, and
    // a failed allocation leaves the old string in place. A null psz frees the string and stores
    // null.
    BSTR fresh = SysAllocString(psz);
    if (psz && !fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void WINAPI SysFreeString(BSTR bstrString) {
    // The allocation begins at the length prefix, 4 bytes before the text, so a pointer from plain
    // malloc or into the middle of a string must not come here.
    if (bstrString) std::free(reinterpret_cast<BYTE*>(bstrString) - sizeof(UINT));
}

UINT WINAPI SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    UINT len;
    std::memcpy(&len, reinterpret_cast<BYTE*>(bstr) - sizeof(UINT), sizeof len);
    return len;
}

// Rounds down: a BSTR of 3 bytes has length 1.
UINT WINAPI SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / static_cast<UINT>(sizeof(OLECHAR)); }
