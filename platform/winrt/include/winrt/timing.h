// Time on the platform clock: an awaitable delay, the UI thread's DispatcherTimer, a stopwatch
// and an asynchronous semaphore.
#pragma once

#include "winrt/dispatcher.h"

namespace winrt::System::Threading::Tasks {

class Task {
public:
    // Completes after `delay` of platform time: on the UI thread a dispatcher timer, elsewhere
    // a pool thread's wait (the timer's delay ends as canceled when the UI thread shuts down
    // first). A negative delay is an invalid argument.
    static Windows::Foundation::IAsyncAction Delay(std::chrono::milliseconds delay);
};

}  // namespace winrt::System::Threading::Tasks

namespace winrt::System::Threading {

// SemaphoreSlim(initial, maximum): WaitAsync completes in the order the waits were made.
class SemaphoreSlim {
public:
    SemaphoreSlim(std::uint32_t initial_count, std::uint32_t maximum_count);
    Windows::Foundation::IAsyncAction WaitAsync() const;
    // Returns the count before the release; a release beyond the maximum is an invalid
    // operation ("SemaphoreFullException").
    std::uint32_t Release() const;
    std::uint32_t CurrentCount() const;

private:
    std::shared_ptr<struct SemaphoreState> state_;
};

}  // namespace winrt::System::Threading

namespace winrt::System::Diagnostics {

class Stopwatch {
public:
    Stopwatch() = default;
    static Stopwatch StartNew();
    void Start();
    void Stop();
    void Reset();
    void Restart();
    bool IsRunning() const { return running_; }
    Windows::Foundation::TimeSpan Elapsed() const;
    std::int64_t ElapsedMilliseconds() const;

private:
    win32::clock::Nanos started_{};
    win32::clock::Nanos accumulated_{};
    bool running_ = false;
};

}  // namespace winrt::System::Diagnostics

namespace winrt::Windows::UI::Xaml {

// Ticks on the UI thread that created it, every Interval of platform time. A tick is raised
// when it falls due whatever the handlers of earlier ticks still await.
class DispatcherTimer {
public:
    DispatcherTimer();  // on a UI thread (else invalid operation)
    DispatcherTimer(std::nullptr_t) {}
    explicit operator bool() const noexcept { return state_ != nullptr; }

    Foundation::TimeSpan Interval() const;
    void Interval(Foundation::TimeSpan interval);  // negative: invalid argument
    bool IsEnabled() const;
    // Starts the timer; a running one starts over (the next tick one Interval from now).
    void Start() const;
    void Stop() const;
    event_token Tick(std::function<void(Foundation::IInspectable const&, Foundation::IInspectable const&)> handler) const;
    void Tick(event_token token) const;

private:
    std::shared_ptr<struct TimerState> state_;
};

}  // namespace winrt::Windows::UI::Xaml
