// The engine service's shared state and the operations its threads and windows share: start-up
// and message loop (service_main.cpp), the driver command loop and state polling (threads.cpp),
// the hidden windows (windows.cpp) and the settings-change workers (workers.cpp).
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <initializer_list>

#include "audio_link.h"
#include "driver_access.h"

// ---- Window messages ---------------------------------------------------------------------------
inline constexpr UINT WM_EVENT_FnF5 = WM_USER + 0x140;  // 0x540; 0x542 is handled the same way
inline constexpr UINT WM_EVENT_FnF5_2 = 0x542;
inline constexpr UINT WM_EVENT_MDN = 0x8064;
inline constexpr UINT WM_MIC_MUTE_STATE = WM_APP;     // 0x8000
inline constexpr UINT WM_MIC_REC_ON_OFF = WM_APP + 1;  // 0x8001, wParam 1 on, 0 off

inline constexpr const WCHAR* kServiceWindowClass = u"MarlowSyServiceWindow";
inline constexpr const WCHAR* kMuteWindowClass = u"{62518589-CDDC-4AF4-A7E9-0D3A8B86BC39}";

// ---- The two singletons ------------------------------------------------------------------------
extern CSyDriverAccess m_DriverAccess;

// ---- Service-wide state (all start at 0) -------------------------------------------------------
extern CRITICAL_SECTION m_csLock;
extern std::atomic<DWORD> m_bRestart;
extern std::atomic<DWORD> m_bStop;
extern std::atomic<DWORD> m_bConnected;
extern std::atomic<DWORD> m_bModernStandby;
extern std::atomic<DWORD> m_dwMonitorStatus;
extern std::atomic<BYTE> m_bRedraw;
extern std::atomic<DWORD> m_dwGeneration;
extern std::atomic<DWORD> m_Function;
extern std::atomic<DWORD> m_dwGenerationMic;
extern std::atomic<DWORD> m_FunctionMic;
extern std::atomic<DWORD> m_RoomCorrection;
extern std::atomic<int> m_iMeetingMode;
extern std::atomic<int> m_iMeetingModeTmp;
extern std::atomic<int> m_iHoverCell;
extern std::atomic<int> m_iCursorCell;
extern std::atomic<DWORD> m_bPressed;
extern std::atomic<DWORD> m_bCursorInside;
extern std::atomic<DWORD> m_bKeySelect;
extern std::atomic<DWORD> m_bModeChanged;
extern std::atomic<DWORD> m_dwHeadPhone;
extern std::atomic<DWORD> m_dwAutoMute;
extern std::atomic<DWORD> m_bRecording;
extern std::atomic<DWORD> m_bMute;
extern std::atomic<DWORD> m_bMicHighlight;
extern std::atomic<DWORD> m_bAutoHighlight;
extern std::atomic<DWORD> m_bCaptionHighlight;
extern std::atomic<DWORD> m_bAutoMuteOff;
extern std::atomic<HWND> m_hWnd;
extern std::atomic<HWND> m_hMuteWnd;
extern HINSTANCE m_hInstance;
extern HBITMAP m_hBitmap;
extern BITMAP m_bmBitmap;
extern int m_iBackgroundId;  // the selector background chosen at start-up (0: none)
extern HHOOK m_hHookWnd;
extern HHOOK m_hKeyHookWnd;
extern HANDLE m_hRegistryEvent[2];
extern HANDLE m_hRegistryEvent_Quit[2];
extern WCHAR m_szModelFolder[MAX_PATH];
extern char m_szModelPath[MAX_PATH];

// ---- Capability classes and the room-correction rule -------------------------------------------
bool IsKeyboardCancelMachine();
bool IsBeamformingMachine();
bool IsAIMachine();
bool IsChangeMachine();
// Turns a launched-mode value (0 off, else the driver mode + 1) into a selector cell, updating
// m_RoomCorrection. A value above 4 (a driver mode outside 0..3) is taken as off.
int ApplyRoomCorrection(DWORD v);

// ---- Diagnostics -------------------------------------------------------------------------------
// The trace sink: does nothing, unless SOUNDRY_SERVICE_TRACE is set (then lines go to stderr).
void DebugTrace(int level, const char* format, ...);
// Writes one information event under the source "MarlowSyDriver" when enabled; not called.
void ReportEventLog(BOOL enabled, DWORD eventId, LPCWSTR format, ...);

// ---- Start-up, message loop, teardown ----------------------------------------------------------
int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);
ULONG CALLBACK DeviceNotifyCallbackRoutine(PVOID Context, ULONG Type, PVOID Setting);
void Teardown();

// ---- Driver command loop and state polling -----------------------------------------------------
DWORD WINAPI MainThread(LPVOID);
DWORD WINAPI SubThread(LPVOID);
BOOL PushMeetingMode(int cell);
BOOL AutoExitUpdate();
void MouseMove();
HRESULT EvtPLYCTRL_PlayerIsOn();
HRESULT EvtPLYCTRL_PlayerIsOff();
void SetMuteAction(BOOL muted);
// A read of a switch as the settings app left it (a _UI_ read): 0 when it fails.
DWORD ReadUi(BOOL (CSyDriverAccess::*read)(DWORD*));
// The endpoint identifier the driver names for one flow (read under m_csLock), handed to the
// audio control; a failed read or an empty text means: follow the default endpoint.
void PassEndpointId(EDataFlow flow, BOOL force);
// Ends the first process of the active console session whose image is one of `names`
// (compared ignoring case); true when one was ended.
bool TerminateConsoleProcess(std::initializer_list<const WCHAR*> names, const char* who);

// ---- Windows -----------------------------------------------------------------------------------
HWND CreateServiceWindow(HINSTANCE hInstance);
HWND CreateMuteWindow(HINSTANCE hInstance);
void ShowWindowHide();
// Steps the selected cell (m_iMeetingModeTmp) forward or backward through the cells the
// selector offers now.
void SetMeetingMode(bool forward);
// Shows the mute window without activating it, moved back home when it lies off the screen.
void ShowMuteWindow();
// The selector's width: three cells when m_Function is 0 or 1, else four.
int SelectorWidth();

// ---- Settings-change workers and the state refresh ---------------------------------------------
DWORD WINAPI ChangeThread(LPVOID);
DWORD WINAPI ChangeRegistryThread(LPVOID);
DWORD WINAPI ChangeRegistryThread_Quit(LPVOID);
// events[0] takes the changes of `key`, events[1] asks for the stop.
DWORD WatchRegistry(HANDLE* events, HKEY key, const std::function<void()>& onChange);
DWORD headphoneUpdate();
void SetHeadphoneState(DWORD state);
void deviceNameChange();

// ---- Test seams --------------------------------------------------------------------------------
namespace service_testing {
// Every service-wide variable back to its start value (handles are forgotten, not closed).
void ResetServiceState();
// The worker threads' handles as the message loop keeps them (null: not running).
struct WorkerHandles {
    HANDLE sub, main, change, changeRegistry, changeRegistryQuit;
};
WorkerHandles Workers();
// How often the message loop has tried to restart the workers.
int RestartAttempts();
// wWinMain has finished its start-up and runs its message loop.
bool MessageLoopRunning();
}  // namespace service_testing
