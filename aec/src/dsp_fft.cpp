// Numeric kernels of the echo canceller (see dsp.h).
#include "aec/dsp.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "aec/trace.h"
#include "simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define AEC_X86 1
#define AEC_AVX2 __attribute__((target("avx2")))
#endif

namespace aec {

void qkmaec2Trace(const char*, ...) {}

// ---- Vector kernels -----------------------------------------------------------------------

void DSPF_sp_blk_move(const float* src, float* dst, int n) {
    AEC_TRACE("DSPF_sp_blk_move run\n");
    if (n < 1) return;
    std::memmove(dst, src, sizeof(float) * static_cast<size_t>(n));
}

void DSPF_sp_blk_copy(const float* src, float* dst, int n) {
    if (n < 1) return;
    const int n4 = n & ~3;
    DSPF_sp_blk_move(src, dst, n4);
    for (int i = n4; i < n; ++i) dst[i] = src[i];
}

void DSPF_sp_vec_mul(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = a[i] * b[i];
}

void DSPF_sp_vec_scale_add(const float* a, const float* b, float c, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = c * a[i] + b[i];
}

float DSPF_sp_vec_dot(const float* a, const float* b, int n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

float DSPF_sp_vec_sumsq(const float* a, int n) {
    if (n < 1) return 0.0f;
    return DSPF_sp_vec_dot(a, a, n);
}

void DSPF_sp_vec_recip(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = 1.0f / src[i];
}

void DSPF_sp_vec_sqrt(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::sqrt(src[i]);
}

void DSPF_sp_vec_sqrt_entry(const float* src, float* dst, int n) { DSPF_sp_vec_sqrt(src, dst, n); }

void DSPF_sp_vec_pow(const float* base, const float* expo, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = std::pow(base[i], expo[i]);
}

#if AEC_X86
namespace {
// log10 of four positive normal floats. x = m 2^e with m in [sqrt(1/2), sqrt(2)); ln m =
// 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172, from the series up to s^11 (the next term is
// below 3e-9 of the sum); log10 x = e log10(2) + ln(m) log10(e), each constant split into a short
// high part (exact products with small integers) and the rest, the largest terms added last.
inline __m128 log10Normal(__m128 x) {
    const __m128i bits = _mm_castps_si128(x);
    __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127));
    __m128 m = _mm_castsi128_ps(
        _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f800000)));
    const __m128 big = _mm_cmpgt_ps(m, _mm_set1_ps(1.41421356f));
    m = _mm_or_ps(_mm_and_ps(big, _mm_mul_ps(m, _mm_set1_ps(0.5f))), _mm_andnot_ps(big, m));
    e = _mm_sub_epi32(e, _mm_castps_si128(big));  // the mask is -1 where m was halved
    const __m128 one = _mm_set1_ps(1.0f);
    // s = f / (2 + f) with f = m - 1 (exact); the rounding error of 2 + f is taken back out.
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 f = _mm_sub_ps(m, one), d = _mm_add_ps(two, f);
    const __m128 q = _mm_div_ps(f, d), de = _mm_add_ps(_mm_sub_ps(two, d), f);
    const __m128 s = _mm_sub_ps(q, _mm_mul_ps(q, _mm_div_ps(de, d)));
    const __m128 t = _mm_mul_ps(s, s);
    __m128 r = _mm_set1_ps(1.0f / 11.0f);
    r = _mm_add_ps(_mm_mul_ps(r, t), _mm_set1_ps(1.0f / 9.0f));
    r = _mm_add_ps(_mm_mul_ps(r, t), _mm_set1_ps(1.0f / 7.0f));
    r = _mm_add_ps(_mm_mul_ps(r, t), _mm_set1_ps(1.0f / 5.0f));
    r = _mm_add_ps(_mm_mul_ps(r, t), _mm_set1_ps(1.0f / 3.0f));
    r = _mm_mul_ps(r, t);
    const __m128 u = _mm_add_ps(s, s);  // ln m = u + u r
    const __m128 v = _mm_mul_ps(u, r);
    const __m128 ef = _mm_cvtepi32_ps(e);
    const __m128 lgeHi = _mm_set1_ps(0.43359375f), lgeLo = _mm_set1_ps(7.00731903251827651e-4f);
    const __m128 lg2Hi = _mm_set1_ps(0.30078125f), lg2Lo = _mm_set1_ps(2.48745663981195214e-4f);
    __m128 y = _mm_mul_ps(v, _mm_set1_ps(0.434294481903251828f));
    y = _mm_add_ps(y, _mm_mul_ps(u, lgeLo));
    y = _mm_add_ps(y, _mm_mul_ps(ef, lg2Lo));
    y = _mm_add_ps(y, _mm_mul_ps(u, lgeHi));
    return _mm_add_ps(y, _mm_mul_ps(ef, lg2Hi));
}

// The same steps eight floats a register, each lane the four-float form's.
AEC_AVX2 inline __m256 log10Normal8(__m256 x) {
    const __m256i bits = _mm256_castps_si256(x);
    __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127));
    __m256 m = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)), _mm256_set1_epi32(0x3f800000)));
    const __m256 big = _mm256_cmp_ps(m, _mm256_set1_ps(1.41421356f), _CMP_GT_OS);
    m = _mm256_or_ps(_mm256_and_ps(big, _mm256_mul_ps(m, _mm256_set1_ps(0.5f))), _mm256_andnot_ps(big, m));
    e = _mm256_sub_epi32(e, _mm256_castps_si256(big));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 f = _mm256_sub_ps(m, one), d = _mm256_add_ps(two, f);
    const __m256 q = _mm256_div_ps(f, d), de = _mm256_add_ps(_mm256_sub_ps(two, d), f);
    const __m256 s = _mm256_sub_ps(q, _mm256_mul_ps(q, _mm256_div_ps(de, d)));
    const __m256 t = _mm256_mul_ps(s, s);
    __m256 r = _mm256_set1_ps(1.0f / 11.0f);
    r = _mm256_add_ps(_mm256_mul_ps(r, t), _mm256_set1_ps(1.0f / 9.0f));
    r = _mm256_add_ps(_mm256_mul_ps(r, t), _mm256_set1_ps(1.0f / 7.0f));
    r = _mm256_add_ps(_mm256_mul_ps(r, t), _mm256_set1_ps(1.0f / 5.0f));
    r = _mm256_add_ps(_mm256_mul_ps(r, t), _mm256_set1_ps(1.0f / 3.0f));
    r = _mm256_mul_ps(r, t);
    const __m256 u = _mm256_add_ps(s, s);
    const __m256 v = _mm256_mul_ps(u, r);
    const __m256 ef = _mm256_cvtepi32_ps(e);
    const __m256 lgeHi = _mm256_set1_ps(0.43359375f), lgeLo = _mm256_set1_ps(7.00731903251827651e-4f);
    const __m256 lg2Hi = _mm256_set1_ps(0.30078125f), lg2Lo = _mm256_set1_ps(2.48745663981195214e-4f);
    __m256 y = _mm256_mul_ps(v, _mm256_set1_ps(0.434294481903251828f));
    y = _mm256_add_ps(y, _mm256_mul_ps(u, lgeLo));
    y = _mm256_add_ps(y, _mm256_mul_ps(ef, lg2Lo));
    y = _mm256_add_ps(y, _mm256_mul_ps(u, lgeHi));
    return _mm256_add_ps(y, _mm256_mul_ps(ef, lg2Hi));
}

// Eight at a time while every input of the eight is positive and normal; answers the first
// index not done (a group with another input, or fewer than eight left).
AEC_AVX2 int log10Eights(const float* src, float* dst, int n) {
    const __m256 lo = _mm256_set1_ps(1.17549435e-38f), hi = _mm256_set1_ps(3.40282347e+38f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(src + i);
        if (_mm256_movemask_ps(_mm256_and_ps(_mm256_cmp_ps(x, lo, _CMP_GE_OS), _mm256_cmp_ps(x, hi, _CMP_LE_OS))) != 0xFF)
            break;
        _mm256_storeu_ps(dst + i, log10Normal8(x));
    }
    return i;
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
}  // namespace
#endif

void DSPF_sp_vec_log10(const float* src, float* dst, int n) {
    int i = 0;
#if AEC_X86
    const __m128 lo = _mm_set1_ps(1.17549435e-38f), hi = _mm_set1_ps(3.40282347e+38f);
    if (hasAvx2()) {
        // Eights while they are all normal; a group that is not goes by fours below, then the
        // eights go on.
        while (i + 8 <= n) {
            i += log10Eights(src + i, dst + i, n - i);
            if (i + 8 > n) break;
            for (const int end = i + 8; i < end; i += 4) {
                const __m128 x = _mm_loadu_ps(src + i);
                if (_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(x, lo), _mm_cmple_ps(x, hi))) != 0xF) {
                    for (int j = i; j < i + 4; ++j) dst[j] = std::log10(src[j]);
                    continue;
                }
                _mm_storeu_ps(dst + i, log10Normal(x));
            }
        }
    }
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(src + i);
        // Zero, negative, subnormal, infinite and NaN inputs take the library's answer.
        if (_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(x, lo), _mm_cmple_ps(x, hi))) != 0xF) {
            for (int j = i; j < i + 4; ++j) dst[j] = std::log10(src[j]);
            continue;
        }
        _mm_storeu_ps(dst + i, log10Normal(x));
    }
#endif
    for (; i < n; ++i) dst[i] = std::log10(src[i]);
}

void DSPF_sp_vec_log2(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = DSPF_sp_log2(src[i]);
}

void DSPF_sp_vec_exp2(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = DSPF_sp_exp2(src[i]);
}

float DSPF_sp_log2(float x) { return std::log10(x) / std::log10(2.0f); }
float DSPF_sp_exp2(float x) { return std::exp2(x); }
float DSPF_sp_pow(float x, float y) { return std::pow(x, y); }
float DSPF_sp_log10(float x) { return std::log10(x); }
float DSPF_sp_sqrt(float x) { return std::sqrt(x); }

void DSPF_sp_cplx_mag2(const float* z, float* dst, int n) {
    const int m = n & ~3;
    for (int k = 0; k < m; ++k) dst[k] = z[2 * k] * z[2 * k] + z[2 * k + 1] * z[2 * k + 1];
}

void DSPF_sp_cplx_mul(const float* a, const float* b, float* dst, int n) {
    const int m = n & ~3;
    for (int k = 0; k < m; ++k) {
        const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
        dst[2 * k] = ar * br - ai * bi;
        dst[2 * k + 1] = ar * bi + ai * br;
    }
}

void DSPF_sp_cplx_scale(const float* z, const float* r, float* dst, int n) {
    const int m = n & ~3;
    for (int k = 0; k < m; ++k) {
        dst[2 * k] = r[k] * z[2 * k];
        dst[2 * k + 1] = r[k] * z[2 * k + 1];
    }
}

void DSPF_sp_interleave(const float* a, const float* b, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        dst[2 * i] = a[i];
        dst[2 * i + 1] = b[i];
    }
}

void DSPF_sp_spec_pack(const float* A, const float* B, float* Z, int n) {
    if (n < 2) return;
    const int h = n / 2;
    Z[0] = A[0];
    Z[1] = B[0];
    for (int k = 1; k < h; ++k) {
        const float ar = A[2 * k], ai = A[2 * k + 1], br = B[2 * k], bi = B[2 * k + 1];
        // A_k + j B_k and conj(A_k) + j conj(B_k)
        Z[2 * k] = ar - bi;
        Z[2 * k + 1] = ai + br;
        Z[2 * (n - k)] = ar + bi;
        Z[2 * (n - k) + 1] = -ai + br;
    }
    Z[2 * h] = A[2 * h];
    Z[2 * h + 1] = B[2 * h];
}

void DSPF_sp_spec_unpack(const float* Z, float* A, float* B, int n) {
    if (n < 2) return;
    const int h = n / 2;
    A[0] = Z[0];
    A[1] = 0.0f;
    B[0] = Z[1];
    B[1] = 0.0f;
    for (int k = 1; k < h; ++k) {
        const float zr = Z[2 * k], zi = Z[2 * k + 1];
        const float cr = Z[2 * (n - k)], ci = -Z[2 * (n - k) + 1];  // conj Z_{n-k}
        A[2 * k] = 0.5f * (zr + cr);
        A[2 * k + 1] = 0.5f * (zi + ci);
        // (Z - conj) / 2j = -j (Z - conj) / 2
        B[2 * k] = 0.5f * (zi - ci);
        B[2 * k + 1] = -0.5f * (zr - cr);
    }
    A[2 * h] = Z[2 * h];
    A[2 * h + 1] = 0.0f;
    B[2 * h] = Z[2 * h + 1];
    B[2 * h + 1] = 0.0f;
}

// ---- Rings --------------------------------------------------------------------------------

