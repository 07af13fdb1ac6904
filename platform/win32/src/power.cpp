// Power: suspend and resume with their broadcast, the console display state and its
// notifications, the machine's power capabilities and execution-state requests (win32/power.h).
//
// Registrations are kept in the machine's session record (session_state.h) so that any process
// can reach them; the callbacks themselves and the windows live in their processes, which run
// a delivery when their windows device asks them to (power_internal.h).
#include "win32/power.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "power_internal.h"
#include "session_state.h"
#include "ui_internal.h"
#include "win32/device.h"
#include "win32/driver_host.h"
#include "win32/error.h"
#include "win32/file.h"
#include "win32/setupapi.h"

namespace win32::power {
namespace {

using detail::PowerRegistration;
using detail::SessionState;

// Keeps the machine's suspend flag, display state, standby mode and execution requests in the
// shared session record and carries their changes to the processes that registered. A change is
// written first through update_session_state; the deliveries follow once that update has returned.
// Each delivery is a PowerEvent handed to deliver, which runs it in this process or sends it to
// the owning one, where run_power_event calls the callbacks or queues a message for the window.
// The exported Windows calls at the end add and remove registrations or answer from the same
// record. Callback pointers mean something only in their own process, so the record holds just
// their ids and the pointers stay in a map here.
struct Callback {
    PDEVICE_NOTIFY_CALLBACK_ROUTINE routine;
    PVOID context;
};

// This process's suspend/resume callbacks, by registration id.
struct Callbacks {
    std::mutex lock;
    std::map<std::uint64_t, Callback> by_id;
};

// Allocated once and never destroyed, so a detached delivery thread or a late unregister can still
// use the map while the process is shutting down.
Callbacks& callbacks() {
    static auto* c = new Callbacks;
    return *c;
}

// The handle is the registration id itself, cast to pointer type. It points to nothing, so it must
// never be dereferenced, only turned back with id_of.
std::uint64_t id_of(HPOWERNOTIFY h) { return reinterpret_cast<std::uintptr_t>(h); }
HPOWERNOTIFY handle_of(std::uint64_t id) { return reinterpret_cast<HPOWERNOTIFY>(static_cast<std::uintptr_t>(id)); }

// A callback registration is stored with window 0, while a window registration carries its
// window's handle value. This is the one mark that tells the two kinds apart in the shared list.
bool is_callback(const PowerRegistration& r) { return r.hwnd == 0; }

// Runs an event in this process and waits for it (bounded), handling what is sent to the
// calling thread meanwhile (a window of this very thread may be the one to deliver to).
bool deliver_here(const detail::PowerEvent& event, DWORD timeout_ms) {
    // A manual-reset event, initially unset: it stays set once the delivery is done, even if that
    // happens before the wait below begins.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    detail::run_power_event(event, [done] { SetEvent(done); });  // (handles are never reused)
    // Nothing completes this reply. It is there because wait_reply takes one; the wait ends
    // through the event or the deadline.
    ui::detail::Reply never;
    const bool ok = ui::detail::wait_reply(never, clock::deadline_after(timeout_ms), done);
    CloseHandle(done);
    return ok;
}

// False means that the delivery did not finish in time or could not be made. The callers here
// ignore it, so one stuck or vanished process does not keep the rest from being told. The time
// limit applies to each delivery, so several slow recipients add up.
bool deliver(DWORD pid, const detail::PowerEvent& event) {
    if (pid == static_cast<DWORD>(ui::detail::current_pid())) return deliver_here(event, kPowerDeliveryTimeoutMs);
    return ui::detail::remote_power(pid, event, kPowerDeliveryTimeoutMs);
}

// PBT_APMSUSPEND or PBT_APMRESUMEAUTOMATIC to every callback and every top-level window.
void broadcast(DWORD type) {
    // A set, because one kCallbacks event makes a process run all its callbacks. With two
    // registrations in process 10 and one in 12, two events go out; one event per registration
    // would run the callbacks of process 10 twice.
    std::set<DWORD> with_callbacks;
    for (const auto& r : detail::read_session_state().power)
        if (is_callback(r)) with_callbacks.insert(r.owner.pid);
    detail::PowerEvent event{};
    event.kind = detail::PowerEvent::kCallbacks;
    event.type = type;
    for (DWORD pid : with_callbacks) deliver(pid, event);
    // Windows get this message whether or not they registered for anything. They are told one
    // after another, after the callbacks, each with its own time limit.
    for (const auto& w : ui::windows()) {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(w.hwnd, WM_POWERBROADCAST, type, 0, SMTO_ABORTIFHUNG, kPowerDeliveryTimeoutMs, &ignored);
    }
}

// The control devices of the running driver hosts.
std::vector<std::u16string> driver_hosts() {
    std::vector<std::u16string> out;
    const GUID& cls = GUID_DEVINTERFACE_SOUNDRY_DRIVER_HOST;
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &itf); ++i) {
        DWORD size = 0;
        // The first call has no buffer and only asks for the size in bytes; the second, below,
        // fetches the path into a buffer of that size.
        SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &size, nullptr);
        // 64-bit words give the structure proper alignment, and the extra word rounds up: a size
        // of 100 gives 100 / 8 + 1 = 13 words, 104 bytes. A size of 0 still leaves one word for
        // cbSize.
        std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // The size of the fixed structure, not of the buffer with the path behind it; SetupAPI
        // checks this value.
        detail->cbSize = sizeof *detail;
        if (SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, size, nullptr, nullptr)) out.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// Runs a transition on every driver host's device and waits until each has run it.
