// speech_model_run: loads speech models and runs them over WAV files.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace speech_model_run {

// Runs the tool with its command-line arguments (without the program name). Exit codes: 0 done,
// 1 a model or an output that failed, 2 a refused command line or input file.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace speech_model_run
