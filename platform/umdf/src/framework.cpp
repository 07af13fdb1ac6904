// The framework: objects and contexts, queues and requests, and the host's PnP and power
// sequences. One lock guards all framework state; no callback of the driver runs under it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "umdf/host.h"
#include "win32/device_server.h"
#include "win32/unicode.h"

using win32::device::RequestPtr;

// Hosts a driver behind WDF-style calls and takes its device through add, sleep, resume, removal
// and unload. An incoming request gets a numeric id in a global table, waits in a queue, is handed
// to the driver's callback by dispatch, and leaves the table when it is completed, refused or
// cancelled. Object handles are plain pointers, so removed devices stay allocated; request handles
// carry the id, so a stale one fails a lookup and is not dereferenced. Host::start comes first and
// works once. Power-down and removal block until the driver has completed or acknowledged the
// requests it holds.
struct FxObject {
    virtual ~FxObject() = default;
    const WDF_OBJECT_CONTEXT_TYPE_INFO* context_type = nullptr;
    std::vector<std::max_align_t> context;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;

    void set_attributes(const WDF_OBJECT_ATTRIBUTES* attributes) {
        if (!attributes) return;
        cleanup = attributes->EvtCleanupCallback;
        if (attributes->ContextTypeInfo) {
            context_type = attributes->ContextTypeInfo;
            const std::size_t size = std::max(attributes->ContextSizeOverride, context_type->ContextSize);
            // Rounds the size up to whole max_align_t elements, which keeps the context aligned
            // for ordinary types, and adds one more so that a zero-sized context still has a
            // non-null address. With a 32-byte max_align_t, 40 bytes give 2 + 1 = 3 elements.
            context.assign((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1, std::max_align_t{});
            std::memset(context.data(), 0, context.size() * sizeof(std::max_align_t));
        }
    }
    WDFOBJECT handle() { return reinterpret_cast<WDFOBJECT>(this); }
    void run_cleanup() {
        // The callback is taken out before it is called, so a second run_cleanup on the same
        // object does nothing.
        if (auto callback = std::exchange(cleanup, nullptr)) callback(handle());
    }
};

struct FxQueue;
struct FxDevice;

// Carries the host through the driver's entry function to WdfDriverCreate, which has no other way
// to learn which host it belongs to.
struct DRIVER_OBJECT {
    umdf::Host::Impl* host;
};

struct FxDriver : FxObject {
    umdf::Host::Impl* host = nullptr;
    WDF_DRIVER_CONFIG config{};
};

// Lives on the stack of add_device for the length of one EvtDriverDeviceAdd call. WdfDeviceCreate
// copies what it needs and nulls the caller's pointer, so nothing may keep this address.
struct WDFDEVICE_INIT {
    FxDriver* driver;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
};

struct FxQueue : FxObject {
    FxDevice* device = nullptr;
    WDF_IO_QUEUE_CONFIG config{};
    bool power_managed = true;
    std::deque<std::uint64_t> waiting;
    std::set<std::uint64_t> owned;  // delivered from this queue and kept by the driver
    bool dispatching = false;
    bool stopped = true;  // until the device starts
    bool purged = false;

    WDFQUEUE queue_handle() { return reinterpret_cast<WDFQUEUE>(handle()); }
};

// Owns its queues; default_queue points into that list. The members action and removed change
// under the framework lock, because driver and request threads read them while a transition runs.
struct FxDevice : FxObject {
    umdf::Host::Impl* host = nullptr;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    std::vector<win32::device::InterfaceSpec> interfaces;
    std::vector<std::unique_ptr<FxQueue>> queues;
    FxQueue* default_queue = nullptr;
    POWER_ACTION action = PowerActionNone;
    bool removed = false;

