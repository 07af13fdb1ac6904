/*
 * Tests the COM class library by loading a sample server and by running factories, class objects
 * and event sinks inside this program. Each server test copies the module under its own name into
 * a temporary root, registers it there, and reaches the service through the device that the class
 * factory makes. Calls on the service then raise events to sinks, whose answers travel back as the
 * result of the call. Hand-written sinks show the raw dispatch behaviour, and template sinks show
 * the conversion of arguments by the registered type library. Registration has to come before
 * creation by class identifier and before calls that need the type library.
 */
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <upnphost.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "comkit/comkit_sample.h"
#include "win32/guid.h"
#include "win32/test_support.h"

namespace comkit_test {

namespace fs = std::filesystem;

// The test server reports its DllMain calls here (looked up in the program by name).
int g_kit_attaches = 0;
// Needs an unmangled, exported name, since the server finds it with GetProcAddress. Detach calls
// arrive here too and are not counted.
extern "C" __attribute__((visibility("default"))) void comkit_sample_watch(HINSTANCE, DWORD reason) {
    if (reason == DLL_PROCESS_ATTACH) ++g_kit_attaches;
}

namespace {

// {3E8A61C0-5D27-4B9A-8F3C-61D2A7B4E9F0}
constexpr CLSID kRunningClass{0x3E8A61C0, 0x5D27, 0x4B9A, {0x8F, 0x3C, 0x61, 0xD2, 0xA7, 0xB4, 0xE9, 0xF0}};
// {3E8A61C0-5D27-4B9A-8F3C-61D2A7B4E9F1}
constexpr IID IID_IProbe{0x3E8A61C0, 0x5D27, 0x4B9A, {0x8F, 0x3C, 0x61, 0xD2, 0xA7, 0xB4, 0xE9, 0xF1}};

// Reads a string value; a null name means the key's default value. A missing key, another value
// type, or text that does not fit 512 characters with its terminator gives an empty optional,
// which compares unequal to any expected text.
std::optional<std::u16string> text_value(HKEY root, const std::u16string& key, const char16_t* name = nullptr) {
    WCHAR data[512];
    DWORD size = sizeof data;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::u16string(data);
}
// Tells whether the key can be opened for reading, and closes it again so that a later
// unregistration finds no handle left from the check.
bool exists(HKEY root, const std::u16string& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// The text form of CLSID_KitSample, relative to a classes root. It has to change together with the
// identifier in the header.
const std::u16string kClassKey = u"CLSID\\{3E8A61C0-5D27-4B9A-8F3C-61D2A7B4E901}";

// A loaded copy of the test server and its exports.
struct Server {
    // Null when loading failed, and then the function pointers are null too, so check this before
    // calling through them.
    HMODULE module = nullptr;
    HRESULT (*can_unload)() = nullptr;
    HRESULT (*get_class_object)(REFCLSID, REFIID, LPVOID*) = nullptr;
    HRESULT (*register_server)() = nullptr;
    HRESULT (*unregister_server)() = nullptr;
    HRESULT (*install)(BOOL, LPCWSTR) = nullptr;
};

class Kit : public ::testing::Test {
protected:
    // As a member it exists before SetUp and outlasts TearDown, so the apartment is left while the
    // temporary root is still there.
    win32::testing::TempMachineRoot root;
    void SetUp() override {
        // The counter belongs to the whole program, and tests that ran earlier in the same process
        // have raised it.
        g_kit_attaches = 0;
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override { CoUninitialize(); }

    // A copy of the server of its own (a loaded module stays loaded for the process's life).
    Server load(const std::string& name) {
        // Each test passes a different name. Loading one file twice would hand back the module
        // already loaded, together with its lock count, cached factory and per-user switch from an
        // earlier test.
        const fs::path target = root.path() / "lib" / name;
        fs::create_directories(target.parent_path());
        fs::copy_file(SOUNDRY_COMKIT_SAMPLE, target, fs::copy_options::overwrite_existing);
        Server s;
        s.module = LoadLibraryW(win32::utf8_to_utf16(target.string()).c_str());
        if (!s.module) return s;
        s.can_unload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(s.module, "DllCanUnloadNow"));
        s.get_class_object =
            reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(GetProcAddress(s.module, "DllGetClassObject"));
        s.register_server = reinterpret_cast<HRESULT (*)()>(GetProcAddress(s.module, "DllRegisterServer"));
        s.unregister_server = reinterpret_cast<HRESULT (*)()>(GetProcAddress(s.module, "DllUnregisterServer"));
        s.install = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(s.module, "DllInstall"));
        return s;
    }
    // A registered server's service object, made by its device.
    CComPtr<IKitService> service(const std::string& name) {
        // Runs the whole path: load, register, create the device by class identifier, ask it for
        // the service. Failures are recorded without stopping, so the result may be empty and
        // callers test it first.
        Server s = load(name);
        EXPECT_EQ(s.register_server(), S_OK);
        CComPtr<IKitDevice> device;
        EXPECT_EQ(device.CoCreateInstance(CLSID_KitSample, IID_IKitDevice), S_OK);
        CComPtr<IKitService> result;
        if (device) {
            EXPECT_EQ(device->CreateService(nullptr, &result), S_OK);
        }
        return result;
    }
};

// A controlling object for aggregation tests: counts its references and hands out its inner's
// interfaces.
class Outer : public IUnknown {
public:
    // The inner object's own IUnknown, filled in by CreateInstance. It is a raw pointer carrying
    // one reference, which the test has to release by hand.
    IUnknown* inner = nullptr;
    // Starts at 1 for the test's own hold on the object.
    std::atomic<ULONG> refs{1};
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
        if (iid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        // Goes to the inner object's own unknown. The interface that comes back counts on this
        // outer object, so releasing it lowers refs here.
        return inner ? inner->QueryInterface(iid, ppv) : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
    // Does not delete at zero, because the tests keep this object on the stack.
    STDMETHOD_(ULONG, Release)() override { return --refs; }
};

// Both classes share one CLSID, so the second script meets the key the first one wrote. The checks
// tell which script's values are left under the class key, and that unregistering removes the keys
// of both.
TEST_F(Kit, RegistersBothEntriesInOrderAndUnregisters) {
    Server s = load("libkit_register.so");
    ASSERT_NE(s.module, nullptr);
    ASSERT_EQ(s.register_server(), S_OK);
    // The automatic entry's script ran after the explicit one's and replaced the class key.
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey), u"Kit Service");
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey + u"\\InprocServer32", u"ThreadingModel"), u"Both");
    // The class key was replaced, not merged, so this subkey is absent while Programmable is
    // present.
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, kClassKey + u"\\ProgID"));
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, kClassKey + u"\\Programmable"));
    WCHAR path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(s.module, path, MAX_PATH), 0u);
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, kClassKey + u"\\InprocServer32"), std::u16string(path));
    // The device's program identifiers lie outside the class key, so they outlive its replacement.
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, u"KitSample.Device.1\\CLSID"), u"{3E8A61C0-5D27-4B9A-8F3C-61D2A7B4E901}");
    EXPECT_EQ(text_value(HKEY_CLASSES_ROOT, u"KitSample.Device\\CurVer"), u"KitSample.Device.1");
    ITypeLib* library = nullptr;
    ASSERT_EQ(LoadRegTypeLib(LIBID_KitLib, 1, 0, 0, &library), S_OK);
    library->Release();

    ASSERT_EQ(s.unregister_server(), S_OK);
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"KitSample.Device.1"));
    EXPECT_FALSE(exists(HKEY_CLASSES_ROOT, u"KitSample.Device"));
    // Removing a class must take its own key and leave the shared parent, which holds the other
    // classes.
    EXPECT_TRUE(exists(HKEY_CLASSES_ROOT, u"CLSID"));
    ASSERT_EQ(LoadRegTypeLib(LIBID_KitLib, 1, 0, 0, &library), S_OK);  // the library stays registered
    library->Release();
}

