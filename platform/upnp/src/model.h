// The documents a hosted device brings: its device description and the service descriptions
// (SCPDs) of its services, as the device host reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml.h"

namespace soundry::upnp {

inline constexpr std::size_t kMaxDocument = 256 * 1024;

struct ServiceEntry {
    std::string type;      // serviceType
    std::string id;        // serviceId
    std::string scpd_url;  // SCPDURL as the description gives it
    xml::Node* node = nullptr;
};

struct DeviceEntry {
    std::string type;          // deviceType
    std::string template_udn;  // UDN as the description gives it
    std::string udn;           // the unique name the host assigned
    std::vector<ServiceEntry> services;
    xml::Node* node = nullptr;
};

// A parsed device description: one root device and its embedded devices, depth first.
struct Description {
    xml::Document doc;
    std::vector<DeviceEntry> devices;  // [0] is the root device
};

// Parses a description; false with `error` when it is not one root device whose devices have
// a type and a UDN and whose services have a type, an id and an SCPD URL.
bool parse_description(std::string_view text, Description& out, std::string* error);

struct Argument {
    std::string name;
    bool in = true;
    std::string related;  // relatedStateVariable
};

struct Action {
    std::string name;
    std::vector<Argument> arguments;  // in SCPD order
};

struct StateVariable {
    std::string name;
    std::string type;  // dataType
    bool evented = false;
};

struct Scpd {
    std::vector<Action> actions;
    std::vector<StateVariable> variables;

    const Action* action(std::string_view name) const;
    const StateVariable* variable(std::string_view name) const;
};

// Parses a service description; false with `error` when malformed, when an argument has no
// name or direction or names a state variable the table lacks, or when names repeat.
bool parse_scpd(std::string_view text, Scpd& out, std::string* error);

}  // namespace soundry::upnp
