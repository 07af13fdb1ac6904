// Synchronisation: events and waits on kernel objects, critical sections, slim reader/writer
// locks, condition variables, one-time initialisation and the interlocked operations.
// Every timed wait here follows the platform clock (win32/clock.h), real or virtual.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "win32/handle.h"
#include "win32/types.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

namespace win32 {

namespace detail {
struct WaitBlock;
class Dispatcher;
}  // namespace detail

// A kernel object that threads can wait on (events, threads, ...). Its signal state is read and
// changed only under the process-wide wait lock, so that a wait on several objects sees them
// all at one instant and a wait-all takes them together.
class WaitableObject : public KernelObject {
public:
    // Whether a wait on the object would be satisfied now. Called under the wait lock.
    virtual bool signalled_locked() const = 0;
    // A wait has been satisfied by this object: take what such a wait consumes (an auto-reset
    // event resets). Called under the wait lock.
    virtual void acquired_locked() {}

protected:
    // Room for the first waiters from the start: a thread's first blocking wait on an object
    // (an audio stream's wait on its completion event) allocates nothing.
    WaitableObject() { waiters_.reserve(2); }

    // The process-wide wait lock. Only ever taken for short, non-blocking steps.
    static std::mutex& wait_lock();

    // Satisfies, in their order of arrival, the waits that the object's current state allows.
    // Call with the wait lock held, after the object became signalled.
    void release_waiters_locked();

    // Runs `change` (which makes the object signalled or not) under the wait lock, then
    // releases the waits the new state satisfies.
    template <class F>
    void change_signal_state(F&& change) {
        std::lock_guard lock(wait_lock());
        change();
        release_waiters_locked();
    }

private:
    friend class detail::Dispatcher;
    std::vector<detail::WaitBlock*> waiters_;  // in order of arrival
};

}  // namespace win32

// ---- Events and waits ----------------------------------------------------------------------
// Named events live in the creating process only; names are case-sensitive. Creating an event
// under an existing name opens that event (its reset mode and state stay as they are) and sets
// the last error to ERROR_ALREADY_EXISTS; otherwise a named creation sets it to 0.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName);
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName);
#define CreateEvent CreateEventW
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);
// Releases the threads waiting now (all of them for a manual-reset event, one for an
// auto-reset event) and leaves the event reset.
BOOL WINAPI PulseEvent(HANDLE hEvent);

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// Wait-any returns WAIT_OBJECT_0 + the lowest index of a signalled object; wait-all returns
// WAIT_OBJECT_0 once every object is signalled at the same time, and takes them all.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// ---- Critical sections (recursive) ------------------------------------------------------
struct CRITICAL_SECTION {
    alignas(16) unsigned char Opaque[64];  // the lock, built by InitializeCriticalSection
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- Slim reader/writer locks (not recursive; need no clean-up) -------------------------
struct SRWLOCK {
    std::atomic<std::uintptr_t> Ptr;
};
using PSRWLOCK = SRWLOCK*;
#define SRWLOCK_INIT {0}

void WINAPI InitializeSRWLock(PSRWLOCK SRWLock);
void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock);
void WINAPI AcquireSRWLockShared(PSRWLOCK SRWLock);
BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK SRWLock);
BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK SRWLock);
void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
void WINAPI ReleaseSRWLockShared(PSRWLOCK SRWLock);

// ---- Condition variables (need no clean-up) ---------------------------------------------
struct CONDITION_VARIABLE {
    PVOID Ptr;
};
using PCONDITION_VARIABLE = CONDITION_VARIABLE*;
#define CONDITION_VARIABLE_INIT {nullptr}
#define CONDITION_VARIABLE_LOCKMODE_SHARED 0x1

void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
void WINAPI WakeConditionVariable(PCONDITION_VARIABLE ConditionVariable);
void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable);
// FALSE with ERROR_TIMEOUT when the time-out passes. The lock is held again on return.
BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE ConditionVariable, PCRITICAL_SECTION CriticalSection,
                                     DWORD dwMilliseconds);
BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock,
                                      DWORD dwMilliseconds, ULONG Flags);

