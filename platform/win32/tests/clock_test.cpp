// The virtual clock: timeouts, sleeps and time reads move only when a test moves time.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "kernel_test_support.h"
#include "win32/clock.h"
#include "win32/synch.h"
#include "win32/thread.h"

namespace {

using namespace std::chrono_literals;
using win32::testing::Handles;
using win32::testing::TestThread;
namespace vclock = win32::clock;

TEST(VirtualClock, TimeReadsFollowTheVirtualTime) {
    vclock::VirtualClockScope virtual_time;
    // Every clock is sampled while virtual time stands still, so the differences below can be
    // compared exactly instead of within a tolerance.
    const ULONGLONG ticks = GetTickCount64();
    LARGE_INTEGER qpc0, qpc1, frequency;
    QueryPerformanceCounter(&qpc0);
    QueryPerformanceFrequency(&frequency);
    FILETIME ft0, ft1;
    GetSystemTimeAsFileTime(&ft0);
    const std::int64_t unix0 = vclock::unix_time();

    EXPECT_EQ(GetTickCount64(), ticks) << "virtual time stands still";
    vclock::advance(90s);
    EXPECT_EQ(GetTickCount64() - ticks, 90'000u);
    QueryPerformanceCounter(&qpc1);
    EXPECT_EQ(qpc1.QuadPart - qpc0.QuadPart, 90 * frequency.QuadPart);
    GetSystemTimeAsFileTime(&ft1);
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. 90 s at 10,000,000 units a second gives 900,000,000.
    auto as_u64 = [](FILETIME f) { return (ULONGLONG{f.dwHighDateTime} << 32) | f.dwLowDateTime; };
    EXPECT_EQ(as_u64(ft1) - as_u64(ft0), 900'000'000u);  // 100-ns units
    // One second below the 90 advanced leaves room for rounding to whole seconds.
    EXPECT_GE(vclock::unix_time() - unix0, 89);

    // 2026-03-01 08:30:15.250 UTC
    vclock::set_system_time(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}.time_since_epoch() + 8h + 30min +
                            15s + 250ms);
    SYSTEMTIME st{};
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2026);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 1);
    EXPECT_EQ(st.wDayOfWeek, 0);  // a Sunday
    EXPECT_EQ(st.wHour, 8);
    EXPECT_EQ(st.wMinute, 30);
    EXPECT_EQ(st.wSecond, 15);
    EXPECT_EQ(st.wMilliseconds, 250);
    // 15.250 s plus 1 s is 16.250 s, so a system time that was set keeps moving with the virtual
    // clock.
    vclock::advance(1s);
    GetSystemTime(&st);
    EXPECT_EQ(st.wSecond, 16);
}

TEST(VirtualClock, TimedWaitEndsExactlyAtItsDeadline) {
    vclock::VirtualClockScope virtual_time;
    Handles h;
    // Nothing signals this event, so the timeout is the waiter's only way out.
    HANDLE never = h.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    TestThread waiter([&] { return WaitForSingleObject(never, 5000); });
    // Time may move only once the waiter is blocked. If the advance came first, the 5000 ms would
    // be counted from the later time and the join would never return.
    vclock::wait_until_blocked(1);
    vclock::advance(4999ms);
    EXPECT_EQ(vclock::blocked_count(), 1u);
    // A zero timeout only polls the thread handle, so this check does not block on the frozen
    // clock itself.
    EXPECT_EQ(WaitForSingleObject(waiter.handle(), 0), WAIT_TIMEOUT);
    vclock::advance(1ms);
    EXPECT_EQ(waiter.join(), WAIT_TIMEOUT);
}

TEST(VirtualClock, AdvancingWakesOnlyTheWaitsThatAreDue) {
    vclock::VirtualClockScope virtual_time;
    Handles h;
    HANDLE never = h.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE early = h.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    const ULONGLONG start = GetTickCount64();
    // The exit code carries the time seen on waking: 150, the time advanced to, not the 100 ms the
    // sleep asked for.
    TestThread short_sleep([&] {
        Sleep(100);
        return static_cast<DWORD>(GetTickCount64() - start);
    });
    TestThread long_wait([&] { return WaitForSingleObject(never, 300); });
    TestThread signalled_wait([&] { return WaitForSingleObject(early, 200); });
    vclock::wait_until_blocked(3);
    EXPECT_EQ(vclock::next_deadline(), vclock::monotonic() + 100ms);

    vclock::advance(150ms);
    EXPECT_EQ(short_sleep.join(), 150u);
    EXPECT_EQ(vclock::blocked_count(), 2u);

    // A signal ends a timed wait before its deadline.
    SetEvent(early);
    // The count has to be down as soon as SetEvent returns, before the woken thread has had a
    // chance to run.
    EXPECT_EQ(vclock::blocked_count(), 1u);
    EXPECT_EQ(signalled_wait.join(), WAIT_OBJECT_0);
    // The clock stands at 150 ms and the one wait left is due at 300 ms, so this step moves it by
    // exactly 150 ms.
    EXPECT_TRUE(vclock::advance_to_next_deadline());
    EXPECT_EQ(GetTickCount64() - start, 300u);
    EXPECT_EQ(long_wait.join(), WAIT_TIMEOUT);
    EXPECT_FALSE(vclock::advance_to_next_deadline());
}

