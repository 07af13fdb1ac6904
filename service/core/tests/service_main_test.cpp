// wWinMain on its own thread: the start-up order and its outcomes, the message loop's restart
// rules, the suspend/resume callback and the orderly end.
#include "service_support.h"

#include <filesystem>

#include "win32/file.h"
#include "win32/process.h"

namespace service_main_test {

using namespace service_test;

class StartupTest : public ServiceTest {
protected:
    std::optional<PublishedDevice> device;

    void Driver(DWORD generation, DWORD function = 0, DWORD generationMic = 0, DWORD functionMic = 0) {
        device.emplace();
        (*device)->answer(IOCTL_MSY_GET_SYDRV_GENERATION, generation);
        (*device)->answer(IOCTL_MSY_GET_FUNCTION, function);
        (*device)->answer(IOCTL_MSY_GET_GENERATION_MIC, generationMic);
        (*device)->answer(IOCTL_MSY_GET_FUNCTION_MIC, functionMic);
    }
    // The requests of the start-up itself: those before MainThread's first one.
    std::vector<DWORD> StartupCodes() const {
        std::vector<DWORD> codes;
        for (const Sent& s : (*device)->sent()) {
            if (s.code == IOCTL_MSY_SERVICE_EVENT_CANCEL) break;
            codes.push_back(s.code);
        }
        return codes;
    }
    static bool Contains(const std::vector<DWORD>& codes, DWORD code) {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }
    void WaitForLoop() { ASSERT_TRUE(WaitUntil([] { return service_testing::MessageLoopRunning(); })); }
};

TEST_F(StartupTest, WithoutADriverTheDefaultsApply) {
    ServiceRun run;
    WaitForLoop();
    EXPECT_EQ(m_dwGeneration, 8u);
    EXPECT_EQ(m_Function, 0u);
    EXPECT_EQ(m_dwGenerationMic, 2u);
    EXPECT_EQ(m_FunctionMic, 0u);
    EXPECT_EQ(m_iBackgroundId, 200);
    EXPECT_TRUE(audio.has("SetGenAndFunction(8,0,2,0)"));
    EXPECT_TRUE(audio.has("SetEndpointId(1,null,1)"));
    EXPECT_TRUE(audio.has("SetEndpointId(0,null,1)"));
    EXPECT_TRUE(audio.has("Start"));
    const auto workers = service_testing::Workers();
    EXPECT_NE(workers.main, nullptr);
    EXPECT_NE(workers.sub, nullptr);
    EXPECT_EQ(workers.change, nullptr);
    EXPECT_EQ(workers.changeRegistry, nullptr);
    EXPECT_EQ(workers.changeRegistryQuit, nullptr);
    EXPECT_EQ(audio.events[0], nullptr);
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_TRUE(audio.has("SetAISpeechEnhanceClose"));
    EXPECT_TRUE(audio.has("Stop"));
    const auto after = service_testing::Workers();
    EXPECT_EQ(after.main, nullptr);
    EXPECT_EQ(after.sub, nullptr);
}

TEST_F(StartupTest, AFailingCOMStartDoesNotStopTheService) {
    win32::fault::inject("CoInitializeEx", 1, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    ServiceRun run;
    WaitForLoop();
    EXPECT_TRUE(audio.has("Start"));
    EXPECT_EQ(run.Stop(), 0);
}

TEST_F(StartupTest, GenerationSevenReadsOnlyTheMeetingModeBesides) {
    Driver(7, 0xA, 5, 0xF);
    (*device)->answer(IOCTL_MSY_GET_LAUNCHED_MTG, 1);
    (*device)->answer(IOCTL_MSY_GET_ALL_SP_MTG, 3);
    ServiceRun run;
    WaitForLoop();
    const auto codes = StartupCodes();
    EXPECT_TRUE(Contains(codes, IOCTL_MSY_GET_LAUNCHED_MTG));
    for (DWORD code : {IOCTL_MSY_GET_FUNCTION, IOCTL_MSY_GET_GENERATION_MIC, IOCTL_MSY_GET_FUNCTION_MIC})
        EXPECT_FALSE(Contains(codes, code));
    EXPECT_EQ(m_iBackgroundId, 0);
    EXPECT_EQ(m_iMeetingMode, 2);  // multi with room correction
    EXPECT_EQ(m_iMeetingModeTmp, 2);
    EXPECT_EQ(m_RoomCorrection, 1u);
    EXPECT_EQ(run.Stop(), 0);
}

TEST_F(StartupTest, GenerationNineShowsTheThreeCellBackground) {
    Driver(9, 0xA, 5, 0xF);
    ServiceRun run;
    WaitForLoop();
    EXPECT_EQ(m_iBackgroundId, 101);
    EXPECT_EQ(m_Function, 0u);
    EXPECT_EQ(m_dwGenerationMic, 0u);
    EXPECT_FALSE(Contains(StartupCodes(), IOCTL_MSY_GET_FUNCTION));
    EXPECT_EQ(service_testing::Workers().change, nullptr);
    EXPECT_EQ(run.Stop(), 0);
}

TEST_F(StartupTest, FourCellFunctionShowsItsBackground) {
    Driver(8, 0xA, 2, 0x1);
    ServiceRun run;
    WaitForLoop();
    EXPECT_EQ(m_iBackgroundId, 303);
    EXPECT_TRUE(audio.has("ChangeKeyCancelState(1)"));
    RECT r{};
    GetWindowRect(m_hWnd, &r);
    EXPECT_EQ(r.right - r.left, 384);
    EXPECT_EQ(r.bottom - r.top, 96);
    EXPECT_FALSE(IsWindowVisible(m_hWnd));
    EXPECT_EQ(run.Stop(), 0);
}

TEST_F(StartupTest, BeamformingMachineMakesSixEventsAndThreeChangeWorkers) {
    Driver(8, 0xA, 3, 0x2);
    ServiceRun run;
    WaitForLoop();
    for (HANDLE* pair : {audio.events, m_hRegistryEvent, m_hRegistryEvent_Quit})
        for (int i = 0; i < 2; ++i) EXPECT_NE(pair[i], nullptr);
    const auto workers = service_testing::Workers();
    EXPECT_NE(workers.change, nullptr);
    EXPECT_NE(workers.changeRegistry, nullptr);
    EXPECT_NE(workers.changeRegistryQuit, nullptr);
    EXPECT_TRUE(audio.has("ChangeBeamFormingKeyCancelState(1)"));
    EXPECT_TRUE(audio.has("ChangeBeamFormingState(1)"));
    EXPECT_EQ(run.Stop(), 0);
    // Every worker ended, then its events were closed.
    EXPECT_EQ(service_testing::Workers().change, nullptr);
    for (HANDLE* pair : {audio.events, m_hRegistryEvent, m_hRegistryEvent_Quit})
        for (int i = 0; i < 2; ++i) EXPECT_EQ(pair[i], nullptr);
}

TEST_F(StartupTest, AIMachineMakesTheModelFolderAndGivesTheModelPath) {
    Driver(8, 0, 5, 0x8);
    ServiceRun run;
    WaitForLoop();
    WCHAR appData[MAX_PATH]{};
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, appData)));
    std::u16string folder = std::u16string(appData) + u"\\MarlowSy";
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(std::u16string(m_szModelFolder), folder);
    const std::string path = win32::utf16_to_utf8(folder + u"\\EnhanceModel.bin");
    EXPECT_EQ(std::string(m_szModelPath), path);
    const auto calls = audio.calls();
    const auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    EXPECT_LT(at("Start"), at("SetAISpeechEnhancePmodel(" + path + ")"));
    EXPECT_LT(at("SetAISpeechEnhancePmodel(" + path + ")"), at("ChangeAISpeechEnhanceSetAiModelState(0)"));
    EXPECT_LT(at("ChangeAISpeechEnhanceSetAiModelState(0)"), at("SetAISpeechEnhanceOpen"));
    EXPECT_LT(at("SetAISpeechEnhanceOpen"), static_cast<long>(calls.size()));
    EXPECT_TRUE(audio.has("ChangeAISpeechEnhanceState(1)"));
    EXPECT_TRUE(audio.has("ChangeAISpeechEnhanceBeamFormingState(0)"));
    EXPECT_NE(service_testing::Workers().change, nullptr);
    EXPECT_EQ(run.Stop(), 0);
}

