// Message queues, one per thread: posting, sending across threads, retrieval in Windows' order,
// timers on the platform clock, and the default window procedure.
#include <algorithm>

#include "ui_internal.h"
#include "win32/error.h"
#include "win32/synch.h"

namespace win32::ui::detail {
namespace {

// Finds a thread's queue from its id. The entries are weak: ThreadState owns the queue, so the
// table does not keep it alive after its thread ends.
struct QueueTable {
    std::mutex lock;
    std::map<DWORD, std::weak_ptr<Queue>> queues;
};

// Allocated once and not destroyed, so a thread state torn down late in process exit can still
// erase its entry.
QueueTable& queue_table() {
    static auto* t = new QueueTable;
    return *t;
}

// Owns the calling thread's queue. Its destructor runs when the thread ends and shuts the queue
// down, which answers the senders still waiting on it.
struct ThreadState {
    std::shared_ptr<Queue> queue;
    POINT press{};  // the last WM_LBUTTONDOWN's screen point
    ~ThreadState() {
        if (queue) queue->shut_down();
    }
};
thread_local ThreadState t_state;
thread_local bool t_called_next = false;

bool in_range(UINT msg, UINT min, UINT max) { return (min == 0 && max == 0) || (msg >= min && msg <= max); }

// The filter value -1 selects messages without a window, null selects all of them, and another
// handle just its own.
bool matches(HWND msg_hwnd, HWND filter) {
    if (filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) return msg_hwnd == nullptr;
    return filter == nullptr || filter == msg_hwnd;
}

// Rounds up to whole milliseconds, so a wait does not end before the deadline and then spin with
// 0: 1,500,000 ns left gives (1,500,000 + 999,999) / 1,000,000 = 2. The cap of 0x7FFFFFFE keeps a
// distant deadline apart from INFINITE.
DWORD millis_until(clock::Nanos deadline) {
    if (deadline == clock::kInfinite) return INFINITE;
    const clock::Nanos now = clock::monotonic();
    if (deadline <= now) return 0;
    const auto ms = (deadline - now + std::chrono::milliseconds(1) - clock::Nanos(1)) / std::chrono::milliseconds(1);
    return static_cast<DWORD>(std::min<long long>(ms, 0x7FFFFFFE));
}

}  // namespace

// The first answer wins and later calls do nothing. on_done is moved out under the lock and called
// after it is released, because the callback may run code that takes locks of its own; moving it
// also drops what it captured once it has run.
void Reply::finish(LRESULT value, bool next) {
    std::function<void()> fn;
    {
        std::lock_guard l(lock);
        if (done) return;
        done = true;
        result = value;
        called_next = next;
        fn = std::move(on_done);
    }
    answered.notify_all();
    if (fn) fn();
}

// The event is auto-reset and starts unsignalled: a SetEvent made while nobody waits is kept for
// the next wait.
Queue::Queue(DWORD tid) : tid(tid), event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Queue::~Queue() {
    if (event_) CloseHandle(event_);
}

void Queue::wake() { SetEvent(event_); }

void Queue::post(const MSG& msg) {
    {
        std::lock_guard lock(lock_);
        if (!alive_) return;
        posted_.push_back(msg);
    }
    wake();
}

// Queues an item for the owning thread, or answers it at once when the queue has shut down, so
// that a sender is not left waiting.
void Queue::push_incoming(Incoming item) {
    {
        std::lock_guard lock(lock_);
        if (alive_) {
            incoming_.push_back(std::move(item));
            // Null marks the item as queued; a reply still present after the lock means it was
            // refused.
            item.reply = nullptr;
        }
    }
    if (item.reply) item.reply->finish(0, true);
    else wake();
}

// Runs items in arrival order until none is left, and tells whether it ran one. Each is taken out
// under the lock but run without it, so a window procedure may post, send or come back in here
// through wait_reply().
bool Queue::run_incoming() {
    bool ran = false;
    for (;;) {
        Incoming item;
        {
            std::lock_guard lock(lock_);
            if (incoming_.empty()) return ran;
            item = std::move(incoming_.front());
            incoming_.pop_front();
        }
        ran = true;
        if (item.kind == Incoming::task) {
            item.reply->finish(item.run());
        } else if (item.kind == Incoming::sent) {
            // The window is looked up again by handle because it may have been destroyed since the
            // item was queued; the sender then gets 0.
            auto w = local_window(item.hwnd);
            LRESULT result = 0;
            if (w && w->tid == tid && !w->destroyed) result = call_window(w, item.msg, item.wparam, item.lparam);
            item.reply->finish(result);
        } else {
            bool abandoned;
            {
                std::lock_guard l(item.reply->lock);
                abandoned = item.reply->abandoned;
            }
            // When the sender has stopped waiting or the hook is gone, the procedure is not called
            // and the event counts as passed on.
            if (abandoned || !item.hook_ref || item.hook_ref->removed) {
                item.reply->finish(0, true);
            } else {
                const HookAnswer answer = run_hook_here(item.hook_ref, item.event);
                item.reply->finish(answer.result, answer.called_next);
            }
        }
    }
}

// The caller holds lock_. Takes the oldest message that matches both filters and leaves the others
// in order; without remove the message is just copied.
bool Queue::take_posted(MSG& out, HWND filter, UINT min, UINT max, bool remove) {
    for (auto it = posted_.begin(); it != posted_.end(); ++it) {
        if (!matches(it->hwnd, filter) || !in_range(it->message, min, max)) continue;
        out = *it;
        if (remove) posted_.erase(it);
        return true;
    }
    return false;
}

// Looks in a fixed order: sent items, posted messages, quit, paint, timers. Each wake-up starts
// over from the top, so a posted message goes before a paint that was already pending. Returns
// false only when wait is false and nothing matches.
bool Queue::next(MSG& out, HWND filter, UINT min, UINT max, bool remove, bool wait) {
    for (;;) {
        run_incoming();
        std::unique_lock lock(lock_);
        if (take_posted(out, filter, min, max, remove)) {
            if (out.message == WM_LBUTTONDOWN) t_state.press = out.pt;
            return true;
        }
        // Quit is a flag rather than a queue entry, so it comes after the posted messages that
        // match, even ones posted after post_quit(). The window filter does not hide it.
        if (quit_ && in_range(WM_QUIT, min, max)) {
            out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quit_code_), 0, GetTickCount(), {}};
            if (remove) quit_ = false;
            return true;
        }
        if (in_range(WM_PAINT, min, max)) {
            // window_lock() is taken inside lock_; code that took them in the opposite order could
            // deadlock with this.
            std::lock_guard wl(window_lock());
            for (const auto& weak : windows_) {
                auto w = weak.lock();
                if (!w || w->destroyed || !w->visible || !w->invalid || !matches(w->hwnd, filter)) continue;
                // Nothing is removed here: the window stays invalid, and WM_PAINT keeps coming
                // until something validates it.
                out = MSG{w->hwnd, WM_PAINT, 0, 0, GetTickCount(), {}};
                return true;
            }
        }
        clock::Nanos deadline = clock::kInfinite;
        const clock::Nanos now = clock::monotonic();
        for (auto& t : timers_) {
            if (!matches(t.hwnd, filter)) continue;
            if (t.due <= now && in_range(WM_TIMER, min, max)) {
                out = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), GetTickCount(), {}};
                // The next due time counts from now, so missed periods merge into one message:
                // with an interval of 100 ms and a due time of 1000, a look at 1350 gives one
                // WM_TIMER and the next at 1450.
                if (remove) t.due = now + std::chrono::milliseconds(t.interval);
                return true;
            }
            deadline = std::min(deadline, t.due);
        }
        if (!wait) return false;
        // Unlocked so that other threads can add work. A wake() between here and the wait leaves
        // the event signalled, so the wait returns at once.
        lock.unlock();
        WaitForSingleObject(event_, millis_until(deadline));
    }
}

