// Delays, dispatcher timers, the stopwatch and the asynchronous semaphore.
#include <deque>

#include "dispatcher_core.h"
#include "winrt/timing.h"

namespace winrt::System::Threading::Tasks {

// Offers delays, a counting semaphore, a stopwatch and a repeating UI timer, with time taken from
// the win32 clock. A delay asked for on a UI thread becomes a dispatcher timer, elsewhere a thread
// pool item that waits for the deadline. The semaphore and the UI timer each keep their state in a
// shared object with its own mutex, and both let go of it before they complete a waiter or raise a
// tick. The stopwatch has no lock.
Windows::Foundation::IAsyncAction Task::Delay(std::chrono::milliseconds delay) {
    if (delay.count() < 0) throw hresult_invalid_argument(u"The delay must not be negative.");
    impl::async_source<void> done;
    if (auto ui = impl::DispatcherCore::current()) {
        if (!ui->add_timer(win32::clock::monotonic() + delay, [done] { done.complete(); }, [done] { done.cancel(); }))
            throw hresult_closed(u"The dispatcher has shut down.");
        return done.operation();
    }
    const auto deadline = win32::clock::deadline_after(std::chrono::duration_cast<win32::clock::Nanos>(delay));
    Windows::System::Threading::ThreadPool::RunAsync([done, deadline](auto&&) {
        std::mutex lock;
        win32::clock::Condition never;
        std::unique_lock guard(lock);
        // The predicate is never true, so only the deadline ends this wait and early wake-ups are
        // ignored.
        never.wait_until(guard, deadline, [] { return false; });
        done.complete();
    });
    return done.operation();
}

}  // namespace winrt::System::Threading::Tasks

namespace winrt::System::Threading {

// Waiters are queued only while the count is 0, and the count rises only while the queue is empty,
// so the two are never above zero together.
struct SemaphoreState {
    std::mutex lock;
    std::uint32_t count;
    std::uint32_t maximum;
    std::deque<impl::async_source<void>> waiters;
};

SemaphoreSlim::SemaphoreSlim(std::uint32_t initial_count, std::uint32_t maximum_count)
    : state_(std::make_shared<SemaphoreState>()) {
    if (maximum_count == 0 || initial_count > maximum_count)
        throw hresult_invalid_argument(u"The initial count must lie between 0 and a maximum above 0.");
    state_->count = initial_count;
    state_->maximum = maximum_count;
}

Windows::Foundation::IAsyncAction SemaphoreSlim::WaitAsync() const {
    std::lock_guard lock(state_->lock);
    if (state_->count > 0) {
        --state_->count;
        return impl::completed_action();
    }
    state_->waiters.emplace_back();
    return state_->waiters.back().operation();
}

// Returns the count from before the call. With two waiters and a count of 0, the first two
// releases each complete one waiter and return 0 with the count unchanged; the third raises it to
// 1.
std::uint32_t SemaphoreSlim::Release() const {
    impl::async_source<void> next;
    std::uint32_t before;
    {
        std::lock_guard lock(state_->lock);
        before = state_->count;
        if (state_->waiters.empty()) {
            if (state_->count == state_->maximum)
                throw hresult_illegal_method_call(u"SemaphoreFullException: adding the count would exceed the maximum.");
            ++state_->count;
            return before;
        }
        // Taken out under the lock but completed after it, so code resumed by complete() can use
        // the semaphore without meeting a held mutex.
        next = std::move(state_->waiters.front());
        state_->waiters.pop_front();
    }
    next.complete();  // the count passes straight to the longest waiter
    return before;
}

std::uint32_t SemaphoreSlim::CurrentCount() const {
    std::lock_guard lock(state_->lock);
    return state_->count;
}

}  // namespace winrt::System::Threading

