// A test app with one package on a temporary machine root, hosted on the test's UI thread.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <latch>

#include "winrt/application.h"
#include "winrt/package.h"
#include "winrt/testing.h"
#include "win32/test_support.h"

namespace fixture {

using namespace winrt;
using namespace winrt::Windows::ApplicationModel;
using namespace winrt::Windows::ApplicationModel::AppService;
using namespace winrt::Windows::ApplicationModel::Background;
using namespace winrt::Windows::Foundation::Collections;

// Writes a package manifest under a given root and provides an application that records its
// launch, activations, requests and cancellations for a test to inspect. A test sets its answer
// function before traffic starts, then reads the records under the shared lock or through the
// counting methods. An activation is recorded after its handlers are attached, so once the count
// rises the connection is ready to serve.
inline std::filesystem::path write_package(const std::filesystem::path& root, const std::string& full_trust_args = "send") {
    const auto folder = root / "package";
    std::filesystem::create_directories(folder);
    // The manifest names the executable "peer" relative to its folder, and this link leads it to
    // the test program. Creating it throws if it exists, so call this once per root.
    std::filesystem::create_symlink(WINRT_TEST_PEER, folder / "peer");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // path is returned.
    std::ofstream(folder / "package.xml") << "<Package>\n"
                                             "  <Identity Name=\"Soundry.TestApp\" Publisher=\"CN=Soundry Test\"/>\n"
                                             "  <Application Id=\"App\" Executable=\"app\">\n"
                                             "    <FullTrustProcess Executable=\"peer\" Arguments=\"" << full_trust_args << "\"/>\n"
                                             "    <AppService Name=\"PingPong\"/>\n"
                                             "  </Application>\n"
                                             "</Package>\n";
    return folder / "package.xml";
}

// Records what the app sees; answers each request as `answer` says.
class TestApp : public winrt::Windows::UI::Xaml::Application {
public:
    struct Activation {
        AppServiceConnection connection;
        hstring name, caller;
        std::optional<BackgroundTaskDeferral> deferral;
    };

    // When empty, requests are recorded and left without a response.
    std::function<void(AppServiceRequestReceivedEventArgs const&)> answer;
    // When false, Activation::deferral stays empty, so a test must not complete it.
    bool take_deferral = true;

    std::mutex lock;
    std::vector<Activation> activations;
    std::vector<ValueSet> received;
    std::vector<BackgroundTaskCancellationReason> cancellations;
    std::vector<std::string> log;  // lifecycle events in order

    void OnLaunched(winrt::Windows::ApplicationModel::Activation::LaunchActivatedEventArgs const& args) override {
        std::lock_guard guard(lock);
        launched_previous = args.PreviousExecutionState();
    }

    void OnBackgroundActivated(winrt::Windows::ApplicationModel::Activation::BackgroundActivatedEventArgs const& args) override {
        auto task = args.TaskInstance();
        auto details = *task.AppServiceTriggerDetails();
        Activation a{details.AppServiceConnection(), details.Name(), details.CallerPackageFamilyName(), std::nullopt};
        if (take_deferral) a.deferral = task.GetDeferral();
        task.Canceled([this](auto const&, BackgroundTaskCancellationReason reason) {
            std::lock_guard guard(lock);
            cancellations.push_back(reason);
            log.push_back("canceled " + std::to_string(static_cast<int>(reason)));
        });
        // Attached before the activation is recorded below, while the lock is still free, since
        // this handler takes it too.
        a.connection.RequestReceived([this](auto const&, AppServiceRequestReceivedEventArgs const& e) {
            {
                std::lock_guard guard(lock);
                received.push_back(e.Request().Message());
            }
            // Called after the lock is released, so an answer may block, or run alongside others,
            // without stopping the records.
            if (answer) answer(e);
        });
        std::lock_guard guard(lock);
        activations.push_back(std::move(a));
    }

    std::size_t count_received() {
        std::lock_guard guard(lock);
        return received.size();
    }
    std::size_t count_activations() {
        std::lock_guard guard(lock);
        return activations.size();
    }

    // Empty until OnLaunched has run.
    std::optional<winrt::Windows::ApplicationModel::Activation::ApplicationExecutionState> launched_previous;
};

}  // namespace fixture
