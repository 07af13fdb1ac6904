#include "soundry/dsp/fft.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#define SOUNDRY_DSP_X86 1
#define SOUNDRY_DSP_AVX2 __attribute__((target("avx2")))
#define SOUNDRY_DSP_AVX2_FMA __attribute__((target("avx2,fma")))
#endif

namespace soundry::dsp {
namespace {

bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// The transforms run radix-4 decimation-in-frequency passes (one radix-2 pass first when log2 n
// is odd) and end with the bit-reversal reorder. A radix-4 pass over groups of 4q entries is two
// radix-2 passes fused: it leaves every entry where the two radix-2 passes would, so the reorder
// is the one of the radix-2 transform and the result differs from it only by rounding.
//
// One transform of n points reads its twiddles from a table of n * tw_step entries (the
// half-size transform inside the real-input ones uses every second twiddle of the full table)
// and its reorder from a bit-reversal table whose entries are shifted right by br_shift.
// The AVX2 radix-4 passes of q >= 4 read their twiddles from per-pass tables made once per
// transform size (see PassTables below); passes stays null where there are none.
struct PassTables;

struct Plan {
    cf32* x;
    std::uint32_t n;
    std::int32_t stages;
    const cf32* tw;
    std::uint32_t tw_step;
    const std::int32_t* bitrev;
    std::int32_t br_shift;
    const PassTables* passes = nullptr;
};

// For each radix-4 pass of q >= 4, in steps of four j: W^j, W^2j and W^3j of the four j as six
// registers, each twiddle's real part twice (re, re) and then its imaginary part twice (im, im),
// the values taken from the plan's table as the passes would take them. One whole-register load
// then stands for the gathers and shuffles of each twiddle. Made for transforms up to
// kPassTablesMax points (the real-input transforms' half-size ones included).
constexpr std::int32_t kPassTablesMaxLog2 = 13;

struct PassTables {
    float* values = nullptr;  // 32-byte aligned; kept for the life of the process
    std::uint32_t offset[kPassTablesMaxLog2 + 1] = {};  // in floats, by log2 q
};

// ---- scalar butterflies ----------------------------------------------------------------------

inline cf32 add(cf32 a, cf32 b) { return {a.re + b.re, a.im + b.im}; }
inline cf32 sub(cf32 a, cf32 b) { return {a.re - b.re, a.im - b.im}; }
inline cf32 mul(cf32 a, cf32 w) { return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re}; }
inline cf32 conj(cf32 a) { return {a.re, -a.im}; }
// a times -i (forward) or +i (inverse).
template <bool inv>
inline cf32 rot(cf32 a) {
    return inv ? cf32{-a.im, a.re} : cf32{a.im, -a.re};
}

template <bool inv>
inline cf32 twiddle(const Plan& p, std::uint32_t k) {
    const cf32 w = p.tw[k * p.tw_step];
    return inv ? conj(w) : w;
}

// One radix-4 butterfly at a, a+q, a+2q, a+3q with twiddles w1 = W^j, w2 = W^2j, w3 = W^3j.
template <bool inv>
inline void radix4(cf32* a, std::uint32_t q, cf32 w1, cf32 w2, cf32 w3) {
    const cf32 a0 = a[0], a1 = a[q], a2 = a[2 * q], a3 = a[3 * q];
    const cf32 t0 = add(a0, a2), t1 = sub(a0, a2), t2 = add(a1, a3), t3 = rot<inv>(sub(a1, a3));
    a[0] = add(t0, t2);
    a[q] = mul(sub(t0, t2), w2);
    a[2 * q] = mul(add(t1, t3), w1);
    a[3 * q] = mul(sub(t1, t3), w3);
}

template <bool inv>
void radix4_pass_scalar(const Plan& p, std::uint32_t q) {
    const std::uint32_t step = p.n / (4 * q);
    for (std::uint32_t j = 0; j < q; ++j) {
        const cf32 w1 = twiddle<inv>(p, j * step), w2 = twiddle<inv>(p, 2 * j * step),
                   w3 = twiddle<inv>(p, 3 * j * step);
        for (std::uint32_t g = 0; g < p.n; g += 4 * q) radix4<inv>(p.x + g + j, q, w1, w2, w3);
    }
}

// The last radix-4 pass (q = 1): every twiddle is 1.
template <bool inv>
void radix4_last(const Plan& p) {
    for (std::uint32_t g = 0; g < p.n; g += 4) {
        cf32* a = p.x + g;
        const cf32 t0 = add(a[0], a[2]), t1 = sub(a[0], a[2]), t2 = add(a[1], a[3]),
                   t3 = rot<inv>(sub(a[1], a[3]));
        a[0] = add(t0, t2);
        a[1] = sub(t0, t2);
        a[2] = add(t1, t3);
        a[3] = sub(t1, t3);
    }
}

// The first pass of a transform with an odd stage count: radix 2 over the whole array.
template <bool inv>
void radix2_first(const Plan& p) {
    const std::uint32_t half = p.n / 2;
    for (std::uint32_t j = 0; j < half; ++j) {
        const cf32 a = p.x[j], b = p.x[j + half];
        p.x[j] = add(a, b);
        p.x[j + half] = mul(sub(a, b), twiddle<inv>(p, j));
    }
}

void reorder(const Plan& p) {
    for (std::uint32_t i = 1; i + 1 < p.n; ++i) {
        const auto j = static_cast<std::uint32_t>(p.bitrev[i] >> p.br_shift);
        if (i < j) std::swap(p.x[i], p.x[j]);
    }
}

// ---- SSE2: two butterflies per register ------------------------------------------------------
#if SOUNDRY_DSP_X86

// Products of (re, im) pairs by twiddle pairs, rounded as the scalar mul: re*wr - im*wi and
// re*wi + im*wr.
inline __m128 mul2(__m128 a, __m128 w) {
    const __m128 wr = _mm_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 wi = _mm_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 sw = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));  // (im, re)
    const __m128 sign = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
    return _mm_add_ps(_mm_mul_ps(a, wr), _mm_xor_ps(_mm_mul_ps(sw, wi), sign));
}

