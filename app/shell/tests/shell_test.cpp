// The app shell hosted on the test's UI thread, on a temporary machine root and the virtual
// clock, with the real bridge as its package's full-trust process: the launch 300 ms after
// MainPage has loaded, the connection's hand-over to its own package's bridge only, the
// cancellation's exit request, the navigation failure's dialog, the log of a run.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "app.h"
#include "app_connection.h"
#include "logger.h"
#include "main_page.h"
#include "win32/clock.h"
#include "win32/test_support.h"
#include "winrt/dialogs.h"
#include "winrt/package.h"
#include "winrt/storage.h"
#include "winrt/testing.h"

namespace shell_test {
namespace {

using namespace winrt;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace std::chrono_literals;
using MarlowSyStore::App_Connection;
using MarlowSyStore::ConnectionSlot;
namespace fs = std::filesystem;

class Shell : public ::testing::Test {
protected:
    void TearDown() override {
        if (running && !running->finished()) {
            ui.advance(1s);  // what still waits on the clock ends before the app does
            running->control({"close"});
        }
        running.reset();
        // A bridge that failed to end is not left behind holding the test's output open.
        for (auto const& launch : impl::launched_processes())
            if (!launch.exit_code) ::kill(launch.pid, SIGKILL);
        CorvelShellExtension::InnerLogger::Teardown();
        App_Connection::SetAll(nullptr);
        MarlowApp::App::Connection(nullptr);
    }

    // The package folder: the manifest, the markup and (when `bridge`) the bridge.
    void Start(bool bridge = true) {
        const fs::path package = root.path() / "package";
        fs::create_directories(package);
        std::ofstream(package / "package.xml") << "<Package>\n"
                                                  "  <Identity Name=\"Soundry.MarlowAppShellTest\" Publisher=\"CN=Soundry Test\"/>\n"
                                                  "  <Application Id=\"App\" Executable=\"MarlowApp.exe\">\n"
                                                  "    <FullTrustProcess Executable=\"MarlowIoctlBridge.exe\"/>\n"
                                                  "    <AppService Name=\"CommunicationService\"/>\n"
                                                  "  </Application>\n"
                                                  "</Package>\n";
        fs::copy_file(MARLOW_MAIN_PAGE_XAML, package / "MainPage.xaml");
        if (bridge) fs::create_symlink(SOUNDRY_BRIDGE_EXE, package / "MarlowIoctlBridge.exe");
        running.emplace(ui, package / "package.xml", [this] { return app = std::make_shared<MarlowApp::App>(); });
    }

    // Runs the UI thread up to 300 ms after MainPage has loaded; the processes launched then.
    std::vector<impl::LaunchRecord> RunToLaunch() {
        const std::size_t before = impl::launched_processes().size();
        ui.run_until_idle();
        EXPECT_EQ(impl::launched_processes().size(), before);
        ui.advance(MarlowApp::MainPage::kLaunchDelay - 1ms);
        EXPECT_EQ(impl::launched_processes().size(), before) << "not before 300 ms";
        ui.advance(1ms);
        const auto all = impl::launched_processes();
        return std::vector<impl::LaunchRecord>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }

    // The log's lines without their time stamps ("Info MainPage!!"), once the logger has
    // written its last batch.
    std::vector<std::string> LogLines() {
        CorvelShellExtension::InnerLogger::Teardown();
        std::vector<std::string> lines;
        const fs::path logs =
            impl::host_path(Windows::Storage::ApplicationData::Current().LocalFolder()) / "Logs";
        for (auto const& file : fs::directory_iterator(logs)) {
            std::ifstream in(file.path(), std::ios::binary);
            for (std::string line; std::getline(in, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const auto stamp = line.find(": ");
                lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
            }
        }
        return lines;
    }

    std::vector<impl::dialogs::DialogInfo> Dialogs() { return impl::dialogs::list(); }

    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    winrt::testing::UiThread ui;
    std::shared_ptr<MarlowApp::App> app;
    std::optional<winrt::testing::RunningApp> running;
};

TEST_F(Shell, ALaunchStartsTheBridgeWhichConnectsAndTheCloseSendsItsExit) {
    Start();
    auto window = soundry::xaml::Window::Current();
    auto page = std::dynamic_pointer_cast<MarlowApp::MainPage>(app->RootFrame()->Content().object());
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->ContentGrid && page->frameScrollContainer && page->GridContent && page->MarlowUI);
    const auto launched = RunToLaunch();
    ASSERT_EQ(launched.size(), 1u);
    const pid_t bridge = launched[0].pid;
    ui.run_until([] { return static_cast<bool>(MarlowApp::App::Connection()); });
    EXPECT_TRUE(app->HoldsDeferral());
    for (std::size_t i = 0; i < MarlowSyStore::kConnectionSlots; ++i)
        EXPECT_EQ(App_Connection::Get(static_cast<ConnectionSlot>(i)), MarlowApp::App::Connection());

