// soundry-sim audio: the machine's audio endpoints (see sim/audio.h); `audio plot` draws a
// recording against its input (audio_plot.cpp).
#include "sim/audio.h"
#include "sim/command.h"

namespace sim {
int run_audio_plot(const Arguments& args, std::ostream& out, std::ostream& err);
}  // namespace sim

SOUNDRY_SIM_COMMAND(audio, {"audio", "create the codec notebook's endpoints, set states and defaults",
                            sim::kAudioHelp, [](const sim::Arguments& args, std::ostream& out, std::ostream& err) {
                                if (!args.empty() && args[0] == "plot")
                                    return sim::run_audio_plot(sim::Arguments(args.begin() + 1, args.end()), out, err);
                                return sim::run_audio(args, out, err);
                            }});