// Follows the per-user switch through one loaded copy: it is set by the install command, still
// holds for a plain registration, and steers the removal as well.
TEST_F(Kit, PerUserInstallWritesTheUsersClasses) {
    Server s = load("libkit_user.so");
    // Upper case on purpose: the comparison ignores case.
    ASSERT_EQ(s.install(TRUE, u"USER"), S_OK);
    EXPECT_EQ(text_value(HKEY_CURRENT_USER, u"Software\\Classes\\" + kClassKey), u"Kit Service");
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\" + kClassKey));
    // The type library goes with the classes: to the user's, not the machine's.
    const std::u16string library_key = u"TypeLib\\" + win32::guid_to_string(LIBID_KitLib);
    EXPECT_TRUE(exists(HKEY_CURRENT_USER, u"Software\\Classes\\" + library_key + u"\\1.0"));
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\" + library_key));
    ITypeLib* library = nullptr;
    ASSERT_EQ(LoadRegTypeLib(LIBID_KitLib, 1, 0, 0, &library), S_OK);  // through the merged view
    library->Release();
    ASSERT_EQ(s.register_server(), S_OK);  // the switch stays for later registrations
    EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\" + kClassKey));
    // No command line is given here, so the removal finds the user's classes through the switch
    // set earlier.
    ASSERT_EQ(s.install(FALSE, nullptr), S_OK);
    EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Software\\Classes\\" + kClassKey));
    EXPECT_TRUE(exists(HKEY_CURRENT_USER, u"Software\\Classes\\" + library_key));  // the library stays

    // A fresh copy starts with the switch off, so a machine-wide result shows that the word did
    // not turn it on.
    Server other = load("libkit_users.so");
    ASSERT_EQ(other.install(TRUE, u"users"), S_OK);  // a longer word is not the switch
    EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\" + kClassKey));
    EXPECT_FALSE(exists(HKEY_CURRENT_USER, u"Software\\Classes\\" + kClassKey));
}

