// Inside devices and media: audio endpoints as device interfaces, selectors, the device
// namespace's interfaces, endpoint notifications, the microphone switch.
#pragma once

#include <mmdeviceapi.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "winrt/devices.h"

namespace winrt::impl {

using Windows::Devices::Enumeration::DeviceAccessStatus;

// What a DeviceInformation holds.
struct DeviceRecord {
    mutable std::mutex lock;
    hstring id;
    hstring name;
    bool enabled = true;
};

// The device-interface classes of audio endpoints.
inline constexpr GUID kAudioCaptureClass{0x2EEF81BE, 0x33FA, 0x4800, {0x96, 0x70, 0x1C, 0xD4, 0x74, 0x97, 0x2C, 0x3F}};
inline constexpr GUID kAudioRenderClass{0xE6327CAD, 0xDCEC, 0x4949, {0xAE, 0x8A, 0x99, 0x1E, 0x97, 0x6A, 0x79, 0xD2}};

// The thread's COM apartment for the length of a scope (the runtime's calls need none).
class ComScope {
public:
    ComScope();
    ~ComScope();
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool joined_;
};

// "\\?\SWD#MMDEVAPI#{endpoint id}#{class}" of an endpoint.
hstring interface_id(EDataFlow flow, std::u16string_view endpoint_id);
// The flow and endpoint id of an endpoint's interface id (a bare endpoint id is taken too).
std::optional<std::pair<EDataFlow, std::u16string>> endpoint_of(std::u16string_view device_id);

// One device as a watcher or a listing sees it.
struct DeviceEntry {
    hstring id;
    hstring name;
};

// What a selector names.
struct Selector {
    std::optional<EDataFlow> flow;  // an audio class
    GUID interface_class{};          // otherwise, the device namespace's class
};
std::optional<Selector> parse_selector(std::u16string_view text);
hstring selector_text(GUID const& interface_class);
Selector selector_of(Windows::Devices::Enumeration::DeviceClass device_class);  // invalid argument if unsupported

// The present devices of a selector, in enumeration order.
std::vector<DeviceEntry> list_devices(Selector const& selector);
// The active endpoints of a flow, and one endpoint (nullopt when it does not exist).
struct EndpointEntry {
    std::u16string endpoint_id;
    hstring name;
    DWORD state = 0;
};
std::vector<EndpointEntry> list_endpoints(EDataFlow flow);
std::optional<EndpointEntry> find_endpoint(std::u16string_view endpoint_id);
// The default endpoint of a flow and role, or nullopt.
std::optional<std::u16string> default_endpoint(EDataFlow flow, ERole role);

Windows::Devices::Enumeration::DeviceInformation make_device(DeviceEntry entry);

// IMMDevice::Activate on an endpoint (IAudioClient3, IAudioEndpointVolume, ...).
HRESULT activate_endpoint(std::u16string const& endpoint_id, REFIID iid, void** out);

// Endpoint notifications for the life of the object, handed to one function on the
// notification thread. Registration failures throw.
class EndpointEvents {
public:
    struct Event {
        enum class Kind { state, added, removed, default_changed, property } kind;
        std::u16string id;  // endpoint id (empty: a default went away)
        DWORD state = 0;
        EDataFlow flow = eRender;
        ERole role = eConsole;
    };
    explicit EndpointEvents(std::function<void(Event const&)> handler);
    ~EndpointEvents();
    EndpointEvents(const EndpointEvents&) = delete;
    EndpointEvents& operator=(const EndpointEvents&) = delete;

private:
    class Client;
    Client* client_ = nullptr;
};

// The microphone switch's status now.
DeviceAccessStatus microphone_status();
// The switch's watcher of this machine root: `changed` runs on its thread after every change
// of the status, until the returned token goes.
std::shared_ptr<void> watch_microphone(std::function<void(DeviceAccessStatus)> changed);

}  // namespace winrt::impl
