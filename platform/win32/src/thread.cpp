// Threads: each CreateThread thread is a detached system thread that owns a share of its
// thread object, so closing the handle early lets the thread run on.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "win32/error.h"
#include "win32/fault.h"
#include "win32/thread.h"

namespace {

#define CURRENT_THREAD_PSEUDO_HANDLE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)))

// Ids run 0x1004, 0x1008, 0x100C and so on, shared by CreateThread threads and by those numbered
// on first request. CurrentThread uses 0 for "no id yet".
std::atomic<DWORD> next_thread_id{0x1004};

// Relaxed order is enough: the atomic add alone keeps two callers from getting the same id, and no
// other data is published through it.
DWORD new_thread_id() { return next_thread_id.fetch_add(4, std::memory_order_relaxed); }

// Shared between the handle table and the running thread, whichever lets go last. Waiters see it
// as signalled once run() has set `finished_`, which is not reset, so later waits succeed too.
class Thread final : public win32::WaitableObject {
public:
    Thread(LPTHREAD_START_ROUTINE start, LPVOID parameter) : id(new_thread_id()), start_(start), parameter_(parameter) {}

    bool signalled_locked() const override { return finished_; }

    void run();

    const DWORD id;
    // Reads as STILL_ACTIVE until run() stores the start routine's result, so a routine that
    // returns that same value looks unfinished here; `finished_` is what waits go by.
    std::atomic<DWORD> exit_code{STILL_ACTIVE};
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
    std::atomic<pid_t> system_id{0};  // 0 until the thread runs

private:
    LPTHREAD_START_ROUTINE start_;
    LPVOID parameter_;
    bool finished_ = false;  // under the wait lock
};

// The calling thread's identity; for threads not made by CreateThread (the main thread, pool
// threads) the id and priority are kept here.
struct CurrentThread {
    DWORD id = 0;
    int priority = THREAD_PRIORITY_NORMAL;
    // Null for threads not made by CreateThread. A plain pointer is enough, because the lambda
    // that calls run() holds a share of the object for as long as the thread works.
    Thread* self = nullptr;
};
thread_local CurrentThread current;

// Accepts the named levels alone; a number lying between two of them is refused, so apply_priority
// has a case for whatever gets through.
bool valid_priority(int priority) {
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        return true;
    default:
        return false;
    }
}

// Hands the priority to the scheduler as a nice value. Raising it needs a privilege this
// process usually lacks; that refusal is ignored.
void apply_priority(pid_t system_id, int priority) {
    // 0 means that the thread has not started or has finished. It must stop here, because
    // setpriority takes id 0 to mean the caller and would change the wrong thread.
    if (system_id == 0) return;
    int nice_value = 0;
    switch (priority) {
    case THREAD_PRIORITY_IDLE: nice_value = 19; break;
    case THREAD_PRIORITY_LOWEST: nice_value = 10; break;
    case THREAD_PRIORITY_BELOW_NORMAL: nice_value = 5; break;
    case THREAD_PRIORITY_ABOVE_NORMAL: nice_value = -5; break;
    case THREAD_PRIORITY_HIGHEST: nice_value = -10; break;
    case THREAD_PRIORITY_TIME_CRITICAL: nice_value = -20; break;
    default: break;
    }
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(system_id), nice_value);
}

void Thread::run() {
    current.id = id;
    current.self = this;
    // Published before `priority` is read, while SetThreadPriority stores the priority before it
    // reads this id. Whichever way the two threads interleave, at least one of them sees the
    // other's value, so a change made during start-up is not lost.
    system_id.store(gettid());
    const int wanted = priority.load();
    if (wanted != THREAD_PRIORITY_NORMAL) apply_priority(gettid(), wanted);
    const DWORD code = start_(parameter_);
    system_id.store(0);  // the system may give the id to another thread from now on
    // Both values change inside one state change, so a thread released by waiting on the handle
    // reads the final exit code, not STILL_ACTIVE.
    change_signal_state([&] {
        exit_code.store(code);
        finished_ = true;
    });
}