    WDFDEVICE device_handle() { return reinterpret_cast<WDFDEVICE>(handle()); }
};

namespace {

// The cast goes through FxObject because handle() made the handle from an FxObject pointer.
// Casting the handle straight to the derived type would rely on both having the same address.
FxQueue* queue_of(WDFQUEUE q) { return static_cast<FxQueue*>(reinterpret_cast<FxObject*>(q)); }
FxDevice* device_of(WDFDEVICE d) { return static_cast<FxDevice*>(reinterpret_cast<FxObject*>(d)); }

// Table entry of a live request. It is owned once dispatch has handed it out and until it is
// completed or queued again. stop_pending marks a request caught by stop_queues, and
// stop_acknowledged is the driver's answer that lets the waiting transition go on.
struct FxRequest {
    RequestPtr request;
    FxQueue* queue = nullptr;
    bool owned = false;
    bool stop_pending = false;
    bool stop_acknowledged = false;
};

struct Framework {
    std::mutex lock;
    // Notified by finish and WdfRequestStopAcknowledge; stop_queues waits on it.
    std::condition_variable changed;
    std::map<std::uint64_t, FxRequest> requests;
    // Starts at 1 because the id itself becomes the request handle, so a valid handle is never
    // null. Ids are not reused, which is how a repeated completion is told from a live request.
    std::uint64_t next = 1;
    unsigned repeated_completions = 0;
    std::function<void(std::string_view)> trace_sink;
};

Framework& fx() {
    // Allocated once and never freed, so driver threads that still run while static objects are
    // destroyed find the lock and the table intact.
    static Framework* f = new Framework;
    return *f;
}

WDFREQUEST request_handle(std::uint64_t id) { return reinterpret_cast<WDFREQUEST>(static_cast<std::uintptr_t>(id)); }
std::uint64_t request_id(WDFREQUEST r) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(r)); }

// Takes the framework lock, so it must not be called with that lock held. The sink is copied under
// the lock and called outside it, which lets a sink call back into the framework.
void trace_line(const std::string& line) {
    std::function<void(std::string_view)> sink;
    {
        std::lock_guard lock(fx().lock);
        sink = fx().trace_sink;
    }
    if (sink) {
        sink(line);
    } else if (const char* path = std::getenv("SOUNDRY_UMDF_TRACE"); path && *path) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
}

void dispatch(FxQueue* queue);

// Puts a request into a queue's waiting list (cancellable there). Called without the lock.
void enqueue(FxQueue* queue, std::uint64_t id, const RequestPtr& request, bool front = false) {
    NTSTATUS refused = STATUS_SUCCESS;
    {
        std::lock_guard lock(fx().lock);
        // Checked under the same lock that teardown and stop_queues take to set these flags, so no
        // request slips into a queue that has already been purged. The refused request is
        // completed further down, after the lock is released, because completion leaves the
        // framework.
        if (queue->purged || queue->device->removed) {
            refused = STATUS_INVALID_DEVICE_STATE;
            fx().requests.erase(id);
        } else {
            // A forwarded request already has an entry under this id and keeps it; a new request
            // gets its entry here.
            auto& entry = fx().requests[id];
            entry.request = request;
            entry.queue = queue;
            entry.owned = false;
            front ? queue->waiting.push_front(id) : queue->waiting.push_back(id);
        }
    }
    if (refused != STATUS_SUCCESS) {
        request->complete(refused, 0);
        return;
    }
    // The routine captures the id and not the entry, and looks it up again under the lock. If the
    // request has already left the table, it finds nothing and returns.
    const bool cancellable = request->set_cancel_routine([id](win32::device::Request&) {
        std::lock_guard lock(fx().lock);
        auto it = fx().requests.find(id);
        if (it == fx().requests.end()) return;
        std::erase(it->second.queue->waiting, id);
        fx().requests.erase(it);
    });
    if (!cancellable) {  // cancelled on its way in
        {
            std::lock_guard lock(fx().lock);
            std::erase(queue->waiting, id);
            fx().requests.erase(id);
        }
        request->complete(STATUS_CANCELLED, 0);
        return;
    }
    dispatch(queue);
}

