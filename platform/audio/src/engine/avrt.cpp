// The multimedia class scheduler and the timer resolution, best effort.
#include <avrt.h>
#include <mmsystem.h>

#include <array>
#include <mutex>
#include <set>

#include "win32/error.h"
#include "win32/fault.h"
#include "win32/thread.h"
#include "win32/unicode.h"

namespace {

// Raises the calling thread to real-time scheduling for a named multimedia task and later puts
// back what the thread had before. The setting call saves the old priority and scheduling in a
// heap-allocated Task whose address is the handle, and the reverting call accepts only an address
// still in the registered set. Both act on the current thread, so a handle must be reverted on the
// thread that obtained it. The timer period calls keep no state and refuse only a period of zero.
struct Task {
    int saved_priority;
    win32::Scheduling saved_scheduling;
};

std::mutex tasks_lock;
std::set<Task*>& tasks() {
    static std::set<Task*> set;
    return set;
}
DWORD next_index = 1;

constexpr std::array<std::u16string_view, 7> kTasks = {u"Audio", u"Capture", u"Distribution", u"Games",
                                                        u"Playback", u"Pro Audio", u"Window Manager"};

}  // namespace

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex) {
    if (auto e = win32::fault::check("AvSetMmThreadCharacteristicsW")) {
        SetLastError(*e);
        return nullptr;
    }
    if (!TaskName || !TaskIndex) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool known = false;
    for (auto task : kTasks) known = known || win32::equals_ignore_case(task, TaskName);
    if (!known) {
        SetLastError(ERROR_INVALID_TASK_NAME);
        return nullptr;
    }
    // The old values have to be read before the two calls below change them.
    auto* task = new Task{GetThreadPriority(GetCurrentThread()), win32::current_scheduling()};
    // The scheduler's tasks run in the real-time range; the highest ordinary priority (a nice
    // value) stands in where this process may not have real-time scheduling.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    win32::run_in_real_time(win32::kMultimediaLevel);
    std::lock_guard lock(tasks_lock);
    // Zero asks for a new index, so the first such caller gets 1; a nonzero index is left alone.
    if (*TaskIndex == 0) *TaskIndex = next_index++;
    tasks().insert(task);
    return task;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) {
    auto* task = static_cast<Task*>(AvrtHandle);
    {
        std::lock_guard lock(tasks_lock);
        // The handle is looked up by address before it is dereferenced, so null or an unknown
        // value fails here, and of two racing reverts only one goes on to delete the task.
        if (!tasks().erase(task)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    win32::restore_scheduling(task->saved_scheduling);
    SetThreadPriority(GetCurrentThread(), task->saved_priority);
    delete task;
    return TRUE;
}

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) { return uPeriod == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR; }
MMRESULT WINAPI timeEndPeriod(UINT uPeriod) { return uPeriod == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR; }