TEST_F(Kit, CreatesThroughTheClassesRootWithACachedFactoryAndCountsLocks) {
    Server s = load("libkit_create.so");
    ASSERT_EQ(s.register_server(), S_OK);
    // The explicit load attached it; creating the device below must find the same module by its
    // registered path and not attach again.
    EXPECT_EQ(g_kit_attaches, 1);
    EXPECT_EQ(s.can_unload(), S_OK);

    CComPtr<IKitDevice> device;
    ASSERT_EQ(device.CoCreateInstance(CLSID_KitSample, IID_IKitDevice, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    EXPECT_EQ(g_kit_attaches, 1);  // the module already loaded
    EXPECT_EQ(s.can_unload(), S_FALSE);
    device.Release();
    EXPECT_EQ(s.can_unload(), S_OK);

    CComPtr<IClassFactory> first, second;
    ASSERT_EQ(s.get_class_object(CLSID_KitSample, IID_IClassFactory, reinterpret_cast<void**>(&first)), S_OK);
    ASSERT_EQ(s.get_class_object(CLSID_KitSample, IID_IClassFactory, reinterpret_cast<void**>(&second)), S_OK);
    // Two requests give the same pointer, because the module keeps one factory for the entry.
    EXPECT_EQ(first.p, second.p);
    void* none = reinterpret_cast<void*>(1);
    // An interface identifier serves as a class identifier that no entry has.
    EXPECT_EQ(s.get_class_object(IID_IKitService, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(s.get_class_object(CLSID_KitSample, IID_IClassFactory, nullptr), E_POINTER);
    second.Release();

    // The first entry with the CLSID answers: the device, not the service.
    CComPtr<IKitDevice> made;
    ASSERT_EQ(first->CreateInstance(nullptr, IID_IKitDevice, reinterpret_cast<void**>(&made)), S_OK);
    CComPtr<IUnknown> service_as_device;
    EXPECT_EQ(made->QueryInterface(IID_IKitService, reinterpret_cast<void**>(&service_as_device)), E_NOINTERFACE);
    made.Release();

    EXPECT_EQ(first->CreateInstance(nullptr, IID_IKitDevice, nullptr), E_POINTER);
    // A failed query destroys the new object.
    CComPtr<IUnknown> nothing;
    // The object is built before the query, so the refusal has to destroy it as well as leave the
    // pointer null.
    EXPECT_EQ(first->CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&nothing)), E_NOINTERFACE);
    EXPECT_EQ(nothing.p, nullptr);
    EXPECT_EQ(s.can_unload(), S_FALSE);  // the factory held by the test
    first->LockServer(TRUE);
    first.Release();
    EXPECT_EQ(s.can_unload(), S_FALSE);  // the lock
    // The lock is undone through a factory, and the earlier pointer was released, so a new one is
    // fetched. One TRUE and one FALSE bring the lock back to zero.
    ASSERT_EQ(s.get_class_object(CLSID_KitSample, IID_IClassFactory, reinterpret_cast<void**>(&first)), S_OK);
    first->LockServer(FALSE);
    first.Release();
    // The cached factory does not hold the module by itself, or this could not return to S_OK.
    EXPECT_EQ(s.can_unload(), S_OK);
}

// Aggregation gives the device two sets of counts: its own unknown, held by the outer object, and
// its interfaces, which pass their counting on to the outer object.
TEST_F(Kit, AggregationAnswersTheInnerUnknownAndRefusedAggregation) {
    Server s = load("libkit_aggregate.so");
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(s.get_class_object(CLSID_KitSample, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);

    Outer outer;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    // The pointer received is the inner object's own unknown with a separate count, so the outer
    // count stays at 1.
    EXPECT_EQ(outer.refs, 1u);
    IKitDevice* device = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IKitDevice, reinterpret_cast<void**>(&device)), S_OK);
    EXPECT_EQ(outer.refs, 2u);  // the inner's interface counts on the outer object
    IUnknown* identity = nullptr;
    // A query on the inner interface is passed to the outer object, so it must give the outer
    // identity. The outer count runs 1, 2 with device, 3 with identity, then back to 2 and 1 as
    // they are released.
    ASSERT_EQ(device->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    // The service refuses an outer object.
    IKitService* service = reinterpret_cast<IKitService*>(1);
    EXPECT_EQ(device->CreateService(&outer, &service), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(service, nullptr);
    device->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_EQ(s.can_unload(), S_FALSE);
    // Drops the one reference CreateInstance gave, which destroys the device.
    EXPECT_EQ(outer.inner->Release(), 0u);
    // Cleared so that a later query on the outer object answers E_NOINTERFACE instead of using the
    // destroyed inner.
    outer.inner = nullptr;

    // An outer object may only ask for IUnknown.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IKitDevice, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    factory.Release();
    EXPECT_EQ(s.can_unload(), S_OK);
}

// --- Factories in this program ---------------------------------------------------------------------

std::atomic<int> g_probes{0};
// While true, CProbe's allocation returns null. A test that sets it has to reset it, since it is
// shared by the whole program.
bool g_refuse_memory = false;

interface IProbe : IUnknown {
    STDMETHOD_(int, Id)() PURE;

protected:
    ~IProbe() = default;
};

// A small class living in this program, with no registry script and no outer object allowed. Its
// constructor and destructor keep g_probes, so a test can tell whether a failed creation left an
// object behind.
class ATL_NO_VTABLE CProbe : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CProbe, &kRunningClass>,
                             public IProbe {
public:
    DECLARE_NO_REGISTRY()
    DECLARE_NOT_AGGREGATABLE(CProbe)
    BEGIN_COM_MAP(CProbe)
        COM_INTERFACE_ENTRY(IProbe)
    END_COM_MAP()
    CProbe() { ++g_probes; }
    ~CProbe() { --g_probes; }
    STDMETHOD_(int, Id)() override { return 7; }
    // The creator asks for memory with the nothrow form, so a shortage arrives as null and becomes
    // E_OUTOFMEMORY, not an exception.
    static void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
        return g_refuse_memory ? nullptr : ::operator new(size, tag);
    }
    // Pairs with the operator new above, whose storage comes from the global heap.
    static void operator delete(void* p) noexcept { ::operator delete(p); }
};

// Makes a factory directly, without registry or class table. The factory is given the address of
// CProbe's creator function as an untyped pointer and calls it for each CreateInstance. The
// returned pointer holds the factory's reference.
CComPtr<IClassFactory> probe_factory() {
    CComPtr<IClassFactory> factory;
    CProbe::_ClassFactoryCreatorClass::CreateInstance(reinterpret_cast<void*>(&CProbe::_CreatorClass::CreateInstance),
                                                      IID_IClassFactory, reinterpret_cast<void**>(&factory));
    return factory;
}

// This program's own module object: the server's objects never count on it, nor its on theirs.
CComModule g_program_module;

// The program and the loaded server each have a module object of the same type. If their state
// were shared, the device would raise this program's count or the probe would keep the server from
// unloading.
TEST_F(Kit, AProgramAndItsServerKeepTheirOwnModuleState) {
    Server s = load("libkit_apart.so");
    ASSERT_EQ(s.register_server(), S_OK);
    CComPtr<IKitDevice> device;
    ASSERT_EQ(device.CoCreateInstance(CLSID_KitSample, IID_IKitDevice), S_OK);
    EXPECT_EQ(g_program_module.GetLockCount(), 0);
    EXPECT_EQ(s.can_unload(), S_FALSE);
    CComPtr<IClassFactory> factory = probe_factory();
    CComPtr<IProbe> probe;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
    // The 1 is the probe alone: a factory held once adds nothing, as the return to 0 below shows
    // while the factory is still held.
    EXPECT_EQ(g_program_module.GetLockCount(), 1);
    device.Release();
    EXPECT_EQ(s.can_unload(), S_OK);
    probe.Release();
    EXPECT_EQ(g_program_module.GetLockCount(), 0);
}

// Walks through the answers of CreateInstance, checking after the failures that no probe is left
// alive.
TEST_F(Kit, FactoryResults) {
    CComPtr<IClassFactory> factory = probe_factory();
    ASSERT_TRUE(factory);
    CComPtr<IProbe> probe;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
    EXPECT_EQ(probe->Id(), 7);
    probe.Release();
    EXPECT_EQ(g_probes, 0);

    // Set for a single call and cleared at once, so the next creation gets as far as the query and
    // fails there instead.
    g_refuse_memory = true;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&probe)), E_OUTOFMEMORY);
    g_refuse_memory = false;
    // No pointer is stored on failure, so passing the probe pointer for another interface leaves
    // it empty.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IKitService, reinterpret_cast<void**>(&probe)), E_NOINTERFACE);
    EXPECT_EQ(g_probes, 0);  // destroyed
    Outer outer;
    // The probe is declared not aggregatable, so even a request for IUnknown, which aggregation
    // would allow, is refused.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&probe)), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IProbe, nullptr), E_POINTER);
    EXPECT_EQ(g_probes, 0);
}

