// The platform clock: real or virtual time, the deadlines of every blocked thread, and the
// counts that let tests wait for threads to reach their waits.
#include <algorithm>
#include <limits>
#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "win32/clock.h"

namespace win32::clock {
namespace detail {

// The one shared record behind the clock. The mutex guards the timers, the counts and the flags of
// each WaitNode; the atomics are written under it too, but monotonic() and system_time() read them
// without locking.
struct State {
    std::mutex mutex;
    std::atomic<bool> is_virtual{false};
    std::atomic<std::int64_t> virtual_now{0};    // ns, while virtual
    std::atomic<std::int64_t> real_offset{0};    // ns added to the steady clock in real time
    std::atomic<std::int64_t> system_offset{0};  // virtual wall time = virtual_now + this
    // Ordered by deadline first, so begin() is the next wait to expire; the node pointer keeps two
    // waits with equal deadlines apart.
    std::set<std::pair<std::int64_t, WaitNode*>> timers;  // virtual deadlines
    // `waiting` counts the threads inside WaitNode::block, `blocked` only those among them that
    // have a deadline.
    std::size_t waiting = 0;
    std::size_t blocked = 0;
    std::condition_variable counts_changed;

    static std::int64_t steady_now() {
        return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t real_now() const { return steady_now() + real_offset.load(std::memory_order_relaxed); }

    // Needs the mutex held and deadline_ already set, since uncount() looks at the same deadline_
    // to decide whether `blocked` goes down again.
    void count(WaitNode& node) {
        node.counted_ = true;
        ++waiting;
        if (node.deadline_ != kInfinite) ++blocked;
        counts_changed.notify_all();
    }
    // May be called twice for one wait: whoever ends the wait calls it at once, so the counts are
    // right before the thread has run, and block() calls it again on its way out. counted_ makes
    // the second call do nothing.
    void uncount(WaitNode& node) {
        if (!node.counted_) return;
        node.counted_ = false;
        --waiting;
        if (node.deadline_ != kInfinite) --blocked;
    }
    void untime(WaitNode& node) {
        if (!node.in_timers_) return;
        node.in_timers_ = false;
        // The key is rebuilt from deadline_, so deadline_ must not change while the node is in the
        // set.
        timers.erase({node.deadline_.count(), &node});
    }
    // Ends the waits whose virtual deadline is at or before `until`.
    void expire_until(std::int64_t until) {
        // Each round takes the earliest timer out before waking its thread, so untime() in block()
        // finds nothing left to erase. With timers at 5, 8 and 12 and `until` at 8, the first two
        // end and 12 stays.
        while (!timers.empty() && timers.begin()->first <= until) {
            WaitNode& node = *timers.begin()->second;
            timers.erase(timers.begin());
            node.in_timers_ = false;
            node.expired_ = true;
            uncount(node);
            node.cv_.notify_one();
        }
    }
    void require_virtual(const char* what) const {
        if (!is_virtual.load(std::memory_order_relaxed))
            throw std::logic_error(std::string("win32::clock::") + what + " needs a virtual clock");
    }
    void wait_for_count(std::size_t State::*counter, std::size_t threads, std::chrono::milliseconds safety,
                        const char* what);
};

State& state() {
    static State* s = new State;  // outlives every static user and detached thread
    return *s;
}

// Sleeps until wake() or the deadline and returns true only for a wake-up. The mutex is held from
// the first check to the wait, so a wake-up or a clock step cannot slip in between.
bool WaitNode::block(Nanos deadline) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // wake() may come after the node was queued but before the thread got here; woken_ remembers
    // it, and it wins even over a deadline that has passed.
    if (woken_) return true;
    deadline_ = deadline;
    const bool timed = deadline != kInfinite;
    const bool virtual_time = s.is_virtual.load(std::memory_order_relaxed);
    const std::int64_t now = virtual_time ? s.virtual_now.load(std::memory_order_relaxed) : s.real_now();
    // A deadline at or before now ends the wait without it ever being counted or put among the
    // timers.
    if (timed && deadline.count() <= now) {
        expired_ = true;
        return false;
    }
    if (virtual_time && timed) {
        s.timers.emplace(deadline.count(), this);
        in_timers_ = true;
    }
    s.count(*this);
    // Under virtual time even a timed wait has no timeout of its own: only expire_until() can end
    // it, besides a wake-up.
    if (virtual_time || !timed) {
        cv_.wait(lock, [this] { return woken_ || expired_; });
    } else {
        // Deadlines include real_offset, which the steady clock knows nothing of, so it is taken
        // off again: with an offset of 5 s, a deadline of 12 s is steady time 7 s.
        const auto until = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            Nanos(deadline.count() - s.real_offset.load(std::memory_order_relaxed))));
        // The loop absorbs spurious wake-ups. If the timeout and a wake-up meet, woken_ is already
        // set when the mutex is regained, and the wait counts as woken.
        while (!woken_ && !expired_)
            if (cv_.wait_until(lock, until) == std::cv_status::timeout && !woken_) expired_ = true;
    }
    s.uncount(*this);
    s.untime(*this);
    return woken_;
}

