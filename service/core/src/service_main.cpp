// Start-up, the message loop with its worker restart, the suspend/resume callback and the
// shutdown of the engine service.
#include <objbase.h>

#include "common/device_interface.h"
#include "service.h"

namespace {

// A worker may be in the middle of a pause when the restart flag goes up. The 5000 ms pause of
// MSYPLAY_CMD_EXIT ends within this limit; the 10000 ms launcher wait of EvtPLYCTRL_PlayerIsOn may
// not, and the restart is then put off to a later message.
constexpr DWORD kWorkerJoinMs = 6000;

// The worker threads; a handle stays set while its thread may still run.
struct Workers {
    std::atomic<HANDLE> sub{nullptr};
    std::atomic<HANDLE> main{nullptr};
    std::atomic<HANDLE> change{nullptr};
    std::atomic<HANDLE> changeRegistry{nullptr};
    std::atomic<HANDLE> changeRegistryQuit{nullptr};
};
Workers g_workers;

HPOWERNOTIFY g_suspendResume = nullptr;
HPOWERNOTIFY g_displayState = nullptr;
DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS g_suspendResumeParameters{DeviceNotifyCallbackRoutine, nullptr};
std::atomic<bool> g_inMessageLoop{false};
std::atomic<int> g_restartAttempts{0};

// Manual-reset events, not signalled: once set, an event stays set, so a restart needs a fresh
// pair. Slot 1 is the one SubThread sets as it ends. A failed creation leaves null, which
// CloseEventPair and SubThread skip.
void CreateEventPair(HANDLE* events) {
    for (int i = 0; i < 2; ++i) events[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void CloseEventPair(HANDLE* events) {
    for (int i = 0; i < 2; ++i) {
        if (events[i]) CloseHandle(events[i]);
        events[i] = nullptr;
    }
}

HANDLE StartWorker(LPTHREAD_START_ROUTINE routine) {
    return CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
}

void StartWorkers() {
    g_workers.main = StartWorker(MainThread);
    g_workers.sub = StartWorker(SubThread);
    if (IsChangeMachine()) {
        g_workers.change = StartWorker(ChangeThread);
        g_workers.changeRegistry = StartWorker(ChangeRegistryThread);
        g_workers.changeRegistryQuit = StartWorker(ChangeRegistryThread_Quit);
    }
}

// Waits for one worker; true when it has ended (its handle is then closed). A worker that has
// not ended keeps its handle, so that it is never run twice.
bool JoinWorker(std::atomic<HANDLE>& thread, DWORD timeout, const char* late) {
    const HANDLE h = thread;
    if (!h) return true;
    // A timeout and a failed wait are treated alike: the thread counts as still running and its
    // handle stays in place for the next try.
    if (WaitForSingleObject(h, timeout) != WAIT_OBJECT_0) {
        DebugTrace(0, late);
        return false;
    }
    CloseHandle(h);
    thread = nullptr;
    return true;
}

// Ends the workers of a change machine and closes the events of each one that ended.
bool JoinChangeWorkers(DWORD timeout) {
    bool ended = true;
    // The pair is closed after its worker has ended, since closing a handle that a thread still
    // waits on is undefined. On a retry a finished worker has a null handle, JoinWorker returns
    // true at once, and closing an emptied pair does nothing.
    if (JoinWorker(g_workers.change, timeout, "[Main] hChangeThread != WAIT_OBJECT_0.\n"))
        CloseEventPair(AudioControl().ChangeEvents());
    else
        ended = false;
    const bool registry = JoinWorker(g_workers.changeRegistry, timeout, "[Main] hRegistryThread != WAIT_OBJECT_0.\n");
    const bool quit =
        JoinWorker(g_workers.changeRegistryQuit, timeout, "[Main] hRegistryThread_Quit != WAIT_OBJECT_0.\n");
    // Both registry workers must be gone before either pair is closed; one late worker keeps both
    // pairs open.
    if (registry && quit) {
        CloseEventPair(m_hRegistryEvent);
        CloseEventPair(m_hRegistryEvent_Quit);
    } else {
        ended = false;
    }
    return ended;
}

// Runs on the message thread between two messages. SubThread is joined first because it sets the
// change workers' stop events as it ends. The joins follow one another, so five late workers hold
// the loop for 5 x 6000 ms = 30 seconds.
void RestartWorkers() {
    bool ended = JoinWorker(g_workers.sub, kWorkerJoinMs, "[Main] hThreadSub != WAIT_OBJECT_0.\n");
    // The join stands left of && so that it runs even when the worker before it was late.
    ended = JoinWorker(g_workers.main, kWorkerJoinMs, "[Main] hThread != WAIT_OBJECT_0.\n") && ended;
    // The handles are tested too, because FirstConnection may have changed the capability values
    // since these workers were started.
    if (IsChangeMachine() || g_workers.change || g_workers.changeRegistry || g_workers.changeRegistryQuit)
        ended = JoinChangeWorkers(kWorkerJoinMs) && ended;
    ++g_restartAttempts;
    if (!ended) return;  // tried again with the next message
    // Both flags are cleared before the threads start: MainThread and SubThread test m_bRestart
    // first and would return at once if it were still 1.
    m_bStop = 0;
    m_bRestart = 0;
    g_workers.main = StartWorker(MainThread);
    g_workers.sub = StartWorker(SubThread);
    if (IsChangeMachine()) {
        CreateEventPair(AudioControl().ChangeEvents());
        g_workers.change = StartWorker(ChangeThread);
        CreateEventPair(m_hRegistryEvent);
        g_workers.changeRegistry = StartWorker(ChangeRegistryThread);
        CreateEventPair(m_hRegistryEvent_Quit);
        g_workers.changeRegistryQuit = StartWorker(ChangeRegistryThread_Quit);
    }
}

// Picks the background by generation and function: generation 9 with function 3 fails the test for
// 0 or 1, has bit 0x2 and gets 304; generation 8 with function 4 gets 0, and no bitmap is loaded.
// PaintSelector cuts its slices by the size stored in m_bmBitmap.
void LoadSelectorBackground() {
    const DWORD generation = m_dwGeneration;
    const DWORD function = m_Function;
    int id = 0;
    if (generation == 8 || generation == 9) {
        if (function == 0 || function == 1) id = generation == 8 ? 200 : 101;
        else if (function & 0x2) id = generation == 8 ? 303 : 304;
    }
    m_iBackgroundId = id;
    if (!id) return;
    m_hBitmap = LoadBitmapW(m_hInstance, MAKEINTRESOURCEW(id));
    if (m_hBitmap) GetObjectW(m_hBitmap, sizeof m_bmBitmap, &m_bmBitmap);
}

// The three machine classes need different microphone generations (2, then 3 or 4, then 5
// upwards), so at most one branch runs. FirstConnection later updates the engine from the driver's
// settings.
void SetInitialEngineStates() {
    if (IsKeyboardCancelMachine()) AudioControl().ChangeKeyCancelState(true);
    if (IsBeamformingMachine()) {
        AudioControl().ChangeBeamFormingKeyCancelState(true);
        AudioControl().ChangeBeamFormingState(true);
    }
    if (IsAIMachine()) {
        AudioControl().ChangeAISpeechEnhanceBeamFormingKeyCancelState(false);
        AudioControl().ChangeAISpeechEnhanceBeamFormingState(false);
        AudioControl().ChangeAISpeechEnhanceState(true);
    }
}

// The personal model's folder under the user's local application data, and the AI front end.
void OpenAIFrontEnd() {
    WCHAR path[MAX_PATH]{};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, path)) &&
        PathAppendW(path, u"MarlowSy")) {
        // An existing folder counts as success. If the folder cannot be made, m_szModelFolder is
        // not written, but the model path below is still tried.
        if (CreateDirectoryW(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
            wcscpy_s(m_szModelFolder, MAX_PATH, path);
        // A path that does not fit is not given: the front end then opens without one.
        if (PathAppendW(path, u"EnhanceModel.bin") &&
            WideCharToMultiByte(CP_ACP, 0, path, -1, m_szModelPath, MAX_PATH, nullptr, nullptr) > 0) {
            AudioControl().SetAISpeechEnhancePmodel(m_szModelPath);
            AudioControl().ChangeAISpeechEnhanceSetAiModelState(false);
        } else {
            m_szModelPath[0] = 0;
            DebugTrace(0, "[Main] the personal model path does not fit.\n");
        }
    }
    AudioControl().SetAISpeechEnhanceOpen();
}

void Shutdown() {
    // Workers end only with m_bRestart; a quit that no teardown preceded (the mute window
    // destroyed, a restart run after the teardown) must still end them.
    if (!m_bRestart) Teardown();
    // Waits without limit: the lock, the audio engine and the events must outlive the workers.
    // SubThread goes first, as it signals the change workers.
    JoinWorker(g_workers.sub, INFINITE, "");
    JoinWorker(g_workers.main, INFINITE, "");
    JoinChangeWorkers(INFINITE);
    AudioControl().SetAISpeechEnhanceClose();
    AudioControl().Stop();
    ShowWindowHide();
    if (g_displayState) UnregisterPowerSettingNotification(g_displayState);
    g_displayState = nullptr;
    if (g_suspendResume) PowerUnregisterSuspendResumeNotification(g_suspendResume);
    g_suspendResume = nullptr;
    if (m_hBitmap) DeleteObject(m_hBitmap);
    m_hBitmap = nullptr;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com)) DebugTrace(0, "[Main] CoInitializeEx failed. (0x%08lx)\n", static_cast<unsigned long>(com));
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    InitializeCriticalSection(&m_csLock);
    m_bConnected = 0;
    auto cleanUp = [&] {
        if (argv) LocalFree(argv);
        DeleteCriticalSection(&m_csLock);
        if (SUCCEEDED(com)) CoUninitialize();
    };

