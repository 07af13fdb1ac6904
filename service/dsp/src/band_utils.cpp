/*
 * Computes magnitude sums, gains, smoothing, spreading, counts and complex products over arrays of
 * bins that the caller owns. The banded routines share one table layout: entry b + 1 is the end
 * bin of band b, and the first band starts at bin 0. Apart from an instruction-set choice cached
 * for the sums, nothing is kept between calls, so smoothers and accumulators carry their state in
 * the arrays passed in. On x86-64 the magnitude sum and the two-signal split have AVX2 paths that
 * follow the order of operations of the plainer ones, so the path taken does not change the
 * result.
 */
#include "band_utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "soundry/dsp/fft.h"

namespace soundry::dsp {
namespace {

// The end of the last band is the total bin count. An empty table is not read at all, and a
// negative end counts as 0 so that it can serve as a copy length.
int bin_count(int m, const std::int16_t* bands) { return m > 0 ? std::max<int>(bands[m], 0) : 0; }

}  // namespace

namespace {

#if defined(__x86_64__)
// The two halves of the sums added, then across the register as (0 + 2) + (1 + 3).
__m128 reduce_pairs(__m128 s0, __m128 s1) {
    __m128 a = _mm_add_ps(s0, s1);
    a = _mm_add_ps(a, _mm_movehl_ps(a, a));
    return _mm_add_ss(a, _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 1, 1, 1)));
}

// Eight four-float sums, sum g taking chunk 8j + g of every 32 floats and then the last chunks
// in turn; they meet as ((0 + 2) + (4 + 6)) + ((1 + 3) + (5 + 7)), then across the register as
// (0 + 2) + (1 + 3), then the last floats one by one. Eight independent sums keep the adds of a
// long array from waiting on each other. Returns the sum of x[0] .. x[n - n % 4 - 1].
float chunk_sum_sse2(const float* x, int n) {
    // Clearing the sign bit of each float gives its absolute value without a branch.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const auto at = [&](int i) { return _mm_and_ps(_mm_loadu_ps(x + i), magnitude); };
    __m128 c0 = _mm_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        c0 = _mm_add_ps(c0, at(i));
        c1 = _mm_add_ps(c1, at(i + 4));
        c2 = _mm_add_ps(c2, at(i + 8));
        c3 = _mm_add_ps(c3, at(i + 12));
        c4 = _mm_add_ps(c4, at(i + 16));
        c5 = _mm_add_ps(c5, at(i + 20));
        c6 = _mm_add_ps(c6, at(i + 24));
        c7 = _mm_add_ps(c7, at(i + 28));
    }
    // The cases fall through downwards, so the chunks left over land in c0 upwards, as in the
    // loop. For n = 45 the loop takes 32 floats, 13 / 4 = 3 enters at case 3, and the chunks at
    // 40, 36 and 32 go to c2, c1 and c0; x[44] is left to the caller.
    switch ((n - i) / 4) {
        case 7:
            c6 = _mm_add_ps(c6, at(i + 24));
            [[fallthrough]];
        case 6:
            c5 = _mm_add_ps(c5, at(i + 20));
            [[fallthrough]];
        case 5:
            c4 = _mm_add_ps(c4, at(i + 16));
            [[fallthrough]];
        case 4:
            c3 = _mm_add_ps(c3, at(i + 12));
            [[fallthrough]];
        case 3:
            c2 = _mm_add_ps(c2, at(i + 8));
            [[fallthrough]];
        case 2:
            c1 = _mm_add_ps(c1, at(i + 4));
            [[fallthrough]];
        case 1:
            c0 = _mm_add_ps(c0, at(i));
            break;
        default:
            break;
    }
    const __m128 s0 = _mm_add_ps(_mm_add_ps(c0, c2), _mm_add_ps(c4, c6));
    const __m128 s1 = _mm_add_ps(_mm_add_ps(c1, c3), _mm_add_ps(c5, c7));
    return _mm_cvtss_f32(reduce_pairs(s0, s1));
}

