// Windows of other processes: each process with windows or hooks publishes a device
// ("\\.\SoundryWindows<pid>") on the device namespace, and messages, hook calls and surface reads
// for its windows are control requests on it. Every request is a fixed layout of plain words,
// checked for its length and for naming a window or hook of this process; the transport below
// checks the peer and the frames.
#include <cstring>

#include "power_internal.h"
#include "ui_internal.h"
#include "win32/debug.h"
#include "win32/file.h"
#include "win32/device.h"
#include "win32/device_server.h"
#include "win32/error.h"
#include "win32/machine_root.h"
#include "win32/synch.h"
#include "win32/unicode.h"

namespace win32::ui::detail {
namespace {

// Both ends use these codes, so processes that talk to each other have to agree on them;
// on_request() refuses others.
constexpr DWORD kPost = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kSend = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA02, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kHook = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA03, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kSurface = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA04, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kPower = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA05, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kNotify = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA06, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The message request: a window, a message, its two words and the point it was posted with.
struct MessageWire {
    std::uint64_t hwnd;
    std::uint32_t msg;
    std::int32_t x;
    std::uint64_t wparam;
    std::int64_t lparam;
    std::int32_t y;
    std::uint32_t reserved;
};
// The fields are ordered so that no padding arises: 8 + 4 + 4 + 8 + 8 + 4 + 4 = 40. read_wire()
// copies raw bytes, so the size and order must be the same in both processes.
static_assert(sizeof(MessageWire) == 40);

struct HookWire {
    std::uint64_t hook;
    std::uint64_t message;
    std::uint32_t a, b, c, d, e, f;  // keys: vk, scan, flags, time; mouse: x, y, data, flags, time
    std::uint64_t extra;
};
static_assert(sizeof(HookWire) == 48);

struct SurfaceWire {
    std::uint64_t hwnd;
    std::uint32_t first_row;
    std::uint32_t reserved;
};
constexpr std::size_t kSurfaceHeader = 8;          // width, height
// An answer holds whole rows only. At a width of 1920 a row is 5760 bytes, so 182 rows (1,048,320
// bytes) fit, and 1080 rows take six requests.
constexpr std::size_t kSurfaceChunk = 1024 * 1024;  // bytes of rows per request

// Demands the exact size and copies, so the input's alignment does not matter.
template <class T>
bool read_wire(std::span<const BYTE> input, T& out) {
    if (input.size() != sizeof(T)) return false;
    std::memcpy(&out, input.data(), sizeof(T));
    return true;
}

std::shared_ptr<Window> owned_window(std::uint64_t hwnd) {
    auto w = local_window(to_hwnd(hwnd));
    return w && !w->destroyed ? w : nullptr;
}

// Turns requests from other processes into work for this process's queues. Each handler has to
// complete its request exactly once, either itself or through the reply made by answer_to(), which
// the window's thread finishes later.
class WindowsDevice final : public device::Device {
public:
    void on_request(const device::RequestPtr& request) override {
        switch (request->code()) {
        case kPost: post(request); return;
        case kSend: send(request); return;
        case kHook: hook(request); return;
        case kSurface: surface(request); return;
        case kPower: power(request); return;
        case kNotify: notify(request); return;
        default: request->complete(STATUS_INVALID_DEVICE_REQUEST); return;
        }
    }

private:
    // Completes as soon as the message is queued, so the sender does not wait for window code.
    static void post(const device::RequestPtr& r) {
        MessageWire m;
        if (!read_wire(r->input(), m)) return void(r->complete(STATUS_INVALID_PARAMETER));
        const bool ok = post_local(to_hwnd(m.hwnd), m.msg, m.wparam, m.lparam, POINT{m.x, m.y});
        r->complete(ok ? STATUS_SUCCESS : STATUS_INVALID_HANDLE);
    }

    static void send(const device::RequestPtr& r) {
        MessageWire m;
        if (!read_wire(r->input(), m) || r->output_length() < sizeof(std::int64_t))
            return void(r->complete(STATUS_INVALID_PARAMETER));
        // Nothing is completed here: queue_sent() does so on failure, otherwise the reply does
        // when the window's thread has an answer or the queue shuts down.
        queue_sent(r, m, answer_to(r));
    }