// Puts two sources behind one class identifier, a running class object and a class table entry,
// and tells from the result which of them answered.
TEST_F(Kit, RegisteredClassObjectsComeFirstUntilRevoked) {
    CComPtr<IClassFactory> factory = probe_factory();
    // Always fails, as a marker: E_FAIL below means the class table was asked, S_OK means the
    // running object was.
    win32::com::register_class(kRunningClass, [](IUnknown*, REFIID, void**) { return E_FAIL; });
    DWORD cookie = 0;
    // Without a place for the cookie the registration could not be revoked later, so it is
    // refused.
    EXPECT_EQ(CoRegisterClassObject(kRunningClass, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, nullptr), E_POINTER);
    ASSERT_EQ(CoRegisterClassObject(kRunningClass, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);

    CComPtr<IProbe> probe;
    ASSERT_EQ(probe.CoCreateInstance(kRunningClass, IID_IProbe, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    EXPECT_EQ(probe->Id(), 7);
    CComPtr<IClassFactory> found;
    ASSERT_EQ(CoGetClassObject(kRunningClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&found)),
              S_OK);
    // The very pointer that was registered comes back, not a new factory.
    EXPECT_EQ(found.p, factory.p);
    found.Release();
    // Registered for the local server only: an in-process request goes on to the class table.
    probe.Release();
    EXPECT_EQ(probe.CoCreateInstance(kRunningClass, IID_IProbe, nullptr, CLSCTX_INPROC_SERVER), E_FAIL);

    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    // A cookie is good for one revocation.
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    // The table entry has to go as well, or the creation below would answer E_FAIL and not "not
    // registered".
    win32::com::unregister_class(kRunningClass);
    EXPECT_EQ(probe.CoCreateInstance(kRunningClass, IID_IProbe, nullptr, CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoRegisterClassObject(kRunningClass, factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie),
              E_INVALIDARG);
}

// The settings belong to the whole process and the first call fixes them. The S_OK below therefore
// depends on no earlier test in the same process having made this call.
TEST_F(Kit, SecurityIsInitialisedOnce) {
    // Static because the runtime hands this address back later. The test compares the address
    // alone and does not read the value.
    static int descriptor = 0;
    EXPECT_EQ(CoInitializeSecurity(&descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_SECURE_REFS, nullptr),
              S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
    bool initialized = false;
    EXPECT_EQ(win32::com::process_security(&initialized), &descriptor);
    EXPECT_TRUE(initialized);
}

// --- Connection points --------------------------------------------------------------------------------

// A sink of _IKitServiceEvents written by hand: records its calls and answers as told.
class RecordingSink : public win32::com::Object<IDispatch> {
public:
    // Atomic, since raises on several threads can reach one sink at the same time.
    std::atomic<int> calls{0};
    HRESULT invoke_result = S_OK;   // what Invoke returns
    HRESULT handler_result = S_OK;  // what it leaves in the result
    // Called after the count goes up and before the result is written, so a test can disconnect
    // sinks or call the service in the middle of a raise.
    std::function<void()> during;   // run inside each call

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                     UINT*) override {
        ++calls;
        last_args = params ? params->cArgs : 0;
        if (during) during();
        // Leaves the handler's result as an error code in the variant, apart from the return value
        // of Invoke. This lets a test set a failed delivery and a delivered call with a failing
        // handler independently.
        if (result) {
            result->vt = VT_ERROR;
            result->scode = handler_result;
        }
        return invoke_result;
    }
    UINT last_args = 0;

private:
    void* query(REFIID riid) override {
        // An event interface made of dispatch calls has no methods beyond IDispatch, so one
        // pointer serves both identifiers.
        return riid == IID_IDispatch || riid == DIID__IKitServiceEvents ? static_cast<IDispatch*>(this) : nullptr;
    }
};

// Finds the service's event connection point through its container. Either step may fail, and then
// the result is empty.
CComPtr<IConnectionPoint> point_of(IKitService* service) {
    CComPtr<IConnectionPointContainer> container;
    service->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    CComPtr<IConnectionPoint> point;
    if (container) container->FindConnectionPoint(DIID__IKitServiceEvents, &point);
    return point;
}

// Covers one connection point from both sides: what it says about itself and its container, and
// how it gives out, refuses and lists connections.
TEST_F(Kit, ConnectionPointErrorsCookiesAndEnumeration) {
    CComPtr<IKitService> service = this->service("libkit_points.so");
    ASSERT_TRUE(service);
    CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(service->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
    CComPtr<IConnectionPoint> wrong;
    EXPECT_EQ(container->FindConnectionPoint(IID_IKitService, &wrong), CONNECT_E_NOCONNECTION);
    CComPtr<IConnectionPoint> point = point_of(service);
    ASSERT_TRUE(point);
    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID__IKitServiceEvents);
    CComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(point->GetConnectionPointContainer(&back), S_OK);
    // Compares object identity, since two interface pointers to one object need not be equal as
    // addresses.
    EXPECT_TRUE(back.IsEqualObject(container));

    CComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
    IConnectionPoint* listed[2] = {};
    ULONG fetched = 0;
    // Two are asked for and one exists, so the call answers S_FALSE with one fetched; S_OK would
    // mean the request was met in full.
    EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(listed[0], point.p);
    // Enumerators hand out pointers with a reference that the receiver has to release.
    listed[0]->Release();

    // A sink that does not answer the event interface.
    CComPtr<IProbe> stranger;
    ASSERT_EQ(probe_factory()->CreateInstance(nullptr, IID_IProbe, reinterpret_cast<void**>(&stranger)), S_OK);
    DWORD cookie = 1;
    EXPECT_EQ(point->Advise(stranger, &cookie), CONNECT_E_CANNOTCONNECT);
    // The cookie began as 1, so the zero was written by the failed call.
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);

    CComPtr<RecordingSink> a(new RecordingSink), b(new RecordingSink);
    // A new sink starts with one reference and the smart pointer added another. Dropping the first
    // leaves the smart pointer as the owner.
    a.p->Release();
    b.p->Release();
    DWORD ca = 0, cb = 0, cc = 0;
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(a.p), &ca), S_OK);
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(b.p), &cb), S_OK);
    // The order matters: a leaves and comes back while b stays, which gives the connection point
    // the chance to reuse an old cookie.
    ASSERT_EQ(point->Unadvise(ca), S_OK);
    EXPECT_EQ(point->Unadvise(ca), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(a.p), &cc), S_OK);
    EXPECT_NE(cc, ca);  // never given twice
    EXPECT_NE(cc, cb);

    CComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(&connections), S_OK);
    CONNECTDATA data[3] = {};
    ASSERT_EQ(connections->Next(3, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    // Comparing the sum avoids depending on the order of the list, as a may come back into its old
    // place or a new one.
    EXPECT_EQ(data[0].dwCookie + data[1].dwCookie, cb + cc);
    // Each listed entry carries a reference to its sink.
    for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
    EXPECT_EQ(service->put_Level(3), S_OK);
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(b->calls, 1);
    // The event passes the service and the level, so the sink sees two arguments.
    EXPECT_EQ(a->last_args, 2u);
}

// With several sinks connected, the value a raise returns comes from the last one called. An
// earlier failure is neither kept nor a reason to stop, as both sinks count every raise.
TEST_F(Kit, RaiseReturnsTheLastSinksOutcome) {
    CComPtr<IKitService> service = this->service("libkit_raise.so");
    ASSERT_TRUE(service);
    CComPtr<IConnectionPoint> point = point_of(service);
    EXPECT_EQ(service->put_Level(1), S_OK);  // nobody connected

    CComPtr<RecordingSink> first(new RecordingSink), second(new RecordingSink);
    first.p->Release();
    second.p->Release();
    DWORD c1 = 0, c2 = 0;
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(first.p), &c1), S_OK);
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(second.p), &c2), S_OK);
    first->invoke_result = E_FAIL;
    second->handler_result = S_FALSE;
    // The first sink's E_FAIL is replaced by the second sink's S_FALSE, which arrives through the
    // result variant.
    EXPECT_EQ(service->put_Level(2), S_FALSE);
    first->invoke_result = S_OK;
    first->handler_result = S_OK;
    second->handler_result = E_ABORT;
    EXPECT_EQ(service->put_Level(3), E_ABORT);
    EXPECT_EQ(first->calls, 2);
    EXPECT_EQ(second->calls, 2);
    ULONG level = 0;
    EXPECT_EQ(service->get_Level(&level), S_OK);
    // The level was stored before the event was raised, so it stays 3 although that raise answered
    // E_ABORT.
    EXPECT_EQ(level, 3u);
}