inline __m128 conj2(__m128 a) {
    return _mm_xor_ps(a, _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0)));
}

template <bool inv>
inline __m128 rot2(__m128 a) {
    const __m128 sw = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));  // (im, re)
    // forward: (im, -re); inverse: (-im, re)
    const __m128 sign = inv ? _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN))
                            : _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
    return _mm_xor_ps(sw, sign);
}

// Twiddles k and k + stride of the plan's table (conjugated for the inverse).
inline __m128 load_pair(const cf32* a, const cf32* b) {
    __m128 v = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(a)));
    return _mm_loadh_pi(v, reinterpret_cast<const __m64*>(b));
}

template <bool inv>
inline __m128 twiddle2(const Plan& p, std::uint32_t k, std::uint32_t stride) {
    const cf32* t = p.tw + k * p.tw_step;
    const __m128 v = load_pair(t, t + stride * p.tw_step);
    return inv ? conj2(v) : v;
}

template <bool inv>
void radix4_pass_sse2(const Plan& p, std::uint32_t q) {
    const std::uint32_t step = p.n / (4 * q);
    float* x = reinterpret_cast<float*>(p.x);
    for (std::uint32_t j = 0; j < q; j += 2) {
        const __m128 w1 = twiddle2<inv>(p, j * step, step);
        const __m128 w2 = twiddle2<inv>(p, 2 * j * step, 2 * step);
        const __m128 w3 = twiddle2<inv>(p, 3 * j * step, 3 * step);
        for (std::uint32_t g = 0; g < p.n; g += 4 * q) {
            float* a = x + 2 * (g + j);
            const __m128 a0 = _mm_loadu_ps(a), a1 = _mm_loadu_ps(a + 2 * q),
                         a2 = _mm_loadu_ps(a + 4 * q), a3 = _mm_loadu_ps(a + 6 * q);
            const __m128 t0 = _mm_add_ps(a0, a2), t1 = _mm_sub_ps(a0, a2), t2 = _mm_add_ps(a1, a3),
                         t3 = rot2<inv>(_mm_sub_ps(a1, a3));
            _mm_storeu_ps(a, _mm_add_ps(t0, t2));
            _mm_storeu_ps(a + 2 * q, mul2(_mm_sub_ps(t0, t2), w2));
            _mm_storeu_ps(a + 4 * q, mul2(_mm_add_ps(t1, t3), w1));
            _mm_storeu_ps(a + 6 * q, mul2(_mm_sub_ps(t1, t3), w3));
        }
    }
}

template <bool inv>
void radix2_first_sse2(const Plan& p) {
    const std::uint32_t half = p.n / 2;
    float* x = reinterpret_cast<float*>(p.x);
    for (std::uint32_t j = 0; j < half; j += 2) {
        const __m128 a = _mm_loadu_ps(x + 2 * j), b = _mm_loadu_ps(x + 2 * (j + half));
        _mm_storeu_ps(x + 2 * j, _mm_add_ps(a, b));
        _mm_storeu_ps(x + 2 * (j + half), mul2(_mm_sub_ps(a, b), twiddle2<inv>(p, j, 1)));
    }
}

// The last radix-4 pass (q = 1), each group of four entries in one pair of registers, its
// results stored straight at their bit-reversed places in out (which must not be x).
template <bool inv>
void radix4_last_reorder_sse2(const Plan& p, cf32* out) {
    const float* x = reinterpret_cast<const float*>(p.x);
    float* o = reinterpret_cast<float*>(out);
    for (std::uint32_t g = 0; g < p.n; g += 4) {
        const __m128 lo = _mm_loadu_ps(x + 2 * g), hi = _mm_loadu_ps(x + 2 * g + 4);
        const __m128 s = _mm_add_ps(lo, hi);              // (t0, t2)
        const __m128 d = _mm_sub_ps(lo, hi);              // (t1, a1 - a3)
        const __m128 a = _mm_movelh_ps(s, d);             // (t0, t1)
        const __m128 b = _mm_movehl_ps(rot2<inv>(d), s);  // (t2, t3)
        const __m128 sum = _mm_add_ps(a, b);              // (y0, y2)
        const __m128 dif = _mm_sub_ps(a, b);              // (y1, y3)
        const std::int32_t* r = p.bitrev + g;
        _mm_storel_pi(reinterpret_cast<__m64*>(o + 2 * (r[0] >> p.br_shift)), sum);
        _mm_storel_pi(reinterpret_cast<__m64*>(o + 2 * (r[1] >> p.br_shift)), dif);
        _mm_storeh_pi(reinterpret_cast<__m64*>(o + 2 * (r[2] >> p.br_shift)), sum);
        _mm_storeh_pi(reinterpret_cast<__m64*>(o + 2 * (r[3] >> p.br_shift)), dif);
    }
}

