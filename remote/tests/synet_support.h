// The test process as the module's host: it loads and registers a copy of libMsy_Synet.so on a
// temporary machine root, plays the UPnP device host (a registrar class object, an event sink
// that records OnStateChanged, calls by name through IDispatch) and the driver (COM event sinks
// that record what the services raise).
#pragma once

#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <upnphost.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/remote.h"
#include "remote/msy_synet.h"
#include "com/com.h"
#include "win32/fault.h"
#include "win32/test_support.h"
#include "win32/unicode.h"

namespace synet_test {

namespace fs = std::filesystem;

inline std::string narrow(std::u16string_view text) { return win32::utf16_to_utf8(text); }
inline std::string narrow(BSTR text) {
    return text ? narrow(std::u16string_view(text, SysStringLen(text))) : "(null)";
}

// A VARIANT as "TYPE value", e.g. "I4 40", "BSTR abc", "R4 1.5".
inline std::string describe(const VARIANT& v) {
    std::ostringstream s;
    switch (v.vt) {
        case VT_I4:
            s << "I4 " << v.lVal;
            break;
        case VT_UI4:
            s << "UI4 " << v.ulVal;
            break;
        case VT_R4:
            s << "R4 " << v.fltVal;
            break;
        case VT_BSTR:
            s << "BSTR " << narrow(v.bstrVal);
            break;
        case VT_DISPATCH:
            s << "DISPATCH";
            break;
        case VT_BYREF | VT_BSTR:
            s << "BYREF BSTR " << (v.pbstrVal ? narrow(*v.pbstrVal) : "(none)");
            break;
        default:
            s << "VT " << v.vt;
    }
    return s.str();
}

// The module's exports, from a loaded copy.
struct Module {
    HMODULE handle = nullptr;
    std::string path;
    HRESULT (*can_unload)() = nullptr;
    HRESULT (*get_class_object)(REFCLSID, REFIID, LPVOID*) = nullptr;
    HRESULT (*register_server)() = nullptr;
    HRESULT (*unregister_server)() = nullptr;
    HRESULT (*install)(BOOL, LPCWSTR) = nullptr;
};

// The device host's registrar: answers GetUniqueDeviceName, records its calls.
class FakeRegistrar : public win32::com::Object<IUPnPRegistrar> {
public:
    std::u16string unique_name = u"uuid:5f1a2c3e-0000-4000-8000-00000000c0de";
    HRESULT failure = S_OK;  // what GetUniqueDeviceName answers instead, when set
    std::vector<std::string> calls;

    STDMETHOD(RegisterDevice)(BSTR, BSTR, BSTR, BSTR, BSTR, LONG, BSTR*) override {
        return E_NOTIMPL;
    }
    STDMETHOD(RegisterRunningDevice)(BSTR, IUnknown*, BSTR, BSTR, LONG, BSTR*) override {
        return E_NOTIMPL;
    }
    STDMETHOD(RegisterDeviceProvider)(BSTR, BSTR, BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHOD(GetUniqueDeviceName)(BSTR id, BSTR templ, BSTR* udn) override {
        calls.push_back(narrow(id) + " " + narrow(templ));
        if (FAILED(failure)) return failure;
        *udn = SysAllocString(unique_name.c_str());
        return S_OK;
    }
    STDMETHOD(UnregisterDevice)(BSTR, BOOL) override { return E_NOTIMPL; }
    STDMETHOD(UnregisterDeviceProvider)(BSTR) override { return E_NOTIMPL; }

protected:
    void* query(REFIID riid) override {
        return riid == IID_IUPnPRegistrar ? static_cast<IUPnPRegistrar*>(this) : nullptr;
    }
};

// The class object of the registrar, registered with the process while it lives.
class RegistrarClass : public win32::com::Object<IClassFactory> {
public:
    explicit RegistrarClass(FakeRegistrar* registrar) : registrar_(registrar) {}
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        return registrar_->QueryInterface(riid, ppv);
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }

protected:
    void* query(REFIID riid) override {
        return riid == IID_IClassFactory ? static_cast<IClassFactory*>(this) : nullptr;
    }

private:
    CComPtr<FakeRegistrar> registrar_;
};

// The device host's event sink: the DISPIDs of every OnStateChanged, in order.
class HostSink : public win32::com::Object<IUPnPEventSink> {
public:
    std::vector<DISPID> changes;
    std::function<void(DISPID)> on_change;
    STDMETHOD(OnStateChanged)(DWORD count, DISPID ids[]) override {
        for (DWORD i = 0; i < count; ++i) {
            changes.push_back(ids[i]);
            if (on_change) on_change(ids[i]);
        }
        return S_OK;
    }
    STDMETHOD(OnStateChangedSafe)(VARIANT) override { return E_NOTIMPL; }

protected:
    void* query(REFIID riid) override {
        return riid == IID_IUPnPEventSink ? static_cast<IUPnPEventSink*>(this) : nullptr;
    }
};

// An object that is no event sink of any kind.
class Stranger : public win32::com::Object<IUnknown> {
protected:
    void* query(REFIID) override { return nullptr; }
};

// One event a driver sink received: its DISPID, the service pointer it came with and the other
// arguments in declared order (as describe() gives them).
struct Event {
    DISPID id = 0;
    IUnknown* service = nullptr;  // identity only, not held
    std::vector<std::string> args;
    bool as_expected = true;  // IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, no named arguments
};

// The driver's sink for one event dispinterface: records each event and answers `outcome`
// (the handler's HRESULT, in the result as VT_ERROR); `on_event` runs inside the event.
class DriverSink : public win32::com::Object<IDispatch> {
public:
    explicit DriverSink(const IID& events) : events_iid_(events) {}
    std::vector<Event> events;
    HRESULT outcome = S_OK;
    std::function<void(DISPID, DISPPARAMS*)> on_event;