    m_DriverAccess.InitDriverInfo(GUID_DEVINTERFACE_MSY);
    m_hInstance = hInstance;

    DWORD generation = 0;
    // Start-up assumes generation 8 when the driver gives no answer, and microphone generation 2
    // further down; FirstConnection reads the values again once MainThread runs.
    if (!m_DriverAccess.GetSydrvGeneration(&generation)) generation = 8;
    m_dwGeneration = generation;
    m_RoomCorrection = 0;
    DWORD launched = 0;
    m_DriverAccess.GetLaunchedMTG(&launched);
    // Maps the driver mode to a cell and sets m_RoomCorrection on the way: mode 4 gives cell 2
    // with correction on. Mode 0 leaves the flag as it is, hence the reset to 0 above.
    const int cell = ApplyRoomCorrection(launched);
    const bool capabilities = generation >= 8 && generation != 9;
    DWORD function = 0, generationMic = 0, functionMic = 0;
    if (capabilities) m_DriverAccess.GetFunction(&function);
    if (capabilities && !m_DriverAccess.GetGenerationMic(&generationMic)) generationMic = 2;
    if (generationMic != 0) m_DriverAccess.GetFunctionMic(&functionMic);
    m_Function = function;
    m_dwGenerationMic = generationMic;
    m_FunctionMic = functionMic;
    m_iHoverCell = m_iMeetingMode = m_iMeetingModeTmp = cell;
    m_iCursorCell = 0;
    m_bPressed = m_bCursorInside = m_bKeySelect = m_bModeChanged = 0;

