// Complex single-precision FFT (decimation in frequency, radix-4 passes, SSE2 or AVX2 as the
// processor offers) over caller-provided tables and data, and real-input transforms of the same
// size that run through a half-size complex one. The context owns nothing: fft_bind attaches
// the three buffers, fft_init prepares the tables for one size. Transforms allocate nothing.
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
    std::uint32_t n = 0;             // transform size, a power of two; 0 until fft_init succeeds
    cf32* data = nullptr;            // n values, transformed in place
    cf32* twiddle = nullptr;         // n values
    std::int32_t* bitrev = nullptr;  // n indices
    std::int32_t stages = 0;         // log2 n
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
// The same transforms with the result in out (n values, apart from the data buffer, which is
// then left holding intermediate values): no copy back into the data.
int fft_forward_to(const fft_context& ctx, cf32* out);
int fft_inverse_to(const fft_context& ctx, cf32* out);

// Real-input transforms of ctx.n points (at least 4), in the first n/2 + 1 entries of the data:
// fft_real_forward takes the n real samples packed in pairs (x[2m] = data[m].re, x[2m+1] =
// data[m].im) and leaves the bins X[0] to X[n/2] (forward's result for those bins);
// fft_real_inverse takes bins 0 to n/2 and leaves the real part of inverse's result, packed in
// pairs the same way (the imaginary parts of bins 0 and n/2 are not read). 0 done, 1 too small.
int fft_real_forward(const fft_context& ctx);
int fft_real_inverse(const fft_context& ctx);

// The instruction sets the transforms can run on. The plain calls above take the best one the
// processor offers (chosen once); these choose explicitly, for tests and benchmarks. An isa the
// processor lacks must not be passed.
enum class FftIsa { scalar, sse2, avx2 };
FftIsa fft_best_isa();
bool fft_isa_supported(FftIsa isa);
int fft_forward(const fft_context& ctx, FftIsa isa);
int fft_inverse(const fft_context& ctx, FftIsa isa);
int fft_forward_to(const fft_context& ctx, cf32* out, FftIsa isa);
int fft_inverse_to(const fft_context& ctx, cf32* out, FftIsa isa);
int fft_real_forward(const fft_context& ctx, FftIsa isa);
int fft_real_inverse(const fft_context& ctx, FftIsa isa);

// Table makers behind fft_init, for tools and tests.
// Fills n twiddles (cos x, sin x), x falling by 2 pi / n per entry, accumulated in double.
cf32* fft_make_twiddles(std::uint32_t n, cf32* table);
// The number of times n halves while even (log2 n for a power of two); second is set to 0.
void fft_count_stages(std::uint32_t n, std::int32_t& stages, std::int32_t& second);
// Entry i is i with its lowest log2(n) bits reversed.
void fft_make_bitrev(std::uint32_t n, std::int32_t* table);

}  // namespace soundry::dsp