TEST_F(StartupTest, AWindowThatCannotBeMadeEndsWithExitCodeOne) {
    // The service window's class taken by a procedure that refuses every window.
    UnregisterClassW(kServiceWindowClass, GetModuleHandleW(nullptr));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        return m == WM_NCCREATE ? FALSE : DefWindowProcW(h, m, w, l);
    };
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kServiceWindowClass;
    ASSERT_NE(RegisterClassExW(&wc), 0);
    ServiceRun run;
    EXPECT_EQ(run.Join(), 1);
    EXPECT_FALSE(audio.has("Start"));
    EXPECT_EQ(service_testing::Workers().main, nullptr);
    EXPECT_EQ(service_testing::Workers().sub, nullptr);
    EXPECT_TRUE(UnregisterClassW(kServiceWindowClass, GetModuleHandleW(nullptr)));
}

TEST(RoomCorrectionRule, CellsAndFlag) {
    struct Case {
        DWORD v;
        DWORD before;
        int cell;
        DWORD after;
    };
    const Case cases[] = {
        {0, 0, 0, 0}, {0, 1, 0, 1},  // off keeps the flag
        {1, 1, 1, 0}, {2, 1, 2, 0},  // personal, multi
        {3, 0, 1, 1}, {4, 0, 2, 1},  // with room correction
        {5, 1, 0, 1}, {0xFFFFFFFF, 0, 0, 0},  // not a driver mode: off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        m_RoomCorrection = c.before;
        EXPECT_EQ(ApplyRoomCorrection(c.v), c.cell);
        EXPECT_EQ(m_RoomCorrection, c.after);
    }
    m_RoomCorrection = 0;
}