// ---- One-time initialisation -------------------------------------------------------------
// Synchronous mode only. A failed attempt (INIT_ONCE_INIT_FAILED, an init function returning
// FALSE or throwing) leaves the object as new, so that the next caller tries again.
struct INIT_ONCE {
    std::atomic<std::uintptr_t> Ptr;
};
using PINIT_ONCE = INIT_ONCE*;
using LPINIT_ONCE = INIT_ONCE*;
#define INIT_ONCE_STATIC_INIT {0}
#define INIT_ONCE_CHECK_ONLY 0x00000001u
#define INIT_ONCE_ASYNC 0x00000002u
#define INIT_ONCE_INIT_FAILED 0x00000004u
#define INIT_ONCE_CTX_RESERVED_BITS 2

using PINIT_ONCE_FN = BOOL(CALLBACK*)(PINIT_ONCE InitOnce, PVOID Parameter, PVOID* Context);

void WINAPI InitOnceInitialize(PINIT_ONCE InitOnce);
BOOL WINAPI InitOnceExecuteOnce(PINIT_ONCE InitOnce, PINIT_ONCE_FN InitFn, PVOID Parameter, LPVOID* Context);
BOOL WINAPI InitOnceBeginInitialize(LPINIT_ONCE lpInitOnce, DWORD dwFlags, PBOOL fPending, LPVOID* lpContext);
BOOL WINAPI InitOnceComplete(LPINIT_ONCE lpInitOnce, DWORD dwFlags, LPVOID lpContext);

// ---- Interlocked operations (sequentially consistent) ------------------------------------
// Increment/Decrement return the new value; Exchange, CompareExchange and ExchangeAdd return
// the value before.
namespace win32::detail {
template <class T>
inline T interlocked_add(T volatile* target, T value) {
    return __atomic_add_fetch(target, value, __ATOMIC_SEQ_CST);
}
template <class T>
inline T interlocked_exchange(T volatile* target, T value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
template <class T>
inline T interlocked_compare_exchange(T volatile* target, T exchange, T comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;  // the value found
}
template <class T>
inline T interlocked_exchange_add(T volatile* target, T value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
}  // namespace win32::detail

inline LONG InterlockedIncrement(LONG volatile* Addend) { return win32::detail::interlocked_add<LONG>(Addend, 1); }
inline ULONG InterlockedIncrement(ULONG volatile* Addend) { return win32::detail::interlocked_add<ULONG>(Addend, 1); }
inline LONG InterlockedDecrement(LONG volatile* Addend) { return win32::detail::interlocked_add<LONG>(Addend, -1); }
inline ULONG InterlockedDecrement(ULONG volatile* Addend) {
    return win32::detail::interlocked_add<ULONG>(Addend, static_cast<ULONG>(-1));
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return win32::detail::interlocked_exchange(Target, Value);
}
inline ULONG InterlockedExchange(ULONG volatile* Target, ULONG Value) {
    return win32::detail::interlocked_exchange(Target, Value);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    return win32::detail::interlocked_compare_exchange(Destination, Exchange, Comparand);
}
inline ULONG InterlockedCompareExchange(ULONG volatile* Destination, ULONG Exchange, ULONG Comparand) {
    return win32::detail::interlocked_compare_exchange(Destination, Exchange, Comparand);
}
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return win32::detail::interlocked_exchange_add(Addend, Value);
}
inline ULONG InterlockedExchangeAdd(ULONG volatile* Addend, ULONG Value) {
    return win32::detail::interlocked_exchange_add(Addend, Value);
}

inline LONGLONG InterlockedIncrement64(LONGLONG volatile* Addend) {
    return win32::detail::interlocked_add<LONGLONG>(Addend, 1);
}
inline LONGLONG InterlockedDecrement64(LONGLONG volatile* Addend) {
    return win32::detail::interlocked_add<LONGLONG>(Addend, -1);
}
inline LONGLONG InterlockedExchange64(LONGLONG volatile* Target, LONGLONG Value) {
    return win32::detail::interlocked_exchange(Target, Value);
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile* Destination, LONGLONG Exchange, LONGLONG Comparand) {
    return win32::detail::interlocked_compare_exchange(Destination, Exchange, Comparand);
}
inline LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* Addend, LONGLONG Value) {
    return win32::detail::interlocked_exchange_add(Addend, Value);
}

inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return win32::detail::interlocked_exchange(Target, Value);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
    return win32::detail::interlocked_compare_exchange(Destination, Exchange, Comparand);
}