void Ring_init(RingBuf* ring, int n, float* storage) {
    std::memset(storage, 0, sizeof(float) * static_cast<size_t>(n));
    ring->pfBuf = storage;
    ring->iPos = 0;
    ring->iLen = n;
}

namespace {
template <bool Blk>
void ringWrite(RingBuf* r, const float* src, int n) {
    if (n < 1) return;
    const int first = n < r->iLen - r->iPos ? n : r->iLen - r->iPos;
    if (Blk) DSPF_sp_blk_copy(src, r->pfBuf + r->iPos, first);
    else std::memcpy(r->pfBuf + r->iPos, src, sizeof(float) * static_cast<size_t>(first));
    r->iPos += first;
    if (r->iPos == r->iLen) r->iPos = 0;
    const int rest = n - first;
    if (rest > 0) {
        if (Blk) DSPF_sp_blk_copy(src + first, r->pfBuf, rest);
        else std::memcpy(r->pfBuf, src + first, sizeof(float) * static_cast<size_t>(rest));
        r->iPos = rest == r->iLen ? 0 : rest;
    }
}

template <bool Blk>
void ringPeek(const RingBuf* r, float* dst, int n, int delay) {
    if (n < 1) return;
    int start = r->iPos - n - delay;
    while (start < 0) start += r->iLen;
    const int first = n < r->iLen - start ? n : r->iLen - start;
    if (Blk) DSPF_sp_blk_copy(r->pfBuf + start, dst, first);
    else std::memcpy(dst, r->pfBuf + start, sizeof(float) * static_cast<size_t>(first));
    if (n > first) {
        if (Blk) DSPF_sp_blk_copy(r->pfBuf, dst + first, n - first);
        else std::memcpy(dst + first, r->pfBuf, sizeof(float) * static_cast<size_t>(n - first));
    }
}
}  // namespace

void Ring_write(RingBuf* ring, const float* src, int n) { ringWrite<false>(ring, src, n); }
void Ring_writeBlk(RingBuf* ring, const float* src, int n) { ringWrite<true>(ring, src, n); }
void Ring_peek(const RingBuf* ring, float* dst, int n, int delay) { ringPeek<false>(ring, dst, n, delay); }
void Ring_peekBlk(const RingBuf* ring, float* dst, int n, int delay) { ringPeek<true>(ring, dst, n, delay); }

const float* Ring_view(const RingBuf* ring, float* scratch, int n, int delay) {
    if (n < 1) return scratch;
    int start = ring->iPos - n - delay;
    while (start < 0) start += ring->iLen;
    if (n <= ring->iLen - start) return ring->pfBuf + start;
    ringPeek<true>(ring, scratch, n, delay);
    return scratch;
}

void Ring_peekMul(const RingBuf* ring, const float* w, float* dst, int n, int delay) {
    if (n < 1) return;
    int start = ring->iPos - n - delay;
    while (start < 0) start += ring->iLen;
    const int first = n < ring->iLen - start ? n : ring->iLen - start;
    DSPF_sp_vec_mul(ring->pfBuf + start, w, dst, first);
    if (n > first) DSPF_sp_vec_mul(ring->pfBuf, w + first, dst + first, n - first);
}

void Ring_skip(RingBuf* ring, int n) {
    ring->iPos += n;
    if (ring->iPos >= ring->iLen) ring->iPos -= ring->iLen;
}

int Ring_setPos(RingBuf* ring, int pos) {
    ring->iPos = (pos >= 0 && pos < ring->iLen) ? pos : 0;
    return ring->iPos;
}

// ---- Biquads ------------------------------------------------------------------------------

namespace {
// Cascade of `sections` biquads. hist holds x1, x2 of the input, then y1, y2 of each section:
// a section's output history is the next section's input history, so every section of a sample
// is computed from the histories as they were before it, and they all move on afterwards.
void cascade(const float* src, float* dst, const float* coefs, float* hist, int n, int sections) {
    const int groups = (n + 2) / 3;
    for (int g = 0; g < groups * 3; ++g) {
        float v[5];  // the input, then each section's output
        v[0] = src[g];
        for (int s = 0; s < sections; ++s) {
            const float* c = coefs + 5 * s;
            const float* h = hist + 2 * s;
            v[s + 1] = c[0] * v[s] + c[1] * h[0] + c[2] * h[1] + c[3] * h[2] + c[4] * h[3];
        }
        for (int s = 0; s <= sections; ++s) {
            hist[2 * s + 1] = hist[2 * s];
            hist[2 * s] = v[s];
        }
        dst[g] = v[sections];
    }
}
}  // namespace

void Biquad_run(const float* src, float* dst, const float* coefs, float* hist, int n) {
    cascade(src, dst, coefs, hist, n, 1);
}
void Biquad_run3(const float* src, float* dst, const float* coefs, float* hist, int n) {
    cascade(src, dst, coefs, hist, n, 3);
}
void Biquad_run4(const float* src, float* dst, const float* coefs, float* hist, int n) {
    cascade(src, dst, coefs, hist, n, 4);
}

void Biquad_run3Serial(const float* src, float* dst, const float* coefs0, float* hist0, const float* coefs1,
                       float* hist1, int n) {
#if AEC_X86
    // The six sections in lanes 0..5 of two registers, lane s a sample behind lane s - 1: lane s
    // takes lane s - 1's output of the step before, so the sections of different samples overlap.
    // Each lane is the cascade's step term for term; a lane outside its samples keeps its state.
    const int count = (n + 2) / 3 * 3;
    const auto lanes = [&](int k) {  // coefficient k of sections 0..3 and 4..7
        const auto at = [&](int s) { return s < 3 ? coefs0[5 * s + k] : s < 6 ? coefs1[5 * (s - 3) + k] : 0.0f; };
        return std::pair{_mm_set_ps(at(3), at(2), at(1), at(0)), _mm_set_ps(at(7), at(6), at(5), at(4))};
    };
    const auto hist = [&](int s, int j) {  // history j of section s: x1, x2, y1, y2
        return s < 3 ? hist0[2 * s + j] : s < 6 ? hist1[2 * (s - 3) + j] : 0.0f;
    };
    const auto [a0, b0] = lanes(0);
    const auto [a1, b1] = lanes(1);
    const auto [a2, b2] = lanes(2);
    const auto [a3, b3] = lanes(3);
    const auto [a4, b4] = lanes(4);
    __m128 ax1 = _mm_set_ps(hist(3, 0), hist(2, 0), hist(1, 0), hist(0, 0));
    __m128 ax2 = _mm_set_ps(hist(3, 1), hist(2, 1), hist(1, 1), hist(0, 1));
    __m128 ay1 = _mm_set_ps(hist(3, 2), hist(2, 2), hist(1, 2), hist(0, 2));
    __m128 ay2 = _mm_set_ps(hist(3, 3), hist(2, 3), hist(1, 3), hist(0, 3));
    __m128 bx1 = _mm_set_ps(0.0f, 0.0f, hist(5, 0), hist(4, 0));
    __m128 bx2 = _mm_set_ps(0.0f, 0.0f, hist(5, 1), hist(4, 1));
    __m128 by1 = _mm_set_ps(0.0f, 0.0f, hist(5, 2), hist(4, 2));
    __m128 by2 = _mm_set_ps(0.0f, 0.0f, hist(5, 3), hist(4, 3));
    __m128 ao = _mm_setzero_ps(), bo = _mm_setzero_ps();  // the outputs of the step before
    const __m128i idxA = _mm_set_epi32(3, 2, 1, 0), idxB = _mm_set_epi32(7, 6, 5, 4);
    const auto step = [&](int t, bool edge) {
        const __m128 in = _mm_set_ss(t < count ? src[t] : 0.0f);
        const __m128 av = _mm_move_ss(_mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(ao), 4)), in);
        const __m128 bv = _mm_move_ss(_mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(bo), 4)),
                                      _mm_shuffle_ps(ao, ao, _MM_SHUFFLE(3, 3, 3, 3)));
        const __m128 ay = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(a0, av), _mm_mul_ps(a1, ax1)), _mm_mul_ps(a2, ax2)),
                       _mm_mul_ps(a3, ay1)),
            _mm_mul_ps(a4, ay2));
        const __m128 by = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(b0, bv), _mm_mul_ps(b1, bx1)), _mm_mul_ps(b2, bx2)),
                       _mm_mul_ps(b3, by1)),
            _mm_mul_ps(b4, by2));
        if (edge) {  // lane s works on sample t - s
            const __m128i lo = _mm_set1_epi32(t - count), hi = _mm_set1_epi32(t + 1);
            const __m128 onA = _mm_castsi128_ps(_mm_and_si128(_mm_cmpgt_epi32(idxA, lo), _mm_cmplt_epi32(idxA, hi)));
            const __m128 onB = _mm_castsi128_ps(_mm_and_si128(_mm_cmpgt_epi32(idxB, lo), _mm_cmplt_epi32(idxB, hi)));
            ax2 = simd::vchoose(onA, ax1, ax2), ax1 = simd::vchoose(onA, av, ax1);
            ay2 = simd::vchoose(onA, ay1, ay2), ay1 = simd::vchoose(onA, ay, ay1);
            bx2 = simd::vchoose(onB, bx1, bx2), bx1 = simd::vchoose(onB, bv, bx1);
            by2 = simd::vchoose(onB, by1, by2), by1 = simd::vchoose(onB, by, by1);
        } else {
            ax2 = ax1, ax1 = av, ay2 = ay1, ay1 = ay;
            bx2 = bx1, bx1 = bv, by2 = by1, by1 = by;
        }
        ao = ay, bo = by;
        if (t >= 5 && t - 5 < count) dst[t - 5] = _mm_cvtss_f32(_mm_shuffle_ps(by, by, _MM_SHUFFLE(1, 1, 1, 1)));
    };
    const int steps = count + 5;
    int t = 0;
    for (; t < 5 && t < steps; ++t) step(t, true);
    for (; t < count; ++t) step(t, false);
    for (; t < steps; ++t) step(t, true);
    alignas(16) float v[8][4];
    _mm_store_ps(v[0], ax1), _mm_store_ps(v[1], ax2), _mm_store_ps(v[2], ay1), _mm_store_ps(v[3], ay2);
    _mm_store_ps(v[4], bx1), _mm_store_ps(v[5], bx2), _mm_store_ps(v[6], by1), _mm_store_ps(v[7], by2);
    for (int s = 0; s < 3; ++s) hist0[2 * s] = v[0][s], hist0[2 * s + 1] = v[1][s];
    hist0[6] = v[2][2], hist0[7] = v[3][2];
    hist1[0] = v[0][3], hist1[1] = v[1][3];
    for (int s = 1; s < 3; ++s) hist1[2 * s] = v[4][s - 1], hist1[2 * s + 1] = v[5][s - 1];
    hist1[6] = v[6][1], hist1[7] = v[7][1];
#else
    cascade(src, dst, coefs0, hist0, n, 3);
    cascade(dst, dst, coefs1, hist1, n, 3);
#endif
}

void Biquad_run3Channels(const float* const* src, float* const* dst, const float* coefs, float* const* hist,
                         int n) {
#if AEC_X86
    // One channel per lane, each lane the cascade's step term for term.
    const int count = (n + 2) / 3 * 3;
    __m128 c[3][5];
    for (int s = 0; s < 3; ++s)
        for (int k = 0; k < 5; ++k) c[s][k] = _mm_set1_ps(coefs[5 * s + k]);
    __m128 h1[4], h2[4];  // x1, x2 of the input (level 0) and of each section's output
    for (int l = 0; l < 4; ++l) {
        h1[l] = _mm_set_ps(0.0f, hist[2][2 * l], hist[1][2 * l], hist[0][2 * l]);
        h2[l] = _mm_set_ps(0.0f, hist[2][2 * l + 1], hist[1][2 * l + 1], hist[0][2 * l + 1]);
    }
    for (int i = 0; i < count; ++i) {
        __m128 v[4];
        v[0] = _mm_set_ps(0.0f, src[2][i], src[1][i], src[0][i]);
        for (int s = 0; s < 3; ++s)
            v[s + 1] = _mm_add_ps(
                _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(c[s][0], v[s]), _mm_mul_ps(c[s][1], h1[s])),
                                      _mm_mul_ps(c[s][2], h2[s])),
                           _mm_mul_ps(c[s][3], h1[s + 1])),
                _mm_mul_ps(c[s][4], h2[s + 1]));
        for (int l = 0; l < 4; ++l) h2[l] = h1[l], h1[l] = v[l];
        alignas(16) float out[4];
        _mm_store_ps(out, v[3]);
        dst[0][i] = out[0], dst[1][i] = out[1], dst[2][i] = out[2];
    }
    for (int l = 0; l < 4; ++l) {
        alignas(16) float a[4], b[4];
        _mm_store_ps(a, h1[l]), _mm_store_ps(b, h2[l]);
        for (int ch = 0; ch < 3; ++ch) hist[ch][2 * l] = a[ch], hist[ch][2 * l + 1] = b[ch];
    }