void drive_hosts(DWORD code) {
    for (const auto& path : driver_hosts()) {
        HANDLE host = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (host == INVALID_HANDLE_VALUE) continue;  // it has just ended
        DWORD ran = 0, bytes = 0;
        // The handle is opened without overlapped I/O, so the call returns only when the request
        // has been completed. That makes the hosts run the transition one by one, in the order
        // they were listed.
        DeviceIoControl(host, code, nullptr, 0, &ran, sizeof ran, &bytes, nullptr);
        CloseHandle(host);
    }
}

// The display-state notification of one registration.
detail::PowerEvent display_event(const PowerRegistration& r, DWORD state) {
    detail::PowerEvent event{};
    event.kind = detail::PowerEvent::kSetting;
    event.type = PBT_POWERSETTINGCHANGE;
    event.hwnd = r.hwnd;
    event.setting = r.setting;
    event.data = state;
    return event;
}

// The last continuous request of each thread, which SetThreadExecutionState returns as the
// previous state. A new thread starts with ES_CONTINUOUS alone, meaning that nothing is required.
thread_local EXECUTION_STATE t_execution = ES_CONTINUOUS;

}  // namespace

// The old flag is read and the new one set within one update, so of two callers only the one that
// found it false goes on; the other gets false and sends nothing. Applications are told before the
// driver hosts sleep, so their handlers still find the devices running.
bool suspend() {
    bool was = false;
    detail::update_session_state([&](SessionState& s) {
        was = s.suspended;
        s.suspended = true;
    });
    if (was) return false;
    broadcast(PBT_APMSUSPEND);
    drive_hosts(IOCTL_SOUNDRY_HOST_SLEEP);
    return true;
}

// Mirrors suspend in reverse order: the driver hosts are brought back first, so that applications
// told of the resume find their devices running again. Returns false, with nothing sent, when the
// machine was not suspended.
bool resume() {
    bool was = false;
    detail::update_session_state([&](SessionState& s) {
        was = s.suspended;
        s.suspended = false;
    });
    if (!was) return false;
    drive_hosts(IOCTL_SOUNDRY_HOST_RESUME);
    broadcast(PBT_APMRESUMEAUTOMATIC);
    return true;
}

bool is_suspended() { return detail::read_session_state().suspended; }

DWORD display_state() { return detail::read_session_state().display; }

// Values above kDisplayDimmed are refused. Setting the state that already holds returns true but
// notifies nobody. The recipients are copied inside the update and served after it, so a slow
// window is not waited for while the record is being changed.
bool set_display_state(DWORD state) {
    if (state > kDisplayDimmed) return false;
    bool changed = false;
    std::vector<PowerRegistration> to;
    detail::update_session_state([&](SessionState& s) {
        changed = s.display != state;
        s.display = state;
        if (changed)
            for (const auto& r : s.power)
                if (!is_callback(r) && r.setting == GUID_CONSOLE_DISPLAY_STATE) to.push_back(r);
    });
    for (const auto& r : to) deliver(r.owner.pid, display_event(r, state));
    return true;
}

bool modern_standby() { return detail::read_session_state().standby; }

void set_modern_standby(bool on) {
    detail::update_session_state([&](SessionState& s) { s.standby = on; });
}

std::vector<ExecutionRecord> execution_requests() {
    std::vector<ExecutionRecord> out;
    for (const auto& e : detail::read_session_state().execution) out.push_back({e.owner.pid, e.flags});
    return out;
}

// Lists callbacks and window registrations together; a callback's entry has a null window and an
// all-zero setting, as stored when it was registered.
std::vector<Registration> registrations() {
    std::vector<Registration> out;
    for (const auto& r : detail::read_session_state().power)
        out.push_back({handle_of(r.id), r.owner.pid, is_callback(r) ? nullptr : ui::detail::to_hwnd(r.hwnd), r.setting});
    return out;
}

}  // namespace win32::power

