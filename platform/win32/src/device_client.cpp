// The client side of devices: device handles, control requests with their overlapped
// completion and cancellation, the in-process transport, and device-handle notifications.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "device_internal.h"
#include "win32/clock.h"
#include "win32/debug.h"
#include "win32/device_open.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/handle.h"
#include "win32/synch.h"
#include "win32/unicode.h"

namespace win32::device::detail {
namespace {

// The status sits in the low 32 bits of Internal. The acquire pairs with the release in
// store_status, so a thread that sees a final status also sees the InternalHigh and output bytes
// written before it.
NTSTATUS load_status(const OVERLAPPED* ov) {
    const auto value = std::atomic_ref<ULONG_PTR>(const_cast<OVERLAPPED*>(ov)->Internal).load(std::memory_order_acquire);
    return static_cast<NTSTATUS>(static_cast<DWORD>(value));
}

void store_status(OVERLAPPED* ov, NTSTATUS status) {
    // Going through DWORD keeps the upper half zero: STATUS_CANCELLED is stored as 0xC0000120 and
    // not sign-extended on 64-bit builds.
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(static_cast<DWORD>(status), std::memory_order_release);
}

// --- Notification thread ------------------------------------------------------------------

struct Dispatcher {
    // Guards the task queue, `started` and `thread`.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool started = false;
    std::thread::id thread;
};

Dispatcher* g_dispatcher = new Dispatcher;  // never destroyed: its thread runs to process exit

// The old dispatcher is abandoned rather than reset, because its mutex may have been held at the
// moment of the fork. In the new one `started` is false, so the next post_notification starts a
// thread; tasks queued before the fork do not run in the child.
void reset_dispatcher_in_child() { g_dispatcher = new Dispatcher; }  // the thread did not survive fork

[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, reset_dispatcher_in_child);

// Runs the tasks one at a time in the order they were posted.
void dispatcher_loop(Dispatcher* d) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(d->lock);
            d->wake.wait(lock, [&] { return !d->tasks.empty(); });
            task = std::move(d->tasks.front());
            d->tasks.pop_front();
        }
        // Called without the lock, so a task can post further tasks.
        task();
    }
}

// --- Handle listeners -----------------------------------------------------------------------

struct Listener {
    std::uint64_t id;
    HandleListener callback;
    // Cleared when the listener is removed or its handle closes. run_listeners checks it before
    // each call, since it works on a copy of the list that may be out of date.
    std::atomic<bool> active{true};
};

// Finds a listener by id across all device handles. The owner is held weakly, so a registration
// does not keep a closed device handle alive.
struct ListenerTable {
    std::mutex lock;
    std::condition_variable idle;
    std::map<std::uint64_t, std::pair<std::shared_ptr<Listener>, std::weak_ptr<KernelObject>>> listeners;
    std::uint64_t next = 1;
    // 0 means none, which is free for this because ids start at 1.
    std::uint64_t running = 0;  // the listener whose callback runs now
};

ListenerTable& listener_table() {
    static ListenerTable* table = new ListenerTable;
    return *table;
}

}  // namespace

// Starts the thread on first use. The new thread first has to take d->lock, so it cannot look at
// the queue before the task is in it.
void post_notification(std::function<void()> task) {
    Dispatcher* d = g_dispatcher;
    std::lock_guard lock(d->lock);
    if (!d->started) {
        d->started = true;
        std::thread thread(dispatcher_loop, d);
        d->thread = thread.get_id();
        thread.detach();
    }
    d->tasks.push_back(std::move(task));
    d->wake.notify_one();
}

// Callbacks run on this thread, so code that would wait for a callback asks here first whether it
// would be waiting for itself.
bool on_notification_thread() {
    Dispatcher* d = g_dispatcher;
    std::lock_guard lock(d->lock);
    return d->started && d->thread == std::this_thread::get_id();
}

// --- Device handles ---------------------------------------------------------------------------

class DeviceFile final : public KernelObject, public ClientSink {
public:
    explicit DeviceFile(bool overlapped) : overlapped_(overlapped) {}

    void attach(std::unique_ptr<Channel> channel) { channel_ = std::move(channel); }