    // A sent message whose sender does not wait: the request completes once it is queued.
    static void notify(const device::RequestPtr& r) {
        MessageWire m;
        if (!read_wire(r->input(), m)) return void(r->complete(STATUS_INVALID_PARAMETER));
        // A plain Reply has no on_done, so the request is completed here; with answer_to() it
        // would be completed a second time.
        if (queue_sent(r, m, std::make_shared<Reply>())) r->complete(STATUS_SUCCESS);
    }

    // Queues the message for its window's thread; false (the request completed) when the
    // window is not one of this process.
    static bool queue_sent(const device::RequestPtr& r, const MessageWire& m, std::shared_ptr<Reply> reply) {
        auto w = owned_window(m.hwnd);
        auto q = w ? w->queue.lock() : nullptr;
        if (!q) {
            r->complete(STATUS_INVALID_HANDLE);
            return false;
        }
        Incoming item;
        item.kind = Incoming::sent;
        item.hwnd = w->hwnd;
        item.msg = m.msg;
        item.wparam = m.wparam;
        item.lparam = m.lparam;
        item.reply = std::move(reply);
        q->push_incoming(std::move(item));
        return true;
    }

    // Needs room for two words, the result and the pass-on flag. The hook is checked here and
    // again in run_incoming(), as it may be removed while the item is queued.
    static void hook(const device::RequestPtr& r) {
        HookWire h;
        if (!read_wire(r->input(), h) || r->output_length() < 2 * sizeof(std::int64_t))
            return void(r->complete(STATUS_INVALID_PARAMETER));
        auto hook = local_hook(h.hook);
        auto q = hook && !hook->removed ? hook->queue.lock() : nullptr;
        if (!q) return void(r->complete(STATUS_INVALID_HANDLE));
        Incoming item;
        item.kind = Incoming::hook;
        item.hook_ref = hook;
        item.event.message = static_cast<WPARAM>(h.message);
        // The hook's type decides how the words are read, while remote_hook() packs them by
        // message number, so both have to choose the same layout.
        if (hook->type == WH_KEYBOARD_LL) {
            item.event.key = {h.a, h.b, h.c, h.d, static_cast<ULONG_PTR>(h.extra)};
        } else {
            item.event.mouse = {{static_cast<LONG>(h.a), static_cast<LONG>(h.b)}, h.c, h.d, h.e,
                                static_cast<ULONG_PTR>(h.extra)};
        }
        item.reply = answer_to(r);
        q->push_incoming(std::move(item));
    }

    static void surface(const device::RequestPtr& r) {
        SurfaceWire s;
        if (!read_wire(r->input(), s) || r->output_length() < kSurfaceHeader)
            return void(r->complete(STATUS_INVALID_PARAMETER));
        auto w = owned_window(s.hwnd);
        if (!w) return void(r->complete(STATUS_INVALID_HANDLE));
        // Held across the size and the pixels, so that one answer does not mix two states of the
        // surface.
        std::lock_guard lock(window_lock());
        const GdiBitmap& b = *w->surface;
        auto out = r->output();
        const std::uint32_t wh[2] = {static_cast<std::uint32_t>(b.width), static_cast<std::uint32_t>(b.height)};
        std::memcpy(out.data(), wh, sizeof wh);
        const std::size_t row = static_cast<std::size_t>(b.width) * 3;
        std::size_t n = 0;
        // A first row at or past the end gives a header alone; row > 0 also protects the division
        // below. With a height of 1080 and first_row 910, 170 rows are left.
        if (row > 0 && s.first_row < static_cast<std::uint32_t>(b.height)) {
            const std::size_t rows = std::min<std::size_t>((out.size() - kSurfaceHeader) / row,
                                                           static_cast<std::size_t>(b.height) - s.first_row);
            n = rows * row;
            std::memcpy(out.data() + kSurfaceHeader, b.rgb.data() + s.first_row * row, n);
        }
        r->complete(STATUS_SUCCESS, kSurfaceHeader + n);
    }

