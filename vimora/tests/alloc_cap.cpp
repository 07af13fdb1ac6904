/*
 * Replaces operator new and delete for the whole test binary and, without AddressSanitizer, the
 * malloc family too. The new operators go through capped_allocate, which refuses oversized
 * requests and otherwise takes memory from malloc or aligned_alloc. Counting happens on that lower
 * level, in the malloc functions or the sanitizer hook, so a new counts once and a direct malloc
 * counts as well. The counter only grows, so callers compare two readings taken on the same
 * thread.
 */
#include "alloc_cap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

// Set while a failure is being reported: building the message allocates too, and an oversized
// request there must not start another report.
thread_local bool reporting = false;
thread_local std::uint64_t allocated_blocks = 0;

void* capped_allocate(std::size_t size, std::size_t alignment) {
    if (size > vimora_test::allocation_cap) {
        if (!reporting) {
            reporting = true;
            ADD_FAILURE() << "allocation of " << size << " bytes above the test cap";
            reporting = false;
        }
        throw std::bad_alloc();
    }
    // operator new may not return null for size 0, but malloc(0) may, which would look like a
    // failure here.
    if (size == 0) size = 1;
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128.
    // An alignment of 0 stands for the default and goes to malloc.
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return capped_allocate(size, 0); }
void* operator new[](std::size_t size) { return capped_allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
    return capped_allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return capped_allocate(size, static_cast<std::size_t>(a));
}
// The nothrow forms turn the exception into null, yet a request above the cap still fails the
// test.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return capped_allocate(size, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return capped_allocate(size, 0); } catch (...) { return nullptr; }
}
// One std::free serves all forms, since both malloc and aligned_alloc memory is released that way.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime calls this at start-up. The 64 repeats allocation_cap in megabytes, so the
// two must change together.
extern "C" const char* __asan_default_options() {
    return "max_allocation_size_mb=64:allocator_may_return_null=0";
}

// The sanitizer runtime's hook interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));

namespace {
// Runs inside the allocator, so it must not allocate.
void count_block(const volatile void*, std::size_t) { ++allocated_blocks; }
void ignore_free(const volatile void*) {}
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(count_block, ignore_free);
}  // namespace
#else
// The C library's own allocator under its internal names.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

// Forwards to the internal name, because calling malloc here would recurse.
void* malloc(std::size_t size) {
    ++allocated_blocks;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    ++allocated_blocks;
    return __libc_calloc(count, size);
}
// Counts as one block even if the old one grows in place.
void* realloc(void* p, std::size_t size) {
    ++allocated_blocks;
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    ++allocated_blocks;
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    ++allocated_blocks;
    return __libc_memalign(alignment, size);
}
// Reports errors by return value and writes out only on success. An alignment of 24 is a multiple
// of 8 but no power of two (24 & 23 = 16), so it is refused.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    ++allocated_blocks;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
// Defined along with malloc so that blocks go back to the allocator they came from.
void free(void* p) { __libc_free(p); }
}
#endif

std::uint64_t vimora_test::allocation_count() { return allocated_blocks; }

#include <gtest/gtest-spi.h>

#include <vector>

// One byte over the cap is enough. The expected failure is consumed by the macro, and bad_alloc is
// caught so that the statement ends normally.
TEST(AllocationCap, RefusesRequestsAboveTheCap) {
    EXPECT_NONFATAL_FAILURE(
        {
            try {
                std::vector<char> big(vimora_test::allocation_cap + 1);
            } catch (const std::bad_alloc&) {
            }
        },
        "above the test cap");
}
