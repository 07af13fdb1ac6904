// speech_model_run: info, se, spk, vad and personalise over speech models (see --help).
#include <iostream>
#include <string>
#include <vector>

#include "speech_model_run.h"

int main(int argc, char** argv) {
    return speech_model_run::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