    // A power event for this process's callbacks or one of its windows (power_internal.h).
    static void power(const device::RequestPtr& r) {
        win32::detail::PowerEvent e;
        if (!read_wire(r->input(), e) ||
            (e.kind != win32::detail::PowerEvent::kCallbacks && e.kind != win32::detail::PowerEvent::kSetting))
            return void(r->complete(STATUS_INVALID_PARAMETER));
        if (e.kind == win32::detail::PowerEvent::kSetting && !owned_window(e.hwnd))
            return void(r->complete(STATUS_INVALID_HANDLE));
        // The callback completes the request and keeps it alive by holding a copy of the pointer.
        win32::detail::run_power_event(e, [r] { r->complete(STATUS_SUCCESS); });
    }

    // A reply that completes the request with the result word and the hook's pass-on flag.
    static std::shared_ptr<Reply> answer_to(const device::RequestPtr& r) {
        auto reply = std::make_shared<Reply>();
        // The callback is stored in the reply, so a strong pointer would make the reply own
        // itself. The queue item holds the reply while finish() runs, so lock() succeeds during
        // the call.
        std::weak_ptr<Reply> weak = reply;
        reply->on_done = [r, weak] {
            auto self = weak.lock();
            std::int64_t words[2] = {self ? self->result : 0, self && self->called_next ? 1 : 0};
            // A kSend caller may offer 8 bytes and then gets the result alone; 16 bytes also carry
            // the flag.
            const std::size_t n = std::min(r->output_length(), sizeof words);
            std::memcpy(r->output().data(), words, n);
            r->complete(STATUS_SUCCESS, n);
        };
        return reply;
    }
};

// Remembers for which process and machine root the device was published, so that
// ensure_published() notices a fork or a changed root.
struct Published {
    std::mutex lock;
    std::unique_ptr<device::Publication> publication;
    pid_t pid = 0;
    std::filesystem::path root;  // the machine root it was published on
};

Published& published() {
    static auto* p = new Published;
    return *p;
}

// ensure_published() and link_to() both build the name here, so the two sides cannot drift apart.
std::u16string device_name(DWORD pid) { return u"SoundryWindows" + utf8_to_utf16(std::to_string(pid)); }

// Open handles on other processes' windows devices, by process.
struct Links {
    std::mutex lock;
    std::map<DWORD, HANDLE> handles;
};

Links& links() {
    static auto* l = new Links;
    return *l;
}

// Opens the other process's device once and keeps the handle for later calls. The lock is held
// while opening, so two threads do not open two handles. A failure gives null and is not
// remembered, so the next call tries again.
HANDLE link_to(DWORD pid) {
    auto& l = links();
    std::lock_guard lock(l.lock);
    auto it = l.handles.find(pid);
    if (it != l.handles.end()) return it->second;
    const std::u16string path = u"\\\\.\\" + device_name(pid);
    // Overlapped, so that call() can stop waiting and cancel a request.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    l.handles[pid] = h;
    return h;
}

// Closes the handle only if it is still the current one; another thread may have dropped it and
// opened a new one already.
void drop_link(DWORD pid, HANDLE h) {
    auto& l = links();
    std::lock_guard lock(l.lock);
    auto it = l.handles.find(pid);
    if (it != l.handles.end() && it->second == h) {
        l.handles.erase(it);
        CloseHandle(h);
    }
}

// One request in flight. It stays alive until the platform has completed it, also when the
// caller stops waiting earlier.
struct Call {
    OVERLAPPED ov{};
    std::vector<BYTE> input;
    std::vector<BYTE> output;
    Call(const void* in, std::size_t in_size, std::size_t out_size)
        : input(static_cast<const BYTE*>(in), static_cast<const BYTE*>(in) + in_size), output(out_size) {
        // Manual reset, so the event stays signalled after the first wait and can be checked
        // again.
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~Call() {
        if (ov.hEvent) CloseHandle(ov.hEvent);
    }
};

enum class Wait { plain, pumping };

// Sends a request and waits for it: up to timeout_ms, pumping this thread's sent messages when
// asked. Nullopt when it failed or did not complete in time; else the output bytes.
std::optional<std::vector<BYTE>> call(DWORD pid, DWORD code, const void* in, std::size_t in_size,
                                      std::size_t out_size, DWORD timeout_ms, Wait how) {
    HANDLE h = link_to(pid);
    if (!h) return std::nullopt;
    // On the heap, because the platform writes into it and it may have to outlive this function.
    auto c = std::make_unique<Call>(in, in_size, out_size);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, code, c->input.data(), static_cast<DWORD>(c->input.size()), c->output.data(),
                              static_cast<DWORD>(c->output.size()), &got, &c->ov);
    // ERROR_IO_PENDING is the normal asynchronous case; TRUE means the request has completed
    // already, and the waiting is skipped.
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
        const DWORD error = GetLastError();
        // These errors mean the device is gone, so the cached handle is dropped and a later call
        // opens a fresh one. This request is not repeated.
        if (error == ERROR_DEVICE_REMOVED || error == ERROR_FILE_NOT_FOUND || error == ERROR_BROKEN_PIPE)
            drop_link(pid, h);
        return std::nullopt;
    }
    if (!ok) {
        bool done;
        if (how == Wait::pumping) {
            // This reply is never finished, so the wait ends only through the event or the
            // deadline. Meanwhile incoming items are served, which lets the other process send
            // back to this thread before it answers.
            Reply never;
            done = wait_reply(never, clock::deadline_after(timeout_ms), c->ov.hEvent);
        } else {
            done = WaitForSingleObject(c->ov.hEvent, timeout_ms) == WAIT_OBJECT_0;
        }
        if (!done) {
            // Cancelling is itself asynchronous: the buffers must not be freed until the event
            // confirms that the request has ended.
            CancelIoEx(h, &c->ov);
            if (WaitForSingleObject(c->ov.hEvent, kHookTimeoutMs) != WAIT_OBJECT_0) {
                OutputDebugStringA("windows: a request to another process neither completed nor cancelled\n");
                c.release();  // the platform may still complete into it
            }
            return std::nullopt;
        }
        if (!GetOverlappedResult(h, &c->ov, &got, FALSE)) {
            if (GetLastError() == ERROR_DEVICE_REMOVED) drop_link(pid, h);
            return std::nullopt;
        }
    }
    // Cut to what was received, so callers can check the size before they read words from it.
    c->output.resize(std::min<std::size_t>(got, c->output.size()));
    return std::move(c->output);
}

MessageWire message_wire(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, POINT pt) {
    return {handle_value(hwnd), msg, pt.x, static_cast<std::uint64_t>(wparam), static_cast<std::int64_t>(lparam),
            pt.y, 0};
}

}  // namespace

