// A device host of the test process on a temporary machine root: loopback, its own free SSDP and
// HTTP ports, and the sample switch registered through the registrar.
#pragma once

#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>
#include <upnphost.h>

#include <fstream>
#include <string>
#include <vector>

#include "upnp/control_point.h"
#include "upnp/upnp.h"
#include "upnp_sample.h"
#include "win32/test_support.h"
#include "win32/unicode.h"

namespace upnp_test {

namespace up = soundry::upnp;
namespace cp = soundry::upnp::client;

constexpr int kWait = 10000;  // the deadline of every wait; each ends by what it waits for

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes as
// they are.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The caller owns the result and must free it with SysFreeString.
inline BSTR bstr(const std::string& text) { return SysAllocString(win32::utf8_to_utf16(text).c_str()); }

// Takes no ownership. SysStringLen is 0 for null, so a null BSTR gives an empty string.
inline std::string text_of(BSTR b) {
    return win32::utf16_to_utf8(std::u16string_view(b ? b : u"", SysStringLen(b)));
}

// Gives each test a registrar on a machine root of its own. SetUp writes the settings, registers
// the sample server and opens the registrar; TearDown unregisters what is still listed in ids_
// before it lets the registrar go. Tests may close and reopen the registrar in between.
class HostTest : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root;
    // Owned reference, null while closed.
    IUPnPRegistrar* registrar = nullptr;
    std::string address;
    USHORT ssdp_port = 0;
    USHORT http_port = 0;

    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Written before the registrar is created. The ports given here are 0; the numbers in use
        // are read back by open_registrar.
        ASSERT_TRUE(up::write_settings({"127.0.0.1", 0, 0}));
        // Loaded once per process and kept for later tests, whereas DllRegisterServer runs for
        // each test because each has a new machine root.
        static HMODULE module =
            LoadLibraryW(win32::utf8_to_utf16(SOUNDRY_UPNP_SAMPLE_DIR "/libupnp_sample.so").c_str());
        ASSERT_NE(module, nullptr);
        auto register_server = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
        ASSERT_NE(register_server, nullptr);
        ASSERT_EQ(register_server(), S_OK);
        // An ASSERT inside a helper returns from that helper only; this wrapper makes SetUp stop
        // too.
        ASSERT_NO_FATAL_FAILURE(open_registrar());
    }

    void TearDown() override {
        // Unregistering needs the registrar, and its release must come before CoUninitialize. The
        // identifiers are freed even if a test left the registrar closed.
        for (BSTR id : ids_) {
            if (registrar) registrar->UnregisterDevice(id, TRUE);
            SysFreeString(id);
        }
        ids_.clear();
        close_registrar();
        CoUninitialize();
    }

    // Overwrites `registrar`, so an open one must be closed first or its reference is lost.
    // Address and ports are refreshed on each call.
    void open_registrar() {
        ASSERT_EQ(CoCreateInstance(CLSID_UPnPRegistrar, nullptr, CLSCTX_LOCAL_SERVER, IID_IUPnPRegistrar,
                                   reinterpret_cast<void**>(&registrar)),
                  S_OK);
        IUPnPHostEndpoints* endpoints = nullptr;
        ASSERT_EQ(registrar->QueryInterface(IID_IUPnPHostEndpoints, reinterpret_cast<void**>(&endpoints)), S_OK);
        BSTR a = nullptr;
        ASSERT_EQ(endpoints->GetEndpoints(&a, &ssdp_port, &http_port), S_OK);
        endpoints->Release();
        address = text_of(a);
        SysFreeString(a);
    }
    void close_registrar() {
        if (registrar) registrar->Release();
        registrar = nullptr;
    }

    // Registers `device` with the sample's documents; S_OK puts its identifier in *id.
    HRESULT register_device(IUnknown* device, std::string* id, const std::string& description = sample_description(),
                            const std::string& resources = SOUNDRY_UPNP_SAMPLE_DIR) {
        BSTR desc = bstr(description), init = bstr("init"), res = bstr(resources), out = nullptr;
        const HRESULT hr = registrar->RegisterRunningDevice(desc, device, init, res, 1800, &out);
        SysFreeString(desc);
        SysFreeString(init);
        SysFreeString(res);
        if (SUCCEEDED(hr)) {
            // The BSTR now belongs to ids_, which is freed by unregister or TearDown; *id gets a
            // UTF-8 copy.
            ids_.push_back(out);
            if (id) *id = text_of(out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        return hr;
    }

    // A new sample switch, registered; its identifier.
    std::string register_sample(IUnknown** device_out = nullptr) {
        // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; a
        // device that was not created gives an empty identifier.
        IUnknown* device = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_SampleSwitchDevice, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&device)),
                  S_OK);
        if (!device) return {};
        std::string id;
        EXPECT_EQ(register_device(device, &id), S_OK);
        // Hands the caller the creation reference, even when registration failed; without
        // device_out it is released here.
        if (device_out) *device_out = device;
        else device->Release();
        return id;
    }

    // A registered sample switch with its service object, released with it.
    struct HostedSample {
        std::string id;
        IUnknown* device = nullptr;
        ISampleSwitch* sw = nullptr;
        // Both pointers stay null when creation fails, which the destructor allows for.
        // Destruction drops the references but does not unregister the device.
        explicit HostedSample(HostTest& test) {
            id = test.register_sample(&device);
            if (device) sw = test.switch_of(device, id);
        }
        // A copy would release the same two pointers a second time.
        HostedSample(const HostedSample&) = delete;
        HostedSample& operator=(const HostedSample&) = delete;
        ~HostedSample() {
            if (sw) sw->Release();
            if (device) device->Release();
        }
    };

    // Finds the stored BSTR by its text. The entry goes whatever the registrar answers, so
    // TearDown does not try it again, and the loop must end there because erase invalidates the
    // iterator. An identifier not in the list gives E_INVALIDARG.
    HRESULT unregister(const std::string& id) {
        for (auto it = ids_.begin(); it != ids_.end(); ++it) {
            if (text_of(*it) != id) continue;
            const HRESULT hr = registrar->UnregisterDevice(*it, TRUE);
            SysFreeString(*it);
            ids_.erase(it);
            return hr;
        }
        return E_INVALIDARG;
    }

    static std::string sample_description() { return read_file(SOUNDRY_UPNP_SAMPLE_DIR "/SampleSwitch-Desc.xml"); }
    // Drops the first and last character, so "{ab}" gives "ab". An empty id makes substr throw
    // std::out_of_range.
    static std::string key_of(const std::string& id) { return id.substr(1, id.size() - 2); }
    std::string location(const std::string& id) const {
        return "http://" + address + ":" + std::to_string(http_port) + "/upnp/" + key_of(id) + "/description.xml";
    }

    // The sample's one service as a control point sees it.
    cp::ServiceInfo service(const std::string& id) {
        std::string error;
        const auto list = cp::services(location(id), &error, kWait);
        EXPECT_TRUE(list) << error;
        if (!list || list->empty()) return {};
        return list->front();
    }

    // The sample's service object, straight from its device.
    ISampleSwitch* switch_of(IUnknown* device, const std::string& id) {
        // Goes from the registration's identifier and the template UDN to the unique device name,
        // then asks the device for the service object under that name. The caller releases the
        // result, which is null when no service object was returned.
        IUPnPDeviceControl* control = nullptr;
        EXPECT_EQ(device->QueryInterface(IID_IUPnPDeviceControl, reinterpret_cast<void**>(&control)), S_OK);
        BSTR b_id = bstr(id), templ = SysAllocString(kSampleTemplateUdn), udn = nullptr;
        EXPECT_EQ(registrar->GetUniqueDeviceName(b_id, templ, &udn), S_OK);
        BSTR sid = SysAllocString(kSampleServiceId);
        IDispatch* dispatch = nullptr;
        EXPECT_EQ(control->GetServiceObject(udn, sid, &dispatch), S_OK);
        ISampleSwitch* sw = nullptr;
        if (dispatch) dispatch->QueryInterface(IID_ISampleSwitch, reinterpret_cast<void**>(&sw));
        // The query above took its own reference, so this one can go.
        if (dispatch) dispatch->Release();
        control->Release();
        SysFreeString(b_id);
        SysFreeString(templ);
        SysFreeString(udn);
        SysFreeString(sid);
        return sw;
    }

private:
    // Owns the BSTRs of registrations not yet undone.
    std::vector<BSTR> ids_;
};

}  // namespace upnp_test