// The last radix-2 pass (pairs of neighbours, twiddle 1), stored at the bit-reversed places.
void radix2_last_reorder_sse2(const Plan& p, cf32* out) {
    const float* x = reinterpret_cast<const float*>(p.x);
    float* o = reinterpret_cast<float*>(out);
    for (std::uint32_t g = 0; g < p.n; g += 2) {
        const __m128 v = _mm_loadu_ps(x + 2 * g);
        const __m128 sw = _mm_movehl_ps(v, v);
        const std::int32_t* r = p.bitrev + g;
        _mm_storel_pi(reinterpret_cast<__m64*>(o + 2 * (r[0] >> p.br_shift)), _mm_add_ps(v, sw));
        _mm_storel_pi(reinterpret_cast<__m64*>(o + 2 * (r[1] >> p.br_shift)), _mm_sub_ps(v, sw));
    }
}

// The split and merge steps of the real-input transforms, bins k, k + 1 against their mirrors
// h - k, h - k - 1, with the scalar steps' arithmetic.
inline __m128 swap_pairs(__m128 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 3, 2)); }

// Returns the first k the scalar loop still has to do.
template <bool inv>
std::uint32_t split_sse2(const cf32* src, cf32* z, const cf32* tw, std::uint32_t h,
                         std::uint32_t k) {
    const float* g = reinterpret_cast<const float*>(src);
    float* f = reinterpret_cast<float*>(z);
    const float* w = reinterpret_cast<const float*>(tw);
    const __m128 half = _mm_set1_ps(0.5f);
    for (; k + 2 <= h / 2; k += 2) {
        const __m128 a = _mm_loadu_ps(g + 2 * k);
        const __m128 b = swap_pairs(_mm_loadu_ps(g + 2 * (h - k - 1)));
        const __m128 sk = _mm_add_ps(a, conj2(b)), dk = _mm_sub_ps(a, conj2(b));
        const __m128 sb = _mm_add_ps(b, conj2(a)), db = _mm_sub_ps(b, conj2(a));
        __m128 wk = _mm_loadu_ps(w + 2 * k);
        __m128 wb = swap_pairs(_mm_loadu_ps(w + 2 * (h - k - 1)));
        if (inv) {
            wk = conj2(wk);
            wb = conj2(wb);
        }
        const __m128 pk = rot2<true>(mul2(dk, wk)), pb = rot2<true>(mul2(db, wb));
        if (inv) {
            _mm_storeu_ps(f + 2 * k, _mm_add_ps(sk, pk));
            _mm_storeu_ps(f + 2 * (h - k - 1), swap_pairs(_mm_add_ps(sb, pb)));
        } else {
            _mm_storeu_ps(f + 2 * k, _mm_mul_ps(half, _mm_sub_ps(sk, pk)));
            _mm_storeu_ps(f + 2 * (h - k - 1), swap_pairs(_mm_mul_ps(half, _mm_sub_ps(sb, pb))));
        }
    }
    return k;
}

// ---- AVX2: four butterflies per register -----------------------------------------------------

SOUNDRY_DSP_AVX2 inline __m256 mul4(__m256 a, __m256 w) {
    const __m256 wr = _mm256_shuffle_ps(w, w, _MM_SHUFFLE(2, 2, 0, 0));
    const __m256 wi = _mm256_shuffle_ps(w, w, _MM_SHUFFLE(3, 3, 1, 1));
    const __m256 sw = _mm256_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 sign = _mm256_castsi256_ps(
        _mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
    return _mm256_add_ps(_mm256_mul_ps(a, wr), _mm256_xor_ps(_mm256_mul_ps(sw, wi), sign));
}

template <bool inv>
SOUNDRY_DSP_AVX2 inline __m256 rot4(__m256 a) {
    const __m256 sw = _mm256_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 sign = inv ? _mm256_castsi256_ps(_mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0,
                                                                   INT32_MIN, 0, INT32_MIN))
                            : _mm256_castsi256_ps(_mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0,
                                                                   INT32_MIN, 0, INT32_MIN, 0));
    return _mm256_xor_ps(sw, sign);
}

// Twiddles k, k + stride, k + 2 stride and k + 3 stride of the plan's table (conjugated for the
// inverse); neighbouring and every-second entries of the table come from whole-register loads.
template <bool inv>
SOUNDRY_DSP_AVX2 inline __m256 twiddle4(const Plan& p, std::uint32_t k, std::uint32_t stride) {
    const std::uint32_t d = stride * p.tw_step;
    const cf32* t = p.tw + k * p.tw_step;
    __m256 v;
    if (d == 1) {
        v = _mm256_loadu_ps(reinterpret_cast<const float*>(t));
    } else if (d == 2) {
        const __m256d lo = _mm256_castps_pd(_mm256_loadu_ps(reinterpret_cast<const float*>(t)));
        const __m256d hi = _mm256_castps_pd(_mm256_loadu_ps(reinterpret_cast<const float*>(t + 4)));
        // (t0, t4, t2, t6) in 64-bit places, then in order.
        v = _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_unpacklo_pd(lo, hi), _MM_SHUFFLE(3, 1, 2, 0)));
    } else {
        v = _mm256_set_m128(load_pair(t + 2 * d, t + 3 * d), load_pair(t, t + d));
    }
    if (!inv) return v;
    return _mm256_xor_ps(v, _mm256_castsi256_ps(_mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0,
                                                                 INT32_MIN, 0, INT32_MIN, 0)));
}

// The sums of one radix-4 butterfly of four points a register at a, a + q, a + 2q, a + 3q: the
// first output is stored, the other three are returned for their twiddles.
struct Radix4Sums {
    __m256 by_w1, by_w2, by_w3;
};

