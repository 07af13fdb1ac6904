// The device host of this process: its registered devices, its network face (SSDP, HTTP with
// SOAP control and GENA eventing, on one network thread) and the workers that call the hosted
// services. One host runs while it has users (registrar objects and registered devices).
#pragma once

#include <cstdint>
#include <string>

#include <upnphost.h>

#include "upnp/upnp.h"

namespace soundry::upnp {

class Host;

// The running host with one more user, starting it when none runs; null (with *hr) when it
// cannot start.
Host* acquire_host(HRESULT* hr);
// Gives back a user; the last one stops the host.
void release_host();

HRESULT host_register_running_device(Host* host, BSTR description, IUnknown* control, BSTR init, BSTR resources,
                                     LONG lifetime, BSTR* identifier);
HRESULT host_unique_device_name(Host* host, BSTR identifier, BSTR template_udn, BSTR* udn);
HRESULT host_unregister_device(Host* host, BSTR identifier);
void host_endpoints(Host* host, std::string* address, std::uint16_t* ssdp_port, std::uint16_t* http_port);

}  // namespace soundry::upnp
