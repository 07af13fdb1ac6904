// nn_convert IN OUT: loads an NN parameter (IN ending in ".xml" is read as XML, anything else as
// the binary form, as nn_score reads it) and writes it to OUT in the form OUT's name selects the
// same way. Exit code 0; 1 when the load or the write fails (the library's message on `err`);
// 2 for a usage error. The layer types must be registered before.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vimora::tools {

// `args` are the command-line arguments after the program name; returns the exit code.
int run_nn_convert(const std::vector<std::string>& args, std::ostream& err);

}  // namespace vimora::tools
