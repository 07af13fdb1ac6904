// Finding published devices for the commands that talk to them.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace sim {

// The path of the first present interface of a class whose device's SPDRP_SERVICE is
// `service` (any service when empty), or nullopt.
std::optional<std::u16string> first_interface(const GUID& interface_class, std::u16string_view service = {});

}  // namespace sim