template <bool inv>
SOUNDRY_DSP_AVX2 inline Radix4Sums radix4_sums_avx2(float* a, std::uint32_t q) {
    const __m256 a0 = _mm256_loadu_ps(a), a1 = _mm256_loadu_ps(a + 2 * q),
                 a2 = _mm256_loadu_ps(a + 4 * q), a3 = _mm256_loadu_ps(a + 6 * q);
    const __m256 t0 = _mm256_add_ps(a0, a2), t1 = _mm256_sub_ps(a0, a2), t2 = _mm256_add_ps(a1, a3),
                 t3 = rot4<inv>(_mm256_sub_ps(a1, a3));
    _mm256_storeu_ps(a, _mm256_add_ps(t0, t2));
    return {_mm256_add_ps(t1, t3), _mm256_sub_ps(t0, t2), _mm256_sub_ps(t1, t3)};
}

template <bool inv>
SOUNDRY_DSP_AVX2 void radix4_pass_avx2(const Plan& p, std::uint32_t q) {
    const std::uint32_t step = p.n / (4 * q);
    float* x = reinterpret_cast<float*>(p.x);
    for (std::uint32_t j = 0; j < q; j += 4) {
        const __m256 w1 = twiddle4<inv>(p, j * step, step);
        const __m256 w2 = twiddle4<inv>(p, 2 * j * step, 2 * step);
        const __m256 w3 = twiddle4<inv>(p, 3 * j * step, 3 * step);
        for (std::uint32_t g = 0; g < p.n; g += 4 * q) {
            float* a = x + 2 * (g + j);
            const Radix4Sums y = radix4_sums_avx2<inv>(a, q);
            _mm256_storeu_ps(a + 2 * q, mul4(y.by_w2, w2));
            _mm256_storeu_ps(a + 4 * q, mul4(y.by_w1, w1));
            _mm256_storeu_ps(a + 6 * q, mul4(y.by_w3, w3));
        }
    }
}

// The radix-4 pass with fused multiply-adds, its twiddles from the pass tables: a product by
// a twiddle is one multiply and one fused multiply-add (forward re*wr - im*wi, im*wr + re*wi;
// the inverse takes the conjugate, re*wr + im*wi, im*wr - re*wi).
template <bool inv>
SOUNDRY_DSP_AVX2_FMA inline __m256 mul4_fused(__m256 a, __m256 wr, __m256 wi) {
    const __m256 sw = _mm256_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 cross = _mm256_mul_ps(sw, wi);
    return inv ? _mm256_fmsubadd_ps(a, wr, cross) : _mm256_fmaddsub_ps(a, wr, cross);
}

template <bool inv>
SOUNDRY_DSP_AVX2_FMA void radix4_pass_fused(const Plan& p, std::uint32_t q) {
    const float* t = p.passes->values + p.passes->offset[__builtin_ctz(q)];
    float* x = reinterpret_cast<float*>(p.x);
    for (std::uint32_t j = 0; j < q; j += 4, t += 48) {
        const __m256 w1r = _mm256_load_ps(t), w1i = _mm256_load_ps(t + 8);
        const __m256 w2r = _mm256_load_ps(t + 16), w2i = _mm256_load_ps(t + 24);
        const __m256 w3r = _mm256_load_ps(t + 32), w3i = _mm256_load_ps(t + 40);
        for (std::uint32_t g = 0; g < p.n; g += 4 * q) {
            float* a = x + 2 * (g + j);
            const Radix4Sums y = radix4_sums_avx2<inv>(a, q);
            _mm256_storeu_ps(a + 2 * q, mul4_fused<inv>(y.by_w2, w2r, w2i));
            _mm256_storeu_ps(a + 4 * q, mul4_fused<inv>(y.by_w1, w1r, w1i));
            _mm256_storeu_ps(a + 6 * q, mul4_fused<inv>(y.by_w3, w3r, w3i));
        }
    }
}

// The radix-4 pass with q = 2 (groups of eight entries), two groups a register: the low halves
// hold group g, the high halves group g + 8, with the SSE2 pass's twiddles and sums.
template <bool inv>
SOUNDRY_DSP_AVX2 void radix4_pass_q2_avx2(const Plan& p) {
    const std::uint32_t step = p.n / 8;
    float* x = reinterpret_cast<float*>(p.x);
    const __m128 v1 = twiddle2<inv>(p, 0, step), v2 = twiddle2<inv>(p, 0, 2 * step),
                 v3 = twiddle2<inv>(p, 0, 3 * step);
    const __m256 w1 = _mm256_set_m128(v1, v1), w2 = _mm256_set_m128(v2, v2),
                 w3 = _mm256_set_m128(v3, v3);
    for (std::uint32_t g = 0; g < p.n; g += 16) {
        float* a = x + 2 * g;
        const __m256 l0 = _mm256_loadu_ps(a), l1 = _mm256_loadu_ps(a + 8);
        const __m256 l2 = _mm256_loadu_ps(a + 16), l3 = _mm256_loadu_ps(a + 24);
        const __m256 a0 = _mm256_permute2f128_ps(l0, l2, 0x20),
                     a1 = _mm256_permute2f128_ps(l0, l2, 0x31);
        const __m256 a2 = _mm256_permute2f128_ps(l1, l3, 0x20),
                     a3 = _mm256_permute2f128_ps(l1, l3, 0x31);
        const __m256 t0 = _mm256_add_ps(a0, a2), t1 = _mm256_sub_ps(a0, a2),
                     t2 = _mm256_add_ps(a1, a3), t3 = rot4<inv>(_mm256_sub_ps(a1, a3));
        const __m256 y0 = _mm256_add_ps(t0, t2), y1 = mul4(_mm256_sub_ps(t0, t2), w2);
        const __m256 y2 = mul4(_mm256_add_ps(t1, t3), w1), y3 = mul4(_mm256_sub_ps(t1, t3), w3);
        _mm256_storeu_ps(a, _mm256_permute2f128_ps(y0, y1, 0x20));
        _mm256_storeu_ps(a + 8, _mm256_permute2f128_ps(y2, y3, 0x20));
        _mm256_storeu_ps(a + 16, _mm256_permute2f128_ps(y0, y1, 0x31));
        _mm256_storeu_ps(a + 24, _mm256_permute2f128_ps(y2, y3, 0x31));
    }
}

