/*
 * Converts fixed-size float blocks between 16 kHz and 48 or 44.1 kHz with a windowed-sinc FIR
 * whose taps are tabulated per output sample. A design function first fills the coefficient and
 * offset tables, an open function binds them and a history buffer to an RsState, and a process
 * function then runs once per block, carrying the last inputs over in the history. Processing does
 * not write the tables. Design can fail for lack of memory; processing allocates nothing.
 */
#include "soundry/ai/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "soundry/dsp/fft.h"

namespace soundry::ai {
namespace {

using dsp::cf32;

// Shape of the Kaiser window in rs_prototype: a larger value lowers the side lobes and widens the
// transition band.
constexpr double kBeta = 5.65326;
constexpr double kPi = 3.14159265358979323846;
constexpr std::int32_t kSmallFft = 32;
constexpr std::int32_t kLargeFft = 32768;
constexpr std::int32_t kInterpolation = 1024;  // kLargeFft / kSmallFft

// Modified Bessel function of the first kind, order 0 (power series).
double bessel_i0(double x) {
    // Each term is the previous one times q / k^2, so no large factorial is formed. The loop ends
    // once a term is too small to change the sum in double precision.
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 64; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

template <class T>
std::unique_ptr<T[]> scratch(std::size_t n) {
    // nothrow turns a failed allocation into a null pointer, which the callers report as a failed
    // design.
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

// The prototype's impulse response at distances n / 1024 input samples, n = 0 .. 32767,
// into `response`; false when the scratch memory cannot be had.
bool interpolated_response(double fc, float* response) {
    float taps[16];
    rs_prototype(fc, taps);
    auto small_data = scratch<cf32>(kSmallFft);
    auto small_twiddle = scratch<cf32>(kSmallFft);
    auto small_bitrev = scratch<std::int32_t>(kSmallFft);
    auto data = scratch<cf32>(kLargeFft);
    auto twiddle = scratch<cf32>(kLargeFft);
    auto bitrev = scratch<std::int32_t>(kLargeFft);
    if (!small_data || !small_twiddle || !small_bitrev || !data || !twiddle || !bitrev)
        return false;

    // Slots 0..15 take p[0..15], slot 16 is 0, slots 17..31 take p[-15..-1].
    for (int k = 0; k < kSmallFft; ++k) small_data[k] = {0.0f, 0.0f};
    for (int m = 0; m < 16; ++m) small_data[m].re = taps[m];
    for (int m = 1; m < 16; ++m) small_data[kSmallFft - m].re = taps[m];
    dsp::fft_context small;
    dsp::fft_bind(small, small_bitrev.get(), small_twiddle.get(), small_data.get());
    if (dsp::fft_init(small, kSmallFft) != 0 || dsp::fft_forward(small) != 0) return false;

    for (int k = 0; k < kLargeFft; ++k) data[k] = {0.0f, 0.0f};
    // The taps are real and symmetric about slot 0, so their spectrum is real and .re carries it.
    // Placing bins 0..15 in an otherwise zero spectrum 1024 times as long interpolates the
    // response; bin 16 is left out.
    for (int k = 0; k < 16; ++k) data[k].re = static_cast<float>(kInterpolation) * small_data[k].re;
    // Mirrors the bins into the negative frequencies so that the inverse transform is real too:
    // bin 1 goes to slot 32767, bin 15 to slot 32753.
    for (int k = 1; k < kLargeFft / 2; ++k) data[kLargeFft - k] = data[k];
    dsp::fft_context large;
    dsp::fft_bind(large, bitrev.get(), twiddle.get(), data.get());
    if (dsp::fft_init(large, kLargeFft) != 0 || dsp::fft_inverse(large) != 0) return false;
    // With the factor 1024 above, the net scale is 1024 / 32768 = 1/32, that of a 32-point inverse
    // transform, so response[1024 * m] comes back close to taps[m].
    for (int n = 0; n < kLargeFft; ++n) response[n] = data[n].re / static_cast<float>(kLargeFft);
    return true;
}

// Shared design: `position(i, offset, frac)` gives output i's start index and fraction in the
// precision of the converter.
template <class Position>
int design(double fc, std::size_t outputs, float* coef, std::int32_t* offset, Position position) {
    auto response = scratch<float>(kLargeFft);
    // On failure the result is 0 and coef and offset are left as they were.
    if (!response || !interpolated_response(fc, response.get())) return 0;
    for (std::size_t i = 0; i < outputs; ++i) {
        position(i, offset[i], [&](auto frac) {
            for (int j = 0; j < kRsTaps; ++j) {
                // The filter's centre lies at position frac among the taps, so tap j takes the
                // response at |frac - j|. For frac = 14.75625 and j = 15 that is 0.24375 * 1024 =
                // 249.6, rounded to index 250.
                const auto distance =
                    std::fabs((frac - static_cast<decltype(frac)>(j)) * kInterpolation);
                // The index must stay below 32768, so |frac - j| must stay just under 32.
                const auto index =
                    static_cast<std::int32_t>(distance + static_cast<decltype(frac)>(0.5));
                coef[i * kRsTaps + j] = response[index];
            }
        });
    }
    return 1;
}

void open_state(RsState& s, const float* coef, const std::int32_t* offset, float* history,
                std::size_t history_size) {
    // The state keeps these pointers without copying, so the tables and the history must outlive
    // it.
    s.coef = coef;
    s.offset = offset;
    s.history = history;
    std::memset(history, 0, history_size * sizeof(float));
}

// Each output is the dot product of its own row of taps with kRsTaps consecutive history samples
// from offset[i] on. The history must hold kRsTaps + in_count floats.
void process(RsState& s, const float* in, std::size_t in_count, float* out, std::size_t out_count) {
    float* h = s.history;
    // Saves the newest kRsTaps samples before the new block overwrites them; memmove, because the
    // ranges overlap when in_count is below kRsTaps.
    std::memmove(h, h + in_count, kRsTaps * sizeof(float));
    std::memcpy(h + kRsTaps, in, in_count * sizeof(float));
    for (std::size_t i = 0; i < out_count; ++i) {
        const float* c = s.coef + i * kRsTaps;
        const float* x = h + s.offset[i];
        float sum = 0.0f;
        for (int j = 0; j < kRsTaps; ++j) sum += c[j] * x[j];
        out[i] = sum;
    }
}

}  // namespace

// Fills one half of a symmetric 31-tap low-pass, taps[0] being the centre, with fc in cycles per
// input sample. The factor 2 * fc brings the gain at DC to about 1; for fc = 0.14 the centre tap
// is 0.28.
void rs_prototype(double fc, float (&taps)[16]) {
    const double norm = bessel_i0(kBeta);
    for (int m = 0; m < 16; ++m) {
        const double x = 2.0 * fc * m;
        const double sinc = m == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        const double r = static_cast<double>(m) / 15.0;
        const double window = bessel_i0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        taps[m] = static_cast<float>(2.0 * fc * sinc * window);
    }
}

void rs_down48_open(RsState& s, const float* coef, const std::int32_t* offset, float* history) {
    open_state(s, coef, offset, history, kRsDown48History);
}
// Forgets the past signal but keeps the tables, so a new stream needs no new design.
void rs_down48_reset(RsState& s) { std::memset(s.history, 0, kRsDown48History * sizeof(float)); }
void rs_down48_process(RsState& s, const float* in, float* out) {
    process(s, in, kRs48Block, out, kRs16kBlock);
}

void rs_down441_open(RsState& s, const float* coef, const std::int32_t* offset, float* history) {
    open_state(s, coef, offset, history, kRsDown441History);
}
void rs_down441_reset(RsState& s) { std::memset(s.history, 0, kRsDown441History * sizeof(float)); }
void rs_down441_process(RsState& s, const float* in, float* out) {
    process(s, in, kRs441Block, out, kRs16kBlock);
}

void rs_up_open(RsState& s, const float* coef, const std::int32_t* offset, float* history) {
    open_state(s, coef, offset, history, kRsUpHistory);
}
void rs_up_reset(RsState& s) { std::memset(s.history, 0, kRsUpHistory * sizeof(float)); }
// Both up converters take 16 kHz blocks and so share open and reset. The tables given to open must
// come from the design that matches the process function called.
void rs_up48_process(RsState& s, const float* in, float* out) {
    process(s, in, kRs16kBlock, out, kRs48Block);
}
void rs_up441_process(RsState& s, const float* in, float* out) {
    process(s, in, kRs16kBlock, out, kRs441Block);
}

// 48 kHz designs: t and frac in single precision.
int rs_down48_design(float* coef, std::int32_t* offset) {
    return design(0.14, kRs16kBlock, coef, offset,
                  [](std::size_t i, std::int32_t& off, auto&& fill) {
                      // i * 3 is whole, so off is 3 * i and frac is 15 for every output: the rows
                      // of coef are identical.
                      const float t = static_cast<float>(i) * 3.0f;
                      off = static_cast<std::int32_t>(t + 0.5f);
                      fill(t - static_cast<float>(off) + 15.0f);
                  });
}

int rs_up48_design(float* coef, std::int32_t* offset) {
    return design(0.40, kRs48Block, coef, offset,
                  [](std::size_t i, std::int32_t& off, auto&& fill) {
                      const float t = static_cast<float>(i) * (1.0f / 3.0f);
                      // off is the input nearest to t, which keeps frac within 14.5..15.5. Output
                      // 2 has t = 0.667, off = 1 and frac = 14.667.
                      off = static_cast<std::int32_t>(t + 0.5f);
                      fill(t - static_cast<float>(off) + 15.0f);
                  });
}

// 44.1 kHz down: t and frac in double precision.
int rs_down441_design(float* coef, std::int32_t* offset) {
    return design(0.14, kRs16kBlock, coef, offset,
                  [](std::size_t i, std::int32_t& off, auto&& fill) {
                      // 2.75625 is 441 / 160, the input samples per output. Output 1 has t =
                      // 2.75625, off = 3 and frac = 14.75625.
                      const double t = static_cast<double>(i) * 2.75625;
                      off = static_cast<std::int32_t>(t + 0.5);
                      fill(t - static_cast<double>(off) + 15.0);
                  });
}

// 44.1 kHz up: t in single, frac in double precision.
int rs_up441_design(float* coef, std::int32_t* offset) {
    return design(0.40, kRs441Block, coef, offset,
                  [](std::size_t i, std::int32_t& off, auto&& fill) {
                      const float t = static_cast<float>(i) * (160.0f / 441.0f);
                      off = static_cast<std::int32_t>(t + 0.5f);
                      fill(static_cast<double>(t) - static_cast<double>(off) + 15.0);
                  });
}

}  // namespace soundry::ai
