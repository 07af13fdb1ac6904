// The service window (the meeting-mode selector, and the receiver of the session, power, device
// and end-of-session messages that stop the workers) and the mute window.
#include "service.h"

#ifndef WM_NCMOUSEMOVE
#define WM_NCMOUSEMOVE 0x00A0
#endif

namespace {

// Cell side in pixels: three cells make a window 288 wide, four make 384.
constexpr int kCell = 96;
constexpr int kSelectorBottomGap = 164;
constexpr int kMuteRightGap = 400;
constexpr int kMuteWidth = 170;  // used only when the size picture cannot be loaded
constexpr int kMuteHeight = 106;
// The top 10 rows drag the mute window; below them, x under 96 is the microphone button and the
// rest the auto-mute button.
constexpr int kMuteDragBand = 10;
constexpr int kMuteButtonSplit = 96;
constexpr UINT_PTR kAutoMuteTimer = 2;
constexpr UINT kAutoMuteHideMs = 1000;
constexpr int kMuteSizePicture = 123;

RECT WorkArea() {
    RECT area{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
        area.right = GetSystemMetrics(SM_CXSCREEN);
        area.bottom = GetSystemMetrics(SM_CYSCREEN);
    }
    return area;
}

void Repaint(HWND hWnd) { InvalidateRect(hWnd, nullptr, FALSE); }

// ---- The selector's rules --------------------------------------------------------------------

// 3 or 4 cells, or 0 when the selector is never shown (by m_Function).
int SelectorCells() {
    // Read once, so that the tests agree. Functions 0 and 1 are settled first; for the others bit
    // 0x2 gives four cells.
    const DWORD function = m_Function;
    if (function == 0 || function == 1) return 3;
    if (function & 0x2) return 4;
    return 0;
}

// Takes the cell in m_iMeetingModeTmp as chosen, so callers set that first. The driver is not
// called here: m_bModeChanged hands the work to SubThread, which looks about every 200 ms and
// clears the flag.
void Commit() {
    m_bModeChanged = 1;
    m_iHoverCell = m_iMeetingModeTmp.load();
    m_iMeetingMode = m_iHoverCell.load();
}

// The launched mode from the driver as the selector's committed, selected and hovered cell.
void TakeLaunchedMode() {
    DWORD v = 0;
    m_DriverAccess.GetLaunchedMTG(&v);
    const int cell = ApplyRoomCorrection(v);
    m_iHoverCell = m_iMeetingMode = m_iMeetingModeTmp = cell;
}

// The cell picture of one selector cell by generation and button state; 0 when it has none.
int CellPicture(int cell, int cells, bool pressed) {
    const DWORD generation = m_dwGeneration;
    const bool headphones = m_dwHeadPhone != 0;
    if (cell < 0 || cell > 3) return 0;
    // Cells 1 and 2 have a picture on a three-cell selector, or on a four-cell one without
    // headphones; cell 3 needs four cells and headphone state 1. Cell 3 pressed on generation 8 is
    // then 302; generation 9 gives 0 and no cell picture is drawn.
    if ((cell == 1 || cell == 2) && !(cells == 3 || (cells == 4 && !headphones))) return 0;
    if (cell == 3 && !(cells == 4 && m_dwHeadPhone == 1)) return 0;
    static constexpr int kGeneration8[2][4] = {{201, 202, 203, 301}, {204, 205, 206, 302}};
    static constexpr int kGeneration9[2][4] = {{105, 103, 107, 0}, {106, 104, 108, 0}};
    if (generation == 8) return kGeneration8[pressed][cell];
    if (generation == 9) return kGeneration9[pressed][cell];
    return 0;
}

// Copies a bitmap's source rectangle onto the destination with StretchBlt.
void StretchPicture(HDC hdc, HBITMAP bitmap, int x, int y, int w, int h, int sx, int sy, int sw, int sh) {
    HDC memory = CreateCompatibleDC(hdc);
    if (!memory) return;
    // The old bitmap is put back before the DC goes, since a bitmap still selected into a DC
    // cannot be deleted by the caller.
    HGDIOBJ previous = SelectObject(memory, bitmap);
    StretchBlt(hdc, x, y, w, h, memory, sx, sy, sw, sh, SRCCOPY);
    SelectObject(memory, previous);
    DeleteDC(memory);
}

// Draws from back to front: the background strip for the committed cell, the picture of the cell
// under the cursor, then the keyboard frame. BeginPaint clears the update region, without which
// WM_PAINT would keep coming, and EndPaint must follow it.
void PaintSelector(HWND hWnd) {
    PAINTSTRUCT ps{};
    HDC hdc = BeginPaint(hWnd, &ps);
    if (!hdc) return;
    const int cells = SelectorCells();
    const bool headphones = m_dwHeadPhone != 0;
    const int c = m_iCursorCell;
    const int committed = m_iMeetingMode;
    const int selected = m_iMeetingModeTmp;
    const bool fourWithHeadphones = cells == 4 && headphones;

    const int xc = kCell * c;
    // With headphones on a four-cell selector, a selected mode other than 0 is framed on the
    // fourth cell, at x = 3 x 96 = 288.
    const int xf = fourWithHeadphones && selected != 0 ? 3 * kCell : kCell * selected;
    const bool isCommitted = c == committed || (cells == 4 && c == 3 && committed != 0);

    if (m_hBitmap && cells != 0) {
        const LONG width = m_bmBitmap.bmWidth;
        int sliceHeight = 0, slice = 0;
        if (cells == 3) {
            sliceHeight = m_bmBitmap.bmHeight / 3;
            slice = committed;
        } else {
            sliceHeight = m_bmBitmap.bmHeight / 5;
            // Five states lie one below another: 0 to 2 are the committed cell without headphones,
            // 3 is off and 4 is on with headphones. In a bitmap 480 high a slice is 96, so slice 4
            // starts at row 384.
            slice = !headphones ? committed : committed != 0 ? 4 : 3;
        }
        StretchPicture(hdc, m_hBitmap, 0, 0, cells * kCell, kCell, 0, slice * sliceHeight, width, sliceHeight);
    }
    if (m_bCursorInside) {
        if (const int id = CellPicture(c, cells, m_bPressed != 0)) {
            if (HBITMAP picture = LoadBitmapW(m_hInstance, MAKEINTRESOURCEW(id))) {
                BITMAP bm{};
                GetObjectW(picture, sizeof bm, &bm);
                // The picture holds two halves, the upper for a committed cell and the lower for
                // one that is not.
                const int half = bm.bmHeight / 2;
                StretchPicture(hdc, picture, xc, 0, kCell, kCell, 0, isCommitted ? 0 : half, bm.bmWidth, half);
                DeleteObject(picture);
            }
        }
    }
    if (m_bKeySelect) {
        HPEN pen = CreatePen(PS_INSIDEFRAME, 2, RGB(255, 255, 255));
        HGDIOBJ previousPen = SelectObject(hdc, pen);
        HGDIOBJ previousBrush = SelectObject(hdc, GetStockObject(HOLLOW_BRUSH));
        Rectangle(hdc, xf, 0, xf + kCell, kCell);
        SelectObject(hdc, previousBrush);
        SelectObject(hdc, previousPen);
        DeleteObject(pen);
    }
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    EndPaint(hWnd, &ps);
}

// The selector's cell under a client x, or -1 outside its cells.
int CellAt(LPARAM lParam) {
    const int cells = SelectorCells();
    // Signed, as the x can be negative. 200 / 96 gives cell 2, and on three cells 288 is already
    // outside.
    const int x = GET_X_LPARAM(lParam);
    if (cells == 0 || x < 0 || x >= cells * kCell) return -1;
    return x / kCell;
}

void ChooseWithMouse(HWND hWnd, LPARAM lParam) {
    // A release counts if the press is still on: moving to another cell or out of the window
    // clears m_bPressed.
    if (!m_bPressed) return;
    const int cell = CellAt(lParam);
    if (cell >= 0) {
        m_iMeetingModeTmp = cell;
        const DWORD headphone = m_dwHeadPhone;
        // Cell 0 commits, and cell 3 does with headphone state 1. Cells 1 and 2 do on generation
        // 9, without function bit 0x2, or without headphones. Otherwise the cell is stored in
        // m_iMeetingModeTmp but not committed.
        const bool commit = (cell == 3 && headphone == 1) || (cell != 1 && cell != 2 && cell != 3) ||
                            ((cell == 1 || cell == 2) &&
                             (m_dwGeneration == 9 || !(m_Function & 0x2) || headphone == 0));
        if (commit) Commit();
    }
    m_bKeySelect = 0;
    m_bPressed = 0;
    if (cell >= 0) ShowWindowHide();
    Repaint(hWnd);
}

void SelectorKey(HWND hWnd, WPARAM key) {
    switch (key) {
    case VK_RETURN:
        Commit();
        ShowWindowHide();
        break;
    case VK_ESCAPE:
    case VK_LWIN:
    case VK_RWIN:
        ShowWindowHide();
        break;
    case VK_RIGHT:
    case VK_LEFT:
        if (!m_bModeChanged) {
            m_bKeySelect = 1;
            SetMeetingMode(key == VK_RIGHT);
        }
        break;
    default:
        break;
    }
    Repaint(hWnd);
}

// Brings the selector to the foreground from behind whatever window has it.
void BringSelectorForward(HWND hWnd) {
    const DWORD own = GetWindowThreadProcessId(hWnd, nullptr);
    HWND foreground = GetForegroundWindow();
    const DWORD other = foreground ? GetWindowThreadProcessId(foreground, nullptr) : 0;
    // Windows limits which thread may set the foreground window; sharing the input state of the
    // thread that has it usually lifts this. The link is undone below if it was made.
    const bool attach = other && other != own && AttachThreadInput(own, other, TRUE);
    AllowSetForegroundWindow(GetCurrentProcessId());
    SetForegroundWindow(hWnd);
    if (attach) AttachThreadInput(own, other, FALSE);
}

LRESULT CALLBACK KeyProc(int nCode, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK MouseProc(int nCode, WPARAM wParam, LPARAM lParam);

// Answers the two hotkey messages. A hidden selector is matched to the driver's mode, placed and
// shown; when it is already visible, the same key moves to the next cell and commits it at once.
void OpenSelector(HWND hWnd) {
    if (m_dwGenerationMic == 0 && m_FunctionMic == 0) return;
    DWORD open = 0;
    m_DriverAccess.GetAispeechenhanceRegDialog_Open_MTG(&open);
    if (open != 0) return;  // the voice-registration dialog is open
    if (IsWindowVisible(hWnd)) {
        SetMeetingMode(true);
        Commit();
        Repaint(hWnd);
    } else {
        EnterCriticalSection(&m_csLock);
        TakeLaunchedMode();
        LeaveCriticalSection(&m_csLock);
        const RECT area = WorkArea();
        if (const int cells = SelectorCells()) {
            const int width = cells * kCell;
            SetWindowPos(hWnd, HWND_TOPMOST, (area.right - width) / 2, area.bottom - kSelectorBottomGap, width, kCell,
                         SWP_SHOWWINDOW);
        }
        // An existing hook is kept, because a second one would overwrite the handle that
        // ShowWindowHide needs for removal. Low-level hooks are called on this thread through its
        // message loop, so a blocked loop delays input for the whole desktop.
        if (!m_hHookWnd) m_hHookWnd = SetWindowsHookExW(WH_MOUSE_LL, MouseProc, m_hInstance, 0);
        if (!m_hKeyHookWnd) m_hKeyHookWnd = SetWindowsHookExW(WH_KEYBOARD_LL, KeyProc, m_hInstance, 0);
    }
    BringSelectorForward(hWnd);
}

void OnPower(HWND hWnd, WPARAM event, LPARAM lParam) {
    if (event == PBT_POWERSETTINGCHANGE && lParam) {
        const auto* setting = reinterpret_cast<const POWERBROADCAST_SETTING*>(lParam);
        // The display state is in the first byte: 0 off, 1 on, 2 dimmed. The length is tested
        // before reading.
        if (setting->DataLength >= 1) m_dwMonitorStatus = setting->Data[0];
        if (m_bModernStandby && m_dwMonitorStatus == 1) {
            // As in DeviceNotifyCallbackRoutine, the posted message lets the loop restart the
            // workers if a teardown is pending.
            if (!AutoExitUpdate()) PostMessageW(hWnd, WM_EVENT_MDN, 0, 0);
            ShowWindowHide();
        }
    }
    if (event == PBT_APMRESUMEAUTOMATIC) {
        m_bStop = 0;
        TakeLaunchedMode();
        AutoExitUpdate();
    }
    if (event == PBT_APMSUSPEND) {
        AutoExitUpdate();
        ShowWindowHide();
        Teardown();
    }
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
    case WM_PAINT:
        PaintSelector(hWnd);
        return 0;
    case WM_QUERYENDSESSION:
        AutoExitUpdate();
        ShowWindowHide();
        Teardown();
        PostQuitMessage(0);
        return TRUE;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        SelectorKey(hWnd, wParam);
        break;
    case WM_SYSCOMMAND:
        // The system uses the low four bits of wParam itself, so they are masked off.
        if ((wParam & 0xFFF0) == SC_CLOSE) return 1;  // Alt+F4 does not close the selector
        break;
    case WM_MOUSEMOVE:
        if (const int cell = CellAt(lParam); cell >= 0) {
            m_iCursorCell = cell;
            // Repaints when the cell changes and not on each move. The press is dropped, so a drag
            // to another cell does not choose it.
            if (cell != m_iHoverCell) {
                m_bPressed = 0;
                Repaint(hWnd);
                m_iHoverCell = cell;
            }
        }
        break;
    case WM_LBUTTONDOWN:
        m_bPressed = 1;
        Repaint(hWnd);
        return 0;
    case WM_LBUTTONUP:
        ChooseWithMouse(hWnd, lParam);
        return 0;
    case WM_RBUTTONDOWN:
        ShowWindowHide();
        Repaint(hWnd);
        return 0;
    case WM_POWERBROADCAST:
        OnPower(hWnd, wParam, lParam);
        return TRUE;
    case WM_DEVICECHANGE:
        AudioControl().DeviceChange(wParam, lParam);
        return TRUE;
    case WM_WTSSESSION_CHANGE:
        // The workers stop at the lock; the next queued message other than a power message starts
        // them again.
        if (wParam == WTS_SESSION_LOCK) Teardown();
        break;
    case WM_EVENT_FnF5:
    case WM_EVENT_FnF5_2:
        OpenSelector(hWnd);
        break;
    case WM_EVENT_MDN:
        // What counts is that the message arrives: it makes the loop run a pending RestartWorkers.
        DebugTrace(0, "[WindowProc] WM_EVENT_MDN\n");
        break;
    default:
        break;
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

bool SelectorShown() {
    HWND window = m_hWnd;
    return window && IsWindowVisible(window);
}

// The first visible window below the top of the desktop's z-order that a user works in: tool
// windows (the taskbar, the service's own windows) are passed over. The taskbar is topmost, so
// right after the hidden selector it would otherwise be the first visible window, and the
// foreground would end on the taskbar instead of going back to the user's window.
HWND FirstVisibleWindow() {
    HWND top = GetTopWindow(nullptr);
    for (HWND w = top ? GetWindow(top, GW_HWNDNEXT) : nullptr; w; w = GetWindow(w, GW_HWNDNEXT))
        if (IsWindowVisible(w) && !(GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW)) return w;
    return nullptr;
}

// Escape: the selector goes, and the foreground returns to the desktop through the taskbar.
void LeaveSelectorWithEscape() {
    ShowWindowHide();
    HWND first = FirstVisibleWindow();
    if (!first) return;
    SetForegroundWindow(first);
    if (HWND taskbar = FindWindowW(u"Shell_TrayWnd", nullptr)) {
        SetForegroundWindow(taskbar);
        SetForegroundWindow(first);
    }
}

// Handles keys while the selector is visible, whichever window has the focus. Returning 1 keeps a
// key from other programs; CallNextHookEx lets it through, as for Alt+Tab and the Windows keys,
// which hide the selector and still do their usual work.
LRESULT CALLBACK KeyProc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode != HC_ACTION || !lParam || !SelectorShown()) return CallNextHookEx(nullptr, nCode, wParam, lParam);
    const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    const bool down = wParam == WM_KEYDOWN || wParam == WM_SYSKEYDOWN;
    HWND selector = m_hWnd;
    switch (key->vkCode) {
    case VK_TAB:
        if (down && (key->flags & LLKHF_ALTDOWN)) ShowWindowHide();
        break;
    case VK_RETURN:
        if (down) {
            SetForegroundWindow(selector);
            Commit();
            ShowWindowHide();
        }
        return 1;
    case VK_ESCAPE:
        LeaveSelectorWithEscape();
        return 1;
    case VK_LEFT:
    case VK_RIGHT:
        if (!down) break;
        SetForegroundWindow(selector);
        SendMessageW(selector, WM_KEYDOWN, key->vkCode, 0);
        return 1;
    case VK_LWIN:
    case VK_RWIN:
        SetForegroundWindow(selector);
        ShowWindowHide();
        break;
    default:
        break;
    }
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

// Watches the mouse and passes every event on. The hook's point and the window rectangle are both
// in screen coordinates. A click outside hides the selector and still goes on to the window under
// it.
LRESULT CALLBACK MouseProc(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HC_ACTION && lParam && SelectorShown()) {
        const auto* mouse = reinterpret_cast<const MSLLHOOKSTRUCT*>(lParam);
        HWND selector = m_hWnd;
        RECT r{};
        GetWindowRect(selector, &r);
        const bool inside = mouse->pt.x >= r.left && mouse->pt.x <= r.right && mouse->pt.y >= r.top &&
                            mouse->pt.y <= r.bottom;
        if (wParam == WM_MOUSEMOVE) {
            const bool changed = (m_bCursorInside != 0) != inside;
            m_bCursorInside = inside ? 1 : 0;
            if (!inside) m_bPressed = 0;
            if (changed) Repaint(selector);
        } else if ((wParam == WM_LBUTTONDOWN || wParam == WM_RBUTTONDOWN) && !inside) {
            ShowWindowHide();
        }
    }
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

// ---- The mute window -------------------------------------------------------------------------

int MutePicture() {
    // The highlights are tested in a fixed order and the first one set decides. The unmuted
    // picture is the muted one plus 5: with the microphone highlighted, 121 when muted and 126
    // when not.
    const bool muted = m_bMute == 1;
    if (m_bMicHighlight) return muted ? 121 : 126;
    if (m_bAutoHighlight) return muted ? 120 : 125;
    if (m_bCaptionHighlight) return muted ? 122 : 127;
    if (m_bAutoMuteOff) return muted ? 124 : 129;
    return muted ? 123 : 128;
}

void PaintMute(HWND hWnd) {
    PAINTSTRUCT ps{};
    HDC hdc = BeginPaint(hWnd, &ps);
    if (!hdc) return;
    if (HBITMAP picture = LoadBitmapW(m_hInstance, MAKEINTRESOURCEW(MutePicture()))) {
        BITMAP bm{};
        GetObjectW(picture, sizeof bm, &bm);
        HDC memory = CreateCompatibleDC(hdc);
        if (memory) {
            HGDIOBJ previous = SelectObject(memory, picture);
            BitBlt(hdc, 0, 0, bm.bmWidth, bm.bmHeight, memory, 0, 0, SRCCOPY);
            SelectObject(memory, previous);
            DeleteDC(memory);
        }
        DeleteObject(picture);
    }
    EndPaint(hWnd, &ps);
}

// Leaves one of the three highlights set, by position: y = 5 is the drag band, y = 20 with x = 95
// the microphone, and with x = 96 auto-mute. A repaint follows a change and not each move.
void MuteMouseMove(HWND hWnd, LPARAM lParam) {
    const int x = GET_X_LPARAM(lParam);
    const int y = GET_Y_LPARAM(lParam);
    if (y >= kMuteDragBand) {
        SetCursor(LoadCursorW(nullptr, IDC_ARROW));
        if (x >= kMuteButtonSplit) {
            if (!m_bAutoHighlight) {
                m_bAutoHighlight = 1;
                m_bMicHighlight = 0;
                Repaint(hWnd);
            }
        } else if (!m_bMicHighlight) {
            m_bMicHighlight = 1;
            m_bAutoHighlight = 0;
            Repaint(hWnd);
        }
        m_bCaptionHighlight = 0;
    } else {
        SetCursor(LoadCursorW(nullptr, IDC_SIZEALL));
        if (!m_bCaptionHighlight) {
            m_bCaptionHighlight = 1;
            Repaint(hWnd);
        }
        m_bMicHighlight = 0;
        m_bAutoHighlight = 0;
    }
    // Windows sends WM_MOUSELEAVE once per request, so tracking is asked for again on each move.
    TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, hWnd, 0};
    if (!TrackMouseEvent(&track)) DebugTrace(0, "[WindowMuteProc] TrackMouseEvent failed. (%lu)\n", GetLastError());
}

void MuteButtonDown(HWND hWnd, LPARAM lParam) {
    // Posing as a click on a caption makes the default procedure move the window.
    if (m_bCaptionHighlight) PostMessageW(hWnd, WM_NCLBUTTONDOWN, HTCAPTION, lParam);
    if (m_bAutoHighlight) {
        // From here until the timer fires, moves and clicks are ignored and the auto-mute picture
        // stays.
        m_bAutoMuteOff = 1;
        m_bAutoHighlight = 0;
        // Cleared so that the microphone test below does not also react to this click.
        m_bMicHighlight = 0;
        SetTimer(hWnd, kAutoMuteTimer, kAutoMuteHideMs, nullptr);
        Repaint(hWnd);
        // Asks the driver for the opposite state. m_dwAutoMute is not changed here; Dispatch does
        // that when the driver's command arrives.
        if (!m_DriverAccess.SetAutoMuteMTG(m_dwAutoMute != 0 ? 0 : 1))
            DebugTrace(0, "[WindowMuteProc] SetAutoMuteMTG failed.\n");
    }
    if (m_bMicHighlight) {
        m_bMute = m_bMute ? 0 : 1;
        SetMuteAction(m_bMute);
        Repaint(hWnd);
    }
}

LRESULT CALLBACK WindowMuteProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_MOUSEMOVE:
        if (m_bAutoMuteOff) break;
        MuteMouseMove(hWnd, lParam);
        return 0;
    case WM_MOUSELEAVE:
        m_bMicHighlight = m_bAutoHighlight = m_bCaptionHighlight = 0;
        Repaint(hWnd);
        return 0;
    case WM_NCMOUSEMOVE:
        return 0;
    case WM_LBUTTONDOWN:
        if (m_bAutoMuteOff) break;
        MuteButtonDown(hWnd, lParam);
        return 0;
    case WM_TIMER:
        // A timer made with SetTimer repeats, so it is stopped on its first tick.
        KillTimer(hWnd, kAutoMuteTimer);
        if (m_bAutoMuteOff) {
            m_bAutoMuteOff = 0;
            ShowWindow(hWnd, SW_HIDE);
        }
        return 0;
    case WM_PAINT:
        PaintMute(hWnd);
        return 0;
    case WM_DESTROY:
        KillTimer(hWnd, kAutoMuteTimer);
        PostQuitMessage(0);
        return 0;
    case WM_MIC_REC_ON_OFF:
        // m_bRecording is kept up to date even with auto-mute off, so that FirstConnection can
        // show the window if it finds auto-mute on.
        if (wParam == 1) {
            m_bRecording = 1;
            if (m_dwAutoMute == 1) ShowMuteWindow();
        } else {
            m_bRecording = 0;
            if (m_dwAutoMute == 1) ShowWindow(hWnd, SW_HIDE);
        }
        break;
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

// Unlike SelectorCells, this gives four cells to functions that have no selector: the window is
// still needed for messages, so function 4 gets 384 and not 0.
int SelectorWidth() { return m_Function == 0 || m_Function == 1 ? 3 * kCell : 4 * kCell; }

// Created hidden, as it also receives the session, power and device messages. The tool-window
// style keeps it off the taskbar and makes FirstVisibleWindow pass over it.
HWND CreateServiceWindow(HINSTANCE hInstance) {
    if (!RegisterWindowClass(hInstance, kServiceWindowClass, WindowProc)) return nullptr;
    const RECT area = WorkArea();
    const int width = SelectorWidth();
    return CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kServiceWindowClass, u"", WS_POPUP,
                           (area.right - width) / 2, area.bottom - kSelectorBottomGap, width, kCell, nullptr, nullptr,
                           hInstance, nullptr);
}

