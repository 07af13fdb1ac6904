// The driver command loop and the state polling, each on its own thread against a scripted
// device, with the recorder as the audio control.
#include "service_support.h"

#include <atomic>
#include <thread>

#include "sim/packages.h"
#include "win32/process.h"

namespace threads_test {

using namespace service_test;

// The device member is built after the base classes have reset the service state and created
// m_csLock, and it outlives this class's destructor body. MainThread therefore has a published
// device from its first request until it has ended.
class CommandLoopTest : public ServicePartsTest {
protected:
    PublishedDevice device;
    HANDLE thread = nullptr;

    // MainThread, connected, with its first-connection work done and its request held.
    void StartMainThread() {
        // The connection is opened here, before the thread exists, so MainThread starts with a
        // driver handle instead of entering its reconnect wait.
        ASSERT_TRUE(m_DriverAccess.InitDriverInfo(GUID_DEVINTERFACE_MSY));
        thread = CreateThread(nullptr, 0, MainThread, nullptr, 0, nullptr);
        // A held event request marks the end of the first-connection work, so a test may check the
        // recorder and the device right after this. WaitUntil leaves the clock alone, so no
        // virtual time passes during the start.
        ASSERT_TRUE(WaitUntil([&] { return device->holding(); }));
    }
    // Sends a command and waits until MainThread holds its next request.
    void Command(DWORD command) {
        // The count is taken before the command goes out, because MainThread may hold its next
        // request before the wait below begins. With a count of 1 here, the command is finished
        // once the count is 2 and a request is held.
        const int held = device->held_count();
        ASSERT_TRUE(device->send_command(command));
        // PumpUntil moves the clock on, so a command that sleeps in virtual time still finishes.
        ASSERT_TRUE(PumpUntil([&] { return device->held_count() > held && device->holding(); }));
    }
    // Command, taking this thread's messages meanwhile and leaving the clock alone, so that a
    // low-level hook of this thread sees all input that the command injects.
    void CommandTakingMessages(DWORD command) {
        const int held = device->held_count();
        ASSERT_TRUE(device->send_command(command));
        ASSERT_TRUE(WaitUntil([&] {
            // Windows calls a low-level hook on the thread that installed it, and only while that
            // thread takes messages. Emptying the queue at every poll lets the hook run while
            // MainThread is still injecting.
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            return device->held_count() > held && device->holding();
        }));
    }
    ~CommandLoopTest() override {
        if (thread) {
            // The flag is set before the cancel, so that MainThread finds it when the held request
            // ends. The thread has to be gone before the base destructors run, as they delete
            // m_csLock and unbind the recorder.
            m_bRestart = 1;
            m_DriverAccess.SetEventIoControl_Cancel();
            EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }));
            CloseHandle(thread);
        }
    }
};

TEST_F(CommandLoopTest, FirstConnectionReadsTheCapabilitiesAndEndpoints) {
    // The answers are entered before the thread starts, because the first connection reads them.
    // The function word 0xA shows up as 10 in the recorded call, which prints decimal numbers.
    device->answer(IOCTL_MSY_GET_SYDRV_GENERATION, 8);
    device->answer(IOCTL_MSY_GET_FUNCTION, 0xA);
    device->answer(IOCTL_MSY_GET_GENERATION_MIC, 3);
    device->answer(IOCTL_MSY_GET_FUNCTION_MIC, 0x7);
    device->answer(IOCTL_MSY_GET_DEV_MIC_MTG, Answer{STATUS_SUCCESS, Text(u"{mic}")});
    device->fail(IOCTL_MSY_GET_KEYCANSEL_MTG);  // kept at 1
    device->answer(IOCTL_MSY_GET_BEAMFORMING_MTG, 0);
    device->answer(IOCTL_MSY_GET_AUTO_MUTE_MTG, 2);
    StartMainThread();
    // The cancel comes ahead of all reads in the device's record.
    EXPECT_EQ(device->sent().front().code, IOCTL_MSY_SERVICE_EVENT_CANCEL);
    EXPECT_TRUE(audio.has("SetGenAndFunction(8,10,3,7)"));
    // Flow 1 is capture and flow 0 is render. The speaker id has no table entry, so its read
    // succeeds with zeroed bytes, and that empty text reaches the audio control as null.
    EXPECT_TRUE(audio.has("SetEndpointId(1,{mic},0)"));
    EXPECT_TRUE(audio.has("SetEndpointId(0,null,0)"));
    // The key-cancel read fails and its state stays 1, while the beamforming read succeeds with 0.
    // Together the two lines show that a failed read is not taken for a zero.
    EXPECT_TRUE(audio.has("UpdateBeamFormingKeyCancelState(1)"));
    EXPECT_TRUE(audio.has("UpdateBeamFormingState(0)"));
    EXPECT_EQ(m_bRedraw, 1);
    EXPECT_EQ(m_dwAutoMute, 2u);
    EXPECT_TRUE(audio.has("SetMute(0)"));
    EXPECT_EQ(m_bConnected, 1u);
}

