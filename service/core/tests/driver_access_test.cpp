// The control-driver client against a scripted device: the wrappers' failure rules, the
// launched-mode operations, the held request and the device notification.
#include "service_support.h"

#include "sim/packages.h"
#include "win32/process.h"

namespace driver_access_test {

using namespace service_test;

// Base fixture for the client tests. The scripted device is published as soon as the fixture
// exists, but the client stays unconnected until a test calls Connect, so a test can also exercise
// it with invalid handles. Members are destroyed in reverse order, so the client goes before the
// device it talks to.
class DriverAccessTest : public ServicePartsTest {
protected:
    PublishedDevice device;
    CSyDriverAccess access;

    void Connect() { ASSERT_TRUE(access.InitDriverInfo(GUID_DEVINTERFACE_MSY)); }
};

TEST_F(DriverAccessTest, ConnectsTheFirstInterfaceWithTwoHandles) {
    PublishedDevice second(u"ROOT\\MARLOWSY\\0001");
    Connect();
    EXPECT_NE(access.GetDriverHandle(), INVALID_HANDLE_VALUE);
    EXPECT_NE(access.GetDriverHandleSync(), INVALID_HANDLE_VALUE);
    // One open for each of the two handles, both on the interface published first; the second
    // device must not be touched.
    EXPECT_EQ(device->opens(), 2);
    EXPECT_EQ(second->opens(), 0);
    access.CloseDriverHandles();
    EXPECT_EQ(access.GetDriverHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(access.GetDriverHandleSync(), INVALID_HANDLE_VALUE);
}

TEST_F(DriverAccessTest, AnInterfacePathTooLongForItsFieldCountsAsAbsent) {
    // With the fixture's own device still published, the search would find a usable interface and
    // the long one would not decide the result.
    device.publication->withdraw();
    // The prefix has 14 characters, so the instance name alone comes to 14 + 240 = 254.
    PublishedDevice longer(u"ROOT\\MARLOWSY\\" + std::u16string(240, u'A'));
    EXPECT_FALSE(access.InitDriverInfo(GUID_DEVINTERFACE_MSY));
    EXPECT_EQ(access.GetDriverHandle(), INVALID_HANDLE_VALUE);
    // The path is rejected before any open is tried, not after a failed one.
    EXPECT_EQ(longer->opens(), 0);
}

TEST_F(DriverAccessTest, FailedReadsZeroOnTheSyncHandleAndKeepOnTheOverlappedOne) {
    Connect();
    device->fail(IOCTL_MSY_GET_SYDRV_GENERATION);
    device->fail(IOCTL_MSY_GET_KEYCANSEL_MTG);
    device->fail(IOCTL_MSY_GET_RLTK_INFO);
    // The start values are nonzero, so a zeroed output can be told from a kept one: after the
    // failures generation goes from 7 to 0 and headphone from 3 to 0, while keyCancel stays 1.
    DWORD generation = 7, keyCancel = 1, headphone = 3;
    EXPECT_FALSE(access.GetSydrvGeneration(&generation));
    EXPECT_EQ(generation, 0u);
    EXPECT_FALSE(access.GetKeyboardCancelMTG(&keyCancel));
    EXPECT_EQ(keyCancel, 1u);
    EXPECT_FALSE(access.GetHeadphone(&headphone));
    EXPECT_EQ(headphone, 0u);

    // An answer of two bytes carries no 32-bit value.
    device->answer(IOCTL_MSY_GET_FUNCTION, Answer{STATUS_SUCCESS, {1, 0}});
    // A short answer follows the same split as a failed request, even though its status is
    // success: function is zeroed, beamforming keeps its 1.
    device->answer(IOCTL_MSY_GET_BEAMFORMING_MTG, Answer{STATUS_SUCCESS, {1, 0}});
    DWORD function = 9, beamforming = 1;
    EXPECT_FALSE(access.GetFunction(&function));
    EXPECT_EQ(function, 0u);
    EXPECT_FALSE(access.GetBeamformingMTG(&beamforming));
    EXPECT_EQ(beamforming, 1u);

    device->answer(IOCTL_MSY_GET_FUNCTION_MIC, 0xF);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_MTG, 0);
    // Each start value differs from the scripted answer, so a passing check proves that the output
    // was written. A successful 0 must replace the 1 that a failure would have kept.
    DWORD functionMic = 0, ai = 1;
    EXPECT_TRUE(access.GetFunctionMic(&functionMic));
    EXPECT_EQ(functionMic, 0xFu);
    EXPECT_TRUE(access.GetAispeechenhanceMTG(&ai));
    EXPECT_EQ(ai, 0u);
}

// Connect is not called here, so both handles are invalid. The outputs must follow the same zero
// or keep rule as after a failed request.
TEST_F(DriverAccessTest, NothingIsSentOnAnInvalidHandle) {
    DWORD generation = 5, keyCancel = 1;
    WCHAR id[260] = u"kept";
    EXPECT_FALSE(access.GetSydrvGeneration(&generation));
    EXPECT_EQ(generation, 0u);
    EXPECT_FALSE(access.GetKeyboardCancelMTG(&keyCancel));
    EXPECT_EQ(keyCancel, 1u);
    EXPECT_FALSE(access.GetDevMicMTG(id, 260));
    EXPECT_EQ(std::u16string(id), u"kept");
    EXPECT_FALSE(access.SetBeamformingMTG(1));
    EXPECT_FALSE(access.SetDevMicMTG(u"x"));
    EXPECT_FALSE(access.SetEventIoControl_Cancel());
    BYTE buffer[MSY_SERVICE_EVENT_BYTES]{};
    EXPECT_FALSE(access.SetEventIoControl(buffer));
    // The FALSE results alone could also come from a refused request; the empty log shows that
    // none reached the device.
    EXPECT_TRUE(device->sent().empty());
}

TEST_F(DriverAccessTest, TextsAreBoundedAndTerminated) {
    Connect();
    std::vector<BYTE> full(MSY_STRING_BYTES);
    // Only the low byte of each two-byte character is set; the vector's zeroed high bytes complete
    // it to a UTF-16 'A'.
    for (std::size_t i = 0; i < full.size(); i += 2) full[i] = 'A';  // no terminator anywhere
    device->answer(IOCTL_MSY_GET_DEV_MIC_MTG, Answer{STATUS_SUCCESS, full});
    WCHAR id[260];
    // The filler makes sure that the terminator found below was written by the call and was not
    // there before.
    std::fill(std::begin(id), std::end(id), u'#');
    DWORD bytes = 0;
    ASSERT_TRUE(access.GetDevMicMTG(id, 260, &bytes));
    EXPECT_EQ(std::u16string(id), std::u16string(259, u'A'));
    // The byte count leaves out the terminator: 259 characters give 518 bytes, although the buffer
    // holds 260.
    EXPECT_EQ(bytes, 259u * 2);

    // The caller's capacity is the limit when it is smaller than the driver's text: 8 characters
    // leave room for 7 and the terminator.
    WCHAR small[8];
    ASSERT_TRUE(access.GetDevMicMTG(small, 8));
    EXPECT_EQ(std::u16string(small), std::u16string(7, u'A'));

    // A text input goes whole, cut to 259 characters and terminated.
    ASSERT_TRUE(access.SetDevSpkMTG(std::u16string(300, u'B').c_str()));
    const auto sent = device->sent(IOCTL_MSY_SET_DEV_SPK_MTG);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].input.size(), MSY_STRING_BYTES);
    // Character 258 is the last one kept, at byte 516; character 259, at byte 518, is the
    // terminator.
    EXPECT_EQ(sent[0].input[258 * 2], 'B');
    EXPECT_EQ(sent[0].input[259 * 2], 0);
}