// Writes five tick values through the argument, so the array needs five elements and must outlive
// the thread.
DWORD WINAPI PollFiveTimes(LPVOID ticks) {
    auto* out = static_cast<ULONGLONG*>(ticks);
    for (int i = 0; i < 5; ++i) {
        Sleep(1000);
        out[i] = GetTickCount64();
    }
    return 0;
}

TEST(VirtualClock, WorkerLoopRunsStepByStepWithoutRealSleeps) {
    vclock::VirtualClockScope virtual_time;
    ULONGLONG ticks[5] = {};
    const ULONGLONG start = GetTickCount64();
    HANDLE worker = CreateThread(nullptr, 0, PollFiveTimes, ticks, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    // Each pass waits for the worker to be asleep and then jumps to its deadline, giving 1000,
    // 2000 and so on up to 5000. The array is read only after the worker has ended.
    for (int i = 0; i < 5; ++i) vclock::advance_when_blocked(1);
    EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ticks[i] - start, 1000u * (i + 1));
    CloseHandle(worker);
}

TEST(VirtualClock, ConditionWaitsFollowTheClock) {
    vclock::VirtualClockScope virtual_time;
    std::mutex mutex;
    vclock::Condition changed;
    bool ready = false;
    TestThread times_out([&] {
        std::unique_lock lock(mutex);
        // The result is the predicate's value: 0 when the time ran out with ready still false, 1
        // when it was true.
        return static_cast<DWORD>(changed.wait_for(lock, 250, [&] { return ready; }));
    });
    vclock::wait_until_blocked(1);
    vclock::advance(250ms);
    EXPECT_EQ(times_out.join(), 0u);

    TestThread notified([&] {
        std::unique_lock lock(mutex);
        return static_cast<DWORD>(changed.wait_for(lock, 250, [&] { return ready; }));
    });
    vclock::wait_until_blocked(1);
    {
        // Set under the mutex, so the waiter cannot test the flag, miss the change and then sleep
        // through the notification. No time moves here, so the result 1 cannot come from a
        // timeout.
        std::lock_guard lock(mutex);
        ready = true;
    }
    changed.notify_one();
    EXPECT_EQ(notified.join(), 1u);
}

TEST(VirtualClock, ConditionVariableSleepFollowsTheClock) {
    vclock::VirtualClockScope virtual_time;
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    TestThread sleeper([&] {
        EnterCriticalSection(&cs);
        const BOOL woken = SleepConditionVariableCS(&cv, &cs, 40);
        // Read at once, before another call can replace the error of the sleep.
        const DWORD error = GetLastError();
        LeaveCriticalSection(&cs);
        return woken ? 0 : error;
    });
    vclock::advance_when_blocked(1);
    EXPECT_EQ(sleeper.join(), static_cast<DWORD>(ERROR_TIMEOUT));
    DeleteCriticalSection(&cs);
}

TEST(VirtualClock, EndingTheScopeEndsPendingTimedWaitsAndKeepsTimeMonotonic) {
    Handles h;
    HANDLE never = h.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD result = 0;
    // The pair and the result live outside the inner scope because the waiter still uses them
    // while that scope ends.
    std::pair<HANDLE, DWORD*> args{never, &result};
    ULONGLONG virtual_ticks = 0;
    HANDLE waiter = nullptr;
    {
        vclock::VirtualClockScope virtual_time;
        // Only one virtual clock may exist at a time; a nested one throws and leaves the first in
        // force.
        EXPECT_THROW(vclock::VirtualClockScope(), std::logic_error);
        // Going a day ahead gives the last tick check its force: real time taken up again must not
        // fall below this value.
        vclock::advance(24h);
        virtual_ticks = GetTickCount64();
        waiter = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* args = static_cast<std::pair<HANDLE, DWORD*>*>(p);
                *args->second = WaitForSingleObject(args->first, 60'000);
                return 0;
            },
            &args, 0, nullptr);
        vclock::wait_until_blocked(1);
    }
    EXPECT_FALSE(vclock::is_virtual());
    // The 60 s wait ends as a timeout when the scope closes, so this join does not take a real
    // minute.
    EXPECT_EQ(WaitForSingleObject(waiter, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(result, WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount64(), virtual_ticks);
    CloseHandle(waiter);
}

TEST(VirtualClock, ControlsNeedAVirtualClockAndWaitingForThreadsIsBounded) {
    EXPECT_THROW(vclock::advance(1s), std::logic_error);
    vclock::VirtualClockScope virtual_time;
    // No thread is blocked, so the call gives up after 1 ms with an exception instead of hanging
    // the test.
    EXPECT_THROW(vclock::wait_until_blocked(1, 1ms), std::runtime_error);
    EXPECT_THROW(vclock::advance(-1s), std::invalid_argument);
    EXPECT_EQ(vclock::next_deadline(), vclock::kInfinite);
}

}  // namespace
