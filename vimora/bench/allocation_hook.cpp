// Replaces the global allocation functions of the benchmark binary to count every block.
#include "allocation_hook.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Adds one to a shared counter for each request to the operator new defined here, and takes the
// memory from malloc.
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be thrown as bad_alloc, so an empty request takes one
    // byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

long vimora_bench::allocation_count() { return allocations.load(std::memory_order_relaxed); }