// Delivers waiting requests to the queue's callback; a sequential queue runs one callback at a
// time (the next request is delivered when the callback returns, kept or not).
void dispatch(FxQueue* queue) {
    for (;;) {
        std::uint64_t id;
        RequestPtr request;
        {
            std::lock_guard lock(fx().lock);
            // A request left here is not lost. If A is in a sequential queue's callback when
            // another thread enqueues B, that thread returns at the dispatching check, and the
            // loop that delivered A picks up B once A's callback returns.
            if (queue->stopped || queue->waiting.empty()) return;
            const bool sequential = queue->config.DispatchType != WdfIoQueueDispatchParallel;
            if (sequential && queue->dispatching) return;
            id = queue->waiting.front();
            queue->waiting.pop_front();
            auto it = fx().requests.find(id);
            if (it == fx().requests.end()) continue;
            request = it->second.request;
            // Set only after the lookup has succeeded, so an id that is skipped as already gone
            // does not leave the queue marked busy.
            if (sequential) queue->dispatching = true;
        }
        // Decides the race with cancellation. When the routine can no longer be withdrawn, the
        // request belongs to the cancelling side and the driver must not see it. This call is made
        // without the lock because the routine itself takes it.
        const bool taken = request->clear_cancel_routine();
        if (taken) {
            std::lock_guard lock(fx().lock);
            auto it = fx().requests.find(id);
            if (it != fx().requests.end()) {
                // Ownership is recorded before the callback runs, since the callback may complete,
                // forward or acknowledge the request at once, and those calls look at this state.
                it->second.owned = true;
                queue->owned.insert(id);
            }
        }
        if (taken) {
            if (queue->config.EvtIoDeviceControl) {
                queue->config.EvtIoDeviceControl(queue->queue_handle(), request_handle(id), request->output_length(),
                                                 request->input().size(), request->code());
            } else {
                WdfRequestComplete(request_handle(id), STATUS_INVALID_DEVICE_REQUEST);
            }
        }
        std::lock_guard lock(fx().lock);
        // Cleared in a lock scope of its own; the next pass tests the waiting list again, so
        // requests that arrived during the callback are seen. On a parallel queue the flag is
        // never set and this changes nothing.
        queue->dispatching = false;
    }
}

// Completes and forgets a request; false when it is not (or no longer) known.
bool finish(std::uint64_t id, NTSTATUS status, std::size_t information) {
    RequestPtr request;
    bool waiting = false;
    {
        // Lookup and erase happen under one lock, so of two threads completing the same request
        // one wins and the other is counted as a repeat.
        std::lock_guard lock(fx().lock);
        auto it = fx().requests.find(id);
        if (it == fx().requests.end()) {
            ++fx().repeated_completions;
            return false;
        }
        request = it->second.request;
        if (auto* queue = it->second.queue) {
            queue->owned.erase(id);
            waiting = std::erase(queue->waiting, id) > 0;
        }
        fx().requests.erase(it);
    }
    fx().changed.notify_all();
    // Only a request finished while still waiting, as in a purge, has a cancel routine left to
    // withdraw; dispatch has already removed it from a delivered one.
    if (waiting) request->clear_cancel_routine();
    request->complete(status, information);
    return true;
}

// Shared by both buffer calls. The outputs are cleared first, so a caller that ignores the status
// sees null and 0. The returned memory belongs to the request and must not be used after its
// completion.
NTSTATUS retrieve(WDFREQUEST r, bool input, size_t minimum, PVOID* buffer, size_t* length) {
    if (buffer) *buffer = nullptr;
    if (length) *length = 0;
    RequestPtr request;
    {
        std::lock_guard lock(fx().lock);
        auto it = fx().requests.find(request_id(r));
        if (it == fx().requests.end()) return STATUS_INVALID_DEVICE_STATE;
        request = it->second.request;
    }
    std::span<BYTE> data = input ? request->input_buffer() : request->output();
    // An empty buffer is refused even when the minimum is 0. For a buffer of 8 bytes, a minimum of
    // 16 fails, while a minimum of 4 succeeds and reports the full length of 8.
    if (data.empty() || data.size() < minimum) return STATUS_BUFFER_TOO_SMALL;
    if (!buffer) return STATUS_INVALID_PARAMETER;
    *buffer = data.data();
    if (length) *length = data.size();
    return STATUS_SUCCESS;
}

// The device side of the platform's namespace: requests go to the default queue.
class DeviceAdapter final : public win32::device::Device {
public:
    explicit DeviceAdapter(FxDevice* device) : device_(device) {}
    void on_request(const RequestPtr& request) override {
        FxQueue* queue;
        std::uint64_t id;
        {
            std::lock_guard lock(fx().lock);
            // The adapter can outlive the device's removal, so the flag is tested for each
            // request. The raw device pointer stays valid then because teardown moves the device
            // to the retired list and does not delete it.
            queue = device_->removed ? nullptr : device_->default_queue;
            id = fx().next++;
        }
        if (!queue) {
            request->complete(queue ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INVALID_DEVICE_STATE, 0);
            return;
        }
        enqueue(queue, id, request);
    }

private:
    FxDevice* const device_;
};

}  // namespace

// --- Host -------------------------------------------------------------------------------------