// |x[i] .. x[i + 7]|, and |x[i] .. x[i + 3]| in the low half of a register whose high half is
// +0 (which leaves a sum as it is when added: the sums are never -0).
__attribute__((target("avx2"))) inline __m256 abs8(const float* x, __m256 magnitude) {
    return _mm256_and_ps(_mm256_loadu_ps(x), magnitude);
}

__attribute__((target("avx2"))) inline __m256 abs4(const float* x, __m256 magnitude) {
    // Loads just four floats, so the last chunk never reads past the array. The zero-extending
    // form matters: a plain cast would leave the high half undefined, and it would enter the
    // odd-numbered sum.
    return _mm256_zextps128_ps256(_mm_and_ps(_mm_loadu_ps(x), _mm256_castps256_ps128(magnitude)));
}

// The same sums, sums 2r and 2r + 1 as the halves of register r.
__attribute__((target("avx2"))) float chunk_sum_avx2(const float* x, int n) {
    const __m256 m = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 r0 = _mm256_setzero_ps(), r1 = r0, r2 = r0, r3 = r0;
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        r0 = _mm256_add_ps(r0, abs8(x + i, m));
        r1 = _mm256_add_ps(r1, abs8(x + i + 8, m));
        r2 = _mm256_add_ps(r2, abs8(x + i + 16, m));
        r3 = _mm256_add_ps(r3, abs8(x + i + 24, m));
    }
    // An odd number of chunks ends in half a register, which abs4 adds before the full ones. With
    // three left, chunk 2 enters the low half of r1, where sum 2 lives, and chunks 0 and 1 fill
    // r0; the SSE2 version puts them in the same sums.
    switch ((n - i) / 4) {
        case 7:
            r3 = _mm256_add_ps(r3, abs4(x + i + 24, m));
            [[fallthrough]];
        case 6:
            r2 = _mm256_add_ps(r2, abs8(x + i + 16, m));
            r1 = _mm256_add_ps(r1, abs8(x + i + 8, m));
            r0 = _mm256_add_ps(r0, abs8(x + i, m));
            break;
        case 5:
            r2 = _mm256_add_ps(r2, abs4(x + i + 16, m));
            [[fallthrough]];
        case 4:
            r1 = _mm256_add_ps(r1, abs8(x + i + 8, m));
            r0 = _mm256_add_ps(r0, abs8(x + i, m));
            break;
        case 3:
            r1 = _mm256_add_ps(r1, abs4(x + i + 8, m));
            [[fallthrough]];
        case 2:
            r0 = _mm256_add_ps(r0, abs8(x + i, m));
            break;
        case 1:
            r0 = _mm256_add_ps(r0, abs4(x + i, m));
            break;
        default:
            break;
    }
    const __m256 s = _mm256_add_ps(_mm256_add_ps(r0, r1), _mm256_add_ps(r2, r3));
    // The low half now holds the even sums and the high half the odd ones, exactly s0 and s1 of
    // the SSE2 version. Regrouping the adds above would make the two versions round differently.
    return _mm_cvtss_f32(reduce_pairs(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1)));
}

bool sums_wide() {
    // Asked once, on the first call, and kept for the life of the process.
    static const bool wide = fft_best_isa() == FftIsa::avx2;
    return wide;
}
#endif

float sum_of(const float* x, int n, bool wide) {
    int i = 0;
    float sum = 0.0f;
#if defined(__x86_64__)
    if (n >= 4) {
        sum = wide ? chunk_sum_avx2(x, n) : chunk_sum_sse2(x, n);
        // Both chunk sums cover the same multiple of four, so the loop below adds at most three
        // floats; arrays shorter than four go through it entirely.
        i = n - n % 4;
    }
#else
    (void)wide;
#endif
    for (; i < n; ++i) sum += std::fabs(x[i]);
    return sum;
}

}  // namespace

float magnitude_sum(const float* x, int n, FftIsa isa) {
    // A request for AVX2 that the machine cannot meet falls back to the narrow path instead of
    // executing unsupported instructions.
    return sum_of(x, n, isa == FftIsa::avx2 && fft_isa_supported(FftIsa::avx2));
}

