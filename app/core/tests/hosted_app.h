// An app with the package layout of the settings app (the bridge as full-trust process, the
// in-process service "CommunicationService"), hosted on the test's UI thread on a temporary
// machine root. It keeps each connection that reaches the service, with its deferral.
#pragma once

#include <fstream>
#include <mutex>
#include <vector>

#include "winrt/application.h"
#include "winrt/package.h"
#include "winrt/testing.h"
#include "win32/test_support.h"

namespace hosted_app {

inline std::filesystem::path WritePackage(const std::filesystem::path& root) {
    const auto folder = root / "package";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "package.xml") << "<Package>\n"
                                             "  <Identity Name=\"Soundry.MarlowAppTest\" Publisher=\"CN=Soundry Test\"/>\n"
                                             "  <Application Id=\"App\" Executable=\"MarlowApp\">\n"
                                             "    <FullTrustProcess Executable=\"MarlowIoctlBridge.exe\"/>\n"
                                             "    <AppService Name=\"CommunicationService\"/>\n"
                                             "  </Application>\n"
                                             "</Package>\n";
    return folder / "package.xml";
}

class HostApp : public winrt::Windows::UI::Xaml::Application {
public:
    using AppServiceConnection = winrt::Windows::ApplicationModel::AppService::AppServiceConnection;
    void OnBackgroundActivated(winrt::Windows::ApplicationModel::Activation::BackgroundActivatedEventArgs const& args) override {
        auto task = args.TaskInstance();
        std::lock_guard guard(lock);
        deferrals.push_back(task.GetDeferral());
        connection = task.AppServiceTriggerDetails()->AppServiceConnection();
    }
    AppServiceConnection Connection() {
        std::lock_guard guard(lock);
        return connection;
    }

private:
    std::mutex lock;
    AppServiceConnection connection{nullptr};
    std::vector<winrt::Windows::ApplicationModel::Background::BackgroundTaskDeferral> deferrals;
};

// The machine, the UI thread and the running app, in their order of construction.
struct HostedApp {
    win32::testing::TempMachineRoot root;
    winrt::testing::UiThread ui;
    std::shared_ptr<HostApp> app = std::make_shared<HostApp>();
    winrt::testing::RunningApp running{ui, WritePackage(root.path()), [this] { return app; }};
};

}  // namespace hosted_app
