// Complex single-precision FFT (radix 2, decimation in frequency) over caller-provided tables
// and data. The context owns nothing: fft_bind attaches the three buffers, fft_init prepares
// the tables for one size.
#pragma once

#include <cstdint>

namespace soundry::dsp {

// A complex value, real part first (the stored "cf32").
struct cf32 {
  float re;
  float im;
};
static_assert(sizeof(cf32) == 8);

struct fft_context {
  std::uint32_t n = 0;          // transform size, a power of two; 0 until fft_init succeeds
  cf32* data = nullptr;         // n values, transformed in place
  cf32* twiddle = nullptr;      // n values
  std::int32_t* bitrev = nullptr;  // n indices
  std::int32_t stages = 0;      // log2 n
};

// Stores the buffers; each must hold at least the size later given to fft_init.
void fft_bind(fft_context& ctx, std::int32_t* bitrev, cf32* twiddle, cf32* data);

// Prepares the tables for |n| points. Only powers of two are accepted: any other size leaves the
// context empty and returns 1, and every later transform on it returns 1 without touching data.
int fft_init(fft_context& ctx, std::int32_t n);

// Unscaled transforms of the data buffer in place: forward gives X[k] = sum x[t] e^(-2 pi i kt/n),
// inverse gives sum X[k] e^(+2 pi i kt/n) (n times the inverse transform). 0 done, 1 empty context.
int fft_forward(const fft_context& ctx);
int fft_inverse(const fft_context& ctx);

// Table makers behind fft_init, for tools and tests.
// Fills n twiddles (cos x, sin x), x falling by 2 pi / n per entry, accumulated in double.
cf32* fft_make_twiddles(std::uint32_t n, cf32* table);
// The number of times n halves while even (log2 n for a power of two); second is set to 0.
void fft_count_stages(std::uint32_t n, std::int32_t& stages, std::int32_t& second);
// Entry i is i with its lowest log2(n) bits reversed.
void fft_make_bitrev(std::uint32_t n, std::int32_t* table);

}  // namespace soundry::dsp
