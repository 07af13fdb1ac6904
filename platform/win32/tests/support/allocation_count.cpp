#include "allocation_count.h"

#include <cassert>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOUNDRY_SANITIZER_ALLOCATOR 1
// The sanitizer runtime's interface (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                                         void (*on_free)(const volatile void*));
#endif

namespace {

thread_local long* t_count = nullptr;       // this thread's count, while one is alive
thread_local bool t_counting_others = false;  // this thread counts the others: not itself
std::atomic<std::atomic<long>*> g_others{nullptr};

void count_one() {
    if (t_count) ++*t_count;
    if (auto* others = g_others.load(std::memory_order_relaxed); others && !t_counting_others)
        others->fetch_add(1, std::memory_order_relaxed);
}

#ifdef SOUNDRY_SANITIZER_ALLOCATOR
// Under a sanitizer its allocator serves every allocation: it tells of each one (malloc and
// operator new alike) through its hooks.
void on_allocate(const volatile void*, std::size_t) { count_one(); }
void on_free(const volatile void*) {}

void install() {
    static std::once_flag once;
    std::call_once(once, [] { __sanitizer_install_malloc_and_free_hooks(on_allocate, on_free); });
}
#else
void install() {}
#endif

}  // namespace

namespace win32::testing {

AllocationCount::AllocationCount(Threads threads) : threads_(threads) {
    install();
    if (threads_ == Threads::this_thread) {
        outer_ = t_count;
        t_count = &own_;
    } else {
        t_counting_others = true;
        [[maybe_unused]] std::atomic<long>* none = nullptr;
        [[maybe_unused]] const bool first = g_others.compare_exchange_strong(none, &others_);
        assert(first && "one count of other threads at a time");
    }
}

AllocationCount::~AllocationCount() {
    if (threads_ == Threads::this_thread) {
        t_count = outer_;
    } else {
        g_others = nullptr;
        t_counting_others = false;
    }
}

}  // namespace win32::testing

#ifndef SOUNDRY_SANITIZER_ALLOCATOR
// Without a sanitizer, operator new is replaced, plain and aligned; the array and nothrow forms
// reach these through the library's defaults.
void* operator new(std::size_t size) {
    count_one();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    count_one();
    const auto a = static_cast<std::size_t>(alignment);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a + (size ? 0 : a))) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