    BOOL io_control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, LPDWORD bytes,
                    OVERLAPPED* ov);
    BOOL cancel(const OVERLAPPED* ov, bool calling_thread_only);
    void wait_for(const OVERLAPPED* ov);

    std::uint64_t add_listener(const std::function<HandleListener(std::uint64_t)>& make);
    void remove_listener(std::uint64_t id);

    void on_last_handle_closed() override;

    void on_completed(std::uint64_t id, NTSTATUS status, std::span<const BYTE> data) override {
        finish(id, status, data);
    }
    void on_notify(CM_NOTIFY_ACTION action, const GUID& event_guid, std::vector<BYTE> data,
                   std::function<void(DWORD)> done) override;
    void on_disconnected() override;

private:
    struct Pending {
        // Also set when a caller passes an OVERLAPPED on a handle that is not overlapped; the
        // result then goes both there and into this entry.
        OVERLAPPED* ov;
        BYTE* out;
        DWORD out_size;
        // The thread that sent the request, by which CancelIo picks its own.
        std::thread::id thread;
        bool done = false;
        NTSTATUS status = STATUS_PENDING;
        DWORD information = 0;
    };

    using PendingMap = std::map<std::uint64_t, Pending>;

    void finish(std::uint64_t id, NTSTATUS status, std::span<const BYTE> data);
    void fail_all(NTSTATUS status);
    // Under lock_: the entry leaves the table and its node is kept for the next request.
    void retire_locked(PendingMap::iterator it);
    DWORD run_listeners(CM_NOTIFY_ACTION action, const GUID& event_guid, const std::vector<BYTE>& data);

    const bool overlapped_;
    std::unique_ptr<Channel> channel_;

    std::mutex lock_;
    std::condition_variable completed_;
    // The requests in flight. A synchronous request's entry stays, done, until its caller has
    // read the result. Entries' nodes are reused: a thread that sends request after request
    // (an audio stream's transfers) allocates nothing once the table has held its most.
    PendingMap pending_;
    std::vector<PendingMap::node_type> spare_nodes_;
    std::uint64_t next_id_ = 1;
    bool closed_ = false;
    bool disconnected_ = false;
    std::vector<std::shared_ptr<Listener>> listeners_;
};