namespace win32::detail {

// Reading first avoids rewriting the record for input that arrives while the display is on. If
// another process wakes the display in between, set_display_state finds no change and sends no
// second notification.
void wake_display_for_input() {
    if (power::display_state() != power::kDisplayOn) power::set_display_state(power::kDisplayOn);
}

void run_power_event(const PowerEvent& event, std::function<void()> done) {
    if (event.kind == PowerEvent::kCallbacks) {
        // The callbacks are copied under the lock and run without it, so that a callback may
        // itself register or unregister without deadlocking on the map.
        std::vector<power::Callback> targets;
        {
            auto& c = power::callbacks();
            std::lock_guard lock(c.lock);
            for (const auto& [id, cb] : c.by_id) targets.push_back(cb);
        }
        // A separate thread, because a callback may take long and the caller may be the thread
        // that must go on handling messages. The callbacks run one after another, and done follows
        // the last.
        std::thread([targets = std::move(targets), type = event.type, done = std::move(done)] {
            for (const auto& cb : targets) cb.routine(cb.context, type, nullptr);
            done();
        }).detach();
        return;
    }
    // A window that is unknown here, already destroyed or without a queue counts as delivered:
    // done runs at once, so the sender does not wait out its time limit.
    auto w = ui::detail::local_window(ui::detail::to_hwnd(event.hwnd));
    auto q = w && !w->destroyed ? w->queue.lock() : nullptr;
    if (!q) return done();
    // The setting lives until the window has handled the message.
    auto* setting = new POWERBROADCAST_SETTING{event.setting, sizeof(DWORD), {}};
    // Data is declared as a single byte, yet a DWORD is copied into it. With a 16-byte GUID and a
    // 4-byte length before it, Data starts at offset 20, so the structure must have at least 24
    // bytes.
    static_assert(sizeof(POWERBROADCAST_SETTING) >= offsetof(POWERBROADCAST_SETTING, Data) + sizeof(DWORD));
    std::memcpy(setting->Data, &event.data, sizeof(DWORD));
    auto reply = std::make_shared<ui::detail::Reply>();
    // The message carries only the address of the setting, so ownership passes to the reply: it
    // frees the memory when it completes and only then reports the delivery as done.
    reply->on_done = [setting, done = std::move(done)] {
        delete setting;
        done();
    };
    ui::detail::Incoming item;
    item.kind = ui::detail::Incoming::sent;
    item.hwnd = w->hwnd;
    item.msg = WM_POWERBROADCAST;
    item.wparam = PBT_POWERSETTINGCHANGE;
    item.lparam = reinterpret_cast<LPARAM>(setting);
    item.reply = std::move(reply);
    q->push_incoming(std::move(item));
}

}  // namespace win32::detail

using namespace win32;

DWORD WINAPI PowerRegisterSuspendResumeNotification(DWORD Flags, HANDLE Recipient, PHPOWERNOTIFY RegistrationHandle) {
    auto* params = static_cast<PDEVICE_NOTIFY_SUBSCRIBE_PARAMETERS>(Recipient);
    if (Flags != DEVICE_NOTIFY_CALLBACK || !params || !params->Callback || !RegistrationHandle)
        return ERROR_INVALID_PARAMETER;
    // Must come before the registration is visible in the record, since another process may try to
    // deliver as soon as it sees it.
    ui::detail::ensure_published();  // the broadcast reaches the callback through it
    std::uint64_t id = 0;
    const auto me = detail::own_owner();
    auto& c = power::callbacks();
    // Held until the callback is in the map as well. A broadcast that already sees the new
    // registration then waits for this lock in run_power_event instead of finding the map without
    // the callback.
    std::lock_guard lock(c.lock);
    detail::update_session_state([&](detail::SessionState& s) {
        id = s.next_id++;
        s.power.push_back({id, me, 0, GUID{}});
    });
    c.by_id[id] = {params->Callback, params->Context};
    *RegistrationHandle = power::handle_of(id);
    return ERROR_SUCCESS;
}

DWORD WINAPI PowerUnregisterSuspendResumeNotification(HPOWERNOTIFY RegistrationHandle) {
    const std::uint64_t id = power::id_of(RegistrationHandle);
    auto& c = power::callbacks();
    {
        std::lock_guard lock(c.lock);
        // The local map decides whether the handle is valid: an id from another process, one that
        // belongs to a window, or one already unregistered is not in it, and the shared record
        // stays untouched.
        if (!c.by_id.erase(id)) return ERROR_INVALID_HANDLE;
    }
    detail::update_session_state([&](detail::SessionState& s) {
        std::erase_if(s.power, [&](const auto& r) { return r.id == id; });
    });
    return ERROR_SUCCESS;
}

