// Slim reader/writer locks and condition variables. Both start zeroed and need no clean-up:
// a lock is one atomic word; a condition variable's waiters are kept, by its address, in a
// process-wide table only while someone waits on it.
#include <unordered_map>

#include "win32/clock.h"
#include "win32/error.h"
#include "win32/synch.h"

namespace {

constexpr std::uintptr_t kWriter = 1;  // bit 0: held exclusively
// Two shared holders make the word 4 and one exclusive holder makes it 1. A writer gets in from 0
// alone and a reader only while bit 0 is clear, so the two kinds of holder don't mix.
constexpr std::uintptr_t kReader = 2;  // the rest: number of shared holders, in steps of 2

}  // namespace

void WINAPI InitializeSRWLock(PSRWLOCK SRWLock) { SRWLock->Ptr.store(0, std::memory_order_relaxed); }

BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK SRWLock) {
    std::uintptr_t expected = 0;
    // The strong form does not fail spuriously, so FALSE means that someone really held the lock,
    // whether shared or exclusive.
    return SRWLock->Ptr.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                                std::memory_order_relaxed);
}

void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock) {
    auto& word = SRWLock->Ptr;
    std::uintptr_t seen = 0;
    while (!word.compare_exchange_weak(seen, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
        // The weak exchange may fail although the word is 0. Waiting on 0 would then sleep on a
        // free lock that nobody is about to release, so that case just tries again.
        if (seen != 0) word.wait(seen, std::memory_order_relaxed);
        // A failed exchange leaves the value it found in `seen`; the next attempt must expect 0
        // again, or it would overwrite another holder's state.
        seen = 0;
    }
}

BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK SRWLock) {
    auto& word = SRWLock->Ptr;
    std::uintptr_t seen = word.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so losing a race to another reader (say 2 became 4) means
    // one more turn, while a writer ends the loop.
    while (!(seen & kWriter))
        if (word.compare_exchange_weak(seen, seen + kReader, std::memory_order_acquire, std::memory_order_relaxed))
            return TRUE;
    return FALSE;
}

void WINAPI AcquireSRWLockShared(PSRWLOCK SRWLock) {
    auto& word = SRWLock->Ptr;
    std::uintptr_t seen = word.load(std::memory_order_relaxed);
    for (;;) {
        if (seen & kWriter) {
            // Sleeps while the word still equals `seen`, then loads it afresh, since a new writer
            // may already have taken the lock.
            word.wait(seen, std::memory_order_relaxed);
            seen = word.load(std::memory_order_relaxed);
        } else if (word.compare_exchange_weak(seen, seen + kReader, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            return;
        }
    }
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock) {
    SRWLock->Ptr.store(0, std::memory_order_release);
    // Readers and writers wait on the same word, and several readers can enter together, so waking
    // a single waiter would not do.
    SRWLock->Ptr.notify_all();
}

void WINAPI ReleaseSRWLockShared(PSRWLOCK SRWLock) {
    // fetch_sub returns the value before the subtraction. With two readers the first gets 4 and
    // wakes nobody; the last gets 2, leaves 0 and wakes the waiters.
    if (SRWLock->Ptr.fetch_sub(kReader, std::memory_order_release) == kReader) SRWLock->Ptr.notify_all();
}

namespace {

struct ConditionTable {
    std::mutex lock;
    std::unordered_map<const void*, win32::clock::detail::WaiterQueue> waiting;
};

ConditionTable& conditions() {
    // Allocated once and never deleted, so threads still asleep or waking while the process exits
    // find the table intact.
    static ConditionTable* table = new ConditionTable;
    return *table;
}

// Queues the caller on `condition`, lets go of the caller's lock, waits, takes the lock again.
template <class Unlock, class Relock>
BOOL sleep_on(PCONDITION_VARIABLE condition, DWORD milliseconds, Unlock unlock, Relock relock) {
    const auto deadline = win32::clock::deadline_after(milliseconds);
    auto& table = conditions();
    // The node lives in this call's frame, so it must be out of the queue before the function
    // returns.
    win32::clock::detail::WaitNode node;
    {
        std::lock_guard lock(table.lock);
        // Queued before the caller's lock is let go: whoever takes that lock next and sends a
        // wake-up finds this waiter, so no wake-up is lost in between.
        table.waiting[condition].push(node);
    }
    unlock();
    const bool woken = node.block(deadline);
    {
        std::lock_guard lock(table.lock);
        // Looked up again because a waker may have erased the entry, and another sleeper may have
        // made a new one, while this thread slept.
        auto it = table.waiting.find(condition);
        if (it != table.waiting.end()) {
            it->second.remove(node);
            if (it->second.empty()) table.waiting.erase(it);
        }
    }
    // The lock is retaken after a timeout as well, and this may run past the deadline. The error
    // is set afterwards so that relocking can't overwrite it.
    relock();
    if (woken) return TRUE;
    SetLastError(ERROR_TIMEOUT);
    return FALSE;
}

template <class Wake>
void wake(PCONDITION_VARIABLE condition, Wake wake_queue) {
    auto& table = conditions();
    std::lock_guard lock(table.lock);
    auto it = table.waiting.find(condition);
    // With no waiters the wake-up is dropped, not saved for a later sleeper.
    if (it == table.waiting.end()) return;
    wake_queue(it->second);
    if (it->second.empty()) table.waiting.erase(it);
}

}  // namespace

void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable) { ConditionVariable->Ptr = nullptr; }

void WINAPI WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable) {
    wake(ConditionVariable, [](auto& queue) { queue.wake_one(); });
}

void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable) {
    wake(ConditionVariable, [](auto& queue) { queue.wake_all(); });
}

BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable, PCRITICAL_SECTION CriticalSection,
                                     DWORD dwMilliseconds) {
    return sleep_on(
        ConditionVariable, dwMilliseconds, [&] { LeaveCriticalSection(CriticalSection); },
        [&] { EnterCriticalSection(CriticalSection); });
}

BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock, DWORD dwMilliseconds,
                                      ULONG Flags) {
    // The flag must match how the caller holds the lock. With three shared holders the word is 6:
    // a shared release leaves 4, whereas an exclusive one would store 0 and drop the other two.
    if (Flags & CONDITION_VARIABLE_LOCKMODE_SHARED)
        return sleep_on(
            ConditionVariable, dwMilliseconds, [&] { ReleaseSRWLockShared(SRWLock); },
            [&] { AcquireSRWLockShared(SRWLock); });
    return sleep_on(
        ConditionVariable, dwMilliseconds, [&] { ReleaseSRWLockExclusive(SRWLock); },
        [&] { AcquireSRWLockExclusive(SRWLock); });
}