    m_hWnd = CreateServiceWindow(hInstance);
    if (m_hWnd) m_hMuteWnd = CreateMuteWindow(hInstance);
    if (!m_hWnd || !m_hMuteWnd) {
        DebugTrace(0, "[Main] a window could not be created.\n");
        m_DriverAccess.CloseDriverHandles();
        cleanUp();
        return 1;
    }
    ShowWindow(m_hWnd, SW_HIDE);
    LoadSelectorBackground();

    PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &g_suspendResumeParameters, &g_suspendResume);
    g_displayState = RegisterPowerSettingNotification(m_hWnd, &GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_WINDOW_HANDLE);
    SYSTEM_POWER_CAPABILITIES power{};
    if (CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &power, sizeof power) == STATUS_SUCCESS &&
        power.AoAc) {
        m_bModernStandby = 1;
        g_displayState =
            RegisterPowerSettingNotification(m_hWnd, &GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    WTSRegisterSessionNotification(m_hWnd, NOTIFY_FOR_THIS_SESSION);

    if (IsChangeMachine()) {
        CreateEventPair(AudioControl().ChangeEvents());
        CreateEventPair(m_hRegistryEvent);
        CreateEventPair(m_hRegistryEvent_Quit);
    }
    AudioControl().SetGenAndFunction(m_dwGeneration, m_Function, m_dwGenerationMic, m_FunctionMic);
    AudioControl().SetMuteWindow(m_hMuteWnd);
    PassEndpointId(eCapture, TRUE);
    PassEndpointId(eRender, TRUE);
    SetInitialEngineStates();
    AudioControl().Start();
    if (IsAIMachine()) OpenAIFrontEnd();
    if (IsChangeMachine()) {
        SetHeadphoneState(headphoneUpdate());
        deviceNameChange();
    }

    m_bRestart = 0;
    StartWorkers();

    MSG msg;
    g_inMessageLoop = true;
    // GetMessageW returns 0 for WM_QUIT and -1 on failure; both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Teardown sets the flag, and the next message taken from the queue restarts the workers
        // before it is handled. Queued power messages are dropped meanwhile, so a suspend in
        // progress does not start the workers again.
        if (m_bRestart) {
            if (msg.message == WM_POWERBROADCAST) continue;
            RestartWorkers();
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    g_inMessageLoop = false;
    Shutdown();
    cleanUp();
    return 0;
}

namespace service_testing {

WorkerHandles Workers() {
    return {g_workers.sub, g_workers.main, g_workers.change, g_workers.changeRegistry, g_workers.changeRegistryQuit};
}

bool MessageLoopRunning() { return g_inMessageLoop; }

int RestartAttempts() { return g_restartAttempts; }

}  // namespace service_testing

// The power callback registered in wWinMain; it does not pass through the message loop. On resume
// the mode is read for its effect on m_RoomCorrection, and the returned cell is discarded.
ULONG CALLBACK DeviceNotifyCallbackRoutine(PVOID, ULONG Type, PVOID) {
    if (Type == PBT_APMRESUMEAUTOMATIC) {
        DWORD v = 0;
        m_DriverAccess.GetLaunchedMTG(&v);
        ApplyRoomCorrection(v);
        // When auto-exit cannot be read, the posted message gives the loop something other than a
        // power message, which triggers a pending RestartWorkers.
        if (!AutoExitUpdate())
            if (HWND window = m_hWnd) PostMessageW(window, WM_EVENT_MDN, 0, 0);
    } else if (Type == PBT_APMSUSPEND) {
        ShowWindowHide();
        AutoExitUpdate();
        // Comes last, because AutoExitUpdate still needs the driver handles that this closes.
        Teardown();
    }
    return 0;
}
