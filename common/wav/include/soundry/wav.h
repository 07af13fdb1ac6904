// RIFF/WAVE files for the tools and the tests: reading 16, 24 and 32-bit PCM and 32-bit float
// (plain or extensible format), writing the canonical 44-byte form in 16 or 24-bit PCM or
// 32-bit float. Standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace soundry::wav {

// How the samples are stored in the file.
enum class Encoding { pcm16, pcm24, pcm32, float32 };

struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved whole frames, full scale 1.0
    Encoding encoding = Encoding::float32;
};

// 16-bit PCM audio of the given stored values (a value v is v / 32768 at full scale 1.0).
Audio fromPcm16(const std::vector<std::int16_t>& values, int rate, int channels = 1);

// What a reader does with stored float samples that are not finite.
enum class NonFinite { keep, zero };

// Parses a file image. Chunks are walked with their sizes checked against the image; a data
// chunk that runs past the end is taken as far as it goes. Samples are cut to whole frames.
// False with a message starting with `name` when the image is not a file it reads.
bool parse(const unsigned char* bytes, std::size_t size, const std::string& name, Audio& audio,
           std::string& error, NonFinite nonFinite = NonFinite::keep);
// Reads a file ("cannot open PATH" when it cannot be opened).
bool read(const std::string& path, Audio& audio, std::string& error,
          NonFinite nonFinite = NonFinite::keep);

// The file image in the audio's encoding (16 or 24-bit PCM, or 32-bit float; 32-bit PCM is
// written as float): PCM is rounded to nearest, halves away from zero, and clipped. Empty when
// the data would not fit a RIFF chunk.
std::vector<unsigned char> encode(const Audio& audio);
// Writes the image; false when it cannot be written.
bool write(const std::string& path, const Audio& audio);

}  // namespace soundry::wav
