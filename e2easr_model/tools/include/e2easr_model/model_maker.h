// Deterministic speech models over the test layers, for tests, demos and benchmarks: the same
// request always gives the same bytes.
#pragma once

#include <map>
#include <string>
#include <vector>

struct ModelRequest {
    std::string kind;                           // se-gain, se-prod, se-target, spk-mean, vad-energy,
                                                // se-lstm, spk-fc, vad-fc
    bool xml = false;                           // the XML form, else the binary form
    std::map<std::string, std::string> options; // --set KEY=VALUE, stored as the file's options
    std::vector<float> gains;                   // se-gain, se-target
    bool switching = false;                     // se-gain
    int dim = 23;                               // se-prod, se-target (the embedding size), spk-mean, vad-energy:
                                                // the default front end's 23 mel bins
    float threshold = 0.0f;                     // vad-energy, vad-fc
    unsigned seed = 1;                          // se-lstm, spk-fc
};

// The model's container as XML (its magic first); refuses a request that makes no model.
std::string makeModelXml(const ModelRequest& request);
// The container in the requested form. The binary form goes through the model library's own
// writer, so the library must be started and the test layers registered.
std::string makeModel(const ModelRequest& request);

// Reads "speech_model_make" arguments (without the program name) into a request and the output
// path; raises std::invalid_argument with a usage text on a bad command line.
ModelRequest parseModelArguments(const std::vector<std::string>& arguments, std::string& out);