// Returns false if the wait has already expired, which lets WaiterQueue::wake_one pass the wake-up
// on to another thread. Waking a woken node again is harmless and returns true.
bool WaitNode::wake() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (expired_) return false;
    if (woken_) return true;
    woken_ = true;
    s.uncount(*this);
    s.untime(*this);
    cv_.notify_one();
    return true;
}

// `counter` selects `waiting` or `blocked`. The limit runs in real time even under a virtual
// clock, as virtual time may be standing still until the awaited threads arrive.
void State::wait_for_count(std::size_t State::*counter, std::size_t threads, std::chrono::milliseconds safety,
                           const char* what) {
    std::unique_lock lock(mutex);
    if (counts_changed.wait_for(lock, safety, [&] { return this->*counter >= threads; })) return;
    throw std::runtime_error("win32::clock::" + std::string(what) + "(" + std::to_string(threads) + "): only " +
                             std::to_string(this->*counter) + " thread(s) there after " +
                             std::to_string(safety.count()) + " ms of real time");
}

}  // namespace detail

using detail::state;

Nanos monotonic() {
    auto& s = state();
    // The acquire pairs with the release in VirtualClockScope, which stores virtual_now and
    // system_offset before is_virtual; a reader that sees true also sees both values.
    if (s.is_virtual.load(std::memory_order_acquire)) return Nanos(s.virtual_now.load(std::memory_order_acquire));
    return Nanos(s.real_now());
}

Nanos system_time() {
    auto& s = state();
    if (s.is_virtual.load(std::memory_order_acquire))
        return Nanos(s.virtual_now.load(std::memory_order_acquire) + s.system_offset.load(std::memory_order_acquire));
    return std::chrono::duration_cast<Nanos>(std::chrono::system_clock::now().time_since_epoch());
}

std::int64_t unix_time() {
    return std::chrono::floor<std::chrono::seconds>(system_time()).count();
}

Nanos deadline_after(DWORD milliseconds) {
    if (milliseconds == INFINITE) return kInfinite;
    return monotonic() + std::chrono::milliseconds(milliseconds);
}

Nanos deadline_after(Nanos delay) {
    const Nanos now = monotonic();
    // Compared by subtraction, so a huge delay becomes kInfinite instead of overflowing the sum. A
    // negative delay counts as zero and gives a deadline of now.
    if (delay >= kInfinite - now) return kInfinite;
    return now + std::max(delay, Nanos::zero());
}

namespace detail {

void WaiterQueue::remove(WaitNode& node) {
    auto it = std::find(nodes_.begin(), nodes_.end(), &node);
    if (it != nodes_.end()) nodes_.erase(it);
}

bool WaiterQueue::wake_one() {
    // A waiter whose deadline has just passed takes no wake-up away from the others.
    while (!nodes_.empty()) {
        WaitNode* node = nodes_.front();
        // The node leaves the queue before it is woken, so an expired one is dropped here as well.
        nodes_.erase(nodes_.begin());
        if (node->wake()) return true;
    }
    return false;
}

void WaiterQueue::wake_all() {
    for (WaitNode* node : nodes_) node->wake();
    nodes_.clear();
}

}  // namespace detail

// The node must be queued before its thread blocks; a notify that falls between the two is kept in
// the node's woken_.
void Condition::enqueue(detail::WaitNode& node) {
    std::lock_guard lock(lock_);
    waiters_.push(node);
}

