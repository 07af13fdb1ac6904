// The UI thread and the pool: CoreDispatcher, the main view and its window, the application's
// unhandled-error event, ThreadPool.
//
// One thread of the process is the UI thread of the main view: the thread that runs the
// application (Application::Start) or, in tests, the thread of a winrt::testing::UiThread.
// Work queued on its dispatcher runs there, highest priority first and first come first
// served within one priority.
#pragma once

#include "winrt/async.h"
#include "winrt/inspectable.h"

namespace winrt::Windows::UI::Core {

enum class CoreDispatcherPriority : std::int32_t { Idle = -2, Low = -1, Normal = 0, High = 1 };

using DispatchedHandler = std::function<void()>;

class CoreDispatcher {
public:
    CoreDispatcher() = default;
    CoreDispatcher(std::nullptr_t) {}
    explicit CoreDispatcher(std::shared_ptr<impl::DispatcherCore> core) : core_(std::move(core)) {}
    explicit operator bool() const noexcept { return core_ != nullptr; }

    // True on the dispatcher's own thread.
    bool HasThreadAccess() const;
    // Queues the handler from any thread; the action completes once it has run (with the
    // handler's error when it threw). A queue that has shut down refuses it (closed); one that
    // shuts down before the handler has run drops it, and the action ends as canceled: its
    // awaiters go on during the shut-down, on the UI thread (or on their own, when they
    // awaited on another UI thread).
    Foundation::IAsyncAction RunAsync(CoreDispatcherPriority priority, DispatchedHandler handler) const;

    std::shared_ptr<impl::DispatcherCore> const& core() const noexcept { return core_; }
    friend bool operator==(CoreDispatcher const&, CoreDispatcher const&) = default;

private:
    std::shared_ptr<impl::DispatcherCore> core_;
};

struct VisibilityChangedEventArgs {
    bool Visible() const noexcept { return visible; }
    bool visible = false;
};

// The main view's window: its dispatcher and whether it is shown.
class CoreWindow {
public:
    CoreWindow() = default;
    CoreWindow(std::nullptr_t) {}
    explicit CoreWindow(std::shared_ptr<impl::DispatcherCore> core) : core_(std::move(core)) {}
    explicit operator bool() const noexcept { return core_ != nullptr; }

    CoreDispatcher Dispatcher() const { return CoreDispatcher(core_); }
    bool Visible() const;
    void Activate() const;  // shows the window
    void Close() const;     // hides it
    event_token VisibilityChanged(std::function<void(CoreWindow const&, VisibilityChangedEventArgs const&)> handler) const;
    void VisibilityChanged(event_token token) const;

    // The window of the calling UI thread, or null.
    static CoreWindow GetForCurrentThread();

private:
    std::shared_ptr<impl::DispatcherCore> core_;
};

}  // namespace winrt::Windows::UI::Core

namespace winrt::Windows::ApplicationModel::Core {

class CoreApplicationView {
public:
    CoreApplicationView() = default;
    explicit CoreApplicationView(std::shared_ptr<impl::DispatcherCore> core) : core_(std::move(core)) {}
    UI::Core::CoreWindow CoreWindow() const { return UI::Core::CoreWindow(core_); }
    UI::Core::CoreDispatcher Dispatcher() const { return UI::Core::CoreDispatcher(core_); }

private:
    std::shared_ptr<impl::DispatcherCore> core_;
};

// An error that escaped an asynchronous body.
class UnhandledError {
public:
    explicit UnhandledError(std::shared_ptr<struct UnhandledErrorState> state) : state_(std::move(state)) {}
    bool Handled() const;
    // Marks the error handled and throws it again, for the caller to catch.
    [[noreturn]] void Propagate() const;

private:
    std::shared_ptr<struct UnhandledErrorState> state_;
};

class UnhandledErrorDetectedEventArgs {
public:
    explicit UnhandledErrorDetectedEventArgs(class UnhandledError error) : error_(std::move(error)) {}
    class UnhandledError UnhandledError() const { return error_; }

private:
    class UnhandledError error_;
};

class CoreApplication {
public:
    // The main view; invalid operation before a UI thread exists.
    static CoreApplicationView MainView();
    // Raised on the UI thread for every error that escapes a fire-and-forget body. When no
    // handler propagates it, the process ends as Windows ends the app.
    static event_token UnhandledErrorDetected(
        std::function<void(Foundation::IInspectable const&, UnhandledErrorDetectedEventArgs const&)> handler);
    static void UnhandledErrorDetected(event_token token);
};

}  // namespace winrt::Windows::ApplicationModel::Core

namespace winrt::Windows::System::Threading {

enum class WorkItemPriority : std::int32_t { Low = -1, Normal = 0, High = 1 };
using WorkItemHandler = std::function<void(Foundation::IAsyncAction const&)>;

class ThreadPool {
public:
    // Runs the handler on a thread of the platform's pool; the action completes once it has
    // run, with its error when it threw.
    static Foundation::IAsyncAction RunAsync(WorkItemHandler handler);
    static Foundation::IAsyncAction RunAsync(WorkItemHandler handler, WorkItemPriority priority);
};

}  // namespace winrt::Windows::System::Threading