// The driver's launched state, as GetLaunchedMTG reads it.
void SetLaunched(ScriptedDevice& d, CSyDriverAccess& access, DWORD launched, DWORD mode) {
    d.answer(IOCTL_MSY_GET_LAUNCHED_MTG, launched);
    d.answer(IOCTL_MSY_GET_ALL_SP_MTG, mode);
    DWORD v = 0;
    // Called for its side effect: this read is what loads Launched() and LaunchedMode(). The value
    // it returns is not needed.
    access.GetLaunchedMTG(&v);
    // Drops the seeding reads, so that the log afterwards holds just the requests of the operation
    // under test.
    d.clear_sent();
}

TEST_F(DriverAccessTest, GetLaunchedMTGGivesTheDriverModePlusOne) {
    Connect();
    device->answer(IOCTL_MSY_GET_LAUNCHED_MTG, 1);
    device->answer(IOCTL_MSY_GET_ALL_SP_MTG, 3);
    DWORD v = 0;
    ASSERT_TRUE(access.GetLaunchedMTG(&v));
    // The result joins two answers: 0 means off, and a launched driver gives its mode plus one, so
    // mode 3 reads as 4. LaunchedMode() keeps the driver's own number, 3.
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(access.Launched(), 1u);
    EXPECT_EQ(access.LaunchedMode(), 3u);

    device->answer(IOCTL_MSY_GET_LAUNCHED_MTG, 0);
    ASSERT_TRUE(access.GetLaunchedMTG(&v));
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(access.Launched(), 0u);

    // The launched flag alone is not enough. When the mode read fails, the whole call fails, and
    // the known state is reset to off instead of mixing a new flag with an old mode.
    device->answer(IOCTL_MSY_GET_LAUNCHED_MTG, 1);
    device->fail(IOCTL_MSY_GET_ALL_SP_MTG);
    EXPECT_FALSE(access.GetLaunchedMTG(&v));
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(access.Launched(), 0u);
    EXPECT_EQ(access.LaunchedMode(), 0u);
}

