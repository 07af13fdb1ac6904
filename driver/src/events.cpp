// Held event requests and event queues.
#include "events.h"

#include <cstring>
#include <new>

#include "common/ioctl.h"
#include "trace.h"

CRITICAL_SECTION g_EventLock;
WDFQUEUE MainQueue = nullptr, SubQueue = nullptr, SubQueue2 = nullptr;
// A non-null value is a pending request that the driver still has to complete. Whoever completes
// one must also clear its variable under the event lock, or a later delivery would complete the
// same request twice.
WDFREQUEST gRequest = nullptr, gSRequest = nullptr;
std::deque<MSY_EVENT_RECORD> m_QueueData, m_QueueData_gS;

namespace {

constexpr HRESULT kNotDelivered = static_cast<HRESULT>(0x80004005);

// Scope guard for the event lock: early returns release it too. Helpers ending in _locked don't
// take it themselves and rely on the caller holding one.
class EventLock {
public:
    EventLock() { EnterCriticalSection(&g_EventLock); }
    ~EventLock() { LeaveCriticalSection(&g_EventLock); }
    EventLock(const EventLock&) = delete;
    EventLock& operator=(const EventLock&) = delete;
};

// The members are references, so setting held to null or popping the queue through a Slot changes
// the globals themselves.
struct Slot {
    WDFREQUEST& held;
    std::deque<MSY_EVENT_RECORD>& queue;
    const char* queue_name;
};

Slot slot_of(EventSlot slot) {
    if (slot == EventSlot::Service) return {gSRequest, m_QueueData_gS, "m_QueueData_gS"};
    return {gRequest, m_QueueData, "m_QueueData"};
}

// Writes a command into a request's first word and completes it with its output length, or
// with the retrieval's status when it has no 4-byte output buffer.
void complete_with_command(WDFREQUEST request, DWORD command) {
    void* buffer = nullptr;
    size_t length = 0;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(DWORD), &buffer, &length);
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(request, status, 0);
        return;
    }
    std::memcpy(buffer, &command, sizeof command);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
}

// Under the event lock.
HRESULT deliver_locked(EventSlot which, const char* caller) {
    Slot slot = slot_of(which);
    if (!slot.held) {
        Trace("!!![%s] no request held.", caller);
        return kNotDelivered;
    }
    if (slot.queue.empty()) {
        Trace("!!![%s] %s=empty.", caller, slot.queue_name);
        return kNotDelivered;
    }
    // This refers to the queue's own element, so the record may only be popped after the copy
    // below.
    const MSY_EVENT_RECORD& record = slot.queue.front();
    void* buffer = nullptr;
    size_t length = 0;
    // The record's length is the minimum size asked for, so a shorter client buffer fails here and
    // nothing is copied.
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(slot.held, static_cast<size_t>(record.length), &buffer, &length);
    HRESULT result = kNotDelivered;
    if (NT_SUCCESS(status)) {
        std::memcpy(buffer, record.payload, static_cast<size_t>(record.length));
        WdfRequestCompleteWithInformation(slot.held, STATUS_SUCCESS, length);
        result = S_OK;
    } else {
        Trace("!!![%s] the record does not fit the client's buffer %!STATUS!; dropped.", caller, status);
        WdfRequestCompleteWithInformation(slot.held, status, 0);
    }
    // Both branches have completed the request, so the slot must be cleared. The record goes in
    // both cases as well: one that didn't fit would otherwise stay at the front and block the
    // records behind it.
    slot.held = nullptr;
    slot.queue.pop_front();
    return result;
}

void empty_locked(EventSlot which, const char* caller) {
    Slot slot = slot_of(which);
    while (!slot.queue.empty()) {
        Trace("!!![%s] %s=%d.", caller, slot.queue_name, static_cast<int>(slot.queue.size()));
        slot.queue.pop_front();
        Trace("!!![%s] %s=%d.", caller, slot.queue_name, static_cast<int>(slot.queue.size()));
    }
}

}  // namespace

