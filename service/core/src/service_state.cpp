// The service-wide state, the capability classes, the room-correction rule and the trace sink.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "service.h"

CSyDriverAccess m_DriverAccess;

// wWinMain initialises it before the windows exist and deletes it after the workers have ended. It
// keeps driver calls that belong together from being split by a Teardown on another thread.
CRITICAL_SECTION m_csLock;
// 1 makes MainThread and SubThread leave their loops; the message loop then joins and restarts
// them.
std::atomic<DWORD> m_bRestart{0};
std::atomic<DWORD> m_bStop{0};
// 0 makes MainThread run FirstConnection once a driver handle is open.
std::atomic<DWORD> m_bConnected{0};
std::atomic<DWORD> m_bModernStandby{0};
std::atomic<DWORD> m_dwMonitorStatus{0};
std::atomic<BYTE> m_bRedraw{0};
std::atomic<DWORD> m_dwGeneration{0};
std::atomic<DWORD> m_Function{0};
std::atomic<DWORD> m_dwGenerationMic{0};
std::atomic<DWORD> m_FunctionMic{0};
// 1 shifts the driver modes by 2: PushMeetingMode adds the 2 and ApplyRoomCorrection takes it off.
std::atomic<DWORD> m_RoomCorrection{0};
std::atomic<int> m_iMeetingMode{0};
// The cell picked by mouse or keys; Commit copies it to m_iMeetingMode and PushSelectorChoice
// sends it to the driver.
std::atomic<int> m_iMeetingModeTmp{0};
std::atomic<int> m_iHoverCell{0};
std::atomic<int> m_iCursorCell{0};
std::atomic<DWORD> m_bPressed{0};
std::atomic<DWORD> m_bCursorInside{0};
std::atomic<DWORD> m_bKeySelect{0};
std::atomic<DWORD> m_bModeChanged{0};
std::atomic<DWORD> m_dwHeadPhone{0};
std::atomic<DWORD> m_dwAutoMute{0};
std::atomic<DWORD> m_bRecording{0};
std::atomic<DWORD> m_bMute{0};
std::atomic<DWORD> m_bMicHighlight{0};
std::atomic<DWORD> m_bAutoHighlight{0};
std::atomic<DWORD> m_bCaptionHighlight{0};
std::atomic<DWORD> m_bAutoMuteOff{0};
std::atomic<HWND> m_hWnd{nullptr};
std::atomic<HWND> m_hMuteWnd{nullptr};
HINSTANCE m_hInstance = nullptr;
HBITMAP m_hBitmap = nullptr;
BITMAP m_bmBitmap{};
int m_iBackgroundId = 0;
HHOOK m_hHookWnd = nullptr;
HHOOK m_hKeyHookWnd = nullptr;
HANDLE m_hRegistryEvent[2]{};
HANDLE m_hRegistryEvent_Quit[2]{};
WCHAR m_szModelFolder[MAX_PATH]{};
char m_szModelPath[MAX_PATH]{};

namespace {
IServiceAudio* g_audio = nullptr;
}  // namespace

IServiceAudio& AudioControl() {
    if (!g_audio) std::abort();  // the program binds it at static initialisation
    return *g_audio;
}

void BindAudioControl(IServiceAudio* audio) { g_audio = audio; }

bool IsKeyboardCancelMachine() { return (m_FunctionMic & 0x1) && m_dwGenerationMic == 2; }

// The generation is read once so that both comparisons see the same value while FirstConnection
// may be writing it.
bool IsBeamformingMachine() {
    const DWORD generation = m_dwGenerationMic;
    return (m_FunctionMic & 0x2) && (generation == 3 || generation == 4);
}

bool IsAIMachine() { return (m_FunctionMic & 0x8) && m_dwGenerationMic >= 5; }

bool IsChangeMachine() { return IsBeamformingMachine() || IsAIMachine(); }

// Modes 1 and 2 are cells 1 and 2 without correction, 3 and 4 the same cells with it: 4 sets
// m_RoomCorrection to 1 and returns 2. Mode 0 returns 0 and keeps the flag, so switching off does
// not lose the correction.
int ApplyRoomCorrection(DWORD v) {
    if (v > 4) return 0;  // not a driver mode: the meeting mode counts as off
    if (v > 2) {
        m_RoomCorrection = 1;
        return static_cast<int>(v - 2);
    }
    if (v > 0) m_RoomCorrection = 0;
    return static_cast<int>(v);
}

// The environment is read on the first call and the answer kept, so a later change has no effect.
void DebugTrace(int level, const char* format, ...) {
    // Set and not empty, as for the audio path's lines.
    static const bool enabled = [] {
        const char* wanted = std::getenv("SOUNDRY_SERVICE_TRACE");
        return wanted && *wanted;
    }();
    if (!enabled) return;
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "MarlowSyService(%d): ", level);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void ReportEventLog(BOOL enabled, DWORD eventId, LPCWSTR format, ...) {
    if (!enabled) return;
    WCHAR text[256]{};
    va_list args;
    va_start(args, format);
    // Cut to at most 254 characters, which leaves room for the newline and the terminator: a full
    // text gets the newline at index 254 and the zero at 255, the last element.
    _vsnwprintf_s(text, 256, 254, format, args);
    va_end(args);
    text[254] = 0;
    const size_t length = wcslen(text);
    text[length] = u'\n';
    text[length + 1] = 0;
    HANDLE source = RegisterEventSourceW(nullptr, u"MarlowSyDriver");
    if (!source) return;
    LPCWSTR strings[1] = {text};
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, eventId, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

namespace service_testing {

// Sets values back without releasing what they name: a caller that still owns handles, hooks or
// bitmaps has to free them first. m_DriverAccess, m_csLock and the bound audio object are left
// alone.
void ResetServiceState() {
    m_bRestart = 0;
    m_bStop = 0;
    m_bConnected = 0;
    m_bModernStandby = 0;
    m_dwMonitorStatus = 0;
    m_bRedraw = 0;
    m_dwGeneration = 0;
    m_Function = 0;
    m_dwGenerationMic = 0;
    m_FunctionMic = 0;
    m_RoomCorrection = 0;
    m_iMeetingMode = 0;
    m_iMeetingModeTmp = 0;
    m_iHoverCell = 0;
    m_iCursorCell = 0;
    m_bPressed = 0;
    m_bCursorInside = 0;
    m_bKeySelect = 0;
    m_bModeChanged = 0;
    m_dwHeadPhone = 0;
    m_dwAutoMute = 0;
    m_bRecording = 0;
    m_bMute = 0;
    m_bMicHighlight = 0;
    m_bAutoHighlight = 0;
    m_bCaptionHighlight = 0;
    m_bAutoMuteOff = 0;
    m_hWnd = nullptr;
    m_hMuteWnd = nullptr;
    m_hInstance = nullptr;
    m_hBitmap = nullptr;
    m_bmBitmap = {};
    m_iBackgroundId = 0;
    m_hHookWnd = nullptr;
    m_hKeyHookWnd = nullptr;
    for (HANDLE& h : m_hRegistryEvent) h = nullptr;
    for (HANDLE& h : m_hRegistryEvent_Quit) h = nullptr;
    m_szModelFolder[0] = 0;
    m_szModelPath[0] = 0;
}

}  // namespace service_testing
