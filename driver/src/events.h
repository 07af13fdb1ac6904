// The held event requests and their event queues. The engine service keeps one SERVICE event
// request pending, the media player one NET event request; the driver holds at most one of
// each, delivers queued records oldest first (one per held request) and writes direct commands
// straight into a held request (lost when none is held). One event lock guards both slots and
// both queues; every operation here takes it.
#pragma once

#include <wdf.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <span>

#include "common/events.h"

enum class EventSlot { Net, Service };

// The event lock (initialised by DriverEntry).
extern CRITICAL_SECTION g_EventLock;
// The holder queues and the held requests (none: null).
extern WDFQUEUE MainQueue, SubQueue, SubQueue2;
extern WDFREQUEST gRequest, gSRequest;
// The NET and SERVICE event queues.
extern std::deque<MSY_EVENT_RECORD> m_QueueData, m_QueueData_gS;

// A queue holds at most this many records; queueing one more drops the oldest.
inline constexpr std::size_t kEventQueueLimit = 256;

// Device-control callbacks of the holder queues.
void MarlowSyDriverEvtIoDeviceControlSub(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                         size_t InputBufferLength, ULONG IoControlCode);
void MarlowSyDriverEvtIoDeviceControlSub2(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                          size_t InputBufferLength, ULONG IoControlCode);

// A zero-filled payload buffer of `size` bytes for a record (at most MSY_EVENT_PAYLOAD_MAX),
// or null when memory runs out or the size is too large.
std::unique_ptr<BYTE[]> UserWdfRequestRetrieveOutputBuffer(std::size_t size);

// Appends a record (the payload copied; at most MSY_EVENT_PAYLOAD_MAX bytes) and delivers it
// at once when a request is held, in one locked step. False when the payload is too large.
bool QueueEventRecord(EventSlot slot, std::span<const BYTE> payload);

// Delivers the oldest SERVICE (NET) record to the held request: 0 when one was delivered,
// 0x80004005 otherwise (no request held, empty queue, or a client buffer too short, which
// drops the record).
HRESULT UserWdfRequestCompleteWithInformation_gS();
HRESULT UserWdfRequestCompleteWithInformation();

// Queues SERVICE command 3 (wake the display).
void PushMonitorOnEvent();

// Writes a command into the held request of a slot and completes it; lost when none is held.
void CompleteHeldRequestWithCommand(EventSlot slot, DWORD command);

// IOCTL_MSY_PLAY_PLAYER_OFF's delivery: command 2 into the held SERVICE request. Returns
// STATUS_SUCCESS when it was delivered, STATUS_DEVICE_NOT_READY when no request was held, or
// the output buffer's retrieval status (the held request then stays held).
NTSTATUS DeliverPlayerOff();

// Completes a held request whose sender has cancelled it or gone (both slots) with
// STATUS_CANCELLED.
void ReleaseCancelledServiceRequest();

// The cancel requests' first steps: completes the held request of the slot with no data and
// empties that slot's queue.
void ReleaseHeldRequestAndQueue(EventSlot slot);

// Empties a slot's queue; the held request is left as it is.
void EmptyEventQueue(EventSlot slot);

// Takes a request out of its slot and completes it as cancelled (EvtIoStop). False, and
// nothing happens, when no slot holds it.
bool CancelHeldRequest(WDFREQUEST request, bool acknowledge_stop);

// Number of records waiting in a slot's queue.
std::size_t QueuedEventCount(EventSlot slot);
