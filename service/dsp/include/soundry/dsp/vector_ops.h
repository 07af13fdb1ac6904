// Small vector routines over a count n, for tools and tests; the channel chains compute the
// same things inline.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "soundry/dsp/fft.h"

namespace soundry::dsp::vec {

// ---- fill and copy (any element type: 16/32-bit words, f32, f64, cf32) ----
template <class T>
void fill(T* y, int n, T value) {
  for (int k = 0; k < n; ++k) y[k] = value;
}
template <class T>
void copy(T* y, const T* a, int n) {
  for (int k = 0; k < n; ++k) y[k] = a[k];
}

// ---- conversions ----
inline void to_i16(std::int16_t* y, const float* a, int n) {
  for (int k = 0; k < n; ++k) {
    y[k] = std::isnan(a[k]) ? 0 : static_cast<std::int16_t>(std::clamp(a[k], -32768.0f, 32767.0f));
  }
}
inline void from_i16(float* y, const std::int16_t* a, int n) {
  for (int k = 0; k < n; ++k) y[k] = a[k];
}
inline void real_to_complex(cf32* y, const float* re, int n) {
  for (int k = 0; k < n; ++k) y[k] = {re[k], 0.0f};
}
inline void pair_to_complex(cf32* y, const float* re, const float* im, int n) {
  for (int k = 0; k < n; ++k) y[k] = {re[k], im[k]};
}
inline void real_parts(float* y, const cf32* a, int n) {
  for (int k = 0; k < n; ++k) y[k] = a[k].re;
}
inline void imag_parts(float* y, const cf32* a, int n) {
  for (int k = 0; k < n; ++k) y[k] = a[k].im;
}

// ---- arithmetic ----
inline void add(float* y, const float* a, const float* b, int n) {
  for (int k = 0; k < n; ++k) y[k] = a[k] + b[k];
}
inline void add_const(float* y, const float* a, float c, int n) {
  for (int k = 0; k < n; ++k) y[k] = a[k] + c;
}
inline void add_real_parts(float* y, const float* a, const cf32* z, int n) {
  for (int k = 0; k < n; ++k) y[k] = a[k] + z[k].re;
}
inline void add_imag_parts(float* y, const float* a, const cf32* z, int n) {
  for (int k = 0; k < n; ++k) y[k] = a[k] + z[k].im;
}
// y = a + i b
inline void add_i_times(cf32* y, const cf32* a, const cf32* b, int n) {
  for (int k = 0; k < n; ++k) y[k] = {a[k].re - b[k].im, a[k].im + b[k].re};
}
inline void sub_floor(float* y, const float* a, const float* b, float floor, int n) {
  for (int k = 0; k < n; ++k) y[k] = std::max(a[k] - b[k], floor);
}
inline void scale(cf32* y, float c, int n) {
  for (int k = 0; k < n; ++k) y[k] = {y[k].re * c, y[k].im * c};
}
inline void scale(float* y, float c, int n) {
  for (int k = 0; k < n; ++k) y[k] *= c;
}
inline void mul(float* y, const float* a, const float* b, int n) {
  for (int k = 0; k < n; ++k) y[k] = a[k] * b[k];
}
inline void mul_real(cf32* y, const float* g, const cf32* a, int n) {
  for (int k = 0; k < n; ++k) y[k] = {g[k] * a[k].re, g[k] * a[k].im};
}
// y += a b (complex)
inline void cmac(cf32* y, const cf32* a, const cf32* b, int n) {
  for (int k = 0; k < n; ++k) {
    y[k].re += a[k].re * b[k].re - a[k].im * b[k].im;
    y[k].im += a[k].re * b[k].im + a[k].im * b[k].re;
  }
}
inline void axpy(float* y, float c, const float* a, int n) {
  for (int k = 0; k < n; ++k) y[k] += c * a[k];
}
inline void acc_real_parts(float* y, const float* a, const cf32* z, int n) {
  for (int k = 0; k < n; ++k) y[k] += a[k] * z[k].re;
}
inline void acc_imag_parts(float* y, const float* a, const cf32* z, int n) {
  for (int k = 0; k < n; ++k) y[k] += a[k] * z[k].im;
}
inline void max_scaled(float* y, float c, const float* a, int n) {
  for (int k = 0; k < n; ++k) y[k] = std::max(y[k], c * a[k]);
}
inline void max(float* y, const float* a, const float* b, int n) {
  for (int k = 0; k < n; ++k) y[k] = std::max(a[k], b[k]);
}
inline void min(float* y, const float* a, const float* b, int n) {
  for (int k = 0; k < n; ++k) y[k] = std::min(a[k], b[k]);
}
inline void sub_scaled_floor(float* y, const float* a, float c, const float* b, float floor, int n) {
  for (int k = 0; k < n; ++k) y[k] = std::max(a[k] - c * b[k], floor);
}

// ---- norms: acc + scale * sum |a| (summed in double), optionally with a stride ----
inline float abs_sum(float acc, const float* a, int n, float scale, int stride = 1) {
  double sum = 0.0;
  for (int k = 0; k < n; ++k) sum += std::fabs(a[static_cast<std::ptrdiff_t>(k) * stride]);
  return acc + static_cast<float>(sum) * scale;
}

// ---- mirrors ----
// y[k] = conj(a[n-1-k])
inline void conj_reverse(cf32* y, const cf32* a, int n) {
  for (int k = 0; k < n; ++k) y[k] = {a[n - 1 - k].re, -a[n - 1 - k].im};
}
// y[k] += (Im a[n-1-k], Re a[n-1-k])
inline void add_swapped_reverse(cf32* y, const cf32* a, int n) {
  for (int k = 0; k < n; ++k) {
    y[k].re += a[n - 1 - k].im;
    y[k].im += a[n - 1 - k].re;
  }
}

// ---- smoothing ----
inline void one_pole(float* y, const float* x, float a, int n) {
  for (int k = 0; k < n; ++k) y[k] = (1.0f - a) * x[k] + a * y[k];
}
inline void smooth_magnitude(float* y, const cf32* x, float a, int n) {
  for (int k = 0; k < n; ++k) y[k] = a * y[k] + (1.0f - a) * (std::fabs(x[k].re) + std::fabs(x[k].im));
}
// Coefficient c1 while y is above x, c0 otherwise.
inline float attack_release(float y, float x, float c0, float c1) {
  const float c = y > x ? c1 : c0;
  return c * y + (1.0f - c) * x;
}
inline void attack_release(float* y, const float* x, float c0, float c1, int n) {
  for (int k = 0; k < n; ++k) y[k] = attack_release(y[k], x[k], c0, c1);
}
// c2 while y is above x; otherwise c1 when x is above threshold, else c0.
inline void attack_release3(float* y, const float* x, float c0, float c1, float c2,
                            float threshold, int n) {
  for (int k = 0; k < n; ++k) {
    const float c = y[k] > x[k] ? c2 : (x[k] > threshold ? c1 : c0);
    y[k] = c * y[k] + (1.0f - c) * x[k];
  }
}
// y = clamp(y * decay, floor, ceiling)
inline void decay(float* y, float d, float ceiling, float floor, int n) {
  for (int k = 0; k < n; ++k) y[k] = std::clamp(y[k] * d, floor, ceiling);
}
// Running minimum: y = min(y, x).
inline void running_min(float* y, const float* x, int n) {
  for (int k = 0; k < n; ++k) y[k] = std::min(y[k], x[k]);
}
// Running minimum that rises slowly: y = x when x < y, else y * rise.
inline void running_min_rising(float* y, const float* x, float rise, int n) {
  for (int k = 0; k < n; ++k) y[k] = x[k] < y[k] ? x[k] : y[k] * rise;
}

// ---- gains ----
// g = level * x mapped through a knee: unity below knee, rising with slope above up to limit.
inline void knee_gain(float* g, const float* level, const float* x, float knee, float slope,
                      float limit, int n) {
  for (int k = 0; k < n; ++k) {
    const float v = level[k] * x[k];
    const float over = v > knee ? (v - knee) * slope : (v < -knee ? (v + knee) * slope : 0.0f);
    g[k] = std::clamp(over, -limit, limit);
  }
}
// Piecewise-linear map through knees (x1, y1) and (x2, y2) with end slopes s0 and s2.
inline float two_knee(float x, float x1, float y1, float x2, float y2, float s0, float s2) {
  if (x <= x1) return y1 + (x - x1) * s0;
  if (x >= x2) return y2 + (x - x2) * s2;
  return y1 + (x - x1) * (y2 - y1) / (x2 - x1);
}
// max(0, 1 - (1 - a) / b) for b above 0, else 0.
inline void wiener(float* g, const float* a, const float* b, int n) {
  for (int k = 0; k < n; ++k) g[k] = b[k] > 0 ? std::max(0.0f, 1.0f - (1.0f - a[k]) / b[k]) : 0.0f;
}
// a / b, 0 where b is 0.
inline void safe_div(float* y, const float* a, const float* b, int n) {
  for (int k = 0; k < n; ++k) y[k] = b[k] != 0 ? a[k] / b[k] : 0.0f;
}

// ---- banded smoothing with per-band coefficients over a band table ----
inline void banded_attack_release(float* y, const float* x, int m, const std::int16_t* bands,
                                  const float* c0, const float* c1) {
  int k = 0;
  for (int b = 0; b < m; ++b) {
    for (const int end = bands[b + 1]; k < end; ++k) y[k] = attack_release(y[k], x[k], c0[b], c1[b]);
  }
}
inline void banded_attack_release3(float* y, const float* x, int m, const std::int16_t* bands,
                                   const float* c0, const float* c1, const float* c2,
                                   float threshold) {
  int k = 0;
  for (int b = 0; b < m; ++b) {
    for (const int end = bands[b + 1]; k < end; ++k) {
      const float c = y[k] > x[k] ? c2[b] : (x[k] > threshold ? c1[b] : c0[b]);
      y[k] = c * y[k] + (1.0f - c) * x[k];
    }
  }
}

}  // namespace soundry::dsp::vec