#else
    for (int ch = 0; ch < 3; ++ch) cascade(src[ch], dst[ch], coefs, hist[ch], n, 3);
#endif
}

float Biquad_mag(const float* c, float f, float fs) {
    const float w = 6.2831855f * f / fs;
    const float c1 = Dsp_cos(w), s1 = Dsp_sin(w), c2 = Dsp_cos(2.0f * w), s2 = Dsp_sin(2.0f * w);
    const float nr = c[0] + c[1] * c1 + c[2] * c2, ni = c[1] * s1 + c[2] * s2;
    const float dr = 1.0f - c[3] * c1 - c[4] * c2, di = c[3] * s1 + c[4] * s2;
    return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}

void Biquad_design(float* coefs, float f, float f2, float Q, float gainDb, float fs, int type) {
    if (type < 0 || type > 11) return;
    const float T = 1.0f / fs;
    const float wa = 2.0f * fs * Dsp_tan(6.2831855f * f * T * 0.5f);
    const float w = wa * T;
    const float w2 = w * w;
    const float A = std::pow(10.0f, gainDb / 20.0f);
    const float Ap = std::pow(10.0f, std::fabs(gainDb) / 20.0f);
    const bool boost = gainDb >= 0.0f;
    float a0 = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0, den = 1;
    const float q2 = 2.0f * w / Q;
    switch (type) {
    case 0: a0 = A; break;
    case 1: den = w + 2; a0 = A * w; a1 = A * w; b1 = 2 - w; break;
    case 2: den = w + 2; a0 = 2 * A; a1 = -2 * A; b1 = 2 - w; break;
    case 3:
        if (boost) { den = w + 2; a0 = A * w + 2; a1 = A * w - 2; b1 = 2 - w; }
        else { den = Ap * w + 2; a0 = w + 2; a1 = w - 2; b1 = 2 - Ap * w; }
        break;
    case 4:
        if (boost) { den = w + 2; a0 = w + 2 * A; a1 = w - 2 * A; b1 = 2 - w; }
        else { den = w + 2 * Ap; a0 = w + 2; a1 = w - 2; b1 = 2 * Ap - w; }
        break;
    case 5:
        den = w2 + q2 + 4; a0 = A * w2; a1 = 2 * A * w2; a2 = A * w2; b1 = 8 - 2 * w2; b2 = -(w2 - q2 + 4);
        break;
    case 6:
        den = w2 + q2 + 4; a0 = 4 * A; a1 = -8 * A; a2 = 4 * A; b1 = 8 - 2 * w2; b2 = -(w2 - q2 + 4);
        break;
    case 7:
    case 8: {
        float wb = wa, B = wa, q = Q;
        if (f2 != 0.0f) {
            wb = 2.0f * fs * Dsp_tan(6.2831855f * f2 * T * 0.5f);
            B = wb - wa;
            q = 1.0f;
        }
        const float P = wa * wb * T * T;
        const float b = 2.0f * B * T / q;
        den = P + b + 4;
        if (type == 7) { a0 = 2 * A * B * T / q; a1 = 0; a2 = -a0; }
        else { a0 = A * (P + 4); a1 = A * (2 * P - 8); a2 = a0; }
        b1 = -(2 * P - 8);
        b2 = -(P - b + 4);
        break;
    }
    case 9:
        if (boost) {
            den = w2 + q2 + 4; a0 = w2 + A * q2 + 4; a1 = 2 * w2 - 8; a2 = w2 - A * q2 + 4;
            b1 = 8 - 2 * w2; b2 = -(w2 - q2 + 4);
        } else {
            den = w2 + Ap * q2 + 4; a0 = w2 + q2 + 4; a1 = 2 * w2 - 8; a2 = w2 - q2 + 4;
            b1 = 8 - 2 * w2; b2 = -(w2 - Ap * q2 + 4);
        }
        break;
    case 10:
        if (boost) {
            const float r = std::sqrt(A);
            den = w2 + q2 + 4; a0 = A * w2 + r * q2 + 4; a1 = 2 * A * w2 - 8; a2 = A * w2 - r * q2 + 4;
            b1 = 8 - 2 * w2; b2 = -(w2 - q2 + 4);
        } else {
            const float r = std::sqrt(Ap);
            den = Ap * w2 + r * q2 + 4; a0 = w2 + q2 + 4; a1 = 2 * w2 - 8; a2 = w2 - q2 + 4;
            b1 = 8 - 2 * Ap * w2; b2 = -(Ap * w2 - r * q2 + 4);
        }
        break;
    case 11:
        if (boost) {
            const float r = std::sqrt(A);
            den = w2 + q2 + 4; a0 = w2 + r * q2 + 4 * A; a1 = 2 * w2 - 8 * A; a2 = w2 - r * q2 + 4 * A;
            b1 = 8 - 2 * w2; b2 = -(w2 - q2 + 4);
        } else {
            const float r = std::sqrt(Ap);
            den = w2 + r * q2 + 4 * Ap; a0 = w2 + q2 + 4; a1 = 2 * w2 - 8; a2 = w2 - q2 + 4;
            b1 = 8 * Ap - 2 * w2; b2 = -(w2 - r * q2 + 4 * Ap);
        }
        break;
    }
    coefs[0] = a0 / den;
    coefs[1] = a1 / den;
    coefs[2] = a2 / den;
    coefs[3] = b1 / den;
    coefs[4] = b2 / den;
}

void Biquad_designSpec(float* coefs, const BiquadSpec* s) {
    Biquad_design(coefs, s->fFreq, s->fFreq2, s->fQ, s->fGainDb, s->fFs, s->iType);
}

void Eq_fit(BiquadSpec* specs, const EqFitJob* job) {
    const int n = job->iNum;
    float* g = job->pfWork;
    for (int i = 0; i < n; ++i) g[i] = job->pfTarget[i];
    int emitted = 0;
    auto shape = [](float x, float d) {
        return x > 1.0f ? (1.0f - d) * (x - 1.0f) + 1.0f : 1.0f / ((1.0f - d) * (1.0f / x - 1.0f) + 1.0f);
    };
    for (; emitted < job->iMaxFilt; ++emitted) {
        int best = -1;
        float bestDb = -1.0f;
        for (int i = 0; i < n; ++i) {
            const float db = std::fabs(10.0f * std::log10(g[i]));
            if (db > bestDb) { bestDb = db; best = i; }
        }
        if (best < 0 || bestDb < job->fStopDb) break;
        const float x = g[best];
        const float c = std::log2(job->pfFreq[best]);
        int win = 0;
        float winErr = 100.0f;
        for (int q = 0; q < job->iCandNum; ++q) {
            const float cand = job->pfCand[q];
            const float W = 1.0f / (0.5f * cand);
            float err = 0.0f;
            for (int j = 0; j < n; ++j) {
                const float o = std::log2(job->pfFreq[j]);
                float a = 1.0f;
                if (o >= c - W && o < c + W) a = shape(x, std::fabs(o - c) * 0.5f * cand);
                err += std::fabs(a - g[j]);
            }
            if (err < winErr) { winErr = err; win = q; }
        }
        const float cand = job->iCandNum > 0 ? job->pfCand[win] : 0.0f;
        specs[emitted] = BiquadSpec{std::exp2(c), std::exp2(c), cand, 10.0f * std::log10(x), job->fFs, 9};
        if (cand > 0.0f) {
            const float W = 1.0f / (0.5f * cand);
            for (int j = 0; j < n; ++j) {
                const float o = std::log2(job->pfFreq[j]);
                if (o >= c - W && o < c + W) g[j] /= shape(x, std::fabs(o - c) * 0.5f * cand);
            }
        }
    }
    for (int i = emitted; i < job->iMaxFilt; ++i) specs[i] = BiquadSpec{0, 0, 0, 0, 0, 0};
}

// ---- FIR ----------------------------------------------------------------------------------

#if AEC_X86
namespace {
// The widest instruction set of the machine, found once.
enum class Isa { sse2, avx2 };

Isa bestIsa() {
    static const Isa best = __builtin_cpu_supports("avx2") ? Isa::avx2 : Isa::sse2;
    return best;
}

// The leftover taps and the final sums of one output from its four running sums.
inline float finishDot(__m128 acc, const float* h, const float* x, int body, int taps) {
    alignas(16) float s[4];
    _mm_store_ps(s, acc);
    for (int i = body; i < taps; ++i) s[0] += h[i] * x[i];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Sixteen outputs at a time, two groups of eight as firEights makes them (eight chains of
// additions side by side instead of four). Returns the first output left.
AEC_AVX2 int firSixteens(const float* x, const float* h, float* y, int taps, int n) {
    const int body = taps & ~3;
    int j = 0;
    for (; j + 16 <= n; j += 16) {
        __m256 acc[8];
        for (__m256& a : acc) a = _mm256_setzero_ps();
        for (int i = 0; i < body; i += 4) {
            const __m256 hv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(h + i));
            for (int o = 0; o < 4; ++o) {
                acc[o] = _mm256_add_ps(acc[o], _mm256_mul_ps(hv, _mm256_loadu_ps(x + j + o + i)));
                acc[4 + o] = _mm256_add_ps(acc[4 + o], _mm256_mul_ps(hv, _mm256_loadu_ps(x + j + 8 + o + i)));
            }
        }
        for (int g = 0; g < 2; ++g)
            for (int o = 0; o < 4; ++o) {
                const int at = j + 8 * g + o;
                y[at] = finishDot(_mm256_castps256_ps128(acc[4 * g + o]), h, x + at, body, taps);
                y[at + 4] = finishDot(_mm256_extractf128_ps(acc[4 * g + o], 1), h, x + at + 4, body, taps);
            }
    }
    return j;
}

// Eight outputs at a time, outputs o and o + 4 in the two halves of a register: each half the
// four running sums of the SSE2 form below. Returns the first output left.
AEC_AVX2 int firEights(const float* x, const float* h, float* y, int taps, int n) {
    const int body = taps & ~3;
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int i = 0; i < body; i += 4) {
            const __m256 hv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(h + i));
            for (int o = 0; o < 4; ++o) {
                const float* at = x + j + o + i;
                const __m256 xv = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at)), _mm_loadu_ps(at + 4), 1);
                acc[o] = _mm256_add_ps(acc[o], _mm256_mul_ps(hv, xv));
            }
        }
        for (int o = 0; o < 4; ++o) {
            y[j + o] = finishDot(_mm256_castps256_ps128(acc[o]), h, x + j + o, body, taps);
            y[j + o + 4] = finishDot(_mm256_extractf128_ps(acc[o], 1), h, x + j + o + 4, body, taps);
        }
    }
    return j;
}
}  // namespace
#endif

void Fir_run(const float* x, const float* h, float* y, int taps, int n) {
    int j = 0;
#if AEC_X86
    if (bestIsa() == Isa::avx2) {
        j = firSixteens(x, h, y, taps, n);
        j += firEights(x + j, h, y + j, taps, n - j);
    }
    // Four outputs at a time, each summed exactly as DSPF_sp_vec_dot sums it (four running
    // sums of every fourth product, the leftover taps into the first), so that four chains of
    // additions run side by side.
    const int body = taps & ~3;
    for (; j + 4 <= n; j += 4) {
        __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        for (int i = 0; i < body; i += 4) {
            const __m128 hv = _mm_loadu_ps(h + i);
            for (int o = 0; o < 4; ++o) acc[o] = _mm_add_ps(acc[o], _mm_mul_ps(hv, _mm_loadu_ps(x + j + o + i)));
        }
        for (int o = 0; o < 4; ++o) y[j + o] = finishDot(acc[o], h, x + j + o, body, taps);
    }
#endif
    for (; j < n; ++j) y[j] = DSPF_sp_vec_dot(h, x + j, taps);
}

namespace {
template <int D>
void decim(const float* x, float* y, const float* h, int n, int taps) {
    const int tp = (taps + 1) & ~1;
    int m = 0;
#if AEC_X86
    // Four outputs a register, one per lane: four taps of the four outputs are read as four
    // rows and turned into columns, and each lane adds its pairs into its sum as below.
    for (; m + 4 <= n; m += 4) {
        const float* x0 = x + D * m;
        __m128 s = _mm_setzero_ps();
        int i = 0;
        for (; i + 4 <= tp; i += 4) {
            __m128 r0 = _mm_loadu_ps(x0 + i), r1 = _mm_loadu_ps(x0 + D + i);
            __m128 r2 = _mm_loadu_ps(x0 + 2 * D + i), r3 = _mm_loadu_ps(x0 + 3 * D + i);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            s = _mm_add_ps(s, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(h[i]), r0), _mm_mul_ps(_mm_set1_ps(h[i + 1]), r1)));
            s = _mm_add_ps(s, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(h[i + 2]), r2), _mm_mul_ps(_mm_set1_ps(h[i + 3]), r3)));
        }
        for (; i < tp; i += 2) {
            const __m128 a = _mm_set_ps(x0[3 * D + i], x0[2 * D + i], x0[D + i], x0[i]);
            const __m128 b = _mm_set_ps(x0[3 * D + i + 1], x0[2 * D + i + 1], x0[D + i + 1], x0[i + 1]);
            s = _mm_add_ps(s, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(h[i]), a), _mm_mul_ps(_mm_set1_ps(h[i + 1]), b)));
        }
        _mm_storeu_ps(y + m, s);
    }
