/*
 * Finds the ranges of float matrices and vectors, turns floats into bytes with a scale and an
 * offset, and takes dot products of byte vectors, in a scalar, an SSE2 and an AVX2 form. Each form
 * fills one constant table of function pointers, and the function at the end picks a table by
 * instruction set. The vector range and quantize loops take full groups of values, then hand the
 * index they stopped at to the scalar helpers ending in _from, which finish the rest. The dot
 * products have no such scalar tail and rely on a length that is a multiple of 16. No state is
 * kept between calls.
 */
#include "quantized_kernels.h"

#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
// Without this macro the vector code and its switch cases drop out, and the scalar table answers
// every request.
#define VIMORA_X86 1
// Lets single functions use AVX2 while the rest of the file is built for the plain target. Such a
// function may run only on a processor that has AVX2, so helpers called from AVX2 code need the
// attribute as well if they use its intrinsics.
#define VIMORA_AVX2 __attribute__((target("avx2")))
#endif

namespace vimora::detail {

// ---- Scalar ------------------------------------------------------------------------------------
//
// The reference for every other table. A byte is round(s x) - z clamped to 0..255 (a NaN gives
// 0); the comparisons are written the way the vector min and max instructions behave, so the
// vector tables match them value for value.

float round_half_away(float v) {
    // Works on the magnitude and restores the sign last, so both signs round alike: -2.5 becomes
    // 2.5, then 2, then 3, then -3. It counts on the floating-point environment being in its
    // default round-to-nearest mode.
    const float a = std::fabs(v);
    float r = std::nearbyint(a);
    // Only a tie that went down to the even number needs the extra one: 2.5 gives 2 and a
    // difference of 0.5, while 3.5 already gives 4 and a difference of -0.5.
    if (a - r == 0.5f) r += 1.0f;
    return std::copysign(r, v);
}

namespace {

// The new value must come first. A comparison with NaN is false, so a NaN x yields the bound; with
// the arguments swapped, a NaN would replace the bound and stay there until the next number.
inline float lower(float x, float bound) { return x < bound ? x : bound; }
inline float upper(float x, float bound) { return x > bound ? x : bound; }

inline std::uint8_t quantize_value(float x, float scale, float offset) {
    // The product is rounded before the offset is taken off. With scale 10, x 1.26 and offset -3,
    // 12.6 rounds to 13 and the byte is 16.
    const float d = round_half_away(scale * x) - offset;
    // A NaN fails this comparison and becomes 0 here, before the cast to int, which would be
    // undefined for it.
    float t = d > 0.0f ? d : 0.0f;
    t = t < 255.0f ? t : 255.0f;
    return static_cast<std::uint8_t>(static_cast<int>(t));
}

// Starting bounds that the first finite value replaces on both sides.
constexpr float inf = std::numeric_limits<float>::infinity();

// Rows first_row .. rows-1; the vector tables use it for the rows they leave over.
void row_range_from(const float* m, std::int64_t rows, std::int64_t cols, std::int64_t first_row,
                    float* lo, float* hi) {
    // Starting at first_row keeps the bounds that a vector loop has already stored for the rows
    // before it.
    for (std::int64_t r = first_row; r < rows; ++r) {
        lo[r] = inf;
        hi[r] = -inf;
    }
    // Columns are the outer loop because a column is contiguous in m, so memory is read in order.
    for (std::int64_t k = 0; k < cols; ++k) {
        const float* column = m + k * rows;
        for (std::int64_t r = first_row; r < rows; ++r) {
            lo[r] = lower(column[r], lo[r]);
            hi[r] = upper(column[r], hi[r]);
        }
    }
}

// Turns the column-major floats into row-wise bytes: element (r, k) is read from m[k * rows + r]
// and written to out[r * stride + k]. With 3 rows and a stride of 16, element (1, 2) moves from
// m[7] to out[18]. Bytes of a row from cols up to the stride are left untouched, so a caller that
// runs dot4 over padded rows has to set them itself.
void quantize_rows_from(const float* m, std::int64_t rows, std::int64_t cols,
                        std::int64_t first_row, const float* scale, const float* offset,
                        std::uint8_t* out, std::int64_t stride, std::int32_t* sums) {
    for (std::int64_t r = first_row; r < rows; ++r) {
        std::uint32_t sum = 0;
        std::uint8_t* bytes = out + r * stride;
        for (std::int64_t k = 0; k < cols; ++k) {
            bytes[k] = quantize_value(m[k * rows + r], scale[r], offset[r]);
            sum += bytes[k];
        }
        // Adds to what the caller left in sums[r], so the array must be initialized first. The
        // addition is unsigned so that an overflow wraps, as the vector adds do, instead of being
        // undefined.
        sums[r] = static_cast<std::int32_t>(static_cast<std::uint32_t>(sums[r]) + sum);
    }
}

// Reads lo and hi as the bounds so far, so both must be set before the call.
void range_from(const float* x, std::int64_t n, std::int64_t first, float* lo, float* hi) {
    for (std::int64_t k = first; k < n; ++k) {
        *lo = lower(x[k], *lo);
        *hi = upper(x[k], *hi);
    }
}

// Returns the sum of the bytes from first onwards only, unsigned, so that the vector versions can
// add it to their own part with wrapping arithmetic.
std::uint32_t quantize_from(const float* x, std::int64_t n, std::int64_t first, float scale,
                            float offset, std::uint8_t* out) {
    std::uint32_t sum = 0;
    for (std::int64_t k = first; k < n; ++k) {
        out[k] = quantize_value(x[k], scale, offset);
        sum += out[k];
    }
    return sum;
}

void scalar_row_range(const float* m, std::int64_t rows, std::int64_t cols, float* lo,
                      float* hi) {
    row_range_from(m, rows, cols, 0, lo, hi);
}

void scalar_quantize_rows(const float* m, std::int64_t rows, std::int64_t cols,
                          const float* scale, const float* offset, std::uint8_t* out,
                          std::int64_t stride, std::int32_t* sums) {
    quantize_rows_from(m, rows, cols, 0, scale, offset, out, stride, sums);
}

void scalar_range(const float* x, std::int64_t n, float* lo, float* hi) {
    *lo = inf;
    *hi = -inf;
    range_from(x, n, 0, lo, hi);
}

std::int32_t scalar_quantize(const float* x, std::int64_t n, float scale, float offset,
                             std::uint8_t* out) {
    return static_cast<std::int32_t>(quantize_from(x, n, 0, scale, offset, out));
}

void scalar_dot4(const std::uint8_t* w, std::int64_t stride, const std::uint8_t* x,
                 std::int64_t length, std::int32_t* acc) {
    for (int t = 0; t < 4; ++t) {
        const std::uint8_t* row = w + t * stride;
        std::uint32_t sum = 0;
        // One product is at most 255 * 255 = 65025, so up to 33025 bytes the result fits a signed
        // 32-bit value whatever the bytes are. Past 2^32 the sum wraps, as it does in the vector
        // lanes.
        for (std::int64_t k = 0; k < length; ++k) sum += std::uint32_t{row[k]} * x[k];
        acc[t] = static_cast<std::int32_t>(sum);
    }
}

// The initializers go by position, so their order must follow the members of QuantizedKernels; the
// same holds for the other two tables.
constexpr QuantizedKernels scalar_kernels{scalar_row_range, scalar_quantize_rows, scalar_range,
                                          scalar_quantize, scalar_dot4};

#if VIMORA_X86

// ---- SSE2: four floats, 16 bytes -----------------------------------------------------------------

inline __m128 round_half_away_sse2(__m128 v) {
    // Negative zero has only the sign bit set, so the mask both clears the sign for the magnitude
    // and picks it out again at the end.
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 two23 = _mm_set1_ps(8388608.0f);
    const __m128 a = _mm_andnot_ps(sign, v);
    // Below 2^23, adding and removing 2^23 rounds to nearest, ties to even; above, a is whole.
    const __m128 small = _mm_cmplt_ps(a, two23);
    // For 2.5 the sum 8388610.5 cannot be held, since floats here are 1 apart, and goes to the
    // even 8388610, which leaves 2. The two operations must stay separate: a build that lets the
    // compiler reassociate floats could cancel them and lose the rounding.
    __m128 r = _mm_sub_ps(_mm_add_ps(a, two23), two23);
    // A NaN fails the comparison with 2^23 too, so it passes through unchanged, as infinity does.
    r = _mm_or_ps(_mm_and_ps(small, r), _mm_andnot_ps(small, a));
    const __m128 half = _mm_cmpeq_ps(_mm_sub_ps(a, r), _mm_set1_ps(0.5f));
    r = _mm_add_ps(r, _mm_and_ps(half, _mm_set1_ps(1.0f)));
    return _mm_or_ps(r, _mm_and_ps(sign, v));
}

inline __m128i quantize_sse2(__m128 x, __m128 scale, __m128 offset) {
    const __m128 d = _mm_sub_ps(round_half_away_sse2(_mm_mul_ps(scale, x)), offset);
    // When an operand is NaN the max instruction returns its second one, so d has to stay first
    // for a NaN to become 0.
    const __m128 t = _mm_min_ps(_mm_max_ps(d, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    return _mm_cvttps_epi32(t);
}

// Adds the swapped halves, then the swapped neighbours, so lane 0 ends with the total: 1, 2, 3, 4
// becomes 4, 6, 4, 6 and then 10.
inline std::uint32_t sum_lanes_sse2(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

float lowest_lane(const float* lanes, int count, float bound) {
    for (int t = 0; t < count; ++t) bound = lower(lanes[t], bound);
    return bound;
}

float highest_lane(const float* lanes, int count, float bound) {
    for (int t = 0; t < count; ++t) bound = upper(lanes[t], bound);
    return bound;
}

void sse2_row_range(const float* m, std::int64_t rows, std::int64_t cols, float* lo, float* hi) {
    std::int64_t r = 0;
    // Takes four rows at a time down all columns, so the bounds stay in registers. With 10 rows
    // this covers rows 0 to 7 and leaves 8 and 9 to the scalar helper.
    for (; r + 4 <= rows; r += 4) {
        __m128 l = _mm_set1_ps(inf), h = _mm_set1_ps(-inf);
        for (std::int64_t k = 0; k < cols; ++k) {
            const __m128 v = _mm_loadu_ps(m + k * rows + r);
            // The new value is the first operand for the same reason as in lower and upper: a NaN
            // then leaves the bound alone.
            l = _mm_min_ps(v, l);
            h = _mm_max_ps(v, h);
        }
        _mm_storeu_ps(lo + r, l);
        _mm_storeu_ps(hi + r, h);
    }
    row_range_from(m, rows, cols, r, lo, hi);
}

void sse2_quantize_rows(const float* m, std::int64_t rows, std::int64_t cols, const float* scale,
                        const float* offset, std::uint8_t* out, std::int64_t stride,
                        std::int32_t* sums) {
    std::int64_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const __m128 s = _mm_loadu_ps(scale + r), z = _mm_loadu_ps(offset + r);
        // Loads the caller's sums first because the byte sums are added to them, not stored over
        // them.
        __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + r));
        for (std::int64_t k = 0; k < cols; ++k) {
            const __m128i q = quantize_sse2(_mm_loadu_ps(m + k * rows + r), s, z);
            sum = _mm_add_epi32(sum, q);
            alignas(16) std::int32_t lanes[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), q);
            // The four lanes belong to four different rows, stride bytes apart, so they are
            // written one by one.
            for (int t = 0; t < 4; ++t)
                out[(r + t) * stride + k] = static_cast<std::uint8_t>(lanes[t]);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + r), sum);
    }
    quantize_rows_from(m, rows, cols, r, scale, offset, out, stride, sums);
}

