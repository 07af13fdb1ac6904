// What the resource calls need of the module table.
#pragma once

#include <optional>

#include "win32/types.h"

namespace win32 {

// The address of `symbol` when `module` (null: the program) defines and exports it; null when
// it does not; nullopt when `module` names no loaded module.
std::optional<void*> module_symbol(HMODULE module, const char* symbol);

}  // namespace win32