void Queue::post_quit(int code) {
    {
        std::lock_guard lock(lock_);
        quit_ = true;
        quit_code_ = code;
    }
    wake();
}

void Queue::add_window(const std::shared_ptr<Window>& w) {
    std::lock_guard lock(lock_);
    windows_.push_back(w);
}

void Queue::remove_window(HWND hwnd) {
    std::lock_guard lock(lock_);
    std::erase_if(windows_, [&](const std::weak_ptr<Window>& weak) {
        auto w = weak.lock();
        return !w || w->hwnd == hwnd;
    });
}

// Replaces a timer with the same window and id, or adds one. Without a window, an id of 0 or one
// not in use gets a fresh id: asking for 7 when no such thread timer exists returns the next
// counter value instead.
UINT_PTR Queue::set_timer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    elapse = std::clamp<UINT>(elapse, 10, 0x7FFFFFFF);
    std::lock_guard lock(lock_);
    if (!hwnd) {
        auto it = std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return !t.hwnd && t.id == id; });
        if (id == 0 || it == timers_.end()) {
            id = next_timer_id_++;
            it = timers_.end();
        }
        if (it != timers_.end()) timers_.erase(it);
    } else {
        std::erase_if(timers_, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    }
    timers_.push_back({hwnd, id, elapse, clock::monotonic() + std::chrono::milliseconds(elapse), proc});
    SetEvent(event_);
    // A window timer with id 0 is stored under 0 but reported as 1, because 0 would mean failure.
    return hwnd ? (id ? id : 1) : id;
}

