// Views of the desktop and of window surfaces for tests and tools (soundry-sim window,
// display, desktop), beside the Windows calls of win32/winuser.h and win32/wingdi.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "win32/wingdi.h"
#include "win32/winuser.h"

namespace win32::ui {

// How long the input waits for one low-level hook to answer (platform clock) before it skips
// the hook.
inline constexpr DWORD kHookTimeoutMs = 1000;

// One top-level window as the desktop knows it.
struct WindowInfo {
    HWND hwnd = nullptr;
    DWORD pid = 0;
    DWORD tid = 0;
    std::u16string class_name;
    std::u16string title;
    RECT rect{};
    DWORD style = 0;
    DWORD ex_style = 0;
    bool visible = false;
    bool foreground = false;
};

// The desktop's windows, top of the z-order first (the topmost band above the others).
std::vector<WindowInfo> windows();
// A window by handle ("0x10004" or decimal) or, failing that, by class name (ignoring case).
std::optional<WindowInfo> find_window(std::u16string_view handle_or_class);

// The display: screen size and work area (default 1920×1080, work area 0,0,1920,1040).
struct Display {
    LONG width = 1920;
    LONG height = 1080;
    RECT work_area{0, 0, 1920, 1040};
};
Display display();
// False with the last error set for a size or work area outside what a screen can be.
bool set_display(const Display& display);

// One recorded drawing operation of a paint.
enum class Op { fill_rect, rectangle, bit_blt, stretch_blt };
struct PaintOp {
    Op op;
    WORD source_resource = 0;  // the resource id of the source bitmap, 0 when none
    RECT source{};             // source rectangle (left, top, right, bottom), blits only
    RECT dest{};               // destination rectangle
    int pen_style = -1;        // Rectangle only: the pen
    int pen_width = 0;
    COLORREF pen_color = 0;
    bool brush_hollow = true;  // Rectangle and FillRect: the brush
    COLORREF brush_color = 0;
};
const char* op_name(Op op);

// The operations of the window's last completed paint (a window of this process).
std::vector<PaintOp> last_paint(HWND hwnd);

// The window's surface as 8-bit RGB rows (a window of this process or of another one).
struct Surface {
    LONG width = 0;
    LONG height = 0;
    std::vector<BYTE> rgb;  // width*height*3, top row first
    COLORREF pixel(LONG x, LONG y) const;
};
std::optional<Surface> surface(HWND hwnd);

// Writes the window's surface as a PNG file; false with the last error set.
bool save_png(HWND hwnd, const std::filesystem::path& file);
bool write_png(const Surface& surface, const std::filesystem::path& file);
std::optional<Surface> read_png(const std::filesystem::path& file);

}  // namespace win32::ui
