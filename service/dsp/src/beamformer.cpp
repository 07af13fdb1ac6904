/*
 * Filters the input channels into beams by partitioned convolution with overlap-add. Each
 * channel's latest frames are kept as spectra; for a beam, bf_process multiplies them by the
 * matching filter partitions, sums over channels and partitions, and transforms back. History,
 * overlap and oldest carry state between frames, while the transform's data and accum are scratch.
 * bf_set_work must come before bf_reset, and bf_process also needs the other set calls and spectra
 * filled by bf_prepare_spectra.
 */
#include "soundry/dsp/beamformer.h"

#include "band_utils.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace soundry::dsp {

void bf_config_init(BeamformerConfig& config) {
    config = {kBfChannels, kBfBeams, kBfFrame, kBfBins, kBfTransform, kBfPartitions};
}

bool bf_config_is_default(const BeamformerConfig& config) {
    BeamformerConfig d;
    bf_config_init(d);
    return std::memcmp(&config, &d, sizeof d) == 0;
}

void bf_prepare_spectra(const float (*taps)[kBfTaps], BeamformerSpectra& spectra,
                        const fft_context& fft) {
    for (int t = 0; t < kBfFilters; ++t) {
        for (int h = 0; h < kBfPartitions; ++h) {
            for (int i = 0; i < kBfTransform; ++i) {
                // The zeros after the taps leave room for the tail: F input samples through F taps
                // spread over 2F - 1 outputs, which would wrap round in a shorter transform.
                fft.data[i] = {i < kBfFrame ? taps[t][h * kBfFrame + i] : 0.0f, 0.0f};
            }
            fft_forward(fft);
            // Partitions are stored backwards to line up with a history walk from the oldest
            // frame. With 4 partitions, h = 0 lands in place 3 and meets the newest frame, and h =
            // 3 lands in place 0 and meets the oldest.
            std::copy_n(fft.data, kBfBins,
                        spectra.slot[kBfPartitions * t + (kBfPartitions - 1 - h)]);
        }
    }
}

void bf_set_config(Beamformer& s, const BeamformerConfig* config,
                   const BeamformerSpectra* spectra) {
    s.config = config;
    s.spectra = spectra;
}

void bf_set_io(Beamformer& s, const float* const* inputs, float* const* outputs) {
    for (int c = 0; c < kBfChannels; ++c) s.inputs[c] = inputs[c];
    for (int b = 0; b < kBfBeams; ++b) s.outputs[b] = outputs[b];
}

void bf_set_work(Beamformer& s, cf32 (*history)[kBfPartitions][kBfBins], const fft_context* fft,
                 cf32* accum, float (*overlap)[kBfFrame]) {
    s.history = history;
    s.fft = fft;
    s.accum = accum;
    s.overlap = overlap;
}

void bf_reset(Beamformer& s) {
    std::fill_n(&s.history[0][0][0], kBfChannels * kBfPartitions * kBfBins, cf32{0.0f, 0.0f});
    std::fill_n(&s.overlap[0][0], kBfBeams * kBfFrame, 0.0f);
    s.oldest = 0;
}

