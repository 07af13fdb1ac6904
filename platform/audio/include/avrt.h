// The multimedia class scheduler: a thread joins a task ("Audio", "Pro Audio", "Capture",
// "Playback", "Games", "Distribution", "Window Manager") and leaves it. Best effort here: the
// thread's priority is raised while it belongs to the task.
#pragma once

#include "win32/types.h"

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);
#define AvSetMmThreadCharacteristics AvSetMmThreadCharacteristicsW
#ifndef ERROR_INVALID_TASK_NAME
#define ERROR_INVALID_TASK_NAME 1550L
#endif
#ifndef ERROR_INVALID_TASK_INDEX
#define ERROR_INVALID_TASK_INDEX 1551L
#endif
