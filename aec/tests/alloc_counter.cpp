// Replaces the global operator new of the test binary so tests can count allocations.
#include <cstdlib>
#include <new>

#include "aec_test_support.h"

namespace aec::testing {
std::atomic<long> gNewCalls{0};
}

void* operator new(std::size_t n) {
    aec::testing::gNewCalls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
