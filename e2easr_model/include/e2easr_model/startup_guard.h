// A one-time start-up step in standard C++: the first caller runs the work while the others
// wait; the step counts as done only once the work has returned, and work that throws leaves it
// undone so that the next caller tries again.
#pragma once

#include <atomic>
#include <mutex>

class StartupGuard {
public:
    template <class Work>
    void run(Work&& work) {
        if (done_.load(std::memory_order_acquire)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_.load(std::memory_order_relaxed)) return;
        work();
        done_.store(true, std::memory_order_release);
    }

    bool done() const { return done_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> done_{false};
};
