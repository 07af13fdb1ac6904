// The bridge process: gating of the device open, the closing events, single instance, the
// device lock, and BridgeMain's start and end.
#include <cstring>

#include "bridge_fixture.h"
#include "win32/power.h"
#include "win32/process.h"
#include "win32/session.h"

namespace process_test {
namespace {

using namespace bridge_test;
using namespace std::chrono_literals;

// Read, Set, NoCall and TextRead codes, along with IOCTL_MSY_SY_SET_ALL_SSO, which the relay table
// does not list. Expecting the same error for them all means availability is decided before the
// kind, even for codes that need no driver call.
const DWORD kSomeCodes[] = {IOCTL_MSY_GET_ALL_SP, IOCTL_MSY_SET_MODE_MTG, IOCTL_MSY_GET_INFO, IOCTL_MSY_SY_SET_ALL_SSO,
                            IOCTL_MSY_GET_DEV_SPK_MTG, 0x8000E001};

class Gating : public BridgeTest {
protected:
    // Every code but exit is refused with "status" = "error", and nothing reaches the driver.
    void ExpectUnavailable() {
        // Compared with a count taken now, not with zero, because some tests have had requests
        // served before.
        const std::size_t before = device->Calls().size();
        for (DWORD code : kSomeCodes) {
            const ValueSet reply = Reply(Request(code, {1, 0, 0, 0}));
            // One key means "status" stands alone, with no "bin" beside it.
            EXPECT_EQ(reply.Size(), 1u);
            EXPECT_EQ(unbox_value<hstring>(reply.Lookup(u"status")), u"error") << std::hex << code;
        }
        EXPECT_EQ(device->Calls().size(), before);
    }
    // Besides answering, this opens the device if it is closed, so tests use it to set up an open
    // handle.
    bool Served() { return Reply(Request(IOCTL_MSY_GET_FUNCTION)).HasKey(u"bin"); }
};

TEST_F(Gating, AnotherConsoleSessionRefusesTheOpenButNotAnOpenDevice) {
    ASSERT_TRUE(win32::session::switch_console(2));
    ExpectUnavailable();
    // The exit request is answered even though the device cannot be opened.
    EXPECT_EQ(unbox_value<hstring>(Reply(Request(MSY_SET_APP_EXIT)).Lookup(u"response")), u"exit");
    ASSERT_TRUE(win32::session::switch_console(1));
    EXPECT_TRUE(Served());
    // The device is open from the request above. The session matters when the device is opened, so
    // this switch changes nothing for the handle in use.
    ASSERT_TRUE(win32::session::switch_console(2));
    EXPECT_TRUE(Served());  // already open: stays in use
}

// Calls the bridge's handlers directly on the test thread, so the close is finished when block()
// returns and needs no polling.
TEST_F(Gating, SuspendLockAndDisplayOffCloseAndBlockUntilTheyEnd) {
    struct Case {
        const char* what;
        std::function<void()> block, unblock;
    };
    auto wnd = [](UINT message, WPARAM w, LPARAM l) { BridgeWndProc(nullptr, message, w, l); };
    auto display = [&](UCHAR state) {
        // One byte of data carries the state: 0 is off, 1 is on and 2 is dimmed.
        POWERBROADCAST_SETTING setting{GUID_CONSOLE_DISPLAY_STATE, 1, {state}};
        wnd(WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, reinterpret_cast<LPARAM>(&setting));
    };
    const Case cases[] = {
        {"suspend", [] { OnSuspendResume(nullptr, PBT_APMSUSPEND, nullptr); },
         [] { OnSuspendResume(nullptr, PBT_APMRESUMEAUTOMATIC, nullptr); }},
        {"lock", [&] { wnd(WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1); }, [&] { wnd(WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK, 1); }},
        {"display off, then on", [&] { display(0); }, [&] { display(1); }},
        {"display off, then dimmed", [&] { display(0); }, [&] { display(2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts by opening the device, so the drop from one handle to none is the work
        // of that round's event.
        ASSERT_TRUE(Served());
        ASSERT_EQ(publication->open_handles(), 1u);
        c.block();
        EXPECT_EQ(publication->open_handles(), 0u);
        ExpectUnavailable();
        c.unblock();
        EXPECT_EQ(publication->open_handles(), 0u);  // reopened by the next request, not before
        EXPECT_TRUE(Served());
    }
    // A dimmed display is on; another power setting or a short one changes nothing.
    display(2);
    EXPECT_TRUE(Served());
    POWERBROADCAST_SETTING other{GUID_CONSOLE_DISPLAY_STATE, 1, {0}};
    // Flipping one bit makes it a different setting while the data still says off; a handler that
    // skipped the GUID comparison would close the device.
    other.PowerSetting.Data4[7] ^= 1;
    wnd(WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, reinterpret_cast<LPARAM>(&other));
    // Here the GUID matches but the length is 0, so the data byte, which also reads as off, must
    // not be used.
    POWERBROADCAST_SETTING empty{GUID_CONSOLE_DISPLAY_STATE, 0, {0}};
    wnd(WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, reinterpret_cast<LPARAM>(&empty));
    EXPECT_EQ(publication->open_handles(), 1u);
    EXPECT_TRUE(Served());
}

// Takes three causes in turn, each ending in the same refusal: no interface, a path too long for
// the buffer, and an open that fails.
TEST_F(Gating, NoInterfaceALongPathOrAFailedOpenRefuse) {
    publication.reset();
    ExpectUnavailable();
    // 259 units with the NUL is the most that fits; one more is not found.
    const std::u16string prefix = u"\\\\?\\";
    const std::u16string suffix = u"#{6d0939e3-4ce7-43b7-934e-581f2b942ff4}";
    // Room left for the instance id: 260 - 1 - 4 for the prefix - 39 for the suffix = 216 units.
    // "ROOT\" and "\0" take 7 of them, so 209 letters give a path of exactly 259 and the 210 used
    // further down give 260.
    const std::size_t fits = MAX_PATH - 1 - prefix.size() - suffix.size();
    publication = Publish(device, u"ROOT\\" + std::u16string(fits - 7, u'L') + u"\\0");
    ASSERT_EQ(publication->interface_paths().at(0).size(), MAX_PATH - 1);
    EXPECT_TRUE(Served());
    // Makes the bridge let go of the device, so the next request has to look the interface up
    // again instead of using the open handle.
    Reply(Request(MSY_SET_APP_EXIT));
    publication = Publish(device, u"ROOT\\" + std::u16string(fits - 6, u'L') + u"\\0");
    ASSERT_EQ(publication->interface_paths().at(0).size(), MAX_PATH);
    ExpectUnavailable();
    publication = Publish(device);
    // The injected failure hits one open, which lets the last check show that a failed open leaves
    // nothing behind to block the next.
    win32::fault::inject("CreateFileW", 1, ERROR_ACCESS_DENIED);
    const ValueSet refused = Reply(Request(IOCTL_MSY_GET_FUNCTION));
    EXPECT_EQ(unbox_value<hstring>(refused.Lookup(u"status")), u"error");
    EXPECT_TRUE(Served());  // the next request tries again
}

TEST_F(Gating, AFailedNotificationRegistrationIsIgnored) {
    win32::fault::inject("CM_Register_Notification", 1, CR_FAILURE);
    EXPECT_TRUE(Served());
    EXPECT_TRUE(Served());
    // Both requests reached the driver, so serving them does not depend on the registration.
    EXPECT_EQ(device->Calls().size(), 2u);
}

class Removal : public BridgeTest {};

// Four different actions get the same treatment, including DEVICEQUERYREMOVEFAILED, which reports
// that a removal was called off.
TEST_F(Removal, RemovalEventsCloseTheDeviceAndQuit) {
    for (CM_NOTIFY_ACTION action : {CM_NOTIFY_ACTION_DEVICEQUERYREMOVE, CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED,
                                    CM_NOTIFY_ACTION_DEVICEREMOVEPENDING, CM_NOTIFY_ACTION_DEVICECUSTOMEVENT}) {
        SCOPED_TRACE(static_cast<int>(action));
        // The round before closed the device, so this request opens it again.
        ASSERT_TRUE(Reply(Request(IOCTL_MSY_GET_FUNCTION)).HasKey(u"bin"));
        ASSERT_EQ(publication->open_handles(), 1u);
        EXPECT_TRUE(publication->notify(action));  // never vetoed
        EXPECT_EQ(publication->open_handles(), 0u);
        EXPECT_FALSE(DeviceOpen());
        // QuitPosted removes the message it finds, so one quit cannot satisfy two rounds.
        EXPECT_TRUE(QuitPosted());
        // An accepted query keeps new handles off until the removal is called off (or done).
        if (action == CM_NOTIFY_ACTION_DEVICEQUERYREMOVE)
            EXPECT_TRUE(publication->notify(CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED));
    }
}

// Sent without a query or pending event before it, this action neither closes the handle nor posts
// a quit.
TEST_F(Removal, RemoveCompleteAloneIsIgnored) {
    ASSERT_TRUE(Reply(Request(IOCTL_MSY_GET_FUNCTION)).HasKey(u"bin"));
    EXPECT_TRUE(publication->notify(CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(publication->open_handles(), 1u);
    EXPECT_FALSE(QuitPosted());
}

TEST_F(Removal, AStaleHandleIsDroppedByTheNextCloseAndReopened) {
    ASSERT_TRUE(Reply(Request(IOCTL_MSY_GET_FUNCTION)).HasKey(u"bin"));
    {
        // Held so that no request uses the handle while it is being closed.
        std::lock_guard lock(g_DeviceLock);
        // The field keeps its old value, so the bridge still takes the device for open.
        CloseHandle(g_DriverAccess.m_hDriverSync);  // closed behind the bridge's back
    }
    // The suspend makes the bridge close a handle that is already gone. The field must be cleared
    // even so, or the request after the resume would go to the dead handle.
    OnSuspendResume(nullptr, PBT_APMSUSPEND, nullptr);
    OnSuspendResume(nullptr, PBT_APMRESUMEAUTOMATIC, nullptr);
    EXPECT_FALSE(DeviceOpen());
    EXPECT_TRUE(Reply(Request(IOCTL_MSY_GET_FUNCTION)).HasKey(u"bin"));
    EXPECT_EQ(publication->open_handles(), 1u);
    // One call from before and one from after: the request that followed the reopening was neither
    // lost nor sent twice.
    EXPECT_EQ(device->Calls().size(), 2u);
}

class Concurrency : public BridgeTest {};

TEST_F(Concurrency, RequestThreadsNeverOverlapAtTheDevice) {
    // Keeps each request in the device for 200 yields, so that threads not kept apart would be
    // likely to meet there and push max_in_flight to 2.
    device->spin = 200;
    constexpr int kThreads = 8, kEach = 20;
    std::vector<std::thread> threads;
    // Atomic because the eight threads all add to it; 8 x 20 gives the 160 expected below.
    std::atomic<int> served{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (Send(Request(IOCTL_MSY_GET_ALL_SP)).Message().HasKey(u"bin")) ++served;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(served, kThreads * kEach);
    EXPECT_EQ(device->Calls().size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(device->max_in_flight, 1);
    EXPECT_EQ(publication->open_handles(), 1u);  // one handle serves them all
}

TEST_F(Concurrency, ALockBetweenTwoCallsWaitsForTheFirstAndClosesTheDevice) {
    ASSERT_TRUE(Reply(Request(IOCTL_MSY_GET_FUNCTION)).HasKey(u"bin"));
    // Set after the first request has finished, so it is the second one that stays inside the
    // device.
    device->Hold(true);
    auto first = app->Connection().SendMessageAsync(Request(IOCTL_MSY_GET_ALL_SP));
    // The request above was call 1, so a count of 2 means the held one has arrived.
    device->WaitEntered(2);
    // Needs its own thread: the close waits for the held call, and on the test thread Hold(false)
    // would then never be reached.
    std::thread lock([] { BridgeWndProc(nullptr, WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK, 1); });
    while (!g_Blocked.load()) std::this_thread::yield();  // the lock's close now waits for the call
    device->Hold(false);
    lock.join();
    const auto reply = first.get();
    // All 68 bytes arrive, so the lock did not cut the running request short.
    EXPECT_EQ(unbox_value<std::vector<std::uint8_t>>(reply.Message().Lookup(u"bin")).size(), 68u);
    {
        std::lock_guard guard(device->lock);
        // The close comes after the second "done", not between that request's "call" and "done".
        EXPECT_EQ(device->events, (std::vector<std::string>{"call", "done", "call", "done", "close"}));
    }
    // No unlock was sent, so the bridge is still blocked.
    EXPECT_EQ(unbox_value<hstring>(Reply(Request(IOCTL_MSY_GET_ALL_SP)).Lookup(u"status")), u"error");
}

// ---- Single instance ---------------------------------------------------------------------------

class Instances : public ::testing::Test {
protected:
    // A process of the machine with this image name, in that session.
    HANDLE Start(std::u16string image, DWORD session) {
        // Starts a real process but gives it the image name and session the test needs. The sleep
        // of 60 seconds ends by itself if a test stops before cleaning up.
        win32::StartOptions options;
        options.command_line = u"sleep 60";
        options.image_name = std::move(image);
        options.session = session;
        HANDLE process = win32::start_process("/bin/sleep", options);
        EXPECT_NE(process, nullptr);
        return process;
    }
    // STILL_ACTIVE is an ordinary number, so a process that exited with that very value would look
    // alive; the exit codes used here are 0 and 1.
    static bool Running(HANDLE process) {
        DWORD code = 0;
        return GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    }
    static DWORD ExitCode(HANDLE process) {
        WaitForSingleObject(process, INFINITE);
        // A failed read leaves 0xFFFF, which cannot be mistaken for the expected 0.
        DWORD code = 0xFFFF;
        GetExitCodeProcess(process, &code);
        return code;
    }
    static std::u16string OwnName() {
        WCHAR path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::u16string name(path);
        // Without a separator find_last_of gives npos, and adding 1 wraps to 0, so the whole path
        // is taken as the name.
        return name.substr(name.find_last_of(u"\\/") + 1);
    }
    static std::u16string Upper(std::u16string text) {
        for (auto& c : text)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        return text;
    }
    // The machine state these tests use, with an entry for each process id under "processes"; the
    // last test removes one of them.
    win32::testing::TempMachineRoot root;
};

TEST_F(Instances, OthersOfTheSessionEndWithZeroOneHundredMillisecondsApart) {
    DWORD own_session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own_session));
    // Upper case here and the plain name below: both must end, so the names are compared without
    // regard to case.
    HANDLE same1 = Start(Upper(OwnName()), own_session);
    HANDLE same2 = Start(OwnName(), own_session);
    // This process and the next differ from the bridge in one respect each, session or name, and
    // both must survive.
    HANDLE other_session = Start(OwnName(), own_session + 1);
    HANDLE other_name = Start(u"MarlowApp.exe", own_session);
    // The table is walked by process id: the lower one goes first.
    HANDLE first = GetProcessId(same1) < GetProcessId(same2) ? same1 : same2;
    HANDLE second = first == same1 ? same2 : same1;
    {
        // Time now moves by advance() alone, so the 100 ms gap can be checked to the millisecond.
        win32::clock::VirtualClockScope virtual_time;
        // Runs on its own thread because it sleeps on the virtual clock, which this thread has to
        // move.
        std::thread killer(KillOtherInstances);
        EXPECT_EQ(WaitForSingleObject(first, INFINITE), WAIT_OBJECT_0);
        // The clock may move once the killer is waiting; an advance made earlier would not count
        // towards its pause.
        win32::clock::wait_until_blocked(1);  // its 100 ms after the first
        EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        // 99 ms in total, one short of the pause, so the second process must still be running.
        win32::clock::advance(99ms);
        EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        win32::clock::advance(1ms);
        EXPECT_EQ(WaitForSingleObject(second, INFINITE), WAIT_OBJECT_0);
        // The pause follows the last process too, so without a further 100 ms the join would not
        // return.
        win32::clock::wait_until_blocked(1);
        win32::clock::advance(100ms);
        killer.join();
    }
    EXPECT_EQ(ExitCode(same1), 0u);
    EXPECT_EQ(ExitCode(same2), 0u);
    EXPECT_TRUE(Running(other_session));
    EXPECT_TRUE(Running(other_name));
    // The survivors are ended by hand and waited for, so they do not outlast the test.
    for (HANDLE p : {other_session, other_name}) {
        TerminateProcess(p, 1);
        WaitForSingleObject(p, INFINITE);
    }
    for (HANDLE p : {same1, same2, other_session, other_name}) CloseHandle(p);
}

TEST_F(Instances, NothingEndsWhenTheOwnSessionCannotBeRead) {
    DWORD own_session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own_session));
    HANDLE same = Start(OwnName(), own_session);
    // Taking away this process's own entry makes its session unreadable. The session is read
    // before this, because Start needs it.
    std::filesystem::remove(root.path() / "processes" / std::to_string(GetCurrentProcessId()));
    DWORD unread = 0;
    // Confirms that the failure is in place; otherwise the survival below would say nothing about
    // it.
    ASSERT_FALSE(ProcessIdToSessionId(GetCurrentProcessId(), &unread));
    KillOtherInstances();
    // Same name and same session, so it would have ended had the bridge known its own session.
    EXPECT_TRUE(Running(same));
    TerminateProcess(same, 1);
    WaitForSingleObject(same, INFINITE);
    CloseHandle(same);
}

}  // namespace
}  // namespace process_test
