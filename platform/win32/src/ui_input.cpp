// Input injection (SendInput) through the machine-wide low-level hook chain to the foreground
// window (keys) and the window under the cursor (mouse), mouse-leave tracking and cursors.
#include <algorithm>
#include <cmath>

#include "power_internal.h"
#include "ui_internal.h"
#include "win32/error.h"

namespace win32::ui::detail {
namespace {

// Turns injected keyboard and mouse input into window messages. SendInput hands each INPUT to
// key_event or mouse_event, which offer a HookEvent to run_chain and, unless a hook swallows it,
// update the shared desktop record and then post to a window. A hook is held twice: as a DeskHook
// in the machine-wide record, which orders the chain, and as a Hook in this process's table, which
// holds the procedure. GetAsyncKeyState reads the key state those updates write, and
// TrackMouseEvent arms the leave notice that mouse_message delivers.
struct HookTable {
    std::mutex lock;
    std::map<std::uint64_t, std::shared_ptr<Hook>> hooks;
};

HookTable& hook_table() {
    // Never deleted, so a thread that ends during static destruction can still drop its hooks.
    static auto* t = new HookTable;
    return *t;
}

void unregister_hooks(const std::vector<std::shared_ptr<Hook>>& gone) {
    if (gone.empty()) return;
    // Flagged before the desktop changes, so a run_chain already working from an older copy of the
    // chain skips these hooks.
    for (const auto& h : gone) h->removed = true;
    update_desk([&](Desk& d) {
        std::erase_if(d.hooks, [&](const DeskHook& dh) {
            return dh.pid == current_pid() &&
                   std::any_of(gone.begin(), gone.end(), [&](const auto& h) { return h->id == dh.id; });
        });
    });
}

bool is_alt(BYTE vk) { return vk == VK_MENU || vk == VK_LMENU || vk == VK_RMENU; }

// Runs the event through the chain; true when a hook swallowed it.
bool run_chain(int type, const HookEvent& event) {
    // Hooks run from a copied list, so one that is installed or removed meanwhile does not disturb
    // the loop.
    std::vector<DeskHook> chain;
    {
        const Desk d = read_desk();
        for (const auto& h : d.hooks)
            if (h.type == type) chain.push_back(h);
    }
    for (const auto& h : chain) {
        std::optional<HookAnswer> answer;
        if (h.pid == current_pid()) {
            auto hook = local_hook(h.id);
            if (!hook || hook->removed) continue;
            if (hook->tid == GetCurrentThreadId()) {
                answer = run_hook_here(hook, event);
            } else {
                auto q = hook->queue.lock();
                if (!q) continue;
                auto reply = std::make_shared<Reply>();
                // Held weakly, so a late answer does not keep the asking thread's queue alive.
                std::weak_ptr<Queue> me = current_queue();
                reply->on_done = [me] {
                    if (auto q = me.lock()) q->wake();
                };
                Incoming item;
                item.kind = Incoming::hook;
                item.hook_ref = hook;
                item.event = event;
                item.reply = reply;
                q->push_incoming(std::move(item));
                // The wait also runs messages sent to this thread, so other code can run here
                // before the answer arrives.
                if (wait_reply(*reply, clock::deadline_after(kHookTimeoutMs))) {
                    std::lock_guard l(reply->lock);
                    answer = HookAnswer{reply->result, reply->called_next};
                }
            }
        } else {
            answer = remote_hook(h.pid, h.id, event, kHookTimeoutMs);
        }
        if (!answer) continue;  // did not answer in time: skipped
        if (answer->result != 0) return true;
        // A hook that returns 0 without CallNextHookEx hides the event from older hooks, but the
        // event is still delivered.
        if (!answer->called_next) return false;
    }
    return false;
}

void key_event(const KEYBDINPUT& ki) {
    const BYTE vk = static_cast<BYTE>(ki.wVk);
    const bool up = (ki.dwFlags & KEYEVENTF_KEYUP) != 0;
    bool alt_before;
    {
        const Desk d = read_desk();
        alt_before = d.key_down(VK_MENU) || d.key_down(VK_LMENU) || d.key_down(VK_RMENU);
    }
    // For Alt itself this is the state after the event. Releasing Alt gives alt false but sys
    // true, hence WM_SYSKEYUP with the Alt bit clear.
    const bool alt = is_alt(vk) ? !up : alt_before;
    const bool sys = alt || is_alt(vk);
    const UINT msg = up ? (sys ? WM_SYSKEYUP : WM_KEYUP) : (sys ? WM_SYSKEYDOWN : WM_KEYDOWN);

    HookEvent event;
    event.message = msg;
    event.key.vkCode = vk;
    event.key.scanCode = ki.wScan;
    event.key.flags = LLKHF_INJECTED | (alt ? LLKHF_ALTDOWN : 0) | (up ? LLKHF_UP : 0) |
                      ((ki.dwFlags & KEYEVENTF_EXTENDEDKEY) ? LLKHF_EXTENDED : 0);
    event.key.time = ki.time ? ki.time : GetTickCount();
    event.key.dwExtraInfo = ki.dwExtraInfo;
    // Hooks run before the key state is recorded, so a swallowed key leaves no trace in it.
    if (run_chain(WH_KEYBOARD_LL, event)) return;

    std::uint64_t target = 0;
    bool was_down = false;
    POINT cursor{};
    update_desk([&](Desk& d) {
        // Read before set_key, otherwise a first press would look like a repeat.
        was_down = d.key_down(vk);
        d.set_key(vk, !up);
        if (is_alt(vk)) d.set_key(VK_MENU, !up);
        target = d.foreground;
        cursor = d.cursor;
        if (const DeskWindow* w = target ? d.find(target) : nullptr) d.last_input_pid = w->pid;
    });
    // With no foreground window the key state has still changed; only the message is dropped.
    if (!target) return;
    // Repeat count 1 in the low word, scan code in bits 16 to 23. Scan code 0x1E gives 0x001E0001
    // on a first press without Alt and 0xC01E0001 on release.
    LPARAM lparam = 1 | (static_cast<LPARAM>(ki.wScan & 0xFF) << 16);
    if (ki.dwFlags & KEYEVENTF_EXTENDEDKEY) lparam |= 1 << 24;
    if (alt) lparam |= 1 << 29;
    if (up) lparam |= (static_cast<LPARAM>(1) << 30) | (static_cast<LPARAM>(1) << 31);
    else if (was_down) lparam |= static_cast<LPARAM>(1) << 30;
    post_any(to_hwnd(target), msg, is_alt(vk) ? VK_MENU : vk, static_cast<LPARAM>(static_cast<DWORD>(lparam)), cursor);
}

// One mouse message: a move to `to`, or a button change at the cursor.
void mouse_message(UINT msg, std::optional<POINT> to, const MOUSEINPUT& mi) {
    HookEvent event;
    event.message = msg;
    // Hooks see the proposed point; the cursor itself moves only if they let the event through.
    event.mouse.pt = to ? *to : read_desk().cursor;
    event.mouse.flags = LLMHF_INJECTED;
    event.mouse.time = mi.time ? mi.time : GetTickCount();
    event.mouse.dwExtraInfo = mi.dwExtraInfo;
    if (run_chain(WH_MOUSE_LL, event)) return;

    std::uint64_t target = 0, left = 0;
    POINT cursor{};
    RECT rect{};
    WPARAM keys = 0;
    update_desk([&](Desk& d) {
        if (to) d.cursor = *to;
        if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP) d.set_key(VK_LBUTTON, msg == WM_LBUTTONDOWN);
        if (msg == WM_RBUTTONDOWN || msg == WM_RBUTTONUP) d.set_key(VK_RBUTTON, msg == WM_RBUTTONDOWN);
        cursor = d.cursor;
        const bool held_before = d.mouse_owner != 0;
        // While a button is held, messages keep going to the owner window, even when the cursor is
        // outside it.
        target = held_before ? d.mouse_owner : d.window_at(cursor);
        // Tracking is one-shot: it is cleared here, and the window must call TrackMouseEvent again
        // for another leave message.
        if (d.tracked && d.tracked != target) {
            left = d.tracked;
            d.tracked = 0;
        }
        if (const DeskWindow* w = target ? d.find(target) : nullptr) {
            rect = w->rect;
            if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) {
                d.last_input_pid = w->pid;
                if (!(w->ex_style & WS_EX_NOACTIVATE)) d.set_foreground(target, true);
            }
        }
        const bool held = d.key_down(VK_LBUTTON) || d.key_down(VK_RBUTTON);
        // Left down on A makes A the owner, and right down then left up keep it. The final right
        // up clears the owner but still goes to A, because target was chosen above.
        d.mouse_owner = held ? (held_before ? d.mouse_owner : target) : 0;
        // Taken after the button change, so a left press carries MK_LBUTTON and its release does
        // not.
        keys = (d.key_down(VK_LBUTTON) ? MK_LBUTTON : 0) | (d.key_down(VK_RBUTTON) ? MK_RBUTTON : 0);
    });
    if (left) post_any(to_hwnd(left), WM_MOUSELEAVE, 0, 0, cursor);
    // Coordinates are relative to the window's rect and may be negative during a drag: cursor x 90
    // with left 100 gives -10, stored as 0xFFF6.
    if (target)
        post_any(to_hwnd(target), msg, keys,
                 MAKELPARAM(static_cast<WORD>(cursor.x - rect.left), static_cast<WORD>(cursor.y - rect.top)), cursor);
}