// Sets the last error itself, so callers just return on null. The share it returns keeps the
// object alive even if another thread closes the handle meanwhile.
std::shared_ptr<Thread> thread_from(HANDLE handle) {
    auto thread = win32::lookup_handle_as<Thread>(handle);
    if (!thread) SetLastError(ERROR_INVALID_HANDLE);
    return thread;
}

}  // namespace

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (auto error = win32::fault::check("CreateThread")) {
        SetLastError(*error);
        return nullptr;
    }
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Refused outright, because the thread would otherwise start running at once, before a caller
    // that counts on the suspension is ready.
    if (dwCreationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>(lpStartAddress, lpParameter);
    // The handle exists and the id is written before the thread starts, so the start routine may
    // already read the id through the caller's variable.
    HANDLE handle = win32::insert_handle(thread);
    if (lpThreadId) *lpThreadId = thread->id;
    try {
        // The lambda's copy of the pointer is the thread's own share; with it the object outlives
        // a handle closed early.
        std::thread([thread] { thread->run(); }).detach();
    } catch (const std::system_error&) {
        // No thread will ever signal this object, so its handle is withdrawn. The caller's id
        // variable has been written by then, and null is the sign of failure.
        win32::remove_handle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return handle;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    if (auto error = win32::fault::check("GetExitCodeThread")) {
        SetLastError(*error);
        return FALSE;
    }
    // The handle is checked before the pointer, so when both are bad the error is the one for the
    // handle.
    auto thread = thread_from(hThread);
    if (!thread) return FALSE;
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpExitCode = thread->exit_code.load();
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId() {
    // Reached on the first request from a thread not made by CreateThread; the id is then kept for
    // that thread's life.
    if (current.id == 0) current.id = new_thread_id();
    return current.id;
}

DWORD WINAPI GetThreadId(HANDLE Thread) {
    // The pseudo handle stands for whichever thread passes it, so it is answered from thread-local
    // state and not looked up.
    if (Thread == CURRENT_THREAD_PSEUDO_HANDLE) return GetCurrentThreadId();
    auto thread = thread_from(Thread);
    return thread ? thread->id : 0;
}

HANDLE WINAPI GetCurrentThread() { return CURRENT_THREAD_PSEUDO_HANDLE; }

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    if (!valid_priority(nPriority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hThread == CURRENT_THREAD_PSEUDO_HANDLE) {
        // Other threads read the object's copy through a handle, and GetThreadPriority prefers it
        // too; `current.priority` serves threads that have no object.
        if (current.self) current.self->priority.store(nPriority);
        current.priority = nPriority;
        apply_priority(gettid(), nPriority);
        return TRUE;
    }
    auto thread = thread_from(hThread);
    if (!thread) return FALSE;
    // Stored before `system_id` is read, the reverse of the order in run(). If the id is still 0,
    // nothing is applied here and run() picks the priority up.
    thread->priority.store(nPriority);
    apply_priority(thread->system_id.load(), nPriority);
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
    if (hThread == CURRENT_THREAD_PSEUDO_HANDLE)
        return current.self ? current.self->priority.load() : current.priority;
    auto thread = thread_from(hThread);
    return thread ? thread->priority.load() : THREAD_PRIORITY_ERROR_RETURN;
}

namespace win32 {

// Gives the calling thread's policy and level in the form restore_scheduling takes, so a caller
// can save them before run_in_real_time and put them back later.
Scheduling current_scheduling() {
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return {};
    return {policy, param.sched_priority};
}

bool run_in_real_time(int level) {
    const int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
    // The limit calls return -1 when the policy is unknown. This also keeps std::clamp from being
    // given a lower bound above the upper one, which is undefined.
    if (lo < 0 || hi < lo) return false;
    sched_param param{};
    // On Linux the range is 1 to 99, so a level of 200 becomes 99 and 0 becomes 1 instead of being
    // refused.
    param.sched_priority = std::clamp(level, lo, hi);
    // Refused without the privilege (or beyond the process's real-time limit): nothing changes.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// Acts on the calling thread, so it belongs on the same thread that saved the values.
void restore_scheduling(const Scheduling& saved) {
    sched_param param{};
    param.sched_priority = saved.level;
    (void)pthread_setschedparam(pthread_self(), saved.policy, &param);
}

}  // namespace win32