// Sinks are connected in the order leaving, caller, last. The first removes itself while the raise
// is going through the list, which must neither skip nor repeat the ones after it.
TEST_F(Kit, ASinkMayUnadviseItselfOrCallBackDuringTheRaise) {
    CComPtr<IKitService> service = this->service("libkit_reenter.so");
    ASSERT_TRUE(service);
    CComPtr<IConnectionPoint> point = point_of(service);
    CComPtr<RecordingSink> leaving(new RecordingSink), caller(new RecordingSink), last(new RecordingSink);
    leaving.p->Release();
    caller.p->Release();
    last.p->Release();
    DWORD cl = 0, cc = 0, cz = 0;
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(leaving.p), &cl), S_OK);
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(caller.p), &cc), S_OK);
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(last.p), &cz), S_OK);
    // Captures the cookie by reference, after Advise has filled it in. During the second raise
    // this sink is no longer connected, so the lambda runs once.
    leaving->during = [&] { EXPECT_EQ(point->Unadvise(cl), S_OK); };
    ULONG seen = 0;
    caller->during = [&] { EXPECT_EQ(service->get_Level(&seen), S_OK); };
    EXPECT_EQ(service->put_Level(9), S_OK);
    // The value is read inside the raise and is already 9, because the setter stores first.
    EXPECT_EQ(seen, 9u);
    EXPECT_EQ(last->calls, 1);  // the positions did not move
    EXPECT_EQ(service->put_Level(10), S_OK);
    // Two raises: the sink that left saw the first, the other two saw both.
    EXPECT_EQ(leaving->calls, 1);
    EXPECT_EQ(caller->calls, 2);
    EXPECT_EQ(last->calls, 2);
}

