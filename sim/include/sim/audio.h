// soundry-sim audio: the simulated machine's audio endpoints.
//
//   audio create [factory] [10|11]       the "codec notebook": its render and capture endpoints
//                                        with their properties, defaults, and the layout of the
//                                        effect stores (Windows 10 or 11; default 11); factory:
//                                        the "factory notebook", with the control driver's effect
//                                        values seeded (sim/factory.h)
//   audio list                           every endpoint: identifier, flow, state, name
//   audio state ENDPOINT STATE           active, disabled, notpresent or unplugged
//   audio plug|unplug ENDPOINT           active / unplugged
//   audio default ENDPOINT [ROLE]        console, multimedia, communications or all (default)
//   audio layout 10|11
//   audio source ENDPOINT SIGNAL         a capture endpoint's signal: silence, tone HZ AMPLITUDE,
//                                        noise AMPLITUDE [SEED] or file WAV [loop]
//   audio sink ENDPOINT                  what a render endpoint played (frames, channels, levels)
//   audio echo MIC SPEAKER DELAY_MS GAIN_DB [TAIL_MS] | echo MIC off
//                                        the microphone's echo of a speaker (audio/engine.h)
//
// ENDPOINT is an endpoint identifier or a part of a friendly name (the first endpoint in
// enumeration order whose name holds it).
#pragma once

#include <mmdeviceapi.h>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "sim/command.h"

namespace sim {

int run_audio(const Arguments& args, std::ostream& out, std::ostream& err);

extern const char* const kAudioHelp;

// An endpoint by identifier or by a part of its friendly name (the first in enumeration order);
// the caller is in an apartment.
std::optional<std::u16string> find_endpoint(const std::string& what);

// The codec notebook's endpoints (friendly names in enumeration order, render first).
void create_codec_notebook(bool windows11);

// Identifiers of the codec notebook's endpoints whose effect values hold the control driver's
// settings (the built-in codec's render endpoints and the built-in microphones).
std::vector<std::u16string> codec_notebook_effect_endpoints(EDataFlow flow);

}  // namespace sim
