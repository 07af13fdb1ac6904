// soundry-sim reg: looks at and changes the simulated registry from the shell, in the manner of
// reg.exe:
//
//   reg query  KEY [/v NAME | /ve] [/s]
//   reg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   reg delete KEY [/v NAME | /ve | /va] [/f]
//   reg export KEY FILE [/y]
//
// KEY starts with HKLM, HKCU or HKCR (or their long names). Exports are registry-editor files
// ("Windows Registry Editor Version 5.00"), written as UTF-8.
#pragma once

#include <iosfwd>

#include "sim/command.h"

namespace sim {

int run_reg(const Arguments& args, std::ostream& out, std::ostream& err);

extern const char* const kRegHelp;

}  // namespace sim
