// Time reads and conversions on top of the platform clock (see clock_state.cpp for the clock).
#include "win32/clock.h"

#include <ctime>

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDifference100ns = 116444736000000000LL;

// std::tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and
// months from 1, so 2024-03 arrives as 124 and 2. The caller must split `tm` from the same instant
// as `unix_ms`, which supplies only the milliseconds.
void to_systemtime(std::int64_t unix_ms, const std::tm& tm, SYSTEMTIME* st) {
    st->wYear = static_cast<WORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st->wDay = static_cast<WORD>(tm.tm_mday);
    st->wHour = static_cast<WORD>(tm.tm_hour);
    st->wMinute = static_cast<WORD>(tm.tm_min);
    st->wSecond = static_cast<WORD>(tm.tm_sec);
    // % keeps the sign of the dividend, so times before 1970 need the second step: -1 ms gives -1,
    // then 999, which fits the second -1 that floor_div picks.
    st->wMilliseconds = static_cast<WORD>(((unix_ms % 1000) + 1000) % 1000);
}

// Rounds towards minus infinity, where plain / rounds towards zero: floor_div(-1, 1000) is 0 - 1 =
// -1, and floor_div(-1000, 1000) stays -1 because nothing is left over.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

ULONGLONG WINAPI GetTickCount64() {
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(win32::clock::monotonic()).count());
}

// Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days; differences taken
// in unsigned arithmetic survive one wrap.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* counter) {
    if (!counter) return FALSE;
    counter->QuadPart = win32::clock::monotonic().count() / 100;  // 10 MHz, as on Windows 10+
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    frequency->QuadPart = 10'000'000;
    return TRUE;
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) {
    if (!ft) return;
    // Nanoseconds become 100-ns units, then the origin moves from 1970 to 1601.
    const std::int64_t t = win32::clock::system_time().count() / 100 + kEpochDifference100ns;
    ft->dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFF);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) >> 32);
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    if (!ft || !st) return FALSE;
    const std::uint64_t t = (static_cast<std::uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    // A value with the top bit set would turn negative in the signed arithmetic below.
    if (t > 0x7FFFFFFFFFFFFFFFull) return FALSE;
    // 10000 units of 100 ns make one millisecond; the result is negative for dates before 1970.
    const std::int64_t unix_ms = (static_cast<std::int64_t>(t) - kEpochDifference100ns) / 10000;
    const std::time_t secs = static_cast<std::time_t>(floor_div(unix_ms, 1000));
    std::tm tm{};
    if (!gmtime_r(&secs, &tm)) return FALSE;
    to_systemtime(unix_ms, tm, st);
    return TRUE;
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
    if (!st || !ft) return FALSE;
    if (st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601)
        return FALSE;
    std::tm tm{};
    tm.tm_year = st->wYear - 1900;
    tm.tm_mon = st->wMonth - 1;
    tm.tm_mday = st->wDay;
    tm.tm_hour = st->wHour;
    tm.tm_min = st->wMinute;
    tm.tm_sec = st->wSecond;
    // timegm reads the fields as UTC, whatever the local time zone; wDayOfWeek plays no part.
    const std::int64_t secs = timegm(&tm);
    const std::int64_t t = (secs * 1000 + st->wMilliseconds) * 10000 + kEpochDifference100ns;
    ft->dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFF);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(t) >> 32);
    return TRUE;
}

void WINAPI GetSystemTime(LPSYSTEMTIME st) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // A null `st` is turned away there, and the result is dropped.
    FileTimeToSystemTime(&ft, st);
}

void WINAPI GetLocalTime(LPSYSTEMTIME st) {
    if (!st) return;
    const std::int64_t unix_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(win32::clock::system_time()).count();
    const std::time_t secs = static_cast<std::time_t>(floor_div(unix_ms, 1000));
    std::tm tm{};
    localtime_r(&secs, &tm);  // thread-safe form
    to_systemtime(unix_ms, tm, st);
}
