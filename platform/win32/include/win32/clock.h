// The one clock behind every timeout, sleep and time read of the platform.
//
// It runs in real time. A test makes it virtual with a VirtualClockScope: from then on time
// stands still until the test advances it, and advancing wakes exactly the waits and sleeps
// whose deadline has passed. Threads blocked on the clock are counted, so a test can wait
// until its worker threads have reached their timed waits and then move time on:
//
//   win32::clock::VirtualClockScope virtual_time;
//   HANDLE worker = CreateThread(nullptr, 0, PollEverySecond, &state, 0, nullptr);
//   win32::clock::advance_when_blocked(1);   // the worker's Sleep(1000) returns
//   win32::clock::advance_when_blocked(1);   // ... and the next one
//
// Platform code that blocks (events, sleeps, condition variables, registry notification
// threads, device I/O, audio pacing) waits through this clock: either on a kernel object
// (WaitForSingleObject, ...) or, inside the platform, on a win32::clock::Condition below.
// Never block on std::condition_variable::wait_for or std::this_thread::sleep_for in code
// that a timeout governs: a virtual clock cannot wake those.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "win32/types.h"

namespace win32::clock {

using Nanos = std::chrono::nanoseconds;

// Monotonic time since an arbitrary start (the virtual time when the clock is virtual). It
// never goes backwards, also not when a virtual scope ends.
Nanos monotonic();

// Wall-clock time since the Unix epoch (UTC). Under a virtual clock it advances with the
// virtual monotonic time from the wall time at which the clock became virtual (or from a time
// the test sets with set_system_time).
Nanos system_time();

// Seconds since the Unix epoch, as the C library's time() reports them, from system_time().
std::int64_t unix_time();

// ---- Deadlines ---------------------------------------------------------------------------
// A deadline is a monotonic() time point. kInfinite never passes.
inline constexpr Nanos kInfinite = Nanos::max();

// The deadline `milliseconds` from now; INFINITE gives kInfinite.
Nanos deadline_after(DWORD milliseconds);
Nanos deadline_after(Nanos delay);

namespace detail {

// One blocked thread's place on the clock: the building block of every platform wait.
// A node is blocked at most once. wake() may come before block(), which then returns at once.
// Whoever calls wake() must know the node is still alive (typically: the waiter removes the
// node from the waker's list under the waker's lock before the node goes out of scope).
class WaitNode {
public:
    WaitNode() = default;
    WaitNode(const WaitNode&) = delete;
    WaitNode& operator=(const WaitNode&) = delete;

    // Blocks the calling thread until wake() (true) or until `deadline` passes (false).
    bool block(Nanos deadline);

    // Ends the node's block() with true. Returns false when the wait has already ended by its
    // deadline (the wake-up then reached nobody and may be given to another waiter).
    bool wake();

private:
    friend struct State;
    std::condition_variable cv_;
    Nanos deadline_ = kInfinite;
    bool woken_ = false;     // wake() came
    bool expired_ = false;   // the deadline passed (or the virtual clock it waited on ended)
    bool counted_ = false;   // in the waiting (and, when timed, blocked) counts
    bool in_timers_ = false; // queued on the virtual clock's deadlines
};

// The nodes waiting on one thing, first come first woken. Not thread-safe: its owner locks.
class WaiterQueue {
public:
    void push(WaitNode& node) { nodes_.push_back(&node); }
    void remove(WaitNode& node);
    // Wakes the longest-waiting node whose wait has not yet ended by its deadline, if any.
    bool wake_one();
    void wake_all();
    bool empty() const { return nodes_.empty(); }

private:
    std::vector<WaitNode*> nodes_;
};

}  // namespace detail

// ---- Waiting inside the platform ---------------------------------------------------------
// A condition variable whose timed waits follow the clock (real or virtual). Use it as
// std::condition_variable: change the state under your mutex, then notify; wait with the mutex
// held (any BasicLockable lock: std::unique_lock<std::mutex>, ...).
//
//   std::unique_lock lock(mutex_);
//   if (!changed_.wait_for(lock, 500, [&] { return stop_ || !queue_.empty(); }))
//       ...                                           // 500 ms passed, nothing came
//
// A thread waiting with a finite deadline counts as "blocked on the clock" (blocked_count());
// every waiting thread counts in waiting_count().
class Condition {
public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void notify_one();
    void notify_all();

