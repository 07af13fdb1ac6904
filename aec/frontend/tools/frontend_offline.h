// The front-end mode of aec_offline: a recording through the output-level detector on a
// temporary simulated machine.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace aec::frontend::offline {

// args: [--levdet f0,..,f7] [--automute N] [--params block.bin] far.wav near.wav out.wav
// (without the program name and without "--front-end"). Exit code as aec_offline's.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace aec::frontend::offline