HWND CreateMuteWindow(HINSTANCE hInstance) {
    if (!RegisterWindowClass(hInstance, kMuteWindowClass, WindowMuteProc))
        DebugTrace(0, "[CreateMuteWindow] RegisterClassEx failed.\n");
    const RECT area = WorkArea();
    int width = kMuteWidth, height = kMuteHeight;
    if (HBITMAP picture = LoadBitmapW(hInstance, MAKEINTRESOURCEW(kMuteSizePicture))) {
        BITMAP bm{};
        if (GetObjectW(picture, sizeof bm, &bm) && bm.bmWidth > 0 && bm.bmHeight > 0) {
            width = bm.bmWidth;
            height = bm.bmHeight;
        }
        DeleteObject(picture);
    }
    return CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kMuteWindowClass, u"", WS_POPUP,
                           area.right - kMuteRightGap - width, area.bottom - height, width, height, nullptr, nullptr,
                           hInstance, nullptr);
}

// Hides the selector and removes both hooks, so that desktop input does not run through them while
// it is closed. The null tests allow a call when it is already hidden.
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

// Steps the pick with wrap-around and commits nothing. With four cells and headphones the modes
// are 0 and 1, otherwise 0 to 2: forward from 2 gives 3, which is above the highest and becomes 0.
void SetMeetingMode(bool forward) {
    const int cells = SelectorCells();
    if (cells == 0) return;
    const int highest = cells == 4 && m_dwHeadPhone != 0 ? 1 : 2;
    int cell = m_iMeetingModeTmp + (forward ? 1 : -1);
    if (cell > highest) cell = 0;
    if (cell < 0) cell = highest;
    m_iMeetingModeTmp = cell;
}

void ShowMuteWindow() {
    HWND window = m_hMuteWnd;
    if (!window) return;
    RECT r{};
    GetWindowRect(window, &r);
    // The virtual screen spans the monitors together, and its origin is negative when one stands
    // left of or above the primary.
    const LONG left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const LONG right = left + GetSystemMetrics(SM_CXVIRTUALSCREEN), bottom = top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (r.left >= left && r.top >= top && r.right <= right && r.bottom <= bottom) {
        ShowWindow(window, SW_SHOWNOACTIVATE);
        return;
    }
    // Dragged off every monitor: back to its home position.
    RECT client{};
    GetClientRect(window, &client);
    const RECT area = WorkArea();
    SetWindowPos(window, nullptr, area.right - kMuteRightGap - client.right, area.bottom - client.bottom, client.right,
                 client.bottom, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

// The flags go up before the handles close, so MainThread finds m_bRestart set when its driver
// call returns and leaves instead of reconnecting. Nothing here waits for the workers;
// RestartWorkers or Shutdown joins them. With m_bConnected at 0 the next MainThread runs
// FirstConnection again.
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
