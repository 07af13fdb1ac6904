// Window classes and windows of this process, and their places on the desktop.
#include <algorithm>

#include "ui_internal.h"
#include "win32/error.h"
#include "win32/unicode.h"

namespace win32::ui::detail {
namespace {

// One mutex covers every map here. A class is stored under its lower-case name, and an atom maps
// to that name, not to the class, so a lookup by atom takes two steps and unregistering has to
// clear both maps.
struct Tables {
    // Also guards the changing fields of each Window, such as rect, title and visible. It is not
    // recursive, so code holding it must not call local_window, find_class or invalidate, which
    // take it themselves.
    std::mutex lock;  // window_lock()
    std::map<std::uint64_t, std::shared_ptr<Window>> windows;
    std::map<std::u16string, std::shared_ptr<WndClass>> classes;  // by lower-case name
    std::map<ATOM, std::u16string> atoms;
    // The first class gets atom 0xC000. It fits in 16 bits, so a caller can pass it in place of a
    // name and IS_INTRESOURCE in find_class will recognise it.
    ATOM next_atom = 0xC000;
};

// Created on first use and deliberately never deleted, so the lock and maps stay usable while
// static destructors run at process exit.
Tables& tables() {
    static auto* t = new Tables;
    return *t;
}

// Accepts a class name in any letter case or an atom from RegisterClassExW, and returns null for
// an unknown one. The shared pointer keeps the class alive after the lock is released, even if it
// is unregistered meanwhile.
std::shared_ptr<WndClass> find_class(LPCWSTR name) {
    auto& t = tables();
    std::lock_guard lock(t.lock);
    std::u16string key;
    if (IS_INTRESOURCE(name)) {
        auto it = t.atoms.find(static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name)));
        if (it == t.atoms.end()) return nullptr;
        key = it->second;
    } else {
        key = to_lower(wide_view(name));
    }
    auto it = t.classes.find(key);
    return it == t.classes.end() ? nullptr : it->second;
}

// Copies only the state that can change, not the handle, process, thread or class name. The caller
// holds the window lock once other threads can reach the window; CreateWindowExW calls it earlier
// than that.
void mirror(const Window& w, DeskWindow& d) {
    d.style = w.style;
    d.ex_style = w.ex_style;
    d.visible = w.visible;
    d.rect = w.rect;
    d.title = w.title;
}

// Writes the window's public state to the desktop (the window lock not held).
void publish_state(const std::shared_ptr<Window>& w, const std::function<void(Desk&, DeskWindow&)>& also = {}) {
    // The state is copied under the window lock and written after its release, so the two are not
    // held together. The optional callback runs in the same desktop update, after the new state is
    // in place, and is skipped when the desktop has no record of the window.
    DeskWindow copy;
    {
        std::lock_guard lock(window_lock());
        mirror(*w, copy);
    }
    update_desk([&](Desk& d) {
        DeskWindow* dw = d.find(handle_value(w->hwnd));
        if (!dw) return;
        const std::uint64_t h = dw->hwnd;
        // mirror left these identity fields at their defaults in the copy, so they are carried
        // over before the whole record is overwritten.
        copy.hwnd = dw->hwnd;
        copy.pid = dw->pid;
        copy.start = dw->start;
        copy.tid = dw->tid;
        copy.class_name = dw->class_name;
        *dw = copy;
        if (also) {
            if (DeskWindow* again = d.find(h)) also(d, *again);
        }
    });
}

// Only marks the window and wakes its queue; no painting happens here. A destroyed window is left
// alone.
void invalidate(const std::shared_ptr<Window>& w, bool erase) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard lock(window_lock());
        if (w->destroyed) return;
        w->invalid = true;
        // An erase request sticks: a later call with false does not cancel an earlier true.
        w->erase = w->erase || erase;
        // The window does not own its queue, so the queue may already be gone and this can yield
        // null.
        q = w->queue.lock();
    }
    if (q) q->wake();
}