void sse2_range(const float* x, std::int64_t n, float* lo, float* hi) {
    __m128 l = _mm_set1_ps(inf), h = _mm_set1_ps(-inf);
    std::int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m128 v = _mm_loadu_ps(x + k);
        l = _mm_min_ps(v, l);
        h = _mm_max_ps(v, h);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, l);
    *lo = lowest_lane(lanes, 4, inf);
    _mm_store_ps(lanes, h);
    *hi = highest_lane(lanes, 4, -inf);
    // Must follow the two stores above, since it carries on from the bounds in lo and hi.
    range_from(x, n, k, lo, hi);
}

std::int32_t sse2_quantize(const float* x, std::int64_t n, float scale, float offset,
                           std::uint8_t* out) {
    const __m128 s = _mm_set1_ps(scale), z = _mm_set1_ps(offset);
    __m128i sum = _mm_setzero_si128();
    std::int64_t k = 0;
    // Sixteen floats a step, because four vectors of 32-bit results pack into exactly one 16-byte
    // store.
    for (; k + 16 <= n; k += 16) {
        const __m128i q0 = quantize_sse2(_mm_loadu_ps(x + k), s, z);
        const __m128i q1 = quantize_sse2(_mm_loadu_ps(x + k + 4), s, z);
        const __m128i q2 = quantize_sse2(_mm_loadu_ps(x + k + 8), s, z);
        const __m128i q3 = quantize_sse2(_mm_loadu_ps(x + k + 12), s, z);
        sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_add_epi32(q0, q1), _mm_add_epi32(q2, q3)));
        // The values are already within 0..255, so the saturation of both packs changes nothing
        // and they only narrow the lanes.
        const __m128i bytes =
            _mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), bytes);
    }
    return static_cast<std::int32_t>(sum_lanes_sse2(sum) + quantize_from(x, n, k, scale, offset, out));
}

