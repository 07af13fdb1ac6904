// Inside media: a RIFF/WAVE PCM file written while audio arrives. The header goes out first
// with empty sizes; finish() writes the sizes of the RIFF and data chunks and closes the file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "audio/engine_format.h"

namespace winrt::impl {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or empties) the file and writes the header of `format`.
    bool open(const std::filesystem::path& path, const win32::audio::engine::SampleFormat& format);
    // Appends float frames at 48 kHz with `channels`, converted to the file's format. A failed
    // write fails the file (finish() then reports it).
    void write(const float* frames, std::size_t count, unsigned channels);
    // Completes the header and closes the file; false when anything failed on the way.
    bool finish();
    void close();

private:
    win32::audio::engine::SampleFormat format_;
    std::FILE* out_ = nullptr;
    std::size_t header_size_ = 0;
    std::uint64_t data_bytes_ = 0;
    bool failed_ = false;
    std::unique_ptr<win32::audio::engine::Resampler> resampler_;
    std::vector<float> remixed_, resampled_;
    std::vector<std::uint8_t> encoded_;
};

}  // namespace winrt::impl
