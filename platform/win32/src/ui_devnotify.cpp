// Device events of a device handle delivered to a window as WM_DEVICECHANGE.
#include <cstddef>
#include <cstring>

#include "ui_internal.h"
#include "win32/device.h"
#include "win32/error.h"

namespace win32::ui::detail {
namespace {

UINT event_of(CM_NOTIFY_ACTION action) {
    switch (action) {
    case CM_NOTIFY_ACTION_DEVICEQUERYREMOVE: return DBT_DEVICEQUERYREMOVE;
    case CM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED: return DBT_DEVICEQUERYREMOVEFAILED;
    case CM_NOTIFY_ACTION_DEVICEREMOVEPENDING: return DBT_DEVICEREMOVEPENDING;
    case CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE: return DBT_DEVICEREMOVECOMPLETE;
    case CM_NOTIFY_ACTION_DEVICECUSTOMEVENT: return DBT_CUSTOMEVENT;
    default: return 0;
    }
}

struct Registration {
    std::uint64_t listener = 0;
};

}  // namespace
}  // namespace win32::ui::detail

using namespace win32;
using namespace win32::ui::detail;

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
    const HWND hwnd = static_cast<HWND>(hRecipient);
    if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE || !NotificationFilter) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!local_window(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    DEV_BROADCAST_HDR header;
    std::memcpy(&header, NotificationFilter, sizeof header);
    if (header.dbch_devicetype != DBT_DEVTYP_HANDLE || header.dbch_size < offsetof(DEV_BROADCAST_HANDLE, dbch_data)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const HANDLE device = static_cast<DEV_BROADCAST_HANDLE*>(NotificationFilter)->dbch_handle;
    auto* registration = new Registration;
    const HDEVNOTIFY notify = registration;
    registration->listener = device::add_handle_listener(
        device, [hwnd, device, notify](CM_NOTIFY_ACTION action, const CM_NOTIFY_EVENT_DATA* data, DWORD size) -> DWORD {
            const UINT event = event_of(action);
            if (!event) return ERROR_SUCCESS;
            constexpr std::size_t kFixed = offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceHandle.Data);
            std::size_t extra = 0;
            if (action == CM_NOTIFY_ACTION_DEVICECUSTOMEVENT && data && size >= kFixed &&
                data->u.DeviceHandle.DataSize <= size - kFixed)
                extra = data->u.DeviceHandle.DataSize;
            std::vector<BYTE> buffer(sizeof(DEV_BROADCAST_HANDLE) + extra);
            auto* b = reinterpret_cast<DEV_BROADCAST_HANDLE*>(buffer.data());
            b->dbch_size = static_cast<DWORD>(offsetof(DEV_BROADCAST_HANDLE, dbch_data) + extra);
            b->dbch_devicetype = DBT_DEVTYP_HANDLE;
            b->dbch_handle = device;
            b->dbch_hdevnotify = notify;
            b->dbch_nameoffset = -1;
            if (action == CM_NOTIFY_ACTION_DEVICECUSTOMEVENT && data && size >= kFixed) {
                b->dbch_eventguid = data->u.DeviceHandle.EventGuid;
                const LONG name = data->u.DeviceHandle.NameOffset;
                if (name >= 0 && static_cast<std::size_t>(name) < extra) b->dbch_nameoffset = name;
                if (extra) std::memcpy(b->dbch_data, data->u.DeviceHandle.Data, extra);
            }
            const LRESULT answer = SendMessageW(hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(b));
            if (event == DBT_DEVICEQUERYREMOVE && answer == BROADCAST_QUERY_DENY) return ERROR_CANCELLED;
            return ERROR_SUCCESS;
        });
    if (!registration->listener) {
        delete registration;
        return nullptr;
    }
    return notify;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    auto* registration = static_cast<Registration*>(Handle);
    if (!registration) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    device::remove_handle_listener(registration->listener);
    delete registration;
    return TRUE;
}
