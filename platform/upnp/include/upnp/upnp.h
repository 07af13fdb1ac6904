// The UPnP device host of the simulated machine: the registrar (CLSID_UPnPRegistrar) that hosts
// running devices in the process that registers them, and the host's settings.
//
// The host is started by the first registration of a process and serves while a registrar
// object or a registered device remains: SSDP discovery on ListenAddress:SsdpPort, and HTTP on
// ListenAddress:HttpPort for descriptions, SOAP control and GENA eventing. The settings live
// in HKLM\SYSTEM\CurrentControlSet\Services\upnphost\Parameters:
//
//   ListenAddress  REG_SZ     "127.0.0.1"  loopback unless this names another local address
//   SsdpPort       REG_DWORD  1900         0: a free port chosen at start
//   HttpPort       REG_DWORD  0            0: a free port chosen at start
//
// The registrar can be created while the service "upnphost" runs (else
// CO_E_SERVER_EXEC_FAILURE); it answers IUPnPHostEndpoints besides IUPnPRegistrar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <upnphost.h>

namespace soundry::upnp {

inline constexpr std::uint16_t kDefaultSsdpPort = 1900;
inline constexpr const char* kMulticastAddress = "239.255.255.250";

struct Settings {
    std::string listen_address = "127.0.0.1";
    std::uint16_t ssdp_port = kDefaultSsdpPort;
    std::uint16_t http_port = 0;
};

// The settings as the registry holds them (defaults for what is missing or malformed).
Settings read_settings();
// Writes the settings; false when the registry refuses.
bool write_settings(const Settings& settings);

// Adds CLSID_UPnPRegistrar to the process's class table (done once at load; again after a
// test removed it).
void register_registrar_class();

}  // namespace soundry::upnp

// {6E2B4F1A-3C8D-4E5F-9A0B-1C2D3E4F5A60}
inline constexpr IID IID_IUPnPHostEndpoints{0x6E2B4F1A, 0x3C8D, 0x4E5F, {0x9A, 0x0B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x60}};

// Where the running host listens: the address its sockets are bound to and its two ports
// (E_UNEXPECTED while no host runs).
interface IUPnPHostEndpoints : IUnknown {
    STDMETHOD(GetEndpoints)(BSTR* pbstrAddress, USHORT* pusSsdpPort, USHORT* pusHttpPort) PURE;

protected:
    ~IUPnPHostEndpoints() = default;
};

#include <functional>
#include <memory>
#include <vector>

namespace soundry::upnp {

// Watches the COM events of a registered device's services: one sink per connection point of
// every service, typed by the service's type library, that hands each event to `line` as
// "eventName(arg, ...)" (the arguments after the service pointer). Detaches when destroyed.
class EventLog {
public:
    EventLog();
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // `description` is the registered document, `identifier` what the registrar returned.
    HRESULT attach(IUPnPRegistrar* registrar, IUnknown* device, BSTR identifier, const std::string& description,
                   std::function<void(const std::string&)> line);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace soundry::upnp