bool Queue::kill_timer(HWND hwnd, UINT_PTR id) {
    std::lock_guard lock(lock_);
    return std::erase_if(timers_, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }) > 0;
}

// Lets DispatchMessageW() call a callback only while its timer is still registered; a timer killed
// after its message was retrieved is no longer found.
bool Queue::has_timer_proc(HWND hwnd, UINT_PTR id, TIMERPROC proc) {
    std::lock_guard lock(lock_);
    return proc && std::any_of(timers_.begin(), timers_.end(),
                               [&](const Timer& t) { return t.hwnd == hwnd && t.id == id && t.proc == proc; });
}

void Queue::drop_window_timers(HWND hwnd) {
    std::lock_guard lock(lock_);
    std::erase_if(timers_, [&](const Timer& t) { return t.hwnd == hwnd; });
}

// Marks the queue dead and empties its lists under the lock, then works on the taken lists without
// it, since replies and window clean-up run other code. Once alive_ is false, post() drops and
// push_incoming() answers at once, so no message slips in after the swap.
void Queue::shut_down() {
    std::deque<Incoming> waiting;
    std::vector<std::weak_ptr<Window>> windows;
    {
        std::lock_guard lock(lock_);
        alive_ = false;
        waiting.swap(incoming_);
        windows.swap(windows_);
        timers_.clear();
        posted_.clear();
    }
    for (auto& item : waiting) item.reply->finish(0, true);
    for (auto& weak : windows)
        if (auto w = weak.lock()) forget_window(w);
    drop_thread_hooks(tid);
    auto& t = queue_table();
    std::lock_guard lock(t.lock);
    auto it = t.queues.find(tid);
    // The id may by now belong to another queue, so only an entry that still points here is
    // erased.
    if (it != t.queues.end() && it->second.lock().get() == this) t.queues.erase(it);
}

// Creates and registers the queue on a thread's first use; after that the thread's own pointer is
// enough and no lock is taken.
std::shared_ptr<Queue> current_queue() {
    if (!t_state.queue) {
        auto q = std::make_shared<Queue>(GetCurrentThreadId());
        auto& t = queue_table();
        std::lock_guard lock(t.lock);
        t.queues[q->tid] = q;
        t_state.queue = q;
    }
    return t_state.queue;
}

std::shared_ptr<Queue> queue_if_any() { return t_state.queue; }

std::shared_ptr<Queue> queue_of(DWORD tid) {
    auto& t = queue_table();
    std::lock_guard lock(t.lock);
    auto it = t.queues.find(tid);
    return it == t.queues.end() ? nullptr : it->second.lock();
}

