// soundry-sim service: the service-state table.
#include <ostream>

#include "sim/command.h"
#include "win32/service.h"
#include "win32/unicode.h"

namespace {

int run_service(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    // Both words are required, and the first must be one of the three actions. Below this check,
    // an action that is not "query" is therefore either start or stop.
    if (args.size() != 2 || (args[0] != "query" && args[0] != "start" && args[0] != "stop")) {
        err << "usage: soundry-sim service query|start|stop NAME\n";
        return sim::kUsageError;
    }
    const std::u16string name = win32::utf8_to_utf16(args[1]);
    if (args[0] != "query") {
        // start and stop set the final state directly, RUNNING or STOPPED, without passing through
        // a pending state.
        const DWORD state = args[0] == "start" ? SERVICE_RUNNING : SERVICE_STOPPED;
        if (!win32::set_service_state(name, state)) {
            err << "soundry-sim: cannot set the state of service \"" << args[1] << "\"\n";
            return 1;
        }
    }
    // Read from the table for all three actions, so the printed state after start or stop is the
    // one now recorded, not the one asked for.
    const auto state = win32::service_state(name);
    // No value means the table knows no such service; this is where a query for an unknown name
    // ends with exit code 1.
    if (!state) {
        err << "soundry-sim: service \"" << args[1] << "\" does not exist\n";
        return 1;
    }
    out << args[1] << ' ' << win32::service_state_name(*state) << '\n';
    return 0;
}

}  // namespace

SOUNDRY_SIM_COMMAND(service, {"service", "query, start or stop a service",
                              "usage: soundry-sim service query|start|stop NAME\n"
                              "\n"
                              "Prints \"NAME STATE\" after the change. start and stop add a service\n"
                              "that does not exist yet; query of an unknown service fails (exit 1).\n"
                              "\n"
                              "The table is system/services/: one file per service, named by the\n"
                              "service's name in lower case, holding its state word (STOPPED,\n"
                              "START_PENDING, STOP_PENDING, RUNNING, CONTINUE_PENDING, PAUSE_PENDING,\n"
                              "PAUSED). \"rpcss\" runs while it has no file.\n",
                              &run_service});
