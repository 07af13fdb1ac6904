// Devices as clients see them: control requests (DeviceIoControl, overlapped completion,
// cancellation) on handles that CreateFileW opened on a device path, SetupAPI enumeration,
// and configuration-manager notifications on a device handle.
//
// A device handle names a device published by a driver (win32/device_server.h), in this
// process or in another one; the contract is the same either way. Requests are buffered:
// the input is copied in when the request is sent, and at completion the number of bytes the
// device reports is copied into the output buffer.
#pragma once

#include <cstdint>
#include <functional>

#include "win32/error.h"
#include "win32/setupapi.h"
#include "win32/types.h"

// --- Control codes ---------------------------------------------------------------------------
#define CTL_CODE(DeviceType, Function, Method, Access) \
    ((static_cast<DWORD>(DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define DEVICE_TYPE_FROM_CTL_CODE(code) ((static_cast<DWORD>(code) & 0xffff0000u) >> 16)
#define METHOD_FROM_CTL_CODE(code) (static_cast<DWORD>(code) & 3u)
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define FILE_DEVICE_UNKNOWN 0x00000022

#ifndef FILE_FLAG_OVERLAPPED
#define FILE_FLAG_OVERLAPPED 0x40000000u
#endif

// Sends a control request. On a handle opened without FILE_FLAG_OVERLAPPED the call returns
// when the device has completed the request. On an overlapped handle lpOverlapped is
// required: the call returns TRUE when the request completed at once, otherwise FALSE with
// ERROR_IO_PENDING; at completion lpOverlapped->Internal/InternalHigh receive the status and
// byte count and hEvent (when set) is signalled. A failed status gives FALSE with
// NtStatusToWin32Error(status) as last error; a cancelled request gives 995.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);

// The result of an overlapped request; with bWait it waits for the completion (on hEvent, or
// on the handle when the OVERLAPPED has no event). ERROR_IO_INCOMPLETE when not waiting and
// the request is still pending.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait);

#define HasOverlappedIoCompleted(lpOverlapped) \
    (static_cast<DWORD>((lpOverlapped)->Internal) != static_cast<DWORD>(STATUS_PENDING))

// Cancels the pending requests the calling thread sent on the handle.
BOOL WINAPI CancelIo(HANDLE hFile);
// Cancels one pending request (lpOverlapped) or all of the handle's (null); ERROR_NOT_FOUND
// when there is none. A request the device is still holding completes when the device
// completes it; one still waiting in a queue completes with 995 at once.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// --- Configuration-manager notifications on a device handle -------------------------------
using CONFIGRET = DWORD;
#define CR_SUCCESS 0x00000000
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_FAILURE 0x00000013
#define CR_INVALID_DATA 0x0000001F

#define MAX_DEVICE_ID_LEN 200

using HCMNOTIFICATION = struct HCMNOTIFICATION__*;
using PHCMNOTIFICATION = HCMNOTIFICATION*;

enum CM_NOTIFY_FILTER_TYPE : DWORD {
    CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE = 0,
    CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE,
    CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE,
    CM_NOTIFY_FILTER_TYPE_MAX
};

enum CM_NOTIFY_ACTION : DWORD {
    CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL = 0,
    CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL,
    CM_NOTIFY_ACTION_DEVICEQUERYREMOVE,
    CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED,
    CM_NOTIFY_ACTION_DEVICEREMOVEPENDING,
    CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE,
    CM_NOTIFY_ACTION_DEVICECUSTOMEVENT,
    CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED,
    CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED,
    CM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED,
    CM_NOTIFY_ACTION_MAX
};

struct CM_NOTIFY_FILTER {
    DWORD cbSize;
    DWORD Flags;
    CM_NOTIFY_FILTER_TYPE FilterType;
    DWORD Reserved;
    union {
        struct {
            GUID ClassGuid;
        } DeviceInterface;
        struct {
            HANDLE hTarget;
        } DeviceHandle;
        struct {
            WCHAR InstanceId[MAX_DEVICE_ID_LEN];
        } DeviceInstance;
    } u;
};
using PCM_NOTIFY_FILTER = CM_NOTIFY_FILTER*;

struct CM_NOTIFY_EVENT_DATA {
    CM_NOTIFY_FILTER_TYPE FilterType;
    DWORD Reserved;
    union {
        struct {
            GUID ClassGuid;
            WCHAR SymbolicLink[1];
        } DeviceInterface;
        struct {
            GUID EventGuid;
            LONG NameOffset;
            DWORD DataSize;
            BYTE Data[1];
        } DeviceHandle;
        struct {
            WCHAR InstanceId[1];
        } DeviceInstance;
    } u;
};
using PCM_NOTIFY_EVENT_DATA = CM_NOTIFY_EVENT_DATA*;

using PCM_NOTIFY_CALLBACK = DWORD(CALLBACK*)(HCMNOTIFICATION hNotify, PVOID Context, CM_NOTIFY_ACTION Action,
                                            PCM_NOTIFY_EVENT_DATA EventData, DWORD EventDataSize);

// Registers a callback for the events of the device behind a device handle
// (CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE, Flags 0). Callbacks run on a notification thread of the
// process, one at a time. A callback returning an error for a query-remove vetoes it.
CONFIGRET WINAPI CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext,
                                          PCM_NOTIFY_CALLBACK pCallback, PHCMNOTIFICATION pNotifyContext);
// Ends a registration; outside a callback it waits for a callback of that registration that
// is running. Called from inside a callback it is deferred: it succeeds, no further callback
// reaches the registration, and the registration is released after the callback returns.
CONFIGRET WINAPI CM_Unregister_Notification(HCMNOTIFICATION NotifyContext);

namespace win32::device {

// A listener for the events of the device behind a device handle, the source behind
// CM_Register_Notification (and window device notifications). The event data is a
// CM_NOTIFY_EVENT_DATA of filter type device handle; the result vetoes a query-remove when
// it is not ERROR_SUCCESS. Runs on the process's notification thread.
using HandleListener = std::function<DWORD(CM_NOTIFY_ACTION action, const CM_NOTIFY_EVENT_DATA* data, DWORD size)>;

// Adds a listener to a device handle; 0 with the last error set when the handle names no
// open device.
std::uint64_t add_handle_listener(HANDLE device, HandleListener listener);
// Removes a listener (see CM_Unregister_Notification for the callback rules). Without
// `wait_for_callback` it returns at once even while the listener's callback runs; the caller
// then sees to it that the callback does no harm when it goes on.
void remove_handle_listener(std::uint64_t id, bool wait_for_callback = true);

}  // namespace win32::device
