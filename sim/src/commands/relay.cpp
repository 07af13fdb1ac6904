// soundry-sim relay: the relay driver's virtual endpoints (see sim/relay.h).
#include "sim/command.h"
#include "sim/relay.h"

SOUNDRY_SIM_COMMAND(relay, {"relay", "install or uninstall the relay driver's virtual endpoints", sim::kRelayHelp,
                            &sim::run_relay});
