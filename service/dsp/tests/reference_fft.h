// The scalar radix-2 transform and filter bank the engines used before their vector paths: the
// reference that the tests compare the product's transforms with, and that dsp_bench times
// beside them. Not part of the product.
#pragma once

#include <cstring>
#include <utility>

#include "soundry/dsp/fft.h"
#include "soundry/dsp/filter_bank.h"

namespace soundry::dsp::reference {
namespace detail {

// One radix-2 butterfly: a <- a + b, b <- (a - b) * w.
inline void butterfly(cf32& a, cf32& b, float wr, float wi) {
    // Both differences are taken before a is overwritten, because b's result needs the old a.
    const float dr = a.re - b.re;
    const float di = a.im - b.im;
    a.re += b.re;
    a.im += b.im;
    b.re = dr * wr - di * wi;
    b.im = dr * wi + di * wr;
}

// All radix-2 decimation-in-frequency stages, then the bit-reversal reorder. conj selects the
// conjugate twiddles of the inverse transform. The last two stages, where the groups hold only
// one or two butterflies, run as flat loops over the groups.
template <bool conj>
void transform(const fft_context& ctx) {
    const std::uint32_t n = ctx.n;
    cf32* __restrict x = ctx.data;
    const cf32* __restrict w = ctx.twiddle;
    const float sign = conj ? -1.0f : 1.0f;
    std::uint32_t half = n >> 1;
    std::int32_t s = 0;
    // With n = 16 this loop runs half = 8 and 4 with steps 1 and 2. Halving the groups doubles the
    // twiddle stride, so the stages share one table. It leaves s and half set for the two blocks
    // below.
    for (; s < ctx.stages && half > 2; ++s, half >>= 1) {
        const std::uint32_t step = 1u << s;
        for (std::uint32_t g = 0; g < n; g += 2 * half) {
            cf32* __restrict a = x + g;
            cf32* __restrict b = x + g + half;
            for (std::uint32_t j = 0; j < half; ++j) {
                const cf32 t = w[j * step];
                butterfly(a[j], b[j], t.re, sign * t.im);
            }
        }
    }
    if (s < ctx.stages && half == 2) {
        const cf32 t0 = w[0];
        const cf32 t1 = w[n / 4];
        for (std::uint32_t g = 0; g < n; g += 4) {
            butterfly(x[g], x[g + 2], t0.re, sign * t0.im);
            butterfly(x[g + 1], x[g + 3], t1.re, sign * t1.im);
        }
        ++s;
        half = 1;
    }
    if (s < ctx.stages && half == 1) {
        const cf32 t0 = w[0];
        for (std::uint32_t g = 0; g < n; g += 2) butterfly(x[g], x[g + 1], t0.re, sign * t0.im);
    }
    // Indices 0 and n - 1 are their own bit reversals, so they are skipped. The test i < j swaps a
    // pair once; without it the second visit would undo the first.
    for (std::uint32_t i = 1; i + 1 < n; ++i) {
        const auto j = static_cast<std::uint32_t>(ctx.bitrev[i]);
        if (i < j) std::swap(x[i], x[j]);
    }
}

// Keeps the newest keep samples in hist. With keep = 5 and M = 2, hist[2..4] moves down to
// hist[0..2], an overlapping move, and the two new samples fill hist[3..4].
inline void push_history(float* hist, int keep, const float* in, int M) {
    if (keep <= M) {
        std::memcpy(hist, in + (M - keep), sizeof(float) * static_cast<std::size_t>(keep));
        return;
    }
    std::memmove(hist, hist + M, sizeof(float) * static_cast<std::size_t>(keep - M));
    std::memcpy(hist + (keep - M), in, sizeof(float) * static_cast<std::size_t>(M));
}

}  // namespace detail

inline void fft_forward(const fft_context& ctx) { detail::transform<false>(ctx); }
inline void fft_inverse(const fft_context& ctx) { detail::transform<true>(ctx); }

// Windows N samples, the N - M kept from earlier calls and then M new ones. With hist_b set,
// signal a fills the real parts and b the imaginary parts, so one transform serves both.
inline void analysis_run(const Analysis& a) {
    const int M = a.rec->M;
    const int N = a.rec->N;
    const int keep = N - M;
    const float* __restrict w = a.rec->window;
    cf32* __restrict z = a.fft->data;
    const bool two = a.hist_b != nullptr;

    if (two) {
        for (int t = 0; t < keep; ++t) z[t] = {w[t] * a.hist_a[t], w[t] * a.hist_b[t]};
        for (int t = 0; t < M; ++t)
            z[keep + t] = {w[keep + t] * a.in_a[t], w[keep + t] * a.in_b[t]};
        // The histories change only after z is filled, since the loops above read the old samples.
        detail::push_history(a.hist_b, keep, a.in_b, M);
    } else {
        for (int t = 0; t < keep; ++t) z[t] = {w[t] * a.hist_a[t], 0.0f};
        for (int t = 0; t < M; ++t) z[keep + t] = {w[keep + t] * a.in_a[t], 0.0f};
    }
    detail::push_history(a.hist_a, keep, a.in_a, M);
    reference::fft_forward(*a.fft);

    const int b = a.rec->fnum_base_out;
    const int c = a.rec->fnum_out;
    if (!two) {
        for (int k = 0; k < c; ++k) a.out_a[k] = {2.0f * z[b + k].re, 2.0f * z[b + k].im};
        return;
    }
    a.out_a[0] = {z[b].re, 0.0f};
    a.out_b[0] = {z[b].im, 0.0f};
    // For two real signals packed this way, p + conj(q) is twice a's bin and (p - conj(q)) / i
    // twice b's. With a base bin of 0, i = 0 would mirror to z[N], past the last bin.
    for (int i = 1; i < c; ++i) {
        const cf32 p = z[b + i];
        const cf32 q = z[N - (b + i)];
        a.out_a[i] = {p.re + q.re, p.im - q.im};
        a.out_b[i] = {p.im + q.im, q.re - p.re};
    }
}

inline void synthesis_run(const Synthesis& s) {
    const int M = s.rec->M;
    const int N = s.rec->N;
    const int half = N / 2;
    const float* __restrict v = s.rec->window;
    cf32* __restrict z = s.fft->data;

    for (int k = 0; k < half; ++k) z[k] = s.in_a[k];
    for (int k = 1; k < half; ++k) z[N - k] = {z[k].re, -z[k].im};
    if (s.in_b) {
        const cf32* __restrict bb = s.in_b;
        // Adds i times signal b's spectrum, so b comes out in the imaginary parts. Bin 0 has no
        // mirror: a nonzero imaginary part there in one input leaks into the other signal.
        for (int k = 0; k < half; ++k) z[k] = {z[k].re - bb[k].im, z[k].im + bb[k].re};
        for (int k = 1; k < half; ++k) z[N - k] = {z[N - k].re + bb[k].im, z[N - k].im + bb[k].re};
    }
    z[half] = {0.0f, 0.0f};
    reference::fft_inverse(*s.fft);

    const cf32* __restrict head = z + (N - 2 * M);
    const cf32* __restrict tail = z + (N - M);
    for (int t = 0; t < M; ++t) {
        // The overlap is stored without a window and gets the second half of v on the next call.
        // It must be read here before the new tail replaces it.
        s.out_a[t] = s.overlap_a[t] * v[M + t] + head[t].re * v[t];
        s.overlap_a[t] = tail[t].re;
    }
    if (s.out_b) {
        for (int t = 0; t < M; ++t) {
            s.out_b[t] = s.overlap_b[t] * v[M + t] + head[t].im * v[t];
            s.overlap_b[t] = tail[t].im;
        }
    }
}

}  // namespace soundry::dsp::reference
