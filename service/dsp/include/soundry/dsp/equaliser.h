// Input equaliser ("ain."): a cascade of up to six second-order sections in transposed direct
// form II, designed once when the record is read.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace soundry::dsp {

inline constexpr int kMaxSections = 6;
inline constexpr int kMaxSectionType = 7;

struct EqualiserRecord {
    std::uint16_t frame;      // samples per call
    std::uint16_t stage_num;  // sections in use
    std::uint16_t type[kMaxSections];
    float Q[kMaxSections];
    float f0[kMaxSections];       // Hz
    float gain[kMaxSections];     // dB
    float coef[kMaxSections][5];  // b0, b1, b2, -a1, -a2
};
static_assert(sizeof(EqualiserRecord) == 208);

// Section types.
enum SectionType : int {
    kPassThrough = 0,
    kLowPass = 1,
    kHighPass = 2,
    kBandPass = 3,
    kNotch = 4,
    kPeak = 5,
    kLowShelf = 6,
    kHighShelf = 7,
};

// b0, b1, b2, a1, a2 of H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2), bilinear
// transform with frequency warping; f is f0 / fs. A type above 7 gives the pass-through section.
std::array<double, 5> biquad_design(double gain_db, double f, double Q, int type);

// Reads the record (stage_num and the four arrays) and designs the sections; a section type
// above 7 becomes a pass-through section and counts one failure, a stage_num above 6 is refused.
int ain_read(EqualiserRecord& rec, const std::string& path, int frame, int fs);
// Designs every section in use from its type, Q, f0 and gain.
int ain_design(EqualiserRecord& rec, int fs);

// Runs the cascade over n samples; in and out may be the same array. state holds s1, s2 per
// section.
void biquad_filter(int n, int sections, const float* in, float* out, float (*state)[2],
                   const float (*coef)[5]);
// The same cascade over two signals at once, each with its own state, to the bit what two
// biquad_filter calls give: the two signals' recursions run side by side.
void biquad_filter_two(int n, int sections, const float* in0, float* out0, float (*state0)[2],
                       const float* in1, float* out1, float (*state1)[2], const float (*coef)[5]);

}  // namespace soundry::dsp
