// The application object and its lifecycle.
//
// Application::Start(factory) makes the calling thread the UI thread, creates the app and
// launches it (OnLaunched, with the previous execution state of the package), then runs the
// UI thread until the app exits. While it runs, the app publishes itself in the machine root:
// its in-process app services take connections (each one an OnBackgroundActivated on a
// platform thread), and `soundry-sim app` drives it.
//
// Closing the app (soundry-sim app close, Exit) runs in this order:
//   1. the window is hidden;
//   2. Suspending is raised (when the app is running, not already suspended);
//   3. every background task still running gets Canceled with Terminating (platform threads);
//   4. open and queued message dialogs are cancelled;
//   5. the UI thread runs on until the suspending deferrals and the background tasks are done,
//      at most kCloseBound of platform time;
//   6. the connections still open close, the app leaves the machine root, Start returns.
#pragma once

#include <optional>

#include "winrt/app_service.h"
#include "winrt/dispatcher.h"

namespace winrt::impl {
class AppHost;
struct TaskCore;
struct SuspendCore;
}  // namespace winrt::impl

namespace winrt::Windows::ApplicationModel::Activation {

enum class ApplicationExecutionState : std::int32_t { NotRunning = 0, Running = 1, Suspended = 2, Terminated = 3, ClosedByUser = 4 };
enum class ActivationKind : std::int32_t { Launch = 0, AppService = 1012 };

class IActivatedEventArgs {
public:
    virtual ~IActivatedEventArgs() = default;
    virtual ActivationKind Kind() const = 0;
    virtual ApplicationExecutionState PreviousExecutionState() const = 0;
};

class LaunchActivatedEventArgs : public IActivatedEventArgs {
public:
    LaunchActivatedEventArgs(ApplicationExecutionState previous, hstring arguments)
        : previous_(previous), arguments_(std::move(arguments)) {}
    ActivationKind Kind() const override { return ActivationKind::Launch; }
    ApplicationExecutionState PreviousExecutionState() const override { return previous_; }
    hstring const& Arguments() const noexcept { return arguments_; }

private:
    ApplicationExecutionState previous_;
    hstring arguments_;
};

}  // namespace winrt::Windows::ApplicationModel::Activation

namespace winrt::Windows::ApplicationModel::Background {

enum class BackgroundTaskCancellationReason : std::int32_t {
    Abort = 0,
    Terminating = 1,
    LoggingOff = 2,
    ServicingUpdate = 3,
    IdleTask = 4,
    Uninstall = 5,
    ConditionLoss = 6,
    SystemPolicy = 7,
    ExecutionTimeExceeded = 9,
    ResourceRevocation = 10,
};

class BackgroundTaskDeferral {
public:
    explicit BackgroundTaskDeferral(std::shared_ptr<impl::TaskCore> task) : task_(std::move(task)) {}
    void Complete();  // once; later calls do nothing

private:
    std::shared_ptr<impl::TaskCore> task_;
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// The background task of one app-service connection. It ends when OnBackgroundActivated has
// returned and every deferral is complete: its connection then closes (ServiceClosed on the
// other side). The caller closing or ending cancels it with Abort; the app closing, with
// Terminating.
class IBackgroundTaskInstance {
public:
    explicit IBackgroundTaskInstance(std::shared_ptr<impl::TaskCore> task) : task_(std::move(task)) {}
    Foundation::IInspectable TriggerDetails() const;
    // The trigger details when they are an app service's (else null).
    std::optional<AppService::AppServiceTriggerDetails> AppServiceTriggerDetails() const;
    BackgroundTaskDeferral GetDeferral() const;
    event_token Canceled(std::function<void(IBackgroundTaskInstance const&, BackgroundTaskCancellationReason)> handler) const;
    void Canceled(event_token token) const;
    friend bool operator==(IBackgroundTaskInstance const&, IBackgroundTaskInstance const&) = default;

private:
    std::shared_ptr<impl::TaskCore> task_;
};

}  // namespace winrt::Windows::ApplicationModel::Background

namespace winrt::Windows::ApplicationModel::Activation {

class BackgroundActivatedEventArgs {
public:
    explicit BackgroundActivatedEventArgs(Background::IBackgroundTaskInstance task) : task_(std::move(task)) {}
    Background::IBackgroundTaskInstance TaskInstance() const { return task_; }

private:
    Background::IBackgroundTaskInstance task_;
};

}  // namespace winrt::Windows::ApplicationModel::Activation

namespace winrt::Windows::ApplicationModel {

class SuspendingDeferral {
public:
    explicit SuspendingDeferral(std::shared_ptr<impl::SuspendCore> core) : core_(std::move(core)) {}
    void Complete();

private:
    std::shared_ptr<impl::SuspendCore> core_;
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

class SuspendingOperation {
public:
    explicit SuspendingOperation(std::shared_ptr<impl::SuspendCore> core) : core_(std::move(core)) {}
    SuspendingDeferral GetDeferral() const;

private:
    std::shared_ptr<impl::SuspendCore> core_;
};

class SuspendingEventArgs {
public:
    explicit SuspendingEventArgs(std::shared_ptr<impl::SuspendCore> core) : core_(std::move(core)) {}
    class SuspendingOperation SuspendingOperation() const { return ApplicationModel::SuspendingOperation(core_); }

private:
    std::shared_ptr<impl::SuspendCore> core_;
};

}  // namespace winrt::Windows::ApplicationModel

namespace winrt::Windows::UI::Xaml {

// How long closing waits for deferrals.
inline constexpr std::chrono::seconds kCloseBound{5};

class Application {
public:
    Application();
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the app on the calling thread until it exits (see the top of this file). The
    // process must have a package (package.xml beside its executable).
    static void Start(std::function<std::shared_ptr<Application>()> factory);
    // The running app, or null.
    static std::shared_ptr<Application> Current();
    // Closes the app as soundry-sim app close does.
    void Exit();

    event_token Suspending(std::function<void(Foundation::IInspectable const&, ApplicationModel::SuspendingEventArgs const&)> handler);
    void Suspending(event_token token);
    event_token Resuming(std::function<void(Foundation::IInspectable const&, Foundation::IInspectable const&)> handler);
    void Resuming(event_token token);

    // The app's hooks. OnLaunched and OnActivated run on the UI thread, OnBackgroundActivated
    // on a platform thread.
    virtual void OnLaunched(ApplicationModel::Activation::LaunchActivatedEventArgs const& args);
    virtual void OnActivated(ApplicationModel::Activation::IActivatedEventArgs const& args);
    virtual void OnBackgroundActivated(ApplicationModel::Activation::BackgroundActivatedEventArgs const& args);

private:
    friend class impl::AppHost;
    event<Foundation::IInspectable const&, ApplicationModel::SuspendingEventArgs const&> suspending_;
    event<Foundation::IInspectable const&, Foundation::IInspectable const&> resuming_;
    std::weak_ptr<impl::AppHost> host_;
};

}  // namespace winrt::Windows::UI::Xaml
