// Peak-holding smoothing of the echo canceller (see dsp.h).
#include "dsp.h"

#include <cstdint>
#include <cstring>

#include "dsp_isa.h"
#include "simd.h"

namespace aec {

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

}  // namespace aec