#endif
    // Four outputs at a time (four chains of additions side by side), each summed as below.
    for (; m + 4 <= n; m += 4) {
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        const float* x0 = x + D * m;
        for (int i = 0; i < tp; i += 2) {
            const float h0 = h[i], h1 = h[i + 1];
            s0 += h0 * x0[i] + h1 * x0[i + 1];
            s1 += h0 * x0[D + i] + h1 * x0[D + i + 1];
            s2 += h0 * x0[2 * D + i] + h1 * x0[2 * D + i + 1];
            s3 += h0 * x0[3 * D + i] + h1 * x0[3 * D + i + 1];
        }
        y[m] = s0;
        y[m + 1] = s1;
        y[m + 2] = s2;
        y[m + 3] = s3;
    }
    for (; m < n; m += 2) {
        float s0 = 0.0f, s1 = 0.0f;
        const float* x0 = x + D * m;
        const float* x1 = x0 + D;
        for (int i = 0; i < tp; i += 2) {
            s0 += h[i] * x0[i] + h[i + 1] * x0[i + 1];
            s1 += h[i] * x1[i] + h[i + 1] * x1[i + 1];
        }
        y[m] = s0;
        y[m + 1] = s1;
    }
}
}  // namespace

void Fir_decim2(const float* x, float* y, const float* h, int n, int taps) { decim<2>(x, y, h, n, taps); }
void Fir_decim3(const float* x, float* y, const float* h, int n, int taps) { decim<3>(x, y, h, n, taps); }
void Fir_decim4(const float* x, float* y, const float* h, int n, int taps) { decim<4>(x, y, h, n, taps); }

void Fir_interp2(const float* x, float* y, const float* h, int n, int taps) {
    const int ph = ((taps / 2) + 1) & ~1;
    for (int j = 0; j < n; ++j) {
        float s0 = 0.0f, s1 = 0.0f;
        for (int i = 0; i < ph; ++i) {
            s0 += x[j + i] * h[2 * i + 1];
            s1 += x[j + i] * h[2 * i];
        }
        y[2 * j] = s0;
        y[2 * j + 1] = s1;
    }
}

void Fir_interp3(const float* x, float* y, const float* h, int n, int taps) {
    const int ph = ((taps / 3) + 1) & ~1;
    int j = 0;
#if AEC_X86
    // Four inputs a register, one per lane, each lane the sums below in their order.
    for (; j + 4 <= n; j += 4) {
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps();
        for (int i = 0; i < ph; ++i) {
            const __m128 a = _mm_loadu_ps(x + j + i), b = _mm_loadu_ps(x + j + i + 1);
            s0 = _mm_add_ps(s0, _mm_mul_ps(a, _mm_set1_ps(h[3 * i + 1])));
            s1 = _mm_add_ps(s1, _mm_mul_ps(a, _mm_set1_ps(h[3 * i])));
            s2 = _mm_add_ps(s2, _mm_mul_ps(b, _mm_set1_ps(h[3 * i + 2])));
        }
        const __m128 three = _mm_set1_ps(3.0f);
        alignas(16) float v[3][4];
        _mm_store_ps(v[0], _mm_mul_ps(three, s0));
        _mm_store_ps(v[1], _mm_mul_ps(three, s1));
        _mm_store_ps(v[2], _mm_mul_ps(three, s2));
        for (int l = 0; l < 4; ++l) {
            y[3 * (j + l)] = v[0][l];
            y[3 * (j + l) + 1] = v[1][l];
            y[3 * (j + l) + 2] = v[2][l];
        }
    }
#endif
    for (; j < n; ++j) {
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
        for (int i = 0; i < ph; ++i) {
            s0 += x[j + i] * h[3 * i + 1];
            s1 += x[j + i] * h[3 * i];
            s2 += x[j + i + 1] * h[3 * i + 2];
        }
        y[3 * j] = 3.0f * s0;
        y[3 * j + 1] = 3.0f * s1;
        y[3 * j + 2] = 3.0f * s2;
    }
}

void Fir_interp4(const float* x, float* y, const float* h, int n, int taps) {
    const int ph = ((taps / 4) + 1) & ~1;
    int j = 0;
#if AEC_X86
    // Four inputs a register, one per lane, each lane the sums below in their order; the four
    // sums of four inputs turned from columns into the rows of sixteen outputs.
    for (; j + 4 <= n; j += 4) {
        __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
        for (int i = 0; i < ph; ++i) {
            const __m128 a = _mm_loadu_ps(x + j + i), b = _mm_loadu_ps(x + j + i + 1);
            s0 = _mm_add_ps(s0, _mm_mul_ps(a, _mm_set1_ps(h[4 * i + 2])));
            s1 = _mm_add_ps(s1, _mm_mul_ps(a, _mm_set1_ps(h[4 * i + 1])));
            s2 = _mm_add_ps(s2, _mm_mul_ps(a, _mm_set1_ps(h[4 * i])));
            s3 = _mm_add_ps(s3, _mm_mul_ps(b, _mm_set1_ps(h[4 * i + 3])));
        }
        const __m128 four = _mm_set1_ps(4.0f);
        s0 = _mm_mul_ps(four, s0), s1 = _mm_mul_ps(four, s1), s2 = _mm_mul_ps(four, s2), s3 = _mm_mul_ps(four, s3);
        _MM_TRANSPOSE4_PS(s0, s1, s2, s3);
        _mm_storeu_ps(y + 4 * j, s0);
        _mm_storeu_ps(y + 4 * j + 4, s1);
        _mm_storeu_ps(y + 4 * j + 8, s2);
        _mm_storeu_ps(y + 4 * j + 12, s3);
    }
#endif
    for (; j < n; ++j) {
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        for (int i = 0; i < ph; ++i) {
            s0 += x[j + i] * h[4 * i + 2];
            s1 += x[j + i] * h[4 * i + 1];
            s2 += x[j + i] * h[4 * i];
            s3 += x[j + i + 1] * h[4 * i + 3];
        }
        y[4 * j] = 4.0f * s0;
        y[4 * j + 1] = 4.0f * s1;
        y[4 * j + 2] = 4.0f * s2;
        y[4 * j + 3] = 4.0f * s3;
    }
}

void Fir_cplx(const float* x, float* y, const float* h, int n, int taps) {
    const int mEnd = (n / 2) & ~1;
    const int K = (taps - 1) & ~7;
    for (int m = 0; m < mEnd; ++m) {
        float re = 0.0f, im = 0.0f;
        for (int k = 0; k < K; ++k) {
            re += h[k] * x[2 * (m + k)];
            im += h[k] * x[2 * (m + k) + 1];
        }
        re += h[taps - 1] * x[taps - 2 + 2 * m];
        im += h[taps - 1] * x[taps - 1 + 2 * m];
        y[2 * m] = re;
        y[2 * m + 1] = im;
    }
}

// ---- Trigonometry -------------------------------------------------------------------------

namespace {
constexpr float kPi = 3.14159265358979f;

inline float polySin(float u) {
    const float u2 = u * u;
    return u * (1.5707948f + u2 * (-0.645921f + u2 * (0.07948767f + u2 * -0.004362476f)));
}

inline float polyEval(float x, float c) {
    const float t = std::fabs(x) / kPi + c;
    const int e = (static_cast<int>(t) + 1) & ~1;
    const float u = 2.0f * std::fabs(t - static_cast<float>(e)) - 1.0f;
    return polySin(u);
}
}  // namespace

float Dsp_cos(float x) { return polyEval(x, 1.0f); }

float Dsp_sin(float x) {
    const float v = polyEval(x, 0.5f);
    return x < 0.0f ? -v : v;
}

float Dsp_tan(float x) { return Dsp_sin(x) / Dsp_cos(x); }

// ---- FFT tables ---------------------------------------------------------------------------

namespace {
struct FftTables {
    float tw128[252];
    float tw256[510];
    float tw512[1020];
    float split[1024];
    unsigned char brev[64];

    static void twiddles(float* w, int n) {
        int k = 0;
        for (int j = 1; j <= n / 4; j *= 4) {
            for (int i = 0; i < n / 4; i += j) {
                for (int m = 1; m <= 3; ++m) {
                    const double th = 2.0 * M_PI * m * i / n;
                    w[k++] = static_cast<float>(std::cos(th));
                    w[k++] = static_cast<float>(std::sin(th));
                }
            }
        }
    }

    FftTables() {
        twiddles(tw128, 128);
        twiddles(tw256, 256);
        twiddles(tw512, 512);
        for (int m = 0; m < 512; ++m) {
            const double ph = 2.0 * M_PI * m / 1024.0;
            split[2 * m] = static_cast<float>(0.5 * std::sin(ph));
            split[2 * m + 1] = static_cast<float>(0.5 * std::cos(ph));
        }
        for (int i = 0; i < 64; ++i) {
            int r = 0;
            for (int b = 0; b < 6; ++b)
                if (i & (1 << b)) r |= 1 << (5 - b);
            brev[i] = static_cast<unsigned char>(r);
        }
    }
};

const FftTables kTables;

// The twiddles of the library's three tables rearranged for the vector stages: per stage and
// per twiddle (cos 1, sin 1, ..., sin 3), one float per complex float of the points, so that a
// register of points meets a register of its twiddles (each value twice, for re and im).
struct VectorTwiddles {
    static constexpr int kMaxStages = 5;
    int n = 0;
    int stages = 0;
    int offset[kMaxStages] = {};  // start of each stage's block in dup
    float dup[6 * 1024] = {};     // per stage: 6 rows of s/2 floats (s/4 points, each twice)
    // The same twiddles once each, for the split (re, im) layout: per stage 6 rows of s/4 floats.
    int single[kMaxStages] = {};  // start of each stage's block in once
    float once[6 * 256] = {};