// Activates the window when the rule allows; true when it is the foreground window after.
bool activate(HWND hwnd, DWORD tid) {
    bool ok = false;
    update_desk([&](Desk& d) {
        if (!d.find(handle_value(hwnd))) return;
        // A window that is already in the foreground succeeds without asking may_set_foreground.
        if (d.foreground == handle_value(hwnd) || may_set_foreground(d, current_pid(), tid)) {
            d.set_foreground(handle_value(hwnd));
            ok = true;
        }
    });
    return ok;
}

// Finds windows of this process only. Callers that change a window therefore fail with
// ERROR_INVALID_WINDOW_HANDLE on another process's window, even though IsWindow reports it as
// existing.
std::shared_ptr<Window> window_or_fail(HWND hwnd) {
    auto w = local_window(hwnd);
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// The desktop's record of a window of any process.
std::optional<DeskWindow> desk_window(HWND hwnd) {
    Desk d = read_desk();
    // The pointer leads into the local Desk, so the record is copied out before that goes away.
    if (DeskWindow* w = d.find(handle_value(hwnd))) return *w;
    return std::nullopt;
}

// Removes a window from this process and the desktop without calling its procedure.
void forget(const std::shared_ptr<Window>& w) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard lock(window_lock());
        // The flag is for code that still holds a shared pointer to the window; erasing the table
        // entry stops new lookups by handle.
        w->destroyed = true;
        w->visible = false;
        tables().windows.erase(handle_value(w->hwnd));
        q = w->queue.lock();
    }
    // Balances the increment in CreateWindowExW; UnregisterClassW refuses while this count is
    // above zero.
    if (w->cls) --w->cls->windows;
    if (q) {
        q->remove_window(w->hwnd);
        q->drop_window_timers(w->hwnd);
    }
    update_desk([&](Desk& d) {
        const std::uint64_t h = handle_value(w->hwnd);
        std::erase_if(d.windows, [&](const DeskWindow& dw) { return dw.hwnd == h; });
        // The desktop refers to windows by handle, so each role this window held is cleared, or it
        // would keep naming a window that no longer exists.
        if (d.foreground == h) d.set_foreground(0);
        if (d.mouse_owner == h) d.mouse_owner = 0;
        if (d.tracked == h) d.tracked = 0;
    });
}

}  // namespace

std::mutex& window_lock() { return tables().lock; }

std::shared_ptr<Window> local_window(HWND hwnd) {
    auto& t = tables();
    std::lock_guard lock(t.lock);
    auto it = t.windows.find(handle_value(hwnd));
    return it == t.windows.end() ? nullptr : it->second;
}

// Returns a snapshot, so callers can loop without the lock. InvalidateRect depends on this,
// because invalidate takes the lock for each window.
std::vector<std::shared_ptr<Window>> local_windows() {
    auto& t = tables();
    std::lock_guard lock(t.lock);
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& [h, w] : t.windows) out.push_back(w);
    return out;
}

void forget_window(const std::shared_ptr<Window>& w) { forget(w); }

}  // namespace win32::ui::detail

using namespace win32;
using namespace win32::ui::detail;

