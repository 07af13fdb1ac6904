// soundry-sim echo-filter: the echo-cancel filter on a microphone (see sim/echo_filter.h).
#include "sim/command.h"
#include "sim/echo_filter.h"

SOUNDRY_SIM_COMMAND(echo_filter, {"echo-filter", "install, bypass or show the echo-cancel filter of a microphone",
                                  sim::kEchoFilterHelp, &sim::run_echo_filter});
