// Vector kernels of the echo canceller: block moves, element-wise arithmetic, logarithms and
// powers, complex products and the spectrum packing (see dsp.h).
#include "dsp.h"

#include <cmath>
#include <cstring>

#include "dsp_isa.h"
#include "trace.h"

namespace aec {

void qkmaec2Trace(const char*, ...) {}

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

}  // namespace
#endif

void DSPF_sp_vec_log10(const float* src, float* dst, int n) {
    int i = 0;
#if AEC_X86
    const __m128 lo = _mm_set1_ps(1.17549435e-38f), hi = _mm_set1_ps(3.40282347e+38f);
    if (bestIsa() == Isa::avx2) {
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

}  // namespace aec
