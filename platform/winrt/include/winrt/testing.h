// Test harness: the test's own thread becomes the main view's UI thread.
//
//   win32::clock::VirtualClockScope virtual_time;
//   winrt::testing::UiThread ui;
//   auto op = StartSomething();          // eager: runs up to its first await
//   ui.run_until_idle();                 // queued work runs, in priority order
//   ui.advance(1000ms);                  // timers fall due one by one, in deadline order
//   ui.run_until([&] { return done; });  // waits for work queued from other threads
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "winrt/app_control.h"
#include "winrt/application.h"
#include "winrt/dispatcher.h"

namespace winrt::testing {

class UiThread {
public:
    UiThread();
    ~UiThread();  // the queue shuts down; the main view goes
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    Windows::UI::Core::CoreDispatcher dispatcher() const;

    void run_until_idle();
    // Moves the virtual clock on by `delta`, stopping at each timer that falls due on the way
    // (in deadline order) to run it and what it queued.
    void advance(std::chrono::nanoseconds delta);
    // Runs queued work until `done` holds, waiting for work that other threads queue. After
    // `safety` of real time without it, throws std::runtime_error (the test fails, not hangs).
    void run_until(const std::function<bool()>& done, std::chrono::milliseconds safety = std::chrono::seconds(60));
    // When the earliest timer of this thread falls due (win32::clock::kInfinite without one).
    std::chrono::nanoseconds next_timer() const;

private:
    std::shared_ptr<impl::DispatcherCore> core_;
};


// What one end of an app-service connection has sent: how many messages, and how many of them
// still await their response. A response counts as handed on once its awaiter has resumed or
// its resumption is queued on the UI thread it awaited on, so a test that finds `awaiting` 0
// and then runs its UI queue has run every reply's continuation.
struct MessageCounts {
    std::uint64_t sent = 0;
    std::size_t awaiting = 0;
    std::size_t held = 0;  // requests that came in before the end had a handler (or was activated)
    bool end_held = false; // the peer's end came while requests were held: it is told after them
};
MessageCounts message_counts(Windows::ApplicationModel::AppService::AppServiceConnection const& connection);

// An app hosted on the test's UI thread, published in the machine root as a process's app is:
// the manifest gives the identity and services; OnLaunched has run when the constructor returns.
class RunningApp {
public:
    RunningApp(UiThread& ui, std::filesystem::path const& manifest,
               std::function<std::shared_ptr<Windows::UI::Xaml::Application>()> factory, hstring arguments = {});
    ~RunningApp();
    std::shared_ptr<Windows::UI::Xaml::Application> app() const;
    // Runs a command as `soundry-sim app` sends it (close ends the app as in a process).
    impl::ControlResult control(std::vector<std::string> const& args);
    bool finished() const;
    // Starts a background task whose trigger is not an app service's (its instance has no
    // app-service details); the action completes when the task has ended.
    Windows::Foundation::IAsyncAction start_background_task();

private:
    UiThread& ui_;
    std::shared_ptr<winrt::impl::AppHost> host_;
};

}  // namespace winrt::testing