// Each of 8 threads runs 200 rounds of connecting its own sink, raising and disconnecting, against
// one shared service. The connection list changes while other threads are raising through it.
TEST_F(Kit, EightThreadsAdviseUnadviseAndRaiseAtOnce) {
    CComPtr<IKitService> service = this->service("libkit_threads.so");
    ASSERT_TRUE(service);
    CComPtr<IConnectionPoint> point = point_of(service);
    constexpr int kThreads = 8, kRounds = 200;
    std::vector<CComPtr<RecordingSink>> sinks;
    for (int i = 0; i < kThreads; ++i) {
        sinks.emplace_back(new RecordingSink);
        sinks.back().p->Release();
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                DWORD cookie = 0;
                // Counted in an atomic and checked once after the join, so the worker threads make
                // no test assertions of their own.
                if (point->Advise(static_cast<IDispatch*>(sinks[t].p), &cookie) != S_OK) ++failures;
                if (FAILED(service->put_Level(static_cast<ULONG>(r)))) ++failures;
                if (point->Unadvise(cookie) != S_OK) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    // A thread's sink is connected during its own 200 raises. Raises from other threads may reach
    // it too, so the exact number varies and just the lower bound is checked.
    for (auto& sink : sinks) EXPECT_GE(sink->calls, kRounds);  // its own raises at least
    CComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(&connections), S_OK);
    CONNECTDATA data{};
    // S_FALSE for a request of one means the list is empty: no connection was left over. A request
    // for a single item may leave out the fetched count.
    EXPECT_EQ(connections->Next(1, &data, nullptr), S_FALSE);
}

