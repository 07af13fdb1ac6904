#include "soundry/dsp/band_utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace soundry::dsp {
namespace {

int bin_count(int m, const std::int16_t* bands) { return m > 0 ? std::max<int>(bands[m], 0) : 0; }

}  // namespace

void mask_spread(int m, const std::int16_t* bands, const float* up, const float* down,
                 const float* weight, const float* input, float* output) {
  const int n = bin_count(m, bands);
  std::copy_n(input, n, output);
  float u = 0.0f;
  for_bins(m, bands, [&](int b, int k) {
    u *= up[b];
    if (u > output[k]) {
      output[k] = u;
    } else {
      u = output[k];
    }
  });
  float v = 0.0f;
  for (int b = m - 1; b >= 0; --b) {
    for (int k = bands[b + 1] - 1; k >= (b == 0 ? 0 : bands[b]); --k) {
      v *= down[b];
      output[k] = std::max(output[k], v);
      v = output[k];
    }
  }
  for_bins(m, bands, [&](int b, int k) { output[k] *= weight[b]; });
}

void mixed_smooth(int m, const std::int16_t* bands, const float* target, float* smoothed,
                  float q, const float* up_voice, const float* up_noise, const float* down_voice,
                  const float* down_noise) {
  int k = 0;
  for (int b = 0; b < m; ++b) {
    const float u = (1.0f - q) * up_noise[b] + q * up_voice[b];
    const float d = (1.0f - q) * down_noise[b] + q * down_voice[b];
    for (const int end = bands[b + 1]; k < end; ++k) {
      const float c = smoothed[k] > target[k] ? d : u;
      smoothed[k] = c * smoothed[k] + (1.0f - c) * target[k];
    }
  }
}

void bounded_gain(int m, const std::int16_t* bands, float c, const float* a, const float* b,
                  float* out) {
  for_bins(m, bands, [&](int, int k) { out[k] = std::min(1.0f, c * a[k] / (b[k] + kGainEps)); });
}

std::int16_t count_above(int m, const std::int16_t* bands, const float* x, float threshold) {
  std::int16_t count = 0;
  for_bins(m, bands, [&](int, int k) { count = static_cast<std::int16_t>(count + (x[k] > threshold)); });
  return count;
}

float weighted_count_above(int m, const std::int16_t* bands, const float* x, float threshold,
                           const float* weight) {
  float sum = 0.0f;
  for_bins(m, bands, [&](int b, int k) {
    if (x[k] > threshold) sum += weight[b];
  });
  return sum;
}

void clamp_to_floor(int m, const std::int16_t* bands, float* x, const float* floor) {
  for_bins(m, bands, [&](int b, int k) { x[k] = std::min(x[k], floor[b]); });
}

int expand_bands(int m, const std::int16_t* bands, const float* value, float* out) {
  for_bins(m, bands, [&](int b, int k) { out[k] = value[b]; });
  return bin_count(m, bands);
}

int scale_by_band(int m, const std::int16_t* bands, float* x, const float* value) {
  for_bins(m, bands, [&](int b, int k) { x[k] *= value[b]; });
  return bin_count(m, bands);
}

void spread_up(int count, float c, float* x) {
  float u = 0.0f;
  for (int k = 0; k < count; ++k) {
    u *= c;
    if (u > x[k]) x[k] = u;
    u = x[k];
  }
}

void spread_down(int count, float c, float* x) {
  float u = 0.0f;
  for (int k = count - 1; k >= 0; --k) {
    u *= c;
    if (u > x[k]) x[k] = u;
    u = x[k];
  }
}

void row_shift(int r, int c, double* rows, const double* fresh) {
  for (int i = 0; i < r; ++i) {
    double* row = rows + static_cast<std::ptrdiff_t>(i) * c;
    if (c > 1) std::memmove(row, row + 1, sizeof(double) * static_cast<std::size_t>(c - 1));
    if (c > 0) row[c - 1] = fresh[i];
  }
}

void complex_error(int r, int c, const cf32* d, const cf32* w, const cf32* x, cf32* e) {
  for (int i = 0; i < r; ++i) {
    float re = d[i].re;
    float im = d[i].im;
    for (int k = 0; k < c; ++k) {
      const cf32 a = w[i * c + k];
      const cf32 b = x[i + k];
      // a * conj(b)
      re -= a.re * b.re + a.im * b.im;
      im -= a.im * b.re - a.re * b.im;
    }
    e[i] = {re, im};
  }
}

void complex_gain(int n, const float* g, const cf32* x, cf32* out) {
  for (int k = 0; k < n; ++k) out[k] = {g[k] * x[k].re, g[k] * x[k].im};
}

void complex_accumulate(int r, int c, const cf32* coef, const cf32* x, cf32* acc) {
  for (int i = 0; i < r; ++i) {
    const cf32 q = coef[i];
    const cf32* row = x + static_cast<std::ptrdiff_t>(i) * c;
    for (int k = 0; k < c; ++k) {
      acc[k].re += row[k].re * q.re + row[k].im * q.im;
      acc[k].im += row[k].im * q.re - row[k].re * q.im;
    }
  }
}

void complex_from_parts(int n, const float* g, const float* re, const float* im, cf32* out) {
  for (int k = 0; k < n; ++k) out[k] = {g[k] * re[k], g[k] * im[k]};
}

void complex_from_real(int n, const float* g, const float* re, cf32* out) {
  for (int k = 0; k < n; ++k) out[k] = {g[k] * re[k], 0.0f};
}

void split_two_real(int c, int t, const cf32* z, cf32* x1, cf32* x2, bool halve) {
  if (c <= 0) return;
  const float h = halve ? 0.5f : 1.0f;
  x1[0] = {z[0].re, 0.0f};
  x2[0] = {z[0].im, 0.0f};
  for (int k = 1; k < c; ++k) {
    const cf32 p = z[k];
    const cf32 q = z[t - k];
    x1[k] = {h * (p.re + q.re), h * (p.im - q.im)};
    x2[k] = {h * (q.im + p.im), h * (q.re - p.re)};
  }
}

float gain_with_level(int n, const float* g, cf32* x) {
  if (n <= 0) return 0.0f;
  float sum = 0.0f;
  for (int k = 0; k < n; ++k) {
    x[k] = {g[k] * x[k].re, g[k] * x[k].im};
    sum += std::fabs(x[k].re) + std::fabs(x[k].im);
  }
  return sum / static_cast<float>(n);
}

}  // namespace soundry::dsp