    void build(const float* w, int size) {
        n = size;
        int tw = 0;
        int at = 0, atOnce = 0;
        stages = 0;
        for (int s = size; s > 4 && stages < kMaxStages; s >>= 2, ++stages) {
            const int points = s / 4;
            offset[stages] = at;
            single[stages] = atOnce;
            for (int i = 0; i < points; ++i)
                for (int r = 0; r < 6; ++r) {
                    dup[at + r * 2 * points + 2 * i] = w[tw + 6 * i + r];
                    dup[at + r * 2 * points + 2 * i + 1] = w[tw + 6 * i + r];
                    once[atOnce + r * points + i] = w[tw + 6 * i + r];
                }
            at += 6 * 2 * points;
            atOnce += 6 * points;
            tw += 3 * s / 2;
        }
    }
};

struct VectorTables {
    VectorTwiddles tw128, tw256, tw512;
    // The split steps' factors of each real size's N / 2 bins from their pairs (c, s), as three
    // rows: 0.5 - c, 0.5 + c (the steps' own float operations) and s, so that a register loads
    // eight bins' factor at once.
    float split256[3 * 128], split512[3 * 256], split1024[3 * 512];
    VectorTables() {
        tw128.build(kTables.tw128, 128);
        tw256.build(kTables.tw256, 256);
        tw512.build(kTables.tw512, 512);
        float* rows[3] = {split256, split512, split1024};
        for (int r = 0; r < 3; ++r) {
            const int N = 256 << r, M = N / 2, step = 1024 / N;
            for (int k = 0; k < M; ++k) {
                const float c = kTables.split[2 * step * k];
                rows[r][k] = 0.5f - c;
                rows[r][M + k] = 0.5f + c;
                rows[r][2 * M + k] = kTables.split[2 * step * k + 1];
            }
        }
        buildLast();
    }
    const float* splitRows(int N) const {
        return N == 256 ? split256 : N == 512 ? split512 : N == 1024 ? split1024 : nullptr;
    }
    // Where the last stage of a whole transform of each size stores its groups of four points.
    unsigned short last128[32], last256[64], last512[128];
    void buildLast() {
        unsigned short* rows[3] = {last128, last256, last512};
        for (int r = 0; r < 3; ++r) {
            const int n = 128 << r, shift = 13 - (7 + r);
            for (int g = 0; g < n / 4; ++g)
                rows[r][g] = static_cast<unsigned short>(
                    ((kTables.brev[g & 63] << 6) + kTables.brev[(g >> 6) & 63]) >> shift);
        }
    }
    const unsigned short* lastRow(int n) const {
        return n == 128 ? last128 : n == 256 ? last256 : n == 512 ? last512 : nullptr;
    }
    const VectorTwiddles* find(const float* w, int n) const {
        if (w == kTables.tw128 && n == 128) return &tw128;
        if (w == kTables.tw256 && n == 256) return &tw256;
        if (w == kTables.tw512 && n == 512) return &tw512;
        return nullptr;
    }
};

const VectorTables kVector;

#if AEC_X86
// One radix-4 stage over points of s/4 per group, two points per register. The arithmetic is
// the scalar stage's, term for term, so the results are the same.
template <bool Inverse>
void stageSse2(int n, float* x, const float* d, int s) {
    const int points = s / 4;
    const int h2 = s / 2, l1 = s, l2 = s + s / 2;
    const __m128 pm = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));  // (+, -)
    const __m128 mp = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));  // (-, +)
    const __m128 twSign = Inverse ? mp : pm;
    const int row = 2 * points;
    for (int g = 0; g < n * 2; g += 4 * s / 2) {
        float* base = x + g;
        for (int i = 0; i < points; i += 2) {
            float* p = base + 2 * i;
            const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + h2), c = _mm_loadu_ps(p + l1),
                         e = _mm_loadu_ps(p + l2);
            const __m128 h = _mm_add_ps(a, c), l = _mm_sub_ps(a, c);
            const __m128 hh = _mm_add_ps(b, e), ll = _mm_sub_ps(b, e);
            _mm_storeu_ps(p, _mm_add_ps(h, hh));
            const __m128 x2 = _mm_sub_ps(h, hh);
            // (l2i, -l2r)
            const __m128 r = _mm_xor_ps(_mm_shuffle_ps(ll, ll, _MM_SHUFFLE(2, 3, 0, 1)), pm);
            const __m128 x1 = Inverse ? _mm_sub_ps(l, r) : _mm_add_ps(l, r);
            const __m128 x3 = Inverse ? _mm_add_ps(l, r) : _mm_sub_ps(l, r);
            const float* t = d + 2 * i;
            auto twiddle = [&](__m128 v, int k) {
                const __m128 co = _mm_loadu_ps(t + 2 * k * row);
                const __m128 si = _mm_loadu_ps(t + (2 * k + 1) * row);
                const __m128 sw = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
                return _mm_add_ps(_mm_mul_ps(v, co), _mm_xor_ps(_mm_mul_ps(sw, si), twSign));
            };
            _mm_storeu_ps(p + l1, twiddle(x1, 0));
            _mm_storeu_ps(p + h2, twiddle(x2, 1));
            _mm_storeu_ps(p + l2, twiddle(x3, 2));
        }
    }
}

template <bool Inverse>
AEC_AVX2 void stageAvx2(int n, float* x, const float* d, int s) {
    const int points = s / 4;
    const int h2 = s / 2, l1 = s, l2 = s + s / 2;
    const __m256 pm = _mm256_castsi256_ps(
        _mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0));
    const __m256 mp = _mm256_castsi256_ps(
        _mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
    const __m256 twSign = Inverse ? mp : pm;
    const int row = 2 * points;
    for (int g = 0; g < n * 2; g += 4 * s / 2) {
        float* base = x + g;
        for (int i = 0; i < points; i += 4) {
            float* p = base + 2 * i;
            const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + h2),
                         c = _mm256_loadu_ps(p + l1), e = _mm256_loadu_ps(p + l2);
            const __m256 h = _mm256_add_ps(a, c), l = _mm256_sub_ps(a, c);
            const __m256 hh = _mm256_add_ps(b, e), ll = _mm256_sub_ps(b, e);
            _mm256_storeu_ps(p, _mm256_add_ps(h, hh));
            const __m256 x2 = _mm256_sub_ps(h, hh);
            const __m256 r = _mm256_xor_ps(_mm256_shuffle_ps(ll, ll, _MM_SHUFFLE(2, 3, 0, 1)), pm);
            const __m256 x1 = Inverse ? _mm256_sub_ps(l, r) : _mm256_add_ps(l, r);
            const __m256 x3 = Inverse ? _mm256_add_ps(l, r) : _mm256_sub_ps(l, r);
            const float* t = d + 2 * i;
            const __m256 co1 = _mm256_loadu_ps(t), si1 = _mm256_loadu_ps(t + row);
            const __m256 co2 = _mm256_loadu_ps(t + 2 * row), si2 = _mm256_loadu_ps(t + 3 * row);
            const __m256 co3 = _mm256_loadu_ps(t + 4 * row), si3 = _mm256_loadu_ps(t + 5 * row);
            const __m256 s1 = _mm256_shuffle_ps(x1, x1, _MM_SHUFFLE(2, 3, 0, 1));
            const __m256 s2 = _mm256_shuffle_ps(x2, x2, _MM_SHUFFLE(2, 3, 0, 1));
            const __m256 s3 = _mm256_shuffle_ps(x3, x3, _MM_SHUFFLE(2, 3, 0, 1));
            _mm256_storeu_ps(p + l1, _mm256_add_ps(_mm256_mul_ps(x1, co1),
                                                   _mm256_xor_ps(_mm256_mul_ps(s1, si1), twSign)));
            _mm256_storeu_ps(p + h2, _mm256_add_ps(_mm256_mul_ps(x2, co2),
                                                   _mm256_xor_ps(_mm256_mul_ps(s2, si2), twSign)));
            _mm256_storeu_ps(p + l2, _mm256_add_ps(_mm256_mul_ps(x3, co3),
                                                   _mm256_xor_ps(_mm256_mul_ps(s3, si3), twSign)));
        }
    }
}

// Runs the radix-4 stages with vectors; false when the table is not one of the library's. With
// `untilEight` the stage of groups of eight points is left to the last stage, which does it in
// its registers; *eight then points at that stage's twiddles.
template <bool Inverse>
bool vectorStages(int n, float* x, const float* w, int radix, bool untilEight, const float** eight) {
    const VectorTwiddles* vt = kVector.find(w, n);
    if (vt == nullptr) return false;
    int k = 0;
    const Isa isa = bestIsa();
    for (int s = n; s > radix; s >>= 2, ++k) {
        const float* d = vt->dup + vt->offset[k];
        if (untilEight && s == 8) {
            *eight = d;
            break;
        }
        if (isa == Isa::avx2 && s / 4 >= 4)
            stageAvx2<Inverse>(n, x, d, s);
        else
            stageSse2<Inverse>(n, x, d, s);
    }
    return true;
}
#endif

#if AEC_X86
// A group's four outputs (o0, o1) in first and (o2, o3) in second, stored pairwise at out,
// out + nmax / 2, out + nmax, out + 3 nmax / 2 (the radix-4 inverse's first and second hold
// (o0, o3) and (o2, o1)).
inline void storeGroupHalves(__m128 first, __m128 second, float* out, int nmax, bool swapped) {
    _mm_storel_pi(reinterpret_cast<__m64*>(out), first);
    _mm_storel_pi(reinterpret_cast<__m64*>(out + nmax), second);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + (swapped ? 3 * nmax / 2 : nmax / 2)), first);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + (swapped ? nmax / 2 : 3 * nmax / 2)), second);
}

// The last stage of one group of four points (two registers of two points), stored pairwise at
// out, out + nmax / 2, out + nmax, out + 3 nmax / 2.
template <bool Inverse, int Radix>
inline void lastGroup(__m128 lo, __m128 hi, __m128 sc, float* out, int nmax) {
    __m128 first, second;  // (o0, o1) and (o2, o3), or for the radix-4 inverse (o0, o3), (o2, o1)
    if (Radix == 2) {
        const __m128 a = _mm_movelh_ps(lo, hi), b = _mm_movehl_ps(hi, lo);
        first = _mm_add_ps(a, b);
        second = _mm_sub_ps(a, b);
    } else {
        const __m128 pm = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
        const __m128 sum = _mm_add_ps(lo, hi), dif = _mm_sub_ps(lo, hi);
        const __m128 rd = _mm_xor_ps(_mm_shuffle_ps(dif, dif, _MM_SHUFFLE(2, 3, 0, 1)), pm);
        const __m128 a = _mm_movelh_ps(sum, dif), b = _mm_movehl_ps(rd, sum);
        first = _mm_add_ps(a, b);
        second = _mm_sub_ps(a, b);
    }
    if (Inverse) {
        first = _mm_mul_ps(first, sc);
        second = _mm_mul_ps(second, sc);
    }
    storeGroupHalves(first, second, out, nmax, Inverse && Radix == 4);
}

// The last stage of a whole transform, groups of four points stored at the places of the row,
// without the general loop's per-group branches and index arithmetic.
template <bool Inverse, int Radix>
void lastStage(int n, const float* x, float* y, const unsigned short* places, float scale) {
    const __m128 sc = _mm_set1_ps(scale);
    for (int g = 0; g < n / 4; ++g)
        lastGroup<Inverse, Radix>(_mm_loadu_ps(x + 8 * g), _mm_loadu_ps(x + 8 * g + 4), sc, y + places[g], n);
}

// The radix-2 last stage of two groups of four points at once, the stage of their eight points
// (stageSse2 with s = 8) done first in the registers: the same sums as the two passes.
template <bool Inverse>
void lastStageWithEights(int n, const float* x, float* y, const unsigned short* places, float scale,
                         const float* d) {
    const __m128 pm = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));  // (+, -)
    const __m128 mp = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));  // (-, +)
    const __m128 twSign = Inverse ? mp : pm;
    const __m128 sc = _mm_set1_ps(scale);
    const __m128 co1 = _mm_loadu_ps(d), si1 = _mm_loadu_ps(d + 4);
    const __m128 co2 = _mm_loadu_ps(d + 8), si2 = _mm_loadu_ps(d + 12);
    const __m128 co3 = _mm_loadu_ps(d + 16), si3 = _mm_loadu_ps(d + 20);
    const auto twiddle = [&](__m128 v, __m128 co, __m128 si) {
        const __m128 sw = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
        return _mm_add_ps(_mm_mul_ps(v, co), _mm_xor_ps(_mm_mul_ps(sw, si), twSign));
    };
    const auto store = [&](int g, __m128 lo, __m128 hi) { lastGroup<Inverse, 2>(lo, hi, sc, y + places[g], n); };
    for (int g = 0; g < n / 4; g += 2) {
        const float* p = x + 8 * g;
        const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8),
                     e = _mm_loadu_ps(p + 12);
        const __m128 h = _mm_add_ps(a, c), l = _mm_sub_ps(a, c);
        const __m128 hh = _mm_add_ps(b, e), ll = _mm_sub_ps(b, e);
        const __m128 x0 = _mm_add_ps(h, hh), x2 = _mm_sub_ps(h, hh);
        const __m128 r = _mm_xor_ps(_mm_shuffle_ps(ll, ll, _MM_SHUFFLE(2, 3, 0, 1)), pm);
        const __m128 x1 = Inverse ? _mm_sub_ps(l, r) : _mm_add_ps(l, r);
        const __m128 x3 = Inverse ? _mm_add_ps(l, r) : _mm_sub_ps(l, r);
        store(g, x0, twiddle(x2, co2, si2));
        store(g + 1, twiddle(x1, co1, si1), twiddle(x3, co3, si3));
    }
}

AEC_AVX2 inline __m256 loadLanes(const float* low, const float* high) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

#endif

inline int log2i(int n) {
    int l = 0;
    while ((1 << l) < n) ++l;
    return l;
}

#if AEC_X86
// ---- Whole transforms in the split layout (AVX2) ------------------------------------------
// The points in blocks of eight: block b holds the re of points 8b .. 8b + 7, then their im, so
// that a register holds one part of eight points and a twiddle needs no shuffles. The first stage
// reads the interleaved input and leaves the split layout in place; the last stages work on eight
// blocks at once, transposed so that each lane holds one block, and store the bins at their
// places (interleaved, or split for the real transforms' split step). Every output is the scalar
// stages' sum, term for term.

struct Split8 {
    __m256 re, im;
};

// A point times its twiddle (times the conjugate forwards), as the scalar stage.
template <bool Inverse>
AEC_AVX2 inline Split8 turn(__m256 xr, __m256 xi, __m256 co, __m256 si) {
    if (!Inverse)
        return {_mm256_add_ps(_mm256_mul_ps(xr, co), _mm256_mul_ps(xi, si)),
                _mm256_sub_ps(_mm256_mul_ps(xi, co), _mm256_mul_ps(xr, si))};
    return {_mm256_sub_ps(_mm256_mul_ps(xr, co), _mm256_mul_ps(xi, si)),
            _mm256_add_ps(_mm256_mul_ps(xi, co), _mm256_mul_ps(xr, si))};
}