void ensure_published() {
    auto& p = published();
    std::lock_guard lock(p.lock);
    // A failed publication leaves the pointer null, so the next call tries again.
    if (p.publication && p.pid == ::getpid() && p.root == machine_root()) return;
    if (p.pid != ::getpid()) p.publication.release();  // a forked child does not own its parent's
    p.publication.reset();  // (tests) the machine root changed: publish on the new one
    device::DeviceSpec spec;
    spec.instance_id = u"SOUNDRY\\WINDOWS\\" + utf8_to_utf16(std::to_string(::getpid()));
    spec.names = {device_name(current_pid())};
    p.publication = device::publish(std::make_shared<WindowsDevice>(), std::move(spec));
    p.pid = ::getpid();
    p.root = machine_root();
    if (!p.publication) OutputDebugStringA("windows: this process's windows cannot be reached from other processes\n");
}

bool remote_post(DWORD pid, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, POINT pt) {
    const MessageWire m = message_wire(hwnd, msg, wparam, lparam, pt);
    // An endless plain wait suffices because the other side completes the request once the message
    // is queued, without running the window procedure.
    return call(pid, kPost, &m, sizeof m, 0, INFINITE, Wait::plain).has_value();
}

bool remote_notify(DWORD pid, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    const MessageWire m = message_wire(hwnd, msg, wparam, lparam, {});
    return call(pid, kNotify, &m, sizeof m, 0, INFINITE, Wait::plain).has_value();
}

