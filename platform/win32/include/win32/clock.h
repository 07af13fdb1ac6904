// The one clock behind every timeout, sleep and time read of the platform. It runs in real
// time; tests can make it virtual (see the kernel-object layer for the virtual controls).
#pragma once

#include <chrono>
#include <cstdint>

#include "win32/types.h"

namespace win32::clock {

using Nanos = std::chrono::nanoseconds;

// Monotonic time since an arbitrary start (the virtual time when the clock is virtual).
Nanos monotonic();

// Wall-clock time since the Unix epoch (UTC). Under a virtual clock it advances with the
// virtual monotonic time from the wall time at which the clock became virtual (or from a time
// the test sets).
Nanos system_time();

}  // namespace win32::clock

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
