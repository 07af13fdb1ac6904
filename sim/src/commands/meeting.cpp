// soundry-sim meeting: the relay driver and a meeting app on its virtual endpoints (see sim/relay.h).
#include "sim/command.h"
#include "sim/relay.h"

SOUNDRY_SIM_COMMAND(meeting, {"meeting", "run the relay driver with a meeting app on its virtual endpoints",
                              sim::kMeetingHelp, &sim::run_meeting});