// Refusals here complete with an error status, while the NET callback answers them with command 0.
// The held check comes first, so a second request is refused even when its control code is right.
void MarlowSyDriverEvtIoDeviceControlSub2(WDFQUEUE, WDFREQUEST Request, size_t, size_t, ULONG IoControlCode) {
    EventLock lock;
    if (gSRequest) {
        Trace(">>>MarlowSyDriverEvtIoDeviceControlSub2<<< Do nothing because [gSRequest != NULL].");
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    if (IoControlCode != IOCTL_MSY_SERVICE_EVENT_NOTIFY) {
        Trace("!!![DEFAULT] Do nothing.");
        WdfRequestCompleteWithInformation(Request, STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    // Storing the request is what keeps it pending: the callback returns without completing it
    // unless a record is already waiting, in which case the next line delivers that record at
    // once.
    gSRequest = Request;
    if (!m_QueueData_gS.empty()) deliver_locked(EventSlot::Service, "UserWdfRequestCompleteWithInformation_gS");
}

void MarlowSyDriverEvtIoDeviceControlSub(WDFQUEUE, WDFREQUEST Request, size_t, size_t, ULONG IoControlCode) {
    EventLock lock;
    const bool held = gRequest != nullptr;
    if (held || IoControlCode != IOCTL_MSY_NET_EVENT_NOTIFY) {
        if (held)
            Trace(">>>MarlowSyDriverEvtIoDeviceControlSub<<< Do nothing because [gRequest != NULL].");
        else
            Trace("!!![DEFAULT] Do nothing.");
        Trace("!!![MarlowSyDriverEvtIoDeviceControlSub] Event code = 0.");
        // The refused NET client gets a successful completion carrying event code 0, provided its
        // output buffer has room for 4 bytes.
        complete_with_command(Request, 0);
        return;
    }
    gRequest = Request;
    if (!m_QueueData.empty()) deliver_locked(EventSlot::Net, "UserWdfRequestCompleteWithInformation");
}

std::unique_ptr<BYTE[]> UserWdfRequestRetrieveOutputBuffer(std::size_t size) {
    if (size > MSY_EVENT_PAYLOAD_MAX) return nullptr;
    // The trailing parentheses zero the bytes, and nothrow turns an allocation failure into null.
    return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[size]());
}

bool QueueEventRecord(EventSlot which, std::span<const BYTE> payload) {
    // Checked before anything is dropped or appended, so an oversized payload leaves the queue
    // untouched and the copy below stays within the record.
    if (payload.size() > MSY_EVENT_PAYLOAD_MAX) return false;
    EventLock lock;
    Slot slot = slot_of(which);
    // With 256 records waiting, the oldest is removed first, and the queue is back at 256 after
    // the append.
    if (slot.queue.size() >= kEventQueueLimit) {
        Trace("!!![QueueEventRecord] %s is full; the oldest record is dropped.", slot.queue_name);
        slot.queue.pop_front();
    }
    MSY_EVENT_RECORD& record = slot.queue.emplace_back();
    record.length = payload.size();
    std::memcpy(record.payload, payload.data(), payload.size());
    // Clears the tail behind the payload: a 4-byte command leaves MSY_EVENT_PAYLOAD_MAX - 4 bytes
    // to zero.
    std::memset(record.payload + payload.size(), 0, MSY_EVENT_PAYLOAD_MAX - payload.size());
    // The result is ignored on purpose: with no request held, the record simply stays queued until
    // the next request arrives. Delivery takes the front of the queue, which keeps the records in
    // order.
    deliver_locked(which, which == EventSlot::Service ? "UserWdfRequestCompleteWithInformation_gS"
                                                      : "UserWdfRequestCompleteWithInformation");
    return true;
}

HRESULT UserWdfRequestCompleteWithInformation_gS() {
    EventLock lock;
    return deliver_locked(EventSlot::Service, "UserWdfRequestCompleteWithInformation_gS");
}

HRESULT UserWdfRequestCompleteWithInformation() {
    EventLock lock;
    return deliver_locked(EventSlot::Net, "UserWdfRequestCompleteWithInformation");
}

// Unlike a direct command, this one goes through the queue, so it waits when no SERVICE request is
// held. It is lost only if the buffer can't be allocated or the full queue later drops it.
void PushMonitorOnEvent() {
    auto payload = UserWdfRequestRetrieveOutputBuffer(sizeof(DWORD));
    if (!payload) return;
    std::memcpy(payload.get(), &MSYDRV_CMD_MONITOR_ON, sizeof(DWORD));
    QueueEventRecord(EventSlot::Service, {payload.get(), sizeof(DWORD)});
}

// Bypasses the queue: records waiting there are neither sent nor removed.
void CompleteHeldRequestWithCommand(EventSlot which, DWORD command) {
    EventLock lock;
    Slot slot = slot_of(which);
    if (!slot.held) return;
    complete_with_command(slot.held, command);
    // Cleared whatever the outcome, because complete_with_command completes the request even when
    // its buffer is too small.
    slot.held = nullptr;
}

// Doesn't use complete_with_command, since that would complete the held request on a retrieval
// failure, whereas here the request has to survive one.
NTSTATUS DeliverPlayerOff() {
    EventLock lock;
    if (!gSRequest) {
        Trace("!!![IOCTL_MSY_PLAY_PLAYER_OFF] Do nothing because [gSRequest == NULL].");
        return STATUS_DEVICE_NOT_READY;
    }
    void* buffer = nullptr;
    size_t length = 0;
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(gSRequest, sizeof(DWORD), &buffer, &length);
    if (!NT_SUCCESS(status)) return status;  // the held request stays held
    std::memcpy(buffer, &MSYPLAY_CMD_PLAYER_OFF, sizeof(DWORD));
    WdfRequestCompleteWithInformation(gSRequest, STATUS_SUCCESS, length);
    gSRequest = nullptr;
    return STATUS_SUCCESS;
}

void ReleaseCancelledServiceRequest() {
    EventLock lock;
    for (WDFREQUEST* held : {&gSRequest, &gRequest}) {
        // This is a poll: a cancelled request stays in its slot until this function or another
        // completing path reaches it.
        if (*held && WdfRequestIsCanceled(*held)) {
            Trace("!!![ReleaseCancelledServiceRequest] the held request's sender has cancelled it.");
            WdfRequestComplete(*held, STATUS_CANCELLED);
            *held = nullptr;
        }
    }
}

// Both steps run under one lock, so no record can be queued and no new request stored between the
// completion and the emptying.
void ReleaseHeldRequestAndQueue(EventSlot which) {
    EventLock lock;
    Slot slot = slot_of(which);
    if (slot.held) {
        // Success with zero bytes lets the client tell a cancel from a delivered event, which
        // carries data.
        WdfRequestCompleteWithInformation(slot.held, STATUS_SUCCESS, 0);
        slot.held = nullptr;
    }
    empty_locked(which, which == EventSlot::Service ? "IOCTL_MSY_SERVICE_EVENT_CANCEL" : "IOCTL_MSY_NET_EVENT_CANCEL");
}

void EmptyEventQueue(EventSlot which) {
    EventLock lock;
    empty_locked(which, "EmptyEventQueue");
}

// The slot is cleared under the lock before the request is completed, so a delivery on another
// thread can't pick up the same request.
bool CancelHeldRequest(WDFREQUEST request, bool acknowledge_stop) {
    EventLock lock;
    for (WDFREQUEST* held : {&gRequest, &gSRequest}) {
        if (*held != request) continue;
        *held = nullptr;
        // The acknowledgement has to come before the completion, after which the request handle
        // must not be used.
        if (acknowledge_stop) WdfRequestStopAcknowledge(request, FALSE);
        WdfRequestComplete(request, STATUS_CANCELLED);
        return true;
    }
    return false;
}

// The count is a snapshot: it may change as soon as the lock is released.
std::size_t QueuedEventCount(EventSlot which) {
    EventLock lock;
    return slot_of(which).queue.size();
}
