// The machine's one desktop: a small record under <root>/desktop/ that every process reads and
// changes under an exclusive file lock (window places and z-order, foreground, cursor, keys,
// display, the hook chain). Windows and hooks whose process has ended are dropped whenever the
// record is read.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "machine_record.h"
#include "ui_internal.h"
#include "win32/debug.h"
#include "win32/error.h"
#include "win32/machine_root.h"
#include "win32/unicode.h"

namespace win32::ui::detail {
namespace {

// parse demands exactly this first line, so a record with another header counts as damaged and the
// desktop starts afresh.
constexpr std::string_view kMagic = "soundry-desktop 1";
constexpr std::size_t kMaxRecord = 4u * 1024 * 1024;
constexpr std::size_t kMaxText = 4096;  // characters of a class name or title kept

using win32::detail::MachineRecord;
using win32::detail::process_start;
using win32::detail::hex_text;
using win32::detail::own_process_start_time;
using win32::detail::read_record;
using win32::detail::unhex_text;
using win32::detail::update_record;

constexpr MachineRecord kRecord{"desktop", "state", kMaxRecord};

std::string hex(std::u16string_view text) { return hex_text(text); }
std::optional<std::u16string> unhex(std::string_view text) { return unhex_text(text, kMaxText); }

// Writes a line per item: a keyword, then fields parted by spaces, in the order parse reads them.
// A new field has to be added to both. `click_activation` is left out, as it matters only within
// one update.
std::string serialise(const Desk& d) {
    std::ostringstream out;
    out << kMagic << "\n";
    out << "next " << d.next_handle << "\n";
    out << "display " << d.display.width << ' ' << d.display.height << ' ' << d.display.work_area.left << ' '
        << d.display.work_area.top << ' ' << d.display.work_area.right << ' ' << d.display.work_area.bottom << "\n";
    out << "cursor " << d.cursor.x << ' ' << d.cursor.y << "\n";
    out << "keys";
    // Without the cast the stream would write a BYTE as a raw character, and key 32 would come out
    // as a space.
    for (BYTE k : d.keys_down) out << ' ' << static_cast<unsigned>(k);
    out << "\n";
    out << "foreground " << d.foreground << "\n";
    out << "mouse " << d.mouse_owner << ' ' << d.tracked << "\n";
    out << "input " << d.last_input_pid << "\n";
    out << "allow";
    for (DWORD p : d.allowed) out << ' ' << p;
    out << "\n";
    for (const auto& [a, b] : d.attached) out << "attach " << a.pid << ' ' << a.tid << ' ' << b.pid << ' ' << b.tid << "\n";
    // Windows are written front to back and parse appends them in the same order, so the z-order
    // is simply the order of these lines. Names are in hex because a space or line break in a
    // title would split the fields.
    for (const auto& w : d.windows)
        out << "window " << w.hwnd << ' ' << w.pid << ' ' << w.start << ' ' << w.tid << ' ' << w.style << ' '
            << w.ex_style << ' ' << (w.visible ? 1 : 0) << ' ' << w.rect.left << ' ' << w.rect.top << ' '
            << w.rect.right << ' ' << w.rect.bottom << ' ' << hex(w.class_name) << ' ' << hex(w.title) << "\n";
    for (const auto& h : d.hooks)
        out << "hook " << h.id << ' ' << h.type << ' ' << h.pid << ' ' << h.start << ' ' << h.tid << "\n";
    return out.str();
}

// Nullopt for a record that is not whole and well formed.
std::optional<Desk> parse(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic) return std::nullopt;
    Desk d;
    // Lines are told apart by keyword, so their order matters just among windows, hooks and the
    // like. A line that is absent leaves the default in Desk; an empty or unknown one rejects the
    // whole record.
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key;
        f >> key;
        bool ok = true;
        if (key == "next") {
            ok = static_cast<bool>(f >> d.next_handle);
        } else if (key == "display") {
            ok = static_cast<bool>(f >> d.display.width >> d.display.height >> d.display.work_area.left >>
                                   d.display.work_area.top >> d.display.work_area.right >> d.display.work_area.bottom);
        } else if (key == "cursor") {
            ok = static_cast<bool>(f >> d.cursor.x >> d.cursor.y);
        } else if (key == "keys") {
            unsigned k;
            while (f >> k) {
                // Checked before the cast, which would turn 256 into key 0.
                if (k > 255) return std::nullopt;
                d.keys_down.push_back(static_cast<BYTE>(k));
            }
        } else if (key == "foreground") {
            ok = static_cast<bool>(f >> d.foreground);
        } else if (key == "mouse") {
            ok = static_cast<bool>(f >> d.mouse_owner >> d.tracked);
        } else if (key == "input") {
            ok = static_cast<bool>(f >> d.last_input_pid);
        } else if (key == "allow") {
            DWORD p;
            while (f >> p) d.allowed.push_back(p);
        } else if (key == "attach") {
            ThreadRef a, b;
            ok = static_cast<bool>(f >> a.pid >> a.tid >> b.pid >> b.tid);
            if (ok) d.attached.emplace_back(a, b);
        } else if (key == "window") {
            DeskWindow w;
            int visible = 0;
            std::string cls, title;
            ok = static_cast<bool>(f >> w.hwnd >> w.pid >> w.start >> w.tid >> w.style >> w.ex_style >> visible >>
                                   w.rect.left >> w.rect.top >> w.rect.right >> w.rect.bottom >> cls >> title);
            // Decoded only once all the fields were read; if either name fails, the whole record
            // is refused rather than this window alone.
            auto c = ok ? unhex(cls) : std::nullopt;
            auto t = ok ? unhex(title) : std::nullopt;
            if (!c || !t) return std::nullopt;
            w.visible = visible != 0;
            w.class_name = std::move(*c);
            w.title = std::move(*t);
            d.windows.push_back(std::move(w));
        } else if (key == "hook") {
            DeskHook h;
            ok = static_cast<bool>(f >> h.id >> h.type >> h.pid >> h.start >> h.tid);
            if (ok) d.hooks.push_back(h);
        } else {
            ok = false;
        }
        if (!ok) return std::nullopt;
    }
    return d;
}

