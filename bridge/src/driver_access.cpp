// The driver-access object: the lazy open of the control device, its closing rules and the
// notifications that close it.
#include <windows.h>

#include <cstring>
#include <vector>

#include "bridge.h"
#include "common/device_interface.h"
#include "win32/process.h"
#include "win32/session.h"
#include "win32/setupapi.h"

// Owns the single control-device handle and decides when it may be open. A request calls
// InitDriverInfo, which opens the device on demand; suspend, device events and the window
// procedure close it through SyDriverCloseHandle. Handle, path and notification change under
// g_DeviceLock, and g_Blocked is set before that lock is taken for closing, so no open slips in
// behind a close. Each successful open also tries to register a notification tied to that handle,
// and closing retires both.
std::mutex g_DeviceLock;
std::atomic<int> g_Blocked{0};
std::atomic<int> g_SessionEnding{0};
std::atomic<DWORD> g_MainThreadId{0};
CSyDriverAccess g_DriverAccess;

CSyDriverAccess::~CSyDriverAccess() {
    // The process is ending: no callback can run any more, so the handle is simply closed.
    if (m_hDriverSync != INVALID_HANDLE_VALUE) CloseHandle(m_hDriverSync);
}

namespace {

// Runs on a pool thread because CM_Unregister_Notification waits for running callbacks to finish
// and would deadlock inside one. The context is the notification handle itself, and the work
// object frees itself here.
void CALLBACK UnregisterNotificationWork(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK work) {
    CM_Unregister_Notification(static_cast<HCMNOTIFICATION>(context));
    CloseThreadpoolWork(work);
}

// With several users logged on, only the bridge in the console session passes: own session 2 with
// console session 1 gives false. An unreadable session also counts as no.
bool OwnSessionIsConsole() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return false;
    return WTSGetActiveConsoleSessionId() == session;
}

}  // namespace

BOOL FindDriverInterfacePath(const GUID& interfaceClass, WCHAR (&path)[MAX_PATH]) {
    HDEVINFO set = SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return FALSE;
    BOOL found = FALSE;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, 0, &data)) {
        DWORD required = 0;
        // Called without a buffer just to learn the size. It is expected to fail, so its result is
        // ignored; a size too small for the structure ends the search below.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        if (required >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            // DWORD-aligned, zero-filled room for the detail.
            std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
            // The storage rounds up to whole DWORDs and adds one: 101 bytes need 26, so 27 are
            // reserved.
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
            // This is the size of the fixed structure, not of the buffer; the call rejects other
            // values.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
                // Characters that fit behind the structure's header, which bounds the scan even
                // without a terminator. With 104 bytes and a 4-byte offset that is 50.
                const std::size_t room = (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
                std::size_t length = 0;
                while (length < room && detail->DevicePath[length]) ++length;
                // Leaves room for the terminator: 259 characters fit, while 260 are refused and
                // path stays unchanged.
                if (length < MAX_PATH) {
                    std::memcpy(path, detail->DevicePath, length * sizeof(WCHAR));
                    path[length] = 0;
                    found = TRUE;
                }
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Reports nothing itself: the caller checks m_hDriverSync afterwards. Any early return leaves the
// device closed, and the next request tries again.
void InitDriverInfo() {
    CSyDriverAccess& access = g_DriverAccess;
    if (access.m_hDriverSync != INVALID_HANDLE_VALUE) return;
    if (!OwnSessionIsConsole()) return;
    if (g_Blocked.load()) return;
    if (!FindDriverInterfacePath(GUID_DEVINTERFACE_MSY, access.m_DevicePath)) return;
    // No overlapped flag, so each DeviceIoControl on this handle blocks until the driver has
    // answered.
    access.m_hDriverSync = CreateFileW(access.m_DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (access.m_hDriverSync == INVALID_HANDLE_VALUE) return;
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    filter.u.DeviceHandle.hTarget = access.m_hDriverSync;
    HCMNOTIFICATION notify = nullptr;
    // A failed registration is tolerated: the device stays usable, with m_hNotify left null.
    if (CM_Register_Notification(&filter, &access, OnDeviceNotification, &notify) == CR_SUCCESS) access.m_hNotify = notify;
}

void SyDriverCloseHandle() {
    CSyDriverAccess& access = g_DriverAccess;
    if (access.m_hDriverSync != INVALID_HANDLE_VALUE) {
        DWORD flags = 0;
        // Checks that the value still names an open handle before closing it.
        if (GetHandleInformation(access.m_hDriverSync, &flags)) CloseHandle(access.m_hDriverSync);
        // A handle that no longer names anything is dropped too, so the next request reopens.
        access.m_hDriverSync = INVALID_HANDLE_VALUE;
    }
    if (access.m_hNotify) {
        HCMNOTIFICATION notify = access.m_hNotify;
        // Cleared before the work is queued, so a second close cannot unregister the same
        // notification twice.
        access.m_hNotify = nullptr;
        // Never from inside the notification callback, which may be the caller.
        if (PTP_WORK work = CreateThreadpoolWork(UnregisterNotificationWork, notify, nullptr)) SubmitThreadpoolWork(work);
    }
}

// The four listed actions, a failed removal query among them, close the device and end the bridge
// through WM_QUIT. Returning ERROR_SUCCESS does not veto a removal query.
DWORD CALLBACK OnDeviceNotification(HCMNOTIFICATION, PVOID Context, CM_NOTIFY_ACTION Action, PCM_NOTIFY_EVENT_DATA, DWORD) {
    switch (Action) {
        case CM_NOTIFY_ACTION_DEVICEQUERYREMOVE:
        case CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED:
        case CM_NOTIFY_ACTION_DEVICEREMOVEPENDING:
        case CM_NOTIFY_ACTION_DEVICECUSTOMEVENT: {
            auto* access = static_cast<CSyDriverAccess*>(Context);
            {
                std::lock_guard lock(g_DeviceLock);
                SyDriverCloseHandle();
            }
            // Posted after the lock is released; a null context or an unset thread id means no
            // message is sent.
            if (const DWORD thread = access ? access->m_MainThreadId.load() : 0) PostThreadMessageW(thread, WM_QUIT, 0, 0);
            break;
        }
        default:
            break;
    }
    return ERROR_SUCCESS;
}

ULONG CALLBACK OnSuspendResume(PVOID, ULONG Type, PVOID) {
    if (Type == PBT_APMSUSPEND) {
        g_Blocked = 1;
        std::lock_guard lock(g_DeviceLock);
        SyDriverCloseHandle();
    } else if (Type == PBT_APMRESUMEAUTOMATIC) {
        // Only lifts the block; the device is reopened by the next request. Other event types
        // change nothing.
        g_Blocked = 0;
    }
    return 0;
}
