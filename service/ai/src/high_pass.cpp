/*
 * Runs samples in place through a cascade of second-order filter sections, each feeding the next,
 * with two fixed coefficient sets; the caller keeps the state between calls, two floats a section:
 * 4 for HighPassA and 6 for HighPassB.
 */
#include "soundry/ai/high_pass.h"

namespace soundry::ai {
namespace {

// b0, b1, b2 and the negated feedback terms c1 = -a1, c2 = -a2.
struct Biquad {
    float b0, b1, b2, c1, c2;
};

constexpr Biquad kFilterA[2] = {
    {0.285204381f, -0.57037133f, 0.285204381f, 1.90244114f, -0.907294631f},
    {3.13214207f, -6.2622056f, 3.13214207f, 1.98554277f, -0.98762095f},
};

constexpr Biquad kFilterB[3] = {
    {0.0568365902f, -0.0568365902f, 0.0f, 0.97040838f, 0.0f},
    {8.09999371f, -16.1996994f, 8.09999371f, 1.98723447f, -0.987522781f},
    {2.12436533f, -4.24856472f, 2.12436533f, 1.99785805f, -0.998024106f},
};

template <std::size_t N>
void cascade(const Biquad (&sections)[N], std::size_t count, float* samples, float* state) {
    for (std::size_t n = 0; n < count; ++n) {
        float x = samples[n];
        for (std::size_t k = 0; k < N; ++k) {
            const Biquad& q = sections[k];
            float& s1 = state[2 * k];
            float& s2 = state[2 * k + 1];
            const float y = q.b0 * x + s1;
            // s1 takes the old s2, so it must be updated before s2; in the other order the delay
            // of two samples would shrink to one.
            s1 = q.c1 * y + q.b1 * x + s2;
            s2 = q.c2 * y + q.b2 * x;
            x = y;
        }
        samples[n] = x;
    }
}

}  // namespace

void HighPassA(std::size_t count, float* samples, float* state) {
    cascade(kFilterA, count, samples, state);
}
void HighPassB(std::size_t count, float* samples, float* state) {
    cascade(kFilterB, count, samples, state);
}

}  // namespace soundry::ai
