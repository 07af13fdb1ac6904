// Device events of a device handle delivered to a window as WM_DEVICECHANGE.
#include <atomic>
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

// A window's registration. Its events reach the window through a task on the window's thread
// that looks at `live` there, so that once the window's own thread has unregistered (also from
// within a WM_DEVICECHANGE of this registration) nothing more arrives.
struct Registration {
    std::uint64_t listener = 0;
    HWND hwnd = nullptr;
    DWORD thread = 0;               // the window's thread
    std::atomic<bool> live{true};   // cleared by UnregisterDeviceNotification
};

// The registration handles given out, so that a stale or foreign one is refused.
struct Registrations {
    std::mutex lock;
    std::map<HDEVNOTIFY, std::shared_ptr<Registration>> all;
};

Registrations& registrations() {
    static auto* r = new Registrations;
    return *r;
}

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
    auto window = local_window(hwnd);
    if (!window) {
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
    auto registration = std::make_shared<Registration>();
    registration->hwnd = hwnd;
    registration->thread = window->tid;
    const HDEVNOTIFY notify = registration.get();
    std::weak_ptr<Window> weak_window = window;
    registration->listener = device::add_handle_listener(
        device, [registration, weak_window, device, notify](CM_NOTIFY_ACTION action, const CM_NOTIFY_EVENT_DATA* data,
                                                            DWORD size) -> DWORD {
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
            auto target = weak_window.lock();
            if (!target || !registration->live) return ERROR_SUCCESS;
            const LRESULT answer = run_on_window_thread(target, [&]() -> LRESULT {
                if (!registration->live || target->destroyed) return TRUE;
                return call_window(target, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(b));
            });
            if (event == DBT_DEVICEQUERYREMOVE && answer == BROADCAST_QUERY_DENY) return ERROR_CANCELLED;
            return ERROR_SUCCESS;
        });
    if (!registration->listener) return nullptr;
    std::lock_guard lock(registrations().lock);
    registrations().all[notify] = registration;
    return notify;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    std::shared_ptr<Registration> registration;
    {
        auto& r = registrations();
        std::lock_guard lock(r.lock);
        auto it = r.all.find(Handle);
        if (it != r.all.end()) {
            registration = it->second;
            r.all.erase(it);
        }
    }
    if (!registration) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    registration->live = false;
    // On the window's thread the event being delivered may be the one this is called from, and
    // it returns only after this does: no waiting for it, and no later event reaches the window
    // since the delivery looks at `live` on this thread. Elsewhere the call returns once a
    // delivery under way has ended.
    const bool window_thread = GetCurrentThreadId() == registration->thread;
    device::remove_handle_listener(registration->listener, !window_thread);
    return TRUE;
}
