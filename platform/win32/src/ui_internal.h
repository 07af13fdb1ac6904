// Internals of the windowing layer shared by its sources: the machine-wide desktop record, the
// process's windows and classes, the per-thread message queues, GDI objects and the transport
// to other processes' windows.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win32/clock.h"
#include "win32/thread.h"
#include "win32/ui.h"
#include "win32/wingdi.h"
#include "win32/winuser.h"

namespace win32::ui::detail {

inline std::uint64_t handle_value(const void* h) { return reinterpret_cast<std::uintptr_t>(h); }
inline HWND to_hwnd(std::uint64_t v) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v)); }

DWORD current_pid();
// This process's start time as the desktop records it.
std::uint64_t own_process_start();

// ---- The desktop record (desktop/state under the machine root) --------------------------------

struct DeskWindow {
    std::uint64_t hwnd = 0;
    DWORD pid = 0;
    std::uint64_t start = 0;  // the owner process's start time (tells a reused pid apart)
    DWORD tid = 0;
    DWORD style = 0;
    DWORD ex_style = 0;
    bool visible = false;
    RECT rect{};
    std::u16string class_name;
    std::u16string title;
};

struct DeskHook {
    std::uint64_t id = 0;
    int type = 0;
    DWORD pid = 0;
    std::uint64_t start = 0;
    DWORD tid = 0;
};

struct ThreadRef {
    DWORD pid = 0;
    DWORD tid = 0;
    bool operator==(const ThreadRef&) const = default;
};

struct Desk {
    std::uint64_t next_handle = 0x10004;
    Display display;
    POINT cursor{960, 540};
    std::vector<BYTE> keys_down;  // virtual keys held, mouse buttons included
    std::uint64_t foreground = 0;
    std::uint64_t mouse_owner = 0;    // the window the held buttons went down on
    std::uint64_t tracked = 0;        // TrackMouseEvent(TME_LEAVE) window
    DWORD last_input_pid = 0;
    std::vector<DWORD> allowed;       // AllowSetForegroundWindow since the last change
    std::vector<std::pair<ThreadRef, ThreadRef>> attached;  // AttachThreadInput pairs
    std::vector<DeskWindow> windows;  // top of the z-order first
    std::vector<DeskHook> hooks;      // newest first
    bool click_activation = false;    // not stored: the change activated a window by a click

    DeskWindow* find(std::uint64_t hwnd);
    bool key_down(BYTE vk) const;
    void set_key(BYTE vk, bool down);
    // Z-order place for a window: topmost windows above the others.
    void raise(std::uint64_t hwnd);
    void lower(std::uint64_t hwnd);
    // The visible window under a point, or 0.
    std::uint64_t window_at(POINT pt) const;
    void set_foreground(std::uint64_t hwnd, bool by_click = false);
};

// A move of the foreground between two windows (hwnd 0: none), as one desktop change made it.
struct Activation {
    DeskWindow from, to;
    std::vector<DeskWindow> from_thread, to_thread;  // the windows of each side's thread
    bool click = false;
};
// Tells the windows of an activation (ui_queue.cpp): WM_ACTIVATE, WM_ACTIVATEAPP when the
// active thread changes, WM_KILLFOCUS and WM_SETFOCUS. Windows of the calling thread get them
// at once; those of other threads and processes when their thread next takes its messages.
void announce_activation(const Activation& a);

// Runs `change` on the desktop under the machine-wide lock and stores the result. Windows and
// hooks of processes that have ended are dropped on the way. When the change moves the
// foreground, the windows concerned are told after the lock is released.
void update_desk(const std::function<void(Desk&)>& change);
// A consistent copy of the desktop.
Desk read_desk();

// Whether the calling thread may set the foreground window (the rule in win32/winuser.h).
bool may_set_foreground(const Desk& desk, DWORD pid, DWORD tid);

// ---- This process's windows, queues and hooks -------------------------------------------------

struct WndClass {
    std::u16string name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    std::atomic<int> windows{0};
};

class Queue;
struct GdiBitmap;

struct Window {
    HWND hwnd = nullptr;
    DWORD tid = 0;
    std::weak_ptr<Queue> queue;
    std::shared_ptr<WndClass> cls;

    // Under the process's window lock.
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD ex_style = 0;
    RECT rect{};
    bool visible = false;
    std::u16string title;
    LONG_PTR user_data = 0;
    bool invalid = false;
    bool erase = false;
    bool destroyed = false;
    bool painting = false;
    std::shared_ptr<GdiBitmap> surface;  // the window's 24-bit surface
    std::vector<PaintOp> ops;            // recorded during the current paint
    std::vector<PaintOp> last_ops;       // of the last completed paint
};

std::mutex& window_lock();
std::shared_ptr<Window> local_window(HWND hwnd);
std::vector<std::shared_ptr<Window>> local_windows();
// Takes a window off this process and the desktop without calling its procedure.
void forget_window(const std::shared_ptr<Window>& w);
// The screen point of the thread's last retrieved WM_LBUTTONDOWN.
POINT last_press_point();

// The answer to a sent message or a hook call; `done` runs once when it is answered.
struct Reply {
    std::mutex lock;
    clock::Condition answered;
    bool done = false;
    bool abandoned = false;  // the asker stopped waiting
    LRESULT result = 0;
    bool called_next = false;  // a hook passed the event on (CallNextHookEx)
    std::function<void()> on_done;
    void finish(LRESULT value, bool next = false);
};

struct Hook {
    std::uint64_t id = 0;
    int type = 0;
    HOOKPROC proc = nullptr;
    DWORD tid = 0;
    std::weak_ptr<Queue> queue;
    std::atomic<bool> removed{false};
};
std::shared_ptr<Hook> local_hook(std::uint64_t id);