// Drops what belongs to processes that have ended.
void prune(Desk& d) {
    // Remembers the answer for each process, so one with many windows and hooks is looked up once.
    std::map<DWORD, bool> alive;
    auto live = [&](DWORD pid, std::uint64_t start) {
        auto it = alive.find(pid);
        if (it == alive.end()) {
            const auto s = process_start(pid);
            // The system reuses process ids, so the start time must match too: a window saved for
            // process 500 started at 9000 is dropped if process 500 now shows 12000. A saved start
            // of 0 accepts whichever process has the id.
            it = alive.emplace(pid, s.has_value() && (start == 0 || *s == start)).first;
        }
        return it->second;
    };
    std::erase_if(d.windows, [&](const DeskWindow& w) { return !live(w.pid, w.start); });
    std::erase_if(d.hooks, [&](const DeskHook& h) { return !live(h.pid, h.start); });
    // Runs after the windows are pruned, so a foreground, mouse owner or tracked window that has
    // just been dropped is reset to 0, meaning none.
    auto present = [&](std::uint64_t h) { return h && d.find(h) != nullptr; };
    if (!present(d.foreground)) d.foreground = 0;
    if (!present(d.mouse_owner)) d.mouse_owner = 0;
    if (!present(d.tracked)) d.tracked = 0;
    // An attachment holds process and thread ids but no start time, so the test is just whether
    // both processes exist.
    std::erase_if(d.attached, [&](const auto& p) {
        return !process_start(p.first.pid).has_value() || !process_start(p.second.pid).has_value();
    });
}