float magnitude_sum(const float* x, int n) {
#if defined(__x86_64__)
    return sum_of(x, n, sums_wide());
#else
    return sum_of(x, n, false);
#endif
}

void mask_spread(int m, const std::int16_t* bands, const float* up, const float* down,
                 const float* weight, const float* input, float* output) {
    // The spreading works on a copy in output. With input {1, 8, 1}, up 0.5, down 0.25 and weight
    // 1, the upward pass gives {1, 8, 4} and the downward pass {2, 8, 4}.
    const int n = bin_count(m, bands);
    std::copy_n(input, n, output);
    float u = 0.0f;
    for_bins(m, bands, [&](int b, int k) {
        u *= up[b];
        if (u > output[k]) {
            output[k] = u;
        } else {
            u = output[k];
        }
    });
    // Runs on the result of the upward pass, so a bin ends at the largest of its own value and
    // what decays into it from either side.
    float v = 0.0f;
    for (int b = m - 1; b >= 0; --b) {
        for (int k = bands[b + 1] - 1; k >= (b == 0 ? 0 : bands[b]); --k) {
            v *= down[b];
            output[k] = std::max(output[k], v);
            v = output[k];
        }
    }
    // The weights come last; applied earlier, one band's weight would leak into its neighbours
    // through the spreading.
    for_bins(m, bands, [&](int b, int k) { output[k] *= weight[b]; });
}

void mixed_smooth(int m, const std::int16_t* bands, const float* target, float* smoothed, float q,
                  const float* up_voice, const float* up_noise, const float* down_voice,
                  const float* down_noise) {
    // k runs on across the bands, so each band starts where the one before ended and bands[0] is
    // not read.
    int k = 0;
    for (int b = 0; b < m; ++b) {
        // q blends the coefficient sets: 0 takes the noise set, 1 the voice set. With up_noise
        // 0.5, up_voice 0.9 and q = 0.25, u is 0.375 + 0.225 = 0.6.
        const float u = (1.0f - q) * up_noise[b] + q * up_voice[b];
        const float d = (1.0f - q) * down_noise[b] + q * down_voice[b];
        for (const int end = bands[b + 1]; k < end; ++k) {
            // The coefficient weighs the old value, so one nearer 1 reacts more slowly. With c =
            // 0.6, a smoothed value of 1 and a target of 2 give 0.6 + 0.8 = 1.4.
            const float c = smoothed[k] > target[k] ? d : u;
            smoothed[k] = c * smoothed[k] + (1.0f - c) * target[k];
        }
    }
}

void bounded_gain(int m, const std::int16_t* bands, float c, const float* a, const float* b,
                  float* out) {
    // A bin where b is 0 divides by kGainEps alone. Only the upper side is bounded, so a negative
    // a gives a negative gain.
    for_bins(m, bands, [&](int, int k) { out[k] = std::min(1.0f, c * a[k] / (b[k] + kGainEps)); });
}

std::int16_t count_above(int m, const std::int16_t* bands, const float* x, float threshold) {
    std::int16_t count = 0;
    for_bins(m, bands,
             [&](int, int k) { count = static_cast<std::int16_t>(count + (x[k] > threshold)); });
    return count;
}

float weighted_count_above(int m, const std::int16_t* bands, const float* x, float threshold,
                           const float* weight) {
    float sum = 0.0f;
    for_bins(m, bands, [&](int b, int k) {
        // The weight is added once per bin, not per band: two bins above in a band of weight 1 and
        // three in one of weight 0.5 give 3.5.
        if (x[k] > threshold) sum += weight[b];
    });
    return sum;
}

void clamp_to_floor(int m, const std::int16_t* bands, float* x, const float* floor) {
    // The band value acts as an upper limit: with 0.1, an x of 0.3 becomes 0.1 and an x of 0.05
    // stays.
    for_bins(m, bands, [&](int b, int k) { x[k] = std::min(x[k], floor[b]); });
}

