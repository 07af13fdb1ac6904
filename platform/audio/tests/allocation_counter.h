// Counts the allocations of a test binary while a test arms the count, to show that work meant
// for a real-time thread allocates nothing. Exactly one source file of a binary includes it: it
// replaces the global operator new and delete, which count only while armed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocation_counter {

enum class Threads {
    this_one,  // the thread that arms the count (work it calls itself)
    others,    // every thread but that one (work of threads it waits for)
};

namespace detail {
inline std::atomic<bool> g_armed{false};
inline std::atomic<Threads> g_threads{Threads::this_one};
inline std::atomic<std::size_t> g_count{0};
inline thread_local bool t_arming = false;

inline void* allocate(std::size_t size, std::size_t alignment = 0) {
    if (g_armed.load(std::memory_order_relaxed) && t_arming == (g_threads.load(std::memory_order_relaxed) == Threads::this_one))
        g_count.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    void* p = alignment ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment) : std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}
inline void* allocate_nothrow(std::size_t size, std::size_t alignment = 0) noexcept {
    try {
        return allocate(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
}  // namespace detail

// Starts counting from zero, on `threads` as seen from the calling thread.
inline void arm(Threads threads) {
    detail::t_arming = true;
    detail::g_threads = threads;
    detail::g_count = 0;
    detail::g_armed = true;
}

// Stops counting; returns the allocations since arm().
inline std::size_t disarm() {
    detail::g_armed = false;
    detail::t_arming = false;
    return detail::g_count.load();
}

}  // namespace allocation_counter

void* operator new(std::size_t size) { return allocation_counter::detail::allocate(size); }
void* operator new[](std::size_t size) { return allocation_counter::detail::allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) {
    return allocation_counter::detail::allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return allocation_counter::detail::allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocation_counter::detail::allocate_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocation_counter::detail::allocate_nothrow(size); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocation_counter::detail::allocate_nothrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocation_counter::detail::allocate_nothrow(size, static_cast<std::size_t>(a));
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
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
