// nn_score MODEL FRAMES: loads an NN parameter (MODEL ending in ".xml" is read as XML, anything
// else as the binary form), scores the frames of the text matrix FRAMES (one frame a row) and
// prints the scores, one frame a line. The layer types must be registered before.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vimora::tools {

// `args` are the command-line arguments after the program name; returns the exit code.
int run_nn_score(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vimora::tools
