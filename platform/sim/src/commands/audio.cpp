// soundry-sim audio: the machine's audio endpoints (see sim/audio.h).
#include "sim/audio.h"
#include "sim/command.h"

SOUNDRY_SIM_COMMAND(audio, {"audio", "create the codec notebook's endpoints, set states and defaults",
                            sim::kAudioHelp, &sim::run_audio});