namespace winrt::System::Diagnostics {

Stopwatch Stopwatch::StartNew() {
    Stopwatch watch;
    watch.Start();
    return watch;
}

// A second Start() while running changes nothing, so the current run keeps its beginning.
void Stopwatch::Start() {
    if (running_) return;
    started_ = win32::clock::monotonic();
    running_ = true;
}

void Stopwatch::Stop() {
    if (!running_) return;
    // Runs add up: 30 ms, a pause and another 20 ms give 50.
    accumulated_ += win32::clock::monotonic() - started_;
    running_ = false;
}

// Also stops the watch, which is why Restart() has to call Start() afterwards.
void Stopwatch::Reset() {
    accumulated_ = {};
    running_ = false;
}

void Stopwatch::Restart() {
    Reset();
    Start();
}

Windows::Foundation::TimeSpan Stopwatch::Elapsed() const {
    auto total = accumulated_;
    if (running_) total += win32::clock::monotonic() - started_;
    return std::chrono::duration_cast<Windows::Foundation::TimeSpan>(total);
}

// Cuts off fractions: 1.9 ms gives 1.
std::int64_t Stopwatch::ElapsedMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Elapsed()).count();
}

}  // namespace winrt::System::Diagnostics

namespace winrt::Windows::UI::Xaml {

struct TimerState : std::enable_shared_from_this<TimerState> {
    std::shared_ptr<impl::DispatcherCore> ui;
    std::mutex lock;
    Foundation::TimeSpan interval{};
    std::uint64_t scheduled = 0;  // the pending tick's timer, 0 when stopped
    win32::clock::Nanos due{};
    event<Foundation::IInspectable const&, Foundation::IInspectable const&> tick;

    // The caller holds the lock, since due and scheduled change together. due keeps the planned
    // time, from which fire() works out the next one.
    void schedule_locked(win32::clock::Nanos at) {
        due = at;
        std::weak_ptr<TimerState> weak = shared_from_this();
        // A running timer keeps itself alive through its pending tick.
        scheduled = ui->add_timer(at, [self = shared_from_this()] { self->fire(); });
    }

    void fire() {
        {
            std::lock_guard guard(lock);
            // A tick that was already on its way when Stop() cleared the field ends here.
            if (!scheduled) return;
            // An interval of 0 counts as 1 ms, so the timer cannot come due again at the same
            // instant.
            const auto step = std::max<win32::clock::Nanos>(interval, std::chrono::milliseconds(1));
            // Counting from the planned time keeps small delays from adding up. With a 100 ms
            // interval, a tick due at 1000 that runs at 1030 is followed by one at 1100; if it
            // runs at 1250, the next is at 1350.
            auto next = due + step;
            const auto now = win32::clock::monotonic();
            if (next <= now) next = now + step;  // a tick that overran its slot is not made up
            schedule_locked(next);
        }
        // Raised without the lock, because handlers may call Stop() or Interval(), which take it.
        // The next tick is already scheduled, so a Stop() in a handler cancels it.
        tick(nullptr, nullptr);
    }
};

DispatcherTimer::DispatcherTimer() : state_(std::make_shared<TimerState>()) {
    state_->ui = impl::DispatcherCore::current();
    if (!state_->ui) throw hresult_illegal_method_call(u"A DispatcherTimer is made on a UI thread.");
}

Foundation::TimeSpan DispatcherTimer::Interval() const {
    std::lock_guard lock(state_->lock);
    return state_->interval;
}

// A tick already scheduled keeps its time; the new interval counts from the next scheduling on.
void DispatcherTimer::Interval(Foundation::TimeSpan interval) {
    if (interval.count() < 0) throw hresult_invalid_argument(u"The interval must not be negative.");
    std::lock_guard lock(state_->lock);
    state_->interval = interval;
}

bool DispatcherTimer::IsEnabled() const {
    std::lock_guard lock(state_->lock);
    return state_->scheduled != 0;
}

// On a running timer this drops the pending tick and counts a full interval from now.
void DispatcherTimer::Start() const {
    std::lock_guard lock(state_->lock);
    if (state_->scheduled) state_->ui->cancel_timer(state_->scheduled);
    state_->schedule_locked(win32::clock::monotonic() + state_->interval);
}

void DispatcherTimer::Stop() const {
    std::lock_guard lock(state_->lock);
    if (state_->scheduled) state_->ui->cancel_timer(state_->scheduled);
    state_->scheduled = 0;
}

event_token DispatcherTimer::Tick(
    std::function<void(Foundation::IInspectable const&, Foundation::IInspectable const&)> handler) const {
    return state_->tick.add(std::move(handler));
}

void DispatcherTimer::Tick(event_token token) const { state_->tick.remove(token); }

}  // namespace winrt::Windows::UI::Xaml