template <bool inv>
SOUNDRY_DSP_AVX2 void radix2_first_avx2(const Plan& p) {
    const std::uint32_t half = p.n / 2;
    float* x = reinterpret_cast<float*>(p.x);
    for (std::uint32_t j = 0; j < half; j += 4) {
        const __m256 a = _mm256_loadu_ps(x + 2 * j), b = _mm256_loadu_ps(x + 2 * (j + half));
        _mm256_storeu_ps(x + 2 * j, _mm256_add_ps(a, b));
        _mm256_storeu_ps(x + 2 * (j + half), mul4(_mm256_sub_ps(a, b), twiddle4<inv>(p, j, 1)));
    }
}

// The split and merge steps with four bins a register (see split_sse2); returns the next k.
SOUNDRY_DSP_AVX2 inline __m256 conj4(__m256 a) {
    return _mm256_xor_ps(a, _mm256_castsi256_ps(_mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0,
                                                                 INT32_MIN, 0, INT32_MIN, 0)));
}
// The four complex values in reverse order.
SOUNDRY_DSP_AVX2 inline __m256 reverse4(__m256 a) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(a), _MM_SHUFFLE(0, 1, 2, 3)));
}

template <bool inv>
SOUNDRY_DSP_AVX2 std::uint32_t split_avx2(const cf32* src, cf32* z, const cf32* tw,
                                          std::uint32_t h) {
    const float* g = reinterpret_cast<const float*>(src);
    float* f = reinterpret_cast<float*>(z);
    const float* w = reinterpret_cast<const float*>(tw);
    const __m256 half = _mm256_set1_ps(0.5f);
    std::uint32_t k = 1;
    for (; k + 4 <= h / 2; k += 4) {
        const __m256 a = _mm256_loadu_ps(g + 2 * k);
        const __m256 b = reverse4(_mm256_loadu_ps(g + 2 * (h - k - 3)));
        const __m256 sk = _mm256_add_ps(a, conj4(b)), dk = _mm256_sub_ps(a, conj4(b));
        const __m256 sb = _mm256_add_ps(b, conj4(a)), db = _mm256_sub_ps(b, conj4(a));
        __m256 wk = _mm256_loadu_ps(w + 2 * k);
        __m256 wb = reverse4(_mm256_loadu_ps(w + 2 * (h - k - 3)));
        if (inv) {
            wk = conj4(wk);
            wb = conj4(wb);
        }
        const __m256 pk = rot4<true>(mul4(dk, wk)), pb = rot4<true>(mul4(db, wb));
        if (inv) {
            _mm256_storeu_ps(f + 2 * k, _mm256_add_ps(sk, pk));
            _mm256_storeu_ps(f + 2 * (h - k - 3), reverse4(_mm256_add_ps(sb, pb)));
        } else {
            _mm256_storeu_ps(f + 2 * k, _mm256_mul_ps(half, _mm256_sub_ps(sk, pk)));
            _mm256_storeu_ps(f + 2 * (h - k - 3),
                             reverse4(_mm256_mul_ps(half, _mm256_sub_ps(sb, pb))));
        }
    }
    return k;
}

// The last pass with its reorder, four groups at once: groups g, g + n/2, g + n/4 and g + 3n/4
// (g < n/4) have bit-reversed places B, B + 1, B + 2 and B + 3, so after a transpose every
// output of the four is one whole-register store. The butterflies are the SSE2 ones.
template <bool inv>
SOUNDRY_DSP_AVX2 void radix4_last_reorder_avx2(const Plan& p, cf32* out) {
    const float* x = reinterpret_cast<const float*>(p.x);
    float* o = reinterpret_cast<float*>(out);
    const std::uint32_t quarter = p.n / 4;
    for (std::uint32_t g = 0; g < quarter; g += 4) {
        const __m256d a = _mm256_castps_pd(_mm256_loadu_ps(x + 2 * g));
        const __m256d b = _mm256_castps_pd(_mm256_loadu_ps(x + 2 * (g + 2 * quarter)));
        const __m256d c = _mm256_castps_pd(_mm256_loadu_ps(x + 2 * (g + quarter)));
        const __m256d d = _mm256_castps_pd(_mm256_loadu_ps(x + 2 * (g + 3 * quarter)));
        const __m256d ab0 = _mm256_unpacklo_pd(a, b), ab1 = _mm256_unpackhi_pd(a, b);
        const __m256d cd0 = _mm256_unpacklo_pd(c, d), cd1 = _mm256_unpackhi_pd(c, d);
        // Entry r of the four groups side by side.
        const __m256 e0 = _mm256_castpd_ps(_mm256_permute2f128_pd(ab0, cd0, 0x20));
        const __m256 e1 = _mm256_castpd_ps(_mm256_permute2f128_pd(ab1, cd1, 0x20));
        const __m256 e2 = _mm256_castpd_ps(_mm256_permute2f128_pd(ab0, cd0, 0x31));
        const __m256 e3 = _mm256_castpd_ps(_mm256_permute2f128_pd(ab1, cd1, 0x31));
        const __m256 t0 = _mm256_add_ps(e0, e2), t1 = _mm256_sub_ps(e0, e2);
        const __m256 t2 = _mm256_add_ps(e1, e3), t3 = rot4<inv>(_mm256_sub_ps(e1, e3));
        const std::uint32_t base = static_cast<std::uint32_t>(p.bitrev[g] >> p.br_shift);
        _mm256_storeu_ps(o + 2 * base, _mm256_add_ps(t0, t2));
        _mm256_storeu_ps(o + 2 * (base + 2 * quarter), _mm256_sub_ps(t0, t2));
        _mm256_storeu_ps(o + 2 * (base + quarter), _mm256_add_ps(t1, t3));
        _mm256_storeu_ps(o + 2 * (base + 3 * quarter), _mm256_sub_ps(t1, t3));
    }
}