// The same for the twiddle (1, 0): x 1 is x and y 0 the zero of y's sign (finite y), so that
// the sums are the scalar stage's.
template <bool Inverse>
AEC_AVX2 inline Split8 turnUnit(__m256 xr, __m256 xi) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 zr = _mm256_and_ps(xr, sign), zi = _mm256_and_ps(xi, sign);
    if (!Inverse) return {_mm256_add_ps(xr, zi), _mm256_sub_ps(xi, zr)};
    return {_mm256_sub_ps(xr, zi), _mm256_add_ps(xi, zr)};
}

// The radix-4 butterfly of four points and the twiddles of the three lower outputs, in the
// scalar stage's order of operations. Results: a (sum), b (2nd output), c (1st), e (3rd).
// With Unit, every twiddle is (1, 0) and tw is not read.
template <bool Inverse, bool Unit = false>
AEC_AVX2 inline void butterfly4(Split8& a, Split8& b, Split8& c, Split8& e, const __m256* tw) {
    const __m256 hr = _mm256_add_ps(a.re, c.re), hi = _mm256_add_ps(a.im, c.im);
    const __m256 lr = _mm256_sub_ps(a.re, c.re), li = _mm256_sub_ps(a.im, c.im);
    const __m256 h2r = _mm256_add_ps(b.re, e.re), h2i = _mm256_add_ps(b.im, e.im);
    const __m256 l2r = _mm256_sub_ps(b.re, e.re), l2i = _mm256_sub_ps(b.im, e.im);
    a.re = _mm256_add_ps(hr, h2r);
    a.im = _mm256_add_ps(hi, h2i);
    const __m256 x2r = _mm256_sub_ps(hr, h2r), x2i = _mm256_sub_ps(hi, h2i);
    __m256 x1r, x1i, x3r, x3i;
    if (!Inverse) {
        x1r = _mm256_add_ps(lr, l2i); x1i = _mm256_sub_ps(li, l2r);
        x3r = _mm256_sub_ps(lr, l2i); x3i = _mm256_add_ps(li, l2r);
    } else {
        x1r = _mm256_sub_ps(lr, l2i); x1i = _mm256_add_ps(li, l2r);
        x3r = _mm256_add_ps(lr, l2i); x3i = _mm256_sub_ps(li, l2r);
    }
    if (Unit) {
        c = turnUnit<Inverse>(x1r, x1i);
        b = turnUnit<Inverse>(x2r, x2i);
        e = turnUnit<Inverse>(x3r, x3i);
        return;
    }
    c = turn<Inverse>(x1r, x1i, tw[0], tw[1]);
    b = turn<Inverse>(x2r, x2i, tw[2], tw[3]);
    e = turn<Inverse>(x3r, x3i, tw[4], tw[5]);
}

// Eight interleaved points into their re and im, in order: each register gets its halves from
// two loads (points 0 1 | 4 5 and 2 3 | 6 7), so that one shuffle within the halves sorts them.
AEC_AVX2 inline Split8 deinterleave(const float* p) {
    const __m256 v0 = loadLanes(p, p + 8), v1 = loadLanes(p + 4, p + 12);
    return {_mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)), _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1))};
}

AEC_AVX2 inline Split8 loadBlock(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
AEC_AVX2 inline void storeBlock(float* p, const Split8& v) {
    _mm256_storeu_ps(p, v.re);
    _mm256_storeu_ps(p + 8, v.im);
}

// One radix-4 stage of quarters of s/4 >= 8 points over the split layout; with Interleaved the
// stage reads the caller's interleaved points and leaves them split. t: the stage's 6 rows.
template <bool Inverse, bool Interleaved>
AEC_AVX2 void splitStage(int n, float* x, const float* t, int s) {
    const int q = s / 4;
    // The groups innermost: each register of twiddles is loaded once for all of them.
    for (int i = 0; i < q; i += 8) {
        const __m256 tw[6] = {_mm256_loadu_ps(t + i),         _mm256_loadu_ps(t + q + i),
                              _mm256_loadu_ps(t + 2 * q + i), _mm256_loadu_ps(t + 3 * q + i),
                              _mm256_loadu_ps(t + 4 * q + i), _mm256_loadu_ps(t + 5 * q + i)};
        for (int g = 0; g < n; g += s) {
            float* pa = x + 2 * (g + i);
            float* pb = pa + 2 * q;
            float* pc = pa + 4 * q;
            float* pe = pa + 6 * q;
            Split8 a, b, c, e;
            if (Interleaved) {
                a = deinterleave(pa); b = deinterleave(pb); c = deinterleave(pc); e = deinterleave(pe);
            } else {
                a = loadBlock(pa); b = loadBlock(pb); c = loadBlock(pc); e = loadBlock(pe);
            }
            butterfly4<Inverse>(a, b, c, e, tw);
            storeBlock(pa, a);
            storeBlock(pb, b);
            storeBlock(pc, c);
            storeBlock(pe, e);
        }
    }
}

AEC_AVX2 inline void storeLanes(float* low, float* high, __m256 v) {
    _mm_storeu_ps(low, _mm256_castps256_ps128(v));
    _mm_storeu_ps(high, _mm256_extractf128_ps(v, 1));
}

// The stage of quarters of four points over the split layout: each group of sixteen points is
// two blocks, its quarters their halves.
template <bool Inverse>
AEC_AVX2 void splitStageFours(int n, float* x, const float* t) {
    const __m256 tw[6] = {_mm256_broadcast_ps(reinterpret_cast<const __m128*>(t)),
                          _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t + 4)),
                          _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t + 8)),
                          _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t + 12)),
                          _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t + 16)),
                          _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t + 20))};
    // Two groups a pass: lanes 0-3 the first group's quarter, lanes 4-7 the second's.
    for (int g = 0; g < n; g += 32) {
        float* p = x + 2 * g;
        // Blocks of the two groups: p (A), p + 16 (B), p + 32 (C), p + 48 (D); quarters a = A lo,
        // b = A hi, c = B lo, e = B hi (first group) and the same of C, D.
        Split8 a{loadLanes(p, p + 32), loadLanes(p + 8, p + 40)};
        Split8 b{loadLanes(p + 4, p + 36), loadLanes(p + 12, p + 44)};
        Split8 c{loadLanes(p + 16, p + 48), loadLanes(p + 24, p + 56)};
        Split8 e{loadLanes(p + 20, p + 52), loadLanes(p + 28, p + 60)};
        butterfly4<Inverse>(a, b, c, e, tw);
        storeLanes(p, p + 32, a.re); storeLanes(p + 8, p + 40, a.im);
        storeLanes(p + 4, p + 36, b.re); storeLanes(p + 12, p + 44, b.im);
        storeLanes(p + 16, p + 48, c.re); storeLanes(p + 24, p + 56, c.im);
        storeLanes(p + 20, p + 52, e.re); storeLanes(p + 28, p + 60, e.im);
    }
}

