#include "allocation_count.h"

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

thread_local long* t_count = nullptr;

void count_one() {
    if (t_count) ++*t_count;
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

AllocationCount::AllocationCount() : outer_(t_count) {
    install();
    t_count = &count_;
}

AllocationCount::~AllocationCount() { t_count = outer_; }

}  // namespace win32::testing

#ifndef SOUNDRY_SANITIZER_ALLOCATOR
// Without a sanitizer, operator new is replaced; the array and nothrow forms reach it through
// the library's defaults.
void* operator new(std::size_t size) {
    count_one();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
