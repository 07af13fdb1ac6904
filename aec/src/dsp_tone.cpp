// Signal generators of the echo canceller: tones, sweeps, noise and impulses (see dsp.h).
#include "dsp.h"

#include <cmath>
#include <cstdint>

namespace aec {

namespace {
// Phase runs over [-1, 1), two units to a period, and is advanced before use. Folding gives u
// between -1 and 1, and the odd polynomial approximates sin(pi/2 * u), so the output is close to
// -cos(pi * phase).
inline float tonePoly(float& phase, float inc) {
    phase += inc;
    if (phase >= 1.0f) phase -= 2.0f;
    const float u = 2.0f * std::fabs(phase) - 1.0f;
    const float u2 = u * u;
    return u * (1.570627f + u2 * (-0.64323f + u2 * 0.07271f));
}
int gImpulseCounter = 0;
}  // namespace

void Tone_sine(float* dst, float f, int n, float* phase) {
    // The last factor is 1/48000: 1000 Hz adds 0.041667 per sample, a period of 48 samples.
    const float inc = 2.0f * f * 2.0833333e-5f;
    for (int i = 0; i < n; ++i) dst[i] = tonePoly(*phase, inc);
}

void Tone_sweep(float* dst, float f1, float f2, float seconds, int n, int loop, float* fCur, float* phase) {
    if (!(f1 >= 20.0f && f1 <= 20000.0f)) f1 = 20.0f;
    if (!(f2 >= 20.0f && f2 <= 20000.0f)) f2 = 20000.0f;
    if (f1 > f2) f1 = 20.0f;
    // The fallback step is the full range over 30 seconds: 19980 / 1440000 = 0.013875.
    const float step = (seconds >= 0.0f && seconds <= 30.0f && seconds > 0.0f) ? (f2 - f1) / (seconds * 48000.0f)
                                                                                 : 0.013875f;
    for (int i = 0; i < n; ++i) {
        if (*fCur > f2) {
            if (loop) {
                *fCur = f1;
            } else {
                // *fCur stays above f2, so later calls with the same limits are silent too.
                for (; i < n; ++i) dst[i] = 0.0f;
                return;
            }
        }
        dst[i] = tonePoly(*phase, 2.0f * *fCur / 48000.0f);
        *fCur += step;
    }
}

void Tone_noise(float* dst, int n, uint32_t* seed) {
    const int m = n & ~3;
    uint32_t s = *seed;
    for (int i = 0; i < m; ++i) {
        s = s * 1103515245u + 12345u;
        dst[i] = 2.0f * (static_cast<float>((s >> 16) & 0x7FFF) * (1.0f / 32768.0f) - 0.5f);
    }
    *seed = s;
}

// The counter carries over between calls, placing impulses 2048 samples apart. With n 480, the
// fifth call reaches 2400, leaves 352 and sets sample 480 - 352 - 1 = 127.
void Tone_impulse(float* dst, int n) {
    for (int i = 0; i < n; ++i) dst[i] = 0.0f;
    gImpulseCounter += n;
    if (gImpulseCounter >= 2048) {
        gImpulseCounter %= 2048;
        const int pos = n - gImpulseCounter - 1;
        if (pos >= 0 && pos < n) dst[pos] = 1.0f;
    }
}

}  // namespace aec
