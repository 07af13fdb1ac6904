// Reader/writer locks, condition variables, one-time initialisation and thread-pool work.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kernel_test_support.h"
#include "win32/clock.h"
#include "win32/fault.h"
#include "win32/synch.h"
#include "win32/thread.h"

namespace {

using win32::testing::Handles;
using win32::testing::TestThread;

// Drives the Win32 blocking primitives through their public calls, some steps on the test thread
// alone and others with threads that contend. A TestThread body returns a DWORD that join() hands
// back, so what went wrong inside a thread is checked on the test thread as an exit value. Library
// and Job are the state handed to InitLibrary and to the pool callbacks through their PVOID
// parameter, with atomic counters for how often each callback ran. Where a wake or a release
// should find a blocked thread, the test first calls wait_until_waiting.
TEST(SrwLock, SharedHoldersExcludeAWriterAndTheWriterExcludesAll) {
    SRWLOCK lock = SRWLOCK_INIT;
    AcquireSRWLockShared(&lock);
    EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockShared(&lock);
    // One of the two shared holds is still out, so a single release must not let a writer in.
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockShared(&lock);
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
    EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
    // The lock is not recursive: even the thread that holds it exclusively is refused.
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    ReleaseSRWLockExclusive(&lock);

    // Writers and readers under contention: writers see each other's complete updates.
    long long value = 0;
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int t = 0; t < 4; ++t)
        threads.push_back(std::make_unique<TestThread>([&, t]() -> DWORD {
            DWORD torn = 0;
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    AcquireSRWLockExclusive(&lock);
                    // Two separate additions leave value odd in between. A reader let in at that
                    // point would add 1 to torn, and its join would return nonzero.
                    value += 1;
                    value += 1;
                    ReleaseSRWLockExclusive(&lock);
                } else {
                    AcquireSRWLockShared(&lock);
                    torn += value % 2;
                    ReleaseSRWLockShared(&lock);
                }
            }
            return torn;
        }));
    // All threads are joined before value is read below without the lock.
    for (auto& t : threads) EXPECT_EQ(t->join(), 0u);
    // Threads 0 and 2 write: 2 writers, 2 additions a round, 2000 rounds, so 8000. A lost update
    // would leave less.
    EXPECT_EQ(value, 2 * 2 * 2000);
}

TEST(ConditionVariable, WakeReachesAWaiterAndTheLockIsHeldAgain) {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
    int items = 0;
    auto consumer = [&]() -> DWORD {
        AcquireSRWLockExclusive(&lock);
        // The sleep gives up the lock and takes it again before returning. The count is tested
        // again each time, since a wake may be spurious or the other consumer may have been
        // quicker.
        while (items == 0)
            if (!SleepConditionVariableSRW(&cv, &lock, INFINITE, 0)) return 1;
        --items;
        ReleaseSRWLockExclusive(&lock);
        return 0;
    };
    TestThread first(consumer), second(consumer);
    // Both consumers must be asleep first; otherwise they could find items already at 2 and finish
    // without needing the wake.
    win32::clock::wait_until_waiting(2);
    AcquireSRWLockExclusive(&lock);
    // One item for each consumer: with only one, the second would go back to sleep and its join
    // would never return.
    items = 2;
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&cv);
    EXPECT_EQ(first.join(), 0u);
    EXPECT_EQ(second.join(), 0u);
    EXPECT_EQ(items, 0);
    WakeConditionVariable(&cv);  // nobody waits: nothing happens
}

struct Library {
    std::atomic<int> attempts{0};
    bool fail_first = true;
    int ready = 0;
};

BOOL CALLBACK InitLibrary(PINIT_ONCE, PVOID parameter, PVOID* context) {
    auto* library = static_cast<Library*>(parameter);
    // The increment comes before the test, so failed runs count too: the first run makes attempts
    // 1 and fails, the second makes it 2 and succeeds.
    if (++library->attempts == 1 && library->fail_first) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    // The address of ready is handed back as the context. INIT_ONCE reserves the low two bits of a
    // context, which the alignment of an int leaves zero.
    library->ready = 1;
    *context = &library->ready;
    return TRUE;
}

