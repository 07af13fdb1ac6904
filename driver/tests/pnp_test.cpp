// The Plug and Play and power callbacks through the framework's transitions, and the real
// driver library in a MarlowSyDriverHost process.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "driver_fixture.h"
#include "host_process.h"
#include "umdf/test_host.h"

// The tests hold SERVICE and NET notification requests, take the device through sleep, resume,
// disable and enable, and check how each request finishes and what stays in the event queues. A
// request completed by a queued command is spent, so a test that needs one held afterwards has to
// start another. The last test loads the driver library in a separate host process and talks to it
// through the simulator's command line.
extern char** environ;

namespace driver_test {
namespace {

using Counts = driver_testing::PendingCounts;

class PowerAndPnp : public DriverTest {};

TEST_F(PowerAndPnp, RemovalEndsTheBringUpThread) {
    // Checked before the removal, so that the true below can only be the result of disabling the
    // device.
    EXPECT_FALSE(driver_testing::ComThreadEnded());  // retrying the settings every second
    ASSERT_TRUE(host->disable());
    EXPECT_TRUE(driver_testing::ComThreadEnded());
}

TEST_F(PowerAndPnp, SleepCancelsTheHeldRequestsAndKeepsTheRemoteDevice) {
    driver_testing::SetSavedGeneration(8);
    Pending service, net;
    Hold(service, IOCTL_MSY_SERVICE_EVENT_NOTIFY);
    Hold(net, IOCTL_MSY_NET_EVENT_NOTIFY);
    QueueCommand(EventSlot::Net, 0);  // taken by the held NET request
    // The first NET request was completed by the queued command, so a second one is needed for the
    // sleep to cancel.
    Pending net2;
    Hold(net2, IOCTL_MSY_NET_EVENT_NOTIFY);
    host->sleep(PowerActionSleep);
    EXPECT_EQ(Finish(service).error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(Finish(net2).error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(driver_testing::TakePendingCounts(), Counts{});
    host->resume();
    // A second cycle, now with hibernation and nothing held, must leave the counts at zero too.
    host->sleep(PowerActionHibernate);
    host->resume();
    EXPECT_EQ(driver_testing::TakePendingCounts(), Counts{});
}

TEST_F(PowerAndPnp, ResumeTellsAHeldNetRequestToRestart) {
    // The device sleeps before the requests start, so they are not held by the driver until the
    // resume.
    host->sleep(PowerActionSleep);
    Pending net, service;
    Start(net, IOCTL_MSY_NET_EVENT_NOTIFY, 64);  // waits in the stopped queue
    Start(service, IOCTL_MSY_SERVICE_EVENT_NOTIFY, MSY_SERVICE_EVENT_BYTES);
    host->resume();
    const Reply r = Finish(net);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.word(), MSYNET_CMD_RESTART);
    EXPECT_EQ(r.bytes, 64u);
    EXPECT_FALSE(service.done());  // the SERVICE request is left alone
    // The SERVICE request is still outstanding and has to be ended explicitly; a cancelled one
    // finishes with no bytes.
    Send(IOCTL_MSY_SERVICE_EVENT_CANCEL);
    EXPECT_EQ(Finish(service).bytes, 0u);
}

TEST_F(PowerAndPnp, DisableTellsBothHeldRequestsToExit) {
    // The values lie on both sides of generation 7, from which on a disable detaches the sinks and
    // empties the queues.
    for (DWORD generation : {0u, 6u, 7u, 8u}) {
        SCOPED_TRACE(generation);
        driver_testing::SetSavedGeneration(generation);
        Pending service, net;
        Hold(service, IOCTL_MSY_SERVICE_EVENT_NOTIFY);
        Hold(net, IOCTL_MSY_NET_EVENT_NOTIFY, 8);
        PushMonitorOnEvent();  // delivered to the held SERVICE request at once
        Pending service2;
        Hold(service2, IOCTL_MSY_SERVICE_EVENT_NOTIFY);
        EXPECT_EQ(Finish(service).word(), MSYDRV_CMD_MONITOR_ON);
        PushMonitorOnEvent();
        QueueCommand(EventSlot::Net, MSYNET_CMD_AVT_STOP, 8);
        // The held SERVICE request was already completed by the push above, so this record stays
        // in its queue. In the same way the first NET command completes the held request and the
        // second one stays.
        QueueCommand(EventSlot::Service, MSYDRV_CMD_MONITOR_ON);
        QueueCommand(EventSlot::Net, MSYNET_CMD_AVT_STOP, 8);

        ASSERT_TRUE(host->disable());
        const Reply s = Finish(service2), n = Finish(net);
        EXPECT_EQ(s.word(), MSYDRV_CMD_MONITOR_ON);  // the record pushed while it was held
        EXPECT_EQ(n.word(), MSYNET_CMD_AVT_STOP);
        const Counts counts = driver_testing::TakePendingCounts();
        if (generation >= 7) {
            EXPECT_EQ(counts, (Counts{2, 1}));  // sinks detached at query-remove and D0 exit
            EXPECT_EQ(QueuedEventCount(EventSlot::Service), 0u);
            EXPECT_EQ(QueuedEventCount(EventSlot::Net), 0u);
        } else {
            // Below generation 7 the disable leaves the one surplus record in each queue.
            EXPECT_EQ(counts, Counts{});
            EXPECT_EQ(QueuedEventCount(EventSlot::Service), 1u);
            EXPECT_EQ(QueuedEventCount(EventSlot::Net), 1u);
        }
        // The next round needs a working device, so the fixture's handle is closed, the device
        // enabled again and a new handle opened.
        CloseHandle(handle);
        ASSERT_EQ(host->enable(), STATUS_SUCCESS);
        handle = Open();
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // A record left over from a generation below 7 would otherwise complete the next round's
        // held request at once.
        EmptyEventQueue(EventSlot::Service);
        EmptyEventQueue(EventSlot::Net);
    }
}

// With nothing queued, the disable itself completes both requests with the exit command.
TEST_F(PowerAndPnp, DisableWithHeldRequestsDeliversCommand99) {
    driver_testing::SetSavedGeneration(7);
    Pending service, net;
    Hold(service, IOCTL_MSY_SERVICE_EVENT_NOTIFY);
    Hold(net, IOCTL_MSY_NET_EVENT_NOTIFY, 4);
    ASSERT_TRUE(host->disable());
    const Reply s = Finish(service), n = Finish(net);
    EXPECT_EQ(s.word(), MSYPLAY_CMD_EXIT);
    EXPECT_EQ(s.bytes, MSY_SERVICE_EVENT_BYTES);
    EXPECT_EQ(n.word(), MSYPLAY_CMD_EXIT);
    EXPECT_EQ(driver_testing::TakePendingCounts(), (Counts{2, 1}));
}

// --- The real library in its host ---------------------------------------------------------------
TEST(DriverHostProcess, TheRealDriverAnswersAcrossProcesses) {
    // Declared first, so the temporary root is removed only after the host process has been waited
    // for.
    win32::testing::TempMachineRoot root;
    const pid_t pid = umdf::testing::start_driver_host(SOUNDRY_DRIVER_HOST, SOUNDRY_DRIVER_LIBRARY);
    // Must stop the test on failure: kill() below with 0 or -1 would signal a whole group of
    // processes instead of the host.
    ASSERT_GT(pid, 0);

    EXPECT_EQ(RunSim({"ioctl", "IOCTL_MSY_GET_SYDRIVER_VER", "--out", "4"}),
              (std::pair<int, std::string>{0, "status 0\noutput 00070010\n"}));
    EXPECT_EQ(RunSim({"ioctl", "{6D0939E3-4CE7-43B7-934E-581F2B942FF4}", "IOCTL_MSY_GET_VELPLAYERS_API", "--out", "8"}),
              (std::pair<int, std::string>{0, "status 0\noutput 6400000000000000\n"}));
    // Status 122 is ERROR_INSUFFICIENT_BUFFER: 67 bytes are too few for this request, and no
    // partial output comes back.
    EXPECT_EQ(RunSim({"ioctl", "IOCTL_MSY_GET_ALL_SP", "--out", "67"}).second, "status 122\noutput \n");
    EXPECT_EQ(RunSim({"ioctl", "IOCTL_MSY_NOT_A_CODE"}).first, 2);

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The host has to handle SIGTERM and exit with 0; being killed by the signal would fail
    // WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace driver_test
