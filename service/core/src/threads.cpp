// The driver command loop (MainThread), the state polling (SubThread) and the small actions
// they call.
#include <cstring>

#include "common/device_interface.h"
#include "common/events.h"
#include "common/media_player.h"
#include "service.h"

namespace {

// Ten pauses of 200 ms make 2 seconds before a connection try; the short slices let Reconnect
// notice a teardown within one pause.
constexpr DWORD kReconnectPauses = 10;
constexpr DWORD kReconnectPauseMs = 200;
constexpr DWORD kExitPauseMs = 5000;
constexpr DWORD kPollMs = 200;
constexpr DWORD kLauncherWaitMs = 10000;

bool OwnSessionIsConsole() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return false;
    return session == WTSGetActiveConsoleSessionId();
}

void Reconnect() {
    for (DWORD i = 0; i < kReconnectPauses && !m_bRestart && !m_bStop; ++i) Sleep(kReconnectPauseMs);
    EnterCriticalSection(&m_csLock);
    // The handle is tested again under the lock, as another thread may have changed it during the
    // pauses. In a session other than the console's nothing is opened, and MainThread comes back
    // here.
    if (OwnSessionIsConsole() && m_DriverAccess.GetDriverHandle() == INVALID_HANDLE_VALUE)
        m_DriverAccess.InitDriverInfo(GUID_DEVINTERFACE_MSY);
    LeaveCriticalSection(&m_csLock);
}

// Runs on MainThread when a driver handle is open and m_bConnected is 0, as after a Teardown. It
// reads the capabilities afresh, since the start-up values may be assumed defaults, and brings the
// engine in line with the driver's settings.
void FirstConnection() {
    m_bConnected = 1;
    m_DriverAccess.SetEventIoControl_Cancel();

    DWORD generation = 0, function = 0, generationMic = 0, functionMic = 0;
    m_DriverAccess.GetSydrvGeneration(&generation);
    if (generation >= 8 && generation != 9) {
        m_DriverAccess.GetFunction(&function);
        m_DriverAccess.GetGenerationMic(&generationMic);
        if (generationMic != 0) m_DriverAccess.GetFunctionMic(&functionMic);
    }
    m_dwGeneration = generation;
    m_Function = function;
    m_dwGenerationMic = generationMic;
    m_FunctionMic = functionMic;
    AudioControl().SetGenAndFunction(generation, function, generationMic, functionMic);

    PassEndpointId(eCapture, FALSE);
    PassEndpointId(eRender, FALSE);

    if (IsKeyboardCancelMachine()) {
        DWORD v = 1;
        m_DriverAccess.GetKeyboardCancelMTG(&v);
        AudioControl().UpdateKeyCancelState(v != 0);
    }
    if (IsBeamformingMachine()) {
        DWORD v = 1;
        m_DriverAccess.GetKeyboardCancelMTG(&v);
        AudioControl().UpdateBeamFormingKeyCancelState(v != 0);
        v = 1;
        m_DriverAccess.GetBeamformingMTG(&v);
        AudioControl().UpdateBeamFormingState(v != 0);
        m_bRedraw = 1;
    }
    if (IsAIMachine()) {
        DWORD v = 1;
        m_DriverAccess.GetAispeechenhanceMTG(&v);
        AudioControl().UpdateAISpeechEnhanceState(v != 0);
        v = 1;
        m_DriverAccess.GetAispeechenhanceSetAiModelMTG(&v);
        // If the engine call returns false, the driver's value and its UI counterpart are both set
        // to 0, so that neither shows the model as on.
        if (!AudioControl().UpdateAISpeechEnhanceSetAiModelState(v != 0)) {
            m_DriverAccess.SetAispeechenhanceSetAiModelMTG(0);
            m_DriverAccess.SetAispeechenhanceSetAiModel_UI_MTG(0);
        }
        m_bRedraw = 1;
    }
    DWORD a = 0;
    // Acts on a change alone. When auto-mute is no longer 1 the window is hidden and the sound
    // unmuted together; otherwise the user could stay muted with no window to undo it.
    if (m_DriverAccess.GetAutoMuteMTG(&a) && a != m_dwAutoMute) {
        m_dwAutoMute = a;
        if (a != 1) {
            if (HWND mute = m_hMuteWnd) ShowWindow(mute, SW_HIDE);
            SetMuteAction(FALSE);
        } else if (m_bRecording) {
            ShowMuteWindow();  // auto-mute found on while a stream runs
        }
    }
}

