#include "soundry/dsp/beamformer.h"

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
        fft.data[i] = {i < kBfFrame ? taps[t][h * kBfFrame + i] : 0.0f, 0.0f};
      }
      fft_forward(fft);
      std::copy_n(fft.data, kBfBins, spectra.slot[kBfPartitions * t + (kBfPartitions - 1 - h)]);
    }
  }
}

void bf_set_config(Beamformer& s, const BeamformerConfig* config, const BeamformerSpectra* spectra) {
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

void bf_reset(const Beamformer& s) {
  std::fill_n(&s.history[0][0][0], kBfChannels * kBfPartitions * kBfBins, cf32{0.0f, 0.0f});
  std::fill_n(&s.overlap[0][0], kBfBeams * kBfFrame, 0.0f);
}

namespace {

constexpr int kHalf = kBfTransform / 2;

// y[k] += h[k] * x[k] over the K bins (complex products), starting at bin k.
void cmac_bins(cf32* __restrict y, const cf32* __restrict h, const cf32* __restrict x, int k = 0) {
  for (; k < kBfBins; ++k) {
    y[k].re += h[k].re * x[k].re - h[k].im * x[k].im;
    y[k].im += h[k].re * x[k].im + h[k].im * x[k].re;
  }
}

#if defined(__x86_64__)
// The same four bins a register: (h.re x.re - h.im x.im, h.re x.im + h.im x.re) added to y, the
// scalar loop's terms and order (a difference is the sum with the negated term).
__attribute__((target("avx2"))) void cmac_bins_avx2(cf32* __restrict y, const cf32* __restrict h,
                                                     const cf32* __restrict x) {
  float* yf = reinterpret_cast<float*>(y);
  const float* hf = reinterpret_cast<const float*>(h);
  const float* xf = reinterpret_cast<const float*>(x);
  const __m256 sign = _mm256_castsi256_ps(
      _mm256_set_epi32(0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN));
  int k = 0;
  for (; k + 4 <= kBfBins; k += 4) {
    const __m256 hv = _mm256_loadu_ps(hf + 2 * k), xv = _mm256_loadu_ps(xf + 2 * k);
    const __m256 hr = _mm256_shuffle_ps(hv, hv, _MM_SHUFFLE(2, 2, 0, 0));
    const __m256 hi = _mm256_shuffle_ps(hv, hv, _MM_SHUFFLE(3, 3, 1, 1));
    const __m256 xs = _mm256_shuffle_ps(xv, xv, _MM_SHUFFLE(2, 3, 0, 1));  // (x.im, x.re)
    const __m256 p = _mm256_add_ps(_mm256_mul_ps(hr, xv), _mm256_xor_ps(_mm256_mul_ps(hi, xs), sign));
    _mm256_storeu_ps(yf + 2 * k, _mm256_add_ps(_mm256_loadu_ps(yf + 2 * k), p));
  }
  cmac_bins(y, h, x, k);
}

bool cmac_wide() {
  static const bool wide = fft_best_isa() == FftIsa::avx2;
  return wide;
}
#endif

void cmac(cf32* y, const cf32* h, const cf32* x) {
#if defined(__x86_64__)
  if (cmac_wide()) {
    cmac_bins_avx2(y, h, x);
    return;
  }
#endif
  cmac_bins(y, h, x);
}

}  // namespace

void bf_process(const Beamformer& s) {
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
    for (int ch = c; ch < c + (pair ? 2 : 1); ++ch) {
      std::memmove(s.history[ch][0], s.history[ch][1],
                   sizeof(cf32) * kBfBins * (kBfPartitions - 1));
    }
    cf32* xa = s.history[c][kBfPartitions - 1];
    if (!pair) {
      std::copy_n(spectrum, kBfBins, xa);
      continue;
    }
    cf32* xb = s.history[c + 1][kBfPartitions - 1];
    xa[0] = {spectrum[0].re, 0.0f};
    xb[0] = {spectrum[0].im, 0.0f};
    for (int k = 1; k < kHalf; ++k) {
      const cf32 p = spectrum[k];
      const cf32 q = spectrum[T - k];
      xa[k] = {(p.re + q.re) * 0.5f, (p.im - q.im) * 0.5f};
      xb[k] = {(q.im + p.im) * 0.5f, (q.re - p.re) * 0.5f};
    }
    xa[kHalf] = {spectrum[kHalf].re, 0.0f};
    xb[kHalf] = {spectrum[kHalf].im, 0.0f};
  }

  // Output side: beams in pairs, beam b in the real part and beam b+1 in the imaginary part.
  cf32* __restrict y = s.accum;
  const float scale = 1.0f / static_cast<float>(T);
  for (int b = 0; b < kBfBeams; b += 2) {
    const bool pair = b + 1 < kBfBeams;
    std::fill_n(y, 2 * kBfBins, cf32{0.0f, 0.0f});
    for (int beam = b; beam < b + (pair ? 2 : 1); ++beam) {
      cf32* acc = y + (beam - b) * kBfBins;
      for (int c = 0; c < kBfChannels; ++c) {
        const int filter = beam * kBfChannels + c;
        for (int p = 0; p < kBfPartitions; ++p) {
          cmac(acc, s.spectra->slot[filter * kBfPartitions + p], s.history[c][p]);
        }
      }
    }
    const cf32* ya = y;
    const cf32* yb = y + kBfBins;
    for (int k = 0; k < kBfBins; ++k) z[k] = ya[k];
    for (int k = 1; k < kHalf; ++k) z[T - k] = {ya[k].re, -ya[k].im};
    if (pair) {
      for (int k = 0; k <= kHalf; ++k) z[k] = {z[k].re - yb[k].im, z[k].im + yb[k].re};
      // i * conj(Y) = (Im Y, Re Y)
      for (int k = 1; k < kHalf; ++k) z[T - k] = {z[T - k].re + yb[k].im, z[T - k].im + yb[k].re};
    }
    alignas(32) cf32 signal[T];
    fft_inverse_to(*s.fft, signal);
    float* out_a = s.outputs[b];
    float* ov_a = s.overlap[b];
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
