// A SOAP action round trip against a GET of the SCPD, both on one kept-alive loopback
// connection to a device host in this process.
#include <benchmark/benchmark.h>

#include <objbase.h>
#include <windows.h>
#include <upnphost.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "upnp/control_point.h"
#include "upnp/upnp.h"
#include "upnp_sample.h"
#include "win32/test_support.h"
#include "win32/unicode.h"

namespace {

namespace up = soundry::upnp;
namespace cp = soundry::upnp::client;

// One hosted sample switch for the whole run.
struct Bench {
    // The first member, so it is destroyed after the others and after the destructor's body.
    win32::testing::TempMachineRoot root;
    IUPnPRegistrar* registrar = nullptr;
    // Filled by RegisterRunningDevice. The destructor needs it to unregister the device and then
    // frees it.
    BSTR id = nullptr;
    cp::ServiceInfo service;

    // Builds the whole chain, from the sample's library to the description of its first service.
    // Most failures end in abort, as there would be nothing to measure.
    Bench() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        up::write_settings({"127.0.0.1", 0, 0});
        HMODULE module = LoadLibraryW(win32::utf8_to_utf16(SOUNDRY_UPNP_SAMPLE_DIR "/libupnp_sample.so").c_str());
        // The library registers its own classes, which has to happen before
        // CLSID_SampleSwitchDevice can be created. The chain below stops at the first step that
        // fails.
        auto register_server = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
        IUnknown* device = nullptr;
        if (!register_server || FAILED(register_server()) ||
            FAILED(CoCreateInstance(CLSID_SampleSwitchDevice, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                    reinterpret_cast<void**>(&device))) ||
            FAILED(CoCreateInstance(CLSID_UPnPRegistrar, nullptr, CLSCTX_LOCAL_SERVER, IID_IUPnPRegistrar,
                                    reinterpret_cast<void**>(&registrar))))
            std::abort();
        std::ifstream in(SOUNDRY_UPNP_SAMPLE_DIR "/SampleSwitch-Desc.xml");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        BSTR desc = SysAllocString(win32::utf8_to_utf16(text).c_str());
        BSTR res = SysAllocString(win32::utf8_to_utf16(SOUNDRY_UPNP_SAMPLE_DIR).c_str());
        BSTR init = SysAllocString(u"");
        if (FAILED(registrar->RegisterRunningDevice(desc, device, init, res, 1800, &id))) std::abort();
        SysFreeString(desc);
        SysFreeString(res);
        SysFreeString(init);
        device->Release();
        IUPnPHostEndpoints* endpoints = nullptr;
        registrar->QueryInterface(IID_IUPnPHostEndpoints, reinterpret_cast<void**>(&endpoints));
        BSTR address = nullptr;
        USHORT ssdp = 0, http = 0;
        // The HTTP port is read back from the running host, because the settings above name only
        // the address and leave the ports at 0.
        endpoints->GetEndpoints(&address, &ssdp, &http);
        endpoints->Release();
        SysFreeString(address);
        // Drops the first and last character of the id, so 38 characters become 36, to form the
        // path segment of the description's URL.
        const std::string key = win32::utf16_to_utf8(std::u16string_view(id + 1, SysStringLen(id) - 2));
        const auto list =
            cp::services("http://127.0.0.1:" + std::to_string(http) + "/upnp/" + key + "/description.xml", nullptr);
        if (!list || list->empty()) std::abort();
        service = list->front();
    }
    ~Bench() {
        // The registrar is needed for this call, and both it and the device must be gone before
        // COM is shut down.
        registrar->UnregisterDevice(id, TRUE);
        SysFreeString(id);
        registrar->Release();
        CoUninitialize();
    }
};

Bench& bench() {
    // Built on the first call and shared by both benchmarks. Each calls it before its timed loop,
    // so the setup is not measured.
    static Bench b;
    return b;
}

void BM_SoapActionRoundTrip(benchmark::State& state) {
    const cp::ServiceInfo& s = bench().service;
    // Outside the loop, so the iterations share one connection and do not each open their own.
    cp::Connection c;
    for (auto _ : state) {
        const cp::CallResult r = cp::invoke(c, s, "GetStatus", {}, 5000);
        // Marks the run as failed, so that a broken call is not reported as a timing.
        if (!r.ok) state.SkipWithError("the action failed");
        // Keeps the compiler from discarding a result that is otherwise used only for the check.
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SoapActionRoundTrip);

void BM_ScpdGet(benchmark::State& state) {
    const cp::ServiceInfo& s = bench().service;
    cp::Connection c;
    for (auto _ : state) {
        const auto r = c.request(s.scpd, "GET", {}, {}, 5000);
        // A missing response and a status other than 200 both count as failures; the first test
        // guards the second.
        if (!r || r->status != 200) state.SkipWithError("the GET failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ScpdGet);

}  // namespace
