/*
 * Exercises the COM runtime through its public calls: entering and leaving apartments, creating
 * objects by class identifier, and handling strings and task memory. The fixture puts a temporary
 * machine root in place and registers a creator for a counting class, so the tests reach that
 * class through CoCreateInstance or a class object instead of constructing it. Each object raises
 * a shared live count, which shows whether the last Release destroyed it. Creation needs an
 * apartment in the process, so the tests enter and leave one themselves.
 */
#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <thread>

#include "win32/test_support.h"

namespace com_test {

namespace {

// {6A3B0C52-1D6E-4F1B-9E39-0D5C2B7A9F01}
constexpr CLSID kClass{0x6A3B0C52, 0x1D6E, 0x4F1B, {0x9E, 0x39, 0x0D, 0x5C, 0x2B, 0x7A, 0x9F, 0x01}};
// {6A3B0C52-1D6E-4F1B-9E39-0D5C2B7A9F02}
constexpr IID IID_ICounter{0x6A3B0C52, 0x1D6E, 0x4F1B, {0x9E, 0x39, 0x0D, 0x5C, 0x2B, 0x7A, 0x9F, 0x02}};

interface ICounter : IUnknown {
    STDMETHOD_(int, Next)() PURE;
};

// Counter objects alive now. The extra thread in the creation test changes it too, but is joined
// before the test goes on, so a plain int is enough.
int g_alive = 0;

class Counter : public win32::com::Object<ICounter> {
public:
    Counter() { ++g_alive; }
    ~Counter() override { --g_alive; }
    int STDMETHODCALLTYPE Next() override { return ++n_; }

private:
    // Names just the class's own interface; the base answers IUnknown, and a null here becomes
    // E_NOINTERFACE.
    void* query(REFIID riid) override { return riid == IID_ICounter ? static_cast<ICounter*>(this) : nullptr; }
    int n_ = 0;
};

class Com : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    void SetUp() override {
        win32::com::register_class(kClass, [](IUnknown* outer, REFIID riid, void** ppv) -> HRESULT {
            if (outer) return CLASS_E_NOAGGREGATION;
            // A new object starts with one reference, held by this function. A successful query
            // adds the caller's, so Release leaves 1; after a failed query Release drops it to 0
            // and destroys the object.
            auto* c = new Counter;
            const HRESULT hr = c->QueryInterface(riid, ppv);
            c->Release();
            return hr;
        });
    }
    void TearDown() override { win32::com::unregister_class(kClass); }
};

TEST_F(Com, ApartmentResultsPerThread) {
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        // S_OK and S_FALSE each need a matching CoUninitialize; the refused RPC_E_CHANGED_MODE
        // call does not, so two are due for three attempts.
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitialize(nullptr), S_OK);  // left the apartment: a new model is fine
        CoUninitialize();
    }).join();
    // Without any apartment in the process, objects cannot be created.
    void* p = reinterpret_cast<void*>(1);
    // The pointer starts as 1, so finding null afterwards proves that the failed call cleared it.
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
    EXPECT_EQ(p, nullptr);
}

TEST_F(Com, CreatesRegisteredClassesAndCountsReferences) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ICounter* counter = nullptr;
    ASSERT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter, reinterpret_cast<void**>(&counter)),
              S_OK);
    EXPECT_EQ(counter->Next(), 1);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(counter->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // Release answers what is left: creation gave 1, the query made it 2, so the count goes to 1
    // here and to 0 below.
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(g_alive, 1);
    EXPECT_EQ(counter->Release(), 0u);
    EXPECT_EQ(g_alive, 0);

    // Another thread with no apartment of its own is in the process's multithreaded one.
    std::thread([] {
        ICounter* c = nullptr;
        EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_ICounter, reinterpret_cast<void**>(&c)), S_OK);
        if (c) c->Release();
    }).join();

    // {...03}: nobody registered it.
    CLSID other = kClass;
    other.Data4[7] = 0x03;
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);

    // A class registered under HKEY_CLASSES_ROOT whose server cannot be loaded.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{6A3B0C52-1D6E-4F1B-9E39-0D5C2B7A9F03}\\InprocServer32", 0,
                              nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string missing = u"/nonexistent/libMissing.so";
    // The size is in bytes and includes the terminator: 26 characters give (26 + 1) * 2 = 54.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(missing.c_str()),
                             static_cast<DWORD>((missing.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The same class identifier answered "not registered" above; now its key is found and loading
    // the server is what fails.
    EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_ERRORINDLL);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(kClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICounter, &p), S_OK);
    // The void pointer holds an ICounter, the interface asked for, so this cast is the valid one.
    static_cast<ICounter*>(p)->Release();
    factory->Release();
    CoUninitialize();
}

TEST(Bstr, LengthsAndNulls) {
    BSTR s = SysAllocString(u"スピーカー");
    ASSERT_NE(s, nullptr);
    // Lengths leave out the terminator: 5 UTF-16 units, 10 bytes.
    EXPECT_EQ(SysStringLen(s), 5u);
    EXPECT_EQ(SysStringByteLen(s), 10u);
    EXPECT_EQ(s[5], u'\0');
    SysFreeString(s);

    BSTR part = SysAllocStringLen(u"Realtek Speaker", 7);
    EXPECT_EQ(std::u16string(part), u"Realtek");
    EXPECT_EQ(SysStringLen(part), 7u);
    // Frees the old string and stores the new one in part, so a single free remains.
    EXPECT_TRUE(SysReAllocString(&part, u"x"));
    EXPECT_EQ(SysStringLen(part), 1u);
    SysFreeString(part);

    BSTR blank = SysAllocStringLen(nullptr, 3);  // room for 3 characters, zeroed
    EXPECT_EQ(SysStringLen(blank), 3u);
    EXPECT_EQ(blank[0], u'\0');
    SysFreeString(blank);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);

    void* m = CoTaskMemAlloc(16);
    ASSERT_NE(m, nullptr);
    CoTaskMemFree(m);
    CoTaskMemFree(nullptr);
}

}  // namespace

}  // namespace com_test