POINT last_press_point() { return t_state.press; }

// Copies the procedure under the lock and calls it unlocked, so that code reached from it which
// takes window_lock() itself, as caption_drag() does, does not find it held.
LRESULT call_window(const std::shared_ptr<Window>& w, UINT msg, WPARAM wparam, LPARAM lparam) {
    WNDPROC proc;
    {
        std::lock_guard lock(window_lock());
        proc = w->proc;
    }
    return proc ? proc(w->hwnd, msg, wparam, lparam) : DefWindowProcW(w->hwnd, msg, wparam, lparam);
}

bool post_local(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, POINT pt) {
    auto w = local_window(hwnd);
    if (!w || w->destroyed) return false;
    auto q = w->queue.lock();
    if (!q) return false;
    q->post(MSG{hwnd, msg, wparam, lparam, GetTickCount(), pt});
    return true;
}

// Waits for the reply or for extra to be signalled. Serving this thread's own incoming items in
// each round lets two threads send to each other without both blocking. A wake meant for a posted
// message may be used up here, but next() looks at its lists before it waits, so the message is
// still found.
bool wait_reply(Reply& reply, clock::Nanos deadline, HANDLE extra) {
    auto me = current_queue();
    for (;;) {
        me->run_incoming();
        {
            std::lock_guard l(reply.lock);
            if (reply.done) return true;
        }
        HANDLE handles[2] = {me->event(), extra};
        const DWORD r = WaitForMultipleObjects(extra ? 2 : 1, handles, FALSE, millis_until(deadline));
        if (r == WAIT_OBJECT_0 + 1) return true;
        if (r == WAIT_TIMEOUT || r == WAIT_FAILED) {
            // The reply may have been finished just as the wait timed out. Checking done and
            // setting abandoned under one lock leaves no gap between the two.
            std::lock_guard l(reply.lock);
            if (reply.done) return true;
            reply.abandoned = true;
            return false;
        }
    }
}

LRESULT send_local(const std::shared_ptr<Window>& w, UINT msg, WPARAM wparam, LPARAM lparam) {
    return send_local_until(w, msg, wparam, lparam, clock::kInfinite).value_or(0);
}

namespace {

// Hands an item to the window's thread and waits for its answer, running what is sent to the
// calling thread meanwhile.
std::optional<LRESULT> ask_window_thread(const std::shared_ptr<Window>& w, Incoming item, clock::Nanos deadline) {
    auto q = w->queue.lock();
    // A window without a queue counts as answered with 0; nullopt is kept for a wait that ended
    // without an answer.
    if (!q) return 0;
    auto reply = std::make_shared<Reply>();
    std::weak_ptr<Queue> me = current_queue();
    // Set before the item is queued, because the answer can come at once. The weak pointer keeps a
    // late answer from prolonging the life of the sender's queue.
    reply->on_done = [me] {
        if (auto q = me.lock()) q->wake();
    };
    item.reply = reply;
    q->push_incoming(std::move(item));
    if (!wait_reply(*reply, deadline)) return std::nullopt;
    std::lock_guard l(reply->lock);
    return reply->result;
}

}  // namespace

std::optional<LRESULT> send_local_until(const std::shared_ptr<Window>& w, UINT msg, WPARAM wparam, LPARAM lparam,
                                        clock::Nanos deadline) {
    if (w->tid == GetCurrentThreadId()) return call_window(w, msg, wparam, lparam);
    Incoming item;
    item.kind = Incoming::sent;
    item.hwnd = w->hwnd;
    item.msg = msg;
    item.wparam = wparam;
    item.lparam = lparam;
    return ask_window_thread(w, std::move(item), deadline);
}

// A 0 can be the task's result or mean that the window's thread had no queue to run it.
LRESULT run_on_window_thread(const std::shared_ptr<Window>& w, std::function<LRESULT()> task) {
    if (w->tid == GetCurrentThreadId()) return task();
    Incoming item;
    item.kind = Incoming::task;
    item.run = std::move(task);
    return ask_window_thread(w, std::move(item), clock::kInfinite).value_or(0);
}