// Validates the description, then stores the class and its atom together. Returns 0 on failure.
ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* c) {
    if (!c || c->cbSize != sizeof(WNDCLASSEXW) || !c->lpfnWndProc || !c->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto cls = std::make_shared<WndClass>();
    // An atom is not accepted as the name of a new class: it turns into an empty name, which the
    // next check rejects. Valid names have 1 to 256 units.
    cls->name = IS_INTRESOURCE(c->lpszClassName) ? std::u16string() : std::u16string(wide_view(c->lpszClassName));
    if (cls->name.empty() || cls->name.size() > 256) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    cls->style = c->style;
    cls->proc = c->lpfnWndProc;
    cls->instance = c->hInstance;
    cls->cursor = c->hCursor;
    cls->background = c->hbrBackground;
    auto& t = tables();
    std::lock_guard lock(t.lock);
    const std::u16string key = to_lower(cls->name);
    // Checked under the same lock as the insert, so two threads cannot both register one name.
    // Case does not matter: "Viewer" and "VIEWER" share the key "viewer".
    if (t.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    t.classes[key] = cls;
    const ATOM atom = t.next_atom++;
    t.atoms[atom] = key;
    return atom;
}

ATOM WINAPI RegisterClassW(const WNDCLASSW* c) {
    if (!c) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Adds what the older structure lacks, the size in front and a null small icon at the end, so
    // that all checks stay in RegisterClassExW.
    WNDCLASSEXW ex{sizeof(WNDCLASSEXW), c->style, c->lpfnWndProc, c->cbClsExtra, c->cbWndExtra, c->hInstance,
                   c->hIcon, c->hCursor, c->hbrBackground, c->lpszMenuName, c->lpszClassName, nullptr};
    return RegisterClassExW(&ex);
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    auto cls = find_class(lpClassName);
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (cls->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    // Locked only now because find_class above takes the same lock.
    auto& t = tables();
    std::lock_guard lock(t.lock);
    const std::u16string key = to_lower(cls->name);
    t.classes.erase(key);
    // The class does not record its own atom, so the entry is found by its key.
    std::erase_if(t.atoms, [&](const auto& a) { return a.second == key; });
    return TRUE;
}

// The desktop record comes first because it supplies the handle, then the table entry and the
// queue. Only then are the creation messages sent, so the procedure can already use the handle.
// The window is shown last, once both messages have succeeded.
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                            int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
    auto cls = lpClassName ? find_class(lpClassName) : nullptr;
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // A default X overrides Y as well: CW_USEDEFAULT with Y = 50 still gives 0, 0. A default width
    // replaces the height in the same way.
    if (X == CW_USEDEFAULT) X = Y = 0;
    if (nWidth == CW_USEDEFAULT) {
        nWidth = 640;
        nHeight = 480;
    }
    if (nWidth < 0 || nHeight < 0 || nWidth > 16384 || nHeight > 16384) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string title = lpWindowName ? std::u16string(wide_view_bounded(lpWindowName, 4096)) : u"";
    auto queue = current_queue();
    ensure_published();

    auto w = std::make_shared<Window>();
    w->tid = GetCurrentThreadId();
    w->queue = queue;
    w->cls = cls;
    // Copied from the class, so SetWindowLongPtrW can replace the procedure of one window without
    // touching others of that class.
    w->proc = cls->proc;
    // Visibility is held back until creation succeeds. ShowWindow at the end sets the bit again.
    w->style = dwStyle & ~static_cast<DWORD>(WS_VISIBLE);
    w->ex_style = dwExStyle;
    // The right and bottom edges are exclusive: position 10, 20 with size 640 by 480 gives 10, 20,
    // 650, 500.
    w->rect = {X, Y, X + nWidth, Y + nHeight};
    w->title = title;
    update_desk([&](Desk& d) {
        DeskWindow dw;
        // The counter lives in the desktop rather than in this process, so windows of different
        // processes draw from one sequence, in steps of 4.
        dw.hwnd = d.next_handle;
        d.next_handle += 4;
        dw.pid = current_pid();
        dw.start = own_process_start();
        dw.tid = w->tid;
        dw.class_name = cls->name;
        mirror(*w, dw);
        d.windows.push_back(dw);
        d.raise(dw.hwnd);
        w->hwnd = to_hwnd(dw.hwnd);
    });
    {
        // The table is keyed by handle, so the window can be entered only after the desktop update
        // has assigned one.
        std::lock_guard lock(window_lock());
        fit_surface(*w);
        tables().windows[handle_value(w->hwnd)] = w;
    }
    ++cls->windows;
    queue->add_window(w);

    // Lives on this stack frame, so a window procedure may use the pointer only while handling the
    // two messages.
    CREATESTRUCTW cs{lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle),
                     lpWindowName, lpClassName, dwExStyle};
    // A zero result from WM_NCCREATE or -1 from WM_CREATE cancels the creation. WM_CREATE is not
    // sent when WM_NCCREATE fails.
    if (!call_window(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) ||
        call_window(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        // The procedure may have destroyed the window itself while handling a message, so it is
        // looked up again. The error is set afterwards because DestroyWindow can change it.
        if (local_window(w->hwnd)) DestroyWindow(w->hwnd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwStyle & WS_VISIBLE) ShowWindow(w->hwnd, SW_SHOW);
    return w->hwnd;
}

// Works only on the thread that created the window. The window stays in the table until both
// messages have been handled, so the procedure can still read its user data and release what it
// holds.
BOOL WINAPI DestroyWindow(HWND hWnd) {
    auto w = window_or_fail(hWnd);
    if (!w) return FALSE;
    if (w->tid != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        std::lock_guard lock(window_lock());
        // A nested call, for example from the WM_DESTROY handler, ends here and the messages are
        // not sent twice.
        if (w->destroyed) return TRUE;
        w->destroyed = true;  // no further paints or timers; its procedure still gets the two below
    }
    w->proc ? w->proc(hWnd, WM_DESTROY, 0, 0) : 0;
    w->proc ? w->proc(hWnd, WM_NCDESTROY, 0, 0) : 0;
    forget(w);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
    if (!hWnd) return FALSE;
    if (local_window(hWnd)) return TRUE;
    return desk_window(hWnd).has_value();
}

// Returns whether the window was visible before, not whether the call worked, so FALSE can also
// mean it was hidden.
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    auto w = window_or_fail(hWnd);
    if (!w) return FALSE;
    bool was_visible;
    // SW_MINIMIZE takes the same path as SW_HIDE.
    const bool show = nCmdShow != SW_HIDE && nCmdShow != SW_MINIMIZE;
    const bool activates = show && nCmdShow != SW_SHOWNOACTIVATE && nCmdShow != SW_SHOWNA &&
                           nCmdShow != SW_SHOWMINNOACTIVE && !(w->ex_style & WS_EX_NOACTIVATE);
    {
        std::lock_guard lock(window_lock());
        was_visible = w->visible;
        w->visible = show;
        if (show) w->style |= WS_VISIBLE;
        else w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    }
    publish_state(w, [&](Desk& d, DeskWindow& dw) {
        // Hiding the foreground window leaves no window in the foreground; no successor is picked.
        if (!show && d.foreground == dw.hwnd) d.set_foreground(0);
        // Only a change from hidden to visible raises the window and requests a repaint. Showing a
        // visible window again does neither here, though it may still activate it.
        if (show && !was_visible) d.raise(dw.hwnd);
    });
    if (show && !was_visible) invalidate(w, true);
    if (activates) activate(hWnd, GetCurrentThreadId());
    return was_visible ? TRUE : FALSE;
}

// Changes the local window under the lock, then publishes it and reorders the desktop list, then
// repaints and activates if needed. Each SWP_NO flag leaves its part as it was.
BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
    auto w = window_or_fail(hWnd);
    if (!w) return FALSE;
    if (!(uFlags & SWP_NOSIZE) && (cx < 0 || cy < 0 || cx > 16384 || cy > 16384)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool resized = false, shown = false;
    {
        std::lock_guard lock(window_lock());
        RECT r = w->rect;
        if (!(uFlags & SWP_NOMOVE)) {
            // A move keeps the size: 10, 20, 110, 70 moved to 0, 0 becomes 0, 0, 100, 50.
            r = {X, Y, X + (r.right - r.left), Y + (r.bottom - r.top)};
        }
        if (!(uFlags & SWP_NOSIZE)) {
            // Compared before the edges change. Passing the current size does not count as a
            // resize, so it neither refits the surface nor causes a repaint.
            resized = cx != r.right - r.left || cy != r.bottom - r.top;
            r.right = r.left + cx;
            r.bottom = r.top + cy;
        }
        w->rect = r;
        if (!(uFlags & SWP_NOZORDER)) {
            if (hWndInsertAfter == HWND_TOPMOST) w->ex_style |= WS_EX_TOPMOST;
            if (hWndInsertAfter == HWND_NOTOPMOST) w->ex_style &= ~static_cast<DWORD>(WS_EX_TOPMOST);
        }
        if ((uFlags & SWP_SHOWWINDOW) && !w->visible) {
            w->visible = shown = true;
            w->style |= WS_VISIBLE;
        }
        // Handled after SWP_SHOWWINDOW, so the window ends up hidden when both flags are given.
        if (uFlags & SWP_HIDEWINDOW) {
            w->visible = false;
            w->style &= ~static_cast<DWORD>(WS_VISIBLE);
        }
        // Has to follow the assignment of rect, since the window is all that fit_surface receives.
        if (resized) fit_surface(*w);
    }
    publish_state(w, [&](Desk& d, DeskWindow& dw) {
        const std::uint64_t h = dw.hwnd;
        if (!(uFlags & SWP_NOZORDER)) {
            if (hWndInsertAfter == HWND_BOTTOM) {
                d.lower(h);
            } else if (hWndInsertAfter == HWND_TOP || hWndInsertAfter == HWND_TOPMOST ||
                       hWndInsertAfter == HWND_NOTOPMOST) {
                d.raise(h);
            } else if (DeskWindow* after = d.find(handle_value(hWndInsertAfter))) {
                // Erasing from the list can shift or invalidate records, so the target is
                // remembered by handle and searched for again. With the list a, b, h and target a,
                // the result is a, h, b.
                const std::uint64_t a = after->hwnd;
                auto it = std::find_if(d.windows.begin(), d.windows.end(), [&](auto& x) { return x.hwnd == h; });
                DeskWindow moved = *it;
                d.windows.erase(it);
                auto at = std::find_if(d.windows.begin(), d.windows.end(), [&](auto& x) { return x.hwnd == a; });
                d.windows.insert(std::next(at), moved);
            }
        } else if (shown) {
            // A window that has just become visible is raised even when the caller asked to keep
            // the order.
            d.raise(h);
        }
        if ((uFlags & SWP_HIDEWINDOW) && d.foreground == h) d.set_foreground(0);
    });
    // A plain move asks for no repaint, because the size and content stay the same.
    if (resized || shown) invalidate(w, true);
    if (!(uFlags & SWP_NOACTIVATE) && IsWindowVisible(hWnd) && !(w->ex_style & WS_EX_NOACTIVATE))
        activate(hWnd, GetCurrentThreadId());
    return TRUE;
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint) {
    // The null insert-after handle has no effect, because SWP_NOZORDER skips the ordering.
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight,
                        SWP_NOZORDER | SWP_NOACTIVATE | (bRepaint ? 0u : static_cast<UINT>(SWP_NOREDRAW)));
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    // The local state is preferred because it changes before the desktop record does. The desktop
    // answers for windows of other processes.
    if (auto w = local_window(hWnd)) {
        std::lock_guard lock(window_lock());
        return w->visible ? TRUE : FALSE;
    }
    auto d = desk_window(hWnd);
    return d && d->visible ? TRUE : FALSE;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    if (!lpRect) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (auto w = local_window(hWnd)) {
        std::lock_guard lock(window_lock());
        *lpRect = w->rect;
        return TRUE;
    }
    auto d = desk_window(hWnd);
    if (!d) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *lpRect = d->rect;
    return TRUE;
}

// The client area is the whole window, with no border or caption taken off: 10, 20, 650, 500 gives
// 0, 0, 640, 480. ScreenToClient and ClientToScreen rely on the same rule.
BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    RECT r;
    if (!GetWindowRect(hWnd, &r)) return FALSE;
    *lpRect = {0, 0, r.right - r.left, r.bottom - r.top};
    return TRUE;
}

BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
    RECT r;
    if (!lpPoint || !GetWindowRect(hWnd, &r)) return FALSE;
    // With the left edge at 10, screen x 15 becomes client x 5. ClientToScreen is the exact
    // inverse.
    lpPoint->x -= r.left;
    lpPoint->y -= r.top;
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
    RECT r;
    if (!lpPoint || !GetWindowRect(hWnd, &r)) return FALSE;
    lpPoint->x += r.left;
    lpPoint->y += r.top;
    return TRUE;
}

// The rectangle is ignored and the whole window is marked. A null handle marks every window of
// this process.
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT*, BOOL bErase) {
    if (!hWnd) {
        for (const auto& w : local_windows()) invalidate(w, bErase != FALSE);
        return TRUE;
    }
    auto w = window_or_fail(hWnd);
    if (!w) return FALSE;
    invalidate(w, bErase != FALSE);
    return TRUE;
}

// Paints at once instead of waiting for the queue, and only if the window is visible and marked
// invalid.
BOOL WINAPI UpdateWindow(HWND hWnd) {
    auto w = window_or_fail(hWnd);
    if (!w) return FALSE;
    bool due;
    {
        std::lock_guard lock(window_lock());
        due = w->invalid && w->visible && !w->destroyed;
    }
    // Sent after the lock is released, because a paint handler may call functions here that take
    // it.
    if (due) send_local(w, WM_PAINT, 0, 0);
    return TRUE;
}