TEST_F(DriverAccessTest, LaunchedModeSendTable) {
    Connect();
    using W = std::vector<std::pair<DWORD, DWORD>>;
    // The launched and mode fields are the state seeded before the call; sent lists the expected
    // writes as code and value, in order, and an empty list means that nothing may be written. The
    // last two fields are the state the client must then report.
    struct Case {
        const char* name;
        DWORD launched, mode;
        std::function<BOOL(CSyDriverAccess&)> call;
        W sent;
        DWORD launchedAfter, modeAfter;
    };
    // Switching on or off writes the mode first and the launched flag last. A mode change while
    // already on leaves the flag alone and writes the SP and HP modes instead. SetLaunchedMTGOff
    // turns its argument into the final mode, 1 giving 2 and 0 giving 0, and writes nothing when
    // already off.
    const std::vector<Case> cases = {
        {"on from off", 0, 0, [](auto& a) { return a.SetLaunchedMTG(1); },
         W{{IOCTL_MSY_SET_MODE_MTG, 1}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}}, 1, 1},
        {"another mode while on", 1, 0, [](auto& a) { return a.SetLaunchedMTG(3); },
         W{{IOCTL_MSY_SET_ALL_SP_MTG, 3}, {IOCTL_MSY_SET_ALL_HP_MTG, 3}}, 1, 3},
        {"the same mode while on", 1, 3, [](auto& a) { return a.SetLaunchedMTG(3); }, W{}, 1, 3},
        {"off with room correction", 1, 2, [](auto& a) { return a.SetLaunchedMTGOff(1); },
         W{{IOCTL_MSY_SET_MODE_MTG, 2}, {IOCTL_MSY_SET_LAUNCHED_MTG, 0}}, 0, 0},
        {"off without room correction", 1, 1, [](auto& a) { return a.SetLaunchedMTGOff(0); },
         W{{IOCTL_MSY_SET_MODE_MTG, 0}, {IOCTL_MSY_SET_LAUNCHED_MTG, 0}}, 0, 0},
        {"off while off", 0, 0, [](auto& a) { return a.SetLaunchedMTGOff(1); }, W{}, 0, 0},
        {"off2 keeps the known state", 1, 3, [](auto& a) { return a.SetLaunchedMTGOff2(); },
         W{{IOCTL_MSY_SET_LAUNCHED_MTG, 0}}, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one client and one device, so each has to be seeded afresh; otherwise it
        // would start from the state the previous case left.
        SetLaunched(*device.device, access, c.launched, c.mode);
        EXPECT_TRUE(c.call(access));
        EXPECT_EQ(device->writes(), c.sent);
        EXPECT_EQ(access.Launched(), c.launchedAfter);
        EXPECT_EQ(access.LaunchedMode(), c.modeAfter);
    }
}

