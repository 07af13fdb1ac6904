// The cross-process request tunnel against a direct control request, in one benchmark: this
// process hosts "CommunicationService", MarlowIoctlBridge.exe relays to the real driver in its
// MarlowSyDriverHost process on the factory notebook. Each iteration sends IOCTL_MSY_GET_ALL_SP
// once through the tunnel (the timed part) and once straight to the device; the counters give
// both means and their ratio.
#include <benchmark/benchmark.h>

#include <objbase.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app_connection.h"
#include "app_service_custom_device.h"
#include "common/device_interface.h"
#include "sim/devices.h"
#include "sim/factory.h"
#include "umdf/test_host.h"
#include "umdf_driver_access.h"
#include "win32/file.h"
#include "win32/test_support.h"
#include "winrt/application.h"
#include "winrt/package.h"
#include "winrt/testing.h"

using namespace winrt;
using namespace winrt::Windows::ApplicationModel;
using namespace MarlowSyStore;

namespace {

// Measures what one control request costs through the app-service tunnel compared with a plain
// DeviceIoControl on the same driver. A second thread plays the app: its launch starts the bridge
// process, and the background activation that follows hands over the app-service connection. The
// benchmark thread polls App_Connection until that connection shows up, then runs its loop. The
// driver host and the package folder have to exist before the UI thread starts, and the bridge is
// asked to exit while that thread still runs.
class BenchApp final : public Windows::UI::Xaml::Application {
public:
    void OnLaunched(Activation::LaunchActivatedEventArgs const&) override {
        FullTrustProcessLauncher::LaunchFullTrustProcessForCurrentAppAsync();
    }
    void OnBackgroundActivated(Activation::BackgroundActivatedEventArgs const& args) override {
        auto task = args.TaskInstance();
        // An app-service connection lasts only as long as its background task, so the deferral is
        // kept uncompleted here to hold the task open.
        deferrals.push_back(task.GetDeferral());
        BridgeConnection::SetApp_Connection(task.AppServiceTriggerDetails()->AppServiceConnection());
    }
    std::vector<Background::BackgroundTaskDeferral> deferrals;
};

void BM_TunnelVsDirectGetAllSp(benchmark::State& state) {
    // Declared first and so destroyed last: the package folder lies beneath its path.
    win32::testing::TempMachineRoot root;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) || FAILED(sim::create_factory_notebook(true))) {
        state.SkipWithError("the factory notebook could not be made");
        return;
    }
    const pid_t host = umdf::testing::start_driver_host(SOUNDRY_DRIVER_HOST, SOUNDRY_DRIVER_LIBRARY);
    if (host <= 0) {
        state.SkipWithError("the driver host did not start");
        return;
    }
    const auto folder = root.path() / "package";
    std::filesystem::create_directories(folder);
    // The manifest names the executable relative to its own folder, so the link puts the built
    // bridge where the launcher looks for it.
    std::filesystem::create_symlink(SOUNDRY_BRIDGE_EXE, folder / "MarlowIoctlBridge.exe");
    std::ofstream(folder / "package.xml") << "<Package><Identity Name=\"Soundry.TunnelBench\" Publisher=\"CN=Soundry\"/>"
                                             "<Application Id=\"App\" Executable=\"bench\">"
                                             "<FullTrustProcess Executable=\"MarlowIoctlBridge.exe\"/>"
                                             "<AppService Name=\"CommunicationService\"/></Application></Package>";
    // The app's UI thread runs beside the benchmark's, which waits on the tunnel's results.
    std::atomic<bool> stop{false}, up{false};
    // The lambda captures locals by reference, so the thread has to be joined before this function
    // leaves their scope.
    std::thread ui_thread([&] {
        winrt::testing::UiThread ui;
        auto app = std::make_shared<BenchApp>();
        winrt::testing::RunningApp running(ui, folder / "package.xml", [&] { return app; });
        up = true;
        // The hour is only an upper bound; normally stop ends the run, and the idle pass after it
        // drains queued work before app and window objects go away.
        ui.run_until([&] { return stop.load(); }, std::chrono::hours(1));
        ui.run_until_idle();
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A timeout is not reported here: after 60 seconds the loop simply ends, and the null
    // connection is caught by the check further down.
    while ((!up || !App_Connection::Get(ConnectionSlot::MainPage_SP)) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto connection = App_Connection::Get(ConnectionSlot::MainPage_SP);
    const auto path = sim::first_interface(GUID_DEVINTERFACE_MSY);
    HANDLE device = path ? CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;
    if (!connection || device == INVALID_HANDLE_VALUE) {
        state.SkipWithError("no bridge connection or no device");
    } else {
        AppServiceCustomDevice tunnel(connection);
        Windows::Storage::Streams::Buffer output(68);
        BYTE direct_out[68];
        double tunnel_seconds = 0, direct_seconds = 0;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            tunnel.SendIOControlAsync(UmdfDriverAccess::MSY_GET_ALL_SP, nullptr, output).get();
            const auto t1 = std::chrono::steady_clock::now();
            // Starts at 0 so that a direct call which transfers nothing fails the length check
            // below.
            DWORD bytes = 0;
            DeviceIoControl(device, IOCTL_MSY_GET_ALL_SP, nullptr, 0, direct_out, sizeof direct_out, &bytes, nullptr);
            const auto t2 = std::chrono::steady_clock::now();
            const double tunnel_s = std::chrono::duration<double>(t1 - t0).count();
            tunnel_seconds += tunnel_s;
            direct_seconds += std::chrono::duration<double>(t2 - t1).count();
            // Only the tunnel's share becomes the iteration time. With 300 us in the tunnel and 20
            // us direct, the iteration counts as 300 us.
            state.SetIterationTime(tunnel_s);
            if (output.Length() != 68 || bytes != 68 || std::memcmp(output.data(), direct_out, 68) != 0) {
                state.SkipWithError("the tunnel and the device disagree");
                break;
            }
        }
        // The sums are in seconds: 0.5 s over 2000 iterations gives 250 us. The ratio needs no n,
        // since it would cancel out.
        const double n = static_cast<double>(state.iterations());
        state.counters["tunnel_us"] = tunnel_seconds / n * 1e6;
        state.counters["direct_us"] = direct_seconds / n * 1e6;
        state.counters["ratio_to_direct"] = tunnel_seconds / direct_seconds;
        CloseHandle(device);
        // Sent while the UI thread still pumps, and waited for, so the bridge can leave by its own
        // exit path before the app side is torn down.
        BridgeConnection::AppBridge_Exit().get();
        const auto launched = impl::launched_processes();
        if (!launched.empty()) impl::wait_for_launched_exit(launched.back().pid, std::chrono::seconds(10));
    }
    App_Connection::SetAll(nullptr);
    // Must come before the join, which would otherwise wait for the hour limit.
    stop = true;
    ui_thread.join();
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
    CoUninitialize();
}
// UseManualTime makes the benchmark take SetIterationTime's value, which keeps the direct call and
// the comparison out of the reported time.
BENCHMARK(BM_TunnelVsDirectGetAllSp)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
