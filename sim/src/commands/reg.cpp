// soundry-sim reg: the registry from the shell (see sim/reg.h).
#include "sim/command.h"
#include "sim/reg.h"

SOUNDRY_SIM_COMMAND(reg, {"reg", "query, add, delete and export registry keys and values", sim::kRegHelp,
                          &sim::run_reg});