// Enters the request in pending_, hands it to the channel and lets finish() deliver the result. An
// overlapped caller gets the result at once if it is already there, else ERROR_IO_PENDING; a
// synchronous caller sleeps until its entry is done.
BOOL DeviceFile::io_control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, LPDWORD bytes,
                            OVERLAPPED* ov) {
    if ((!in && in_size) || (!out && out_size)) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (in_size > kMaxBuffer || out_size > kMaxBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (overlapped_ && !ov) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const Pending request{ov, static_cast<BYTE*>(out), out_size, std::this_thread::get_id()};
    std::uint64_t id;
    PendingMap::iterator entry;
    {
        std::lock_guard lock(lock_);
        // Checked under the same lock that adds the entry: a close or disconnect sets its flag
        // first and then fails what is in the table, so a request is either refused here or found
        // there.
        if (closed_) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (disconnected_) {
            SetLastError(ERROR_DEVICE_REMOVED);
            return FALSE;
        }
        id = next_id_++;
        // Must be done before submit(): a completion may arrive during that call, and a later
        // reset would wipe out its status and event.
        if (ov) {
            ov->InternalHigh = 0;
            store_status(ov, STATUS_PENDING);
            if (ov->hEvent) ResetEvent(ov->hEvent);
        }
        if (spare_nodes_.empty()) {
            entry = pending_.emplace(id, request).first;
        } else {
            auto node = std::move(spare_nodes_.back());
            spare_nodes_.pop_back();
            // The node taken out of the map gets a new key and value and goes back in, which needs
            // no allocation.
            node.key() = id;
            node.mapped() = request;
            entry = pending_.insert(std::move(node)).position;
        }
    }
    // Called without lock_, because the request may complete inside the call and finish() takes
    // lock_ itself.
    channel_->submit(id, code, std::span<const BYTE>(static_cast<const BYTE*>(in), in_size), out_size);

    NTSTATUS status;
    DWORD information;
    if (overlapped_) {
        // Only the OVERLAPPED is consulted from here on; finish() may already have retired the
        // entry, so `entry` must not be used on this path.
        status = load_status(ov);
        if (status == STATUS_PENDING) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        information = static_cast<DWORD>(ov->InternalHigh);
    } else {
        std::unique_lock lock(lock_);
        // Other requests come and go during the wait, but std::map keeps iterators to the
        // remaining entries valid.
        Pending& pending = entry->second;  // only this thread retires a synchronous entry
        completed_.wait(lock, [&] { return pending.done; });
        status = pending.status;
        information = pending.information;
        retire_locked(entry);
    }
    if (bytes) *bytes = information;
    if (!NT_SUCCESS(status)) {
        SetLastError(NtStatusToWin32Error(status));
        return FALSE;
    }
    return TRUE;
}

// Delivers a result once: the first caller for an id wins, and a late answer from the device finds
// no entry or a done one and is ignored. That also protects the caller's buffer, which may be gone
// after the first result.
void DeviceFile::finish(std::uint64_t id, NTSTATUS status, std::span<const BYTE> data) {
    HANDLE event = nullptr;
    {
        std::lock_guard lock(lock_);
        auto it = pending_.find(id);
        if (it == pending_.end() || it->second.done) return;  // already completed (cancelled by a close)
        Pending& p = it->second;
        // Never more than the caller's buffer holds: 12 bytes for an 8-byte buffer copy 8 and
        // report 8, with the status unchanged.
        const std::size_t count = std::min<std::size_t>(data.size(), p.out_size);
        if (count) std::memcpy(p.out, data.data(), count);
        p.done = true;
        p.status = status;
        p.information = static_cast<DWORD>(count);
        if (p.ov) {
            event = p.ov->hEvent;  // read before the status: the client may reuse the OVERLAPPED after
            p.ov->InternalHigh = count;
            // Stored last, since a client polling the OVERLAPPED takes a final status as leave to
            // read the count and the data.
            store_status(p.ov, status);
        }
        // An overlapped request's result is in its OVERLAPPED; a synchronous caller reads the
        // entry and retires it itself.
        if (overlapped_) retire_locked(it);
    }
    // Wakes synchronous callers as well as threads in wait_for(); each checks its own condition
    // again.
    completed_.notify_all();
    if (event) SetEvent(event);
}

// extract() unlinks the node without freeing it. The iterator is no longer usable as a place in
// pending_ afterwards.
void DeviceFile::retire_locked(PendingMap::iterator it) { spare_nodes_.push_back(pending_.extract(it)); }

void DeviceFile::fail_all(NTSTATUS status) {
    // The ids are collected first because finish() takes lock_ and may remove entries from the
    // table being walked. A request that completes in between is skipped by finish().
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(lock_);
        for (const auto& [id, p] : pending_)
            if (!p.done) ids.push_back(id);
    }
    for (auto id : ids) finish(id, status, {});
}

// Only asks the device to cancel; each request stays pending until its completion comes back
// through finish(). A null `ov` matches every request. With nothing to cancel, CancelIo still
// succeeds while CancelIoEx reports ERROR_NOT_FOUND.
BOOL DeviceFile::cancel(const OVERLAPPED* ov, bool calling_thread_only) {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(lock_);
        for (const auto& [id, p] : pending_) {
            if (p.done) continue;
            if (ov && p.ov != ov) continue;
            if (calling_thread_only && p.thread != std::this_thread::get_id()) continue;
            ids.push_back(id);
        }
    }
    if (ids.empty() && !calling_thread_only) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    // Outside lock_, for the same reason as submit(): the cancelled completion may come back
    // within the call.
    for (auto id : ids) channel_->cancel(id);
    return TRUE;
}

void DeviceFile::wait_for(const OVERLAPPED* ov) {
    std::unique_lock lock(lock_);
    // finish() stores the status under lock_, so it cannot change unseen between this check and
    // the sleep.
    completed_.wait(lock, [&] { return load_status(ov) != STATUS_PENDING; });
}

void DeviceFile::on_last_handle_closed() {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(lock_);
        // Set before fail_all(), so no request can join the table after its ids were collected.
        closed_ = true;
        listeners.swap(listeners_);
    }
    for (auto& l : listeners) l->active = false;  // a closed handle receives no more events
    // The client gets its pending requests back as cancelled; the device sees them cancelled.
    fail_all(STATUS_CANCELLED);
    if (channel_) channel_->close();
}

