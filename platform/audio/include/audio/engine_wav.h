// WAV files: RIFF/WAVE with a "fmt " chunk (WAVE_FORMAT_PCM 16/24/32 bits, WAVE_FORMAT_IEEE_FLOAT
// 32 bits, or WAVE_FORMAT_EXTENSIBLE with either sub-format) and a "data" chunk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "audio/engine_format.h"
#include "win32/error.h"

namespace win32::audio::engine {

struct WavFile {
    SampleFormat format;
    std::vector<std::uint8_t> data;  // whole frames only
};

// Parses a file image; nullopt when it is not a WAV file the engine reads. Unknown chunks are
// skipped; a data chunk longer than the file is cut to the frames present.
std::optional<WavFile> parse_wav(std::span<const std::uint8_t> bytes);
// The file image: float as WAVE_FORMAT_IEEE_FLOAT, 16-bit mono or stereo as WAVE_FORMAT_PCM,
// everything else as WAVE_FORMAT_EXTENSIBLE.
std::vector<std::uint8_t> wav_image(const SampleFormat& format, std::span<const std::uint8_t> data);

// The whole file as interleaved float frames at `rate` with `channels` (converted as the engine
// converts streams; the resampler's delay taken out, so frame 0 is the file's first frame).
std::vector<float> frames_at(const WavFile& file, unsigned rate, unsigned channels);

// File calls: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a missing file,
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for a file that is not a readable WAV file.
HRESULT read_wav(const std::filesystem::path& path, WavFile* file);
HRESULT write_wav(const std::filesystem::path& path, const SampleFormat& format, std::span<const std::uint8_t> data);

}  // namespace win32::audio::engine