// The last radix-2 pass with its reorder, four pairs at once in the same way.
SOUNDRY_DSP_AVX2 void radix2_last_reorder_avx2(const Plan& p, cf32* out) {
    const float* x = reinterpret_cast<const float*>(p.x);
    float* o = reinterpret_cast<float*>(out);
    const std::uint32_t quarter = p.n / 4;
    for (std::uint32_t g = 0; g < quarter; g += 2) {
        const __m256d a = _mm256_castps_pd(
            _mm256_set_m128(_mm_loadu_ps(x + 2 * (g + 2 * quarter)), _mm_loadu_ps(x + 2 * g)));
        const __m256d b = _mm256_castps_pd(_mm256_set_m128(_mm_loadu_ps(x + 2 * (g + 3 * quarter)),
                                                           _mm_loadu_ps(x + 2 * (g + quarter))));
        const __m256 e0 = _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), _MM_SHUFFLE(3, 1, 2, 0)));
        const __m256 e1 = _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), _MM_SHUFFLE(3, 1, 2, 0)));
        const std::uint32_t base = static_cast<std::uint32_t>(p.bitrev[g] >> p.br_shift);
        _mm256_storeu_ps(o + 2 * base, _mm256_add_ps(e0, e1));
        _mm256_storeu_ps(o + 2 * (base + 2 * quarter), _mm256_sub_ps(e0, e1));
    }
}

#endif

// ---- the transform ----------------------------------------------------------------------------

// Transforms up to this size run their last pass into a scratch buffer on the stack, at the
// bit-reversed places, and copy it back: cheaper than the in-place swaps of the reorder.
constexpr std::uint32_t kScratchMax = 2048;

// Leaves the transform of p.x in out: p.x itself, or a buffer of p.n entries apart from it (then
// p.x is left holding the passes' intermediate values).
template <bool inv>
void run(const Plan& p, FftIsa isa, cf32* out) {
    std::uint32_t len = p.n;  // length of the groups of the next pass
    std::int32_t left = p.stages;
#if SOUNDRY_DSP_X86
    const bool fused_last = isa != FftIsa::scalar && p.n >= 4 && p.n <= kScratchMax;
    // With an odd stage count and the fused last pass, the radix-2 pass comes last.
    const bool radix2_last = fused_last && (left & 1);
#else
    constexpr bool fused_last = false;
    constexpr bool radix2_last = false;
#endif
    if ((left & 1) && !radix2_last) {
#if SOUNDRY_DSP_X86
        if (isa == FftIsa::avx2 && p.n >= 8)
            radix2_first_avx2<inv>(p);
        else if (isa != FftIsa::scalar && p.n >= 4)
            radix2_first_sse2<inv>(p);
        else
#endif
            radix2_first<inv>(p);
        len >>= 1;
        --left;
    }
    // Radix-4 passes down to the last one (radix 4, or radix 2 when it comes last).
    const std::int32_t last = radix2_last ? 1 : 2;
    for (; left > last; left -= 2, len >>= 2) {
        const std::uint32_t q = len / 4;
#if SOUNDRY_DSP_X86
        if (isa == FftIsa::avx2 && q >= 4 && p.passes)
            radix4_pass_fused<inv>(p, q);
        else if (isa == FftIsa::avx2 && q >= 4)
            radix4_pass_avx2<inv>(p, q);
        else if (isa == FftIsa::avx2 && q == 2 && p.n >= 16)
            radix4_pass_q2_avx2<inv>(p);
        else if (isa != FftIsa::scalar && q >= 2)
            radix4_pass_sse2<inv>(p, q);
        else
#endif
            radix4_pass_scalar<inv>(p, q);
    }
#if SOUNDRY_DSP_X86
    if (fused_last) {
        alignas(32) cf32 scratch[kScratchMax];
        cf32* const to = out == p.x ? scratch : out;
        const bool wide = isa == FftIsa::avx2 && p.n >= 16;
        if (radix2_last && wide)
            radix2_last_reorder_avx2(p, to);
        else if (radix2_last)
            radix2_last_reorder_sse2(p, to);
        else if (wide)
            radix4_last_reorder_avx2<inv>(p, to);
        else
            radix4_last_reorder_sse2<inv>(p, to);
        if (to != out) std::memcpy(out, to, sizeof(cf32) * p.n);
        return;
    }
#endif
    if (left == 2) radix4_last<inv>(p);
    reorder(p);
    if (out != p.x) std::memcpy(out, p.x, sizeof(cf32) * p.n);
}

// ---- pass tables ------------------------------------------------------------------------------