void mouse_event(const MOUSEINPUT& mi) {
    // The move goes first, so buttons in the same input act at the new point. Each part is a
    // separate message with its own pass through the hooks.
    if (mi.dwFlags & MOUSEEVENTF_MOVE) {
        const Desk d = read_desk();
        POINT to = d.cursor;
        if (mi.dwFlags & MOUSEEVENTF_ABSOLUTE) {
            // Absolute input spans 0 to 65535. On a display 1920 wide, 32768 maps to 960, while
            // 65535 rounds to 1920 and is clamped to 1919 below.
            to.x = static_cast<LONG>(std::lround(static_cast<double>(mi.dx) * d.display.width / 65536.0));
            to.y = static_cast<LONG>(std::lround(static_cast<double>(mi.dy) * d.display.height / 65536.0));
        } else {
            to.x += mi.dx;
            to.y += mi.dy;
        }
        to.x = std::clamp<LONG>(to.x, 0, d.display.width - 1);
        to.y = std::clamp<LONG>(to.y, 0, d.display.height - 1);
        mouse_message(WM_MOUSEMOVE, to, mi);
    }
    if (mi.dwFlags & MOUSEEVENTF_LEFTDOWN) mouse_message(WM_LBUTTONDOWN, std::nullopt, mi);
    if (mi.dwFlags & MOUSEEVENTF_LEFTUP) mouse_message(WM_LBUTTONUP, std::nullopt, mi);
    if (mi.dwFlags & MOUSEEVENTF_RIGHTDOWN) mouse_message(WM_RBUTTONDOWN, std::nullopt, mi);
    if (mi.dwFlags & MOUSEEVENTF_RIGHTUP) mouse_message(WM_RBUTTONUP, std::nullopt, mi);
}