void Dispatch(DWORD command) {
    switch (command) {
    case MSYPLAY_CMD_PLAYER_ON:
        EvtPLYCTRL_PlayerIsOn();
        break;
    case MSYPLAY_CMD_PLAYER_OFF:
        EvtPLYCTRL_PlayerIsOff();
        break;
    case MSYDRV_CMD_MONITOR_ON:
        MouseMove();
        break;
    case MSYDRV_CMD_AUTOMUTE_ON:
        if (m_dwAutoMute != 1) m_dwAutoMute = 1;
        break;
    case MSYDRV_CMD_AUTOMUTE_OFF:
        if (m_dwAutoMute != 0) {
            m_dwAutoMute = 0;
            // After a click on the auto-mute button the window stays until its one-second timer
            // hides it.
            if (!m_bAutoMuteOff)
                if (HWND mute = m_hMuteWnd) ShowWindow(mute, SW_HIDE);
            SetMuteAction(FALSE);
        }
        break;
    case MSYDRV_CMD_DEV_MIC:
        PassEndpointId(eCapture, FALSE);
        break;
    case MSYDRV_CMD_DEV_SPK:
        PassEndpointId(eRender, FALSE);
        break;
    case MSYDRV_CMD_BEAMFORMING:
        break;
    case MSYPLAY_CMD_EXIT:
        // With the flag at 0 and the handles closed, the loop goes through Reconnect and then
        // FirstConnection. The pause holds MainThread for 5 seconds first.
        m_bConnected = 0;
        m_DriverAccess.CloseDriverHandles();
        Sleep(kExitPauseMs);
        break;
    default:
        DebugTrace(0, "[MainThread] DEFAULT Command = (%d).\n", static_cast<int>(command));
        break;
    }
}

// Runs on SubThread after Commit. The choice is read into locals, so the whole push works from one
// cell even if the user picks again meanwhile.
void PushSelectorChoice() {
    const DWORD F = m_Function;
    const DWORD H = m_dwHeadPhone;
    const int M = m_iMeetingModeTmp;
    EnterCriticalSection(&m_csLock);
    DWORD r = 0;
    m_DriverAccess.GetLaunchedMTGMode(&r);
    // 0 tells nothing about the correction, so the flag is kept; 1 and 2 clear it, higher values
    // set it. PushMeetingMode below depends on it.
    if (r != 0) m_RoomCorrection = r > 2 ? 1 : 0;
    LeaveCriticalSection(&m_csLock);
    m_bModeChanged = 0;

    const bool beamforming = IsBeamformingMachine();
    auto keyCancelFromUi = [&] {
        if (beamforming)
            m_DriverAccess.SetKeyboardCancelMTG(ReadUi(&CSyDriverAccess::GetKeyboardCancel_UI_MTG) ? 1 : 0);
    };
    if (F == 0 || F == 1) {
        PushMeetingMode(M);
    } else if (F & 0x2) {
        if (H == 0) {
            PushMeetingMode(M);
            if (M == 0) {
                if (beamforming) m_DriverAccess.SetKeyboardCancelMTG(0);
            } else {
                keyCancelFromUi();
            }
        } else if (M == 1 || M == 3) {
            PushMeetingMode(1);
            keyCancelFromUi();
        } else {
            PushMeetingMode(M);
            if (M == 0 && beamforming) m_DriverAccess.SetKeyboardCancelMTG(0);
        }
    }

    // Beamforming goes off for cells 0 and 2. For 1 and 3 it is switched on if the UI value is 1,
    // and otherwise left as it is.
    if (beamforming) {
        if (M == 0 || M == 2) {
            m_DriverAccess.SetBeamformingMTG(0);
        } else if (M == 1 || M == 3) {
            if (ReadUi(&CSyDriverAccess::GetBeamforming_UI_MTG) == 1) m_DriverAccess.SetBeamformingMTG(1);
        }
    }
    // Cell 0 turns both AI settings off, 1 and 3 take both from the UI, and 2 takes speech
    // enhancement from the UI with the model off.
    if (IsAIMachine()) {
        if (M == 0) {
            m_DriverAccess.SetAispeechenhanceMTG(0);
            m_DriverAccess.SetAispeechenhanceSetAiModelMTG(0);
        } else if (M == 1 || M == 3) {
            m_DriverAccess.SetAispeechenhanceMTG(ReadUi(&CSyDriverAccess::GetAispeechenhance_UI_MTG));
            m_DriverAccess.SetAispeechenhanceSetAiModelMTG(
                ReadUi(&CSyDriverAccess::GetAispeechenhanceSetAiModel_UI_MTG));
        } else if (M == 2) {
            m_DriverAccess.SetAispeechenhanceMTG(ReadUi(&CSyDriverAccess::GetAispeechenhance_UI_MTG));
            m_DriverAccess.SetAispeechenhanceSetAiModelMTG(0);
        }
    }
}

}  // namespace

