// nn_score [--block N] MODEL FRAMES: loads an NN parameter (MODEL ending in ".xml" is read as
// XML, anything else as the binary form), scores the frames of the text matrix FRAMES (one frame
// a row) and prints the scores, one frame a line. With --block N one scorer gets the frames in
// blocks of N, the layers' states carried from block to block, and the scores of each block are
// printed as it is scored; a model run by the latency-controlled scorer then gets one empty
// block, which hands out the frames its layers still hold. The layer types must be registered
// before.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vimora::tools {

// The content type of a model file: "text/xml" for a name ending in ".xml" (any letter case),
// the binary form's otherwise.
std::string model_content_type(const std::string& path);

// `args` are the command-line arguments after the program name; returns the exit code.
int run_nn_score(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vimora::tools