// Nullopt covers a failed request, a timeout and an answer that is too short. It waits with
// pumping, since the other window's procedure may send a message back to this thread.
std::optional<LRESULT> remote_send(DWORD pid, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, DWORD timeout_ms) {
    const MessageWire m = message_wire(hwnd, msg, wparam, lparam, {});
    auto out = call(pid, kSend, &m, sizeof m, 2 * sizeof(std::int64_t), timeout_ms, Wait::pumping);
    if (!out || out->size() < sizeof(std::int64_t)) return std::nullopt;
    std::int64_t result;
    std::memcpy(&result, out->data(), sizeof result);
    return static_cast<LRESULT>(result);
}

bool remote_power(DWORD pid, const win32::detail::PowerEvent& event, DWORD timeout_ms) {
    return call(pid, kPower, &event, sizeof event, 0, timeout_ms, Wait::pumping).has_value();
}

// Waits without pumping, so the calling thread runs none of its sent messages until the hook
// answers or the time is up. Nullopt means no answer, which differs from an answer with the flag
// clear.
std::optional<HookAnswer> remote_hook(DWORD pid, std::uint64_t hook, const HookEvent& e, DWORD timeout_ms) {
    HookWire h{};
    h.hook = hook;
    h.message = e.message;
    if (e.message >= WM_KEYFIRST && e.message <= WM_KEYLAST) {
        h.a = e.key.vkCode, h.b = e.key.scanCode, h.c = e.key.flags, h.d = e.key.time;
        h.extra = e.key.dwExtraInfo;
    } else {
        h.a = static_cast<std::uint32_t>(e.mouse.pt.x), h.b = static_cast<std::uint32_t>(e.mouse.pt.y);
        h.c = e.mouse.mouseData, h.d = e.mouse.flags, h.e = e.mouse.time;
        h.extra = e.mouse.dwExtraInfo;
    }
    auto out = call(pid, kHook, &h, sizeof h, 2 * sizeof(std::int64_t), timeout_ms, Wait::plain);
    if (!out || out->size() < 2 * sizeof(std::int64_t)) return std::nullopt;
    std::int64_t words[2];
    std::memcpy(words, out->data(), sizeof words);
    return HookAnswer{static_cast<LRESULT>(words[0]), words[1] != 0};
}

// Collects the surface in chunks, each request naming the first row still needed, until all rows
// are there. A width or height of 0 gives an empty surface rather than a failure.
std::optional<Surface> remote_surface(DWORD pid, HWND hwnd) {
    Surface s;
    std::uint32_t row = 0;
    for (;;) {
        const SurfaceWire w{handle_value(hwnd), row, 0};
        auto out = call(pid, kSurface, &w, sizeof w, kSurfaceHeader + kSurfaceChunk, 10000, Wait::plain);
        if (!out || out->size() < kSurfaceHeader) return std::nullopt;
        std::uint32_t wh[2];
        std::memcpy(wh, out->data(), sizeof wh);
        // Checked before reserve(), so a wrong answer cannot ask for more than 16384 x 16384 x 3
        // bytes.
        if (wh[0] > 16384 || wh[1] > 16384) return std::nullopt;
        if (row == 0) {
            s.width = static_cast<LONG>(wh[0]);
            s.height = static_cast<LONG>(wh[1]);
            s.rgb.reserve(static_cast<std::size_t>(s.width) * s.height * 3);
        } else if (static_cast<LONG>(wh[0]) != s.width || static_cast<LONG>(wh[1]) != s.height) {
            return std::nullopt;  // resized while being read
        }
        const std::size_t bytes = out->size() - kSurfaceHeader;
        const std::size_t row_bytes = static_cast<std::size_t>(s.width) * 3;
        if (row_bytes == 0 || bytes % row_bytes) return row_bytes == 0 ? std::optional(s) : std::nullopt;
        s.rgb.insert(s.rgb.end(), out->begin() + kSurfaceHeader, out->end());
        row += static_cast<std::uint32_t>(bytes / row_bytes);
        if (row >= static_cast<std::uint32_t>(s.height)) return s;
        // An answer without rows makes no progress, so stopping here prevents an endless loop.
        if (bytes == 0) return std::nullopt;
    }
}

}  // namespace win32::ui::detail
