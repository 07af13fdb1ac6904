// soundry-sim init: sets up the machine root.
#include <ostream>

#include "sim/command.h"
#include "sim/machine.h"
#include "win32/machine_root.h"

namespace {

// Sets up the machine root and reports where it lies. The command takes no arguments, and that is
// checked before anything is created, so a mistyped call leaves the disk alone.
int run_init(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (!args.empty()) {
        err << "usage: soundry-sim init\n";
        return sim::kUsageError;
    }
    // The ready line is printed after this returns, so an exception from the setup leaves without
    // announcing a root.
    sim::init_machine();
    out << "machine root " << win32::machine_root().string() << " ready\n";
    return 0;
}

}  // namespace

// The folder list is plain text, not derived from the setup code; a change to the folders that
// init_machine creates has to be repeated here.
SOUNDRY_SIM_COMMAND(init, {"init", "set up the machine root's folders",
                           "usage: soundry-sim init\n"
                           "\n"
                           "Creates the machine root and its folders; what is already there is kept:\n"
                           "  registry/   HKLM and HKCU\n"
                           "  devices/    published device interfaces\n"
                           "  audio/      signal sources and sinks of the physical endpoints\n"
                           "  eventlog/   one <source>.log per event source (see: help eventlog)\n"
                           "  system/     C:\\Windows\\System32, with services/ (see: help service)\n"
                           "  users/<user>/AppData/{Local,Local/Temp,Roaming}, Documents\n"
                           "              C:\\Users\\<user> ($SOUNDRY_USER, else \"user\")\n"
                           "  drives/c/   the rest of drive C (Windows, ProgramData, Program Files);\n"
                           "              drives/<x>/ is drive X; Z:\\ is the host's own file system\n"
                           "\n"
                           "system/computername, when present, holds the computer's DNS host name on\n"
                           "its first line (else the host's name is used).\n",
                           &run_init});
