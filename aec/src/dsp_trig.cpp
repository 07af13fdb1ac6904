// Trigonometry of the echo canceller: the polynomial sine, cosine and tangent (see dsp.h).
#include "dsp.h"

#include <cmath>

namespace aec {

namespace {
constexpr float kPi = 3.14159265358979f;

inline float polySin(float u) {
    const float u2 = u * u;
    return u * (1.5707948f + u2 * (-0.645921f + u2 * (0.07948767f + u2 * -0.004362476f)));
}

inline float polyEval(float x, float c) {
    const float t = std::fabs(x) / kPi + c;
    const int e = (static_cast<int>(t) + 1) & ~1;
    const float u = 2.0f * std::fabs(t - static_cast<float>(e)) - 1.0f;
    return polySin(u);
}
}  // namespace

float Dsp_cos(float x) { return polyEval(x, 1.0f); }

float Dsp_sin(float x) {
    const float v = polyEval(x, 0.5f);
    return x < 0.0f ? -v : v;
}

float Dsp_tan(float x) { return Dsp_sin(x) / Dsp_cos(x); }

}  // namespace aec