    std::vector<std::string> texts() const {
        std::vector<std::string> all;
        for (const Event& e : events) {
            std::string t = std::to_string(e.id) + "(";
            for (std::size_t i = 0; i < e.args.size(); ++i) t += (i ? ", " : "") + e.args[i];
            all.push_back(t + ")");
        }
        return all;
    }

    STDMETHOD(GetTypeInfoCount)(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHOD(Invoke)
    (DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
     UINT*) override {
        Event e;
        e.id = id;
        e.as_expected = riid == IID_NULL && lcid == LOCALE_USER_DEFAULT &&
                        flags == DISPATCH_METHOD && params && params->cNamedArgs == 0 && result;
        if (params) {
            for (UINT i = params->cArgs; i-- > 0;) {
                const VARIANT& arg = params->rgvarg[i];
                if (i + 1 == params->cArgs) {
                    e.as_expected = e.as_expected && arg.vt == VT_DISPATCH;
                    e.service = arg.vt == VT_DISPATCH ? arg.pdispVal : nullptr;
                } else {
                    e.args.push_back(describe(arg));
                }
            }
        }
        events.push_back(e);
        if (on_event) on_event(id, params);
        if (result) {
            result->vt = VT_ERROR;
            result->scode = outcome;
        }
        return S_OK;
    }

protected:
    void* query(REFIID riid) override {
        return riid == IID_IDispatch || riid == events_iid_ ? static_cast<IDispatch*>(this)
                                                            : nullptr;
    }

private:
    IID events_iid_;
};

// Debugger output written while it lives.
class DebugOutput {
public:
    explicit DebugOutput(const fs::path& file) : file_(file) {
        ::setenv("SOUNDRY_DEBUG_OUTPUT", "1", 1);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~DebugOutput() { stop(); }
    DebugOutput(const DebugOutput&) = delete;
    DebugOutput& operator=(const DebugOutput&) = delete;

    // The lines written so far.
    std::vector<std::string> lines() const {
        std::ifstream in(file_);
        std::vector<std::string> all;
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }

private:
    void stop() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
        ::unsetenv("SOUNDRY_DEBUG_OUTPUT");
    }
    fs::path file_;
    int saved_ = -1;
};

// Calls a member by name through IDispatch, as the device host does: `args` in declared order.
inline HRESULT call_by_name(IDispatch* target, const char16_t* name, WORD flags,
                            std::vector<CComVariant> args, VARIANT* result = nullptr) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    std::vector<CComVariant> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    if (flags == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    return target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr,
                          nullptr);
}

// The same object?
inline bool same_object(IUnknown* a, IUnknown* b) {
    CComPtr<IUnknown> x, y;
    if (!a || !b) return false;
    a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&x));
    b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&y));
    return x.p == y.p;
}

