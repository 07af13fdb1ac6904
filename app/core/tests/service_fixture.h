// The app side of the bridge's connection in one process: a test app hosting
// "CommunicationService" and a client that connects to it as the bridge does, answering each
// request with what the test scripts.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "winrt/application.h"
#include "winrt/package.h"
#include "winrt/testing.h"
#include "win32/clock.h"
#include "win32/test_support.h"

namespace app_test {

using namespace winrt;
using namespace winrt::Windows::ApplicationModel;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Foundation::Collections;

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

// Keeps each activation's connection and deferral, as the shell does.
class HostApp : public Windows::UI::Xaml::Application {
public:
    void OnBackgroundActivated(Activation::BackgroundActivatedEventArgs const& args) override {
        auto task = args.TaskInstance();
        std::lock_guard guard(lock);
        deferrals.push_back(task.GetDeferral());
        connection = task.AppServiceTriggerDetails()->AppServiceConnection();
    }
    AppServiceConnection Connection() {
        std::lock_guard guard(lock);
        return connection;
    }
    std::mutex lock;
    AppServiceConnection connection{nullptr};
    std::vector<Background::BackgroundTaskDeferral> deferrals;
};

// The app and a scripted bridge connected to it.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        bridge.PackageFamilyName(Package::Current().Id().FamilyName());
        bridge.AppServiceName(u"CommunicationService");
        bridge.RequestReceived([this](auto const&, AppServiceRequestReceivedEventArgs const& e) {
            ValueSet reply;
            bool answer = true;
            {
                std::lock_guard guard(lock);
                received.push_back(e.Request().Message());
                if (replies.empty()) answer = false;
                else {
                    reply = replies.front();
                    replies.erase(replies.begin());
                }
            }
            if (answer && reply) e.Request().SendResponseAsync(reply).get();
        });
        ASSERT_EQ(bridge.OpenAsync().get(), AppServiceConnectionStatus::Success);
        ui.run_until([&] { return static_cast<bool>(app->Connection()); });
    }

    // The next request's answer; a null set sends none.
    void Reply(ValueSet reply) {
        std::lock_guard guard(lock);
        replies.push_back(std::move(reply));
    }
    std::vector<ValueSet> Received() {
        std::lock_guard guard(lock);
        return received;
    }
    // Runs the UI thread until the operation has ended.
    template <class Async>
    void Finish(Async const& op) {
        ui.run_until([&] { return op.Status() != AsyncStatus::Started; });
    }

    win32::testing::TempMachineRoot root;
    winrt::testing::UiThread ui;
    std::shared_ptr<HostApp> app = std::make_shared<HostApp>();
    winrt::testing::RunningApp running{ui, WritePackage(root.path()), [this] { return app; }};
    AppServiceConnection bridge;
    std::mutex lock;
    std::vector<ValueSet> replies;
    std::vector<ValueSet> received;
};

}  // namespace app_test
