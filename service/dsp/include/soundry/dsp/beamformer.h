// Frequency-domain fixed beamformer: a bank of 384-tap FIR filters, each output beam the sum of
// every input channel through its own filter, applied by uniformly partitioned overlap-add
// convolution (two partitions of 192 taps, 512-point transform, 192-sample hop). Two real
// signals share each complex transform.
#pragma once

#include <cstdint>

#include "soundry/dsp/fft.h"

namespace soundry::dsp {

inline constexpr int kBfChannels = 2;
inline constexpr int kBfBeams = 2;
inline constexpr int kBfFrame = 192;
inline constexpr int kBfBins = 257;
inline constexpr int kBfTransform = 512;
inline constexpr int kBfPartitions = 2;
inline constexpr int kBfTaps = kBfFrame * kBfPartitions;
inline constexpr int kBfFilters = kBfChannels * kBfBeams;

// Six stored words: channels C, beams B, frame F, bins K, transform T, partitions P.
struct BeamformerConfig {
    std::uint16_t channels;
    std::uint16_t beams;
    std::uint16_t frame;
    std::uint16_t bins;
    std::uint16_t transform;
    std::uint16_t partitions;
};
static_assert(sizeof(BeamformerConfig) == 12);

void bf_config_init(BeamformerConfig& config);
bool bf_config_is_default(const BeamformerConfig& config);

// The filter spectra of the four filters (beam b from channel c is filter b * C + c): per
// filter, the spectrum of taps 192..383 first, then that of taps 0..191, K values each.
struct BeamformerSpectra {
    cf32 slot[kBfFilters * kBfPartitions][kBfBins];
};
static_assert(sizeof(BeamformerSpectra) == 16448);

// Turns taps[filter][384] into partition spectra; fft must be prepared for 512 points.
void bf_prepare_spectra(const float (*taps)[kBfTaps], BeamformerSpectra& spectra,
                        const fft_context& fft);

struct Beamformer {
    const BeamformerConfig* config = nullptr;
    const float* inputs[kBfChannels] = {};
    const BeamformerSpectra* spectra = nullptr;
    // history[c][p]: partition spectra of channel c, a ring starting at `oldest`
    cf32 (*history)[kBfPartitions][kBfBins] = nullptr;
    const fft_context* fft = nullptr;  // 512 points; its data buffer is the packing buffer
    cf32* accum = nullptr;             // kBfBeams * kBfBins values
    float* outputs[kBfBeams] = {};
    float (*overlap)[kBfFrame] = nullptr;
    int oldest = 0;  // the history's partitions are a ring: this one is the oldest
};

void bf_set_config(Beamformer& s, const BeamformerConfig* config, const BeamformerSpectra* spectra);
void bf_set_io(Beamformer& s, const float* const* inputs, float* const* outputs);
void bf_set_work(Beamformer& s, cf32 (*history)[kBfPartitions][kBfBins], const fft_context* fft,
                 cf32* accum, float (*overlap)[kBfFrame]);
// Clears the history and the overlaps.
void bf_reset(Beamformer& s);
void bf_process(Beamformer& s);

}  // namespace soundry::dsp
