// statmodel: scores frames with a multi-GMM, quantizes them to their best component, infers the
// hidden units of an RBM, and converts both kinds between their forms.
//   statmodel gmm-score MODEL FRAMES        log likelihood of every mixture, one frame a line
//   statmodel gmm-quantize MODEL FRAMES     position of the best component of mixture 0
//   statmodel rbm-infer [--mean] MODEL FRAMES
//                                           hidden sample (or means) of every frame
//   statmodel gmm-train [--iterations N] [--align FILE] [--min-occupancy X] [--weight-floor X]
//                       [--variance-floor X] [--stats OUT] MODEL FRAMES OUT
//                                           EM re-estimation of a multi-GMM (defaults 1, every
//                                           frame in mixture 0, 0, 0, 0.01): prints
//                                           "iteration N: average log-likelihood L" before each
//                                           update, writes the set to OUT and the last
//                                           statistics to --stats
//   statmodel convert rbm|gmm|stats IN OUT  the model (or "VmGMMsta" statistics) IN written in
//                                           the form OUT names
// A name ending in ".xml" is the XML form, any other the binary form; FRAMES is a text matrix,
// one frame a row. Exit code 1 for a failure (with the library's message), 2 for a usage error.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vimora::tools {

// `args` are the command-line arguments after the program name; returns the exit code.
int run_statmodel(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vimora::tools