// --- Event sinks ----------------------------------------------------------------------------------------

template <WORD Major>
class ATL_NO_VTABLE KitSink
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispEventImpl<0, KitSink<Major>, &DIID__IKitServiceEvents, &LIBID_KitLib, Major, 0> {
public:
    // Links event identifiers to handlers. The 0 in each entry has to equal the first argument of
    // IDispEventImpl. The parameter types come from the type library of version Major.0, not from
    // the handler's signature, so the two have to agree.
    BEGIN_SINK_MAP(KitSink)
        SINK_ENTRY_EX(0, DIID__IKitServiceEvents, DISPEVENTID_KIT_LEVEL_CHANGED, OnLevelChanged)
        SINK_ENTRY_EX(0, DIID__IKitServiceEvents, DISPEVENTID_KIT_NAMED, OnNamed)
    END_SINK_MAP()

    HRESULT __stdcall OnLevelChanged(IDispatch* pService, ULONG Level) {
        ++calls;
        // Takes a reference. While connected, the service holds the sink and the sink holds the
        // service, and disconnecting breaks that circle.
        service = pService;
        level = Level;
        return answer;
    }
    // Replaces an in-and-out string: the incoming one is freed first and the new one is handed
    // over, so the raiser owns exactly one string afterwards.
    HRESULT __stdcall OnNamed(IDispatch*, BSTR Name, BSTR* pText) {
        ++calls;
        CComBSTR text(u"seen ");
        text.Append(Name);
        SysFreeString(*pText);
        *pText = text.Detach();
        return S_OK;
    }

    int calls = 0;
    CComPtr<IDispatch> service;
    ULONG level = 0;
    // Returned by OnLevelChanged, so a test can choose the outcome of the event.
    HRESULT answer = S_OK;
};

// Follows an event through the template sink: connect, look up the declared types, convert the
// arguments, call the handler, return its result. Real raises come first, then hand-made calls
// with types the service itself would not send.
TEST_F(Kit, EventSinkCoercesToTheDeclaredTypesAndCallsItsHandlers) {
    CComPtr<IKitService> service = this->service("libkit_sink.so");
    ASSERT_TRUE(service);
    CComObject<KitSink<1>>* sink = nullptr;
    ASSERT_EQ(CComObject<KitSink<1>>::CreateInstance(&sink), S_OK);
    // CreateInstance gives an object with no references. This pointer takes the first one and so
    // decides how long the sink lives.
    CComPtr<IUnknown> hold(sink->GetUnknown());
    ASSERT_EQ(sink->DispEventAdvise(service), S_OK);
    EXPECT_EQ(sink->DispEventAdvise(service), E_UNEXPECTED);  // advised already

    ASSERT_EQ(service->put_Level(42), S_OK);
    EXPECT_EQ(sink->calls, 1);
    EXPECT_EQ(sink->level, 42u);
    EXPECT_TRUE(sink->service.IsEqualObject(service));
    sink->answer = E_ABORT;
    EXPECT_EQ(service->put_Level(43), E_ABORT);  // the handler's result is the event's outcome
    sink->answer = S_OK;

    // Arguments as another caller might send them.
    auto invoke = [&](VARIANT level, UINT* bad) {
        VARIANT args[2];
        // Arguments run backwards, so the level, declared second, is index 0 and the service is
        // index 1. Both are borrowed for the call, which is why the array is not cleared
        // afterwards.
        args[0] = level;
        args[1].vt = VT_DISPATCH;
        args[1].pdispVal = service;
        DISPPARAMS params{args, nullptr, 2, 0};
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = static_cast<IDispatch*>(sink)->Invoke(DISPEVENTID_KIT_LEVEL_CHANGED, IID_NULL, 0,
                                                                 DISPATCH_METHOD, &params, &result, nullptr, bad);
        VariantClear(&result);
        return hr;
    };
    VARIANT i4;
    i4.vt = VT_I4;
    i4.lVal = 17;
    EXPECT_EQ(invoke(i4, nullptr), S_OK);
    EXPECT_EQ(sink->level, 17u);
    // Three calls so far: the levels 42 and 43 from the service and the 17 sent by hand.
    EXPECT_EQ(sink->calls, 3);
    CComVariant text(u"not a number");
    UINT bad = 99;
    EXPECT_EQ(invoke(text, &bad), DISP_E_TYPEMISMATCH);
    // The index counts in the reversed array, so 0 names the level. It began as 99, which shows
    // that the call wrote it.
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(sink->calls, 3);  // not called
    CComVariant number(u"250");
    EXPECT_EQ(invoke(number, nullptr), S_OK);  // coerced
    // The text "250" was converted to the declared unsigned number before the handler ran.
    EXPECT_EQ(sink->level, 250u);

    // An out argument reaches the handler as the caller's storage.
    CComBSTR answer;
    // The service passes the address of its own text, the handler swaps in "seen " plus the name,
    // and the service hands that string out as the result.
    EXPECT_EQ(service->Raise(CComBSTR(u"kit"), &answer), S_OK);
    EXPECT_EQ(std::u16string(answer.m_str), u"seen kit");

    ASSERT_EQ(sink->DispEventUnadvise(service), S_OK);
    EXPECT_EQ(sink->DispEventUnadvise(service), CONNECT_E_NOCONNECTION);
    // Kept to show that the raise after disconnecting does not reach the sink.
    const int before = sink->calls;
    EXPECT_EQ(service->put_Level(1), S_OK);
    EXPECT_EQ(sink->calls, before);
}