int expand_bands(int m, const std::int16_t* bands, const float* value, float* out) {
    for_bins(m, bands, [&](int b, int k) { out[k] = value[b]; });
    // Returns the length of the expanded array, which out must have room for.
    return bin_count(m, bands);
}

int scale_by_band(int m, const std::int16_t* bands, float* x, const float* value) {
    for_bins(m, bands, [&](int b, int k) { x[k] *= value[b]; });
    return bin_count(m, bands);
}

void spread_up(int count, float c, float* x) {
    // Starting from 0 lifts a negative first value to 0. After that each bin is at least c times
    // its lower neighbour's new value: {8, 1, 1} with c = 0.5 becomes {8, 4, 2}.
    float u = 0.0f;
    for (int k = 0; k < count; ++k) {
        u *= c;
        if (u > x[k]) x[k] = u;
        u = x[k];
    }
}

void spread_down(int count, float c, float* x) {
    // The same recursion from the top bin down: {1, 1, 8} with c = 0.5 becomes {2, 4, 8}.
    float u = 0.0f;
    for (int k = count - 1; k >= 0; --k) {
        u *= c;
        if (u > x[k]) x[k] = u;
        u = x[k];
    }
}

void row_shift(int r, int c, double* rows, const double* fresh) {
    for (int i = 0; i < r; ++i) {
        double* row = rows + static_cast<std::ptrdiff_t>(i) * c;
        // Source and destination overlap, hence memmove. The guard keeps c - 1 from turning into a
        // huge size when c is 0. A row {1, 2, 3} with fresh value 4 becomes {2, 3, 4}.
        if (c > 1) std::memmove(row, row + 1, sizeof(double) * static_cast<std::size_t>(c - 1));
        if (c > 0) row[c - 1] = fresh[i];
    }
}

void complex_error(int r, int c, const cf32* d, const cf32* w, const cf32* x, cf32* e) {
    for (int i = 0; i < r; ++i) {
        float re = d[i].re;
        float im = d[i].im;
        for (int k = 0; k < c; ++k) {
            const cf32 a = w[i * c + k];
            // Row i sees x from entry i on, so x needs r + c - 1 entries, while w holds a separate
            // row of c weights for each i.
            const cf32 b = x[i + k];
            // a * conj(b)
            re -= a.re * b.re + a.im * b.im;
            im -= a.im * b.re - a.re * b.im;
        }
        e[i] = {re, im};
    }
}

void complex_gain(int n, const float* g, const cf32* x, cf32* out) {
    for (int k = 0; k < n; ++k) out[k] = {g[k] * x[k].re, g[k] * x[k].im};
}

void complex_accumulate(int r, int c, const cf32* coef, const cf32* x, cf32* acc) {
    for (int i = 0; i < r; ++i) {
        const cf32 q = coef[i];
        const cf32* row = x + static_cast<std::ptrdiff_t>(i) * c;
        for (int k = 0; k < c; ++k) {
            // Adds row times conj(q) to what acc already holds, so the caller must clear acc
            // before a new sum.
            acc[k].re += row[k].re * q.re + row[k].im * q.im;
            acc[k].im += row[k].im * q.re - row[k].re * q.im;
        }
    }
}

void complex_from_parts(int n, const float* g, const float* re, const float* im, cf32* out) {
    for (int k = 0; k < n; ++k) out[k] = {g[k] * re[k], g[k] * im[k]};
}

void complex_from_real(int n, const float* g, const float* re, cf32* out) {
    for (int k = 0; k < n; ++k) out[k] = {g[k] * re[k], 0.0f};
}

