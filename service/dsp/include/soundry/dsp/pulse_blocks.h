// Blocks of the keystroke (pulse) path: the onset detector ("diff_power."), the delay lines
// that line signals up with the detection's look-ahead, and the comfort-noise generator
// ("ngen_f_pulse.").
#pragma once

#include <cstdint>
#include <string>

#include "soundry/dsp/fft.h"
#include "soundry/dsp/filter_bank.h"

namespace soundry::dsp {

// ---- onset detector ----
struct OnsetRecord {
    std::uint32_t n;           // pulse bins
    std::int32_t delay_frame;  // D, frames between the current frame and the window, >= 1
    std::int32_t window_len;   // W, frames in the window, >= 1
};
static_assert(sizeof(OnsetRecord) == 12);

struct Onset {
    const OnsetRecord* rec = nullptr;
    const float* input = nullptr;  // power per pulse bin
    float* ratio = nullptr;        // onset ratio, the output
    float* window_max = nullptr;   // n floats
    float* history = nullptr;      // (D + W) * n floats, a ring of frames
    int oldest = 0;                // the ring's oldest frame
};

// Reads delay_frame and window_len under prefix ("diff_power.") and checks that each is at
// least 1; returns the number of failures.
int onset_read_counts(OnsetRecord& rec, const std::string& path, const std::string& prefix, int n);
inline int onset_read(OnsetRecord& rec, const std::string& path, int n) {
    return onset_read_counts(rec, path, "diff_power.", n);
}
void onset_set_refs(Onset& s, const OnsetRecord* rec, const float* input, float* ratio,
                    float* window_max, float* history);
void onset_reset(Onset& s);
void onset_update(Onset& s);

// ---- delay line ----
struct DelayRecord {
    std::uint32_t L;     // floats per call
    std::int32_t delay;  // d, delay in floats
};
static_assert(sizeof(DelayRecord) == 8);

struct DelayLine {
    const DelayRecord* rec = nullptr;
    const float* input = nullptr;
    float* output = nullptr;
    float* buffer = nullptr;  // d floats
    std::int32_t pos = 0;
};

void delay_set_buffers(DelayLine& s, const DelayRecord* rec, const float* input, float* buffer,
                       float* output);
void delay_reset(DelayLine& s);
void delay_update(DelayLine& s);

// ---- comfort noise ----
inline constexpr int kNoiseBins = 60;  // pulse bins the comfort noise shapes, at most

struct ComfortNoiseRecord {
    std::uint16_t frame;       // samples per frame, 64
    std::uint16_t n;           // pulse bins
    std::uint16_t m;           // parameter bands
    std::uint16_t init_wait;   // frames without noise after reset
    float lvl;                 // raw noise amplitude (its integer part)
    float target_gn[12];       // per band: gain below which noise is added
    float eq[12];              // per band: noise colouring
    float min_nl[kNoiseBins];  // per pulse bin: lowest noise amplitude
};
static_assert(sizeof(ComfortNoiseRecord) == 348);

inline constexpr int kPulseFrame = 64;

struct ComfortNoise {
    const ComfortNoiseRecord* rec = nullptr;
    cf32* spectrum = nullptr;                  // 64 complex values, the output
    const std::int16_t* pulse_bins = nullptr;  // entry g+1: end transform bin of pulse bin g
    const std::int16_t* bands = nullptr;       // entry b+1: end pulse bin of band b
    const float* level = nullptr;              // pulse-path noise level per pulse bin
    const float* gain = nullptr;               // pulse suppressor's smoothed gain per pulse bin
    Analysis analysis;                         // pulse-path analysis of the raw noise
    std::int16_t samples[kPulseFrame] = {};
    float noise[kPulseFrame] = {};
    std::int32_t frames = 0;
    std::uint16_t reg = 1;
    // The pulse bin of each transform bin (made when bound), and each pulse bin's scale; bins
    // outside the tables point at a last entry of 1.
    std::uint8_t pulse_bin_of[kPulseFrame] = {};
    float scale[kNoiseBins + 1] = {};
};

int cng_read(ComfortNoiseRecord& rec, const std::string& path, int n, int m);
// analysis_rec, fft and history describe the pulse-path analysis the noise runs through.
void cng_set_refs(ComfortNoise& s, const ComfortNoiseRecord* rec, cf32* spectrum,
                  const std::int16_t* pulse_bins, const std::int16_t* bands, const float* level,
                  const float* gain, const AnalysisRecord* analysis_rec, const fft_context* fft,
                  float* history);
void cng_reset(ComfortNoise& s);
void cng_update(ComfortNoise& s);
// targets[index][k] += noise spectrum[k] for k < count.
void cng_add(const ComfortNoise& s, cf32* const* targets, int index, int count);

// count samples of +amplitude or -amplitude from the 16-bit shift register; returns the new
// register.
std::uint16_t noise_generate(int count, std::uint16_t reg, std::int16_t amplitude,
                             std::int16_t* out);

}  // namespace soundry::dsp
