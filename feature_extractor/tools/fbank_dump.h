// fbank_dump: runs a feature stream over a mono WAV file and prints one frame per line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace fbank_dump {

// Runs the tool with its command-line arguments (without the program name). Returns the exit
// code: 0 done, 2 refused input, option or usage, 1 output not written.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace fbank_dump