namespace {

// Separates the transforms of two real signals packed as real and imaginary part of one, using the
// mirror symmetry of a real signal's spectrum. With halving, t = 4, z[1] = (1, 1) and z[3] = (1,
// 5), bin 1 gives x1 = (1, -2) and x2 = (3, 0).
template <bool halve>
void split_two_bins(int c, int t, const cf32* z, cf32* x1, cf32* x2, int k) {
    const float h = halve ? 0.5f : 1.0f;
    for (; k < c; ++k) {
        const cf32 p = z[k];
        const cf32 q = z[t - k];
        x1[k] = {h * (p.re + q.re), h * (p.im - q.im)};
        x2[k] = {h * (q.im + p.im), h * (q.re - p.re)};
    }
}

#if defined(__x86_64__)
// Four bins a register, with the scalar loop's sums (a - b is a + (-b), and sums commute); the
// mirrors of four neighbouring bins are one reversed register. Returns the first bin left.
template <bool halve>
__attribute__((target("avx2"))) int split_two_avx2(int c, int t, const cf32* z, cf32* x1,
                                                   cf32* x2) {
    // Sign bits in the odd lanes only, so an xor negates the imaginary parts.
    const __m256 im_sign = _mm256_castsi256_ps(
        _mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0));
    const __m256 h = _mm256_set1_ps(0.5f);
    const float* zf = reinterpret_cast<const float*>(z);
    int k = 1;
    for (; k + 4 <= c; k += 4) {
        const __m256 p = _mm256_loadu_ps(zf + 2 * k);
        const __m256 r = _mm256_loadu_ps(zf + 2 * (t - k - 3));
        // Reverses the four bins as 64-bit units, which keeps each real and imaginary pair
        // together. For k = 1 and t = 16 the load holds bins 12 to 15, and q holds 15, 14, 13, 12,
        // facing bins 1 to 4.
        const __m256 q =
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), _MM_SHUFFLE(0, 1, 2, 3)));
        __m256 a = _mm256_add_ps(p, _mm256_xor_ps(q, im_sign));
        // (p.im, -p.re) + (q.im, q.re)
        const __m256 ps = _mm256_xor_ps(_mm256_shuffle_ps(p, p, _MM_SHUFFLE(2, 3, 0, 1)), im_sign);
        __m256 b = _mm256_add_ps(ps, _mm256_shuffle_ps(q, q, _MM_SHUFFLE(2, 3, 0, 1)));
        if (halve) {
            a = _mm256_mul_ps(h, a);
            b = _mm256_mul_ps(h, b);
        }
        _mm256_storeu_ps(reinterpret_cast<float*>(x1 + k), a);
        _mm256_storeu_ps(reinterpret_cast<float*>(x2 + k), b);
    }
    return k;
}
#endif

}  // namespace

void split_two_real(int c, int t, const cf32* z, cf32* x1, cf32* x2, bool halve) {
    if (c <= 0) return;
    // Bin 0 is its own mirror, where the halved sums reduce to the two parts of z[0]. Handling it
    // here also keeps the loops from reading z[t].
    x1[0] = {z[0].re, 0.0f};
    x2[0] = {z[0].im, 0.0f};
    int k = 1;
#if defined(__x86_64__)
    // The vector loop reads entries t - c + 1 .. c - 1 on both sides of the middle.
    if (fft_best_isa() == FftIsa::avx2 && t - c + 1 >= 0)
        k = halve ? split_two_avx2<true>(c, t, z, x1, x2) : split_two_avx2<false>(c, t, z, x1, x2);
#endif
    // Finishes the bins the vector loop left, at most three, or all from bin 1 when it did not
    // run.
    if (halve)
        split_two_bins<true>(c, t, z, x1, x2, k);
    else
        split_two_bins<false>(c, t, z, x1, x2, k);
}

float gain_with_level(int n, const float* g, cf32* x) {
    // Returns early because the mean below divides by n.
    if (n <= 0) return 0.0f;
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) {
        x[k] = {g[k] * x[k].re, g[k] * x[k].im};
        // The level is taken after the gain, as |re| + |im| rather than the true magnitude: (3,
        // -4) with gain 0.5 adds 1.5 + 2 = 3.5.
        sum += std::fabs(x[k].re) + std::fabs(x[k].im);
    }
    return sum / static_cast<float>(n);
}

}  // namespace soundry::dsp
