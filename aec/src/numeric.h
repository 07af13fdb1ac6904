// Small numeric helpers and constants the canceller's stages share.
#pragma once

#include <cmath>

namespace aec {

constexpr float kFltMin = 1.1754944e-38f;   // the smallest normal float
constexpr float kTiny = 2.3509887e-38f;     // twice that: the floor of powers before a division
constexpr float kWinNorm = 0.2816162f;      // power normalisation of the analysis window

// 10^x worked out in double and rounded once.
inline float p10(double x) { return static_cast<float>(std::pow(10.0, x)); }
inline float sq(float x) { return x * x; }

}  // namespace aec
