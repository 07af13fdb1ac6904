// Analysis/synthesis filter bank of the channel chains: a long analysis window of N samples
// with a hop of M, a short synthesis window of 2M, and band power over a band table. Two real
// signals can share one complex transform.
#pragma once

#include <cstdint>
#include <string>

#include "soundry/dsp/fft.h"

namespace soundry::dsp {

inline constexpr int kMaxWindow = 1024;
inline constexpr int kMaxSynthesisWindow = 384;
inline constexpr int kMaxBands = 60;

// Stored records (parts of the parameter block).
struct AnalysisRecord {
    std::int32_t M;
    std::int32_t N;
    float window[kMaxWindow];
    std::int32_t fnum_base_out;
    std::int32_t fnum_out;
};
static_assert(sizeof(AnalysisRecord) == 4112);

struct SynthesisRecord {
    std::int16_t M;
    std::int16_t N;
    float window[kMaxSynthesisWindow];
};
static_assert(sizeof(SynthesisRecord) == 1540);

struct BandTable {
    std::uint16_t nbin;
    std::uint16_t f[kMaxBands + 1];  // band b covers bins f[b] .. f[b+1]-1
    float inv_width[kMaxBands];      // 1 / (f[b+1] - f[b])
};
static_assert(sizeof(BandTable) == 364);

// One frame of M new samples into one spectrum (in_b, out_b and hist_b null) or two.
struct Analysis {
    const AnalysisRecord* rec = nullptr;
    const float* in_a = nullptr;
    const float* in_b = nullptr;
    const fft_context* fft = nullptr;  // size N
    cf32* out_a = nullptr;             // fnum_out bins
    cf32* out_b = nullptr;
    float* hist_a = nullptr;  // N - M samples
    float* hist_b = nullptr;
};

// One or two spectra of N/2 bins into frames of M samples (out_b null for one).
struct Synthesis {
    const SynthesisRecord* rec = nullptr;
    const cf32* in_a = nullptr;
    const cf32* in_b = nullptr;
    const fft_context* fft = nullptr;  // size N
    float* out_a = nullptr;            // M samples
    float* out_b = nullptr;
    float* overlap_a = nullptr;  // M samples
    float* overlap_b = nullptr;
};

void analysis_run(const Analysis& a);
void synthesis_run(const Synthesis& s);

// Binders and clearers of the contexts.
void analysis_bind(Analysis& a, const AnalysisRecord* rec, const fft_context* fft,
                   const float* in_a, const float* in_b, cf32* out_a, cf32* out_b, float* hist_a,
                   float* hist_b);
void synthesis_bind(Synthesis& s, const SynthesisRecord* rec, const fft_context* fft,
                    const cf32* in_a, const cf32* in_b, float* out_a, float* out_b,
                    float* overlap_a, float* overlap_b);
void analysis_clear(const Analysis& a);
void synthesis_clear(const Synthesis& s);

// Window design (in double, stored as f32) from the record's M and N.
void make_analysis_window(AnalysisRecord& rec);
void make_synthesis_window(SynthesisRecord& rec, int M, int N);

// out[b] = (1e-10 + sum of |Re| + |Im| over the band's bins) * inv_width[b].
void band_power(const BandTable& table, const cf32* spectrum, float* out);
// The same for two spectra at once, each band of each summed as band_power sums it.
void band_power_two(const BandTable& table, const cf32* spectrum_a, const cf32* spectrum_b,
                    float* out_a, float* out_b);

// Reads prefix + "nbin" and prefix + "f[%d]" for 0..nbin, then computes the inverse widths;
// returns the number of values that failed. A count above the table's capacity is refused and
// the edges are then not read.
int band_table_read(BandTable& table, const std::string& path, const std::string& prefix);
// Computes inv_width from the edges.
void band_table_finish(BandTable& table);

}  // namespace soundry::dsp
