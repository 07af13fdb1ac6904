// Events, waits, threads, critical sections and interlocked operations.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

#include "kernel_test_support.h"
#include "win32/clock.h"
#include "win32/fault.h"
#include "win32/synch.h"
#include "win32/thread.h"

namespace {

using win32::testing::Handles;
using win32::testing::TestThread;

// When several objects are ready, the lowest index in the array wins, whatever the order in which
// they were signalled. Only the object that is returned is consumed.
TEST(Events, WaitAnyReturnsLowestSignalledIndexAndConsumesAutoReset) {
    Handles h;
    HANDLE auto_a = h.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE auto_b = h.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE manual_c = h.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const HANDLE set[] = {auto_a, auto_b, manual_c};

    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(manual_c);
    SetEvent(auto_b);
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 1);  // b before c
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 2);  // b was consumed
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 2);  // c is manual
    SetEvent(auto_a);
    // The manual event c is still set, but a comes first in the array. The next check shows that
    // this wait reset a.
    EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 0);
    EXPECT_EQ(WaitForSingleObject(auto_a, 0), WAIT_TIMEOUT);
    ResetEvent(manual_c);
    EXPECT_EQ(WaitForSingleObject(manual_c, 0), WAIT_TIMEOUT);
}

// Events a and c start signalled and b does not, so b alone decides whether the wait-all can
// finish.
TEST(Events, WaitAllTakesEverythingOrNothing) {
    Handles h;
    HANDLE auto_a = h.add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    HANDLE auto_b = h.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE manual_c = h.add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    const HANDLE set[] = {auto_a, auto_b, manual_c};

    EXPECT_EQ(WaitForMultipleObjects(3, set, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(auto_a, 0), WAIT_OBJECT_0) << "a failed wait-all must not consume a";

    // The check above consumed a, so it has to be set again before the waiter starts.
    SetEvent(auto_a);
    TestThread waiter([&] { return WaitForMultipleObjects(3, set, TRUE, INFINITE); });
    // Makes sure the thread is blocked before b is set. Otherwise it might find all three ready,
    // and the test would not cover waking a blocked wait-all.
    win32::clock::wait_until_waiting(1);
    SetEvent(auto_b);
    EXPECT_EQ(waiter.join(), WAIT_OBJECT_0);
    // Success takes both auto-reset events together, while the manual event stays signalled.
    EXPECT_EQ(WaitForSingleObject(auto_a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(auto_b, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(manual_c, 0), WAIT_OBJECT_0);
}

TEST(Events, SetEventReleasesOneWaiterOfAnAutoResetEvent) {
    Handles h;
    HANDLE event = h.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    std::atomic<int> released{0};
    auto body = [&] {
        const DWORD r = WaitForSingleObject(event, INFINITE);
        ++released;
        return r;
    };
    TestThread first(body), second(body);
    // Both threads must be blocked first. Two SetEvent calls on an auto-reset event with no waiter
    // leave it signalled just once, so one thread could wait forever.
    win32::clock::wait_until_waiting(2);
    SetEvent(event);
    // Read without any delay, so SetEvent must have settled the wait by the time it returns. The
    // released counter cannot be used here, since the woken thread may not have run yet.
    EXPECT_EQ(win32::clock::waiting_count(), 1u);  // one wait satisfied, the other still waits
    SetEvent(event);
    EXPECT_EQ(first.join(), WAIT_OBJECT_0);
    EXPECT_EQ(second.join(), WAIT_OBJECT_0);
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// A pulse frees those already waiting, all of them for a manual-reset event and one for an
// auto-reset event, and leaves no signal for later waits.
TEST(Events, PulseEventReleasesCurrentWaitersAndLeavesTheEventReset) {
    for (const BOOL manual : {TRUE, FALSE}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        Handles h;
        HANDLE event = h.add(CreateEventW(nullptr, manual, FALSE, nullptr));
        EXPECT_TRUE(PulseEvent(event));  // nobody waits: nothing is kept
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

        auto body = [&] { return WaitForSingleObject(event, INFINITE); };
        TestThread first(body), second(body);
        // A pulse sent before both threads wait would be lost, and the joins below could then
        // hang.
        win32::clock::wait_until_waiting(2);
        EXPECT_TRUE(PulseEvent(event));
        EXPECT_EQ(win32::clock::waiting_count(), manual ? 0u : 1u);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        // The first pulse freed one of the two auto-reset waiters, so the other needs its own
        // pulse before both threads can be joined.
        if (!manual) {
            EXPECT_TRUE(PulseEvent(event));
        }
        EXPECT_EQ(first.join(), WAIT_OBJECT_0);
        EXPECT_EQ(second.join(), WAIT_OBJECT_0);
    }
}

TEST(Events, NamedEventOpensTheExistingOneUntilItsLastHandleCloses) {
    // Sets a stale error so that the check below proves a successful creation clears it.
    SetLastError(ERROR_INVALID_DATA);
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"Soundry.RequestIdentity.1");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    // Opening keeps the existing event's reset mode and state.
    HANDLE second = CreateEventW(nullptr, FALSE, TRUE, u"Soundry.RequestIdentity.1");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Each open gives a new handle value for the same event, so a signal through second is seen
    // through first.
    EXPECT_NE(first, second);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    SetEvent(second);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);  // still manual

    // Event names are case-sensitive, unlike file names: the lower-case name creates a separate
    // event, which is still unsignalled although the first one is set.
    HANDLE other_case = CreateEventA(nullptr, TRUE, FALSE, "soundry.requestidentity.1");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(other_case, 0), WAIT_TIMEOUT);

    CloseHandle(first);
    CloseHandle(second);
    CloseHandle(other_case);
    // The old event was left signalled. Finding this one unsignalled, with no
    // ERROR_ALREADY_EXISTS, shows that closing both handles ended the old one.
    HANDLE again = CreateEventW(nullptr, TRUE, FALSE, u"Soundry.RequestIdentity.1");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
    CloseHandle(again);
}

// The event is created signalled, so a wait that still reached it would return WAIT_OBJECT_0
// instead of WAIT_FAILED. The last error is cleared before the checks so that an earlier code
// cannot satisfy them.
TEST(Events, ClosedAndUnknownHandlesFail) {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    DWORD flags = 0;
    SetLastError(0);
    EXPECT_FALSE(GetHandleInformation(event, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

TEST(Waits, BadArgumentsFail) {
    Handles h;
    // Manual-reset and signalled, so the valid rows return at once and no row changes the state
    // for the next.
    HANDLE event = h.add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    // Holds one handle more than the limit, so the same array serves both the row that is just too
    // long and the row that just fits.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event);
    const HANDLE twice[] = {event, event};
    struct Case {
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD result;
    } cases[] = {
        {0, twice, FALSE, WAIT_FAILED},
        {2, nullptr, FALSE, WAIT_FAILED},
        {MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, WAIT_FAILED},
        {2, twice, TRUE, WAIT_FAILED},       // one object twice in a wait-all
        {2, twice, FALSE, WAIT_OBJECT_0},    // ... is fine in a wait-any
        {MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, WAIT_OBJECT_0},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), c.result) << c.count;
        if (c.result == WAIT_FAILED) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
    }
}

// Takes an event handle as its parameter and blocks until that event is set, so a test that starts
// it must signal the event or the thread never ends.
DWORD WINAPI WaitThenReturn42(LPVOID go) {
    WaitForSingleObject(static_cast<HANDLE>(go), INFINITE);
    return 42;
}

// The unsignalled go event keeps the thread alive during the first checks, so STILL_ACTIVE and the
// timeout do not depend on timing.
TEST(Threads, HandleIsSignalledWhenTheThreadEnds) {
    Handles h;
    HANDLE go = h.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD id = 0;
    HANDLE thread = h.add(CreateThread(nullptr, 0, WaitThenReturn42, go, 0, &id));
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(thread), id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);

    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
}

TEST(Threads, ClosingTheHandleDetachesARunningThread) {
    Handles h;
    HANDLE go = h.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE done = h.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Lives on the test's stack, so the test must not return while the thread may still use it.
    // Waiting for done below ensures that.
    struct Args {
        HANDLE go, done;
        DWORD seen_id;
    } args{go, done, 0};
    DWORD id = 0;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<Args*>(p);
            WaitForSingleObject(a->go, INFINITE);
            // Stored before done is set, and the test reads it after waiting for done, so the two
            // threads do not race on it.
            a->seen_id = GetCurrentThreadId();
            SetEvent(a->done);
            return 0;
        },
        &args, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    // Sent after the handle is closed, so the thread does its work with no handle to it left open.
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(args.seen_id, id);
}

