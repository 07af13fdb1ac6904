// aec_offline: runs the echo canceller over WAV files and reports its levels and events.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace aec::offline {

// Runs the tool with its command-line arguments (without the program name). Returns the exit
// code: 0 done, 2 refused input or usage error, 1 an output file that cannot be written.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace aec::offline
