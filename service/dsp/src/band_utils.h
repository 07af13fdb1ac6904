// Band-wise utilities over working-bin arrays. A band table is an array of signed 16-bit bin
// indices where entry b+1 ends (exclusive) band b; walks start at bin 0.
#pragma once

#include <cstdint>

#include "soundry/dsp/fft.h"

namespace soundry::dsp {

// Calls f(band, bin) for every bin of the first count bands of table, in order.
template <class F>
inline void for_bins(int count, const std::int16_t* table, F f) {
    int k = 0;
    for (int b = 0; b < count; ++b) {
        for (const int end = table[b + 1]; k < end; ++k) f(b, k);
    }
}

// The suppressors' voice-weighted value: q * voice + (1 - q) * noise.
inline float mix(float q, float voice, float noise) { return q * voice + (1.0f - q) * noise; }

// What the suppressors add to a gain's denominator so that it never divides by zero.
inline constexpr float kGainEps = 0.00001f;

// The sum of |x[i]| over n floats, in eight four-float sums that meet at the end (the order
// differs from a plain loop's only by rounding, and is the same for every instruction set).
float magnitude_sum(const float* x, int n);
// The same on a given instruction set (scalar: the SSE2 sums; one the processor lacks: the
// best one it has).
float magnitude_sum(const float* x, int n, FftIsa isa);

// Spreads input by exponential decay towards both sides (factors up[b], down[b] per bin step),
// then weights each band: the keystroke and voice masks of the suppressors.
void mask_spread(int m, const std::int16_t* bands, const float* up, const float* down,
                 const float* weight, const float* input, float* output);

// Asymmetric smoothing of smoothed towards target with per-band coefficients mixed by the
// voice weight q: u = (1-q) up_noise + q up_voice, likewise d; d applies while falling.
void mixed_smooth(int m, const std::int16_t* bands, const float* target, float* smoothed, float q,
                  const float* up_voice, const float* up_noise, const float* down_voice,
                  const float* down_noise);

// out[k] = min(1, c * a[k] / (b[k] + kGainEps)) over the bands' bins.
void bounded_gain(int m, const std::int16_t* bands, float c, const float* a, const float* b,
                  float* out);
// Number of bins whose value exceeds threshold.
std::int16_t count_above(int m, const std::int16_t* bands, const float* x, float threshold);
// Sum of weight[band] over the bins whose value exceeds threshold.
float weighted_count_above(int m, const std::int16_t* bands, const float* x, float threshold,
                           const float* weight);
// x[k] = min(x[k], floor[band]).
void clamp_to_floor(int m, const std::int16_t* bands, float* x, const float* floor);
// out[k] = value[band]; returns the bin count.
int expand_bands(int m, const std::int16_t* bands, const float* value, float* out);
// x[k] *= value[band]; returns the bin count.
int scale_by_band(int m, const std::int16_t* bands, float* x, const float* value);
// Running value u walking up (down): u' = c u; x[k] = max(x[k], u'); u = x[k].
void spread_up(int count, float c, float* x);
void spread_down(int count, float c, float* x);

// 4-bit fields of a 32-bit word.
inline std::uint32_t nibble_get(int shift, std::uint32_t word) {
    return (word >> (shift & 31)) & 15u;
}
inline std::uint32_t nibble_set(int shift, std::uint32_t word, std::uint32_t value) {
    const int s = shift & 31;
    return (word & ~(15u << s)) | ((value << s) & (15u << s));
}
// b / a rounded up (a must not be 0).
inline int div_round_up(int a, int b) { return b / a + (b % a != 0 ? 1 : 0); }

// Each of r rows of c doubles moves one place towards its start; fresh[i] fills row i's end.
void row_shift(int r, int c, double* rows, const double* fresh);
// e[i] = d[i] - sum over c taps of w[i*c+k] * conj(x[i+k]).
void complex_error(int r, int c, const cf32* d, const cf32* w, const cf32* x, cf32* e);
// out[k] = g[k] * x[k].
void complex_gain(int n, const float* g, const cf32* x, cf32* out);
// acc[k] += x[i*c+k] * conj(coef[i]) for each row i.
void complex_accumulate(int r, int c, const cf32* coef, const cf32* x, cf32* acc);
// out[k] = (g re, g im); the real form sets the imaginary part 0.
void complex_from_parts(int n, const float* g, const float* re, const float* im, cf32* out);
void complex_from_real(int n, const float* g, const float* re, cf32* out);
// Splits a packed transform of two real signals of size t into c bins each; the halved form
// halves every value after index 0.
void split_two_real(int c, int t, const cf32* z, cf32* x1, cf32* x2, bool halve = false);
// x[k] *= g[k]; returns the mean of |Re| + |Im| over the result.
float gain_with_level(int n, const float* g, cf32* x);

}  // namespace soundry::dsp
