// The queue behind a UI thread: prioritised work, timers on the platform clock, the window's
// visibility. Shared by the dispatcher, the timers, the dialogs and the application host.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "winrt/dispatcher.h"

namespace winrt::impl {

class DispatcherCore : public std::enable_shared_from_this<DispatcherCore> {
public:
    using Nanos = win32::clock::Nanos;

    DispatcherCore();  // owned by the calling thread
    ~DispatcherCore();

    bool has_thread_access() const { return std::this_thread::get_id() == owner_; }

    // Queues work from any thread; false once the queue has shut down. `dropped` runs instead
    // of `work` when the queue shuts down before the work has run.
    bool post(Windows::UI::Core::CoreDispatcherPriority priority, std::function<void()> work,
              std::function<void()> dropped = {});
    // Work that falls due at `deadline` (platform clock) and is then queued at normal priority;
    // 0 once the queue has shut down. `dropped` as for post (a cancelled timer runs neither).
    std::uint64_t add_timer(Nanos deadline, std::function<void()> work, std::function<void()> dropped = {});
    void cancel_timer(std::uint64_t id);
    Nanos next_timer() const;

    // Moves the timers that are due into the queue, in deadline order; then runs one item.
    bool run_one();
    void run_until_idle();
    // The UI thread's loop in a process: runs work and timers until stop().
    void run();
    void stop();
    // On the UI thread: no more work is taken; queued work and timers are dropped, and their
    // `dropped` hooks run here, in queue order and then in deadline order, with no lock held
    // (what they resume may queue again, and is refused).
    void shut_down();

    // Waits (real time, at most `bound`) until work may be queued; false when none came.
    bool wait_for_post(std::chrono::milliseconds bound);

    // The window of this UI thread.
    bool visible() const;
    void set_visible(bool visible);
    event<Windows::UI::Core::CoreWindow const&, Windows::UI::Core::VisibilityChangedEventArgs const&> visibility_changed;

    // The dispatcher of the calling thread, the main view's.
    static std::shared_ptr<DispatcherCore> current();
    static void set_current(std::shared_ptr<DispatcherCore> core);
    static std::shared_ptr<DispatcherCore> main();
    static void set_main(std::shared_ptr<DispatcherCore> core);

private:
    struct Work {
        std::function<void()> run;
        std::function<void()> dropped;
    };

    void post_due_timers_locked();

    const std::thread::id owner_;
    mutable std::mutex lock_;
    std::condition_variable posted_;        // real-time waits of the test harness
    win32::clock::Condition clock_posted_;  // the process loop's waits
    std::deque<Work> queues_[4];  // by priority, High first
    std::map<std::pair<Nanos, std::uint64_t>, Work> timers_;
    std::map<std::uint64_t, Nanos> timer_deadlines_;
    std::uint64_t next_timer_id_ = 1;
    std::uint64_t posts_ = 0;
    bool stopped_ = false;
    bool shut_down_ = false;
    bool visible_ = false;
};

}  // namespace winrt::impl