TEST_F(DriverAccessTest, AFailedLaunchedWriteKeepsTheKnownState) {
    Connect();
    SetLaunched(*device.device, access, 0, 0);
    // The flag is the second write of switching on, so the mode write comes before the failure.
    // The known state must still not move to launched with mode 2.
    device->fail(IOCTL_MSY_SET_LAUNCHED_MTG);
    EXPECT_FALSE(access.SetLaunchedMTG(2));
    EXPECT_EQ(access.Launched(), 0u);
    EXPECT_EQ(access.LaunchedMode(), 0u);
}

// The held request on a thread of its own; its result and command.
struct HeldCall {
    BYTE buffer[MSY_SERVICE_EVENT_BYTES];
    // Declared after the buffer and so destroyed before it. The destructor of a future from
    // std::async waits for its task, so the thread cannot write into a buffer that is gone.
    std::future<BOOL> result;
    HeldCall(CSyDriverAccess& access) {
        std::memset(buffer, 0xEE, sizeof buffer);
        result = std::async(std::launch::async, [&] {
            // Clears the 0xEE pattern just before the request, so a call that writes no command
            // reads back as command 0.
            std::memset(buffer, 0, sizeof buffer);
            return access.SetEventIoControl(buffer);
        });
    }
    // Call this only after result.get() has returned; until then the other thread may still be
    // writing the buffer.
    DWORD command() const {
        DWORD c;
        std::memcpy(&c, buffer, sizeof c);
        return c;
    }
};

TEST_F(DriverAccessTest, HeldRequestGivesTheRecordsCommand) {
    Connect();
    HeldCall call(access);
    // The request is issued on another thread, so the test waits until the device really holds it;
    // a command sent earlier would have no request to complete.
    ASSERT_TRUE(WaitUntil([&] { return device->holding(); }));
    ASSERT_TRUE(device->send_command(MSYDRV_CMD_DEV_MIC));
    EXPECT_TRUE(call.result.get());
    EXPECT_EQ(call.command(), MSYDRV_CMD_DEV_MIC);
}

TEST_F(DriverAccessTest, HeldRequestReleasedByCancelGivesCommandZero) {
    Connect();
    HeldCall call(access);
    ASSERT_TRUE(WaitUntil([&] { return device->holding(); }));
    access.CloseOverlappedHandle();
    EXPECT_FALSE(call.result.get());
    EXPECT_EQ(call.command(), 0u);
}

TEST_F(DriverAccessTest, HeldRequestReleasedByTheCancelRequestGivesCommandZero) {
    Connect();
    HeldCall call(access);
    ASSERT_TRUE(WaitUntil([&] { return device->holding(); }));
    // The cancel request succeeds in its own right while the request it releases reports failure.
    EXPECT_TRUE(access.SetEventIoControl_Cancel());
    EXPECT_FALSE(call.result.get());
    EXPECT_EQ(call.command(), 0u);
}

TEST_F(DriverAccessTest, HeldRequestEndsWhenTheHandlesClose) {
    Connect();
    HeldCall call(access);
    ASSERT_TRUE(WaitUntil([&] { return device->holding(); }));
    // Closing must release the pending request; otherwise result.get() below would block for good.
    access.CloseDriverHandles();
    EXPECT_FALSE(call.result.get());
    EXPECT_EQ(call.command(), 0u);
}

TEST_F(DriverAccessTest, AHeldAnswerUnderFourBytesIsCommandZero) {
    Connect();
    HeldCall call(access);
    ASSERT_TRUE(WaitUntil([&] { return device->holding(); }));
    // Two bytes cannot fill the four-byte command, so the completed request still counts as a
    // failure.
    ASSERT_TRUE(device->complete_held({MSYDRV_CMD_MONITOR_ON, 0}));
    EXPECT_FALSE(call.result.get());
    EXPECT_EQ(call.command(), 0u);
}