TEST(InitOnce, AFailedAttemptIsRetriedAndSuccessRunsOnce) {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    Library library;
    PVOID context = nullptr;
    SetLastError(0);
    EXPECT_FALSE(InitOnceExecuteOnce(&once, InitLibrary, &library, &context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_TRUE(InitOnceExecuteOnce(&once, InitLibrary, &library, &context));
    EXPECT_EQ(context, &library.ready);
    // Already initialised, so InitLibrary must not run a third time: attempts stays at 2.
    EXPECT_TRUE(InitOnceExecuteOnce(&once, InitLibrary, &library, &context));
    EXPECT_EQ(library.attempts.load(), 2);

    // Both outputs start with the wrong values, so the checks pass only if the call writes them.
    BOOL pending = TRUE;
    context = nullptr;
    EXPECT_TRUE(InitOnceBeginInitialize(&once, INIT_ONCE_CHECK_ONLY, &pending, &context));
    EXPECT_FALSE(pending);
    EXPECT_EQ(context, &library.ready);
}

TEST(InitOnce, BeginAndCompleteLetOneThreadInitialiseWhileOthersWait) {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    BOOL pending = FALSE;
    ASSERT_TRUE(InitOnceBeginInitialize(&once, 0, &pending, nullptr));
    EXPECT_TRUE(pending);
    // A check-only call neither waits nor takes over: it fails while the initialisation is still
    // open.
    EXPECT_FALSE(InitOnceBeginInitialize(&once, INIT_ONCE_CHECK_ONLY, &pending, nullptr));

    std::atomic<int> registered{0};
    // Returns 1 for the caller that had to initialise, 0 for one that found it done and 99 on an
    // error, so a sum of 1 means exactly one took over. It holds whether a caller was already
    // waiting or came after the failure.
    auto caller = [&]() -> DWORD {
        BOOL mine = FALSE;
        if (!InitOnceBeginInitialize(&once, 0, &mine, nullptr)) return 99;
        if (mine) {
            ++registered;
            InitOnceComplete(&once, 0, nullptr);
        }
        return mine ? 1 : 0;
    };
    TestThread a(caller), b(caller);
    // The first attempt fails: exactly one of the waiting callers takes over.
    EXPECT_TRUE(InitOnceComplete(&once, INIT_ONCE_INIT_FAILED, nullptr));
    EXPECT_EQ(a.join() + b.join(), 1u);
    EXPECT_EQ(registered.load(), 1);
    EXPECT_FALSE(InitOnceComplete(&once, 0, nullptr)) << "nothing is being initialised";
}

TEST(InitOnce, AThrowingInitialiserLeavesItRetryable) {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    auto throwing = [](PINIT_ONCE, PVOID, PVOID*) -> BOOL { throw std::runtime_error("factory failed"); };
    EXPECT_THROW(InitOnceExecuteOnce(&once, throwing, nullptr, nullptr), std::runtime_error);
    Library library;
    library.fail_first = false;
    // Had the exception left the attempt open, this call would wait for it forever.
    EXPECT_TRUE(InitOnceExecuteOnce(&once, InitLibrary, &library, nullptr));
}

struct Job {
    PTP_WORK work = nullptr;
    HANDLE done = nullptr;
    std::atomic<int> runs{0};
};

TEST(ThreadpoolWork, CallbackMayCloseItsOwnWork) {
    Handles h;
    Job job;
    job.done = h.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    job.work = CreateThreadpoolWork(
        [](PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK work) {
            auto* j = static_cast<Job*>(context);
            EXPECT_EQ(work, j->work);
            ++j->runs;
            CloseThreadpoolWork(work);
            // Signalled last, because job lives on the test's stack and may be gone once the
            // waiting test wakes.
            SetEvent(j->done);
        },
        &job, nullptr);
    ASSERT_NE(job.work, nullptr);
    SubmitThreadpoolWork(job.work);
    EXPECT_EQ(WaitForSingleObject(job.done, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(job.runs.load(), 1);
}

TEST(ThreadpoolWork, WaitCoversEveryQueuedAndRunningCallback) {
    Handles h;
    Job job;
    // Manual reset, so that one SetEvent lets all three callbacks through.
    HANDLE gate = h.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    job.done = gate;
    PTP_WORK work = CreateThreadpoolWork(
        [](PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK) {
            auto* j = static_cast<Job*>(context);
            WaitForSingleObject(j->done, INFINITE);
            ++j->runs;
        },
        &job, nullptr);
    ASSERT_NE(work, nullptr);
    for (int i = 0; i < 3; ++i) SubmitThreadpoolWork(work);
    TestThread releaser([&] {
        win32::clock::wait_until_waiting(1);  // a callback or the wait below is blocked
        SetEvent(gate);
        return DWORD{0};
    });
    // FALSE lets queued callbacks run instead of cancelling them, hence 3 runs. This thread is
    // blocked here, so another one has to open the gate.
    WaitForThreadpoolWorkCallbacks(work, FALSE);
    EXPECT_EQ(job.runs.load(), 3);

    CloseThreadpoolWork(work);
}

TEST(ThreadpoolWork, CreationFailureIsReported) {
    win32::fault::Scope faults;
    win32::fault::inject("CreateThreadpoolWork", 1, ERROR_NOT_ENOUGH_MEMORY);
    // Cleared so that the error read below must come from the failed creation.
    SetLastError(0);
    EXPECT_EQ(CreateThreadpoolWork([](PTP_CALLBACK_INSTANCE, PVOID, PTP_WORK) {}, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

}  // namespace
