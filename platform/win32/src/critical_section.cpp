// Critical sections: recursive locks built in place inside the caller's CRITICAL_SECTION.
#include <mutex>
#include <new>

#include "win32/synch.h"

namespace {

// The mutex lives in the caller's bytes, so it must fit there in size and alignment; a library
// with a larger mutex fails to build here.
static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::Opaque));
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));

std::recursive_mutex& lock_of(LPCRITICAL_SECTION section) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->Opaque));
}

}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    // Must come before any other call on the section; it allocates no memory.
    new (lpCriticalSection->Opaque) std::recursive_mutex;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD) {
    // The spin count is ignored.
    InitializeCriticalSection(lpCriticalSection);
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { lock_of(lpCriticalSection).lock(); }

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    return lock_of(lpCriticalSection).try_lock() ? TRUE : FALSE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { lock_of(lpCriticalSection).unlock(); }

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    // Ends the mutex but frees nothing, as the storage is the caller's. No thread may still hold
    // it.
    lock_of(lpCriticalSection).~recursive_mutex();
}