// Returns the first match in desktop order, across all processes. A null argument matches
// anything, and titles as well as class names are compared without regard to case.
HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    const Desk d = read_desk();
    for (const auto& w : d.windows) {
        if (lpClassName && !IS_INTRESOURCE(lpClassName) && !equals_ignore_case(w.class_name, wide_view(lpClassName)))
            continue;
        if (lpWindowName && !equals_ignore_case(w.title, wide_view(lpWindowName))) continue;
        return to_hwnd(w.hwnd);
    }
    // Finding nothing is not treated as an error, so any stale code is cleared.
    SetLastError(ERROR_SUCCESS);
    return nullptr;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    if (auto w = local_window(hWnd)) {
        if (lpdwProcessId) *lpdwProcessId = current_pid();
        return w->tid;
    }
    auto d = desk_window(hWnd);
    if (!d) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId) *lpdwProcessId = d->pid;
    return d->tid;
}

namespace {
// The limit includes the terminator: "Hello" with a limit of 4 writes "Hel" and returns 3. A null
// buffer or a limit below 1 writes nothing and returns 0.
int copy_text(std::u16string_view text, LPWSTR out, int max) {
    if (!out || max <= 0) return 0;
    const int n = std::min<int>(static_cast<int>(text.size()), max - 1);
    std::copy_n(text.data(), n, out);
    out[n] = 0;
    return n;
}
}  // namespace

