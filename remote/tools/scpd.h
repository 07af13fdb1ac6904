// The service description document (SCPD) of a dual interface of a type library table: its
// actions are the interface's methods whose names do not end in "Int", in interface order, each
// argument with its direction and a related state variable of the argument's own name and type
// (not evented); its properties are the evented state variables.
#pragma once

#include <optional>
#include <string>

#include "com/typelib.h"

// The document of `type` for the service named `service`; none, with the reason in `error`,
// when a name is declared with two types or a type has no UPnP data type.
std::optional<std::string> service_description(const std::string& service,
                                               const soundry::com::typelib::Type& type,
                                               std::string& error);
