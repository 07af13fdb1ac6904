// The two fixed high-pass filters of the front end: cascades of transposed direct-form-II
// biquads in single precision, with constant elliptic coefficients (0.5 dB passband ripple).
//   Filter A (2 sections, 16 kHz): passband from 120 Hz, at least 38 dB down below 72 Hz.
//   Filter B (3 sections, 48 kHz): passband from 100 Hz, at least 47.6 dB down below 70 Hz.
// The caller owns the state (two floats per section), keeps it between calls and clears it to
// start afresh.
#pragma once

#include <cstddef>

namespace soundry::ai {

inline constexpr std::size_t kHighPassAState = 4;
inline constexpr std::size_t kHighPassBState = 6;

// Filters `count` samples in place.
void HighPassA(std::size_t count, float* samples, float* state);
void HighPassB(std::size_t count, float* samples, float* state);

}  // namespace soundry::ai
