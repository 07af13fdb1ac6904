#include "soundry/dsp/fft.h"

#include <cmath>
#include <cstdlib>
#include <utility>

namespace soundry::dsp {
namespace {

bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// One radix-2 decimation-in-frequency pass over all stages, then the bit-reversal reorder.
// conj selects the conjugate twiddles of the inverse transform.
// One radix-2 butterfly: a <- a + b, b <- (a - b) * w.
inline void butterfly(cf32& a, cf32& b, float wr, float wi) {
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
  for (std::uint32_t i = 1; i + 1 < n; ++i) {
    const auto j = static_cast<std::uint32_t>(ctx.bitrev[i]);
    if (i < j) std::swap(x[i], x[j]);
  }
}

}  // namespace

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
  return 0;
}

int fft_forward(const fft_context& ctx) {
  if (ctx.n == 0) return 1;
  transform<false>(ctx);
  return 0;
}

int fft_inverse(const fft_context& ctx) {
  if (ctx.n == 0) return 1;
  transform<true>(ctx);
  return 0;
}

}  // namespace soundry::dsp