void DeviceFile::on_disconnected() {
    {
        std::lock_guard lock(lock_);
        // The handle itself stays open; later requests on it fail with ERROR_DEVICE_REMOVED.
        disconnected_ = true;
    }
    fail_all(STATUS_DEVICE_REMOVED);
}

// `make` builds the callback from the id, because a callback may need to know its own id before
// the first event. Returns 0 if the handle has been closed. lock_ and the table's lock are taken
// one after the other, not nested.
std::uint64_t DeviceFile::add_listener(const std::function<HandleListener(std::uint64_t)>& make) {
    auto& table = listener_table();
    std::uint64_t id;
    {
        std::lock_guard lock(table.lock);
        id = table.next++;
    }
    auto listener = std::make_shared<Listener>();
    listener->id = id;
    listener->callback = make(id);
    {
        std::lock_guard lock(lock_);
        if (closed_) return 0;
        listeners_.push_back(listener);
    }
    std::lock_guard lock(table.lock);
    table.listeners.emplace(id, std::make_pair(listener, weak_from_this()));
    return id;
}

void DeviceFile::remove_listener(std::uint64_t id) {
    std::lock_guard lock(lock_);
    std::erase_if(listeners_, [&](const auto& l) { return l->id == id; });
}

DWORD DeviceFile::run_listeners(CM_NOTIFY_ACTION action, const GUID& event_guid, const std::vector<BYTE>& data) {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(lock_);
        // A copy, so the callbacks run without lock_ and may add or remove listeners themselves.
        listeners = listeners_;
    }
    constexpr std::size_t header = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceHandle.Data);
    // The data follows the fixed header directly, but the block is at least as large as the whole
    // structure even for an event with little or no data.
    const std::size_t size = std::max(sizeof(CM_NOTIFY_EVENT_DATA), header + data.size());
    // Allocated in units of max_align_t so the structure is aligned, rounded up: with 16-byte
    // units, 50 bytes take (50 + 15) / 16 = 4 units.
    std::vector<std::max_align_t> storage((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    auto* event = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(storage.data());
    std::memset(event, 0, size);
    event->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    event->u.DeviceHandle.EventGuid = event_guid;
    // -1 says that the event carries no name.
    event->u.DeviceHandle.NameOffset = -1;
    event->u.DeviceHandle.DataSize = static_cast<DWORD>(data.size());
    if (!data.empty()) std::memcpy(reinterpret_cast<BYTE*>(event) + header, data.data(), data.size());

    auto& table = listener_table();
    DWORD verdict = ERROR_SUCCESS;
    for (const auto& l : listeners) {
        {
            std::lock_guard lock(table.lock);
            if (!l->active) continue;
            // Marked under the same lock as the check of `active`: a concurrent
            // remove_handle_listener either stops this call or sees the id here and can wait for
            // it.
            table.running = l->id;
        }
        const DWORD result = l->callback(action, event, static_cast<DWORD>(header + data.size()));
        {
            std::lock_guard lock(table.lock);
            table.running = 0;
        }
        table.idle.notify_all();
        // The first refusal becomes the verdict, but the remaining listeners are still told of the
        // event.
        if (result != ERROR_SUCCESS && verdict == ERROR_SUCCESS) verdict = result;
    }
    return verdict;
}

void DeviceFile::on_notify(CM_NOTIFY_ACTION action, const GUID& event_guid, std::vector<BYTE> data,
                           std::function<void(DWORD)> done) {
    auto self = std::static_pointer_cast<DeviceFile>(shared_from_this());
    // Run in place when already on that thread: a posted task would have to wait for the current
    // one, which may itself be waiting for this verdict.
    if (on_notification_thread()) {
        done(run_listeners(action, event_guid, data));
        return;
    }
    // `self` keeps the device object alive until the task has run, even if its last handle closes
    // meanwhile.
    post_notification([self, action, event_guid, data = std::move(data), done = std::move(done)] {
        done(self->run_listeners(action, event_guid, data));
    });
}

namespace {

// --- The in-process transport ---------------------------------------------------------------

class LocalLink final : public ClientLink {
public:
    // Held weakly, so the device's side does not keep a client handle alive.
    explicit LocalLink(std::weak_ptr<ClientSink> sink) : sink_(std::move(sink)) {}

    void completed(std::uint64_t client_id, NTSTATUS status, std::span<const BYTE> data) override {
        if (auto sink = sink_.lock()) sink->on_completed(client_id, status, data);
    }

    // Waits for the handle's listeners as long as a client in another process would be waited
    // for: a listener that does not return in time counts as having acknowledged.
    AckWait notify(CM_NOTIFY_ACTION action, const GUID& event_guid, std::span<const BYTE> data) override {
        auto sink = sink_.lock();
        // The client is gone, so nobody can object and the event counts as accepted.
        if (!sink) return [](clock::Nanos) -> DWORD { return ERROR_SUCCESS; };
        struct Verdict {
            std::mutex lock;
            clock::Condition arrived;
            std::optional<DWORD> value;
        };
        // Shared by the callback and the returned wait function, since the listener may answer
        // long after the wait has given up.
        auto verdict = std::make_shared<Verdict>();
        sink->on_notify(action, event_guid, std::vector<BYTE>(data.begin(), data.end()), [verdict](DWORD r) {
            {
                std::lock_guard lock(verdict->lock);
                verdict->value = r;
            }
            verdict->arrived.notify_all();
        });
        return [verdict](clock::Nanos deadline) -> DWORD {
            // The deadline is in the platform clock's time, so under a virtual clock it passes
            // only when that clock is advanced.
            std::unique_lock lock(verdict->lock);
            if (!verdict->arrived.wait_until(lock, deadline, [&] { return verdict->value.has_value(); })) {
                char line[160];
                std::snprintf(line, sizeof line,
                              "device: a listener of process %d did not return from a device event in time; "
                              "taken as acknowledged\n",
                              static_cast<int>(::getpid()));
                OutputDebugStringA(line);
                return ERROR_SUCCESS;
            }
            return *verdict->value;
        };
    }

private:
    std::weak_ptr<ClientSink> sink_;
};

class LocalChannel final : public Channel {
public:
    LocalChannel(std::shared_ptr<ServedDevice> device, std::shared_ptr<ServerFile> file)
        : device_(std::move(device)), file_(std::move(file)) {}

    void submit(std::uint64_t id, DWORD code, std::span<const BYTE> input, std::size_t output_length) override {
        // The input is copied, so the device does not depend on the client's buffer once submit()
        // has returned.
        device_->submit(file_, id, code, std::vector<BYTE>(input.begin(), input.end()), output_length);
    }
    void cancel(std::uint64_t id) override { device_->cancel(file_, id); }
    void close() override { device_->close(file_); }

private:
    std::shared_ptr<ServedDevice> device_;
    std::shared_ptr<ServerFile> file_;
};

// --- Path resolution --------------------------------------------------------------------------

struct Target {
    Record record;
    // What follows the matched name, with its leading backslash, or empty.
    std::u16string file_name;
};

// The name must end where `rest` ends or at a backslash: for base "abc", "abc" and "abc\x" match
// with length 3, while "abcd" does not. Case is ignored.
bool matches_prefix(std::u16string_view rest, std::u16string_view base, std::size_t& length) {
    if (rest.size() < base.size() || !equals_ignore_case(rest.substr(0, base.size()), base)) return false;
    if (rest.size() > base.size() && rest[base.size()] != u'\\') return false;
    length = base.size();
    return true;
}

// A device path: "\\?\" or "\\.\" followed by an interface path (without its prefix) or a
// device name, either optionally followed by "\..." (the name the device is opened with).
std::optional<Target> resolve(std::u16string_view path) {
    if (path.size() < 4 || path[0] != u'\\' || path[1] != u'\\' || (path[2] != u'?' && path[2] != u'.') ||
        path[3] != u'\\')
        return std::nullopt;
    const std::u16string_view rest = path.substr(4);
    std::optional<Target> best;
    std::size_t best_length = 0;
    for (auto& record : read_records()) {
        if (!record.present) continue;
        std::size_t length = 0;
        bool matched = false;
        for (const auto& itf : record.interfaces) {
            // Drops the four-character prefix, as was done for `rest`, so the two compare
            // directly.
            const std::u16string base = interface_path(record.instance_id, itf.interface_class).substr(4);
            std::size_t l;
            if (matches_prefix(rest, base, l) && l > length) length = l, matched = true;
        }
        for (const auto& name : record.names) {
            std::size_t l;
            if (matches_prefix(rest, name, l) && l > length) length = l, matched = true;
        }
        // The longest match over all present devices wins, so a name that itself contains a
        // backslash beats a shorter one that is only its beginning. On a tie the first record
        // stays.
        if (matched && length > best_length) {
            best_length = length;
            best = Target{std::move(record), std::u16string(rest.substr(length))};
        }
    }
    return best;
}

// Sets the last error itself: ERROR_INVALID_HANDLE if the handle refers to nothing,
// ERROR_INVALID_FUNCTION if it refers to an object that is not a device.
std::shared_ptr<DeviceFile> device_file(HANDLE handle) {
    auto object = lookup_handle(handle);
    auto file = std::dynamic_pointer_cast<DeviceFile>(object);
    if (!file) SetLastError(object ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    return file;
}

}  // namespace
}  // namespace win32::device::detail

namespace win32 {

// Resolves the path, opens a channel to the device, in-process or over a socket, and only then
// creates the handle. On failure it returns INVALID_HANDLE_VALUE with the reason in the last
// error.
HANDLE open_device(std::u16string_view path, DWORD desired_access, DWORD flags_and_attributes) {
    using namespace device::detail;
    auto target = resolve(path);
    if (!target) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool overlapped = (flags_and_attributes & FILE_FLAG_OVERLAPPED) != 0;
    auto file = std::make_shared<DeviceFile>(overlapped);
    std::unique_ptr<Channel> channel;
    NTSTATUS status = STATUS_NO_SUCH_DEVICE;
    // A client in the device's own process calls it directly.
    std::shared_ptr<ServedDevice> local = target->record.pid == ::getpid() && local_transport_enabled()
                                              ? local_device(target->record.id)
                                              : nullptr;
    if (local) {
        auto link = std::make_shared<LocalLink>(std::weak_ptr<ClientSink>(file));
        if (auto server_file = local->open(target->file_name, desired_access, overlapped, link, status))
            channel = std::make_unique<LocalChannel>(local, std::move(server_file));
    } else {
        channel = connect_socket_channel(target->record.id, target->file_name, desired_access, overlapped,
                                         std::weak_ptr<ClientSink>(file), status);
    }
    if (!channel) {
        SetLastError(NtStatusToWin32Error(status));
        return INVALID_HANDLE_VALUE;
    }
    // Must precede insert_handle(): io_control uses channel_ without checking it, so no handle may
    // exist before the channel is in place.
    file->attach(std::move(channel));
    return insert_handle(std::move(file));
}

}  // namespace win32

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
    // An injected fault ends the call before the handle is even looked up.
    if (auto error = win32::fault::check("DeviceIoControl")) {
        SetLastError(*error);
        return FALSE;
    }
    auto file = win32::device::detail::device_file(hDevice);
    if (!file) return FALSE;
    return file->io_control(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                            lpBytesReturned, lpOverlapped);
}

