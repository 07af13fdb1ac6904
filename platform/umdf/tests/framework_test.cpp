// The framework and the host with a small test driver: callback orders of the PnP and power
// transitions, held requests across them, buffer refusals, repeated completions, and a round
// trip through a real MarlowSyDriverHost process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "driver/test_driver.h"
#include "sim/devices.h"
#include "umdf/host.h"
#include "umdf/test_host.h"
#include "win32/driver_host.h"
#include "win32/device_server.h"
#include "win32/test_support.h"

// POSIX leaves this declaration to the program; posix_spawn below passes it on so that the child
// gets this process's environment.
extern char** environ;

namespace {

using test_driver::take_log;
using Log = std::vector<std::string>;

// Collects the notifications a client receives and answers a removal query with veto; any other
// action is answered with ERROR_SUCCESS. The callback finds its object through context and uses
// neither the registration nor the event data, so a caller may pass null for both.
struct Events {
    std::mutex m;
    std::vector<CM_NOTIFY_ACTION> actions;
    DWORD veto = ERROR_SUCCESS;
    static DWORD CALLBACK callback(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA, DWORD) {
        auto* self = static_cast<Events*>(context);
        std::lock_guard lock(self->m);
        self->actions.push_back(action);
        return action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVE ? self->veto : ERROR_SUCCESS;
    }
    // Hands over the actions and leaves the list empty, so the next check sees only what came
    // after this one.
    std::vector<CM_NOTIFY_ACTION> take() {
        std::lock_guard lock(m);
        return std::exchange(actions, {});
    }
};

// One overlapped request with a 4-byte answer. It must outlive the request, since completion
// writes to both ov and word.
struct Pending {
    // The event is manual-reset: waiting on it does not clear it, so still_pending and result can
    // both look at the same request.
    Pending() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Pending() { CloseHandle(ov.hEvent); }
    OVERLAPPED ov{};
    // Starts at a value the driver does not send, so an answer of 97 or 99 can be told from a
    // buffer nobody wrote to.
    DWORD word = 0xFFFFFFFF;
};

std::u16string first_interface(const GUID& cls) { return sim::first_interface(cls).value_or(u""); }

// Runs the test driver inside this process, which is why take_log and set_stop_mode reach the same
// globals its callbacks use.
class Framework : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<umdf::Host>(DriverEntry);
        ASSERT_EQ(host->start(), STATUS_SUCCESS);
        // Also empties the log, so each test starts with only its own lines.
        EXPECT_EQ(take_log(), (Log{"DeviceAdd", "D0Entry"}));
        handle = open();
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // The client's handle is closed before the host goes away. A test that closes it early has
        // to store a new one here.
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        host.reset();
    }
    HANDLE open() {
        const auto path = first_interface(test_driver::kInterface);
        // Without FILE_FLAG_OVERLAPPED a notify call would block until the driver answered it, and
        // no test could go on with a request held.
        return path.empty() ? INVALID_HANDLE_VALUE : CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    // True only when the request was accepted and is still waiting; one that was completed or
    // refused at once gives false.
    bool notify(Pending& p) {
        return !DeviceIoControl(handle, test_driver::kNotify, nullptr, 0, &p.word, 4, nullptr, &p.ov) &&
               GetLastError() == ERROR_IO_PENDING;
    }
    DWORD send(DWORD code, const void* in = nullptr, DWORD in_size = 0, void* out = nullptr, DWORD out_size = 0) {
        Pending p;
        DWORD bytes = 0;
        // The return value is not needed, as GetOverlappedResult reports the outcome. It waits, so
        // the local Pending is not destroyed under a running request.
        DeviceIoControl(handle, code, const_cast<void*>(in), in_size, out, out_size, nullptr, &p.ov);
        return GetOverlappedResult(handle, &p.ov, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
    }
    DWORD result(Pending& p) {
        DWORD bytes = 0;
        return GetOverlappedResult(handle, &p.ov, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
    }
    // A zero timeout only looks at the event and does not wait.
    static bool still_pending(Pending& p) { return WaitForSingleObject(p.ov.hEvent, 0) == WAIT_TIMEOUT; }

    // Declared before host and so destroyed after it.
    win32::testing::TempMachineRoot root;
    std::unique_ptr<umdf::Host> host;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

TEST_F(Framework, SleepStopsTheHeldRequestAndResumeDeliversRequestsSentMeanwhile) {
    Pending held;
    ASSERT_TRUE(notify(held));
    EXPECT_EQ(take_log(), Log{"held"});

    host->sleep(PowerActionSleep);
    // The stop comes before the suspend. EvtIoStop completes the request with STATUS_CANCELLED,
    // which the client sees as ERROR_OPERATION_ABORTED.
    EXPECT_EQ(take_log(), (Log{"IoStop(holder,suspend)", "SelfManagedIoSuspend(sleep)", "D0Exit(sleep)"}));
    EXPECT_EQ(result(held), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    Pending during;  // waits in the stopped queue
    ASSERT_TRUE(notify(during));
    // No line was logged, so the request did not get as far as EvtHolder while the device slept.
    EXPECT_TRUE(take_log().empty());
    EXPECT_TRUE(still_pending(during));

    host->resume();
    // Delivered and held before the restart, which tells it 97.
    EXPECT_EQ(take_log(), (Log{"D0Entry", "held", "SelfManagedIoRestart"}));
    EXPECT_EQ(result(during), ERROR_SUCCESS);
    EXPECT_EQ(during.word, 97u);
}

TEST_F(Framework, AcknowledgedStopKeepsTheRequestAndResumesIt) {
    // Set after SetUp, because DriverEntry puts the default mode back.
    test_driver::set_stop_mode(test_driver::StopMode::Acknowledge);
    Pending held;
    ASSERT_TRUE(notify(held));
    host->sleep(PowerActionHibernate);
    EXPECT_EQ(take_log(), (Log{"held", "IoStop(holder,suspend)", "SelfManagedIoSuspend(hibernate)", "D0Exit(hibernate)"}));
    EXPECT_TRUE(still_pending(held));
    host->resume();
    // IoResume stands where a new delivery would log \"held\": the driver still has the request,
    // and the restart then completes it with 97.
    EXPECT_EQ(take_log(), (Log{"D0Entry", "IoResume", "SelfManagedIoRestart"}));
    EXPECT_EQ(result(held), ERROR_SUCCESS);
    EXPECT_EQ(held.word, 97u);
}

TEST_F(Framework, AStopNeitherAcknowledgedNorAnsweredHoldsTheTransition) {
    test_driver::set_stop_mode(test_driver::StopMode::Ignore);
    Pending held;
    ASSERT_TRUE(notify(held));
    take_log();
    std::mutex m;
    bool stopped = false;
    // sleep blocks until the driver answers the stop, so it needs a thread of its own while the
    // test supplies that answer.
    std::thread sleeper([&] {
        host->sleep(PowerActionSleep);
        std::lock_guard lock(m);
        stopped = true;
    });
    // Wait for the stop to reach the driver; the transition cannot pass it until answered.
    WDFREQUEST request = test_driver::wait_for_ignored_stop();
    ASSERT_NE(request, nullptr);
    {
        std::lock_guard lock(m);
        EXPECT_FALSE(stopped);
    }
    // Only the stop has been logged: the suspend and D0Exit callbacks wait for the answer.
    EXPECT_EQ(take_log(), Log{"IoStop(holder,suspend)"});
    // The test answers in the driver's place, and this lets the sleep go on to its remaining
    // callbacks.
    WdfRequestStopAcknowledge(request, FALSE);
    WdfRequestComplete(request, STATUS_CANCELLED);
    sleeper.join();
    EXPECT_EQ(take_log(), (Log{"SelfManagedIoSuspend(sleep)", "D0Exit(sleep)"}));
    EXPECT_EQ(result(held), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // A completion racing the stop's own completion is detected, not performed.
    const unsigned before = umdf::testing::repeated_completions();
    WdfRequestComplete(request, STATUS_SUCCESS);
    // The request has already been completed above, so this second call only raises the counter.
    EXPECT_EQ(umdf::testing::repeated_completions(), before + 1);
    host->resume();
}

TEST_F(Framework, DisableRunsTheRemovalInOrderAndEnableAddsTheDeviceAgain) {
    Events events;
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    // The registration is tied to this open handle and not to an interface class, so it is
    // withdrawn before the handle is closed.
    filter.u.DeviceHandle.hTarget = handle;
    HCMNOTIFICATION registration;
    ASSERT_EQ(CM_Register_Notification(&filter, &events, &Events::callback, &registration), CR_SUCCESS);
    Pending held;
    ASSERT_TRUE(notify(held));
    take_log();

    events.veto = ERROR_CANCELLED;  // a client vetoes: the driver is not asked
    EXPECT_FALSE(host->disable());
    // The client that was asked is also told that the removal failed, and the device stays in its
    // working state.
    EXPECT_EQ(events.take(), (std::vector{CM_NOTIFY_ACTION_DEVICEQUERYREMOVE, CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED}));
    EXPECT_TRUE(take_log().empty());
    EXPECT_EQ(host->state(), umdf::DeviceState::Working);

    events.veto = ERROR_SUCCESS;
    EXPECT_TRUE(host->disable());
    // There is no IoStop line: QueryRemove has already completed the held request with 99, so
    // nothing is left to stop.
    EXPECT_EQ(take_log(), (Log{"QueryRemove", "SelfManagedIoSuspend(none)", "D0Exit(none)"}));
    EXPECT_EQ(events.take(), (std::vector{CM_NOTIFY_ACTION_DEVICEQUERYREMOVE, CM_NOTIFY_ACTION_DEVICEREMOVEPENDING,
                                          CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE}));
    EXPECT_EQ(result(held), ERROR_SUCCESS);
    EXPECT_EQ(held.word, 99u);
    EXPECT_TRUE(first_interface(test_driver::kInterface).empty());
    // The handle is still open but its device is gone, so the request fails and does not wait.
    EXPECT_EQ(send(test_driver::kRelease), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    CM_Unregister_Notification(registration);
    CloseHandle(handle);

    ASSERT_EQ(host->enable(), STATUS_SUCCESS);
    // Enabling runs EvtDeviceAdd again, which makes a new device and new queues. The old handle
    // does not lead there, so a new one is opened.
    EXPECT_EQ(take_log(), (Log{"DeviceAdd", "D0Entry"}));
    handle = open();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    BYTE in[3] = {1, 2, 3}, out[3] = {};
    EXPECT_EQ(send(test_driver::kEcho, in, 3, out, 3), ERROR_SUCCESS);
    EXPECT_EQ(std::memcmp(in, out, 3), 0);
}

TEST_F(Framework, CustomEventsReachTheHandlesListeners) {
    Events events;
    const auto id = win32::device::add_handle_listener(
        handle, [&](CM_NOTIFY_ACTION action, const CM_NOTIFY_EVENT_DATA* data, DWORD) {
            EXPECT_TRUE(data->u.DeviceHandle.EventGuid == test_driver::kInterface);
            EXPECT_EQ(data->u.DeviceHandle.DataSize, 2u);
            // Passes null for the registration and the data, which the callback ignores; the
            // checks on the data are done above.
            return Events::callback(nullptr, &events, action, nullptr, 0);
        });
    ASSERT_NE(id, 0u);
    const BYTE data[2] = {7, 8};
    host->custom_event(test_driver::kInterface, data);
    EXPECT_EQ(events.take(), std::vector{CM_NOTIFY_ACTION_DEVICECUSTOMEVENT});
    win32::device::remove_handle_listener(id);
    // The driver has no callback for custom events, so its log stays empty.
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Framework, SurpriseRemovalPurgesWithoutQueryRemove) {
    Pending held;
    ASSERT_TRUE(notify(held));
    take_log();
    host->surprise_remove();
    // The suspend callback sees no system action and completes the held request itself, so no stop
    // is logged for it.
    EXPECT_EQ(take_log(), (Log{"SelfManagedIoSuspend(none)", "D0Exit(none)"}));
    EXPECT_EQ(result(held), ERROR_SUCCESS);  // the suspend without a system action tells it 99
    EXPECT_EQ(held.word, 99u);
    EXPECT_EQ(host->state(), umdf::DeviceState::Absent);
}

TEST_F(Framework, PurgeStopsRequestsTheDriverStillHolds) {
    test_driver::set_stop_mode(test_driver::StopMode::AcknowledgeAndComplete);
    // With the device asleep, the next request stays in the queue and the driver does not receive
    // it.
    host->sleep();
    take_log();
    Pending waiting;  // waits in the stopped queue, then the removal purges it
    ASSERT_TRUE(notify(waiting));
    host->surprise_remove();
    // The device had already left D0, so the removal repeats neither the suspend nor D0Exit. The
    // framework cancels the waiting request without calling the driver.
    EXPECT_EQ(take_log(), Log{});
    EXPECT_EQ(result(waiting), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_F(Framework, HostStopIsASystemShutdown) {
    Pending held;
    ASSERT_TRUE(notify(held));
    take_log();
    host->stop();
    // The stop is flagged as a suspend with the shutdown action, so the held request is cancelled
    // and not told 99. The driver object's cleanup comes last.
    EXPECT_EQ(take_log(), (Log{"IoStop(holder,suspend)", "SelfManagedIoSuspend(shutdown)", "D0Exit(shutdown)",
                               "DriverCleanup"}));
    EXPECT_EQ(result(held), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_F(Framework, ASequentialQueueDeliversTheNextRequestWhileOneIsHeld) {
    Pending first, second;
    ASSERT_TRUE(notify(first));
    // Called directly because notify expects a pending request, while this one is refused and may
    // be finished when the call returns.
    DeviceIoControl(handle, test_driver::kNotify, nullptr, 0, &second.word, 4, nullptr, &second.ov);
    // EvtHolder's STATUS_INVALID_DEVICE_REQUEST reaches the client as ERROR_INVALID_FUNCTION.
    EXPECT_EQ(result(second), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(take_log(), (Log{"held", "second request refused"}));
    EXPECT_TRUE(still_pending(first));
    EXPECT_EQ(send(test_driver::kRelease), ERROR_SUCCESS);
    EXPECT_EQ(result(first), ERROR_SUCCESS);
}

TEST_F(Framework, BufferRefusalsAndRepeatedCompletions) {
    BYTE in[8] = {}, out[8] = {};
    EXPECT_EQ(send(test_driver::kNeeds8, in, 4), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Having no input at all is refused in the same way as having 4 of the 8 bytes.
    EXPECT_EQ(send(test_driver::kNeeds8), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(send(test_driver::kNeeds8, in, 8), ERROR_SUCCESS);
    EXPECT_EQ(send(test_driver::kEcho, in, 8, out, 4), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    const unsigned before = umdf::testing::repeated_completions();
    // The first completion decides what the client sees: success, although the second one passes
    // STATUS_UNSUCCESSFUL.
    EXPECT_EQ(send(test_driver::kTwice), ERROR_SUCCESS);
    EXPECT_EQ(umdf::testing::repeated_completions(), before + 1);
    // A code the driver does not know ends in the default branch of EvtMain.
    EXPECT_EQ(send(0x1234), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

// --- A real host process ----------------------------------------------------------------------

// Runs soundry-sim; its exit code and what it printed.
std::pair<int, std::string> sim(const std::string& args) {
    // popen reads standard output only, so error messages are merged into it.
    const std::string command = std::string(SOUNDRY_TEST_SIM) + " " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    const int status = pipe ? ::pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Builds the echo request as arguments for sim. kEcho comes out as 0x8000E400: device type 0x8000,
// access 3 shifted by 14 bits, function 0x900 shifted by 2. Those 10 characters and the terminator
// fit in code.
std::string echo_command(const char* hex, int out) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(test_driver::kEcho));
    return "ioctl " + win32::guid_to_utf8(test_driver::kInterface) + " " + code + " --in " + hex + " --out " +
           std::to_string(out);
}

TEST(DriverHost, ServesTheDriverAcrossProcessesAndStopsAsAShutdown) {
    win32::testing::TempMachineRoot root;
    const pid_t pid = umdf::testing::start_driver_host(SOUNDRY_TEST_HOST, SOUNDRY_TEST_DRIVER);
    ASSERT_GT(pid, 0);

    // Looked up once without a retry, so start_driver_host must not return before the interface is
    // there.
    const auto path = first_interface(test_driver::kInterface);
    ASSERT_FALSE(path.empty());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Pending held;
    EXPECT_FALSE(DeviceIoControl(h, test_driver::kNotify, nullptr, 0, &held.word, 4, nullptr, &held.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    // The echo is answered while the notify request is still held, and through another process's
    // handle.
    EXPECT_EQ(sim(echo_command("0a0b0c", 3)), (std::pair<int, std::string>{0, "status 0\noutput 0a0b0c\n"}));
    // 3 bytes do not fit in 2: status 122 is ERROR_INSUFFICIENT_BUFFER, and the tool exits with 1.
    EXPECT_EQ(sim(echo_command("0a0b0c", 2)), (std::pair<int, std::string>{1, "status 122\noutput \n"}));

    EXPECT_EQ(sim("device sleep"), (std::pair<int, std::string>{0, "sleep done\n"}));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &held.ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(sim("device resume").first, 0);

    char log[512] = {};
    Pending p;
    // The driver's globals live in the host process, so the log is fetched by request here and not
    // with take_log. The last byte is kept back because the driver writes no terminator.
    DeviceIoControl(h, test_driver::kLog, nullptr, 0, log, sizeof log - 1, nullptr, &p.ov);
    ASSERT_TRUE(GetOverlappedResult(h, &p.ov, &bytes, TRUE));
    // The echoes leave no line. The restart finds nothing held, as the sleep cancelled the notify
    // request.
    EXPECT_STREQ(log, "DeviceAdd\nD0Entry\nheld\nIoStop(holder,suspend)\nSelfManagedIoSuspend(sleep)\nD0Exit(sleep)\n"
                      "D0Entry\nSelfManagedIoRestart\n");
    CloseHandle(h);

    EXPECT_EQ(sim("device disable MarlowSyDriver"), (std::pair<int, std::string>{0, "disable done\n"}));
    EXPECT_EQ(sim(echo_command("01", 1)).first, 1);  // no present interface
    EXPECT_EQ(sim("device enable").first, 0);
    EXPECT_EQ(sim(echo_command("01", 1)), (std::pair<int, std::string>{0, "status 0\noutput 01\n"}));
    EXPECT_EQ(sim("device remove").first, 0);
    EXPECT_EQ(sim("device enable").first, 0);

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // SIGTERM must lead to an ordinary exit with 0 and not kill the process.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(first_interface(test_driver::kInterface).empty());
}

// The driver never joins an apartment; the host's multithreaded apartment takes its callbacks.
TEST(DriverHost, TheDriversCallbacksRunInTheProcesssMultithreadedApartment) {
    win32::testing::TempMachineRoot root;
    const pid_t pid = umdf::testing::start_driver_host(SOUNDRY_TEST_HOST, SOUNDRY_TEST_DRIVER);
    ASSERT_GT(pid, 0);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(test_driver::kCreateObject));
    // 4 bytes of output hold exactly one HRESULT.
    const std::string request = "ioctl " + win32::guid_to_utf8(test_driver::kInterface) + " " + code + " --out 4";
    // REGDB_E_CLASSNOTREG (0x80040154), little-endian: the class table was asked, COM was up.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(sim(request), (std::pair<int, std::string>{0, "status 0\noutput 54010480\n"}));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

// A ready descriptor that is not a number is a usage error, not descriptor 0.
TEST(DriverHost, AReadyDescriptorThatIsNotANumberIsRefused) {
    win32::testing::TempMachineRoot root;
    // A letter, a number with a letter after it, a negative number and one beyond a 32-bit int
    // must each be refused.
    for (const char* fd : {"x", "3x", "", "-1", "99999999999"}) {
        SCOPED_TRACE(fd);
        const char* argv[] = {SOUNDRY_TEST_HOST, "--driver", SOUNDRY_TEST_DRIVER, "--ready-fd", fd, nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, SOUNDRY_TEST_HOST, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        int status = 0;
        // No signal is sent, so this returns only when the host exits by itself.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    }
}
