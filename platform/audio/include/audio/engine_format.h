// Sample formats of the engine: reading WAVEFORMATEX(TENSIBLE) descriptions, converting
// between integer PCM (16, 24, 32 bits), 32-bit float and the engine's float frames, channel
// count conversion, and a band-limited windowed-sinc resampler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <mmreg.h>

namespace win32::audio::engine {

struct SampleFormat {
    enum class Type { pcm, ieee_float };
    Type type = Type::ieee_float;
    unsigned bits = 32;       // container bits per sample: 16, 24 or 32
    unsigned channels = 2;
    unsigned rate = 48000;

    unsigned block_align() const { return bits / 8 * channels; }
    bool operator==(const SampleFormat&) const = default;
};

// The format a description names, or nullopt when the engine cannot stream it (other tags or
// sub-formats, 8-bit or odd containers, valid bits above the container, 0 or more than 8
// channels, a rate outside 1000..384000, inconsistent block alignment or byte rate).
// `size` is the number of bytes readable at `format` (for cbSize checks).
std::optional<SampleFormat> sample_format(const WAVEFORMATEX* format, std::size_t size = SIZE_MAX);

// A WAVE_FORMAT_EXTENSIBLE description of the format (speaker mask by channel count).
WAVEFORMATEXTENSIBLE to_waveformat(const SampleFormat& format);
DWORD default_channel_mask(unsigned channels);

// Interleaved samples of `format` to float in [-1, 1) and back (clamped, rounded to nearest).
// Integer samples convert exactly to float and back for 16 and 24 bits.
void decode(const std::uint8_t* in, const SampleFormat& format, std::size_t frames, float* out);
void encode(const float* in, std::size_t frames, const SampleFormat& format, std::uint8_t* out);

// Channel count conversion of interleaved frames: equal counts copy; one channel to many
// duplicates it; many to one averages; otherwise the common channels copy and extra output
// channels are silent.
void remix(const float* in, unsigned in_channels, std::size_t frames, float* out, unsigned out_channels);

// Streaming sample-rate conversion of interleaved float frames with a Kaiser-windowed sinc
// kernel (16 zero crossings each side at the cutoff, which sits at 95% of the lower Nyquist
// frequency). The output lags the input by the kernel's half length; output frame n needs
// input frame floor(n * in_rate / out_rate). Equal rates pass samples through unchanged.
class Resampler {
public:
    Resampler(unsigned in_rate, unsigned out_rate, unsigned channels);

    void push(const float* frames, std::size_t count);
    // Up to `max_frames` output frames; returns how many were written.
    std::size_t pull(float* out, std::size_t max_frames);
    std::size_t available() const;
    // Input frames that still have to be pushed before `out_frames` output frames are available.
    std::size_t input_needed(std::size_t out_frames) const;
    void reset();
    // The output's lag behind the input, in output frames (0 when passing through).
    std::size_t latency() const;

private:
    float tap(double distance) const;

    unsigned in_rate_, out_rate_, channels_;
    bool bypass_;
    int half_;                      // kernel half length in input frames
    double cutoff_;                 // relative to the input Nyquist frequency
    std::vector<float> table_;      // kernel over [-half_, half_], kTableSteps points per frame
    std::vector<float> input_;      // interleaved, starting at input frame base_
    std::int64_t base_ = 0;         // padded input index of input_[0]
    std::int64_t pushed_ = 0;       // padded input frames received (including the lead-in)
    std::int64_t produced_ = 0;     // output frames produced
};

}  // namespace win32::audio::engine
