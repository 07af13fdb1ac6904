// aec_offline: runs the echo canceller over WAV files and reports its levels and events.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace aec::offline {

// Runs the tool with its command-line arguments (without the program name). Returns the exit
// code: 0 done, 2 refused input or usage error, 1 an output file that cannot be written.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

struct Wav {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
};

// Reads a PCM (16, 24, 32-bit) or IEEE float (32-bit) WAV file; false with a message on error.
bool readWav(const std::string& path, Wav& wav, std::string& error);
// Writes a mono or multichannel 32-bit float WAV file.
bool writeWav(const std::string& path, const Wav& wav);

}  // namespace aec::offline
