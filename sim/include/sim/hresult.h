// An HRESULT as soundry-sim prints it: its name where known, and its code in hexadecimal.
#pragma once

#include <cstdio>
#include <string>

#include "com/oleauto.h"

namespace sim {

// "TYPE_E_LIBNOTREGISTERED (0x8002801D)", or "0x80070005" for a code without a name here.
inline std::string hresult_text(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    const char* name = soundry::com::hresult_name(hr);
    return name ? std::string(name) + " (" + code + ")" : std::string(code);
}

}  // namespace sim