TEST_F(CommandLoopTest, AIMachineFailingPersonalModelIsWrittenOff) {
    device->answer(IOCTL_MSY_GET_SYDRV_GENERATION, 8);
    device->answer(IOCTL_MSY_GET_GENERATION_MIC, 5);
    device->answer(IOCTL_MSY_GET_FUNCTION_MIC, 0xF);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_MTG, 1);
    device->answer(IOCTL_MSY_GET_AISPEECHENHANCE_SETAIMODEL_MTG, 1);
    // The recorder returns this value from UpdateAISpeechEnhanceSetAiModelState. It must be set
    // before the thread starts, since the call is made during the first connection.
    audio.ai_model_state_result = FALSE;
    StartMainThread();
    EXPECT_TRUE(audio.has("UpdateAISpeechEnhanceState(1)"));
    EXPECT_TRUE(audio.has("UpdateAISpeechEnhanceSetAiModelState(1)"));
    const auto writes = device->writes();
    // The driver says 1, the audio control refuses it, and the service answers by writing 0 to
    // both the driver's value and the app's value. The searches accept the two writes in either
    // order.
    EXPECT_NE(std::find(writes.begin(), writes.end(), std::pair{IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0u}),
              writes.end());
    EXPECT_NE(std::find(writes.begin(), writes.end(),
                        std::pair{IOCTL_MSY_SET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, 0u}),
              writes.end());
}