// Hook event data as it crosses threads and processes.
struct HookEvent {
    WPARAM message = 0;
    KBDLLHOOKSTRUCT key{};
    MSLLHOOKSTRUCT mouse{};
};

struct Incoming {
    enum Kind { sent, hook, task } kind = sent;
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
    std::shared_ptr<Hook> hook_ref;
    HookEvent event;
    std::function<LRESULT()> run;  // a task: runs on the thread, its result answers
    std::shared_ptr<Reply> reply;
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT interval = 0;
    clock::Nanos due{};
    TIMERPROC proc = nullptr;
};

// One thread's message queue.
class Queue : public std::enable_shared_from_this<Queue> {
public:
    explicit Queue(DWORD tid);
    ~Queue();

    const DWORD tid;

    void post(const MSG& msg);
    void push_incoming(Incoming item);
    // Runs the messages sent to this thread (on this thread). True when it ran any.
    bool run_incoming();
    // Wakes the thread's wait.
    void wake();
    HANDLE event() const { return event_; }

    // The message retrieval of GetMessageW/PeekMessageW. Waits when `wait`; false when
    // nothing matched (PeekMessageW).
    bool next(MSG& out, HWND filter, UINT min, UINT max, bool remove, bool wait);

    void post_quit(int code);
    void add_window(const std::shared_ptr<Window>& w);
    void remove_window(HWND hwnd);

    UINT_PTR set_timer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc);
    bool kill_timer(HWND hwnd, UINT_PTR id);
    void drop_window_timers(HWND hwnd);
    // True when `proc` is the callback SetTimer registered for this window (or thread) and id.
    bool has_timer_proc(HWND hwnd, UINT_PTR id, TIMERPROC proc);

    // The thread ends: its windows and hooks go, waiting senders get 0.
    void shut_down();

private:
    bool take_posted(MSG& out, HWND filter, UINT min, UINT max, bool remove);

    std::mutex lock_;
    HANDLE event_;  // auto-reset: something arrived
    std::deque<MSG> posted_;
    std::deque<Incoming> incoming_;
    bool quit_ = false;
    int quit_code_ = 0;
    bool alive_ = true;
    std::vector<std::weak_ptr<Window>> windows_;
    std::vector<Timer> timers_;
    UINT_PTR next_timer_id_ = 1;
};

// The calling thread's queue (created on first use) and another thread's, by id.
std::shared_ptr<Queue> current_queue();
std::shared_ptr<Queue> queue_of(DWORD tid);
std::shared_ptr<Queue> queue_if_any();

// Calls a window's procedure (on its own thread).
LRESULT call_window(const std::shared_ptr<Window>& w, UINT msg, WPARAM wparam, LPARAM lparam);
// Posts to a window of this process; false when it names none.
bool post_local(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, POINT pt);
// Sends to a window of this process from any thread of it.
LRESULT send_local(const std::shared_ptr<Window>& w, UINT msg, WPARAM wparam, LPARAM lparam);
// The same, waiting until `deadline`: nullopt when the window did not answer by then.
std::optional<LRESULT> send_local_until(const std::shared_ptr<Window>& w, UINT msg, WPARAM wparam, LPARAM lparam,
                                        clock::Nanos deadline);
// Runs `task` on the window's thread (at once when that is the calling thread) and waits for
// its result as a send waits; 0 when the window's thread has gone.
LRESULT run_on_window_thread(const std::shared_ptr<Window>& w, std::function<LRESULT()> task);
// Waits on the calling thread until `reply` is answered (or until `deadline`), running the
// messages sent to this thread meanwhile. `extra` is a further handle that ends the wait.
bool wait_reply(Reply& reply, clock::Nanos deadline, HANDLE extra = nullptr);

// Calls one hook with an event on its own thread; nullopt when it did not answer in time.
struct HookAnswer {
    LRESULT result = 0;
    bool called_next = false;
};
HookAnswer run_hook_here(const std::shared_ptr<Hook>& hook, const HookEvent& event);
// CallNextHookEx was called by the hook running on this thread.
void note_called_next();
// The hooks of a thread that ends.
void drop_thread_hooks(DWORD tid);

// The process's windows device (created on first use) and calls on another process's windows.
void ensure_published();
bool remote_post(DWORD pid, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, POINT pt);
// nullopt when the window or its process is gone.
std::optional<LRESULT> remote_send(DWORD pid, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                                   DWORD timeout_ms = INFINITE);
// A message that runs as a sent one on the window's thread; the caller does not wait for it.
bool remote_notify(DWORD pid, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
std::optional<HookAnswer> remote_hook(DWORD pid, std::uint64_t hook, const HookEvent& event, DWORD timeout_ms);
std::optional<Surface> remote_surface(DWORD pid, HWND hwnd);

// Posts to any window of the desktop.
bool post_any(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, std::optional<POINT> pt = std::nullopt);

// ---- GDI ------------------------------------------------------------------------------------

struct GdiBitmap {
    LONG width = 0;
    LONG height = 0;
    std::vector<BYTE> rgb;  // top row first
    WORD resource = 0;
    int selected = 0;  // device contexts it is selected into
    void resize(LONG w, LONG h, COLORREF fill);
    void fill(const RECT& r, COLORREF color);
    COLORREF at(LONG x, LONG y) const;
};

Surface copy_surface(const GdiBitmap& bitmap);
// The window's surface after a move or resize (the window lock held).
void fit_surface(Window& w);
// Fills the window with its class brush (WM_ERASEBKGND).
void erase_background(const std::shared_ptr<Window>& w, HDC hdc);

// ---- Mouse drags --------------------------------------------------------------------------------
// The HTCAPTION move loop of DefWindowProcW.
void caption_drag(const std::shared_ptr<Window>& w);

}  // namespace win32::ui::detail