// The desktop as the record holds it, without what belongs to processes that have ended. A
// damaged or oversized record starts the desktop afresh.
Desk load_text(const std::optional<std::string>& text) {
    if (!text) {
        OutputDebugStringA("desktop: the desktop record is too large; the desktop starts afresh\n");
        return Desk{};
    }
    // Empty means that nothing has been recorded yet, an ordinary start that needs no debug
    // message.
    if (text->empty()) return Desk{};
    auto d = parse(*text);
    if (!d) {
        OutputDebugStringA("desktop: the desktop record is damaged; the desktop starts afresh\n");
        return Desk{};
    }
    prune(*d);
    return std::move(*d);
}

}  // namespace

DWORD current_pid() { return static_cast<DWORD>(::getpid()); }

// The pointer leads into `windows`, so adding, erasing, raising or lowering a window makes it
// stale; copy the window or look it up again. Null when there is no such window.
DeskWindow* Desk::find(std::uint64_t hwnd) {
    for (auto& w : windows)
        if (w.hwnd == hwnd) return &w;
    return nullptr;
}

bool Desk::key_down(BYTE vk) const { return std::find(keys_down.begin(), keys_down.end(), vk) != keys_down.end(); }

void Desk::set_key(BYTE vk, bool down) {
    // Erasing first keeps a key in the list at most once, so repeated key-down events don't pile
    // up and one key-up clears it.
    std::erase(keys_down, vk);
    if (down) keys_down.push_back(vk);
}

// `windows` runs from top to bottom with the topmost band in front, and raise and lower both keep
// it so. With T topmost and the order T, A, B, raising B gives T, B, A.
void Desk::raise(std::uint64_t hwnd) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const DeskWindow& w) { return w.hwnd == hwnd; });
    if (it == windows.end()) return;
    DeskWindow w = std::move(*it);
    // The erase comes before the search for the new place, because it invalidates iterators and
    // the window must not be found as its own neighbour.
    windows.erase(it);
    const bool topmost = (w.ex_style & WS_EX_TOPMOST) != 0;
    // Topmost windows go to the very top; others to the top of the band below the topmost ones.
    auto at = topmost ? windows.begin()
                      : std::find_if(windows.begin(), windows.end(),
                                     [](const DeskWindow& o) { return (o.ex_style & WS_EX_TOPMOST) == 0; });
    windows.insert(at, std::move(w));
}

// A topmost window sinks to the end of its own band and no further: with T1, T2, A, lowering T1
// gives T2, T1, A. Others go to the very bottom.
void Desk::lower(std::uint64_t hwnd) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const DeskWindow& w) { return w.hwnd == hwnd; });
    if (it == windows.end()) return;
    DeskWindow w = std::move(*it);
    windows.erase(it);
    const bool topmost = (w.ex_style & WS_EX_TOPMOST) != 0;
    auto at = topmost ? std::find_if(windows.begin(), windows.end(),
                                     [](const DeskWindow& o) { return (o.ex_style & WS_EX_TOPMOST) == 0; })
                      : windows.end();
    windows.insert(at, std::move(w));
}

// The list is searched from the top, so the first hit is the window seen at that point. Right and
// bottom edges are outside: a window from 0 to 100 contains x = 99 but not 100. Returns 0 over
// bare desktop.
std::uint64_t Desk::window_at(POINT pt) const {
    for (const auto& w : windows)
        if (w.visible && pt.x >= w.rect.left && pt.x < w.rect.right && pt.y >= w.rect.top && pt.y < w.rect.bottom)
            return w.hwnd;
    return 0;
}

void Desk::set_foreground(std::uint64_t hwnd, bool by_click) {
    // Permissions from AllowSetForegroundWindow last until the foreground changes; setting the
    // same window again keeps them.
    if (foreground != hwnd) allowed.clear();
    foreground = hwnd;
    // Not saved in the record: update_desk reads it from this same Desk after the change, to tell
    // whether a click caused the activation.
    click_activation = by_click;
    if (hwnd) raise(hwnd);
}

