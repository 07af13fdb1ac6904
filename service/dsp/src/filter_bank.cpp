#include "soundry/dsp/filter_bank.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "band_utils.h"
#include "par_access.h"

namespace soundry::dsp {
namespace {

constexpr double kTwoPi = 6.28318530717958;

// Keeps the last N - M input samples: moves the history down by M and appends the frame.
void push_history(float* hist, int keep, const float* in, int M) {
    if (keep <= M) {
        std::memcpy(hist, in + (M - keep), sizeof(float) * static_cast<std::size_t>(keep));
        return;
    }
    std::memmove(hist, hist + M, sizeof(float) * static_cast<std::size_t>(keep - M));
    std::memcpy(hist + (keep - M), in, sizeof(float) * static_cast<std::size_t>(M));
}

// x = w * (history, frame), then the history keeps its last keep samples (push_history), in
// one sweep: each history sample is read once, for its product and for its move down by M.
// Entry t + M is still the old one when the move reaches t (it is overwritten only at t + M).
void window_and_push(float* __restrict x, const float* __restrict w, float* hist, int keep,
                     const float* __restrict in, int M) {
    if (keep <= M) {
        for (int t = 0; t < keep; ++t) x[t] = w[t] * hist[t];
        for (int t = 0; t < M; ++t) x[keep + t] = w[keep + t] * in[t];
        push_history(hist, keep, in, M);
        return;
    }
    int t = 0;
    for (; t < keep - M; ++t) {
        x[t] = w[t] * hist[t];
        hist[t] = hist[t + M];
    }
    for (; t < keep; ++t) {
        x[t] = w[t] * hist[t];
        hist[t] = in[t - (keep - M)];
    }
    for (int u = 0; u < M; ++u) x[keep + u] = w[keep + u] * in[u];
}

// The same for two signals, as the real and imaginary parts of z.
void window_and_push_two(cf32* __restrict z, const float* __restrict w, float* hist_a,
                         float* hist_b, int keep, const float* __restrict in_a,
                         const float* __restrict in_b, int M) {
    if (keep <= M) {
        for (int t = 0; t < keep; ++t) z[t] = {w[t] * hist_a[t], w[t] * hist_b[t]};
        for (int t = 0; t < M; ++t) z[keep + t] = {w[keep + t] * in_a[t], w[keep + t] * in_b[t]};
        push_history(hist_b, keep, in_b, M);
        push_history(hist_a, keep, in_a, M);
        return;
    }
    int t = 0;
    for (; t < keep - M; ++t) {
        z[t] = {w[t] * hist_a[t], w[t] * hist_b[t]};
        hist_a[t] = hist_a[t + M];
        hist_b[t] = hist_b[t + M];
    }
    for (; t < keep; ++t) {
        z[t] = {w[t] * hist_a[t], w[t] * hist_b[t]};
        hist_a[t] = in_a[t - (keep - M)];
        hist_b[t] = in_b[t - (keep - M)];
    }
    for (int u = 0; u < M; ++u) z[keep + u] = {w[keep + u] * in_a[u], w[keep + u] * in_b[u]};
}

float sqrt_raised_cosine(double phase) {
    return static_cast<float>(std::pow(0.5 - 0.5 * std::cos(phase), 0.5));
}

}  // namespace

void analysis_bind(Analysis& a, const AnalysisRecord* rec, const fft_context* fft,
                   const float* in_a, const float* in_b, cf32* out_a, cf32* out_b, float* hist_a,
                   float* hist_b) {
    a = Analysis{rec, in_a, in_b, fft, out_a, out_b, hist_a, hist_b};
}

void synthesis_bind(Synthesis& s, const SynthesisRecord* rec, const fft_context* fft,
                    const cf32* in_a, const cf32* in_b, float* out_a, float* out_b,
                    float* overlap_a, float* overlap_b) {
    s = Synthesis{rec, in_a, in_b, fft, out_a, out_b, overlap_a, overlap_b};
}

void analysis_clear(const Analysis& a) {
    const std::size_t keep = static_cast<std::size_t>(a.rec->N - a.rec->M);
    std::fill_n(a.hist_a, keep, 0.0f);
    if (a.hist_b) std::fill_n(a.hist_b, keep, 0.0f);
}

void synthesis_clear(const Synthesis& s) {
    const std::size_t M = static_cast<std::size_t>(s.rec->M);
    std::fill_n(s.overlap_a, M, 0.0f);
    if (s.overlap_b) std::fill_n(s.overlap_b, M, 0.0f);
}

void analysis_run(const Analysis& a) {
    const int M = a.rec->M;
    const int N = a.rec->N;
    const int keep = N - M;
    const float* __restrict w = a.rec->window;
    cf32* __restrict z = a.fft->data;
    const int b = a.rec->fnum_base_out;
    const int c = a.rec->fnum_out;

    if (a.hist_b == nullptr) {
        // One real signal: a real-input transform of the windowed frame, samples packed in pairs.
        float* __restrict x = reinterpret_cast<float*>(z);
        window_and_push(x, w, a.hist_a, keep, a.in_a, M);
        fft_real_forward(*a.fft);
        // Bins up to N/2 come straight from the transform, those above as mirrored conjugates.
        const int direct = std::clamp(N / 2 + 1 - b, 0, std::max(c, 0));
        const float* __restrict zf = reinterpret_cast<const float*>(z + b);
        float* __restrict of = reinterpret_cast<float*>(a.out_a);
        for (int i = 0; i < 2 * direct; ++i) of[i] = 2.0f * zf[i];
        for (int k = direct; k < c; ++k) {
            const cf32 v = z[N - (b + k)];
            a.out_a[k] = {2.0f * v.re, -2.0f * v.im};
        }
        return;
    }

    window_and_push_two(z, w, a.hist_a, a.hist_b, keep, a.in_a, a.in_b, M);
    // The spectrum lands on the stack, where the two signals' bins are taken apart.
    alignas(32) cf32 spectrum[kMaxWindow];
    const cf32* __restrict y = spectrum;
    if (a.fft->n <= static_cast<std::uint32_t>(kMaxWindow)) {
        fft_forward_to(*a.fft, spectrum);
    } else {
        fft_forward(*a.fft);
        y = z;
    }

    // Bin j of the band from bin b on: its mirror is N - b - j, which from y + b is N - 2b - j.
    split_two_real(c, N - 2 * b, y + b, a.out_a, a.out_b);
}

void synthesis_run(const Synthesis& s) {
    const int M = s.rec->M;
    const int N = s.rec->N;
    const int half = N / 2;
    const float* __restrict v = s.rec->window;
    cf32* __restrict z = s.fft->data;

    if (s.in_b == nullptr && s.out_b == nullptr) {
        // One signal: only the real part of the inverse is used, which the real-output transform
        // gives from bins 0 to N/2 (packed in pairs).
        for (int k = 0; k < half; ++k) z[k] = s.in_a[k];
        z[half] = {0.0f, 0.0f};
        fft_real_inverse(*s.fft);
        const float* __restrict y = reinterpret_cast<const float*>(z);
        const float* __restrict head = y + (N - 2 * M);
        const float* __restrict tail = y + (N - M);
        for (int t = 0; t < M; ++t) {
            s.out_a[t] = s.overlap_a[t] * v[M + t] + head[t] * v[t];
            s.overlap_a[t] = tail[t];
        }
        return;
    }

    // A + iB below the middle and conj(A) + i conj(B) above, where i conj(B) is (Im B, Re B).
    const cf32* __restrict aa = s.in_a;
    if (s.in_b) {
        const cf32* __restrict bb = s.in_b;
        z[0] = {aa[0].re - bb[0].im, aa[0].im + bb[0].re};
        for (int k = 1; k < half; ++k) {
            const cf32 a = aa[k];
            const cf32 b = bb[k];
            z[k] = {a.re - b.im, a.im + b.re};
            z[N - k] = {a.re + b.im, -a.im + b.re};
        }
    } else {
        z[0] = aa[0];
        for (int k = 1; k < half; ++k) {
            z[k] = aa[k];
            z[N - k] = {aa[k].re, -aa[k].im};
        }
    }
    z[half] = {0.0f, 0.0f};
    alignas(32) cf32 signal[kMaxWindow];
    const cf32* y = signal;
    if (s.fft->n <= static_cast<std::uint32_t>(kMaxWindow)) {
        fft_inverse_to(*s.fft, signal);
    } else {
        fft_inverse(*s.fft);
        y = z;
    }

    const cf32* __restrict head = y + (N - 2 * M);
    const cf32* __restrict tail = y + (N - M);
    for (int t = 0; t < M; ++t) {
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

void make_analysis_window(AnalysisRecord& rec) {
    const int M = rec.M;
    const int N = rec.N;
    const float root_n = static_cast<float>(std::sqrt(static_cast<double>(N)));
    for (int t = 0; t < N - M; ++t) {
        rec.window[t] = sqrt_raised_cosine(t * kTwoPi / (2.0 * (N - M))) / root_n * 0.5f;
    }
    for (int j = 0; j < M; ++j) {
        rec.window[N - M + j] = sqrt_raised_cosine((M + j) * kTwoPi / (2.0 * M)) / root_n * 0.5f;
    }
}

void make_synthesis_window(SynthesisRecord& rec, int M, int N) {
    rec.M = static_cast<std::int16_t>(M);
    rec.N = static_cast<std::int16_t>(N);
    const float root_n = static_cast<float>(std::sqrt(static_cast<double>(N)));
    rec.window[0] = 0.0f;
    for (int j = 1; j < M; ++j) {
        const float rise = static_cast<float>(0.5 - 0.5 * std::cos(j * kTwoPi / (2.0 * M)));
        const float analysis = sqrt_raised_cosine((N - 2 * M + j) * kTwoPi / (2.0 * (N - M)));
        rec.window[j] = rise / analysis / root_n;
    }
    for (int j = std::max(M, 1); j < 2 * M; ++j) {
        rec.window[j] = sqrt_raised_cosine(j * kTwoPi / (2.0 * M)) / root_n;
    }
}

namespace {

// 1e-10 + the sum of |re| + |im| over bins lo to hi - 1 of a spectrum. Bands of one and two
// bins, the most of a fine table, are summed here as magnitude_sum sums them.
float band_sum(const cf32* spectrum, int lo, int hi) {
    const cf32* v = spectrum + lo;
    if (hi - lo == 1) return 1e-10f + (std::fabs(v[0].re) + std::fabs(v[0].im));
    if (hi - lo == 2) {
        return 1e-10f + ((std::fabs(v[0].re) + std::fabs(v[1].re)) +
                         (std::fabs(v[0].im) + std::fabs(v[1].im)));
    }
    return 1e-10f + magnitude_sum(reinterpret_cast<const float*>(v), 2 * std::max(0, hi - lo));
}

}  // namespace

void band_power(const BandTable& table, const cf32* spectrum, float* out) {
    for (int b = 0; b < table.nbin; ++b)
        out[b] = band_sum(spectrum, table.f[b], table.f[b + 1]) * table.inv_width[b];
}

void band_power_two(const BandTable& table, const cf32* spectrum_a, const cf32* spectrum_b,
                    float* out_a, float* out_b) {
    band_power(table, spectrum_a, out_a);
    band_power(table, spectrum_b, out_b);
}

void band_table_finish(BandTable& table) {
    for (int b = 0; b < table.nbin && b < kMaxBands; ++b) {
        table.inv_width[b] =
            static_cast<float>(1.0 / (static_cast<double>(table.f[b + 1]) - table.f[b]));
    }
}

int band_table_read(BandTable& table, const std::string& path, const std::string& prefix) {
    std::int16_t nbin = 0;
    if (par_get_short_pre(path, "nbin", prefix, nbin) != 0) return 1;
    table.nbin = static_cast<std::uint16_t>(nbin);
    if (nbin < 0 || nbin > kMaxBands) {
        par_detail::say("%s is bad value\n", prefix + "nbin");
        return 1;
    }
    const int failed = par_get_short_pre_array(path, "f[%d]", prefix, as_short(table.f), nbin + 1);
    band_table_finish(table);
    return failed;
}

}  // namespace soundry::dsp