// The injected mouse moves that reach a low-level mouse hook of the test thread, which runs
// while that thread takes its messages.
class InjectedMoves {
public:
    // The hook procedure gets no pointer to its object, so the count is static and starts again
    // from zero here. Two objects alive at once would share it.
    InjectedMoves() {
        moves_ = 0;
        hook_ = SetWindowsHookExW(WH_MOUSE_LL, Proc, nullptr, 0);
    }
    ~InjectedMoves() { UnhookWindowsHookEx(hook_); }
    bool installed() const { return hook_ != nullptr; }
    int count() const { return moves_; }

private:
    // The event is read only after the code is HC_ACTION, and the injected flag keeps movements of
    // a real mouse out of the count. Each call is passed on, so other hooks still see the input.
    static LRESULT CALLBACK Proc(int code, WPARAM wParam, LPARAM lParam) {
        const auto* event = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
        if (code == HC_ACTION && wParam == WM_MOUSEMOVE && (event->flags & LLMHF_INJECTED)) ++moves_;
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    static inline std::atomic<int> moves_{0};
    HHOOK hook_ = nullptr;
};

// The service's threads run inside the test process, so a request made by MainThread carries this
// process's id.
bool AskedForTheDisplay() {
    for (const auto& r : win32::power::execution_requests())
        if (r.pid == GetCurrentProcessId() && (r.flags & ES_DISPLAY_REQUIRED)) return true;
    return false;
}

TEST_F(CommandLoopTest, DisplayOnAsksForTheDisplayWithoutInput) {
    StartMainThread();
    InjectedMoves moves;
    ASSERT_TRUE(moves.installed());
    // A status of 1 selects the path that only asks for the display. The display is switched off
    // first, so finding it on afterwards must be the command's doing.
    m_dwMonitorStatus = 1;
    win32::power::set_display_state(win32::power::kDisplayOff);
    CommandTakingMessages(MSYDRV_CMD_MONITOR_ON);
    EXPECT_TRUE(AskedForTheDisplay());
    // The request alone brings the display back; no input is injected.
    EXPECT_EQ(win32::power::display_state(), win32::power::kDisplayOn);
    EXPECT_EQ(moves.count(), 0);
}

TEST_F(CommandLoopTest, DisplayOffAlsoMovesTheMouse) {
    StartMainThread();
    InjectedMoves moves;
    ASSERT_TRUE(moves.installed());
    // With status 0 the command asks for the display and also injects a mouse move. The cursor
    // position is saved because that move must leave it where it was.
    m_dwMonitorStatus = 0;
    POINT before{};
    GetCursorPos(&before);
    win32::power::set_display_state(win32::power::kDisplayOff);
    CommandTakingMessages(MSYDRV_CMD_MONITOR_ON);
    EXPECT_TRUE(AskedForTheDisplay());
    EXPECT_EQ(win32::power::display_state(), win32::power::kDisplayOn);
    // Exactly one move arrives, and the position checks below show that it has no net offset.
    EXPECT_EQ(moves.count(), 1);
    POINT after{};
    GetCursorPos(&after);
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
}

TEST_F(CommandLoopTest, AutoMuteOnTwiceChangesOnlyOnce) {
    StartMainThread();
    // Clearing the recorder drops the calls of the first connection, SetMute among them. The empty
    // list at the end then shows that neither command reached the audio control.
    audio.clear();
    Command(MSYDRV_CMD_AUTOMUTE_ON);
    EXPECT_EQ(m_dwAutoMute, 1u);
    Command(MSYDRV_CMD_AUTOMUTE_ON);
    EXPECT_EQ(m_dwAutoMute, 1u);
    EXPECT_TRUE(audio.calls().empty());
}

TEST_F(CommandLoopTest, AutoMuteOffDuringTheMuteTimerKeepsTheWindowAndUnmutes) {
    HWND mute = TestWindow(170, 106);
    ASSERT_NE(mute, nullptr);
    ShowWindow(mute, SW_SHOWNA);
    m_hMuteWnd = mute;
    StartMainThread();
    // MainThread is waiting on its held request at this point, so the test can set the service's
    // state before the command that reads it.
    m_dwAutoMute = 1;
    m_bAutoMuteOff = 1;
    audio.clear();
    Command(MSYDRV_CMD_AUTOMUTE_OFF);
    EXPECT_EQ(m_dwAutoMute, 0u);
    EXPECT_TRUE(IsWindowVisible(mute));
    EXPECT_TRUE(audio.has("SetMute(0)"));

    // The first command left m_dwAutoMute at 0, so it is switched on again. With m_bAutoMuteOff
    // now 0, the same command hides the window that it kept before.
    m_dwAutoMute = 1;
    m_bAutoMuteOff = 0;
    Command(MSYDRV_CMD_AUTOMUTE_OFF);
    EXPECT_FALSE(IsWindowVisible(mute));
    DestroyWindow(mute);
}

TEST_F(CommandLoopTest, EndpointCommandsWithAnEmptyIdFollowTheDefault) {
    StartMainThread();
    audio.clear();
    // These answers replace the table entries after the first connection, so the ids expected
    // below can only come from reads that the commands themselves make.
    device->answer(IOCTL_MSY_GET_DEV_MIC_MTG, Answer{STATUS_SUCCESS, Text(u"")});
    device->answer(IOCTL_MSY_GET_DEV_SPK_MTG, Answer{STATUS_SUCCESS, Text(u"{speaker}")});
    Command(MSYDRV_CMD_DEV_MIC);
    Command(MSYDRV_CMD_DEV_SPK);
    // Comparing the whole list checks the order as well, and that neither command makes a further
    // call. The empty microphone id is passed as null.
    EXPECT_EQ(audio.calls(), (std::vector<std::string>{"SetEndpointId(1,null,0)", "SetEndpointId(0,{speaker},0)"}));
}

TEST_F(CommandLoopTest, BeamformingAndUnknownCommandsDoNothing) {
    StartMainThread();
    audio.clear();
    // Each command still leads MainThread to post a new event request, so the record is not empty
    // afterwards. It may hold nothing but those requests.
    device->clear_sent();
    Command(MSYDRV_CMD_BEAMFORMING);
    Command(0);
    Command(1234);
    EXPECT_TRUE(audio.calls().empty());
    for (const Sent& s : device->sent()) EXPECT_EQ(s.code, IOCTL_MSY_SERVICE_EVENT_NOTIFY);
}

TEST_F(CommandLoopTest, ExitPausesFiveSecondsThenReconnectsEveryTwo) {
    StartMainThread();
    const int opens = device->opens();
    // The command is sent directly, because Command would wait for a new held request, and that
    // comes only after the pause and the reconnection.
    ASSERT_TRUE(device->send_command(MSYPLAY_CMD_EXIT));
    // Once one thread is blocked on the virtual clock, MainThread has reached its pause, and the
    // handle and connection flag can be checked without a race.
    win32::clock::wait_until_blocked(1);
    EXPECT_EQ(m_DriverAccess.GetDriverHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(m_bConnected, 0u);
    win32::clock::advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(device->opens(), opens);
    win32::clock::advance(std::chrono::milliseconds(1));  // the pause ends: the 2 s cycle begins
    // The cycle is waited out in slices of 200 ms. Nine of them make 1800 ms, still short of 2 s,
    // so nothing may be opened yet. Waiting for the thread to block before each step makes sure
    // that every advance ends one slice.
    for (int i = 0; i < 9; ++i) {
        win32::clock::wait_until_blocked(1);
        win32::clock::advance(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(device->opens(), opens);
    win32::clock::wait_until_blocked(1);
    // The tenth slice completes the 2000 ms.
    win32::clock::advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(WaitUntil([&] { return device->holding(); }));
    // One connection opens the device twice, so a single reconnection adds 2.
    EXPECT_EQ(device->opens(), opens + 2);
    EXPECT_EQ(m_bConnected, 1u);
}

TEST_F(CommandLoopTest, NoReconnectionOutsideTheConsoleSession) {
    StartMainThread();
    const int opens = device->opens();
    m_DriverAccess.CloseDriverHandles();  // the request ends; MainThread finds no handle
    win32::session::switch_console(2);
    // Thirty slices of 200 ms are 6 s, three times the reconnect cycle, and no open may happen
    // while session 2 has the console.
    for (int i = 0; i < 30; ++i) {
        win32::clock::wait_until_blocked(1);
        win32::clock::advance(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(device->opens(), opens);
    win32::session::switch_console(1);
    // Where MainThread stands in its cycle does not matter here, so the clock is pumped until the
    // one reconnection is complete.
    ASSERT_TRUE(PumpUntil([&] { return device->opens() == opens + 2 && device->holding(); }));
}

class PlayerCommandTest : public CommandLoopTest {
protected:
    PlayerCommandTest() { sim::install_standins(); }
    // The player is started as a process of its own and the test has no handle to it, so leftovers
    // are found by image name. Without this, a player could survive into the next test and upset
    // its count.
    ~PlayerCommandTest() override {
        for (const auto& p : win32::process_table()) {
            if (p.image != u"MarlowVelPlayer.exe") continue;
            if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, p.pid)) {
                TerminateProcess(h, 0);
                CloseHandle(h);
            }
        }
    }
    static int Players() {
        int n = 0;
        for (const auto& p : win32::process_table()) n += p.image == u"MarlowVelPlayer.exe";
        return n;
    }
};

TEST_F(PlayerCommandTest, PlayerOnStartsTheMediaPlayerThroughTheLauncher) {
    StartMainThread();
    Command(MSYPLAY_CMD_PLAYER_ON);
    // The command may be finished before the launched player appears in the process table, so its
    // arrival is waited for.
    EXPECT_TRUE(WaitUntil([] { return Players() == 1; }));
}

TEST_F(PlayerCommandTest, PlayerOffEndsTheConsoleSessionsPlayer) {
    // The process runs under the player's image name, which is how the process table lists it.
    win32::StartOptions options;
    options.image_name = u"MarlowVelPlayer.exe";
    HANDLE player = win32::start_process(sim::standin_program(), options);
    ASSERT_NE(player, nullptr);
    StartMainThread();
    Command(MSYPLAY_CMD_PLAYER_OFF);
    EXPECT_TRUE(WaitUntil([&] { return WaitForSingleObject(player, 0) == WAIT_OBJECT_0; }));
    CloseHandle(player);
    // With the player already gone, the call is expected to return E_FAIL.
    EXPECT_EQ(EvtPLYCTRL_PlayerIsOff(), E_FAIL);
}

// SubThread: one pass, then it is stopped.
class PollingTest : public ServicePartsTest {
protected:
    PublishedDevice device;

    // MainThread does not run in these tests, so the values it would read from the driver are set
    // directly.
    void Machine(DWORD generationMic, DWORD functionMic) {
        m_dwGenerationMic = generationMic;
        m_FunctionMic = functionMic;
    }
    void OnePass() {
        ASSERT_TRUE(m_DriverAccess.InitDriverInfo(GUID_DEVINTERFACE_MSY));
        HANDLE thread = CreateThread(nullptr, 0, SubThread, nullptr, 0, nullptr);
        // SubThread blocks on the clock when its pass is done. The stop flag is set while it is
        // blocked, and only then do 200 ms pass, so it wakes, sees the flag and ends instead of
        // starting a second pass.
        win32::clock::wait_until_blocked(1);
        m_bRestart = 1;
        win32::clock::advance(std::chrono::milliseconds(200));
        ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
};

TEST_F(PollingTest, PushTable) {
    using W = std::vector<std::pair<DWORD, DWORD>>;
    // F, H and M are copied to m_Function, m_dwHeadPhone and m_iMeetingModeTmp. The ui map holds
    // answers to the app-side reads, failing lists codes whose read fails, and sent is the exact
    // list of writes expected, in order.
    struct Case {
        const char* name;
        DWORD F, H;
        int M;
        DWORD generationMic, functionMic;
        DWORD driverMode;  // GET_ALL_SP_MTG
        std::map<DWORD, DWORD> ui;
        std::vector<DWORD> failing;
        W sent;
    };
    // Apart from the last row, M 1 pushes mode 0, and M 2 pushes mode 1, or 3 when the driver
    // reports 3. M 3 with headphones pushes 0, and M 0 writes neither mode nor launched. In multi
    // with headphones, beamforming is written as 0 although the app's value is 1.
    const std::vector<Case> cases = {
        {"multi with room correction", 0, 0, 2, 2, 0x1, 3, {}, {},
         W{{IOCTL_MSY_SET_MODE_MTG, 3}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}}},
        {"personal", 1, 0, 1, 2, 0x1, 0, {}, {}, W{{IOCTL_MSY_SET_MODE_MTG, 0}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}}},
        {"headphone cell with headphones is personal", 0xA, 1, 3, 3, 0x2, 0,
         {{IOCTL_MSY_GET_KEYCANSEL_UI_MTG, 1}, {IOCTL_MSY_GET_BEAMFORMING_UI_MTG, 1}}, {},
         W{{IOCTL_MSY_SET_MODE_MTG, 0}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}, {IOCTL_MSY_SET_KEYCANSEL_MTG, 1},
           {IOCTL_MSY_SET_BEAMFORMING_MTG, 1}}},
        {"off on a beamforming machine", 0xA, 0, 0, 3, 0x2, 0, {}, {},
         W{{IOCTL_MSY_SET_KEYCANSEL_MTG, 0}, {IOCTL_MSY_SET_BEAMFORMING_MTG, 0}}},
        {"multi with headphones", 0xA, 1, 2, 4, 0x2, 0, {{IOCTL_MSY_GET_BEAMFORMING_UI_MTG, 1}}, {},
         W{{IOCTL_MSY_SET_MODE_MTG, 1}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}, {IOCTL_MSY_SET_BEAMFORMING_MTG, 0}}},
        {"personal, beamforming switched off in the app", 0xA, 0, 1, 3, 0x2, 0,
         {{IOCTL_MSY_GET_KEYCANSEL_UI_MTG, 0}, {IOCTL_MSY_GET_BEAMFORMING_UI_MTG, 0}}, {},
         W{{IOCTL_MSY_SET_MODE_MTG, 0}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}, {IOCTL_MSY_SET_KEYCANSEL_MTG, 0}}},
        {"AI machine, multi", 0, 0, 2, 5, 0x8, 0, {{IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG, 1}}, {},
         W{{IOCTL_MSY_SET_MODE_MTG, 1}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}, {IOCTL_MSY_SET_AISPEECHENHANCE_MTG, 1},
           {IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0}}},
        {"AI machine, personal", 0, 0, 1, 5, 0x8, 0,
         {{IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG, 1}, {IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG, 1}}, {},
         W{{IOCTL_MSY_SET_MODE_MTG, 0}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}, {IOCTL_MSY_SET_AISPEECHENHANCE_MTG, 1},
           {IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 1}}},
        {"AI machine, failing app reads push 0", 0, 0, 1, 5, 0x8, 0, {},
         {IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG},
         W{{IOCTL_MSY_SET_MODE_MTG, 0}, {IOCTL_MSY_SET_LAUNCHED_MTG, 1}, {IOCTL_MSY_SET_AISPEECHENHANCE_MTG, 0},
           {IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0}}},
        {"AI machine, off", 0, 0, 0, 5, 0x8, 0, {}, {},
         W{{IOCTL_MSY_SET_AISPEECHENHANCE_MTG, 0}, {IOCTL_MSY_SET_AISPEECHENHANCE_SETAIMODEL_MTG, 0}}},
        {"another function word pushes no mode", 0x4, 0, 1, 2, 0x1, 0, {}, {}, W{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left m_bRestart set and its own machine values behind, so each case
        // starts from a reset state.
        service_testing::ResetServiceState();
        device->clear_sent();
        device->answer(IOCTL_MSY_GET_LAUNCHED_MTG, 0);
        device->answer(IOCTL_MSY_GET_ALL_SP_MTG, c.driverMode);
        DWORD v = 0;
        m_DriverAccess.CloseDriverHandles();
        ASSERT_TRUE(m_DriverAccess.InitDriverInfo(GUID_DEVINTERFACE_MSY));
        m_DriverAccess.GetLaunchedMTG(&v);  // the driver's meeting mode is off
        m_DriverAccess.CloseDriverHandles();
        // The device keeps its table from case to case. The app-side answers are zeroed first,
        // then the case's values go in, and failures come last, so that they win over both.
        for (DWORD code : {IOCTL_MSY_GET_KEYCANSEL_UI_MTG, IOCTL_MSY_GET_BEAMFORMING_UI_MTG,
                           IOCTL_MSY_GET_AISPEECHENHANCE_UI_MTG, IOCTL_MSY_GET_AISPEECHENHANCE_UI_SETAIMODEL_MTG})
            device->answer(code, 0);
        for (const auto& [code, value] : c.ui) device->answer(code, value);
        for (DWORD code : c.failing) device->fail(code);
        // The requests made while preparing the case are dropped, so the comparison below sees
        // only those of the pass.
        device->clear_sent();
        m_Function = c.F;
        m_dwHeadPhone = c.H;
        m_iMeetingModeTmp = c.M;
        Machine(c.generationMic, c.functionMic);
        // This flag asks for the push, and the pass must clear it again, as checked below.
        m_bModeChanged = 1;
        OnePass();
        m_DriverAccess.CloseDriverHandles();
        EXPECT_EQ(m_bModeChanged, 0u);
        auto writes = device->writes();
        // Equality also rules out extra writes, so an empty list means that nothing at all was
        // pushed.
        EXPECT_EQ(writes, c.sent);
    }
}

