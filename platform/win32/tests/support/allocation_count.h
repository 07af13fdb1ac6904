// Counts the heap allocations a thread makes, for tests of code that must not allocate (an
// audio stream's period, a device request on a stream's thread). A test binary that uses it
// links soundry::allocation_count: it counts through the sanitizer's allocator hooks where a
// sanitizer runs, and replaces the global operator new where none does.
#pragma once

namespace win32::testing {

// While alive, counts the allocations on the thread that made it.
class AllocationCount {
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    long count() const { return count_; }

private:
    long count_ = 0;
    long* outer_;
};

}  // namespace win32::testing
