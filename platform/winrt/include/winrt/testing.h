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
#include <functional>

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
    void run_until(const std::function<bool()>& done, std::chrono::milliseconds safety = std::chrono::seconds(10));

private:
    std::shared_ptr<impl::DispatcherCore> core_;
};

}  // namespace winrt::testing
