// The settings app's application object: start-up, the window and its root frame, the bridge's
// app-service connection arriving as a background activation and its cancellation, suspension,
// navigation failures and the dialog for unhandled errors.
#pragma once

#include <mutex>
#include <optional>

#include "winrt/application.h"
#include "xaml/xaml.h"

namespace MarlowApp {

class App : public winrt::Windows::UI::Xaml::Application {
public:
    using AppServiceConnection = winrt::Windows::ApplicationModel::AppService::AppServiceConnection;
    using IInspectable = winrt::Windows::Foundation::IInspectable;

    // The name the log files begin with.
    static constexpr const char* kLoggerName = "HallixCorvelShell";
    // The title of the unhandled-error dialog.
    static constexpr const char16_t* kErrorTitle = u"エラーメッセージ";

    App();
    ~App() override;

    // The bridge's connection: null until it connects and after the activation is cancelled.
    static AppServiceConnection Connection();
    static void Connection(AppServiceConnection const& connection);

    void OnLaunched(winrt::Windows::ApplicationModel::Activation::LaunchActivatedEventArgs const& args) override;
    void OnActivated(winrt::Windows::ApplicationModel::Activation::IActivatedEventArgs const& args) override;
    void OnBackgroundActivated(winrt::Windows::ApplicationModel::Activation::BackgroundActivatedEventArgs const& args) override;

    void InitializeWindow();
    // Logs the failed page type and raises "Failed to load Page <type>"; every frame of the app
    // reports its failures here.
    static void OnNavigationFailed(IInspectable const& sender, soundry::xaml::NavigationFailedEventArgs const& args);
    void OnSuspending(IInspectable const& sender, winrt::Windows::ApplicationModel::SuspendingEventArgs const& args);
    void OnTaskCanceled(winrt::Windows::ApplicationModel::Background::IBackgroundTaskInstance const& sender,
                        winrt::Windows::ApplicationModel::Background::BackgroundTaskCancellationReason reason);
    void CleanupDeferral();
    winrt::fire_and_forget CoreApplication_UnhandledErrorDetected(
        IInspectable sender, winrt::Windows::ApplicationModel::Core::UnhandledErrorDetectedEventArgs args);
    static bool IsOnUIThread();

    std::shared_ptr<soundry::xaml::Frame> RootFrame() const { return rootFrame; }
    bool HoldsDeferral() const;

private:
    std::shared_ptr<soundry::xaml::Frame> rootFrame;
    mutable std::mutex deferralLock;  // the activation and its cancellation run on platform threads
    std::optional<winrt::Windows::ApplicationModel::Background::BackgroundTaskDeferral> appServiceDeferral;
    bool _contentLoaded = false;
    winrt::event_token unhandledToken{};
};

// The entry point.
class Program {
public:
    static int Main(int argc, char** argv);
};

}  // namespace MarlowApp