HPOWERNOTIFY WINAPI RegisterPowerSettingNotification(HANDLE hRecipient, LPCGUID PowerSettingGuid, DWORD Flags) {
    if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE || !PowerSettingGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto w = ui::detail::local_window(static_cast<HWND>(hRecipient));
    if (!w || w->destroyed) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    ui::detail::ensure_published();
    detail::PowerRegistration r;
    r.owner = detail::own_owner();
    r.hwnd = ui::detail::handle_value(w->hwnd);
    r.setting = *PowerSettingGuid;
    DWORD state = power::kDisplayOn;
    // The registration is added and the current display state read in the same update. A later
    // change therefore finds the registration in the list, and an earlier one is already contained
    // in the state sent below.
    detail::update_session_state([&](detail::SessionState& s) {
        r.id = s.next_id++;
        s.power.push_back(r);
        state = s.display;
    });
    // The current state once, handled when the window's thread next takes its messages.
    if (r.setting == GUID_CONSOLE_DISPLAY_STATE) detail::run_power_event(power::display_event(r, state), [] {});
    return power::handle_of(r.id);
}

BOOL WINAPI UnregisterPowerSettingNotification(HPOWERNOTIFY Handle) {
    const std::uint64_t id = power::id_of(Handle);
    const auto me = detail::own_owner();
    bool found = false;
    detail::update_session_state([&](detail::SessionState& s) {
        // The id alone is not enough: the entry must also belong to this process and be a window
        // registration. A handle from PowerRegisterSuspendResumeNotification is thus refused here,
        // and its callback stays registered.
        found = std::erase_if(s.power, [&](const auto& r) { return r.id == id && r.owner == me && r.hwnd != 0; }) > 0;
    });
    if (!found) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN WINAPI GetPwrCapabilities(PSYSTEM_POWER_CAPABILITIES lpspc) {
    if (!lpspc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool aoac = power::modern_standby();
    SYSTEM_POWER_CAPABILITIES c{};
    c.PowerButtonPresent = c.SleepButtonPresent = c.LidPresent = TRUE;
    // S3 sleep and modern standby (AoAc) exclude each other here: with standby on, SystemS3 is
    // false, AoAc true and the wake states below PowerSystemWorking; with it off, SystemS3 is true
    // and they are PowerSystemSleeping3.
    c.SystemS3 = aoac ? FALSE : TRUE;
    c.SystemS4 = c.SystemS5 = c.HiberFilePresent = TRUE;
    c.VideoDimPresent = TRUE;
    c.ProcessorThrottle = TRUE;
    c.ProcessorMinThrottle = 5;
    c.ProcessorMaxThrottle = 100;
    c.AoAc = aoac ? TRUE : FALSE;
    c.SystemBatteriesPresent = TRUE;
    c.AcOnLineWake = c.SoftLidWake = c.RtcWake = aoac ? PowerSystemWorking : PowerSystemSleeping3;
    c.MinDeviceWakeState = PowerSystemSleeping3;
    c.DefaultLowLatencyWake = PowerSystemUnspecified;
    *lpspc = c;
    return TRUE;
}

NTSTATUS WINAPI CallNtPowerInformation(POWER_INFORMATION_LEVEL InformationLevel, PVOID, ULONG, PVOID OutputBuffer,
                                       ULONG OutputBufferLength) {
    if (InformationLevel != SystemPowerCapabilities) return STATUS_INVALID_PARAMETER;
    if (!OutputBuffer || OutputBufferLength < sizeof(SYSTEM_POWER_CAPABILITIES)) return STATUS_BUFFER_TOO_SMALL;
    // The result needs no check, since its one failure is a null pointer and that has been ruled
    // out above.
    GetPwrCapabilities(static_cast<PSYSTEM_POWER_CAPABILITIES>(OutputBuffer));
    return STATUS_SUCCESS;
}

EXECUTION_STATE WINAPI SetThreadExecutionState(EXECUTION_STATE esFlags) {
    constexpr EXECUTION_STATE known = ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_USER_PRESENT |
                                      ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;
    // One unknown bit refuses the whole call before anything is changed. The 0 cannot be mistaken
    // for a previous state, because stored states contain ES_CONTINUOUS.
    if (esFlags & ~known) return 0;
    const EXECUTION_STATE previous = power::t_execution;
    // Only a continuous request becomes the thread's state. After ES_CONTINUOUS |
    // ES_SYSTEM_REQUIRED, a call with ES_DISPLAY_REQUIRED alone returns that pair and leaves it in
    // place for the next call.
    if (esFlags & ES_CONTINUOUS) power::t_execution = esFlags;
    const auto me = detail::own_owner();
    detail::update_session_state([&](detail::SessionState& s) {
        std::erase_if(s.execution, [&](const auto& e) { return e.owner == me; });
        s.execution.push_back({me, esFlags});
    });
    if (esFlags & ES_DISPLAY_REQUIRED) detail::wake_display_for_input();
    return previous;
}
