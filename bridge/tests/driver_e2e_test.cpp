// In one process: the app's tunnel, the in-process app service, the bridge's handler and the
// real control driver under the framework, as the driver's own tests host it.
#include <objbase.h>

#include <cstring>

#include "app_service_custom_device.h"
#include "bridge_fixture.h"
#include "driver.h"
#include "sim/devices.h"
#include "testing.h"
#include "umdf/host.h"
#include "umdf_driver_access.h"

namespace driver_e2e_test {
namespace {

using namespace bridge_test;
using MarlowSyStore::AppServiceCustomDevice;
using MarlowSyStore::UmdfDriverAccess;
using winrt::Windows::Storage::Streams::Buffer;

class RealDriver : public ::testing::Test, protected hosted_app::HostedApp {
protected:
    void SetUp() override {
        bridge::testing::Reset();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // Nothing is stored on this machine: the driver serves its capability words, and the
        // settings requests fail as the driver's own tests see them.
        driver_testing::SetInitOverride([](PDEVICE_CONTEXT) -> DWORD { return ERROR_NOT_READY; });
        host = std::make_unique<umdf::Host>(DriverEntry);
        ASSERT_EQ(host->start(), STATUS_SUCCESS);
        driver_testing::SetCapabilities({9, 4, 0x7, 0xB});
        std::thread(ConnectAppService).join();
        ui.run_until([&] { return static_cast<bool>(app->Connection()); });
    }
    void TearDown() override {
        bridge::testing::Reset();
        host.reset();
        driver_testing::SetInitOverride(nullptr);
        CoUninitialize();
    }
    // One request through the tunnel; its success and the output's content.
    std::pair<bool, std::vector<std::uint8_t>> Tunnel(Windows::Devices::Custom::IOControlCode const& code,
                                                      std::vector<std::uint8_t> const& in, std::uint32_t out) {
        AppServiceCustomDevice tunnel(app->Connection());
        const Buffer output = out ? Buffer(out) : Buffer(nullptr);
        auto sent = tunnel.TrySendIOControlAsync(code, in.empty() ? Buffer(nullptr) : Buffer::FromArray(in), output);
        ui.run_until([&] { return sent.Status() != AsyncStatus::Started; });
        return {sent.GetResults(), output ? output.ToArray() : std::vector<std::uint8_t>{}};
    }
    // The same request straight to the device.
    static std::vector<BYTE> Direct(DWORD code, DWORD out) {
        const auto path = sim::first_interface(GUID_DEVINTERFACE_MSY);
        HANDLE device = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        std::vector<BYTE> output(out);
        DWORD bytes = 0;
        if (!DeviceIoControl(device, code, nullptr, 0, output.data(), out, &bytes, nullptr)) bytes = 0;
        CloseHandle(device);
        output.resize(bytes);
        return output;
    }

    std::unique_ptr<umdf::Host> host;
};

TEST_F(RealDriver, RequestsTravelTheWholeWay) {
    const std::pair<Windows::Devices::Custom::IOControlCode const*, DWORD> reads[] = {
        {&UmdfDriverAccess::MSY_GET_SYDRV_GENERATION, IOCTL_MSY_GET_SYDRV_GENERATION},
    };
    for (auto const& [code, request] : reads) {
        const auto read = Tunnel(*code, {}, 4);
        EXPECT_TRUE(read.first);
        EXPECT_EQ(read.second, Direct(request, 4));
    }
    EXPECT_EQ(Tunnel(UmdfDriverAccess::MSY_GET_SYDRV_GENERATION, {}, 4).second, (std::vector<std::uint8_t>{9, 0, 0, 0}));

    // A read the driver fails (its settings are not up) still succeeds, zero-filled.
    ASSERT_TRUE(Direct(IOCTL_MSY_GET_ALL_SP, 68).empty());
    const auto all = Tunnel(UmdfDriverAccess::MSY_GET_ALL_SP, {}, 68);
    EXPECT_TRUE(all.first);
    EXPECT_EQ(all.second, std::vector<std::uint8_t>(68, 0));
    // So does a set it refuses as too short.
    EXPECT_TRUE(Tunnel(UmdfDriverAccess::MSY_SET_ALL_SP, {1}, 0).first);

    // Not relayed: success, and nothing written.
    const Windows::Devices::Custom::IOControlCode version(0x8000, (IOCTL_MSY_GET_SYDRIVER_VER >> 2) & 0xFFF,
                                                          Windows::Devices::Custom::IOControlAccessMode::ReadWrite,
                                                          Windows::Devices::Custom::IOControlBufferingMethod::Buffered);
    const auto unrelayed = Tunnel(version, {}, 4);
    EXPECT_TRUE(unrelayed.first);
    EXPECT_TRUE(unrelayed.second.empty());
}

}  // namespace
}  // namespace driver_e2e_test
