// Small numeric helpers and constants the canceller's stages share.
#pragma once

#include <cmath>

// The per-call pipeline and the slow path are built twice, for the baseline processor and for
// one with AVX2, with every stage of the library inlined into each form, so that the compiler's
// loops run eight floats a register where the processor has them; the loader picks the form
// once. The AVX2 form is built without fused multiply-adds, so both compute the same values. Sanitized
// builds keep the one plain form: inlining everything under the sanitizers costs minutes of
// compile time and tests nothing the plain form does not. Under ThreadSanitizer the loader's
// choice itself would fail: it runs before the sanitizer's runtime is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define AEC_PIPELINE_FORMS __attribute__((flatten, target_clones("avx2", "default")))
#else
#define AEC_PIPELINE_FORMS
#endif

namespace aec {

constexpr float kFltMin = 1.1754944e-38f;   // the smallest normal float
constexpr float kTiny = 2.3509887e-38f;     // twice that: the floor of powers before a division
constexpr float kWinNorm = 0.2816162f;      // power normalisation of the analysis window

// 10^x worked out in double and rounded once.
inline float p10(double x) { return static_cast<float>(std::pow(10.0, x)); }
inline float sq(float x) { return x * x; }

}  // namespace aec