// The calls must succeed and the value must read back, but nothing here checks how the thread is
// actually scheduled.
TEST(Threads, PriorityIsBestEffort) {
    TestThread worker([] {
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL));
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
        return DWORD{0};
    });
    worker.join();
    // The last level the worker set can still be read through the handle after the thread has
    // ended.
    EXPECT_EQ(GetThreadPriority(worker.handle()), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_TRUE(SetThreadPriority(worker.handle(), THREAD_PRIORITY_HIGHEST));
    // A level that is not accepted is rejected with an error rather than rounded to a nearby one.
    EXPECT_FALSE(SetThreadPriority(worker.handle(), 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));  // the owner enters again
    // The attempt has to come from another thread, since the owner may enter again at will. The
    // helper returns 1 if it got in, and leaves again so that the section stays free.
    auto try_elsewhere = [&] {
        TestThread other([&]() -> DWORD {
            if (!TryEnterCriticalSection(&cs)) return 0;
            LeaveCriticalSection(&cs);
            return 1;
        });
        return other.join();
    };
    EXPECT_EQ(try_elsewhere(), 0u);
    // The section was entered twice, so it takes two leaves before another thread can get in.
    LeaveCriticalSection(&cs);
    EXPECT_EQ(try_elsewhere(), 0u) << "still held once";
    LeaveCriticalSection(&cs);
    EXPECT_EQ(try_elsewhere(), 1u);
    DeleteCriticalSection(&cs);
}

