// Counts heap allocations, for tests of code that must not allocate (an audio stream's period,
// a device request on a stream's thread). A test binary that uses it links
// soundry::allocation_count: it counts through the sanitizer's allocator hooks where a
// sanitizer runs, and replaces the global operator new where none does.
#pragma once

#include <atomic>

namespace win32::testing {

// While alive, counts the allocations on the thread that made it (this_thread), or on every
// thread but that one (other_threads: the work of threads it waits for). One count of other
// threads at a time.
class AllocationCount {
public:
    enum class Threads { this_thread, other_threads };

    explicit AllocationCount(Threads threads = Threads::this_thread);
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    long count() const { return threads_ == Threads::this_thread ? own_ : others_.load(); }

private:
    const Threads threads_;
    long own_ = 0;
    long* outer_ = nullptr;
    std::atomic<long> others_{0};
};

}  // namespace win32::testing