// The byte products are summed over the even and the odd bytes of each 16-bit lane apart: the
// bytes are widened with a mask and a shift, which keeps the shuffle unit free.
void sse2_dot4(const std::uint8_t* w, std::int64_t stride, const std::uint8_t* x,
               std::int64_t length, std::int32_t* acc) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    // Adds one row's 16 products to its accumulator. The even and odd bytes of x are split once
    // per step and shared by the four rows. Zero-extended bytes are positive as signed 16-bit
    // numbers, so the multiply-add is exact, and each of its pair sums is at most 130050.
    const auto step = [&](__m128i& a, const std::uint8_t* row, __m128i even, __m128i odd) {
        // An aligned load, which faults on other addresses: w and x must be 16-aligned and the
        // stride a multiple of 16.
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(row));
        a = _mm_add_epi32(a, _mm_madd_epi16(_mm_and_si128(v, low), even));
        a = _mm_add_epi32(a, _mm_madd_epi16(_mm_srli_epi16(v, 8), odd));
    };
    // There is no tail loop, so a length that is not a multiple of 16 would read past its end.
    for (std::int64_t k = 0; k < length; k += 16) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(x + k));
        const __m128i even = _mm_and_si128(v, low), odd = _mm_srli_epi16(v, 8);
        step(a0, w + k, even, odd);
        step(a1, w + stride + k, even, odd);
        step(a2, w + 2 * stride + k, even, odd);
        step(a3, w + 3 * stride + k, even, odd);
    }
    acc[0] = static_cast<std::int32_t>(sum_lanes_sse2(a0));
    acc[1] = static_cast<std::int32_t>(sum_lanes_sse2(a1));
    acc[2] = static_cast<std::int32_t>(sum_lanes_sse2(a2));
    acc[3] = static_cast<std::int32_t>(sum_lanes_sse2(a3));
}