// The procedure gets a pointer into a copy, so its writes do not reach the caller's event. The
// flag is cleared first and afterwards tells whether note_called_next() was reached on this
// thread.
HookAnswer run_hook_here(const std::shared_ptr<Hook>& hook, const HookEvent& event) {
    HookEvent copy = event;
    t_called_next = false;
    LPARAM data = hook->type == WH_KEYBOARD_LL ? reinterpret_cast<LPARAM>(&copy.key)
                                               : reinterpret_cast<LPARAM>(&copy.mouse);
    const LRESULT result = hook->proc(HC_ACTION, copy.message, data);
    return {result, t_called_next};
}

void note_called_next() { t_called_next = true; }

bool post_any(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, std::optional<POINT> pt) {
    if (local_window(hwnd)) return post_local(hwnd, msg, wparam, lparam, pt ? *pt : read_desk().cursor);
    Desk d = read_desk();
    const DeskWindow* dw = d.find(handle_value(hwnd));
    if (!dw || dw->pid == current_pid()) return false;  // none, or gone from this process already
    return remote_post(dw->pid, hwnd, msg, wparam, lparam, pt ? *pt : d.cursor);
}

namespace {

// A message for a window of any thread or process, without waiting for it: on the calling
// thread it runs at once, elsewhere as a sent message when the window's thread next looks.
void notify(const DeskWindow& to, UINT msg, WPARAM wparam, LPARAM lparam) {
    const HWND hwnd = to_hwnd(to.hwnd);
    if (to.pid != current_pid()) {
        remote_notify(to.pid, hwnd, msg, wparam, lparam);
        return;
    }
    auto w = local_window(hwnd);
    if (!w || w->destroyed) return;
    if (w->tid == GetCurrentThreadId()) {
        call_window(w, msg, wparam, lparam);
        return;
    }
    auto q = w->queue.lock();
    if (!q) return;
    Incoming item;
    item.kind = Incoming::sent;
    item.hwnd = hwnd;
    item.msg = msg;
    item.wparam = wparam;
    item.lparam = lparam;
    // run_incoming() finishes the reply of each item it runs, so one has to be present.
    item.reply = std::make_shared<Reply>();  // nobody waits for it
    q->push_incoming(std::move(item));
}

}  // namespace

// The windows here have no children, so the keyboard focus is always the active window.
void announce_activation(const Activation& a) {
    // The application messages go out when the process or thread differs, or when one side has no
    // window. Between two windows of one thread just four messages are sent: WM_ACTIVATE and
    // WM_KILLFOCUS to the old one, then WM_ACTIVATE and WM_SETFOCUS to the new.
    const bool thread_changes = a.from.pid != a.to.pid || a.from.tid != a.to.tid || !a.from.hwnd || !a.to.hwnd;
    const auto from = static_cast<LPARAM>(a.from.hwnd), to = static_cast<LPARAM>(a.to.hwnd);
    if (a.from.hwnd) {
        notify(a.from, WM_ACTIVATE, WA_INACTIVE, to);
        if (thread_changes)
            for (const auto& w : a.from_thread) notify(w, WM_ACTIVATEAPP, FALSE, static_cast<LPARAM>(a.to.tid));
        notify(a.from, WM_KILLFOCUS, static_cast<WPARAM>(to), 0);
    }
    if (a.to.hwnd) {
        if (thread_changes)
            for (const auto& w : a.to_thread) notify(w, WM_ACTIVATEAPP, TRUE, static_cast<LPARAM>(a.from.tid));
        notify(a.to, WM_ACTIVATE, a.click ? WA_CLICKACTIVE : WA_ACTIVE, from);
        notify(a.to, WM_SETFOCUS, static_cast<WPARAM>(from), 0);
    }
}

