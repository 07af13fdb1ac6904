// The service window and the mute window: hidden top-level windows that receive the session,
// power and end-of-session messages that stop the service's workers.
#include "service.h"

namespace {

constexpr int kCell = 96;
constexpr int kSelectorBottomGap = 164;
constexpr int kMuteWidth = 170;
constexpr int kMuteHeight = 106;
constexpr int kMuteRightGap = 400;

RECT WorkArea() {
    RECT area{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
        area.right = GetSystemMetrics(SM_CXSCREEN);
        area.bottom = GetSystemMetrics(SM_CYSCREEN);
    }
    return area;
}

LRESULT CALLBACK WindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        if (m_hBitmap) {
            DeleteObject(m_hBitmap);
            m_hBitmap = nullptr;
        }
        WTSUnRegisterSessionNotification(hWnd);
        Teardown();
        PostQuitMessage(0);
        return 0;
    case WM_QUERYENDSESSION:
        AutoExitUpdate();
        ShowWindowHide();
        Teardown();
        PostQuitMessage(0);
        return TRUE;
    case WM_POWERBROADCAST:
        if (wParam == PBT_APMSUSPEND) {
            AutoExitUpdate();
            ShowWindowHide();
            Teardown();
        }
        return TRUE;
    case WM_WTSSESSION_CHANGE:
        if (wParam == WTS_SESSION_LOCK) Teardown();
        break;
    case WM_DEVICECHANGE:
        AudioControl().DeviceChange(wParam, lParam);
        return TRUE;
    case WM_EVENT_MDN:
        DebugTrace(0, "[WindowProc] WM_EVENT_MDN\n");
        break;
    default:
        break;
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

LRESULT CALLBACK WindowMuteProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        KillTimer(hWnd, 2);
        PostQuitMessage(0);
        return 0;
    case WM_DEVICECHANGE:
        AudioControl().DeviceChange(wParam, lParam);
        return TRUE;
    default:
        break;
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

bool RegisterWindowClass(HINSTANCE hInstance, const WCHAR* name, WNDPROC procedure) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = 0;
    wc.lpfnWndProc = procedure;
    wc.hInstance = hInstance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = name;
    if (RegisterClassExW(&wc)) return true;
    return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

int SelectorWidth() { return m_Function == 0 || m_Function == 1 ? 3 * kCell : 4 * kCell; }

HWND CreateServiceWindow(HINSTANCE hInstance) {
    if (!RegisterWindowClass(hInstance, kServiceWindowClass, WindowProc)) return nullptr;
    const RECT area = WorkArea();
    const int width = SelectorWidth();
    return CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kServiceWindowClass, u"", WS_POPUP,
                           (area.right - width) / 2, area.bottom - kSelectorBottomGap, width, kCell, nullptr, nullptr,
                           hInstance, nullptr);
}

HWND CreateMuteWindow(HINSTANCE hInstance) {
    if (!RegisterWindowClass(hInstance, kMuteWindowClass, WindowMuteProc)) return nullptr;
    const RECT area = WorkArea();
    return CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kMuteWindowClass, u"", WS_POPUP,
                           area.right - kMuteRightGap - kMuteWidth, area.bottom - kMuteHeight, kMuteWidth,
                           kMuteHeight, nullptr, nullptr, hInstance, nullptr);
}

void ShowWindowHide() {
    m_bKeySelect = 0;
    if (HWND window = m_hWnd) ShowWindow(window, SW_HIDE);
    if (m_hHookWnd) {
        UnhookWindowsHookEx(m_hHookWnd);
        m_hHookWnd = nullptr;
    }
    if (m_hKeyHookWnd) {
        UnhookWindowsHookEx(m_hKeyHookWnd);
        m_hKeyHookWnd = nullptr;
    }
}

void Teardown() {
    m_bStop = 1;
    m_bRestart = 1;
    EnterCriticalSection(&m_csLock);
    m_DriverAccess.CloseOverlappedHandle();
    m_DriverAccess.SetEventIoControl_Cancel();
    m_bConnected = 0;
    m_DriverAccess.CloseDriverHandles();
    LeaveCriticalSection(&m_csLock);
}
