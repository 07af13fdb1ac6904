// The host of a running app: its UI thread, its publication in the machine root, its
// background tasks, its lifecycle and the commands that drive it.
#pragma once

#include <set>

#include "app_internal.h"
#include "dispatcher_core.h"
#include "winrt/app_control.h"
#include "winrt/application.h"
#include "winrt/package.h"

namespace winrt::impl {

using Windows::UI::Xaml::Application;
using namespace Windows::ApplicationModel::Background;

std::filesystem::path app_socket_path(pid_t pid);

// One background task. An app service's carries its connection; a task of any other trigger
// (only the tests start one) has none, and no trigger details the platform models.
struct TaskCore : std::enable_shared_from_this<TaskCore> {
    std::weak_ptr<AppHost> host;
    std::shared_ptr<ConnectionCore> connection;
    hstring name, caller;
    async_source<void> ended;  // completes when the task is done
    std::mutex lock;
    int deferrals = 0;
    bool returned = false;
    bool done = false;
    bool canceled = false;
    event<IBackgroundTaskInstance const&, BackgroundTaskCancellationReason> canceled_event;

    void deferral_taken();
    void deferral_done();
    void activation_returned();
    void cancel(BackgroundTaskCancellationReason reason);

private:
    void maybe_done(std::unique_lock<std::mutex>& held);
};

struct SuspendCore {
    std::mutex lock;
    int deferrals = 0;
    bool raised = false;
    async_source<void> done;
    void check(std::unique_lock<std::mutex>& held);
};

class AppHost : public std::enable_shared_from_this<AppHost> {
public:
    // Creates the app on the calling (UI) thread, publishes it and queues its launch.
    static std::shared_ptr<AppHost> start(std::shared_ptr<DispatcherCore> ui, std::shared_ptr<const Manifest> manifest,
                                          std::function<std::shared_ptr<Application>()> const& factory, hstring arguments);
    ~AppHost();

    std::shared_ptr<Application> const& app() const { return app_; }
    std::shared_ptr<DispatcherCore> const& ui() const { return ui_; }
    const Manifest& manifest() const { return *manifest_; }

    // On the UI thread.
    Windows::Foundation::IAsyncAction suspend();
    Windows::Foundation::IAsyncAction resume();
    // Steps 1-5 of closing; finish() is step 6.
    Windows::Foundation::IAsyncAction close();
    void finish();
    bool finished() const { return finished_; }
    Windows::Foundation::IAsyncOperation<ControlResult> control(std::vector<std::string> args);

    // An in-process link to this app's services.
    std::shared_ptr<Link> connect_local();
    static std::shared_ptr<AppHost> local(std::u16string_view family);

    void task_done(TaskCore* task);
    // Starts a background task of another trigger than an app service: OnBackgroundActivated
    // runs on a platform thread; the action completes when the task has ended.
    Windows::Foundation::IAsyncAction start_background_task();

private:
    AppHost() = default;
    void accept(std::shared_ptr<Link> link);
    bool greet(std::shared_ptr<ConnectionCore> const& connection, std::vector<std::uint8_t> hello);
    void activate(std::shared_ptr<TaskCore> const& task);
    void write_state(const char* state);
    void check_closing();

    std::shared_ptr<DispatcherCore> ui_;
    std::shared_ptr<const Manifest> manifest_;
    std::shared_ptr<Application> app_;
    std::unique_ptr<SocketListener> listener_;
    std::filesystem::path record_;

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<TaskCore>> tasks_;
    std::vector<std::weak_ptr<ConnectionCore>> controls_;
    bool closing_ = false;
    std::atomic<bool> finished_{false};
    bool suspended_ = false;
    std::optional<async_source<void>> closing_wait_;
    std::shared_ptr<SuspendCore> close_suspend_;
};

}  // namespace winrt::impl