struct umdf::Host::Impl {
    DriverEntryFunction entry;
    HostOptions options;
    DRIVER_OBJECT driver_object{this};
    std::u16string registry_path;
    UNICODE_STRING registry_string{};
    std::unique_ptr<FxDriver> driver;
    FxDevice* adding = nullptr;  // the device WdfDeviceCreate made during the current add
    std::unique_ptr<FxDevice> device;
    std::vector<std::unique_ptr<FxDevice>> retired;  // kept: late calls may still name them
    std::unique_ptr<win32::device::Publication> publication;
    // Atomic because Host::state reads it without the transitions mutex, possibly in the middle of
    // a transition.
    std::atomic<DeviceState> state{DeviceState::Absent};
    bool entered = false;
    bool stopped = false;
    mutable std::mutex transitions;  // one transition at a time

    NTSTATUS add_device();
    void stop_queues(ULONG flags, bool power_managed_only);
    void resume_queues();
    void teardown();
    // Takes the framework lock, which WdfDeviceGetSystemPowerAction also uses, so the caller must
    // not hold it. Does nothing when there is no device.
    void set_action(POWER_ACTION action) {
        std::lock_guard lock(fx().lock);
        if (device) device->action = action;
    }
};

// Lets the driver build its device, powers it up, starts the queues and publishes last, so outside
// requests do not arrive before the driver has entered D0. The caller holds the transitions mutex.
NTSTATUS umdf::Host::Impl::add_device() {
    if (!driver || !driver->config.EvtDriverDeviceAdd) return STATUS_INVALID_DEVICE_STATE;
    WDFDEVICE_INIT init{driver.get()};
    adding = nullptr;
    NTSTATUS status = driver->config.EvtDriverDeviceAdd(reinterpret_cast<WDFDRIVER>(driver->handle()), &init);
    // Takes ownership whatever the callback returned. A device created before a failed add is
    // retired and not freed, since the driver may have kept its handle. Success without a device
    // is turned into a failure.
    std::unique_ptr<FxDevice> added(std::exchange(adding, nullptr));
    if (NT_SUCCESS(status) && !added) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        if (added) retired.push_back(std::move(added));
        return status;
    }
    device = std::move(added);
    if (device->pnp.EvtDeviceD0Entry) device->pnp.EvtDeviceD0Entry(device->device_handle(), WdfPowerDeviceD3Final);
    {
        std::lock_guard lock(fx().lock);
        for (auto& q : device->queues) q->stopped = false;
    }
    for (auto& q : device->queues) dispatch(q.get());

    win32::device::DeviceSpec spec;
    spec.instance_id = options.instance_id;
    spec.interfaces = device->interfaces;
    spec.properties[SPDRP_SERVICE] = win32::device::Property::string(options.service);
    publication = win32::device::publish(std::make_shared<DeviceAdapter>(device.get()), spec);
    // Failure to publish is only traced: the device still becomes Working, without a publication.
    // This is why the other transitions test the pointer before they notify.
    if (!publication) {
        TraceEvents(TRACE_LEVEL_ERROR, 0, "host: the device's interfaces could not be published (%u)",
                    static_cast<unsigned>(GetLastError()));
    }
    state = DeviceState::Working;
    return STATUS_SUCCESS;
}

// Stops delivery, tells the driver about the requests it holds and blocks until they are dealt
// with. Sleep passes power_managed_only, so its other queues keep running; teardown stops them
// all. There is no timeout, so a driver that neither completes nor acknowledges a request holds up
// the transition.
void umdf::Host::Impl::stop_queues(ULONG flags, bool power_managed_only) {
    std::vector<std::pair<FxQueue*, std::uint64_t>> targets;
    std::vector<std::uint64_t> purged;
    {
        std::lock_guard lock(fx().lock);
        for (auto& q : device->queues) {
            if (power_managed_only && !q->power_managed) continue;
            q->stopped = true;
            if (flags & WdfRequestStopActionPurge) {
                // Never cleared again: resume_queues skips a purged queue and enqueue refuses
                // requests for it.
                q->purged = true;
                purged.insert(purged.end(), q->waiting.begin(), q->waiting.end());
            }
            for (auto id : q->owned) {
                auto& r = fx().requests[id];
                r.stop_pending = true;
                // The answer is reset on each stop. A request acknowledged at sleep and still held
                // at teardown is announced again and needs a second acknowledgement.
                r.stop_acknowledged = false;
                targets.emplace_back(q.get(), id);
            }
        }
    }
    for (auto [q, id] : targets)
        if (q->config.EvtIoStop) q->config.EvtIoStop(q->queue_handle(), request_handle(id), flags);
    // The transition goes on when each stopped request is acknowledged or completed.
    {
        std::unique_lock lock(fx().lock);
        fx().changed.wait(lock, [&] {
            return std::all_of(targets.begin(), targets.end(), [](const auto& t) {
                auto it = fx().requests.find(t.second);
                return it == fx().requests.end() || it->second.stop_acknowledged || it->second.queue != t.first;
            });
        });
    }
    // Waiting requests were never seen by the driver, so they are cancelled without EvtIoStop. An
    // id that has been cancelled in the meantime is no longer in the table, and finish then counts
    // it as a repeat.
    for (auto id : purged) finish(id, STATUS_CANCELLED, 0);
}