// Shows two users of the registered type library when it cannot be found: the sink's argument
// conversion and the service's own IDispatch.
TEST_F(Kit, AnUnregisteredLibraryFailsTheDispatch) {
    CComPtr<IKitService> service = this->service("libkit_unregistered.so");
    ASSERT_TRUE(service);
    // This sink asks for version 9.0 of the library, while the server registers 1.0, so the lookup
    // has nothing to find.
    CComObject<KitSink<9>>* sink = nullptr;
    ASSERT_EQ(CComObject<KitSink<9>>::CreateInstance(&sink), S_OK);
    CComPtr<IUnknown> hold(sink->GetUnknown());
    // Connecting works without the library; it is first needed when an event arrives.
    ASSERT_EQ(sink->DispEventAdvise(service), S_OK);
    EXPECT_EQ(service->put_Level(5), TYPE_E_LIBNOTREGISTERED);
    // The lookup fails before the handler is reached, and its error becomes the outcome of the
    // raise.
    EXPECT_EQ(sink->calls, 0);
    ASSERT_EQ(sink->DispEventUnadvise(service), S_OK);

    // The service's own IDispatch reads the registered library too.
    ASSERT_EQ(UnRegisterTypeLib(LIBID_KitLib, 1, 0, 0x409, SYS_WIN64), S_OK);
    CComPtr<IKitDevice> device;
    // Still works, because the class keys are separate from the library's registration.
    ASSERT_EQ(device.CoCreateInstance(CLSID_KitSample, IID_IKitDevice), S_OK);
    CComPtr<IKitService> fresh;
    ASSERT_EQ(device->CreateService(nullptr, &fresh), S_OK);
    // Starts as 1 so that the null below shows the failed call cleared it.
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(fresh->GetTypeInfo(0, 0, &info), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(info, nullptr);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(fresh->Invoke(DISPID_KIT_LEVEL, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
              TYPE_E_LIBNOTREGISTERED);
}

// Drives the service as a script would: name to identifier, then a property set through Invoke,
// with the plain method used at the end to confirm the stored value.
TEST_F(Kit, DualInterfaceInvokesThroughTheRegisteredLibrary) {
    CComPtr<IKitService> service = this->service("libkit_dual.so");
    ASSERT_TRUE(service);
    // The parameter type lacks const, but the name is input that the lookup just reads.
    LPOLESTR name = const_cast<LPOLESTR>(u"Level");
    DISPID id = 0;
    ASSERT_EQ(service->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, DISPID_KIT_LEVEL);
    VARIANT value;
    // A signed 12 is sent on purpose; the property is declared unsigned, so the value is converted
    // on the way.
    value.vt = VT_I4;
    value.lVal = 12;
    // A property set has to mark its value with this special identifier. That makes one argument
    // in total and one of them named, hence the 1, 1 below.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &put, 1, 1};
    ASSERT_EQ(service->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr), S_OK);
    ULONG level = 0;
    EXPECT_EQ(service->get_Level(&level), S_OK);
    EXPECT_EQ(level, 12u);
    UINT count = 0;
    EXPECT_EQ(service->GetTypeInfoCount(&count), S_OK);
    // One means that type information is available; the count is either 0 or 1.
    EXPECT_EQ(count, 1u);
}

// Checks the header's constants by their text form, which is in upper case with braces, so a wrong
// byte or byte order in any field shows up in the comparison.
TEST_F(Kit, UpnpHostIdentifiers) {
    EXPECT_EQ(win32::guid_to_string(IID_IUPnPEventSink), u"{204810B4-73B2-11D4-BF42-00B0D0118B56}");
    EXPECT_EQ(win32::guid_to_string(CLSID_UPnPRegistrar), u"{204810B9-73B2-11D4-BF42-00B0D0118B56}");
}

}  // namespace

}  // namespace comkit_test
