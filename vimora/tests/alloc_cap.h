// The test binary replaces the global allocation functions: any request above the cap fails the
// running test and throws std::bad_alloc instead of allocating. Builds with AddressSanitizer
// also refuse larger malloc calls (Eigen's allocator), which aborts the binary with a report.
//
// Every allocation is also counted, per thread: operator new, malloc and its family, and so
// Eigen's aligned allocator, which calls malloc. Under AddressSanitizer the count comes from the
// sanitizer's allocation hook, which sees every block its allocator hands out; elsewhere the
// binary defines malloc, calloc, realloc, free and the aligned forms itself, forwarding them to
// the C library's own entry points after counting.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vimora_test {
inline constexpr std::size_t allocation_cap = std::size_t{64} << 20;

// The number of blocks the calling thread has allocated so far.
std::uint64_t allocation_count();

// The blocks allocated while running `action`.
template <class Action>
std::uint64_t allocations_during(Action&& action) {
    const std::uint64_t before = allocation_count();
    action();
    return allocation_count() - before;
}
}