// Runs a message loop of its own until the button is released. Each position comes from the start
// rectangle and the press point, not from the previous move, so skipped moves do not matter: left
// 100, press at 150 and a move to 170 give 120.
void caption_drag(const std::shared_ptr<Window>& w) {
    auto q = current_queue();
    const POINT press = last_press_point();
    RECT start;
    {
        std::lock_guard lock(window_lock());
        start = w->rect;
    }
    for (;;) {
        MSG m;
        if (!q->next(m, nullptr, 0, 0, true, false)) {
            if (read_desk().key_down(VK_LBUTTON)) {
                q->next(m, nullptr, 0, 0, true, true);
            } else if (!q->next(m, nullptr, 0, 0, true, false)) {
                // Released, and nothing is left: input is posted before the next input changes
                // the desk, so the moves made before the release came before the look just now.
                return;
            }
        }
        if (m.message == WM_QUIT) {
            // Puts the quit back so that the outer message loop sees it too.
            PostQuitMessage(static_cast<int>(m.wParam));
            return;
        }
        if (m.hwnd == w->hwnd && m.message == WM_MOUSEMOVE) {
            SetWindowPos(w->hwnd, nullptr, start.left + (m.pt.x - press.x), start.top + (m.pt.y - press.y), 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            continue;
        }
        if (m.message == WM_LBUTTONUP) return;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

}  // namespace win32::ui::detail

using namespace win32;
using namespace win32::ui::detail;

// Returns -1 for a bad argument, which callers must tell apart from the 0 of WM_QUIT. A window
// filter must name a window of this process; -1 asks for messages without a window.
BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_NOACCESS);
        return -1;
    }
    if (hWnd && hWnd != reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)) && !local_window(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    current_queue()->next(*lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (!lpMsg) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    return current_queue()->next(*lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, false)
               ? TRUE
               : FALSE;
}

// Posts the character behind what is already queued, with the key's own lParam and point. Letters
// come out in lower case unless Shift is down: 'A' is 65, so 65 + 32 = 97, 'a'. Keys outside the
// handled set return FALSE.
BOOL WINAPI TranslateMessage(const MSG* m) {
    if (!m || (m->message != WM_KEYDOWN && m->message != WM_SYSKEYDOWN)) return FALSE;
    const WPARAM vk = m->wParam;
    WCHAR ch = 0;
    if ((vk >= '0' && vk <= '9') || vk == VK_SPACE) ch = static_cast<WCHAR>(vk);
    else if (vk >= 'A' && vk <= 'Z') ch = static_cast<WCHAR>(GetKeyState(VK_SHIFT) < 0 ? vk : vk + 32);
    else if (vk == VK_RETURN || vk == VK_BACK || vk == VK_TAB || vk == VK_ESCAPE) ch = static_cast<WCHAR>(vk);
    if (!ch || !m->hwnd) return FALSE;
    return post_local(m->hwnd, m->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR, ch, m->lParam, m->pt) ? TRUE
                                                                                                       : FALSE;
}

LRESULT WINAPI DispatchMessageW(const MSG* m) {
    if (!m) return 0;
    auto w = m->hwnd ? local_window(m->hwnd) : nullptr;
    if (m->message == WM_TIMER && m->lParam) {
        // Only the callback SetTimer registered for this window (or thread) and id is called;
        // any other lParam (a posted WM_TIMER, from this process or another) is plain data
        // for the window procedure.
        const auto proc = reinterpret_cast<TIMERPROC>(m->lParam);
        std::shared_ptr<Queue> q;
        if (!m->hwnd) q = queue_if_any();
        else if (w && w->tid == GetCurrentThreadId()) q = w->queue.lock();
        if (q && q->has_timer_proc(m->hwnd, m->wParam, proc)) {
            proc(m->hwnd, WM_TIMER, m->wParam, GetTickCount());
            return 0;
        }
    }
    // Comes after the timer branch, as thread timers have no window either.
    if (!m->hwnd) return 0;
    if (!w || w->tid != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return call_window(w, m->message, m->wParam, m->lParam);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (!hWnd) return PostThreadMessageW(GetCurrentThreadId(), Msg, wParam, lParam);
    if (hWnd == HWND_BROADCAST) {
        for (const auto& w : win32::ui::windows()) post_any(w.hwnd, Msg, wParam, lParam);
        return TRUE;
    }
    if (!post_any(hWnd, Msg, wParam, lParam)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // The caller's own queue is created if needed; another thread must already have one.
    auto q = idThread == GetCurrentThreadId() ? current_queue() : queue_of(idThread);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    q->post(MSG{nullptr, Msg, wParam, lParam, GetTickCount(), {}});
    return TRUE;
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (auto w = local_window(hWnd)) return send_local(w, Msg, wParam, lParam);
    Desk d = read_desk();
    const DeskWindow* dw = d.find(handle_value(hWnd));
    if (!dw || dw->pid == current_pid()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return remote_send(dw->pid, hWnd, Msg, wParam, lParam).value_or(0);
}

// Success is reported as 1 and the answer goes through lpdwResult, since an answer of 0 is
// legitimate.
LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT, UINT uTimeout,
                                   PDWORD_PTR lpdwResult) {
    std::optional<LRESULT> answer;
    if (auto w = local_window(hWnd)) {
        answer = send_local_until(w, Msg, wParam, lParam, clock::deadline_after(uTimeout));
    } else {
        Desk d = read_desk();
        const DeskWindow* dw = d.find(handle_value(hWnd));
        if (!dw || dw->pid == current_pid()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        answer = remote_send(dw->pid, hWnd, Msg, wParam, lParam, uTimeout);
        // No answer can mean a timeout or a window that went away during the call; the second look
        // tells them apart.
        if (!answer && !IsWindow(hWnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
    }
    if (!answer) {
        SetLastError(ERROR_TIMEOUT);
        return 0;
    }
    if (lpdwResult) *lpdwResult = static_cast<DWORD_PTR>(*answer);
    return 1;
}

void WINAPI PostQuitMessage(int nExitCode) { current_queue()->post_quit(nExitCode); }

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    if (hWnd) {
        auto w = local_window(hWnd);
        if (!w || w->tid != GetCurrentThreadId()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        auto q = w->queue.lock();
        return q ? q->set_timer(hWnd, nIDEvent, uElapse, lpTimerFunc) : 0;
    }
    return current_queue()->set_timer(nullptr, nIDEvent, uElapse, lpTimerFunc);
}

// WM_TIMER is made up in next() rather than queued, so removing the timer also stops a tick that
// was due but not yet retrieved.
BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    std::shared_ptr<Queue> q;
    if (hWnd) {
        auto w = local_window(hWnd);
        q = w ? w->queue.lock() : nullptr;
    } else {
        q = queue_if_any();
    }
    if (!q || !q->kill_timer(hWnd, uIDEvent)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// Closing goes through the window's own procedure at each stage: Alt+F4 sends WM_SYSCOMMAND, that
// sends WM_CLOSE, and that destroys the window, so a program can step in at either message.
LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto w = local_window(hWnd);
    if (!w) return 0;
    switch (Msg) {
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageW(hWnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_SYSKEYDOWN:
        // Bit 29 of lParam says that Alt was down.
        if (wParam == VK_F4 && (lParam & (1 << 29))) SendMessageW(hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
    case WM_ERASEBKGND:
        if (!w->cls || !w->cls->background) return 0;
        erase_background(w, reinterpret_cast<HDC>(wParam));
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // The empty paint validates the window; without it next() would return WM_PAINT for it
        // again and again.
        BeginPaint(hWnd, &ps);
        EndPaint(hWnd, &ps);
        return 0;
    }
    case WM_NCHITTEST: return HTCLIENT;
    case WM_NCLBUTTONDOWN:
        if (wParam == HTCAPTION) caption_drag(w);
        return 0;
    case WM_SETCURSOR:
        if (w->cls && w->cls->cursor) SetCursor(w->cls->cursor);
        return TRUE;
    case WM_QUERYENDSESSION:
    case WM_POWERBROADCAST:
    case WM_DEVICECHANGE: return TRUE;
    default: return 0;
    }
}