void umdf::Host::Impl::resume_queues() {
    std::vector<std::pair<FxQueue*, std::uint64_t>> resumed;
    {
        std::lock_guard lock(fx().lock);
        for (auto& q : device->queues) {
            if (!q->stopped || q->purged) continue;
            q->stopped = false;
            for (auto id : q->owned) {
                auto& r = fx().requests[id];
                // Only requests announced by stop_queues get EvtIoResume. One that was
                // acknowledged with requeue is back in the waiting list and is delivered afresh by
                // the dispatch calls below.
                if (!r.stop_pending) continue;
                r.stop_pending = r.stop_acknowledged = false;
                resumed.emplace_back(q.get(), id);
            }
        }
    }
    for (auto [q, id] : resumed)
        if (q->config.EvtIoResume) q->config.EvtIoResume(q->queue_handle(), request_handle(id));
    for (auto& q : device->queues) dispatch(q.get());
}

// Takes the device from Working or Sleeping to Absent. It needs a device, so callers check the
// state first, and afterwards the device pointer is null.
void umdf::Host::Impl::teardown() {
    set_action(PowerActionNone);
    const WDFDEVICE handle = device->device_handle();
    if (state == DeviceState::Working) {
        if (device->pnp.EvtDeviceSelfManagedIoSuspend) device->pnp.EvtDeviceSelfManagedIoSuspend(handle);
        stop_queues(WdfRequestStopActionPurge, false);
        if (device->pnp.EvtDeviceD0Exit) device->pnp.EvtDeviceD0Exit(handle, WdfPowerDeviceD3Final);
    } else {
        // The device has already left D0 through sleep or stop, so its suspend and exit callbacks
        // must not run a second time; only the queues are purged.
        stop_queues(WdfRequestStopActionPurge, false);
    }
    {
        std::lock_guard lock(fx().lock);
        device->removed = true;
    }
    // Withdrawn but not destroyed, since disable, surprise_remove and stop still send the
    // remove-complete notification through this object.
    if (publication) publication->withdraw();
    // Queues are cleaned up before their device, so a queue's cleanup callback can still reach a
    // device context that has not been cleaned up.
    for (auto& q : device->queues) q->run_cleanup();
    device->run_cleanup();
    retired.push_back(std::move(device));
    state = DeviceState::Absent;
}

umdf::Host::Host(DriverEntryFunction entry, HostOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->entry = std::move(entry);
    impl_->options = std::move(options);
    impl_->registry_path = impl_->options.registry_path;
    // Points into the Impl's own copy, which therefore must not be changed or moved while the
    // driver may read it. Length counts bytes, not characters: a path of 10 characters gives 20.
    impl_->registry_string.Buffer = impl_->registry_path.data();
    impl_->registry_string.Length = static_cast<USHORT>(impl_->registry_path.size() * sizeof(WCHAR));
    impl_->registry_string.MaximumLength = impl_->registry_string.Length;
}

umdf::Host::~Host() {
    stop();
    // Released before the Impl, because the published adapter holds a raw pointer to a device that
    // the Impl owns.
    impl_->publication.reset();
}

NTSTATUS umdf::Host::start() {
    std::lock_guard transition(impl_->transitions);
    if (impl_->entered) return STATUS_INVALID_DEVICE_STATE;
    // Set before the entry function runs, so a failed start cannot be repeated on the same host.
    // The entry function has to call WdfDriverCreate, or add_device finds no driver and fails.
    impl_->entered = true;
    NTSTATUS status = impl_->entry(&impl_->driver_object, &impl_->registry_string);
    if (!NT_SUCCESS(status)) return status;
    return impl_->add_device();
}

