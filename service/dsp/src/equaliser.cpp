/*
 * Turns equaliser settings into second-order filter coefficients and runs float samples through
 * the resulting cascade. ain_read loads a record's settings from a parameter file and ends by
 * calling ain_design, which has biquad_design work out each section in double precision and stores
 * the result as float with the feedback terms negated. The filter functions then take such
 * coefficients, plus two state values per section that the caller keeps from one frame to the
 * next. Coefficients must therefore be designed before filtering, and each channel needs its own
 * state.
 */
#include "soundry/dsp/equaliser.h"

#include <cmath>

#include "par_access.h"

namespace soundry::dsp {

// Returns b0, b1, b2, a1, a2, scaled by d so that a0 is 1. Here f is the frequency divided by the
// sample rate and must stay below 0.5, where the tangent has its pole. For a low pass with f =
// 0.25 and Q = 1, K is 1 and d is 1/3, giving 1/3, 2/3, 1/3, 0, 1/3, which passes a constant
// signal at gain 1.
std::array<double, 5> biquad_design(double gain_db, double f, double Q, int type) {
    constexpr double kPi = 3.141592653589793;
    // The magnitude of the gain is used, so V is at least 1 for cuts too: both +20 dB and -20 dB
    // give 10. The sign only selects the branch below.
    const double V = std::pow(10.0, std::fabs(gain_db) / 20.0);
    const double K = std::tan(kPi * f);
    const double K2 = K * K;
    const double r2 = std::sqrt(2.0);
    const double r2v = std::sqrt(2.0 * V);
    const bool boost = gain_db >= 0;
    double d = 1.0 / (1.0 + K / Q + K2);
    switch (type) {
        case kLowPass:
            return {K2 * d, 2 * K2 * d, K2 * d, 2 * (K2 - 1) * d, (1 - K / Q + K2) * d};
        case kHighPass:
            return {d, -2 * d, d, 2 * (K2 - 1) * d, (1 - K / Q + K2) * d};
        case kBandPass:
            return {(K / Q) * d, 0.0, -(K / Q) * d, 2 * (K2 - 1) * d, (1 - K / Q + K2) * d};
        case kNotch:
            return {(1 + K2) * d, 2 * (K2 - 1) * d, (1 + K2) * d, 2 * (K2 - 1) * d,
                    (1 - K / Q + K2) * d};
        case kPeak:
            if (boost) {
                return {(1 + V * K / Q + K2) * d, 2 * (K2 - 1) * d, (1 - V * K / Q + K2) * d,
                        2 * (K2 - 1) * d, (1 - K / Q + K2) * d};
            }
            // A cut is the exact reciprocal of the boost: numerator and denominator trade places,
            // so d has to be recomputed from the polynomial that now holds V. Equal boost and cut
            // in series cancel out.
            d = 1.0 / (1.0 + V * K / Q + K2);
            return {(1 + K / Q + K2) * d, 2 * (K2 - 1) * d, (1 - K / Q + K2) * d, 2 * (K2 - 1) * d,
                    (1 - V * K / Q + K2) * d};
        case kLowShelf:
            if (boost) {
                // The shelves use a fixed sqrt(2) damping term in place of 1/Q, so Q has no effect
                // on their result.
                d = 1.0 / (1.0 + r2 * K + K2);
                return {(1 + r2v * K + V * K2) * d, 2 * (V * K2 - 1) * d,
                        (1 - r2v * K + V * K2) * d, 2 * (K2 - 1) * d, (1 - r2 * K + K2) * d};
            }
            d = 1.0 / (1.0 + r2v * K + V * K2);
            return {(1 + r2 * K + K2) * d, 2 * (K2 - 1) * d, (1 - r2 * K + K2) * d,
                    2 * (V * K2 - 1) * d, (1 - r2v * K + V * K2) * d};
        case kHighShelf:
            if (boost) {
                d = 1.0 / (1.0 + r2 * K + K2);
                return {(V + r2v * K + K2) * d, 2 * (K2 - V) * d, (V - r2v * K + K2) * d,
                        2 * (K2 - 1) * d, (1 - r2 * K + K2) * d};
            }
            d = 1.0 / (V + r2v * K + K2);
            return {(1 + r2 * K + K2) * d, 2 * (K2 - 1) * d, (1 - r2 * K + K2) * d,
                    2 * (K2 - V) * d, (V - r2v * K + K2) * d};
        default:
            return {1.0, 0.0, 0.0, 0.0, 0.0};
    }
}

int ain_design(EqualiserRecord& rec, int fs) {
    int failed = 0;
    // The second bound keeps the loop inside the record's arrays whatever stage_num holds.
    for (int i = 0; i < rec.stage_num && i < kMaxSections; ++i) {
        int type = rec.type[i];
        // An unknown type is counted as a failure, but its slot still gets coefficients, so the
        // other sections keep their positions.
        if (type > kMaxSectionType) {
            ++failed;
            type = kPassThrough;
        }
        const std::array<double, 5> c =
            biquad_design(rec.gain[i], static_cast<double>(rec.f0[i]) / fs, rec.Q[i], type);
        rec.coef[i][0] = static_cast<float>(c[0]);
        rec.coef[i][1] = static_cast<float>(c[1]);
        rec.coef[i][2] = static_cast<float>(c[2]);
        // The feedback terms change sign here because section_step adds them; unnegated a1 and a2
        // would give a different filter.
        rec.coef[i][3] = static_cast<float>(-c[3]);
        rec.coef[i][4] = static_cast<float>(-c[4]);
    }
    return failed;
}

int ain_read(EqualiserRecord& rec, const std::string& path, int frame, int fs) {
    const std::string p = "ain.";
    rec.frame = static_cast<std::uint16_t>(frame);
    std::int16_t stages = 0;
    if (par_get_short_pre(path, "stage_num", p, stages) != 0) return 1;
    rec.stage_num = static_cast<std::uint16_t>(stages);
    // The count must be checked before the reads below, which use it as the number of elements to
    // fetch.
    if (stages < 0 || stages > kMaxSections) {
        par_detail::say("%s is bad value\n", p + "stage_num");
        return 1;
    }
    // The results are added rather than joined with ||, so a failure in one array does not stop
    // the others from being read. The design step runs afterwards in either case.
    int failed = par_get_short_pre_array(path, "type[%d]", p, as_short(rec.type), stages) +
                 par_get_float_pre_array(path, "Q[%d]", p, rec.Q, stages) +
                 par_get_float_pre_array(path, "f0[%d]", p, rec.f0, stages) +
                 par_get_float_pre_array(path, "gain[%d]", p, rec.gain, stages);
    failed += ain_design(rec, fs);
    return failed;
}

namespace {

// One transposed direct-form II step of a section with coefficients b0 b1 b2 -a1 -a2.
inline float section_step(float x, const float (&c)[5], float& s1, float& s2) {
    // The order matters: y needs the old s1, the new s1 needs the old s2, and both updates need y.
    const float y = c[0] * x + s1;
    s1 = c[1] * x + c[3] * y + s2;
    s2 = c[2] * x + c[4] * y;
    return y;
}

}  // namespace

// Filters n samples through the sections in order; out may be the same buffer as in. With five
// sections, the loop handles 0-1 and 2-3, and the tail handles 4.
void biquad_filter(int n, int sections, const float* in, float* out, float (*state)[2],
                   const float (*coef)[5]) {
    if (sections <= 0) {
        if (out != in) {
            for (int t = 0; t < n; ++t) out[t] = in[t];
        }
        return;
    }
    // Two sections at a time over the whole frame: each keeps its state in registers, and the
    // second's recursion runs beside the first's instead of after it.
    const float* src = in;
    int s = 0;
    for (; s + 1 < sections; s += 2) {
        const float(&c)[5] = coef[s];
        const float(&d)[5] = coef[s + 1];
        float s1 = state[s][0], s2 = state[s][1];
        float u1 = state[s + 1][0], u2 = state[s + 1][1];
        for (int t = 0; t < n; ++t)
            out[t] = section_step(section_step(src[t], c, s1, s2), d, u1, u2);
        // Writing the state back lets the next call continue the signal without a break at the
        // frame boundary.
        state[s][0] = s1;
        state[s][1] = s2;
        state[s + 1][0] = u1;
        state[s + 1][1] = u2;
        // Only the first pass reads the caller's input; later ones work in place on the previous
        // pass's output.
        src = out;
    }
    if (s < sections) {
        float s1 = state[s][0], s2 = state[s][1];
        for (int t = 0; t < n; ++t) out[t] = section_step(src[t], coef[s], s1, s2);
        state[s][0] = s1;
        state[s][1] = s2;
    }
}

// Runs two channels through the same coefficients in one loop, with the arithmetic of
// biquad_filter for each channel and entirely separate states.
void biquad_filter_two(int n, int sections, const float* in0, float* out0, float (*state0)[2],
                       const float* in1, float* out1, float (*state1)[2], const float (*coef)[5]) {
    if (sections <= 0) {
        // With no sections, these calls only copy input to output and leave the state untouched.
        biquad_filter(n, sections, in0, out0, state0, coef);
        biquad_filter(n, sections, in1, out1, state1, coef);
        return;
    }
    const float* src0 = in0;
    const float* src1 = in1;
    int s = 0;
    for (; s + 1 < sections; s += 2) {
        const float(&c)[5] = coef[s];
        const float(&d)[5] = coef[s + 1];
        float a1 = state0[s][0], a2 = state0[s][1], b1 = state0[s + 1][0], b2 = state0[s + 1][1];
        float e1 = state1[s][0], e2 = state1[s][1], f1 = state1[s + 1][0], f2 = state1[s + 1][1];
        for (int t = 0; t < n; ++t) {
            const float y0 = section_step(section_step(src0[t], c, a1, a2), d, b1, b2);
            const float y1 = section_step(section_step(src1[t], c, e1, e2), d, f1, f2);
            out0[t] = y0;
            out1[t] = y1;
        }
        state0[s][0] = a1;
        state0[s][1] = a2;
        state0[s + 1][0] = b1;
        state0[s + 1][1] = b2;
        state1[s][0] = e1;
        state1[s][1] = e2;
        state1[s + 1][0] = f1;
        state1[s + 1][1] = f2;
        src0 = out0;
        src1 = out1;
    }
    // An odd section count leaves one section over; for a single section the loop above never ran,
    // so the sources are still the inputs.
    if (s < sections) {
        float a1 = state0[s][0], a2 = state0[s][1], e1 = state1[s][0], e2 = state1[s][1];
        for (int t = 0; t < n; ++t) {
            const float y0 = section_step(src0[t], coef[s], a1, a2);
            const float y1 = section_step(src1[t], coef[s], e1, e2);
            out0[t] = y0;
            out1[t] = y1;
        }
        state0[s][0] = a1;
        state0[s][1] = a2;
        state1[s][0] = e1;
        state1[s][1] = e2;
    }
}

}  // namespace soundry::dsp
