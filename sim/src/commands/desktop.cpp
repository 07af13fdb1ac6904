// soundry-sim desktop: a stand-in of the shell, owning the taskbar below the work area, and
// plain application windows.
#include <windows.h>

#include <ostream>

#include "sim/command.h"
#include "win32/ui.h"
#include "win32/unicode.h"

namespace {

LRESULT CALLBACK taskbar_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        HBRUSH bar = CreateSolidBrush(RGB(32, 32, 32));
        HBRUSH start = CreateSolidBrush(RGB(0, 120, 215));
        FillRect(dc, &ps.rcPaint, bar);
        // A square set in by 4 pixels above and below: with a painted height of 40 it runs from 8
        // to 40 across and from 4 to 36 down.
        const RECT button{8, 4, 8 + ps.rcPaint.bottom - 8, ps.rcPaint.bottom - 4};
        FillRect(dc, &button, start);
        DeleteObject(bar);
        DeleteObject(start);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // The default handling would destroy the window. Swallowing the message keeps the message loop
    // running until the process is ended.
    if (msg == WM_CLOSE) return 0;  // the shell's taskbar stays
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// WM_CLOSE goes to the default handling, which destroys the window; the WM_DESTROY that follows
// posts the quit message that ends the loop in run_desktop.
LRESULT CALLBACK app_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// Registers the class and creates its window, returning null on failure. WS_POPUP gives no caption
// or border, so r is the whole window in screen coordinates, and WS_VISIBLE shows it at once.
// brush is the index of a stock object, which nobody has to delete.
HWND make(const char16_t* cls, WNDPROC proc, const std::u16string& title, DWORD ex, RECT r, int brush) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = cls;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(brush));
    RegisterClassW(&wc);
    return CreateWindowExW(ex, cls, title.c_str(), WS_POPUP | WS_VISIBLE, r.left, r.top, r.right - r.left,
                           r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
}

int run_desktop(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    HWND hwnd = nullptr;
    if (args.empty()) {
        RECT work{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        const LONG w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
        // The class name doubles as the sign of a running desktop, so a second taskbar is refused.
        if (FindWindowW(u"Shell_TrayWnd", nullptr)) {
            err << "soundry-sim: a desktop is running already\n";
            return 1;
        }
        // Fills the strip between the work area and the screen's lower edge: with a height of 1080
        // and a work area ending at 1040 it is 40 pixels high. If the two coincide, the bar still
        // gets one pixel.
        hwnd = make(u"Shell_TrayWnd", taskbar_proc, u"", WS_EX_TOPMOST | WS_EX_TOOLWINDOW,
                    {0, work.bottom, w, std::max<LONG>(h, work.bottom + 1)}, BLACK_BRUSH);
    } else if (args.size() == 2 && args[0] == "window") {
        // Cascades new windows by 30 pixels and starts over after ten. With 3 windows open the
        // next one sits at 190, 190; the size is 640 by 480 in each case.
        const int n = static_cast<int>(win32::ui::windows().size() % 10);
        hwnd = make(u"SoundryAppWindow", app_proc, win32::utf8_to_utf16(args[1]), 0,
                    {100 + 30 * n, 100 + 30 * n, 740 + 30 * n, 580 + 30 * n}, WHITE_BRUSH);
        SetForegroundWindow(hwnd);
    } else {
        err << "usage: soundry-sim desktop [window TITLE]\n";
        return sim::kUsageError;
    }
    if (!hwnd) {
        err << "soundry-sim: the window cannot be created (error " << GetLastError() << ")\n";
        return 1;
    }
    // Has the window painted before its handle is printed, so a caller that reads the handle finds
    // the window drawn. The endl below flushes, since the loop then keeps the process busy.
    UpdateWindow(hwnd);
    out << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(hwnd) << std::dec << std::endl;
    MSG m;
    // GetMessageW returns 0 for the quit message and -1 on an error; comparing with > 0 ends the
    // loop on both.
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}

}  // namespace

SOUNDRY_SIM_COMMAND(desktop, {"desktop", "run the shell's taskbar, or a plain application window",
                              "usage: soundry-sim desktop [window TITLE]\n"
                              "\n"
                              "Without arguments: the shell stand-in, owning the painted taskbar\n"
                              "\"Shell_TrayWnd\" below the work area, until the process is ended.\n"
                              "window TITLE: a plain application window with that title, in the\n"
                              "foreground, until it is closed (WM_CLOSE) or the process is ended.\n"
                              "Each prints its window's handle once the window is shown.\n",
                              &run_desktop});