class SynetTest : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    win32::fault::Scope faults;
    Module module;
    CComPtr<FakeRegistrar> registrar;

    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        registrar.Attach(new FakeRegistrar);
        CComPtr<RegistrarClass> factory;
        factory.Attach(new RegistrarClass(registrar));
        ASSERT_EQ(CoRegisterClassObject(CLSID_UPnPRegistrar, factory, CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &registrar_cookie_),
                  S_OK);
        module = load("");
        ASSERT_NE(module.handle, nullptr);
    }
    void TearDown() override {
        CoRevokeClassObject(registrar_cookie_);
        CoUninitialize();
    }

    // A copy of the module of this test's own (a loaded module stays loaded for the process's
    // life, with its state), under the machine root; `tag` tells copies of one test apart.
    Module load(const std::string& tag) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path target = root.path() / "system" / "MarlowSyDriver" /
                                (std::string(info->test_suite_name()) + "." + info->name() + tag) /
                                "libMsy_Synet.so";
        fs::create_directories(target.parent_path());
        fs::copy_file(fs::path(SYNET_FOLDER) / "libMsy_Synet.so", target,
                      fs::copy_options::overwrite_existing);
        Module m;
        m.path = target.string();
        m.handle = LoadLibraryW(win32::utf8_to_utf16(m.path).c_str());
        if (!m.handle) return m;
        m.can_unload = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m.handle, "DllCanUnloadNow"));
        m.get_class_object = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, LPVOID*)>(
            GetProcAddress(m.handle, "DllGetClassObject"));
        m.register_server =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(m.handle, "DllRegisterServer"));
        m.unregister_server =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(m.handle, "DllUnregisterServer"));
        m.install =
            reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(GetProcAddress(m.handle, "DllInstall"));
        return m;
    }

    // A new device object through COM, as the driver creates it.
    CComPtr<IUPnPDeviceControl> create_device() {
        CComPtr<IUPnPDeviceControl> device;
        EXPECT_EQ(device.CoCreateInstance(CLSID_SyRemoteConf, IID_IUPnPDeviceControl, nullptr,
                                          CLSCTX_INPROC_SERVER),
                  S_OK);
        return device;
    }

    static CComBSTR description() { return CComBSTR(u"<root/>"); }

    // A registered module's initialised device.
    CComPtr<IUPnPDeviceControl> start_device() {
        EXPECT_EQ(module.register_server(), S_OK);
        CComPtr<IUPnPDeviceControl> device = create_device();
        if (device) {
            EXPECT_EQ(device->Initialize(description(), CComBSTR(u"device-1"), CComBSTR(u"")),
                      S_OK);
        }
        return device;
    }
    CComPtr<IDispatch> service_object(IUPnPDeviceControl* device, remote::ServiceIndex which) {
        CComPtr<IDispatch> service;
        EXPECT_EQ(device->GetServiceObject(CComBSTR(registrar->unique_name.c_str()),
                                           CComBSTR(remote::kServices[which].service_id), &service),
                  S_OK);
        return service;
    }
    // A service of a started device, as its interface.
    template <class I>
    CComPtr<I> service(remote::ServiceIndex which, const IID& iid) {
        device_ = start_device();
        CComPtr<I> result;
        if (!device_) return result;
        CComPtr<IDispatch> d = service_object(device_, which);
        if (d) {
            EXPECT_EQ(d->QueryInterface(iid, reinterpret_cast<void**>(&result)), S_OK);
        }
        return result;
    }

    // The device host's sink, advised to `service`.
    CComPtr<HostSink> advise_host(IUnknown* service) {
        CComPtr<HostSink> sink;
        sink.Attach(new HostSink);
        CComPtr<IUPnPEventSource> source;
        EXPECT_EQ(service->QueryInterface(IID_IUPnPEventSource, reinterpret_cast<void**>(&source)),
                  S_OK);
        if (source) {
            EXPECT_EQ(source->Advise(sink), S_OK);
        }
        return sink;
    }
    // A driver sink connected to `service`'s events.
    CComPtr<DriverSink> connect_driver(IUnknown* service, const IID& events,
                                       DWORD* cookie = nullptr) {
        CComPtr<DriverSink> sink;
        sink.Attach(new DriverSink(events));
        DWORD c = 0;
        EXPECT_EQ(AtlAdvise(service, sink, events, &c), S_OK);
        if (cookie) *cookie = c;
        return sink;
    }

private:
    DWORD registrar_cookie_ = 0;
    CComPtr<IUPnPDeviceControl> device_;
};

// One call and what it must do: its result, the DISPIDs the device host hears of and the events
// the driver receives (as DriverSink::texts gives them).
template <class I>
struct Step {
    const char* what;
    std::function<HRESULT(I*)> call;
    HRESULT result;
    std::vector<DISPID> host;
    std::vector<std::string> driver;
    HRESULT driver_outcome = S_OK;
};

template <class I>
class ServiceTest : public SynetTest {
protected:
    CComPtr<I> target;
    CComPtr<HostSink> host;
    CComPtr<DriverSink> driver;
    DWORD driver_cookie = 0;
    IID events_iid{};

    void start(remote::ServiceIndex which, const IID& iid, const IID& events) {
        target = this->template service<I>(which, iid);
        ASSERT_TRUE(target);
        host = advise_host(target);
        events_iid = events;
        driver = connect_driver(target, events, &driver_cookie);
    }
    void disconnect_driver() { EXPECT_EQ(AtlUnadvise(target, events_iid, driver_cookie), S_OK); }
    void run(const std::vector<Step<I>>& steps) {
        for (const Step<I>& step : steps) {
            SCOPED_TRACE(step.what);
            host->changes.clear();
            driver->events.clear();
            driver->outcome = step.driver_outcome;
            EXPECT_EQ(step.call(target), step.result);
            EXPECT_EQ(host->changes, step.host);
            EXPECT_EQ(driver->texts(), step.driver);
        }
    }
    std::string text(HRESULT (STDMETHODCALLTYPE I::*get)(BSTR*)) {
        CComBSTR value;
        EXPECT_EQ((target->*get)(&value), S_OK);
        return narrow(value.m_str);
    }
    ULONG number(HRESULT (STDMETHODCALLTYPE I::*get)(ULONG*)) {
        ULONG value = 0xDEAD;
        EXPECT_EQ((target->*get)(&value), S_OK);
        return value;
    }
};

}  // namespace synet_test