int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    // The desktop record holds the name as it was registered, not the lower-case key, so the
    // original spelling is returned.
    auto d = desk_window(hWnd);
    if (!d) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return copy_text(d->class_name, lpClassName, nMaxCount);
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    if (auto w = local_window(hWnd)) {
        std::lock_guard lock(window_lock());
        // Copied while the lock is held, since SetWindowTextW may replace the string from another
        // thread.
        return copy_text(w->title, lpString, nMaxCount);
    }
    auto d = desk_window(hWnd);
    if (!d) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return copy_text(d->title, lpString, nMaxCount);
}

// A null string gives an empty title, and longer text is cut at 4096 units. The desktop copy is
// updated after the lock is released.
BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    auto w = window_or_fail(hWnd);
    if (!w) return FALSE;
    {
        std::lock_guard lock(window_lock());
        w->title = lpString ? std::u16string(wide_view_bounded(lpString, 4096)) : u"";
    }
    publish_state(w);
    return TRUE;
}

// A stored value of 0 looks the same as a failure.
LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    auto w = window_or_fail(hWnd);
    if (!w) return 0;
    std::lock_guard lock(window_lock());
    switch (nIndex) {
    case GWLP_USERDATA: return w->user_data;
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->ex_style);
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
}

// Returns the previous value, so a caller replacing the procedure can keep the old one and forward
// to it. Styles can be read through GetWindowLongPtrW but are not accepted here.
LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR value) {
    auto w = window_or_fail(hWnd);
    if (!w) return 0;
    LONG_PTR old = 0;
    {
        std::lock_guard lock(window_lock());
        switch (nIndex) {
        case GWLP_USERDATA: old = w->user_data; w->user_data = value; break;
        case GWLP_WNDPROC:
            old = reinterpret_cast<LONG_PTR>(w->proc);
            w->proc = reinterpret_cast<WNDPROC>(value);
            break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
        }
    }
    return old;
}

// Accepts a window of any process; activate then decides whether the calling thread may do this.
BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return activate(hWnd, GetCurrentThreadId()) ? TRUE : FALSE;
}