    // The speaker page is not there yet: its navigation fails into the one error dialog.
    const auto dialogs = Dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, u"エラーメッセージ");
    EXPECT_EQ(dialogs[0].content, u"Failed to load Page MarlowSyStore.MainPage_SP");

    // Closing cancels the activation: the exit request reaches the bridge over the old
    // connection, every slot is cleared and the deferral completed.
    EXPECT_EQ(running->control({"close"}).exit_code, 0);
    EXPECT_EQ(impl::wait_for_launched_exit(bridge, 60s), 0);
    EXPECT_FALSE(app->HoldsDeferral());
    EXPECT_FALSE(MarlowApp::App::Connection());
    for (std::size_t i = 0; i < MarlowSyStore::kConnectionSlots; ++i)
        EXPECT_FALSE(App_Connection::Get(static_cast<ConnectionSlot>(i)));

    const std::vector<std::string> expected = {
        "Info OnLaunched begin - PreviousState: NotRunning",
        "Info InitializeWindow rootFrame:False",
        "Info InitializeWindow: Navigate to MainPage",
        "Info MainPage!!",
        "Info OnLaunched rootFrame.Content:True",
        "Info OnLaunched end",
        "Info Navigate To MainPage_SP",
        "Error OnNavigationFailed: MarlowSyStore.MainPage_SP",
        "Info MainPage Loaded",
        "Info LaunchFullTrustProcessForCurrentAppAsync",
        "Info OnBackgroundActivated. If On UI thread:False",
        "Info OnBackgroundActivated: Get deferral",
        "Info OnBackgroundActivated Connection:True",
        "Info OnSuspending",
        "Info OnSuspending: End",
        "Info OnTaskCanceled - Reason: Terminating",
        "Info OnTaskCanceled AppBridge_Exit",
        "Info CleanupDeferral: deferral End",
    };
    EXPECT_EQ(LogLines(), expected);
}

TEST_F(Shell, AFailingLaunchOnlyLogs) {
    Start(/*bridge=*/false);
    EXPECT_TRUE(RunToLaunch().empty());
    ui.run_until_idle();
    EXPECT_FALSE(MarlowApp::App::Connection());
    const auto lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("Info OnMainPageLoaded Exception:", 0), 0u) << lines.back();
    EXPECT_EQ(Dialogs().size(), 1u);  // only the navigation failure's
}

TEST_F(Shell, AConnectionFromAnotherCallerIsClosedWithoutADeferral) {
    Start(/*bridge=*/false);
    // This test process was launched by no package: it is not the app's bridge.
    AppServiceConnection other;
    other.PackageFamilyName(Windows::ApplicationModel::Package::Current().Id().FamilyName());
    other.AppServiceName(u"CommunicationService");
    std::atomic<bool> closed = false;  // set on the connection's own thread
    other.ServiceClosed([&](auto const&, auto const&) { closed = true; });
    ASSERT_EQ(other.OpenAsync().get(), AppServiceConnectionStatus::Success);
    ui.run_until([&] { return closed.load(); });
    EXPECT_FALSE(app->HoldsDeferral());
    EXPECT_FALSE(MarlowApp::App::Connection());
    EXPECT_FALSE(App_Connection::Get(ConnectionSlot::CCustomDeviceAccess));
    Windows::Foundation::Collections::ValueSet request;
    request.Insert(u"request", box_value(std::uint32_t{0x8000E024}));
    EXPECT_NE(other.SendMessageAsync(request).get().Status(), AppServiceResponseStatus::Success);
    const auto lines = LogLines();
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Info OnBackgroundActivated: Get deferral") == lines.end());
}

TEST_F(Shell, ABackgroundActivationOfAnotherTriggerDoesNothing) {
    Start(/*bridge=*/false);
    const auto ended = running->start_background_task();
    // Without a deferral the task ends as soon as the activation has returned.
    ui.run_until([&] { return ended.Status() != Windows::Foundation::AsyncStatus::Started; });
    EXPECT_EQ(ended.Status(), Windows::Foundation::AsyncStatus::Completed);
    EXPECT_FALSE(app->HoldsDeferral());
    EXPECT_FALSE(MarlowApp::App::Connection());
    for (std::size_t i = 0; i < MarlowSyStore::kConnectionSlots; ++i)
        EXPECT_FALSE(App_Connection::Get(static_cast<ConnectionSlot>(i)));
    const auto lines = LogLines();
    const auto at = std::find(lines.begin(), lines.end(), "Info OnBackgroundActivated. If On UI thread:False");
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(std::count_if(at, lines.end(), [](auto const& line) { return line.find("OnBackgroundActivated") != std::string::npos; }), 1)
        << "no deferral, no refusal, no error";
}

TEST_F(Shell, SuspendingCompletesAtOnce) {
    Start(false);
    EXPECT_EQ(running->control({"suspend"}).exit_code, 0);
    const auto lines = LogLines();
    const auto at = std::find(lines.begin(), lines.end(), "Info OnSuspending");
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "Info OnSuspending: End");
}

}  // namespace
}  // namespace shell_test
