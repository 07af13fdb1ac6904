// soundry-sim driverstore: the machine's published driver packages (sim/driverstore.h).
#include <ostream>

#include "sim/command.h"
#include "sim/driverstore.h"

namespace {

// Maps the add, list, lock and unlock words onto the driver store functions and turns their
// results into text and exit codes. Each branch checks the argument count along with the word, so
// a known word with the wrong number of arguments falls through to the usage text at the end. Bad
// syntax yields the usage error code, while a well-formed request that the store refuses yields 1.
constexpr const char* kDriverstoreUsage =
    "usage: soundry-sim driverstore add FILE.inf\n"
    "       soundry-sim driverstore list\n"
    "       soundry-sim driverstore lock|unlock oemN.inf\n";

int run_driverstore(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() == 2 && args[0] == "add") {
        std::string error;
        // An empty result means nothing was published, and the reason is then in error; otherwise
        // it holds the published name, printed alone on its line so that scripts can take it as it
        // is.
        const auto name = sim::publish_driver_package(args[1], error);
        if (!name) {
            err << "driverstore: " << error << "\n";
            return 1;
        }
        out << *name << "\n";
        return 0;
    }
    if (args.size() == 1 && args[0] == "list") {
        // The third, tab-separated column appears for locked packages and is left out for the
        // others.
        for (const auto& p : sim::driver_packages())
            out << p.published << '\t' << p.original << (p.locked ? "\tin use" : "") << "\n";
        return 0;
    }
    if (args.size() == 2 && (args[0] == "lock" || args[0] == "unlock")) {
        // The form of the name is checked first, so a mistyped name counts as a usage error and a
        // proper name without a package as a failure.
        if (!sim::is_published_name(args[1])) {
            err << kDriverstoreUsage;
            return sim::kUsageError;
        }
        // One call serves both words: the flag is true for "lock" and false for "unlock".
        if (!sim::lock_driver_package(args[1], args[0] == "lock")) {
            err << "driverstore: " << args[1] << " is not a published driver package\n";
            return 1;
        }
        return 0;
    }
    err << kDriverstoreUsage;
    return sim::kUsageError;
}

}  // namespace

SOUNDRY_SIM_COMMAND(driverstore, {"driverstore", "publish, list and lock driver packages (C:\\Windows\\INF)",
                                  "usage: soundry-sim driverstore add FILE.inf\n"
                                  "       soundry-sim driverstore list\n"
                                  "       soundry-sim driverstore lock|unlock oemN.inf\n"
                                  "\n"
                                  "add     copies FILE (at most 16 MiB) into C:\\Windows\\INF as the lowest free\n"
                                  "        oemN.inf, with its oemN.PNF, and prints that name\n"
                                  "list    prints each published package: name, original file name, \"in use\"\n"
                                  "lock    marks a package in use: deleting it (devcon dp_delete) fails\n"
                                  "unlock  takes the mark away\n"
                                  "\n"
                                  "C:\\Windows\\System32\\devcon.exe (installed by init) deletes and lists them:\n"
                                  "  devcon dp_delete oemN.inf   exit 0 deleted, 1 not published or in use\n"
                                  "  devcon dp_enum              the published packages\n"
                                  "  anything else               usage, exit 2, nothing touched\n"
                                  "Each devcon run is recorded in system/devcon.log: command line, working folder,\n"
                                  "program path, creation flags and whether handles were inherited, tab-separated.\n",
                                  &run_driverstore});