    // One wait: unlocks `lock`, blocks until notified or until `deadline`, locks again.
    // True when notified, false when the deadline passed.
    template <class Lock>
    bool wait_until(Lock& lock, Nanos deadline) {
        detail::WaitNode node;
        enqueue(node);
        lock.unlock();
        const bool woken = node.block(deadline);
        dequeue(node);
        lock.lock();
        return woken;
    }

    // Waits until pred() holds or the deadline passes; returns pred() at the end.
    template <class Lock, class Pred>
    bool wait_until(Lock& lock, Nanos deadline, Pred pred) {
        while (!pred())
            if (!wait_until(lock, deadline)) return pred();
        return true;
    }

    template <class Lock, class Pred>
    bool wait_for(Lock& lock, DWORD milliseconds, Pred pred) {
        return wait_until(lock, deadline_after(milliseconds), pred);
    }

    template <class Lock, class Pred>
    void wait(Lock& lock, Pred pred) {
        wait_until(lock, kInfinite, pred);
    }

private:
    void enqueue(detail::WaitNode& node);
    void dequeue(detail::WaitNode& node);

    std::mutex lock_;
    detail::WaiterQueue waiters_;
};

// ---- Virtual time (tests) ----------------------------------------------------------------
// Makes the clock virtual for the life of the scope. Virtual time starts at the current
// readings and stands still until advanced. One scope at a time (a second one throws
// std::logic_error). When the scope ends, every wait still pending on a virtual deadline
// times out and the clock runs in real time again, on from the virtual reading.
class VirtualClockScope {
public:
    VirtualClockScope();
    ~VirtualClockScope();
    VirtualClockScope(const VirtualClockScope&) = delete;
    VirtualClockScope& operator=(const VirtualClockScope&) = delete;
};

bool is_virtual();

// Moves virtual time on by `delta` and wakes every wait whose deadline is then reached.
// (These and the other controls below throw std::logic_error when the clock is not virtual.)
void advance(Nanos delta);

// Moves virtual time to the earliest pending deadline (if it is in the future) and wakes the
// waits due then. False, with time unchanged, when no thread waits on a deadline.
bool advance_to_next_deadline();

// The earliest pending deadline, or kInfinite.
Nanos next_deadline();

// Sets the virtual wall-clock time (since the Unix epoch); monotonic time is not touched.
void set_system_time(Nanos since_unix_epoch);

// Threads blocked in a wait with a finite deadline (timed waits and sleeps).
std::size_t blocked_count();
// Threads blocked in any clock-aware wait, also those without a deadline: waits on kernel
// objects, sleeps, condition variables, Condition, thread-pool work waits. (Taking a lock —
// critical section, SRW lock, one-time initialisation — is not counted.)
std::size_t waiting_count();

// Default real-time bound of the two calls below.
inline constexpr std::chrono::seconds kSafetyTimeout{10};

// Returns once at least `threads` threads are blocked on the clock. They only wait in real time
// for the threads to get there; after `safety` of real time without that, they throw
// std::runtime_error naming the counts, so that a test fails instead of hanging.
void wait_until_blocked(std::size_t threads, std::chrono::milliseconds safety = kSafetyTimeout);
void wait_until_waiting(std::size_t threads, std::chrono::milliseconds safety = kSafetyTimeout);

// wait_until_blocked(threads), then advance_to_next_deadline().
void advance_when_blocked(std::size_t threads, std::chrono::milliseconds safety = kSafetyTimeout);

}  // namespace win32::clock

// Sleep follows the clock: under a virtual clock it returns when time is advanced past its end.
// Sleep(0) gives up the rest of the time slice.
void WINAPI Sleep(DWORD dwMilliseconds);
DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
