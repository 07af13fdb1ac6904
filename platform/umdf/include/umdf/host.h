// The driver host: runs one driver's device under the framework, publishes its interfaces
// and drives its Plug and Play and power transitions in the framework's order.
#pragma once

#include <wdf.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace umdf {

using DriverEntryFunction = std::function<NTSTATUS(PDRIVER_OBJECT, PUNICODE_STRING)>;

struct HostOptions {
    std::u16string instance_id = u"ROOT\\SYSTEM\\0001";
    std::u16string service = u"MarlowSyDriver";  // the device's SPDRP_SERVICE
    std::u16string registry_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\MarlowSyDriver";
};

enum class DeviceState { Absent, Working, Sleeping };

class Host {
public:
    Host(DriverEntryFunction entry, HostOptions options = {});
    ~Host();  // stop()
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // DriverEntry, then device add and start (D0 entry, queues started, interfaces published).
    NTSTATUS start();

    // System sleep or hibernation: power-managed queues stop (EvtIoStop with the suspend flag
    // for every request the driver holds from one, each acknowledged or completed before going
    // on), self-managed I/O suspend, D0 exit to D3 with the system power action.
    void sleep(POWER_ACTION action = PowerActionSleep);
    // D0 entry, queues restart (EvtIoResume, then requests that waited are dispatched),
    // self-managed I/O restart.
    void resume();
    // Disable: query-remove to the handles' listeners and the driver (a veto sends
    // query-remove-failed; false), remove-pending, then self-managed I/O suspend, EvtIoStop with
    // the purge flag, D0 exit to D3Final, cleanup, the interfaces disappear, remove-complete.
    bool disable();
    // Surprise removal: as disable without the query-remove.
    void surprise_remove();
    // Device add again after a disable or removal.
    NTSTATUS enable();
    // A custom device event to the listeners of the device's open handles.
    void custom_event(const GUID& event, std::span<const BYTE> data = {});
    // Host stop: a system shutdown (D0 exit with PowerActionShutdownOff), then unload.
    void stop();

    DeviceState state() const;
    std::vector<std::u16string> interface_paths() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Loads a driver library (its FxDriverEntryUm); null with `error` set.
std::unique_ptr<Host> load_driver(const std::filesystem::path& library, HostOptions options, std::string& error);

// Where trace lines go (default: nowhere, or the file named by $SOUNDRY_UMDF_TRACE).
void set_trace_sink(std::function<void(std::string_view line)> sink);

namespace testing {
// Completions of requests that were already completed (detected, not performed).
unsigned repeated_completions();
}  // namespace testing

}  // namespace umdf
