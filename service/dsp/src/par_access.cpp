/*
 * Turns the text of a parameter into the number the signal processing needs, with one convert per
 * kind of value. The fields of the kind, such as scale, shift, rate and frame length n, set the
 * conversion. A refused value is reported with its key, convert returns false and out keeps its
 * old content, so a default placed there survives. The functions for points read the file
 * themselves and return failure counts instead.
 */
#include "par_access.h"

#include <cmath>
#include <limits>

#include "par_convert.h"

namespace soundry::dsp::par_kind {

using par_convert::round_half_away;
using par_convert::saturate_int64;
using par_detail::say;
using par_detail::to_decimal;
using par_detail::to_integer;

namespace {

// A refused value is reported with its key.
template <class T>
bool valid(const std::optional<T>& value, const std::string& key) {
    if (value) return true;
    say("%s is bad value\n", key);
    return false;
}

// Guards a divisor, so only 0 is refused; a negative length passes.
bool valid_frame_length(int n, const std::string& key) {
    if (n != 0) return true;
    say("%s is bad value\n", key);
    return false;
}

}  // namespace

bool Short::convert(const std::string& text, const std::string&, value_type& out) const {
    // The range is not checked here, in contrast to Fixed, which goes through par_clip_short.
    out = static_cast<value_type>(to_integer(text));
    return true;
}

bool Long::convert(const std::string& text, const std::string&, value_type& out) const {
    out = static_cast<value_type>(to_integer(text));
    return true;
}

bool Float::convert(const std::string& text, const std::string&, value_type& out) const {
    out = static_cast<float>(to_decimal(text));
    return true;
}

bool Double::convert(const std::string& text, const std::string&, value_type& out) const {
    out = to_decimal(text);
    return true;
}

bool Fixed::convert(const std::string& text, const std::string& key, value_type& out) const {
    const double product = to_decimal(text) * scale;
    const double x = std::ldexp(product, shift);
    // The half is added in the direction of the sign, so that negative values round like positive
    // ones. Text 0.25 with scale 1 and shift 15 gives 8192 before the offset.
    out = par_clip_short(product >= 0 ? x + 0.5 : x - 0.5, key);
    return true;
}

bool MsecSamples::convert(const std::string& text, const std::string&, value_type& out) const {
    // 10 ms at a rate of 16000 gives 160 samples.
    const float x = static_cast<float>(to_decimal(text)) * rate * 0.001f;
    out = static_cast<value_type>(saturate_int64(round_half_away(x)));
    return true;
}

bool MsecFrames::convert(const std::string& text, const std::string& key, value_type& out) const {
    if (!valid_frame_length(n, key)) return false;
    // 100 ms at a rate of 16000 and 160 samples per frame gives 10 frames.
    const float x = static_cast<float>(to_decimal(text)) * rate * 0.001f / static_cast<float>(n);
    out = static_cast<value_type>(saturate_int64(round_half_away(x)));
    return true;
}

bool MsecFramesShort::convert(const std::string& text, const std::string& key,
                              value_type& out) const {
    if (!valid_frame_length(n, key)) return false;
    // Calculated in double, where MsecFrames uses float, so the two can round differently for
    // values close to a half.
    const double x = to_decimal(text) * rate * 0.001 / n;
    out = static_cast<value_type>(saturate_int64(round_half_away(x)));
    return true;
}

bool DbGain::convert(const std::string& text, const std::string&, value_type& out) const {
    const float v = static_cast<float>(to_decimal(text));
    // An amplitude ratio, hence the divisor 20: 20 dB gives 10 times scale.
    out = static_cast<float>(std::pow(10.0, v / 20.0)) * scale;
    return true;
}

bool DbFixed::convert(const std::string& text, const std::string& key, value_type& out) const {
    const double x = std::ldexp(std::pow(10.0, to_decimal(text) / 20.0) * scale, shift);
    // A power of ten is positive, so with a positive scale adding the half suffices without a look
    // at the sign. At 0 dB, scale 1 and shift 15 the value is 32768, one more than 16 bits can
    // hold, which is why it goes through the clip.
    out = par_clip_short(x + 0.5, key);
    return true;
}

bool DbFixedLong::convert(const std::string& text, const std::string& key, value_type& out) const {
    const double x = std::ldexp(std::pow(10.0, to_decimal(text) / 20.0) * scale, shift);
    out = par_clip_long(x + 0.5, key);
    return true;
}

bool DbPower::convert(const std::string& text, const std::string&, value_type& out) const {
    const float v = static_cast<float>(to_decimal(text));
    // Power is the square of amplitude, so the divisor is 10 and the scale enters twice: 20 dB
    // with scale 1000 gives 100 * 1000000.
    out = static_cast<float>(std::pow(10.0, v / 10.0)) * scale * scale;
    return true;
}

bool DbRate::convert(const std::string& text, const std::string&, value_type& out) const {
    const float v = static_cast<float>(to_decimal(text));
    // The text is a change in dB per second, converted to the factor for n samples. For -20 with n
    // = 160 and a rate of 16000 the exponent is -0.01, a factor of about 0.977, and 100 such
    // frames multiply to 0.1.
    const float exponent = static_cast<float>(n) * v / rate / 20.0f;
    out = static_cast<float>(std::pow(10.0, exponent));
    return true;
}

bool MsecCoef::convert(const std::string& text, const std::string& key, value_type& out) const {
    const std::optional<float> coef =
        par_convert::msec_coef(static_cast<float>(to_decimal(text)), n, rate);
    if (!valid(coef, key)) return false;
    out = *coef;
    return true;
}

bool MsecShift::convert(const std::string& text, const std::string& key, value_type& out) const {
    const std::optional<double> coef = par_convert::msec_coef(to_decimal(text), n, rate);
    if (!valid(coef, key)) return false;
    // The coefficient must be checked first, since an empty optional may not be dereferenced.
    out = par_coef_to_shift(*coef, key);
    return true;
}

bool StepShift::convert(const std::string& text, const std::string& key, value_type& out) const {
    // The text gives the step towards the new value, and the shift is derived from the remaining
    // share: 0.1 becomes 0.9.
    out = par_coef_to_shift(1.0f - static_cast<float>(to_decimal(text)), key);
    return true;
}

bool DbStepShift::convert(const std::string& text, const std::string& key, value_type& out) const {
    const float v = static_cast<float>(to_decimal(text));
    // The step is the gain minus 1, and 1 minus that step is 2 minus the gain. 0.5 dB is a gain of
    // about 1.059 and yields about 0.941.
    out = par_coef_to_shift(2.0f - static_cast<float>(std::pow(10.0, v / 20.0)), key);
    return true;
}

bool MsecDecay::convert(const std::string& text, const std::string& key, value_type& out) const {
    const float v = static_cast<float>(to_decimal(text));
    // The factor per frame that reaches 10^-3, or -60 dB, after v milliseconds. For v = 300 and
    // frames of 10 ms the exponent is -0.1, so 30 frames multiply to 10^-3. A v of 0 does no harm
    // here, as the check below refuses it before the exponent is used.
    const float exponent = -3.0f * (static_cast<float>(n) / rate) / (v / 1000.0f);
    if (!valid(v > 0 ? std::optional<float>(v) : std::nullopt, key)) return false;
    out = static_cast<float>(std::pow(10.0, exponent));
    return true;
}

bool Fraction::convert(const std::string& text, const std::string&, value_type& out) const {
    // Adding the half rounds non-negative products to the nearest integer: a quarter of n = 10 is
    // 2.5 and becomes 3.
    const float x = static_cast<float>(n) * static_cast<float>(to_decimal(text)) + 0.5f;
    out = static_cast<value_type>(saturate_int64(x));
    return true;
}

bool RootMean::convert(const std::string& text, const std::string& key, value_type& out) const {
    const float quotient = static_cast<float>(to_decimal(text)) / static_cast<float>(n);
    // The negated comparison also catches NaN, which a test for less than 0 would let through. A
    // valid example is 8 with n = 2, which gives 2.
    if (n == 0 || !(quotient >= 0) || std::isinf(quotient)) {
        say("%s is bad value\n", key);
        return false;
    }
    out = static_cast<float>(std::sqrt(static_cast<double>(quotient)));
    return true;
}

bool Scaled::convert(const std::string& text, const std::string&, value_type& out) const {
    out = static_cast<float>(to_decimal(text)) * scale;
    return true;
}

int get_xyz(const std::string& path, const std::string& name, float (&out)[3]) {
    static constexpr const char* kAxes[3] = {".x", ".y", ".z"};
    int result = 0;
    for (int c = 0; c < 3; ++c) {
        std::string token;
        if (!par_read_number(path, name + kAxes[c], token)) {
            // A missing axis keeps its old value and the other axes are still read. The result is
            // 1 however many are missing.
            result = 1;
            continue;
        }
        out[c] = static_cast<float>(to_decimal(token));
    }
    return result;
}

int get_xyz_array(const std::string& path, const std::string& pattern, const std::string& prefix,
                  float (*out)[3], int count, int start) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        // start shifts only the index in the key: with start = 1, entry 1 of the file goes to
        // out[0]. The sum counts incomplete points, not missing axes.
        failed += get_xyz(path, prefix + par_detail::format_index(pattern, start + i), out[i]);
    }
    return failed;
}

}  // namespace soundry::dsp::par_kind