namespace {

std::vector<DeskWindow> thread_windows(const Desk& d, const DeskWindow& of) {
    std::vector<DeskWindow> out;
    // A default DeskWindow stands for "no window" and gives an empty list.
    if (of.hwnd)
        for (const auto& w : d.windows)
            if (w.pid == of.pid && w.tid == of.tid) out.push_back(w);
    return out;
}

}  // namespace

// Every change to the desktop made here goes through this one path: load and prune the record,
// apply `change`, write it all back, and announce the activation if the foreground window differs.
// `change` sees the current state, so checks and edits made in it act as one step.
void update_desk(const std::function<void(Desk&)>& change) {
    std::optional<Activation> moved;
    update_record(kRecord, [&](std::string& text) {
        Desk d = load_text(text);
        DeskWindow from;
        // Copied, not pointed to, since `change` may move or remove the window. Pruning has
        // already run, so a foreground window whose process has ended counts as none.
        if (DeskWindow* f = d.foreground ? d.find(d.foreground) : nullptr) from = *f;
        // Taken before the change, as the windows of the old foreground thread may be gone after
        // it.
        const std::vector<DeskWindow> from_thread = thread_windows(d, from);
        change(d);
        // Written before the foreground is compared, so the early return below skips the
        // announcement and not the save.
        text = serialise(d);
        if (d.foreground == from.hwnd) return;
        moved.emplace();
        moved->from = from;
        moved->from_thread = from_thread;
        // Stays a default window when the foreground is now 0 or names no window, so the
        // announcement then has no new window.
        if (DeskWindow* t = d.foreground ? d.find(d.foreground) : nullptr) moved->to = *t;
        moved->to_thread = thread_windows(d, moved->to);
        moved->click = d.click_activation;
    });
    // Announced after update_record has returned, so the code this reaches does not run in the
    // middle of a change to the record.
    if (moved) announce_activation(*moved);
}

// Pruning affects this copy alone; dead entries leave the stored record at the next update_desk.
Desk read_desk() { return load_text(read_record(kRecord)); }

std::uint64_t own_process_start() { return own_process_start_time(); }

// Any one rule is enough: there is no foreground window; the caller's process owns it; the calling
// thread is attached to its owner, in either direction; the process, or any process, was given
// permission; or the process had the last input.
bool may_set_foreground(const Desk& desk, DWORD pid, DWORD tid) {
    // find is not const, but nothing is changed through this reference.
    Desk& d = const_cast<Desk&>(desk);
    const DeskWindow* fg = desk.foreground ? d.find(desk.foreground) : nullptr;
    if (!fg) return true;                                     // 1
    if (fg->pid == pid) return true;                          // 2
    const ThreadRef me{pid, tid}, owner{fg->pid, fg->tid};
    for (const auto& [a, b] : desk.attached)                  // 3
        if ((a == me && b == owner) || (a == owner && b == me)) return true;
    for (DWORD p : desk.allowed)                              // 4
        if (p == pid || p == ASFW_ANY) return true;
    return desk.last_input_pid == pid;                        // 5
}

}  // namespace win32::ui::detail