TEST_F(PollingTest, RoomCorrectionFollowsTheDriversMode) {
    // The driver's mode 3 must be noted as room correction even though this function word pushes
    // no mode.
    device->answer(IOCTL_MSY_GET_ALL_SP_MTG, 3);
    m_Function = 0x4;  // no push: only the mode read
    m_bModeChanged = 1;
    OnePass();
    EXPECT_EQ(m_RoomCorrection, 1u);
}

TEST_F(PollingTest, KeyboardCancelIsPolledOnGenerationTwo) {
    Machine(2, 0x1);
    // A state of 0 must be reported too, not only a switch to 1.
    device->answer(IOCTL_MSY_GET_KEYCANSEL_MTG, 0);
    OnePass();
    EXPECT_TRUE(audio.has("UpdateKeyCancelState(0)"));
}

TEST_F(PollingTest, ChangeMachineStopsItsWorkersOnTheWayOut) {
    Machine(3, 0x2);
    // Manual-reset events keep their signal, so it can still be read after SubThread has ended.
    // They have to exist before the pass, because the thread signals them on its way out.
    for (HANDLE* pair : {audio.events, m_hRegistryEvent, m_hRegistryEvent_Quit})
        for (int i = 0; i < 2; ++i) pair[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OnePass();
    for (HANDLE* pair : {audio.events, m_hRegistryEvent, m_hRegistryEvent_Quit}) {
        // Only the second event of each pair is set on the way out; the first stays unsignalled.
        EXPECT_EQ(WaitForSingleObject(pair[0], 0), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(pair[1], 0), WAIT_OBJECT_0);
        for (int i = 0; i < 2; ++i) CloseHandle(pair[i]);
    }
}

TEST_F(PollingTest, HeadphoneStateIsPolledWhileTheSelectorIsShown) {
    HWND selector = TestWindow(288, 96);
    ShowWindow(selector, SW_SHOWNA);
    // The poll depends on this window being visible, so it is shown and handed to the service
    // before the pass.
    m_hWnd = selector;
    // The first four bytes are 2 as a little-endian DWORD, and that is the value expected in
    // m_dwHeadPhone.
    device->answer(IOCTL_MSY_GET_RLTK_INFO, Answer{STATUS_SUCCESS, {2, 0, 0, 0, 0, 0, 0, 0}});
    OnePass();
    EXPECT_EQ(m_dwHeadPhone, 2u);
    m_hWnd = nullptr;
    DestroyWindow(selector);
}

// A change made while the last one is handled is handled as well (the registration word written
// while a settings change was being handled went unanswered for good).
TEST_F(ServicePartsTest, TheRegistryWatchHandlesAChangeMadeWhileTheLastIsHandled) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WatchTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The watch gets its own handle with notify access alone, while the test writes through the
    // other one.
    HKEY watched = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WatchTest", 0, KEY_NOTIFY, &watched), ERROR_SUCCESS);
    HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<int> calls{0};
    std::atomic<bool> released{false};
    std::thread watcher([&] {
        WatchRegistry(events, watched, [&] {
            // Only the first call is held, since fetch_add returns 0 just once. The count rises
            // before the hold, so the test can see that the first change is still being handled.
            if (calls.fetch_add(1) == 0)
                while (!released) std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
    });
    const auto write = [&](DWORD value) {
        ASSERT_EQ(RegSetValueExW(key, u"Word", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
    };
    // Written again until the watch, armed on the watcher's own time, has seen it.
    ASSERT_TRUE(WaitUntil([&] {
        write(1);
        return calls == 1;
    }));
    write(20);  // while the first change is handled
    // The write above is made before the release, so it falls inside the first handling. A second
    // call must follow without any further write.
    released = true;
    EXPECT_TRUE(WaitUntil([&] { return calls == 2; }));
    // The second event ends the watch. The events are closed only after the join, when the watcher
    // no longer waits on them.
    SetEvent(events[1]);
    watcher.join();
    for (HANDLE e : events) CloseHandle(e);
    RegCloseKey(key);
}

}  // namespace threads_test
