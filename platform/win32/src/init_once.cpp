// One-time initialisation (synchronous). The state word is 0 (new), kBusy (an initialisation
// is running; others wait) or the stored context with kDone in its reserved low bits.
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/synch.h"

namespace {

// Together with the reserved bits, the word has three forms: 0 may be claimed, kBusy is owned by
// one running initialiser, and kDone is final, since no function but InitOnceInitialize changes it
// afterwards.
constexpr std::uintptr_t kBusy = 1;
constexpr std::uintptr_t kDone = 2;
// With two reserved bits the mask is 3, so a context must be a multiple of four: 0x1000 is stored
// as 0x1002 and handed back as 0x1000.
constexpr std::uintptr_t kStateBits = (1u << INIT_ONCE_CTX_RESERVED_BITS) - 1;

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

void WINAPI InitOnceInitialize(PINIT_ONCE InitOnce) { InitOnce->Ptr.store(0, std::memory_order_relaxed); }

BOOL WINAPI InitOnceBeginInitialize(LPINIT_ONCE lpInitOnce, DWORD dwFlags, PBOOL fPending, LPVOID* lpContext) {
    if (auto error = win32::fault::check("InitOnceBeginInitialize")) return fail(*error);
    if (!lpInitOnce || !fPending || (dwFlags & ~INIT_ONCE_CHECK_ONLY)) return fail(ERROR_INVALID_PARAMETER);
    auto& word = lpInitOnce->Ptr;
    // Acquire pairs with the release in InitOnceComplete, so a caller that sees kDone also sees
    // what the initialiser wrote.
    std::uintptr_t seen = word.load(std::memory_order_acquire);
    for (;;) {
        if ((seen & kStateBits) == kDone) {
            *fPending = FALSE;
            if (lpContext) *lpContext = reinterpret_cast<LPVOID>(seen & ~kStateBits);
            return TRUE;
        }
        // A check neither claims the word nor waits: both a new and a busy word end here.
        if (dwFlags & INIT_ONCE_CHECK_ONLY) {
            *fPending = TRUE;
            return fail(ERROR_GEN_FAILURE);
        }
        if (seen == 0) {
            // The weak exchange may fail because another thread won or for no reason at all;
            // either way it reloads seen, and the loop judges the new value.
            if (word.compare_exchange_weak(seen, kBusy, std::memory_order_acquire, std::memory_order_acquire)) {
                *fPending = TRUE;
                return TRUE;
            }
            continue;
        }
        // The wake may follow success or failure. After a failure the word is 0 again, and one of
        // the waiters claims it.
        word.wait(seen, std::memory_order_acquire);  // another thread is initialising
        seen = word.load(std::memory_order_acquire);
    }
}

BOOL WINAPI InitOnceComplete(LPINIT_ONCE lpInitOnce, DWORD dwFlags, LPVOID lpContext) {
    if (auto error = win32::fault::check("InitOnceComplete")) return fail(*error);
    if (!lpInitOnce || (dwFlags & ~(INIT_ONCE_INIT_FAILED | INIT_ONCE_ASYNC)) || (dwFlags & INIT_ONCE_ASYNC))
        return fail(ERROR_INVALID_PARAMETER);
    const auto context = reinterpret_cast<std::uintptr_t>(lpContext);
    const bool failed = dwFlags & INIT_ONCE_INIT_FAILED;
    // Low bits in the context would be read back as state.
    if ((failed && context) || (context & kStateBits)) return fail(ERROR_INVALID_PARAMETER);
    auto& word = lpInitOnce->Ptr;
    std::uintptr_t expected = kBusy;
    if (!word.compare_exchange_strong(expected, failed ? 0 : (context | kDone), std::memory_order_release,
                                      std::memory_order_relaxed))
        return fail(ERROR_GEN_FAILURE);  // no initialisation is running
    word.notify_all();
    return TRUE;
}

BOOL WINAPI InitOnceExecuteOnce(PINIT_ONCE InitOnce, PINIT_ONCE_FN InitFn, PVOID Parameter, LPVOID* Context) {
    if (!InitFn) return fail(ERROR_INVALID_PARAMETER);
    BOOL pending = FALSE;
    if (!InitOnceBeginInitialize(InitOnce, 0, &pending, Context)) return FALSE;
    if (!pending) return TRUE;
    PVOID made = nullptr;
    BOOL ok = FALSE;
    try {
        ok = InitFn(InitOnce, Parameter, &made);
    } catch (...) {
        InitOnceComplete(InitOnce, INIT_ONCE_INIT_FAILED, nullptr);  // the next caller tries again
        throw;
    }
    if (!ok) {
        // InitOnceComplete may set an error of its own, so the one InitFn left is kept across it.
        const DWORD error = GetLastError();
        InitOnceComplete(InitOnce, INIT_ONCE_INIT_FAILED, nullptr);
        SetLastError(error);
        return FALSE;
    }
    // That refusal leaves the word at kBusy; the second call puts it back to 0, or waiters would
    // block for good.
    if (!InitOnceComplete(InitOnce, 0, made)) {  // a context using the reserved bits
        InitOnceComplete(InitOnce, INIT_ONCE_INIT_FAILED, nullptr);
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (Context) *Context = made;
    return TRUE;
}