// Device notifications: the settings app of the console session is ended, the handles close and
// the notification is released on a pool thread.
class DeviceCallbackTest : public DriverAccessTest {
protected:
    // The hook captures nothing and reaches the current test's promise through this static
    // pointer. A promise takes one value, so a test may see just one release.
    static inline std::promise<DWORD>* unregistered = nullptr;
    std::promise<DWORD> unregistration;

    DeviceCallbackTest() {
        unregistered = &unregistration;
        service_testing::g_onNotificationUnregistered = [](DWORD thread) {
            if (unregistered) unregistered->set_value(thread);
        };
    }
    // This body runs before the base fixture destroys the client, so the hook is removed first and
    // a release during that later close cannot touch a promise that is already gone.
    ~DeviceCallbackTest() override {
        service_testing::g_onNotificationUnregistered = nullptr;
        unregistered = nullptr;
        for (HANDLE p : processes) {
            TerminateProcess(p, 0);
            CloseHandle(p);
        }
    }

    HANDLE StartApp(DWORD session) {
        win32::StartOptions options;
        options.image_name = u"MarlowApp.exe";
        options.session = session;
        HANDLE p = win32::start_process(sim::standin_program(), options);
        EXPECT_NE(p, nullptr);
        processes.push_back(p);
        return p;
    }
    static bool Running(HANDLE p) {
        DWORD code = 0;
        return GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
    }

    std::vector<HANDLE> processes;
};

TEST_F(DeviceCallbackTest, QueryRemoveEndsTheConsoleSettingsAppAndClosesBothHandles) {
    // Same image name but another session: it shows that the app is chosen by session as well as
    // by name.
    HANDLE other = StartApp(2);
    HANDLE console = StartApp(WTSGetActiveConsoleSessionId());
    Connect();
    auto unregisteredOn = unregistration.get_future();
    ASSERT_TRUE(device.publication->notify(CM_NOTIFY_ACTION_DEVICEQUERYREMOVE));
    // The handles must already be closed when notify returns, whereas the end of the app and the
    // release are waited for.
    EXPECT_EQ(access.GetDriverHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(access.GetDriverHandleSync(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WaitUntil([&] { return !Running(console); }));
    EXPECT_TRUE(Running(other));
    ASSERT_EQ(unregisteredOn.wait_for(kSafety), std::future_status::ready);
    const DWORD thread = unregisteredOn.get();
    // Unregistering waits for running callbacks to finish, so doing it inside the callback would
    // deadlock; the release has to come from another thread.
    EXPECT_NE(thread, GetCurrentThreadId());
}

TEST_F(DeviceCallbackTest, RemovePendingOnlyCloses) {
    HANDLE console = StartApp(WTSGetActiveConsoleSessionId());
    Connect();
    auto unregisteredOn = unregistration.get_future();
    ASSERT_TRUE(device.publication->notify(CM_NOTIFY_ACTION_DEVICEREMOVEPENDING));
    EXPECT_EQ(access.GetDriverHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(access.GetDriverHandleSync(), INVALID_HANDLE_VALUE);
    ASSERT_EQ(unregisteredOn.wait_for(kSafety), std::future_status::ready);
    // Checked only after the release has been seen, so the callback has had its chance to end the
    // app.
    EXPECT_TRUE(Running(console));
}

TEST_F(DeviceCallbackTest, WithoutAPoolWorkItemTheCallbackLeavesTheReleaseToTheNextClose) {
    Connect();
    // The fault hits the work item the callback asks for; the later close obtains its own.
    win32::fault::inject("CreateThreadpoolWork", 1, ERROR_NOT_ENOUGH_MEMORY);
    auto unregisteredOn = unregistration.get_future();
    ASSERT_TRUE(device.publication->notify(CM_NOTIFY_ACTION_DEVICEREMOVEPENDING));
    EXPECT_EQ(access.GetDriverHandle(), INVALID_HANDLE_VALUE);
    // A zero wait only polls: the handles are closed, but the notification is still registered.
    EXPECT_EQ(unregisteredOn.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    access.CloseDriverHandles();  // outside the callback: released through the pool again
    ASSERT_EQ(unregisteredOn.wait_for(kSafety), std::future_status::ready);
}

}  // namespace driver_access_test