void Condition::dequeue(detail::WaitNode& node) {
    std::lock_guard lock(lock_);
    waiters_.remove(node);
}

void Condition::notify_one() {
    // lock_ is held while wake() takes the clock's mutex, so the order is lock_ first, then the
    // clock's mutex.
    std::lock_guard lock(lock_);
    waiters_.wake_one();
}

void Condition::notify_all() {
    std::lock_guard lock(lock_);
    waiters_.wake_all();
}

VirtualClockScope::VirtualClockScope() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.is_virtual.load(std::memory_order_relaxed))
        throw std::logic_error("win32::clock::VirtualClockScope: the clock is already virtual");
    // Virtual time starts at the current real readings, so neither the monotonic nor the wall time
    // jumps on entry.
    const std::int64_t now = s.real_now();
    const std::int64_t wall =
        std::chrono::duration_cast<Nanos>(std::chrono::system_clock::now().time_since_epoch()).count();
    s.virtual_now.store(now, std::memory_order_release);
    s.system_offset.store(wall - now, std::memory_order_release);
    s.is_virtual.store(true, std::memory_order_release);
}

VirtualClockScope::~VirtualClockScope() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Virtual waits sleep without a timeout, so every timed one must be ended here, whatever its
    // deadline; nothing would end it once time is real again. Waits without a deadline go on.
    s.expire_until(std::numeric_limits<std::int64_t>::max());
    // Real time goes on from the virtual reading, so monotonic time never runs backwards.
    const std::int64_t behind = s.virtual_now.load(std::memory_order_relaxed) - s.real_now();
    // If virtual time reads 90 s and real time 30 s, the offset grows by 60 s. If real time is
    // already ahead, it stays as it is.
    if (behind > 0) s.real_offset.fetch_add(behind, std::memory_order_relaxed);
    s.is_virtual.store(false, std::memory_order_release);
}

bool is_virtual() { return state().is_virtual.load(std::memory_order_acquire); }

void advance(Nanos delta) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.require_virtual("advance");
    if (delta < Nanos::zero()) throw std::invalid_argument("win32::clock::advance: time cannot go back");
    const std::int64_t now = s.virtual_now.load(std::memory_order_relaxed) + delta.count();
    s.virtual_now.store(now, std::memory_order_release);
    // A deadline exactly equal to the new time counts as reached.
    s.expire_until(now);
}

bool advance_to_next_deadline() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.require_virtual("advance_to_next_deadline");
    if (s.timers.empty()) return false;
    // Jumps straight to the earliest deadline and ends every wait that shares it; max() keeps the
    // clock from stepping back.
    const std::int64_t now = std::max(s.timers.begin()->first, s.virtual_now.load(std::memory_order_relaxed));
    s.virtual_now.store(now, std::memory_order_release);
    s.expire_until(now);
    return true;
}

Nanos next_deadline() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.timers.empty() ? kInfinite : Nanos(s.timers.begin()->first);
}

void set_system_time(Nanos since_unix_epoch) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.require_virtual("set_system_time");
    // Only the wall clock moves. With virtual_now at 40 and a requested time of 100 the offset
    // becomes 60, and deadlines, being monotonic, are not affected.
    s.system_offset.store(since_unix_epoch.count() - s.virtual_now.load(std::memory_order_relaxed),
                          std::memory_order_release);
}

std::size_t blocked_count() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.blocked;
}

std::size_t waiting_count() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.waiting;
}

void wait_until_blocked(std::size_t threads, std::chrono::milliseconds safety) {
    state().wait_for_count(&detail::State::blocked, threads, safety, "wait_until_blocked");
}

void wait_until_waiting(std::size_t threads, std::chrono::milliseconds safety) {
    state().wait_for_count(&detail::State::waiting, threads, safety, "wait_until_waiting");
}

// Waits for threads that have a deadline, since a wait without one gives the clock nothing to
// advance to.
void advance_when_blocked(std::size_t threads, std::chrono::milliseconds safety) {
    wait_until_blocked(threads, safety);
    advance_to_next_deadline();
}

}  // namespace win32::clock

void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    win32::clock::detail::WaitNode node;
    // The node is in no queue, so only its deadline can end the wait; with INFINITE there is none
    // and the call does not return.
    node.block(win32::clock::deadline_after(dwMilliseconds));
}