class LifecycleTest : public StartupTest {
protected:
    // A connected service on generation 8 whose MainThread holds its request, with the workers'
    // handles kept (a worker may reach the driver before the loop that started it has stored
    // its handle).
    void Connected(ServiceRun*& run) {
        Driver(8);
        run = new ServiceRun;
        ASSERT_TRUE(PumpUntil([&] {
            const auto workers = service_testing::Workers();
            return (*device)->holding() && workers.main && workers.sub;
        }));
    }
    ~LifecycleTest() override {
        delete run_;
        // A launcher that a test left running.
        for (const auto& p : win32::process_table()) {
            if (p.image != u"powershell.exe") continue;
            if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, p.pid)) {
                TerminateProcess(h, 0);
                CloseHandle(h);
            }
        }
    }
    ServiceRun* run_ = nullptr;
};

TEST_F(LifecycleTest, SessionLockTearsDownAndTheNextMessageRestarts) {
    Connected(run_);
    const auto before = service_testing::Workers();
    const int opens = (*device)->opens();
    ASSERT_TRUE(win32::session::lock(WTSGetActiveConsoleSessionId()));
    ASSERT_TRUE(PumpUntil([] { return m_bRestart == 1; }));
    ASSERT_TRUE(PumpUntil([&] { return !(*device)->holding(); }));
    EXPECT_TRUE(WaitUntil([] { return m_DriverAccess.GetDriverHandle() == INVALID_HANDLE_VALUE; }));

    // A power broadcast does not restart.
    PostMessageW(m_hWnd, WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE, 0);
    for (int i = 0; i < 20; ++i) {
        win32::clock::advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(m_bRestart, 1u);

    // The torn-down workers have ended before the message comes: the restart's join would
    // otherwise let the virtual clock run out its wait while a worker still runs on a busy
    // machine, and leave the restart to a message that never comes. (A restart that some other
    // message brought meanwhile closed their handles.)
    ASSERT_TRUE(PumpUntil([&] {
        return m_bRestart == 0 ||
               (WaitForSingleObject(before.main, 0) == WAIT_OBJECT_0 && WaitForSingleObject(before.sub, 0) == WAIT_OBJECT_0);
    }));
    PostMessageW(m_hWnd, WM_EVENT_MDN, 0, 0);
    ASSERT_TRUE(PumpUntil([] { return m_bRestart == 0 && service_testing::Workers().sub != nullptr; }));
    const auto after = service_testing::Workers();
    EXPECT_NE(after.main, before.main);
    EXPECT_NE(after.sub, before.sub);
    ASSERT_TRUE(PumpUntil([&] { return (*device)->holding() && (*device)->held_count() == 2; }));
    EXPECT_EQ((*device)->opens(), opens + 2);
    EXPECT_EQ(run_->Stop(), 0);
}

TEST_F(LifecycleTest, AWorkerThatDoesNotEndIsNeverRunTwice) {
    // MainThread waits up to 10 s for a launcher that does not end.
    const auto launcher = win32::to_host_path(u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    ASSERT_TRUE(launcher);
    std::filesystem::create_directories(launcher->parent_path());
    std::filesystem::create_symlink(SERVICE_CORE_HUNG_LAUNCHER, *launcher);
    Connected(run_);
    const auto before = service_testing::Workers();
    // Until the launcher's 10 s have passed, MainThread cannot end.
    const auto launcherLimit = win32::clock::monotonic() + std::chrono::milliseconds(9500);
    ASSERT_TRUE((*device)->send_command(MSYPLAY_CMD_PLAYER_ON));
    const auto hung = [] {
        for (const auto& p : win32::process_table())
            if (p.image == u"powershell.exe") return p.pid;
        return DWORD{0};
    };
    ASSERT_TRUE(WaitUntil([&] { return hung() != 0; }));

    ASSERT_TRUE(win32::session::lock(WTSGetActiveConsoleSessionId()));
    ASSERT_TRUE(WaitUntil([] { return m_bRestart == 1; }));
    const int attempts = service_testing::RestartAttempts();
    PostMessageW(m_hWnd, WM_EVENT_MDN, 0, 0);
    // Time moves on slowly, so that the restart's waits begin long before the launcher's 10 s end.
    while (service_testing::RestartAttempts() == attempts && win32::clock::monotonic() < launcherLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        win32::clock::advance(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(service_testing::RestartAttempts(), attempts + 1);
    EXPECT_EQ(m_bRestart, 1u);
    EXPECT_EQ(service_testing::Workers().sub, nullptr);       // it ended and was closed
    EXPECT_EQ(service_testing::Workers().main, before.main);  // kept, not started again
    EXPECT_EQ((*device)->held_count(), 1);

    // Once it has ended, the next message restarts the workers.
    ASSERT_TRUE(PumpUntil([&] { return WaitForSingleObject(before.main, 0) == WAIT_OBJECT_0; }));
    PostMessageW(m_hWnd, WM_EVENT_MDN, 0, 0);
    EXPECT_TRUE(PumpUntil([] { return m_bRestart == 0 && service_testing::Workers().sub != nullptr; }));
    EXPECT_NE(service_testing::Workers().main, before.main);
    EXPECT_EQ(run_->Stop(), 0);
}

TEST_F(LifecycleTest, SuspendTearsDownAndResumeWithoutADriverPostsTheWakeMessage) {
    Connected(run_);
    DeviceNotifyCallbackRoutine(nullptr, PBT_APMSUSPEND, nullptr);
    EXPECT_EQ(m_bRestart, 1u);
    EXPECT_EQ(m_bStop, 1u);
    EXPECT_EQ(m_DriverAccess.GetDriverHandle(), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(PumpUntil([] { return service_testing::Workers().main != nullptr; }));  // still its old one
    // The restart joins the old workers for a bounded (virtual) time, which a busy machine can
    // let pass before they end; the message is posted once they have.
    const auto old = service_testing::Workers();
    const int attempts = service_testing::RestartAttempts();  // a join closes the handles it waited for
    ASSERT_TRUE(PumpUntil([&] {
        if (service_testing::RestartAttempts() != attempts) return true;
        for (HANDLE h : {old.main, old.sub, old.change, old.changeRegistry, old.changeRegistryQuit})
            if (h && WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
        return true;
    }));
    // The driver cannot be reached: the resume posts WM_EVENT_MDN, whose arrival restarts.
    DeviceNotifyCallbackRoutine(nullptr, PBT_APMRESUMEAUTOMATIC, nullptr);
    ASSERT_TRUE(PumpUntil([] { return m_bRestart == 0; }));
    ASSERT_TRUE(PumpUntil([&] { return (*device)->held_count() >= 2; }));
    EXPECT_EQ(run_->Stop(), 0);
}

TEST_F(LifecycleTest, DestroyingTheMuteWindowEndsTheService) {
    Connected(run_);
    PostMessageW(m_hMuteWnd, WM_CLOSE, 0, 0);  // default processing destroys it
    EXPECT_EQ(run_->Join(), 0);
    EXPECT_EQ(service_testing::Workers().main, nullptr);
}

// The display-state registrations of a window, oldest first.
std::vector<HPOWERNOTIFY> DisplayRegistrations(HWND hwnd) {
    std::vector<HPOWERNOTIFY> out;
    for (const auto& r : win32::power::registrations())
        if (r.hwnd == hwnd && r.setting == GUID_CONSOLE_DISPLAY_STATE) out.push_back(r.handle);
    return out;
}

int SuspendResumeRegistrations() {
    int n = 0;
    for (const auto& r : win32::power::registrations()) n += r.pid == GetCurrentProcessId() && r.hwnd == nullptr;
    return n;
}

TEST_F(LifecycleTest, ModernStandbyRegistersTheDisplayStateTwice) {
    win32::power::set_modern_standby(true);
    Connected(run_);
    EXPECT_EQ(m_bModernStandby, 1u);
    const HWND window = m_hWnd;
    const auto running = DisplayRegistrations(window);
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(SuspendResumeRegistrations(), 1);
    EXPECT_EQ(run_->Stop(), 0);
    // Only the second registration is undone: the first one stays.
    EXPECT_EQ(DisplayRegistrations(window), std::vector<HPOWERNOTIFY>{running.front()});
    EXPECT_EQ(SuspendResumeRegistrations(), 0);
    win32::power::set_modern_standby(false);
}

TEST_F(LifecycleTest, WithoutModernStandbyTheOneDisplayRegistrationIsUndoneAtExit) {
    Connected(run_);
    EXPECT_EQ(m_bModernStandby, 0u);
    const HWND window = m_hWnd;
    EXPECT_EQ(DisplayRegistrations(window).size(), 1u);
    EXPECT_EQ(SuspendResumeRegistrations(), 1);
    EXPECT_EQ(run_->Stop(), 0);
    EXPECT_TRUE(DisplayRegistrations(window).empty());
    EXPECT_EQ(SuspendResumeRegistrations(), 0);
}

}  // namespace service_main_test