constexpr QuantizedKernels sse2_kernels{sse2_row_range, sse2_quantize_rows, sse2_range,
                                        sse2_quantize, sse2_dot4};

// ---- AVX2: eight floats, 32 bytes a step ----------------------------------------------------------

VIMORA_AVX2 inline __m256 round_half_away_avx2(__m256 v) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 a = _mm256_andnot_ps(sign, v);
    // Follows the current rounding mode, as nearbyint does in the scalar version, so the detour
    // over 2^23 is not needed.
    __m256 r = _mm256_round_ps(a, _MM_FROUND_CUR_DIRECTION);
    // The comparison is false for NaN, so infinity, whose difference from itself is NaN, gets
    // nothing added.
    const __m256 half = _mm256_cmp_ps(_mm256_sub_ps(a, r), _mm256_set1_ps(0.5f), _CMP_EQ_OQ);
    r = _mm256_add_ps(r, _mm256_and_ps(half, _mm256_set1_ps(1.0f)));
    return _mm256_or_ps(r, _mm256_and_ps(sign, v));
}

VIMORA_AVX2 inline __m256i quantize_avx2(__m256 x, __m256 scale, __m256 offset) {
    const __m256 d = _mm256_sub_ps(round_half_away_avx2(_mm256_mul_ps(scale, x)), offset);
    const __m256 t =
        _mm256_min_ps(_mm256_max_ps(d, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    return _mm256_cvttps_epi32(t);
}

VIMORA_AVX2 inline std::uint32_t sum_lanes_avx2(__m256i v) {
    // Folds the upper 128 bits onto the lower ones and leaves the last four lanes to the SSE2
    // helper.
    return sum_lanes_sse2(
        _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

VIMORA_AVX2 void avx2_row_range(const float* m, std::int64_t rows, std::int64_t cols, float* lo,
                                float* hi) {
    std::int64_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        __m256 l = _mm256_set1_ps(inf), h = _mm256_set1_ps(-inf);
        for (std::int64_t k = 0; k < cols; ++k) {
            const __m256 v = _mm256_loadu_ps(m + k * rows + r);
            l = _mm256_min_ps(v, l);
            h = _mm256_max_ps(v, h);
        }
        _mm256_storeu_ps(lo + r, l);
        _mm256_storeu_ps(hi + r, h);
    }
    row_range_from(m, rows, cols, r, lo, hi);
}

VIMORA_AVX2 void avx2_quantize_rows(const float* m, std::int64_t rows, std::int64_t cols,
                                    const float* scale, const float* offset, std::uint8_t* out,
                                    std::int64_t stride, std::int32_t* sums) {
    std::int64_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        const __m256 s = _mm256_loadu_ps(scale + r), z = _mm256_loadu_ps(offset + r);
        __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + r));
        for (std::int64_t k = 0; k < cols; ++k) {
            const __m256i q = quantize_avx2(_mm256_loadu_ps(m + k * rows + r), s, z);
            sum = _mm256_add_epi32(sum, q);
            alignas(32) std::int32_t lanes[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), q);
            // As in the SSE2 version, each lane goes to a row of its own.
            for (int t = 0; t < 8; ++t)
                out[(r + t) * stride + k] = static_cast<std::uint8_t>(lanes[t]);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + r), sum);
    }
    quantize_rows_from(m, rows, cols, r, scale, offset, out, stride, sums);
}