namespace win32::ui {

using namespace detail;

// A snapshot in z-order, topmost first, that does not follow later changes.
std::vector<WindowInfo> windows() {
    const Desk d = read_desk();
    std::vector<WindowInfo> out;
    for (const auto& w : d.windows)
        out.push_back({to_hwnd(w.hwnd), w.pid, w.tid, w.class_name, w.title, w.rect, w.style, w.ex_style, w.visible,
                       w.hwnd == d.foreground});
    return out;
}

// Takes a handle value or a class name. Base 0 accepts both forms of a number, so "0x10010" and
// "65552" name the same window. A number that matches no handle is still tried as a class name,
// and of several windows of a class the topmost wins.
std::optional<WindowInfo> find_window(std::u16string_view name) {
    const std::string text = utf16_to_utf8(name);
    std::uint64_t value = 0;
    bool numeric = !text.empty();
    try {
        std::size_t used = 0;
        value = std::stoull(text, &used, 0);
        // The whole text has to be a number: "12ab" stops after two characters and is treated as a
        // class name.
        numeric = used == text.size();
    } catch (...) {
        // stoull throws when there are no digits and when the value is too large; both just mean
        // that this is not a handle.
        numeric = false;
    }
    const auto all = windows();
    if (numeric)
        for (const auto& w : all)
            if (handle_value(w.hwnd) == value) return w;
    for (const auto& w : all)
        if (equals_ignore_case(w.class_name, name)) return w;
    return std::nullopt;
}

Display display() { return read_desk().display; }

bool set_display(const Display& display) {
    const RECT& wa = display.work_area;
    // The work area must be non-empty and lie inside the display: for 1920 by 1080, a right edge
    // of 1920 passes and 1921 does not. Sizes up to and including 16384 are accepted.
    if (display.width <= 0 || display.height <= 0 || display.width > 16384 || display.height > 16384 || wa.left < 0 ||
        wa.top < 0 || wa.right > display.width || wa.bottom > display.height || wa.left >= wa.right ||
        wa.top >= wa.bottom) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    update_desk([&](Desk& d) { d.display = display; });
    return true;
}

}  // namespace win32::ui

using namespace win32::ui::detail;

// There is one monitor, so the virtual screen is the screen itself with its origin at 0, 0. An
// index not listed gives 0 and sets no error.
int WINAPI GetSystemMetrics(int nIndex) {
    const auto disp = read_desk().display;
    switch (nIndex) {
    case SM_CXSCREEN:
    case SM_CXVIRTUALSCREEN: return disp.width;
    case SM_CYSCREEN:
    case SM_CYVIRTUALSCREEN: return disp.height;
    case SM_XVIRTUALSCREEN:
    case SM_YVIRTUALSCREEN: return 0;
    case SM_CMONITORS: return 1;
    default: return 0;
    }
}

BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT, PVOID pvParam, UINT) {
    if (uiAction != SPI_GETWORKAREA) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!pvParam) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    *static_cast<RECT*>(pvParam) = read_desk().display.work_area;
    return TRUE;
}

BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
    if (!lpPoint) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    *lpPoint = read_desk().cursor;
    return TRUE;
}

BOOL WINAPI SetCursorPos(int X, int Y) {
    update_desk([&](Desk& d) {
        // The last valid position is one less than the size: on a display 1920 wide, X = 5000
        // becomes 1919 and -3 becomes 0. set_display refuses sizes below 1, which would put the
        // upper bound under the lower.
        d.cursor.x = std::clamp<LONG>(X, 0, d.display.width - 1);
        d.cursor.y = std::clamp<LONG>(Y, 0, d.display.height - 1);
    });
    return TRUE;
}

HWND WINAPI GetDesktopWindow() { return to_hwnd(0x10000); }

HWND WINAPI GetForegroundWindow() { return to_hwnd(read_desk().foreground); }