// Loops until m_bRestart is set: reconnect while there is no handle, set up once per connection,
// then fetch a command and dispatch it. While m_bStop is 1 no command is fetched.
DWORD WINAPI MainThread(LPVOID) {
    m_bStop = 0;
    m_dwMonitorStatus = 0;
    BYTE command[MSY_SERVICE_EVENT_BYTES];
    while (!m_bRestart) {
        if (m_DriverAccess.GetDriverHandle() == INVALID_HANDLE_VALUE) {
            Reconnect();
            continue;
        }
        if (!m_bConnected && !m_bStop) FirstConnection();
        if (!m_bStop) {
            // Cleared before the call, so that one which writes nothing cannot repeat the previous
            // command.
            std::memset(command, 0, sizeof command);
            m_DriverAccess.SetEventIoControl(command);
            DWORD code = 0;
            std::memcpy(&code, command, sizeof code);
            Dispatch(code);
        }
    }
    return 0;
}

DWORD WINAPI SubThread(LPVOID) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    while (!m_bRestart) {
        if (m_bModeChanged) PushSelectorChoice();
        const HWND window = m_hWnd;
        if (window && IsWindowVisible(window)) {
            DWORD h = 0;
            EnterCriticalSection(&m_csLock);
            m_DriverAccess.GetHeadphone(&h);
            LeaveCriticalSection(&m_csLock);
            if (h != m_dwHeadPhone) {
                // A change machine gets a redraw request and m_dwHeadPhone is not written here, so
                // the request repeats at each poll while the selector is visible and the two
                // values differ.
                if (IsChangeMachine()) m_bRedraw = 1;
                else m_dwHeadPhone = h;
            }
            InvalidateRect(window, nullptr, FALSE);
        }
        if (IsKeyboardCancelMachine()) {
            DWORD v = 1;
            m_DriverAccess.GetKeyboardCancelMTG(&v);
            AudioControl().UpdateKeyCancelState(v != 0);
        }
        Sleep(kPollMs);
    }
    // Passes the restart on to the change workers through slot 1 of their event pairs.
    if (IsChangeMachine()) {
        for (HANDLE stop : {AudioControl().ChangeEvents()[1], m_hRegistryEvent[1], m_hRegistryEvent_Quit[1]})
            if (stop) SetEvent(stop);
    }
    return 0;
}