// Rows r0 .. r7 of eight floats at row[0] .. row[7] into columns c0 .. c7: the halves are loaded
// (r_l and r_l+4 side by side) so that only transposes of four within the halves remain.
AEC_AVX2 inline void transpose4x2(__m256 s0, __m256 s1, __m256 s2, __m256 s3, __m256* c) {
    const __m256 t0 = _mm256_unpacklo_ps(s0, s1), t1 = _mm256_unpackhi_ps(s0, s1);
    const __m256 t2 = _mm256_unpacklo_ps(s2, s3), t3 = _mm256_unpackhi_ps(s2, s3);
    c[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    c[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    c[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    c[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

AEC_AVX2 inline void loadTransposed(const float* const* row, __m256* c) {
    transpose4x2(loadLanes(row[0], row[4]), loadLanes(row[1], row[5]), loadLanes(row[2], row[6]),
                 loadLanes(row[3], row[7]), c);
    transpose4x2(loadLanes(row[0] + 4, row[4] + 4), loadLanes(row[1] + 4, row[5] + 4),
                 loadLanes(row[2] + 4, row[6] + 4), loadLanes(row[3] + 4, row[7] + 4), c + 4);
}

// Eight points' re and im stored interleaved.
AEC_AVX2 inline void storeInterleaved(float* out, __m256 re, __m256 im) {
    const __m256 lo = _mm256_unpacklo_ps(re, im), hi = _mm256_unpackhi_ps(re, im);
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

inline int reverseBits(int v, int bits) {
    int r = 0;
    for (int b = 0; b < bits; ++b)
        if (v & (1 << b)) r |= 1 << (bits - 1 - b);
    return r;
}

// The last stages of a whole transform on the split layout, eight blocks at once, and the store
// of the bins at their places. Radix 2: the stage of quarters of two points (w8: its 6 rows of
// two) and the radix-2 stage; radix 4: the radix-4 stage of single points. Point j of block b
// ends at bin rev(8b + j) (all bits reversed): with the lanes' blocks b0 + (n / 64) rev3(lane),
// point j of the eight lanes are eight neighbouring bins.
// The size is a constant of each form, so that every place is an offset of the instruction.
template <bool Inverse, int Radix, bool SplitOut, int n>
AEC_AVX2 void splitLast(const float* x, float* y, const float* w8, float scale) {
    constexpr int apart = n / 64;  // blocks between lanes
    constexpr int lowBits = apart == 8 ? 3 : apart == 4 ? 2 : 1;
    const __m256 sc = _mm256_set1_ps(scale);
    // The first point's twiddles are (1, 0) (angle 0).
    __m256 tw[6];
    if (Radix == 2)
        for (int r = 0; r < 6; ++r) tw[r] = _mm256_set1_ps(w8[2 * r + 1]);
    static constexpr int kRev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (int b0 = 0; b0 < apart; ++b0) {
        const float* rows[8];
        const float* imRows[8];
        for (int l = 0; l < 8; ++l) {
            rows[l] = x + 16 * (b0 + apart * kRev3[l]);
            imRows[l] = rows[l] + 8;
        }
        __m256 re[8], im[8];
        loadTransposed(rows, re);
        loadTransposed(imRows, im);
        Split8 v[8];
        for (int j = 0; j < 8; ++j) v[j] = {re[j], im[j]};
        if (Radix == 2) {
            butterfly4<Inverse, true>(v[0], v[2], v[4], v[6], nullptr);
            butterfly4<Inverse>(v[1], v[3], v[5], v[7], tw);
            for (int j = 0; j < 8; j += 2) {
                const Split8 s{_mm256_add_ps(v[j].re, v[j + 1].re), _mm256_add_ps(v[j].im, v[j + 1].im)};
                const Split8 d{_mm256_sub_ps(v[j].re, v[j + 1].re), _mm256_sub_ps(v[j].im, v[j + 1].im)};
                v[j] = s;
                v[j + 1] = d;
            }
        } else {
            for (int j = 0; j < 8; j += 4) {
                Split8& a = v[j];
                Split8& b = v[j + 1];
                Split8& c = v[j + 2];
                Split8& e = v[j + 3];
                const __m256 hr = _mm256_add_ps(a.re, c.re), hi = _mm256_add_ps(a.im, c.im);
                const __m256 lr = _mm256_sub_ps(a.re, c.re), li = _mm256_sub_ps(a.im, c.im);
                const __m256 h2r = _mm256_add_ps(b.re, e.re), h2i = _mm256_add_ps(b.im, e.im);
                const __m256 l2r = _mm256_sub_ps(b.re, e.re), l2i = _mm256_sub_ps(b.im, e.im);
                a = {_mm256_add_ps(hr, h2r), _mm256_add_ps(hi, h2i)};
                b = {_mm256_sub_ps(hr, h2r), _mm256_sub_ps(hi, h2i)};
                if (!Inverse) {
                    c = {_mm256_add_ps(lr, l2i), _mm256_sub_ps(li, l2r)};
                    e = {_mm256_sub_ps(lr, l2i), _mm256_add_ps(li, l2r)};
                } else {
                    c = {_mm256_sub_ps(lr, l2i), _mm256_add_ps(li, l2r)};
                    e = {_mm256_add_ps(lr, l2i), _mm256_sub_ps(li, l2r)};
                }
            }
        }
        const int low = 8 * reverseBits(b0, lowBits);
        for (int j = 0; j < 8; ++j) {
            __m256 r = v[j].re, i = v[j].im;
            if (Inverse) {
                r = _mm256_mul_ps(r, sc);
                i = _mm256_mul_ps(i, sc);
            }
            const int bin = kRev3[j] * (n / 8) + low;
            if (SplitOut) {
                _mm256_storeu_ps(y + bin, r);
                _mm256_storeu_ps(y + n + 1 + bin, i);
            } else {
                storeInterleaved(y + 2 * bin, r, i);
            }
        }
    }
}

// A whole transform of n = 128, 256 (radix 4) or 512 from x (destroyed) to y; false when the
// table is not one of the library's. x is interleaved, or with SplitIn in the split layout; y
// receives the bins interleaved, or with SplitOut their re (n floats) and from y + n + 1 their im.
template <bool Inverse, bool SplitIn, bool SplitOut>
AEC_AVX2 bool splitTransform(int n, float* x, const float* w, float* y, int radix) {
    const VectorTwiddles* vt = kVector.find(w, n);
    if (vt == nullptr || (radix == 4) != (n == 256)) return false;
    int k = 0;
    int s = n;
    splitStage<Inverse, !SplitIn>(n, x, vt->once + vt->single[k], s);
    for (s >>= 2, ++k; s / 4 >= 8; s >>= 2, ++k) splitStage<Inverse, false>(n, x, vt->once + vt->single[k], s);
    const float scale = Inverse ? 1.0f / static_cast<float>(n) : 1.0f;
    if (radix == 4) {
        splitStageFours<Inverse>(n, x, vt->once + vt->single[k]);
        splitLast<Inverse, 4, SplitOut, 256>(x, y, nullptr, scale);
    } else if (n == 512) {
        splitLast<Inverse, 2, SplitOut, 512>(x, y, vt->once + vt->single[k], scale);
    } else {
        splitLast<Inverse, 2, SplitOut, 128>(x, y, vt->once + vt->single[k], scale);
    }
    return true;
}
#endif


template <bool Inverse>
void cfftCore(int n, float* x, const float* w, float* y, const unsigned char* brev, int radix, int offset,
              int nmax) {
    int tw = 0;
#if AEC_X86
    // A whole transform ending in a radix-2 stage does its stage of eights in the last stage.
    const unsigned short* places = kVector.lastRow(n);
    const bool whole = places != nullptr && offset == 0 && nmax == n && brev == kTables.brev;
    if (whole && bestIsa() == Isa::avx2 && splitTransform<Inverse, false, false>(n, x, w, y, radix)) return;
    const float* eight = nullptr;
    if (vectorStages<Inverse>(n, x, w, radix, whole && radix == 2, &eight)) tw = -1;  // stages done
#endif
    for (int s = n; tw >= 0 && s > radix; s >>= 2) {
        const int h2 = s / 2, l1 = s, l2 = s + s / 2;  // float offsets of the four points
        const int jump = l2;                             // 3s/2 floats: twiddles of one stage
        const float* wp = w + tw;
        float* p = x;
        int j = 0;
        for (int i = 0; i < n; i += 4) {
            const float co1 = wp[j], si1 = wp[j + 1], co2 = wp[j + 2], si2 = wp[j + 3];
            const float co3 = wp[j + 4], si3 = wp[j + 5];
            const float ar = p[0], ai = p[1], br = p[h2], bi = p[h2 + 1];
            const float cr = p[l1], ci = p[l1 + 1], dr = p[l2], di = p[l2 + 1];
            const float hr = ar + cr, hi = ai + ci, lr = ar - cr, li = ai - ci;
            const float h2r = br + dr, h2i = bi + di, l2r = br - dr, l2i = bi - di;
            p[0] = hr + h2r;
            p[1] = hi + h2i;
            const float x2r = hr - h2r, x2i = hi - h2i;
            float x1r, x1i, x3r, x3i;
            if (!Inverse) {
                x1r = lr + l2i; x1i = li - l2r;  // (a - c) - j (b - d)
                x3r = lr - l2i; x3i = li + l2r;  // (a - c) + j (b - d)
                p[l1] = x1r * co1 + x1i * si1;
                p[l1 + 1] = x1i * co1 - x1r * si1;
                p[h2] = x2r * co2 + x2i * si2;
                p[h2 + 1] = x2i * co2 - x2r * si2;
                p[l2] = x3r * co3 + x3i * si3;
                p[l2 + 1] = x3i * co3 - x3r * si3;
            } else {
                x1r = lr - l2i; x1i = li + l2r;
                x3r = lr + l2i; x3i = li - l2r;
                p[l1] = x1r * co1 - x1i * si1;
                p[l1 + 1] = x1i * co1 + x1r * si1;
                p[h2] = x2r * co2 - x2i * si2;
                p[h2 + 1] = x2i * co2 + x2r * si2;
                p[l2] = x3r * co3 - x3i * si3;
                p[l2 + 1] = x3i * co3 + x3r * si3;
            }
            p += 2;
            j += 6;
            if (j == jump) {
                p += jump;
                j = 0;
            }
        }
        tw += jump;
    }
    const int shift = 13 - log2i(nmax);
    const float scale = Inverse ? 1.0f / static_cast<float>(nmax) : 1.0f;
    int g = 0;
#if AEC_X86
    // (A whole transform with AVX2 has been done over the split layout above.)
    if (tw < 0 && whole) {
        if (eight != nullptr) lastStageWithEights<Inverse>(n, x, y, places, scale, eight);
        else if (radix == 2) lastStage<Inverse, 2>(n, x, y, places, scale);
        else lastStage<Inverse, 4>(n, x, y, places, scale);
        g = n / 4;
    }
    if (tw < 0) {
        // The last stage with vectors: the same sums, stored pairwise at the four places.
        const __m128 sc = _mm_set1_ps(scale);
        for (; g < n / 4; ++g) {
            const int j = offset / 4 + g;
            const int k = ((brev[j & 63] << 6) + brev[(j >> 6) & 63]) >> shift;
            const __m128 lo = _mm_loadu_ps(x + 8 * g), hi = _mm_loadu_ps(x + 8 * g + 4);
            if (radix == 2) lastGroup<Inverse, 2>(lo, hi, sc, y + k, nmax);
            else lastGroup<Inverse, 4>(lo, hi, sc, y + k, nmax);
        }
    }
#endif
    for (; g < n / 4; ++g) {
        const int j = offset / 4 + g;
        const int k = ((brev[j & 63] << 6) + brev[(j >> 6) & 63]) >> shift;
        const float* p = x + 8 * g;
        float o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i;  // stored at k, k+nmax/2, k+nmax, k+3nmax/2
        if (radix == 2) {
            o0r = p[0] + p[2]; o0i = p[1] + p[3];
            o2r = p[0] - p[2]; o2i = p[1] - p[3];
            o1r = p[4] + p[6]; o1i = p[5] + p[7];
            o3r = p[4] - p[6]; o3i = p[5] - p[7];
        } else {
            const float hr = p[0] + p[4], hi = p[1] + p[5], lr = p[0] - p[4], li = p[1] - p[5];
            const float h2r = p[2] + p[6], h2i = p[3] + p[7], l2r = p[2] - p[6], l2i = p[3] - p[7];
            o0r = hr + h2r; o0i = hi + h2i;
            o2r = hr - h2r; o2i = hi - h2i;
            if (!Inverse) {
                o1r = lr + l2i; o1i = li - l2r;
                o3r = lr - l2i; o3i = li + l2r;
            } else {
                o1r = lr - l2i; o1i = li + l2r;
                o3r = lr + l2i; o3i = li - l2r;
            }
        }
        y[k] = o0r * scale; y[k + 1] = o0i * scale;
        y[k + nmax / 2] = o1r * scale; y[k + nmax / 2 + 1] = o1i * scale;
        y[k + nmax] = o2r * scale; y[k + nmax + 1] = o2i * scale;
        y[k + 3 * nmax / 2] = o3r * scale; y[k + 3 * nmax / 2 + 1] = o3i * scale;
    }
}

struct HalfFft {
    int m;
    int radix;
    const float* tw;
};

inline HalfFft halfFor(int N) {
    switch (N) {
    case 256: return {128, 2, kTables.tw128};
    case 512: return {256, 4, kTables.tw256};
    default: return {512, 2, kTables.tw512};
    }
}

#if AEC_X86
// Two neighbouring split pairs (c, s) for bins k and k + 1, each value twice: (c c c' c'),
// (s s s' s').
inline void splitPairs(const float* tab, int at, int step, __m128& cc, __m128& ss) {
    __m128 v = _mm_setzero_ps();
    v = _mm_loadl_pi(v, reinterpret_cast<const __m64*>(tab + at));
    v = _mm_loadh_pi(v, reinterpret_cast<const __m64*>(tab + at + 2 * step));
    cc = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 0, 0));
    ss = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 1, 1));
}

// (re of a, im of b) in every pair.
inline __m128 pick(__m128 a, __m128 b) {
    const __m128 re = _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, -1));
    return _mm_or_ps(_mm_and_ps(re, a), _mm_andnot_ps(re, b));
}

inline __m128 neg(__m128 a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
inline __m128 dupRe(__m128 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 2, 0, 0)); }
inline __m128 dupIm(__m128 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 1, 1)); }
// The pairs k + 1, k of a load at M - k - 1 put in the order k, k + 1.
inline __m128 mirrored(const float* at) {
    const __m128 v = _mm_loadu_ps(at);
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2));
}
#endif

#if AEC_X86
// The AVX2 forms of the split and merge steps, eight bins a register over split re and im, the
// scalar sums' terms in their order ((-s) zr + t is t - s zr, the same value).
// Bins k .. k + 7 of a load at M - k - 7 put in the order k .. k + 7.
AEC_AVX2 inline __m256 reversed8(const float* at) {
    return _mm256_permutevar8x32_ps(_mm256_loadu_ps(at), _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// Z: the half-size spectrum's re (Z_0 .. Z_M, Z_M = Z_0) and from Z + M + 1 its im; X as
// rfftSplit.
template <bool Power>
AEC_AVX2 void splitAvx2(const float* Z, float* X, int M, const float* cs) {
    const float* zr = Z;
    const float* zi = Z + M + 1;
    for (int k = 0; k < M; k += 8) {
        const __m256 omc = _mm256_loadu_ps(cs + k), opc = _mm256_loadu_ps(cs + M + k);
        const __m256 sn = _mm256_loadu_ps(cs + 2 * M + k);
        const __m256 ar = _mm256_loadu_ps(zr + k), ai = _mm256_loadu_ps(zi + k);
        const __m256 br = reversed8(zr + M - k - 7), bi = reversed8(zi + M - k - 7);
        const __m256 re = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(omc, ar), _mm256_mul_ps(sn, ai)), _mm256_mul_ps(opc, br)),
            _mm256_mul_ps(sn, bi));
        const __m256 im = _mm256_sub_ps(
            _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(omc, ai), _mm256_mul_ps(sn, ar)), _mm256_mul_ps(sn, br)),
            _mm256_mul_ps(opc, bi));
        if (Power)
            _mm256_storeu_ps(X + k, _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im)));
        else
            storeInterleaved(X + 2 * k, re, im);
    }
}

// Eight interleaved bins at `at`, M - k - 7 .. M - k, into re and im in the order M - k ..
// M - k - 7 (the halves' loads as in deinterleave, the shuffle reversing).
AEC_AVX2 inline Split8 deinterleaveReversed(const float* at) {
    const __m256 v0 = loadLanes(at + 8, at), v1 = loadLanes(at + 12, at + 4);
    return {_mm256_shuffle_ps(v1, v0, _MM_SHUFFLE(0, 2, 0, 2)), _mm256_shuffle_ps(v1, v0, _MM_SHUFFLE(1, 3, 1, 3))};
}

// The merge step: bins k .. k + 7 of the half-size spectrum from the interleaved X_0 .. X_M.
AEC_AVX2 inline Split8 mergeBlock(const float* X, int k, int M, const float* cs) {
    const __m256 omc = _mm256_loadu_ps(cs + k), opc = _mm256_loadu_ps(cs + M + k);
    const __m256 sn = _mm256_loadu_ps(cs + 2 * M + k);
    const Split8 x = deinterleave(X + 2 * k);
    const Split8 h = deinterleaveReversed(X + 2 * (M - k - 7));
    const __m256 re = _mm256_sub_ps(
        _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(omc, x.re), _mm256_mul_ps(sn, x.im)), _mm256_mul_ps(opc, h.re)),
        _mm256_mul_ps(sn, h.im));
    const __m256 im = _mm256_sub_ps(
        _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(omc, x.im), _mm256_mul_ps(sn, x.re)), _mm256_mul_ps(sn, h.re)),
        _mm256_mul_ps(opc, h.im));
    return {re, im};
}
#endif