// Made once per transform size and twiddle step (under the lock, by fft_init) and kept for the
// life of the process; transforms only read the published pointer.
std::atomic<const PassTables*> pass_cache[2][kPassTablesMaxLog2 + 1];
std::mutex pass_cache_lock;

bool has_fused_multiply_add() {
#if SOUNDRY_DSP_X86
    static const bool fused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return fused;
#else
    return false;
#endif
}

// The tables of a transform of n points whose twiddle k is table[k * step].
const PassTables* make_pass_tables(std::uint32_t n, const cf32* table, std::uint32_t step) {
    auto* t = new PassTables;
    std::size_t total = 0;
    for (std::uint32_t q = 4; 4 * q <= n; q *= 2) {
        t->offset[__builtin_ctz(q)] = static_cast<std::uint32_t>(total);
        total += 12 * static_cast<std::size_t>(q);  // six registers of eight floats per four j
    }
    t->values = new (std::align_val_t{32}) float[total > 0 ? total : 1];
    for (std::uint32_t q = 4; 4 * q <= n; q *= 2) {
        const std::uint32_t stride = n / (4 * q);
        float* v = t->values + t->offset[__builtin_ctz(q)];
        for (std::uint32_t j = 0; j < q; j += 4, v += 48) {
            for (std::uint32_t m = 1; m <= 3; ++m) {
                for (std::uint32_t l = 0; l < 4; ++l) {
                    const cf32 w = table[m * (j + l) * stride * step];
                    v[16 * (m - 1) + 2 * l] = v[16 * (m - 1) + 2 * l + 1] = w.re;
                    v[16 * (m - 1) + 8 + 2 * l] = v[16 * (m - 1) + 8 + 2 * l + 1] = w.im;
                }
            }
        }
    }
    return t;
}

std::int32_t log2_of(std::uint32_t n) { return n ? __builtin_ctz(n) : 0; }

// The tables of the n-point transform (step 1) and of the half-size one inside the real-input
// transforms (step 2), from the twiddles fft_init has just made.
void prepare_pass_tables(const fft_context& ctx) {
    if (!has_fused_multiply_add() || ctx.n < 16) return;
    const std::lock_guard<std::mutex> lock(pass_cache_lock);
    for (std::uint32_t step = 1; step <= 2; ++step) {
        const std::uint32_t n = ctx.n / step;
        const std::int32_t l = log2_of(n);
        if (n < 16 || l > kPassTablesMaxLog2) continue;
        if (pass_cache[step - 1][l].load(std::memory_order_relaxed) == nullptr)
            pass_cache[step - 1][l].store(make_pass_tables(n, ctx.twiddle, step),
                                          std::memory_order_release);
    }
}

const PassTables* pass_tables(std::uint32_t n, std::uint32_t step) {
    const std::int32_t l = log2_of(n);
    if (l > kPassTablesMaxLog2) return nullptr;
    return pass_cache[step - 1][l].load(std::memory_order_acquire);
}

Plan full_plan(const fft_context& ctx) {
    return Plan{ctx.data, ctx.n, ctx.stages, ctx.twiddle, 1, ctx.bitrev, 0, pass_tables(ctx.n, 1)};
}

// The half-size complex transform inside the real-input transforms of n points.
Plan half_plan(const fft_context& ctx) {
    return Plan{ctx.data,   ctx.n / 2, ctx.stages - 1,           ctx.twiddle, 2,
                ctx.bitrev, 1,         pass_tables(ctx.n / 2, 2)};
}

FftIsa detect_isa() {
#if SOUNDRY_DSP_X86
    return __builtin_cpu_supports("avx2") ? FftIsa::avx2 : FftIsa::sse2;
#else
    return FftIsa::scalar;
#endif
}

}  // namespace

FftIsa fft_best_isa() {
    static const FftIsa best = detect_isa();
    return best;
}

bool fft_isa_supported(FftIsa isa) {
    switch (isa) {
        case FftIsa::scalar:
            return true;
#if SOUNDRY_DSP_X86
        case FftIsa::sse2:
            return true;
        case FftIsa::avx2:
            return __builtin_cpu_supports("avx2");
#endif
        default:
            return false;
    }
}

void fft_bind(fft_context& ctx, std::int32_t* bitrev, cf32* twiddle, cf32* data) {
    ctx.bitrev = bitrev;
    ctx.twiddle = twiddle;
    ctx.data = data;
}

cf32* fft_make_twiddles(std::uint32_t n, cf32* table) {
    double x = 0.0;
    const double step = -6.283185307179586 / n;
    for (std::uint32_t k = 0; k < n; ++k) {
        table[k] = {static_cast<float>(std::cos(x)), static_cast<float>(std::sin(x))};
        x += step;
    }
    return table;
}

void fft_count_stages(std::uint32_t n, std::int32_t& stages, std::int32_t& second) {
    second = 0;
    stages = 0;
    if (n == 0 || (n & 1u)) return;
    while (n > 1 && (n & 1u) == 0) {
        n >>= 1;
        ++stages;
    }
}

void fft_make_bitrev(std::uint32_t n, std::int32_t* table) {
    std::int32_t stages = 0;
    std::int32_t unused = 0;
    fft_count_stages(n, stages, unused);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t r = 0;
        for (std::int32_t b = 0; b < stages; ++b) r |= ((i >> b) & 1u) << (stages - 1 - b);
        table[i] = static_cast<std::int32_t>(r);
    }
}