HWND WINAPI GetTopWindow(HWND hWnd) {
    // Null and the desktop window both ask for the top of the whole desktop; another handle asks
    // for children, so the answer is null without an error.
    if (hWnd && hWnd != GetDesktopWindow()) return nullptr;  // no child windows here
    const Desk d = read_desk();
    return d.windows.empty() ? nullptr : to_hwnd(d.windows.front().hwnd);
}

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd) {
    Desk d = read_desk();
    auto it = std::find_if(d.windows.begin(), d.windows.end(),
                           [&](const DeskWindow& w) { return w.hwnd == handle_value(hWnd); });
    if (it == d.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // The list runs from top to bottom, so GW_HWNDNEXT is the window just below and GW_HWNDPREV
    // the one just above. Running off either end gives null but leaves the last error alone,
    // unlike an unknown window.
    switch (uCmd) {
    case GW_HWNDFIRST: return to_hwnd(d.windows.front().hwnd);
    case GW_HWNDLAST: return to_hwnd(d.windows.back().hwnd);
    case GW_HWNDNEXT: return std::next(it) == d.windows.end() ? nullptr : to_hwnd(std::next(it)->hwnd);
    case GW_HWNDPREV: return it == d.windows.begin() ? nullptr : to_hwnd(std::prev(it)->hwnd);
    default: return nullptr;
    }
}

HWND WINAPI WindowFromPoint(POINT Point) { return to_hwnd(read_desk().window_at(Point)); }

BOOL WINAPI AllowSetForegroundWindow(DWORD dwProcessId) {
    BOOL ok = FALSE;
    const DWORD tid = GetCurrentThreadId();
    update_desk([&](Desk& d) {
        // Only a caller that could take the foreground itself may pass the right on. The check and
        // the grant share one update, so the foreground can't change between them.
        if (!may_set_foreground(d, current_pid(), tid)) return;
        d.allowed.push_back(dwProcessId);
        ok = TRUE;
    });
    if (!ok) SetLastError(ERROR_ACCESS_DENIED);
    return ok;
}

namespace {

// A thread named by id: the caller's, the foreground window's, one the caller is attached to,
// or the owner of a window of the desktop (thread ids are per process here, so the caller's own threads and the
// foreground thread are looked at first, in the order the caller prefers).
std::optional<ThreadRef> resolve_thread(Desk& d, DWORD tid, bool prefer_foreground) {
    // Each process numbers its threads from 0x1004, so the same id may exist in several of them.
    // The order of the searches below decides which is meant.
    const ThreadRef self{current_pid(), GetCurrentThreadId()};
    const DeskWindow* fg = d.foreground ? d.find(d.foreground) : nullptr;
    auto foreground = [&]() -> std::optional<ThreadRef> {
        if (fg && fg->tid == tid) return ThreadRef{fg->pid, fg->tid};
        return std::nullopt;
    };
    if (prefer_foreground) {
        // An existing attachment comes first, so that detaching finds the same partner even after
        // the foreground has moved to another process.
        for (const auto& [a, b] : d.attached) {  // a thread this one is attached to
            if (a == self && b.tid == tid) return b;
            if (b == self && a.tid == tid) return a;
        }
        if (auto f = foreground()) return f;
    }
    if (tid == self.tid) return self;
    if (auto f = foreground()) return f;
    // Reached for another thread of this process, known by having a queue even if it owns no
    // window.
    if (queue_of(tid)) return ThreadRef{self.pid, tid};
    // Last resort, where the topmost window with a matching thread id decides the process.
    for (const auto& w : d.windows)
        if (w.tid == tid) return ThreadRef{w.pid, w.tid};
    return std::nullopt;
}

}  // namespace

BOOL WINAPI AttachThreadInput(DWORD idAttach, DWORD idAttachTo, BOOL fAttach) {
    BOOL ok = FALSE;
    update_desk([&](Desk& d) {
        // The two ids are resolved with different preferences. If the caller and another process's
        // foreground thread both have id 0x1004 and nothing is attached yet, the first becomes the
        // foreground thread and the second the caller, so the pair still differs.
        auto a = resolve_thread(d, idAttach, true);
        auto b = resolve_thread(d, idAttachTo, false);
        if (!a || !b || *a == *b) return;
        // The pair is removed in either direction first, so attaching twice leaves one entry and
        // detaching works whichever way round the ids are given. Detaching a pair that was not
        // attached succeeds too.
        std::erase_if(d.attached, [&](const auto& p) {
            return (p.first == *a && p.second == *b) || (p.first == *b && p.second == *a);
        });
        if (fAttach) d.attached.emplace_back(*a, *b);
        ok = TRUE;
    });
    if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
    return ok;
}