// Split step of the real FFT: work holds Z_0..Z_M (Z_M = Z_0); X receives X_0..X_{M-1}, or with
// Power their powers. The vector forms keep the scalar sums' terms and their order.
template <bool Power>
void rfftSplit(const float* Z, float* X, int N) {
    const int M = N / 2;
    const int step = 1024 / N;
    const float* tab = kTables.split;
    int k = 0;
#if AEC_X86
    const __m128 half = _mm_set1_ps(0.5f);
    for (; k + 2 <= M; k += 2) {
        __m128 c, sn;
        splitPairs(tab, 2 * step * k, step, c, sn);
        const __m128 omc = _mm_sub_ps(half, c), opc = _mm_add_ps(half, c);
        const __m128 z = _mm_loadu_ps(Z + 2 * k);
        const __m128 w = mirrored(Z + 2 * (M - k - 1));
        const __m128 t1 = _mm_mul_ps(dupRe(z), pick(omc, neg(sn)));
        const __m128 t2 = _mm_mul_ps(dupIm(z), pick(sn, omc));
        const __m128 t3 = _mm_mul_ps(dupRe(w), pick(opc, sn));
        const __m128 t4 = _mm_mul_ps(dupIm(w), pick(sn, neg(opc)));
        const __m128 v = _mm_add_ps(_mm_add_ps(_mm_add_ps(t1, t2), t3), t4);
        if (Power) {
            const __m128 sq = _mm_mul_ps(v, v);
            const __m128 pw = _mm_add_ps(_mm_shuffle_ps(sq, sq, _MM_SHUFFLE(2, 0, 2, 0)),
                                         _mm_shuffle_ps(sq, sq, _MM_SHUFFLE(3, 1, 3, 1)));
            _mm_storel_pi(reinterpret_cast<__m64*>(X + k), pw);
        } else {
            _mm_storeu_ps(X + 2 * k, v);
        }
    }
#endif
    for (; k < M; ++k) {
        const float c = tab[2 * step * k], s = tab[2 * step * k + 1];
        const float zr = Z[2 * k], zi = Z[2 * k + 1];
        const float wr = Z[2 * (M - k)], wi = Z[2 * (M - k) + 1];
        const float re = (0.5f - c) * zr + s * zi + (0.5f + c) * wr + s * wi;
        const float im = -s * zr + (0.5f - c) * zi + s * wr - (0.5f + c) * wi;
        if (Power) {
            X[k] = re * re + im * im;
        } else {
            X[2 * k] = re;
            X[2 * k + 1] = im;
        }
    }
}

// The inverse's merge step: X_0..X_M into the half-size spectrum in work.
void rifftMerge(const float* X, float* work, int N) {
    const int M = N / 2;
    const int step = 1024 / N;
    const float* tab = kTables.split;
    int k = 0;
#if AEC_X86
    const __m128 half = _mm_set1_ps(0.5f);
    for (; k + 2 <= M; k += 2) {
        __m128 c, sn;
        splitPairs(tab, 2 * step * k, step, c, sn);
        const __m128 omc = _mm_sub_ps(half, c), opc = _mm_add_ps(half, c);
        const __m128 x = _mm_loadu_ps(X + 2 * k);
        const __m128 h = mirrored(X + 2 * (M - k - 1));
        const __m128 t1 = _mm_mul_ps(x, omc);
        const __m128 t2 = _mm_mul_ps(_mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1)), pick(neg(sn), sn));
        const __m128 t3 = _mm_mul_ps(dupRe(h), pick(opc, neg(sn)));
        const __m128 t4 = _mm_mul_ps(dupIm(h), pick(neg(sn), neg(opc)));
        _mm_storeu_ps(work + 2 * k, _mm_add_ps(_mm_add_ps(_mm_add_ps(t1, t2), t3), t4));
    }
#endif
    for (; k < M; ++k) {
        const float c = tab[2 * step * k], s = tab[2 * step * k + 1];
        const float xr = X[2 * k], xi = X[2 * k + 1];
        const float hr = X[2 * (M - k)], hi = X[2 * (M - k) + 1];
        work[2 * k] = (0.5f - c) * xr - s * xi + (0.5f + c) * hr - s * hi;
        work[2 * k + 1] = (0.5f - c) * xi + s * xr - s * hr - (0.5f + c) * hi;
    }
}
}  // namespace

const float* Dsp_twiddle(int n) {
    return n == 128 ? kTables.tw128 : n == 256 ? kTables.tw256 : n == 512 ? kTables.tw512 : nullptr;
}
int Dsp_twiddleSize(int n) { return n == 128 ? 252 : n == 256 ? 510 : n == 512 ? 1020 : 0; }
const float* Dsp_splitTable() { return kTables.split; }
const unsigned char* Dsp_brevTable() { return kTables.brev; }

void Dsp_cfft(int n, float* x, const float* w, float* y, const unsigned char* brev, int radix, int offset,
              int nmax) {
    cfftCore<false>(n, x, w, y, brev, radix, offset, nmax);
}

void Dsp_cifft(int n, float* x, const float* w, float* y, const unsigned char* brev, int radix, int offset,
               int nmax) {
    cfftCore<true>(n, x, w, y, brev, radix, offset, nmax);
}

#if AEC_X86
// The real transforms over the split layout; false where the vector forms do not apply.
template <bool Power>
AEC_AVX2 bool rfftAvx2(float* x, float* X, int N, float* work) {
    const HalfFft h = halfFor(N);
    const int M = N / 2;
    const float* cs = kVector.splitRows(N);
    if (cs == nullptr || bestIsa() != Isa::avx2 || !splitTransform<false, false, true>(h.m, x, h.tw, work, h.radix))
        return false;
    work[M] = work[0];
    work[2 * M + 1] = work[M + 1];
    splitAvx2<Power>(work, X, M, cs);
    const float nyq = work[0] - work[M + 1];
    if (Power) {
        X[M] = nyq * nyq;
        X[M + 1] = X[M + 2] = X[M + 3] = 0.0f;
    } else {
        X[N] = nyq;
        for (int i = 1; i < 8; ++i) X[N + i] = 0.0f;
    }
    return true;
}

AEC_AVX2 bool rifftAvx2(const float* X, float* x, int N, float* work) {
    const HalfFft h = halfFor(N);
    const float* cs = kVector.splitRows(N);
    if (cs == nullptr || bestIsa() != Isa::avx2) return false;
    if (kVector.find(h.tw, h.m) == nullptr) return false;
    // The merge step as a pass of its own: inside the first stage its registers would spill.
    for (int k = 0; k < N / 2; k += 8) storeBlock(work + 2 * k, mergeBlock(X, k, N / 2, cs));
    return splitTransform<true, true, false>(h.m, work, h.tw, x, h.radix);
}
#endif

void Dsp_rfft(float* x, float* X, int N, float* work) {
#if AEC_X86
    if (rfftAvx2<false>(x, X, N, work)) return;
#endif
    const HalfFft h = halfFor(N);
    Dsp_cfft(h.m, x, h.tw, work, kTables.brev, h.radix, 0, h.m);
    work[N] = work[0];
    work[N + 1] = work[1];
    rfftSplit<false>(work, X, N);
    X[N] = work[0] - work[1];
    X[N + 1] = 0.0f;
    for (int i = 0; i < 6; ++i) X[N + 2 + i] = 0.0f;
}

void Dsp_rfft_pow(float* x, float* P, int N, float* work) {
#if AEC_X86
    if (rfftAvx2<true>(x, P, N, work)) return;
#endif
    const HalfFft h = halfFor(N);
    const int M = N / 2;
    Dsp_cfft(h.m, x, h.tw, work, kTables.brev, h.radix, 0, h.m);
    work[N] = work[0];
    work[N + 1] = work[1];
    rfftSplit<true>(work, P, N);
    const float nyq = work[0] - work[1];
    P[M] = nyq * nyq;
    P[M + 1] = P[M + 2] = P[M + 3] = 0.0f;
}

void Dsp_rifft(const float* X, float* x, int N, float* work) {
#if AEC_X86
    if (rifftAvx2(X, x, N, work)) return;
#endif
    const HalfFft h = halfFor(N);
    rifftMerge(X, work, N);
    Dsp_cifft(h.m, work, h.tw, x, kTables.brev, h.radix, 0, h.m);
}

void Dsp_rfft_entry(float* x, float* X, int N, float* work) { Dsp_rfft(x, X, N, work); }
void Dsp_rfft_pow_entry(float* x, float* P, int N, float* work) { Dsp_rfft_pow(x, P, N, work); }
void Dsp_rifft_entry(const float* X, float* x, int N, float* work) { Dsp_rifft(X, x, N, work); }

// ---- Peak-holding smoothing ----------------------------------------------------------------

namespace {
inline bool sameBits(float a, float b) {
    std::uint32_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// The chain of multiplications and maxima is bound by its latency, so the bins are taken in four
// quarters side by side, every quarter after the first started from f = 0. Each of those is then
// run again from the true end of the quarter before until its value meets the one already found,
// bit for bit: from there on both chains are the same. Where a quarter never meets, it is all
// rewritten; the values are always the single chain's.
template <bool Forward>
void peakSmoothIn(const float* __restrict c, const float* __restrict x, float* __restrict s, int n) {
    constexpr int kParts = 4;
    const int len = n / kParts;
    const auto at = [n](int i) { return Forward ? i : n - 1 - i; };
    int i = 0;
#if AEC_X86
    // The four quarters' chains one per lane, each step fmaxq(f * c, x) as the scalar form.
    __m128 f = _mm_setzero_ps();
    for (; i < len; ++i) {
        const int k0 = at(i), k1 = at(len + i), k2 = at(2 * len + i), k3 = at(3 * len + i);
        const __m128 cv = _mm_setr_ps(c[k0], c[k1], c[k2], c[k3]);
        const __m128 xv = _mm_setr_ps(x[k0], x[k1], x[k2], x[k3]);
        f = simd::vmaxq(_mm_mul_ps(f, cv), xv);
        alignas(16) float v[4];
        _mm_store_ps(v, f);
        s[k0] = v[0];
        s[k1] = v[1];
        s[k2] = v[2];
        s[k3] = v[3];
    }
#else
    float f[kParts] = {};
    for (; i < len; ++i)
        for (int q = 0; q < kParts; ++q) {
            const int k = at(q * len + i);
            s[k] = f[q] = fmaxq(f[q] * c[k], x[k]);
        }
#endif
    float g = len > 0 ? s[at(len - 1)] : 0.0f;
    for (int q = 1; q <= kParts; ++q) {
        const int end = q < kParts ? (q + 1) * len : n;
        int j = q * len;
        for (; j < end; ++j) {
            const int k = at(j);
            g = fmaxq(g * c[k], x[k]);
            if (q < kParts && sameBits(g, s[k])) break;
            s[k] = g;
        }
        if (j < end) g = s[at(end - 1)];
    }
}

}  // namespace

void Dsp_peakSmooth(const float* c, const float* x, float* s, int n, bool forward) {
    if (n < 1) return;
    if (forward) peakSmoothIn<true>(c, x, s, n);
    else peakSmoothIn<false>(c, x, s, n);
}

// ---- Generators ---------------------------------------------------------------------------

namespace {
inline float tonePoly(float& phase, float inc) {
    phase += inc;
    if (phase >= 1.0f) phase -= 2.0f;
    const float u = 2.0f * std::fabs(phase) - 1.0f;
    const float u2 = u * u;
    return u * (1.570627f + u2 * (-0.64323f + u2 * 0.07271f));
}
int gImpulseCounter = 0;
}  // namespace

void Tone_sine(float* dst, float f, int n, float* phase) {
    const float inc = 2.0f * f * 2.0833333e-5f;
    for (int i = 0; i < n; ++i) dst[i] = tonePoly(*phase, inc);
}

void Tone_sweep(float* dst, float f1, float f2, float seconds, int n, int loop, float* fCur, float* phase) {
    if (!(f1 >= 20.0f && f1 <= 20000.0f)) f1 = 20.0f;
    if (!(f2 >= 20.0f && f2 <= 20000.0f)) f2 = 20000.0f;
    if (f1 > f2) f1 = 20.0f;
    const float step = (seconds >= 0.0f && seconds <= 30.0f && seconds > 0.0f) ? (f2 - f1) / (seconds * 48000.0f)
                                                                                 : 0.013875f;
    for (int i = 0; i < n; ++i) {
        if (*fCur > f2) {
            if (loop) {
                *fCur = f1;
            } else {
                for (; i < n; ++i) dst[i] = 0.0f;
                return;
            }
        }
        dst[i] = tonePoly(*phase, 2.0f * *fCur / 48000.0f);
        *fCur += step;
    }
}

void Tone_noise(float* dst, int n, uint32_t* seed) {
    const int m = n & ~3;
    uint32_t s = *seed;
    for (int i = 0; i < m; ++i) {
        s = s * 1103515245u + 12345u;
        dst[i] = 2.0f * (static_cast<float>((s >> 16) & 0x7FFF) * (1.0f / 32768.0f) - 0.5f);
    }
    *seed = s;
}

void Tone_impulse(float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = 0.0f;
    gImpulseCounter += n;
    if (gImpulseCounter >= 2048) {
        gImpulseCounter %= 2048;
        const int pos = n - gImpulseCounter - 1;
        if (pos >= 0 && pos < n) dst[pos] = 1.0f;
    }
}

}  // namespace aec
