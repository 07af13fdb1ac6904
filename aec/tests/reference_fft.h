// The scalar FFT of the canceller before its vector stages: the reference that the tests
// compare the library's transforms with. Not part of the library. It reads the library's own
// tables.
#pragma once

#include "dsp.h"

namespace aec::reference {

// Rounds up when n is not a power of two and gives 0 for n of 1 or less; log2i(512) is 9.
inline int log2i(int n) {
    int l = 0;
    while ((1 << l) < n) ++l;
    return l;
}

// Decimation in frequency over n interleaved complex points: radix-4 passes rework x in place,
// then a last stage of radix 2 or 4 writes y in natural order. x is destroyed, and y must not
// overlap it because y is filled while x is still being read. offset and nmax place a block inside
// a larger transform of nmax points.
template <bool Inverse>
inline void cfftCore(int n, float* x, const float* w, float* y, const unsigned char* brev, int radix, int offset,
              int nmax) {
    int tw = 0;
    // s is the sub-transform size in complex points: 512, 128, 32, 8 for n = 512 with radix 2, and
    // 256, 64, 16 for n = 256 with radix 4.
    for (int s = n; s > radix; s >>= 2) {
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
                // The second output goes to the half-way slot and the third to the quarter slot.
                // This swap leaves the results in bit-reversed order, not base-4 digit order, so
                // one table serves both radices. The forward transform multiplies by the conjugate
                // twiddle.
                p[l1] = x1r * co1 + x1i * si1;
                p[l1 + 1] = x1i * co1 - x1r * si1;
                p[h2] = x2r * co2 + x2i * si2;
                p[h2 + 1] = x2i * co2 - x2r * si2;
                p[l2] = x3r * co3 + x3i * si3;
                p[l2 + 1] = x3i * co3 - x3r * si3;
            } else {
                // The inverse flips the sign of j and uses the twiddles unconjugated, so both
                // directions share one table.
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
            // After s/4 butterflies p has moved s/2 floats; skipping 3s/2 more reaches the next
            // block of 2s floats, and the twiddles start over.
            if (j == jump) {
                p += jump;
                j = 0;
            }
        }
        tw += jump;
    }
    // For nmax = 512 the shift is 4: the twelve-bit reversed index becomes an even float offset
    // below 256, the first quarter of y.
    const int shift = 13 - log2i(nmax);
    // Only the inverse scales, so a forward and an inverse transform together return the input at
    // its own level.
    const float scale = Inverse ? 1.0f / static_cast<float>(nmax) : 1.0f;
    for (int g = 0; g < n / 4; ++g) {
        const int j = offset / 4 + g;
        const int k = ((brev[j & 63] << 6) + brev[(j >> 6) & 63]) >> shift;
        const float* p = x + 8 * g;
        float o0r, o0i, o1r, o1i, o2r, o2i, o3r, o3i;  // stored at k, k+nmax/2, k+nmax, k+3nmax/2
        // Two separate butterflies, the first giving outputs 0 and 2, the second 1 and 3. Their
        // factors are only +1 and -1, so direction makes no difference.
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

inline void cfft(int n, float* x, float* y, bool inverse) {
    // The radix-4 passes must end exactly at the last stage's size: 256 is a power of 4, while 128
    // and 512 are twice one. Another power of 4, such as 64, would step past 2 and must not be
    // passed.
    const int radix = n == 256 ? 4 : 2;
    if (inverse)
        cfftCore<true>(n, x, Dsp_twiddle(n), y, Dsp_brevTable(), radix, 0, n);
    else
        cfftCore<false>(n, x, Dsp_twiddle(n), y, Dsp_brevTable(), radix, 0, n);
}

// Dsp_rfft: N real samples (destroyed) into N/2 + 1 bins; work holds N + 2 floats.
inline void rfft(float* x, float* X, int N, float* work) {
    // Even samples serve as real parts and odd samples as imaginary parts, so one complex
    // transform of half the length is enough.
    const int M = N / 2;
    cfft(M, x, work, false);
    // The spectrum repeats after M bins. This copy of bin 0 lets the loop read Z[M - k] at k = 0,
    // which is why work needs N + 2 floats.
    work[N] = work[0];
    work[N + 1] = work[1];
    // The split table is laid out for N = 1024; N = 512 reads every second entry. N must divide
    // 1024.
    const int step = 1024 / N;
    const float* tab = Dsp_splitTable();
    const float* Z = work;
    for (int k = 0; k < M; ++k) {
        const float c = tab[2 * step * k], s = tab[2 * step * k + 1];
        const float zr = Z[2 * k], zi = Z[2 * k + 1];
        const float wr = Z[2 * (M - k)], wi = Z[2 * (M - k) + 1];
        // Separates the even and odd spectra and joins them again: Z[k] is weighted by (0.5 - c) -
        // js and the conjugate of Z[M - k] by (0.5 + c) + js.
        X[2 * k] = (0.5f - c) * zr + s * zi + (0.5f + c) * wr + s * wi;
        X[2 * k + 1] = -s * zr + (0.5f - c) * zi + s * wr - (0.5f + c) * wi;
    }
    // Bin N/2 is the even samples' sum minus the odd samples' sum, hence purely real.
    X[N] = work[0] - work[1];
    X[N + 1] = 0.0f;
}

// Dsp_rifft: N/2 + 1 bins into N samples.
inline void rifft(const float* X, float* x, int N, float* work) {
    const int M = N / 2;
    const int step = 1024 / N;
    const float* tab = Dsp_splitTable();
    for (int k = 0; k < M; ++k) {
        const float c = tab[2 * step * k], s = tab[2 * step * k + 1];
        const float xr = X[2 * k], xi = X[2 * k + 1];
        const float hr = X[2 * (M - k)], hi = X[2 * (M - k) + 1];
        // Undoes the split of rfft with the conjugate weights. At k = 0 this reads bin N/2, so X
        // must hold all N + 2 floats.
        work[2 * k] = (0.5f - c) * xr - s * xi + (0.5f + c) * hr - s * hi;
        work[2 * k + 1] = (0.5f - c) * xi + s * xr - s * hr - (0.5f + c) * hi;
    }
    // The complex output already lies as even and odd samples in turn, so x needs no reordering,
    // and the 1/M scale restores the level.
    cfft(M, work, x, true);
}

}  // namespace aec::reference