void umdf::Host::sleep(POWER_ACTION action) {
    std::lock_guard transition(impl_->transitions);
    auto& d = impl_->device;
    if (impl_->state != DeviceState::Working) return;
    // Set before the first callback, so that the driver can ask during the power-down whether this
    // is a sleep or a hibernation.
    impl_->set_action(action);
    impl_->stop_queues(WdfRequestStopActionSuspend, true);
    if (d->pnp.EvtDeviceSelfManagedIoSuspend) d->pnp.EvtDeviceSelfManagedIoSuspend(d->device_handle());
    if (d->pnp.EvtDeviceD0Exit) d->pnp.EvtDeviceD0Exit(d->device_handle(), WdfPowerDeviceD3);
    impl_->state = DeviceState::Sleeping;
}

// Enters D0 before the queues run again, so that no request reaches a device that is still powered
// down. The action is reset last, which lets the callbacks still see what the system is returning
// from.
void umdf::Host::resume() {
    std::lock_guard transition(impl_->transitions);
    auto& d = impl_->device;
    if (impl_->state != DeviceState::Sleeping) return;
    if (d->pnp.EvtDeviceD0Entry) d->pnp.EvtDeviceD0Entry(d->device_handle(), WdfPowerDeviceD3);
    impl_->resume_queues();
    if (d->pnp.EvtDeviceSelfManagedIoRestart) d->pnp.EvtDeviceSelfManagedIoRestart(d->device_handle());
    impl_->set_action(PowerActionNone);
    impl_->state = DeviceState::Working;
}

bool umdf::Host::disable() {
    std::lock_guard transition(impl_->transitions);
    auto& d = impl_->device;
    if (impl_->state == DeviceState::Absent) return true;
    auto* publication = impl_->publication.get();
    // Listeners are asked first and the driver only if they agree. A refusal from either side is
    // announced as a failed query and leaves the device in its present state.
    bool allowed = !publication || publication->notify(CM_NOTIFY_ACTION_DEVICEQUERYREMOVE);
    if (allowed && d->pnp.EvtDeviceQueryRemove) allowed = NT_SUCCESS(d->pnp.EvtDeviceQueryRemove(d->device_handle()));
    if (!allowed) {
        if (publication) publication->notify(CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED);
        return false;
    }
    if (publication) publication->notify(CM_NOTIFY_ACTION_DEVICEREMOVEPENDING);
    impl_->teardown();
    if (publication) publication->notify(CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE);
    return true;
}

// Unlike disable, this asks nobody and cannot be refused. The driver hears of the removal first
// and then goes through the ordinary teardown.
void umdf::Host::surprise_remove() {
    std::lock_guard transition(impl_->transitions);
    auto& d = impl_->device;
    if (impl_->state == DeviceState::Absent) return;
    if (d->pnp.EvtDeviceSurpriseRemoval) d->pnp.EvtDeviceSurpriseRemoval(d->device_handle());
    impl_->teardown();
    if (impl_->publication) impl_->publication->notify(CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE);
}

NTSTATUS umdf::Host::enable() {
    std::lock_guard transition(impl_->transitions);
    if (impl_->state != DeviceState::Absent || !impl_->driver) return STATUS_INVALID_DEVICE_STATE;
    // The old publication was kept after removal for its last notification; it goes before
    // add_device creates a new device and publishes that one.
    impl_->publication.reset();
    return impl_->add_device();
}

void umdf::Host::custom_event(const GUID& event, std::span<const BYTE> data) {
    std::lock_guard transition(impl_->transitions);
    if (impl_->publication && impl_->state != DeviceState::Absent)
        impl_->publication->notify(CM_NOTIFY_ACTION_DEVICECUSTOMEVENT, event, data);
}

// Only the first call acts. A working device is suspended and leaves D0 before it is torn down;
// then the driver is unloaded, even if it has no device, and its cleanup runs last.
void umdf::Host::stop() {
    std::lock_guard transition(impl_->transitions);
    if (impl_->stopped) return;
    impl_->stopped = true;
    auto& d = impl_->device;
    if (impl_->state == DeviceState::Working) {
        // Tells the driver's suspend and D0 exit callbacks that the system is shutting down;
        // teardown sets the action back to none.
        impl_->set_action(PowerActionShutdownOff);
        impl_->stop_queues(WdfRequestStopActionSuspend, true);
        if (d->pnp.EvtDeviceSelfManagedIoSuspend) d->pnp.EvtDeviceSelfManagedIoSuspend(d->device_handle());
        if (d->pnp.EvtDeviceD0Exit) d->pnp.EvtDeviceD0Exit(d->device_handle(), WdfPowerDeviceD3Final);
        impl_->state = DeviceState::Sleeping;  // out of D0: the teardown below runs no callback of D0
    }
    if (impl_->state != DeviceState::Absent) {
        impl_->teardown();
        if (impl_->publication) impl_->publication->notify(CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE);
    }
    if (impl_->driver) {
        if (impl_->driver->config.EvtDriverUnload)
            impl_->driver->config.EvtDriverUnload(reinterpret_cast<WDFDRIVER>(impl_->driver->handle()));
        impl_->driver->run_cleanup();
    }
}

