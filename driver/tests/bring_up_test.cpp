// The bring-up thread's phases on the virtual clock.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "bring_up.h"
#include "common/capabilities.h"
#include "common/effect_keys.h"
#include "driver.h"
#include "effect_seed.h"
#include "fx_store.h"
#include "testing.h"
#include "win32/clock.h"
#include "win32/eventlog.h"
#include "win32/service.h"
#include "win32/test_support.h"

namespace {

// Runs the real bring-up thread on a temporary machine and checks three results: how often the
// settings initialisation was called, how much virtual time passed and which warnings reached the
// event log. A test scripts the initialisation, usually with InitAfter, starts the thread on the
// fixture's context and lets RunToEnd move the clock until the thread has ended. The thread writes
// the context and, through the override, init_calls, so tests look at the context after the
// thread's end.
class BringUp : public ::testing::Test {
protected:
    // The thread has to stop first: it may still call the override, whose lambda uses this
    // fixture. The saved generation is global and would otherwise carry over into the next test.
    void TearDown() override {
        StopComThread();
        driver_testing::SetInitOverride(nullptr);
        driver_testing::SetSavedGeneration(0);
    }

    // Runs the thread to its end, moving virtual time on whenever it waits. Returns the
    // virtual seconds it took.
    double RunToEnd() {
        const auto start = win32::clock::monotonic();
        while (!driver_testing::ComThreadEnded()) {
            // Time moves on while a thread is blocked on the virtual clock. Otherwise the bring-up
            // thread is busy, and yielding lets it work without virtual time passing.
            if (win32::clock::blocked_count() > 0)
                win32::clock::advance_to_next_deadline();
            else
                std::this_thread::yield();
        }
        return std::chrono::duration<double>(win32::clock::monotonic() - start).count();
    }

    // A log file that doesn't exist reads as an empty string, the same as an empty log.
    std::string EventLog() {
        std::ifstream log(*win32::event_log_path(u"MarlowSyDriver"));
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }

    // Init that fails `failures` times, then reads these capability words.
    void InitAfter(int failures, DWORD generation, DWORD function) {
        // The numbers are captured by value because the thread calls the lambda after InitAfter
        // has returned.
        driver_testing::SetInitOverride([=, this](PDEVICE_CONTEXT context) -> DWORD {
            // With failures = 5, calls 1 to 5 return the error and call 6 fills in the words.
            if (++init_calls <= failures) return ERROR_NOT_FOUND;
            context->m_dwGeneration = generation;
            context->m_dwFunction = function;
            return ERROR_SUCCESS;
        });
    }

    win32::testing::TempMachineRoot root;
    win32::clock::VirtualClockScope virtual_time;
    std::unique_ptr<DEVICE_CONTEXT> context = std::make_unique<DEVICE_CONTEXT>();
    std::atomic<int> init_calls{0};
};

TEST_F(BringUp, EndpointsAppearingLateAreReadWithoutAWarning) {
    InitAfter(5, 8, MSY_FUNCTION_NO_REMOTE);
    ASSERT_TRUE(StartComThread(context.get()));
    const double seconds = RunToEnd();
    EXPECT_EQ(init_calls, 6);
    // Five failed tries before the sixth succeeds, one second apart, make 5.0 seconds.
    EXPECT_NEAR(seconds, 5.0, 0.01);
    EXPECT_EQ(EventLog(), "");  // and no RPC wait or registration: function bit 0x8
    EXPECT_EQ(g_dwSavedGeneration, 8u);
}

TEST_F(BringUp, AGenerationSixDeviceStopsAfterTheFirstPhase) {
    InitAfter(0, 6, 0);
    ASSERT_TRUE(StartComThread(context.get()));
    // Zero elapsed time and a single call show that a low generation is a final answer and not a
    // reason to retry.
    EXPECT_EQ(RunToEnd(), 0.0);
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(EventLog(), "");
    EXPECT_EQ(g_dwSavedGeneration, 6u);
}

TEST_F(BringUp, EachPhaseThatRunsOutOfTimeLeavesAWarning) {
    ASSERT_TRUE(win32::set_service_state(u"rpcss", SERVICE_STOPPED));
    ASSERT_TRUE(StartComThread(context.get()));  // settings never readable, no RPC service, no host
    const double seconds = RunToEnd();
    // Three waits of a minute make 180 seconds; the upper bound leaves a second of overrun for
    // each.
    EXPECT_GE(seconds, 180.0);
    EXPECT_LE(seconds, 183.0);
    const std::string log = EventLog();
    const auto first = log.find("Warning\t0\t0\tFailed to get fxproperty.");
    const auto second = log.find("Warning\t0\t0\tRemote Procedure Call service was not started.");
    const auto third = log.find("Warning\t0\t1\tUPnP Device Host service was not started.");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(second, std::string::npos) << log;
    EXPECT_NE(third, std::string::npos) << log;
    EXPECT_TRUE(first < second && second < third);
}

TEST_F(BringUp, ARunningRpcServiceIsNotWaitedFor) {
    InitAfter(0, 7, 0);
    ASSERT_TRUE(StartComThread(context.get()));
    EXPECT_NEAR(RunToEnd(), 60.0, 1.01);  // only the registration's minute
    const std::string log = EventLog();
    EXPECT_EQ(log.find("Remote Procedure Call"), std::string::npos);
    EXPECT_EQ(log.find("fxproperty"), std::string::npos);
    EXPECT_NE(log.find("Warning\t0\t1\tUPnP Device Host service was not started."), std::string::npos) << log;
}

TEST_F(BringUp, TheSettingsAreReadInTheMultithreadedApartmentWhichTheThreadLeavesAtItsEnd) {
    // A speaker whose generation is stored; no thread of this test stays in an apartment.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    effect_seed::Seed(effect_seed::Add(eRender, 1, u"Speakers (Realtek High Definition Audio)"),
                      PKEY_MSY_Generation, 8);
    // Leaving the apartment before the thread starts means that the read can succeed only through
    // the thread's own COM initialisation.
    CoUninitialize();
    DWORD read = ~0u;
    driver_testing::SetInitOverride([&](PDEVICE_CONTEXT c) -> DWORD {
        ++init_calls;
        DWORD generation = 0;
        read = ReadWord(PKEY_MSY_Generation, &generation);
        c->m_dwGeneration = generation;
        c->m_dwFunction = MSY_FUNCTION_NO_REMOTE;
        return read;
    });
    ASSERT_TRUE(StartComThread(context.get()));
    RunToEnd();
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(init_calls, 1);
    EXPECT_EQ(context->m_dwGeneration, 8u);
    // While any thread keeps the multithreaded apartment alive, this call would work from an
    // uninitialised thread too. The error therefore shows that the bring-up thread has left it.
    IMMDeviceEnumerator* enumerator = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&enumerator)),
              CO_E_NOTINITIALIZED);
}

TEST_F(BringUp, StoppingEndsTheRetriesAtOnce) {
    InitAfter(1000, 8, 0);
    ASSERT_TRUE(StartComThread(context.get()));
    // Waiting for the block twice, with one step of time between, puts the thread in a later retry
    // wait. Time then stands still, so StopComThread has to end that wait itself.
    win32::clock::wait_until_blocked(1);
    win32::clock::advance_to_next_deadline();
    win32::clock::wait_until_blocked(1);
    StopComThread();
    EXPECT_TRUE(driver_testing::ComThreadEnded());
    EXPECT_EQ(EventLog(), "");
}

}  // namespace