// The driver call takes the cell counted from 0, plus 2 with room correction: cell 2 goes out as
// 1, or as 3 with correction. Cell 0 has a call of its own, which is given the correction flag.
BOOL PushMeetingMode(int cell) {
    EnterCriticalSection(&m_csLock);
    const BOOL ok = cell != 0
                        ? m_DriverAccess.SetLaunchedMTG(static_cast<DWORD>(cell - 1) + (m_RoomCorrection ? 2 : 0))
                        : m_DriverAccess.SetLaunchedMTGOff(m_RoomCorrection);
    LeaveCriticalSection(&m_csLock);
    return ok;
}

// FALSE means that the setting could not be read, not that auto-exit is off; the resume callback
// and OnPower answer it by posting WM_EVENT_MDN.
BOOL AutoExitUpdate() {
    DWORD autoExit = 0;
    if (!m_DriverAccess.GetAutoExit(&autoExit)) return FALSE;
    if (autoExit != 0) {
        m_DriverAccess.SetLaunchedMTGOff2();
        m_DriverAccess.SetKeyboardCancelMTG(0);
    }
    return TRUE;
}

void MouseMove() {
    SetThreadExecutionState(ES_DISPLAY_REQUIRED);
    // A move by zero counts as input and leaves the pointer where it is; it is sent when the last
    // known display state is 0.
    if (m_dwMonitorStatus == 0) {
        INPUT input{};
        input.type = INPUT_MOUSE;
        input.mi.dx = 0;
        input.mi.dy = 0;
        input.mi.dwFlags = MOUSEEVENTF_MOVE;
        SendInput(1, &input, sizeof input);
    }
}

// Runs on MainThread, so further driver commands wait until the launcher ends or 10 seconds pass.
// The return value is 0 on failure too.
HRESULT EvtPLYCTRL_PlayerIsOn() {
    // The launcher by its full path, so that no other program of that name is started.
    WCHAR launcher[MAX_PATH]{};
    const UINT length = GetSystemDirectoryW(launcher, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || !PathAppendW(launcher, u"WindowsPowerShell\\v1.0\\powershell.exe"))
        return 0;
    // A writable array, as CreateProcessW may change the command line it is given.
    WCHAR line[MAX_PATH * 2]{};
    swprintf_s(line, MAX_PATH * 2, u"powershell start shell:AppsFolder\\%s!%s", kMediaPlayerFamilyName,
               kMediaPlayerApplicationId);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(launcher, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        DebugTrace(0, "[EvtPLYCTRL_PlayerIsOn] CreateProcess failed. (%lu)\n", GetLastError());
        return 0;
    }
    if (WaitForSingleObject(process.hProcess, kLauncherWaitMs) != WAIT_OBJECT_0)
        DebugTrace(0, "[EvtPLYCTRL_PlayerIsOn] the launcher did not end in time.\n");
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}

HRESULT EvtPLYCTRL_PlayerIsOff() {
    return TerminateConsoleProcess({kMediaPlayerImageName}, "EvtPLYCTRL_PlayerIsOff") ? S_OK : E_FAIL;
}

void SetMuteAction(BOOL muted) { AudioControl().SetMute(muted); }

DWORD ReadUi(BOOL (CSyDriverAccess::*read)(DWORD*)) {
    DWORD v = 0;
    (m_DriverAccess.*read)(&v);
    return v;
}

// The lock covers the driver read and not the engine call. An id that is missing or empty reaches
// the engine as null.
void PassEndpointId(EDataFlow flow, BOOL force) {
    WCHAR id[CSyDriverAccess::kTextChars]{};
    EnterCriticalSection(&m_csLock);
    const BOOL ok = flow == eCapture ? m_DriverAccess.GetDevMicMTG(id, CSyDriverAccess::kTextChars)
                                     : m_DriverAccess.GetDevSpkMTG(id, CSyDriverAccess::kTextChars);
    LeaveCriticalSection(&m_csLock);
    if (!ok) DebugTrace(0, flow == eCapture ? "[cap] capture endpoint id was not found.\n"
                                            : "[ren] render endpoint id was not found.\n");
    AudioControl().SetEndpointId(flow, ok && id[0] ? id : nullptr, force);
}
