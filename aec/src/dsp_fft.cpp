// Fast Fourier transforms of the echo canceller: their tables, the radix-4 stages (SSE2 and
// AVX2), the whole transforms in the split layout (AVX2) and the real transforms (see dsp.h).
#include "dsp.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "dsp_isa.h"

namespace aec {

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
// Whole transforms in the split layout (AVX2).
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

}  // namespace aec
