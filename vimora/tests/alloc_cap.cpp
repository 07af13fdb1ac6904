#include "alloc_cap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

thread_local bool reporting = false;

void* capped_allocate(std::size_t size, std::size_t alignment) {
    if (size > vimora_test::allocation_cap) {
        if (!reporting) {
            reporting = true;
            ADD_FAILURE() << "allocation of " << size << " bytes above the test cap";
            reporting = false;
        }
        throw std::bad_alloc();
    }
    if (size == 0) size = 1;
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
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return capped_allocate(size, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return capped_allocate(size, 0); } catch (...) { return nullptr; }
}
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
extern "C" const char* __asan_default_options() {
    return "max_allocation_size_mb=64:allocator_may_return_null=0";
}
#endif

#include <gtest/gtest-spi.h>

#include <vector>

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