VIMORA_AVX2 void avx2_range(const float* x, std::int64_t n, float* lo, float* hi) {
    __m256 l = _mm256_set1_ps(inf), h = _mm256_set1_ps(-inf);
    std::int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 v = _mm256_loadu_ps(x + k);
        l = _mm256_min_ps(v, l);
        h = _mm256_max_ps(v, h);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, l);
    *lo = lowest_lane(lanes, 8, inf);
    _mm256_store_ps(lanes, h);
    *hi = highest_lane(lanes, 8, -inf);
    range_from(x, n, k, lo, hi);
}

VIMORA_AVX2 std::int32_t avx2_quantize(const float* x, std::int64_t n, float scale,
                                       float offset, std::uint8_t* out) {
    const __m256 s = _mm256_set1_ps(scale), z = _mm256_set1_ps(offset);
    __m256i sum = _mm256_setzero_si256();
    std::int64_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m256i q0 = quantize_avx2(_mm256_loadu_ps(x + k), s, z);
        const __m256i q1 = quantize_avx2(_mm256_loadu_ps(x + k + 8), s, z);
        sum = _mm256_add_epi32(sum, _mm256_add_epi32(q0, q1));
        // The packs work within 128-bit halves; the permute puts the 16 bytes back in order.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(q0, q1),
                                                       _MM_SHUFFLE(3, 1, 2, 0));
        // The first pack leaves four groups of four words: the low half of q0, the low half of q1,
        // the high half of q0, the high half of q1. Taking them as 0, 2, 1, 3 restores the input
        // order before this narrowing to bytes.
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words),
                                               _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), bytes);
    }
    return static_cast<std::int32_t>(sum_lanes_avx2(sum) +
                                     quantize_from(x, n, k, scale, offset, out));
}