namespace {

constexpr int kHalf = kBfTransform / 2;

constexpr int kBfTerms = kBfChannels * kBfPartitions;

// y[k] = sum over the terms j, in order from zero, of h[j][k] * x[j][k] (complex products),
// from bin k on.
void cmac_bins(cf32* __restrict y, const cf32* const* h, const cf32* const* x, int k = 0) {
    // Sums start at zero and y is overwritten, so the accumulator needs no clearing between beams.
    for (; k < kBfBins; ++k) {
        float re = 0.0f, im = 0.0f;
        for (int j = 0; j < kBfTerms; ++j) {
            const cf32 a = h[j][k], b = x[j][k];
            re += a.re * b.re - a.im * b.im;
            im += a.re * b.im + a.im * b.re;
        }
        y[k] = {re, im};
    }
}

#if defined(__x86_64__)
// The same four bins a register: (h.re x.re - h.im x.im, h.re x.im + h.im x.re) added to the
// sum, the scalar loop's terms and order (a difference is the sum with the negated term).
__attribute__((target("avx2"))) void cmac_bins_avx2(cf32* __restrict y, const cf32* const* h,
                                                    const cf32* const* x) {
    float* yf = reinterpret_cast<float*>(y);
    // The arguments run from the highest lane down, so the sign flips in the real lanes. For h =
    // (1, 2) and x = (3, 4), hr * x is (3, 4), hi * xs is (8, 6), flipped to (-8, 6), and the sum
    // is (-5, 10).
    const __m256 sign = _mm256_castsi256_ps(
        _mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
    int k = 0;
    for (; k + 4 <= kBfBins; k += 4) {
        __m256 sum = _mm256_setzero_ps();
        for (int j = 0; j < kBfTerms; ++j) {
            const __m256 hv = _mm256_loadu_ps(reinterpret_cast<const float*>(h[j] + k));
            const __m256 xv = _mm256_loadu_ps(reinterpret_cast<const float*>(x[j] + k));
            const __m256 hr = _mm256_shuffle_ps(hv, hv, _MM_SHUFFLE(2, 2, 0, 0));
            const __m256 hi = _mm256_shuffle_ps(hv, hv, _MM_SHUFFLE(3, 3, 1, 1));
            const __m256 xs = _mm256_shuffle_ps(xv, xv, _MM_SHUFFLE(2, 3, 0, 1));  // (x.im, x.re)
            const __m256 p =
                _mm256_add_ps(_mm256_mul_ps(hr, xv), _mm256_xor_ps(_mm256_mul_ps(hi, xs), sign));
            sum = _mm256_add_ps(sum, p);
        }
        _mm256_storeu_ps(yf + 2 * k, sum);
    }
    // A register holds four bins, so the scalar loop finishes the one to three that may be left.
    cmac_bins(y, h, x, k);
}

bool cmac_wide() {
    static const bool wide = fft_best_isa() == FftIsa::avx2;
    return wide;
}
#endif

void cmac(cf32* y, const cf32* const* h, const cf32* const* x) {
#if defined(__x86_64__)
    if (cmac_wide()) {
        cmac_bins_avx2(y, h, x);
        return;
    }
#endif
    cmac_bins(y, h, x);
}

}  // namespace

void bf_process(Beamformer& s) {
    cf32* __restrict z = s.fft->data;
    constexpr int T = kBfTransform;
    constexpr int F = kBfFrame;

    // Input side: channels in pairs as real and imaginary parts of one transform.
    for (int c = 0; c < kBfChannels; c += 2) {
        const bool pair = c + 1 < kBfChannels;
        const float* a = s.inputs[c];
        const float* b = pair ? s.inputs[c + 1] : nullptr;
        for (int t = 0; t < F; ++t) z[t] = {a[t], pair ? b[t] : 0.0f};
        std::fill(z + F, z + T, cf32{0.0f, 0.0f});
        alignas(32) cf32 spectrum[T];
        fft_forward_to(*s.fft, spectrum);
        // The oldest partition's place takes the newest spectrum.
        cf32* xa = s.history[c][s.oldest];
        if (!pair) {
            std::copy_n(spectrum, kBfBins, xa);
            continue;
        }
        cf32* xb = s.history[c + 1][s.oldest];
        split_two_real(kHalf, T, spectrum, xa, xb, true);
        // The middle bin of a real signal's transform is real, so the packed value holds one
        // channel in each part. The split stops at kHalf - 1 and does not fill it.
        xa[kHalf] = {spectrum[kHalf].re, 0.0f};
        xb[kHalf] = {spectrum[kHalf].im, 0.0f};
    }

    // Moves on only after the channels have written to the same place. With 4 partitions and
    // oldest = 1, the new frame is in place 1, oldest becomes 2, and the walk below goes 2, 3, 0,
    // 1, ending at the newest.
    s.oldest = (s.oldest + 1) % kBfPartitions;

    // Output side: beams in pairs, beam b in the real part and beam b+1 in the imaginary part.
    cf32* __restrict y = s.accum;
    const float scale = 1.0f / static_cast<float>(T);
    for (int b = 0; b < kBfBeams; b += 2) {
        const bool pair = b + 1 < kBfBeams;
        if (!pair) std::fill_n(y + kBfBins, kBfBins, cf32{0.0f, 0.0f});
        for (int beam = b; beam < b + (pair ? 2 : 1); ++beam) {
            // The terms in the order channel, then partition from the oldest.
            const cf32* h[kBfTerms];
            const cf32* x[kBfTerms];
            for (int c = 0, j = 0; c < kBfChannels; ++c) {
                const int filter = beam * kBfChannels + c;
                for (int p = 0; p < kBfPartitions; ++p, ++j) {
                    h[j] = s.spectra->slot[filter * kBfPartitions + p];
                    x[j] = s.history[c][(s.oldest + p) % kBfPartitions];
                }
            }
            cmac(y + (beam - b) * kBfBins, h, x);
        }
        const cf32* ya = y;
        const cf32* yb = y + kBfBins;
        if (pair) {
            // Y_a + i Y_b below the middle, conj(Y_a) + i conj(Y_b) above, where i conj(Y) is
            // (Im Y, Re Y).
            for (int k = 0; k <= kHalf; ++k) z[k] = {ya[k].re - yb[k].im, ya[k].im + yb[k].re};
            for (int k = 1; k < kHalf; ++k) z[T - k] = {ya[k].re + yb[k].im, -ya[k].im + yb[k].re};
        } else {
            for (int k = 0; k < kBfBins; ++k) z[k] = ya[k];
            for (int k = 1; k < kHalf; ++k) z[T - k] = {ya[k].re, -ya[k].im};
        }
        alignas(32) cf32 signal[T];
        fft_inverse_to(*s.fft, signal);
        float* out_a = s.outputs[b];
        float* ov_a = s.overlap[b];
        // The saved tail is added before the new one replaces it. Reading signal[F + t] needs a
        // transform of at least two frames.
        for (int t = 0; t < F; ++t) {
            out_a[t] = signal[t].re * scale + ov_a[t];
            ov_a[t] = signal[F + t].re * scale;
        }
        if (pair) {
            float* out_b = s.outputs[b + 1];
            float* ov_b = s.overlap[b + 1];
            for (int t = 0; t < F; ++t) {
                out_b[t] = signal[t].im * scale + ov_b[t];
                ov_b[t] = signal[F + t].im * scale;
            }
        }
    }
}

}  // namespace soundry::dsp