std::atomic<HCURSOR> g_cursor{nullptr};

}  // namespace

// The returned shared_ptr keeps the hook alive even if it is unhooked during its call; an unknown
// id gives null.
std::shared_ptr<Hook> local_hook(std::uint64_t id) {
    auto& t = hook_table();
    std::lock_guard lock(t.lock);
    auto it = t.hooks.find(id);
    return it == t.hooks.end() ? nullptr : it->second;
}

void drop_thread_hooks(DWORD tid) {
    std::vector<std::shared_ptr<Hook>> gone;
    {
        auto& t = hook_table();
        std::lock_guard lock(t.lock);
        for (auto it = t.hooks.begin(); it != t.hooks.end();) {
            if (it->second->tid == tid) {
                gone.push_back(it->second);
                it = t.hooks.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Called after the table lock is released, so that lock is not held while the desktop is
    // updated.
    unregister_hooks(gone);
}

}  // namespace win32::ui::detail

using namespace win32;
using namespace win32::ui::detail;

// Accepts only the two low-level types, and only for all threads. The procedure runs on the
// installing thread, through its queue when the event comes from elsewhere, so that thread must
// keep processing messages.
HHOOK WINAPI SetWindowsHookExW(int idHook, HOOKPROC lpfn, HINSTANCE, DWORD dwThreadId) {
    if (idHook != WH_KEYBOARD_LL && idHook != WH_MOUSE_LL) {
        SetLastError(ERROR_INVALID_HOOK_FILTER);
        return nullptr;
    }
    if (!lpfn || dwThreadId != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto hook = std::make_shared<Hook>();
    hook->type = idHook;
    hook->proc = lpfn;
    hook->tid = GetCurrentThreadId();
    hook->queue = current_queue();
    ensure_published();
    update_desk([&](Desk& d) {
        // Ids come from the machine-wide handle counter, so they differ between processes. The
        // table entry must wait for this id; until it exists, run_chain skips the hook.
        hook->id = d.next_handle;
        d.next_handle += 4;
        d.hooks.insert(d.hooks.begin(), DeskHook{hook->id, idHook, current_pid(), own_process_start(), hook->tid});
    });
    {
        auto& t = hook_table();
        std::lock_guard lock(t.lock);
        t.hooks[hook->id] = hook;
    }
    return reinterpret_cast<HHOOK>(static_cast<std::uintptr_t>(hook->id));
}

// Lookup and erase share one lock, so of two racing calls for a handle only one succeeds. Hooks of
// other processes are not found here.
BOOL WINAPI UnhookWindowsHookEx(HHOOK hhk) {
    std::shared_ptr<Hook> hook;
    {
        auto& t = hook_table();
        std::lock_guard lock(t.lock);
        auto it = t.hooks.find(handle_value(hhk));
        if (it != t.hooks.end()) {
            hook = it->second;
            t.hooks.erase(it);
        }
    }
    if (!hook) {
        SetLastError(ERROR_INVALID_HOOK_HANDLE);
        return FALSE;
    }
    unregister_hooks({hook});
    return TRUE;
}

// Calls no hook itself: it leaves a note, and run_chain moves on once the current hook returns.
// The 0 is therefore not an older hook's answer.
LRESULT WINAPI CallNextHookEx(HHOOK, int, WPARAM, LPARAM) {
    note_called_next();
    return 0;
}

// Stops at the first unsupported input and returns the count handled so far; earlier ones stay
// injected. With a Unicode key second of three, the result is 1. Swallowed events count as
// handled.
UINT WINAPI SendInput(UINT cInputs, LPINPUT pInputs, int cbSize) {
    if (!pInputs || cbSize != static_cast<int>(sizeof(INPUT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cInputs) win32::detail::wake_display_for_input();  // the wake rule of win32/power.h
    UINT done = 0;
    for (UINT i = 0; i < cInputs; ++i) {
        const INPUT& in = pInputs[i];
        if (in.type == INPUT_KEYBOARD) {
            if (in.ki.dwFlags & KEYEVENTF_UNICODE) {
                SetLastError(ERROR_NOT_SUPPORTED);
                return done;
            }
            key_event(in.ki);
        } else if (in.type == INPUT_MOUSE) {
            mouse_event(in.mi);
        } else {
            SetLastError(ERROR_NOT_SUPPORTED);
            return done;
        }
        ++done;
    }
    return done;
}

SHORT WINAPI GetAsyncKeyState(int vKey) {
    if (vKey < 0 || vKey > 255) return 0;
    // Only the high bit is reported, which makes the SHORT negative while the key is down.
    return read_desk().key_down(static_cast<BYTE>(vKey)) ? static_cast<SHORT>(0x8000) : 0;
}

SHORT WINAPI GetKeyState(int nVirtKey) { return GetAsyncKeyState(nVirtKey); }

BOOL WINAPI TrackMouseEvent(LPTRACKMOUSEEVENT t) {
    if (!t || t->cbSize != sizeof(TRACKMOUSEEVENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!(t->dwFlags & TME_LEAVE)) return TRUE;  // hover tracking is not kept
    if (!local_window(t->hwndTrack)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const std::uint64_t h = handle_value(t->hwndTrack);
    bool outside = false;
    update_desk([&](Desk& d) {
        if (t->dwFlags & TME_CANCEL) {
            // A cancel clears only this window's own request, since the desktop holds a single
            // tracked window.
            if (d.tracked == h) d.tracked = 0;
            return;
        }
        // The same choice of window as in mouse_message. If the mouse is already elsewhere,
        // nothing is armed and the leave message is posted at once.
        const std::uint64_t under = d.mouse_owner ? d.mouse_owner : d.window_at(d.cursor);
        outside = under != h;
        d.tracked = outside ? 0 : h;
    });
    if (outside) post_any(t->hwndTrack, WM_MOUSELEAVE, 0, 0);
    return TRUE;
}

HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
    const auto id = reinterpret_cast<ULONG_PTR>(lpCursorName);
    // Loads no resource: a predefined id maps to a fixed handle, so 32512 (0x7F00) gives 0x27F00
    // each time.
    if (!hInstance && IS_INTRESOURCE(lpCursorName) && id >= 32512 && id <= 32651)
        return reinterpret_cast<HCURSOR>(static_cast<ULONG_PTR>(0x20000 + id));
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

// The exchange stores the new cursor and returns the previous one in a single step; it is null
// before the first call.
HCURSOR WINAPI SetCursor(HCURSOR hCursor) { return g_cursor.exchange(hCursor); }

HCURSOR WINAPI GetCursor() { return g_cursor.load(); }
