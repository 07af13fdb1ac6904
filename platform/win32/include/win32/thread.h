// Threads and thread-pool work.
#pragma once

#include "win32/synch.h"
#include "win32/types.h"

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID lpThreadParameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

// The thread handle is signalled when the thread function returns; its return value becomes the
// exit code. Closing the handle detaches the thread, which runs on. CREATE_SUSPENDED is not
// supported (ERROR_NOT_SUPPORTED); the stack size is left to the system.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
// STILL_ACTIVE while the thread runs.
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD WINAPI GetCurrentThreadId();
DWORD WINAPI GetThreadId(HANDLE Thread);
// A pseudo handle that names the calling thread in the thread calls below.
HANDLE WINAPI GetCurrentThread();
// Best effort: the priority is recorded and handed to the scheduler as far as this process may
// change it; a priority the system refuses never fails the call.
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
int WINAPI GetThreadPriority(HANDLE hThread);

// ---- Real-time scheduling (the platform's own) -----------------------------------------
// Work Windows does at real-time priority here runs on ordinary threads: the multimedia class
// scheduler's tasks, a device's timer, the delivery of I/O completions. Such a thread asks
// for the system's real-time scheduling (first in, first out, at `level`, 1 to 99) where the
// process may have it; where it may not, the thread runs on as it was. Levels used: 20 for
// multimedia tasks, 30 for the device layer's own threads.
namespace win32 {
struct Scheduling {
    int policy = 0;
    int level = 0;
};
inline constexpr int kMultimediaLevel = 20;
inline constexpr int kDeviceLevel = 30;
// The calling thread's scheduling now.
Scheduling current_scheduling();
// True when the calling thread now runs first in, first out at the level.
bool run_in_real_time(int level);
// Gives the calling thread back a scheduling read before (best effort).
void restore_scheduling(const Scheduling& saved);
}  // namespace win32

// ---- Thread-pool work ----------------------------------------------------------------------
struct TP_WORK;
struct TP_CALLBACK_INSTANCE;
struct TP_CALLBACK_ENVIRON;
using PTP_WORK = TP_WORK*;
using PTP_CALLBACK_INSTANCE = TP_CALLBACK_INSTANCE*;
using PTP_CALLBACK_ENVIRON = TP_CALLBACK_ENVIRON*;
using PTP_WORK_CALLBACK = void(CALLBACK*)(PTP_CALLBACK_INSTANCE Instance, PVOID Context, PTP_WORK Work);

// Work runs on the process's pool threads (pcbe is accepted and ignored: one pool).
PTP_WORK WINAPI CreateThreadpoolWork(PTP_WORK_CALLBACK pfnwk, PVOID pv, PTP_CALLBACK_ENVIRON pcbe);
// Queues one run of the callback.
void WINAPI SubmitThreadpoolWork(PTP_WORK pwk);
// Waits until the work's queued and running callbacks are done; with fCancelPendingCallbacks
// the queued ones that have not started are dropped. Not from the work's own callback.
void WINAPI WaitForThreadpoolWorkCallbacks(PTP_WORK pwk, BOOL fCancelPendingCallbacks);
// Releases the work. Callbacks already queued or running still run; the work is freed after
// the last of them, so a callback may close its own work.
void WINAPI CloseThreadpoolWork(PTP_WORK pwk);