// 16 bytes widened to 16-bit lanes.
VIMORA_AVX2 inline __m256i widened(const std::uint8_t* bytes) {
    return _mm256_cvtepu8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)));
}

// The products of 32 bytes of a row with the input's even and odd bytes, as in sse2_dot4.
VIMORA_AVX2 inline __m256i products32(const std::uint8_t* row, __m256i even, __m256i odd) {
    // Unaligned on purpose: the rows are promised to be 16-aligned, not 32-aligned.
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    return _mm256_add_epi32(
        _mm256_madd_epi16(_mm256_and_si256(v, _mm256_set1_epi16(0x00FF)), even),
        _mm256_madd_epi16(_mm256_srli_epi16(v, 8), odd));
}

VIMORA_AVX2 void avx2_dot4(const std::uint8_t* w, std::int64_t stride, const std::uint8_t* x,
                           std::int64_t length, std::int32_t* acc) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    std::int64_t k = 0;
    // A length of 48 takes one step here and leaves bytes 32 to 47 to the branch below.
    for (; k + 32 <= length; k += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + k));
        const __m256i even = _mm256_and_si256(v, _mm256_set1_epi16(0x00FF));
        const __m256i odd = _mm256_srli_epi16(v, 8);
        a0 = _mm256_add_epi32(a0, products32(w + k, even, odd));
        a1 = _mm256_add_epi32(a1, products32(w + stride + k, even, odd));
        a2 = _mm256_add_epi32(a2, products32(w + 2 * stride + k, even, odd));
        a3 = _mm256_add_epi32(a3, products32(w + 3 * stride + k, even, odd));
    }
    if (k < length) {  // the last 16 bytes of a length that is an odd multiple of 16
        const __m256i v = widened(x + k);
        // With only 16 bytes left, widening them to 16-bit lanes fills one register, so no split
        // into even and odd bytes is needed. The products pair up differently, but the total is
        // the same.
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(widened(w + k), v));
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(widened(w + stride + k), v));
        a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(widened(w + 2 * stride + k), v));
        a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(widened(w + 3 * stride + k), v));
    }
    acc[0] = static_cast<std::int32_t>(sum_lanes_avx2(a0));
    acc[1] = static_cast<std::int32_t>(sum_lanes_avx2(a1));
    acc[2] = static_cast<std::int32_t>(sum_lanes_avx2(a2));
    acc[3] = static_cast<std::int32_t>(sum_lanes_avx2(a3));
}

constexpr QuantizedKernels avx2_kernels{avx2_row_range, avx2_quantize_rows, avx2_range,
                                        avx2_quantize, avx2_dot4};

#endif  // VIMORA_X86

}  // namespace

// Returns a reference to a constant with static lifetime, so it can be kept. The processor is not
// tested here: the caller must ask only for a set that it supports.
const QuantizedKernels& quantized_kernels(QuantizedIsa isa) {
    switch (isa) {
#if VIMORA_X86
        case QuantizedIsa::sse2:
            return sse2_kernels;
        case QuantizedIsa::avx2:
            return avx2_kernels;
#endif
        default:
            return scalar_kernels;
    }
}

}  // namespace vimora::detail
