// soundry-sim package: the machine's installed packages.
#include <windows.h>

#include <ostream>

#include "sim/command.h"
#include "sim/packages.h"

namespace {

// Exactly one argument, the word "list", is accepted. Anything else, including no argument at all,
// prints the usage on err and returns kUsageError without reading the package table.
int run_package(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 1 || args[0] != "list") {
        err << "usage: soundry-sim package list\n";
        return sim::kUsageError;
    }
    // The package fields are UTF-16 and the output is UTF-8, so each one is converted. A machine
    // with no packages prints nothing and still exits 0.
    for (const auto& p : sim::packages())
        out << win32::utf16_to_utf8(p.family) << ' ' << win32::utf16_to_utf8(p.application) << ' '
            << win32::utf16_to_utf8(p.image) << '\n';
    return 0;
}

}  // namespace

SOUNDRY_SIM_COMMAND(package, {"package", "list the installed packages",
                              "usage: soundry-sim package list\n"
                              "\n"
                              "One line a package's application: FAMILY-NAME APPLICATION IMAGE, IMAGE\n"
                              "being the Windows path of its executable. `soundry-sim init` installs\n"
                              "the media player (application App, \"MarlowVelPlayer.exe\").\n",
                              &run_package});
