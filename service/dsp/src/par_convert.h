// Number conversions shared by the .par accessors and table writers.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace soundry::dsp::par_convert {

// x moved half a unit away from zero; truncating the result rounds half away from zero.
template <class T>
T round_half_away(T x) {
    return x >= 0 ? x + T(0.5) : x - T(0.5);
}

// x truncated toward zero, saturated at the 64-bit range (NaN gives 0), so that narrowing the
// result to 16 or 32 bits keeps its low bits without undefined behaviour.
inline std::int64_t saturate_int64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775807.0) return INT64_MAX;
    if (x <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(x);
}

// The per-frame smoothing coefficient for a time constant of v ms: one minus the frame duration
// (n samples at rate) over the time constant. nullopt when v is not positive or shorter than one
// frame, where the coefficient would be negative, infinite or NaN.
template <class T>
std::optional<T> msec_coef(T v, int n, T rate) {
    const T coef = T(1) - (static_cast<T>(n) / rate) / (v / T(1000));
    if (v > 0 && coef >= 0 && coef <= 1) return coef;
    return std::nullopt;
}

// The shift k in 1..max whose leak factor 1 - 2^-k is nearest to x: x lies above the midpoint
// towards 1 - 2^-(k-1) and at most at the midpoint towards 1 - 2^-(k+1). nullopt when no k does.
inline std::optional<int> nearest_leak_shift(double x, int max) {
    for (int k = 1; k <= max; ++k) {
        const double lower = 1.0 - (std::ldexp(1.0, -(k - 1)) + std::ldexp(1.0, -k)) / 2.0;
        const double upper = 1.0 - (std::ldexp(1.0, -k) + std::ldexp(1.0, -(k + 1))) / 2.0;
        if (lower < x && x <= upper) return k;
    }
    return std::nullopt;
}

}  // namespace soundry::dsp::par_convert