// Reads the outcome from the OVERLAPPED alone; hFile is needed only when the wait has to fall back
// on the device object.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
    using namespace win32::device::detail;
    if (!lpOverlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    NTSTATUS status = load_status(lpOverlapped);
    if (status == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (lpOverlapped->hEvent) WaitForSingleObject(lpOverlapped->hEvent, INFINITE);
        status = load_status(lpOverlapped);
        // The event can be signalled by something other than this request, so the status is
        // checked again and the rest of the wait goes through the device file.
        if (status == STATUS_PENDING) {
            auto file = device_file(hFile);
            if (!file) return FALSE;
            file->wait_for(lpOverlapped);
            status = load_status(lpOverlapped);
        }
    }
    // Filled in for failed requests too, before the status is judged.
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (!NT_SUCCESS(status)) {
        SetLastError(NtStatusToWin32Error(status));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    if (auto error = win32::fault::check("CancelIo")) {
        SetLastError(*error);
        return FALSE;
    }
    auto file = win32::device::detail::device_file(hFile);
    // A null OVERLAPPED with `true` selects every pending request that the calling thread sent on
    // this handle.
    return file ? file->cancel(nullptr, true) : FALSE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    if (auto error = win32::fault::check("CancelIoEx")) {
        SetLastError(*error);
        return FALSE;
    }
    auto file = win32::device::detail::device_file(hFile);
    return file ? file->cancel(lpOverlapped, false) : FALSE;
}

namespace win32::device {

namespace {

// Returns 0 with the last error set, either by device_file() or here when the handle was closed
// during the registration.
std::uint64_t add_listener_to(HANDLE device, const std::function<HandleListener(std::uint64_t)>& make) {
    auto file = detail::device_file(device);
    if (!file) return 0;
    const auto id = file->add_listener(make);
    if (!id) SetLastError(ERROR_INVALID_HANDLE);
    return id;
}

}  // namespace

std::uint64_t add_handle_listener(HANDLE device, HandleListener listener) {
    // Moving the listener out is fine because add_listener calls `make` at most once.
    return add_listener_to(device, [&](std::uint64_t) { return std::move(listener); });
}

// After the locked block no new call of the listener can begin; at most one already under way is
// left, and the end of the function can wait for that one. An unknown id is ignored.
void remove_handle_listener(std::uint64_t id, bool wait_for_callback) {
    auto& table = detail::listener_table();
    std::shared_ptr<detail::Listener> listener;
    std::shared_ptr<KernelObject> owner;
    {
        std::lock_guard lock(table.lock);
        auto it = table.listeners.find(id);
        if (it == table.listeners.end()) return;
        listener = it->second.first;
        // Null if the device object is already gone, in which case there is no list left to clean
        // up.
        owner = it->second.second.lock();
        table.listeners.erase(it);
        listener->active = false;
    }
    if (auto file = std::dynamic_pointer_cast<detail::DeviceFile>(owner)) file->remove_listener(id);
    // Deferred: the listener is released once the running callback returns.
    if (!wait_for_callback || detail::on_notification_thread()) return;
    std::unique_lock lock(table.lock);
    // On the notification thread this would wait for the very callback that is making the call,
    // hence the early return above.
    table.idle.wait(lock, [&] { return table.running != id; });
}

}  // namespace win32::device

CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                          PHCMNOTIFICATION pNotifyContext) {
    if (auto error = win32::fault::check("CM_Register_Notification")) return *error;
    if (!pFilter || !pCallback || !pNotifyContext) return CR_INVALID_POINTER;
    if (pFilter->cbSize != sizeof(CM_NOTIFY_FILTER) || pFilter->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE)
        return CR_INVALID_DATA;
    if (pFilter->Flags != 0) return CR_INVALID_FLAG;
    const auto id = win32::device::add_listener_to(pFilter->u.DeviceHandle.hTarget, [&](std::uint64_t id) {
        // The notification handle is simply the listener id, and the callback receives it as an
        // argument, so it does not depend on *pNotifyContext having been written.
        const auto notification = reinterpret_cast<HCMNOTIFICATION>(static_cast<std::uintptr_t>(id));
        return win32::device::HandleListener(
            [notification, pContext, pCallback](CM_NOTIFY_ACTION action, const CM_NOTIFY_EVENT_DATA* data, DWORD size) {
                return pCallback(notification, pContext, action, const_cast<CM_NOTIFY_EVENT_DATA*>(data), size);
            });
    });
    if (!id) return CR_FAILURE;
    *pNotifyContext = reinterpret_cast<HCMNOTIFICATION>(static_cast<std::uintptr_t>(id));
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION NotifyContext) {
    const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(NotifyContext));
    {
        auto& table = win32::device::detail::listener_table();
        std::lock_guard lock(table.lock);
        // Id 0 is not given to any listener. A second unregistration of the same handle ends here,
        // because the first one took the id out of the table.
        if (!id || !table.listeners.count(id)) return CR_INVALID_POINTER;
    }
    win32::device::remove_handle_listener(id);
    return CR_SUCCESS;
}