// Increment and decrement return the new value, while the exchange, compare and add calls return
// the old one. For example, adding 10 to 1 returns 1 and leaves 11.
TEST(Interlocked, OperationsReturnWindowsValues) {
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    // The new value comes before the expected one: this stores 1 only if v is 8, and v is 9.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 1);
    EXPECT_EQ(v, 11);
    ULONG refs = 0;
    EXPECT_EQ(InterlockedIncrement(&refs), 1u);
    EXPECT_EQ(InterlockedDecrement(&refs), 0u);

    // Starts above the 32-bit range, so an operation that cut the value to 32 bits would show.
    LONGLONG big = 0x100000000LL;
    EXPECT_EQ(InterlockedIncrement64(&big), 0x100000001LL);
    EXPECT_EQ(InterlockedExchangeAdd64(&big, -1), 0x100000001LL);
    EXPECT_EQ(InterlockedCompareExchange64(&big, 7, 0x100000000LL), 0x100000000LL);
    EXPECT_EQ(InterlockedExchange64(&big, 0), 7);

    int a = 0, b = 0;
    PVOID p = &a;
    // The expected pointer is null but p holds &a, so nothing is stored. The next call expects &a
    // and puts &b in its place.
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, nullptr), &a);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
    EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &b);
    EXPECT_EQ(p, nullptr);
}

// Four threads add 10000 each, so the total must be 40000. With a plain ++ two threads could read
// the same value and lose a count.
TEST(Interlocked, CountsExactlyUnderContention) {
    LONG counter = 0;
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int t = 0; t < 4; ++t)
        threads.push_back(std::make_unique<TestThread>([&] {
            for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter);
            return DWORD{0};
        }));
    // All threads are joined before the counter is read, and they must end before it goes out of
    // scope because they hold it by reference.
    for (auto& t : threads) t->join();
    EXPECT_EQ(counter, 40000);
}

TEST(Fault, InjectedFailuresOfKernelCalls) {
    win32::fault::Scope faults;
    win32::fault::inject("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
    // The number says which call fails: the first CreateEventW below works and the second returns
    // null with this error.
    win32::fault::inject("CreateEventW", 2, ERROR_ACCESS_DENIED);
    win32::fault::inject("WaitForMultipleObjects", 1, ERROR_INVALID_HANDLE);

    SetLastError(0);
    // The thread is never started, so the null parameter does not reach WaitThenReturn42.
    EXPECT_EQ(CreateThread(nullptr, 0, WaitThenReturn42, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, TRUE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // The event is already signalled, so WAIT_FAILED here can come only from the injected fault.
    EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, 0), WAIT_OBJECT_0);  // only the first
    CloseHandle(event);
}

}  // namespace