int fft_init(fft_context& ctx, std::int32_t n) {
    const std::uint64_t size = static_cast<std::uint64_t>(std::llabs(static_cast<long long>(n)));
    ctx.n = 0;
    ctx.stages = 0;
    if (!is_power_of_two(size) || size > (1u << 30) || ctx.data == nullptr ||
        ctx.twiddle == nullptr || ctx.bitrev == nullptr) {
        return 1;
    }
    const auto un = static_cast<std::uint32_t>(size);
    fft_make_twiddles(un, ctx.twiddle);
    std::int32_t unused = 0;
    fft_count_stages(un, ctx.stages, unused);
    fft_make_bitrev(un, ctx.bitrev);
    ctx.n = un;
    prepare_pass_tables(ctx);
    return 0;
}

int fft_forward(const fft_context& ctx, FftIsa isa) {
    if (ctx.n == 0) return 1;
    run<false>(full_plan(ctx), isa, ctx.data);
    return 0;
}

int fft_inverse(const fft_context& ctx, FftIsa isa) {
    if (ctx.n == 0) return 1;
    run<true>(full_plan(ctx), isa, ctx.data);
    return 0;
}

int fft_forward_to(const fft_context& ctx, cf32* out, FftIsa isa) {
    if (ctx.n == 0) return 1;
    run<false>(full_plan(ctx), isa, out);
    return 0;
}

int fft_inverse_to(const fft_context& ctx, cf32* out, FftIsa isa) {
    if (ctx.n == 0) return 1;
    run<true>(full_plan(ctx), isa, out);
    return 0;
}

int fft_forward(const fft_context& ctx) { return fft_forward(ctx, fft_best_isa()); }
int fft_inverse(const fft_context& ctx) { return fft_inverse(ctx, fft_best_isa()); }
int fft_forward_to(const fft_context& ctx, cf32* out) {
    return fft_forward_to(ctx, out, fft_best_isa());
}
int fft_inverse_to(const fft_context& ctx, cf32* out) {
    return fft_inverse_to(ctx, out, fft_best_isa());
}

// Z = FFT(n/2) of the packed samples; with Zc = conj Z[n/2 - k]:
// X[k] = ((Z[k] + Zc) - i W^k (Z[k] - Zc)) / 2, W = e^(-2 pi i / n).
// The half-size transform lands in a buffer on the stack when it fits, and the split step
// takes it from there into the data: no copy back between the two.
int fft_real_forward(const fft_context& ctx, FftIsa isa) {
    if (ctx.n < 4) return 1;
    cf32* z = ctx.data;
    const std::uint32_t h = ctx.n / 2;
    alignas(32) cf32 scratch[kScratchMax];
    cf32* const src = h <= kScratchMax ? scratch : z;
    run<false>(half_plan(ctx), isa, src);
    const cf32 z0 = src[0];
    z[0] = {z0.re + z0.im, 0.0f};
    z[h] = {z0.re - z0.im, 0.0f};
    std::uint32_t k = 1;
#if SOUNDRY_DSP_X86
    if (isa == FftIsa::avx2) k = split_avx2<false>(src, z, ctx.twiddle, h);
    if (isa != FftIsa::scalar) k = split_sse2<false>(src, z, ctx.twiddle, h, k);
#endif
    for (; k <= h / 2; ++k) {
        const cf32 a = src[k], b = src[h - k];
        // bin k and bin h - k from the same pair
        const cf32 sk = add(a, conj(b)), dk = sub(a, conj(b));
        const cf32 sb = add(b, conj(a)), db = sub(b, conj(a));
        const cf32 xk = sub(sk, rot<true>(mul(dk, ctx.twiddle[k])));
        const cf32 xb = sub(sb, rot<true>(mul(db, ctx.twiddle[h - k])));
        z[k] = {0.5f * xk.re, 0.5f * xk.im};
        z[h - k] = {0.5f * xb.re, 0.5f * xb.im};
    }
    return 0;
}

// Z[k] = (X[k] + Xc) + i W^-k (X[k] - Xc), Xc = conj X[n/2 - k], then the unscaled inverse of
// n/2 points gives the samples packed in pairs.
// The merge step writes into a buffer on the stack when it fits, and the half-size transform
// runs there and leaves its result in the data.
int fft_real_inverse(const fft_context& ctx, FftIsa isa) {
    if (ctx.n < 4) return 1;
    cf32* z = ctx.data;
    const std::uint32_t h = ctx.n / 2;
    alignas(32) cf32 scratch[kScratchMax];
    cf32* const dst = h <= kScratchMax ? scratch : z;
    const float r0 = z[0].re, rh = z[h].re;
    dst[0] = {r0 + rh, r0 - rh};
    std::uint32_t k = 1;
#if SOUNDRY_DSP_X86
    if (isa == FftIsa::avx2) k = split_avx2<true>(z, dst, ctx.twiddle, h);
    if (isa != FftIsa::scalar) k = split_sse2<true>(z, dst, ctx.twiddle, h, k);
#endif
    for (; k <= h / 2; ++k) {
        const cf32 a = z[k], b = z[h - k];
        const cf32 sk = add(a, conj(b)), dk = sub(a, conj(b));
        const cf32 sb = add(b, conj(a)), db = sub(b, conj(a));
        dst[k] = add(sk, rot<true>(mul(dk, conj(ctx.twiddle[k]))));
        dst[h - k] = add(sb, rot<true>(mul(db, conj(ctx.twiddle[h - k]))));
    }
    Plan p = half_plan(ctx);
    p.x = dst;
    run<true>(p, isa, z);
    return 0;
}

int fft_real_forward(const fft_context& ctx) { return fft_real_forward(ctx, fft_best_isa()); }
int fft_real_inverse(const fft_context& ctx) { return fft_real_inverse(ctx, fft_best_isa()); }

}  // namespace soundry::dsp
