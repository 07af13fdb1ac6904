// The built-in model files of the driver folder, made with the speech models' own maker: per
// model number an enhancement model, a target-speaker enhancement model and a speaker encoder.
//
// The enhancement models are gain models over the waveform with two output channels, the input
// as it is and the input at -6 dB, blended by "enhancement-strength": at strength 1 the output
// is the input halved, at 0 the input itself. The target-speaker models have the same channels
// followed by the speaker layer "prod1" (256 values, 1 until a speaker's embedding is put in),
// which scales each channel by one value of the embedding. The speaker encoders map the 23 log
// mel bins of each frame through a seeded fully connected layer to 256 values; the embedding is
// their mean over the recording, so it follows the voice's spectrum. Every model's frame window
// is a whole number of the input queue's 10 ms blocks.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "soundry/ai/speech_models.h"

namespace soundry::ai {

// The maker's arguments of one column's model (as `speech_model_make` takes them, without the
// output path).
std::vector<std::string> BuiltInModelArguments(int column);

// A model container from `speech_model_make` arguments (without the output path); throws
// std::invalid_argument for a bad request and std::runtime_error when the library refuses it.
std::string MakeModelContainer(const std::vector<std::string>& arguments);

// Writes the nine built-in files into `folder` (created when missing) and returns their paths;
// throws std::runtime_error when a file cannot be written.
std::vector<std::filesystem::path> WriteBuiltInModels(const std::filesystem::path& folder);

// Writes one container to `file`; throws std::runtime_error when it cannot be written.
void WriteModelFile(const std::filesystem::path& file, const std::vector<std::string>& arguments);

}  // namespace soundry::ai
