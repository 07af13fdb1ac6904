// Four-float register helpers of the canceller's loops (SSE2), with the scalar kernels' rules.
#pragma once

#if defined(__x86_64__)
#include <emmintrin.h>

namespace aec::simd {

// fmaxq and fminq four a register: maxps/minps answer x > y ? x : y (x < y ? x : y), and a NaN
// y yields x, as the scalar forms do.
inline __m128 vmaxq(__m128 x, __m128 y) {
    const __m128 nan = _mm_cmpunord_ps(y, y);
    return _mm_or_ps(_mm_and_ps(nan, x), _mm_andnot_ps(nan, _mm_max_ps(x, y)));
}
inline __m128 vminq(__m128 x, __m128 y) {
    const __m128 nan = _mm_cmpunord_ps(y, y);
    return _mm_or_ps(_mm_and_ps(nan, x), _mm_andnot_ps(nan, _mm_min_ps(x, y)));
}
inline __m128 vchoose(__m128 on, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(on, a), _mm_andnot_ps(on, b)); }
inline __m128i vchoosei(__m128i on, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(on, a), _mm_andnot_si128(on, b));
}
inline __m128 vabs(__m128 x) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), x); }

}  // namespace aec::simd
#endif