umdf::DeviceState umdf::Host::state() const { return impl_->state; }

std::vector<std::u16string> umdf::Host::interface_paths() const {
    // Waits for a running transition, so a driver callback invoked by a transition must not call
    // this on the same thread: the mutex is not recursive.
    std::lock_guard transition(impl_->transitions);
    if (!impl_->publication || impl_->state == DeviceState::Absent) return {};
    return impl_->publication->interface_paths();
}

// An empty function brings back the trace file named by the environment. A thread that has already
// copied the old sink may still call it after this returns.
void umdf::set_trace_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(fx().lock);
    fx().trace_sink = std::move(sink);
}

unsigned umdf::testing::repeated_completions() {
    std::lock_guard lock(fx().lock);
    return fx().repeated_completions;
}

// --- Framework calls --------------------------------------------------------------------------

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, const WDF_OBJECT_CONTEXT_TYPE_INFO* TypeInfo) {
    auto* object = reinterpret_cast<FxObject*>(Handle);
    if (!object || !TypeInfo || !object->context_type) return nullptr;
    // The name is compared when the pointers differ, so two descriptions of the same type, for
    // instance one per module, are accepted as equal.
    if (object->context_type != TypeInfo && std::strcmp(object->context_type->ContextName, TypeInfo->ContextName) != 0)
        return nullptr;
    return object->context.data();
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                         PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver) {
    if (!DriverObject || !DriverObject->host || !DriverConfig) return STATUS_INVALID_PARAMETER;
    auto& host = *DriverObject->host;
    // A host carries one driver for its whole life; a second call is refused and leaves the first
    // in place.
    if (host.driver) return STATUS_INVALID_DEVICE_STATE;
    auto driver = std::make_unique<FxDriver>();
    driver->host = &host;
    driver->config = *DriverConfig;
    driver->set_attributes(DriverAttributes);
    if (Driver) *Driver = reinterpret_cast<WDFDRIVER>(driver->handle());
    host.driver = std::move(driver);
    return STATUS_SUCCESS;
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks) {
    // The callbacks are copied into the device by WdfDeviceCreate, so this has to be called before
    // it.
    if (DeviceInit && Callbacks) DeviceInit->pnp = *Callbacks;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device) {
    if (!DeviceInit || !*DeviceInit || !Device) return STATUS_INVALID_PARAMETER;
    auto& host = *(*DeviceInit)->driver->host;
    // One device per add. The new object is owned through host.adding until add_device picks it up
    // when the driver's callback returns.
    if (host.adding) return STATUS_INVALID_DEVICE_STATE;
    auto* device = new FxDevice;
    device->host = &host;
    device->pnp = (*DeviceInit)->pnp;
    device->set_attributes(DeviceAttributes);
    host.adding = device;
    *DeviceInit = nullptr;
    *Device = device->device_handle();
    return STATUS_SUCCESS;
}

// Only records the interface. add_device reads the list when it publishes, so the driver must call
// this before then, for example from EvtDriverDeviceAdd.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
    if (!Device || !InterfaceClassGUID) return STATUS_INVALID_PARAMETER;
    std::u16string reference;
    if (ReferenceString && ReferenceString->Buffer)
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    device_of(Device)->interfaces.push_back({*InterfaceClassGUID, std::move(reference)});
    return STATUS_SUCCESS;
}

POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE Device) {
    std::lock_guard lock(fx().lock);
    return Device ? device_of(Device)->action : PowerActionNone;
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue) {
    if (!Device || !Config || Config->DispatchType <= WdfIoQueueDispatchInvalid ||
        Config->DispatchType >= WdfIoQueueDispatchMax)
        return STATUS_INVALID_PARAMETER;
    auto* device = device_of(Device);
    if (Config->DefaultQueue && device->default_queue) return STATUS_INVALID_DEVICE_STATE;
    auto queue = std::make_unique<FxQueue>();
    queue->device = device;
    queue->config = *Config;
    // Anything but an explicit WdfFalse counts as power-managed, so a queue left at its default
    // setting is stopped for sleep.
    queue->power_managed = Config->PowerManaged != WdfFalse;
    queue->set_attributes(QueueAttributes);
    if (Queue) *Queue = queue->queue_handle();
    std::lock_guard lock(fx().lock);
    if (Config->DefaultQueue) device->default_queue = queue.get();
    device->queues.push_back(std::move(queue));
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) { return Queue ? queue_of(Queue)->device->device_handle() : nullptr; }

// Hands a delivered request to another queue of the same device. Requests still waiting, and the
// queue the request came from, are refused.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue) {
    if (!DestinationQueue) return STATUS_INVALID_PARAMETER;
    FxQueue* target = queue_of(DestinationQueue);
    const auto id = request_id(Request);
    RequestPtr request;
    {
        std::lock_guard lock(fx().lock);
        auto it = fx().requests.find(id);
        if (it == fx().requests.end() || !it->second.owned) return STATUS_INVALID_DEVICE_REQUEST;
        if (it->second.queue == target) return STATUS_INVALID_DEVICE_REQUEST;
        if (target->purged || target->device != it->second.queue->device) return STATUS_INVALID_DEVICE_STATE;
        it->second.queue->owned.erase(id);
        request = it->second.request;
    }
    // The target may be purged after the check above. enqueue then completes the request with an
    // error while this call still returns success, so the driver has given up the request either
    // way.
    enqueue(target, id, request);
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer, size_t* Length) {
    return retrieve(Request, true, MinimumRequiredSize, Buffer, Length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer, size_t* Length) {
    return retrieve(Request, false, MinimumRequiredSize, Buffer, Length);
}

void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) { WdfRequestCompleteWithInformation(Request, Status, 0); }

void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
    // A repeated or unknown completion is traced and counted and does not touch any request.
    if (!finish(request_id(Request), Status, Information))
        TraceEvents(TRACE_LEVEL_ERROR, 0, "framework: request %p completed again or unknown; ignored",
                    static_cast<void*>(Request));
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request) {
    RequestPtr request;
    {
        std::lock_guard lock(fx().lock);
        auto it = fx().requests.find(request_id(Request));
        if (it == fx().requests.end()) return FALSE;
        request = it->second.request;
    }
    return request->is_cancelled() ? TRUE : FALSE;
}

// Answers EvtIoStop and is ignored when no stop is pending. Without Requeue the driver keeps the
// request and later gets EvtIoResume; with it the request returns to its queue and becomes
// cancellable again.
void WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue) {
    const auto id = request_id(Request);
    FxQueue* requeue_to = nullptr;
    RequestPtr request;
    {
        std::lock_guard lock(fx().lock);
        auto it = fx().requests.find(id);
        if (it == fx().requests.end() || !it->second.stop_pending) return;
        it->second.stop_acknowledged = true;
        if (Requeue) {
            requeue_to = it->second.queue;
            requeue_to->owned.erase(id);
            // stop_acknowledged stays set, because stop_queues may still be waiting for it.
            it->second.stop_pending = false;
            request = it->second.request;
        }
    }
    fx().changed.notify_all();
    // Goes to the front so that it keeps its place before requests that came later. During a
    // teardown the queue is already purged, and enqueue completes the request with an error.
    if (requeue_to) enqueue(requeue_to, id, request, true);
}

void TraceEvents(UCHAR, ULONG, const char* Format, ...) {
    if (!Format) return;
    std::string format(Format);
    // Turns the WPP status specifier, 9 characters long, into a printf one that uses one 32-bit
    // argument: 0xC0000001 prints as 0xc0000001. Left as it is, vsnprintf would meet an invalid
    // conversion.
    for (std::size_t at; (at = format.find("%!STATUS!")) != std::string::npos;) format.replace(at, 9, "%#010x");
    // Replaced by plain text, since this specifier has no matching argument; a conversion here
    // would shift the arguments after it.
    for (std::size_t at; (at = format.find("%!FUNC!")) != std::string::npos;) format.replace(at, 7, "?");
    va_list args;
    va_start(args, Format);
    char buffer[1024];
    // Cuts a longer message to 1023 characters and the terminator.
    std::vsnprintf(buffer, sizeof buffer, format.c_str(), args);
    va_end(args);
    trace_line(buffer);
}
