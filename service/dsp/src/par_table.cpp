/*
 * Converts numbers looked up by key in a parameter file into 16-bit table words. Single-value
 * writers differ in the conversion function they pass to put_value, for one- or two-word numbers,
 * or to put_shift, for shift counts. Both check the index, look up the key, convert and only then
 * store, so a refused value leaves the table as it was. Array and grid writers build numbered keys
 * and send each element through a single-value writer by way of put_array, adding up the results,
 * so one failed element does not stop the rest. Nothing is kept between calls.
 */
#include "par_table.h"

#include <cmath>
#include <optional>

#include "par_convert.h"
#include "par_reader.h"

namespace soundry::dsp {
namespace {

using par_detail::format_index;
using par_detail::say;
using par_detail::to_decimal;
using par_detail::to_integer;

// The sign test must come first: a negative index cast to size_t would become a huge number, and
// adding words to it could wrap back to a small one. With table size 10 and words 2, index 8
// passes and index 9 does not.
bool fits(ParTable table, int index, int words) {
    return index >= 0 &&
           static_cast<std::size_t>(index) + static_cast<std::size_t>(words) <= table.size();
}

// Turns the reader's convention (1 means found) into a bool, because the writers here use 1 for
// failure.
bool read_token(const std::string& path, const std::string& key, std::string& token) {
    return par_read_number(path, key, token) == 1;
}

// The power is computed in double and narrowed to float once at the end. Negative exponents are
// fine in both helpers: pow2f(-1) is 0.5.
float pow10f(double exponent) { return static_cast<float>(std::pow(10.0, exponent)); }
float pow2f(int exponent) { return static_cast<float>(std::ldexp(1.0, exponent)); }

// The per-frame factor 1 - frame/time constant; nullopt (with a message) for a time constant
// that is not positive or shorter than one frame.
std::optional<float> msec_coef(float v, int n, float rate, const std::string& key) {
    const std::optional<float> coef = par_convert::msec_coef(v, n, rate);
    if (!coef) say("%s is bad value\n", key);
    return coef;
}

// Amplitude factor for one frame of n samples when the level changes by v dB per second. With n =
// 80, rate = 8000 and v = 100 the frame covers 1 dB, so the factor is 10^(1/20), about 1.122.
float db_rate(float v, int n, float rate) {
    return pow10f(static_cast<float>(n) * v / rate / 20.0f);
}

// Reads key, computes the value with compute(token) (nullopt: refused, already reported),
// rounds half away from zero and stores it in one or two words when it is in range.
template <class Compute>
int put_value(const std::string& path, ParTable table, int index, const std::string& key, int words,
              Compute compute) {
    // Checked before the lookup, so an index that does not fit costs no file access and prints
    // nothing from here.
    if (!fits(table, index, words)) return 1;
    std::string token;
    if (!read_token(path, key, token)) return 1;
    const std::optional<float> x = compute(token);
    if (!x) return 1;
    // Rounding has to precede the range check: 32767.6 would pass the check as it stands, but
    // rounds to 32768, which a 16-bit word cannot hold.
    const float r = par_convert::round_half_away(*x);
    if (words == 1) {
        // Written as a negated "in range" test so that NaN, for which both comparisons are false,
        // is refused too. The cast below relies on this, since converting an out-of-range float to
        // an integer is undefined.
        if (!(r < 32768.0f && r > -32767.0f)) {
            say("over flow : %s\n", key);
            return 1;
        }
        table[static_cast<std::size_t>(index)] = static_cast<std::int16_t>(r);
        return 0;
    }
    // A float has 24 significant bits, so -2147483647.0f is really -2147483648.0f, and the largest
    // value below the upper limit is 2147483520.
    if (!(r < 2147483648.0f && r > -2147483647.0f)) {
        say("over flow : %s\n", key);
        return 1;
    }
    // The split works on the unsigned bit pattern, so each half is taken without sign extension.
    // For example 98304 is 0x00018000 and is stored as 1 and -32768; a reader must treat the low
    // word as unsigned when joining the two.
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(r));
    table[static_cast<std::size_t>(index)] = static_cast<std::int16_t>(bits >> 16);
    table[static_cast<std::size_t>(index) + 1] = static_cast<std::int16_t>(bits & 0xFFFFu);
    return 0;
}

// Reads key and stores the shift count that shift(token) gives (nullopt: refused).
template <class Shift>
int put_shift(const std::string& path, ParTable table, int index, const std::string& key,
              Shift shift) {
    // Same order as put_value, but a shift count is already a small whole number, so there is no
    // rounding or range check.
    if (!fits(table, index, 1)) return 1;
    std::string token;
    if (!read_token(path, key, token)) return 1;
    const std::optional<std::uint16_t> k = shift(token);
    if (!k) return 1;
    table[static_cast<std::size_t>(index)] = static_cast<std::int16_t>(*k);
    return 0;
}

// Element i of an indexed writer: key formatted with start + i, words per element apart.
template <class Put>
int put_array(const std::string& pattern, int index, int words, int count, int start, Put put) {
    // Counts failures instead of stopping at the first. With index 10, words 2, start 1 and count
    // 3, keys numbered 1, 2 and 3 go to words 10, 12 and 14. A count of zero or less stores
    // nothing and returns 0.
    int failed = 0;
    for (int i = 0; i < count; ++i)
        failed += put(index + words * i, format_index(pattern, start + i));
    return failed;
}

auto decimal(const std::string& token) { return static_cast<float>(to_decimal(token)); }

// Fixed-point value: token times scale, with shift fractional bits. Token 0.5 with scale 1 and
// shift 15 gives 16384, while token 1.0 gives 32768, which a one-word writer refuses as overflow.
auto fixed(float scale, int shift) {
    return [=](const std::string& t) -> std::optional<float> {
        return pow2f(shift) * (decimal(t) * scale);
    };
}
// Takes the token as an amplitude level in dB, hence the division by 20. For -20 dB, scale 1 and
// shift 15 the result is 0.1 * 32768 = 3276.8, stored as 3277.
auto db_fixed(float scale, int shift) {
    return [=](const std::string& t) -> std::optional<float> {
        return pow10f(decimal(t) / 20.0) * scale * pow2f(shift);
    };
}
// The power counterpart of db_fixed: dividing by 10 gives the squared amplitude, so the amplitude
// scale must be squared as well. The shift is still applied once. For 20 dB, scale 2 and shift 0
// the result is 100 * 4 = 400.
auto db_power(float scale, int shift) {
    return [=](const std::string& t) -> std::optional<float> {
        return pow10f(decimal(t) / 10.0) * (scale * scale) * pow2f(shift);
    };
}
// The integer conversion stops at a decimal point, so "12.7" counts as 12. Narrowing to 16 bits
// happens before scaling, and put_value's range check sees only the scaled result.
auto short_value(float scale) {
    return [=](const std::string& t) -> std::optional<float> {
        return static_cast<float>(static_cast<std::int16_t>(to_integer(t))) * scale;
    };
}
// Milliseconds to a number of frames of n samples: 20 ms at rate 8000 with n = 80 gives 160 / 80 =
// 2. The returned function holds key by reference, so it must not outlive the caller's string; it
// is used only within the put_value call it is passed to.
auto msec_frames(int n, float rate, const std::string& key) {
    return [=, &key](const std::string& t) -> std::optional<float> {
        // Guards the division below. It runs after the lookup, so a key that is not found never
        // reaches this message.
        if (n == 0) {
            say("%s is bad value\n", key);
            return std::nullopt;
        }
        return decimal(t) * rate * 0.001f / static_cast<float>(n);
    };
}

}  // namespace

std::uint16_t leak_shift(float x) {
    if (x >= 1.0f) return 32;
    if (x <= 0.25f) return 0;
    // The search is limited to 31; when it yields no count, 32 is used, as for values of 1 and
    // above.
    return static_cast<std::uint16_t>(par_convert::nearest_leak_shift(x, 31).value_or(32));
}

std::uint16_t pow2_shift(float x) {
    // Everything above 0.75 is nearest to 2^0.
    if (x > 0.75f) return 0;
    // Zero and negative values take the largest count, and so does NaN, which fails the
    // comparison.
    if (!(x > 0.0f)) return 32;
    // Each k owns the band between the midpoints to its neighbours, open below and closed above.
    // For k = 1 that is 0.375 to 0.75 and for k = 2 it is 0.1875 to 0.375, so x = 0.3 gives 2. The
    // lower limit of one band equals the upper limit of the next, so no value falls between them;
    // the limits are exact in double.
    for (int k = 1; k <= 31; ++k) {
        const double lower = (std::ldexp(1.0, -k) + std::ldexp(1.0, -(k + 1))) / 2.0;
        const double upper = (std::ldexp(1.0, -(k - 1)) + std::ldexp(1.0, -k)) / 2.0;
        if (lower < x && x <= upper) return static_cast<std::uint16_t>(k);
    }
    // Reached by positive values at or below the lower limit for k = 31, which is 1.5 * 2^-32.
    return 32;
}

int par_put_short(const std::string& path, ParTable table, int index, const std::string& key,
                  float scale) {
    return put_value(path, table, index, key, 1, short_value(scale));
}

int par_put_long(const std::string& path, ParTable table, int index, const std::string& key,
                 float scale) {
    return put_value(path, table, index, key, 2, [=](const std::string& t) -> std::optional<float> {
        // The float step keeps 24 significant bits, so large integers may be rounded: 16777217
        // becomes 16777216.
        return static_cast<float>(static_cast<std::int32_t>(to_integer(t))) * scale;
    });
}

int par_put_fixed(const std::string& path, ParTable table, int index, const std::string& key,
                  float scale, int shift) {
    return put_value(path, table, index, key, 1, fixed(scale, shift));
}

int par_put_fixed_long(const std::string& path, ParTable table, int index, const std::string& key,
                       float scale, int shift) {
    return put_value(path, table, index, key, 2, fixed(scale, shift));
}

// The token is an exponent: 10 with scale 1 and shift 0 stores 1024, as the words 0 and 1024.
int par_put_pow2_long(const std::string& path, ParTable table, int index, const std::string& key,
                      float scale, int shift) {
    return put_value(path, table, index, key, 2, [&](const std::string& t) -> std::optional<float> {
        const std::int64_t v = to_integer(t);
        // 30 is the largest exponent whose power of two fits a signed 32-bit integer. Scale and
        // shift come later and can still push the value into put_value's overflow check.
        if (v < 0 || v > 30) {
            say("%s is bad value\n", key);
            return std::nullopt;
        }
        const std::int32_t power = std::int32_t{1} << v;
        return static_cast<float>(power) * scale * pow2f(shift);
    });
}

int par_put_msec_samples(const std::string& path, ParTable table, int index, const std::string& key,
                         float rate) {
    return put_value(path, table, index, key, 1, [=](const std::string& t) -> std::optional<float> {
        // Milliseconds to samples: 10 at rate 8000 gives 80.
        return decimal(t) * rate * 0.001f;
    });
}

int par_put_msec_frames(const std::string& path, ParTable table, int index, const std::string& key,
                        int n, float rate) {
    return put_value(path, table, index, key, 1, msec_frames(n, rate, key));
}

int par_put_db_fixed(const std::string& path, ParTable table, int index, const std::string& key,
                     float scale, int shift) {
    return put_value(path, table, index, key, 1, db_fixed(scale, shift));
}

int par_put_db_fixed_long(const std::string& path, ParTable table, int index,
                          const std::string& key, float scale, int shift) {
    return put_value(path, table, index, key, 2, db_fixed(scale, shift));
}

int par_put_db_power_long(const std::string& path, ParTable table, int index,
                          const std::string& key, float scale, int shift) {
    return put_value(path, table, index, key, 2, db_power(scale, shift));
}

int par_put_db_rate_fixed(const std::string& path, ParTable table, int index,
                          const std::string& key, int n, float rate, int shift) {
    return put_value(path, table, index, key, 1, [=](const std::string& t) -> std::optional<float> {
        // A token of 100 with n = 80, rate 8000 and shift 14 gives about 1.122 * 16384, stored as
        // 18383.
        return db_rate(decimal(t), n, rate) * pow2f(shift);
    });
}

int par_put_msec_coef_fixed(const std::string& path, ParTable table, int index,
                            const std::string& key, int n, float rate, int shift) {
    return put_value(path, table, index, key, 1, [&](const std::string& t) -> std::optional<float> {
        const std::optional<float> coef = msec_coef(decimal(t), n, rate, key);
        // msec_coef has already printed the message, so the refusal is passed on silently.
        if (!coef) return std::nullopt;
        // A time constant of ten frames has the factor 0.9, which at shift 15 is stored as 29491.
        return pow2f(shift) * *coef;
    });
}

int par_put_leak_shift(const std::string& path, ParTable table, int index, const std::string& key,
                       float scale) {
    return put_shift(path, table, index, key,
                     [=](const std::string& t) -> std::optional<std::uint16_t> {
                         return leak_shift(decimal(t) * scale);
                     });
}

int par_put_pow2_shift(const std::string& path, ParTable table, int index, const std::string& key,
                       float scale) {
    return put_shift(path, table, index, key,
                     [=](const std::string& t) -> std::optional<std::uint16_t> {
                         return pow2_shift(decimal(t) * scale);
                     });
}

int par_put_msec_shift(const std::string& path, ParTable table, int index, const std::string& key,
                       int n, float rate) {
    return put_shift(path, table, index, key,
                     [&](const std::string& t) -> std::optional<std::uint16_t> {
                         const std::optional<float> coef = msec_coef(decimal(t), n, rate, key);
                         if (!coef) return std::nullopt;
                         // A time constant of ten frames gives 0.9, which is nearer to 1 - 2^-3 =
                         // 0.875 than to 1 - 2^-4 = 0.9375, so 3 is stored.
                         return leak_shift(*coef);
                     });
}

int par_put_db_rate_shift(const std::string& path, ParTable table, int index,
                          const std::string& key, int n, float rate) {
    return put_shift(path, table, index, key,
                     [=](const std::string& t) -> std::optional<std::uint16_t> {
                         // Only a falling level gives a factor below 1; a token of zero or more
                         // gives 1 or above and stores 32.
                         return leak_shift(db_rate(decimal(t), n, rate));
                     });
}

int par_put_db_rate_step_shift(const std::string& path, ParTable table, int index,
                               const std::string& key, int n, float rate) {
    return put_shift(path, table, index, key,
                     [=](const std::string& t) -> std::optional<std::uint16_t> {
                         // Uses the factor's excess over 1, so a factor of up to 1.25 stores 0 and
                         // one of 2 or more stores 32.
                         return leak_shift(db_rate(decimal(t), n, rate) - 1.0f);
                     });
}

int par_put_short_array(const std::string& path, ParTable table, int index,
                        const std::string& pattern, float scale, int count, int start) {
    return put_array(pattern, index, 1, count, start, [&](int at, const std::string& key) {
        return par_put_short(path, table, at, key, scale);
    });
}

int par_put_fixed_array(const std::string& path, ParTable table, int index,
                        const std::string& pattern, float scale, int shift, int count, int start) {
    return put_array(pattern, index, 1, count, start, [&](int at, const std::string& key) {
        return par_put_fixed(path, table, at, key, scale, shift);
    });
}

int par_put_fixed_long_array(const std::string& path, ParTable table, int index,
                             const std::string& pattern, float scale, int shift, int count,
                             int start) {
    // The stride of 2 must match the two words par_put_fixed_long writes; a stride of 1 would let
    // each element overwrite the low word of the one before.
    return put_array(pattern, index, 2, count, start, [&](int at, const std::string& key) {
        return par_put_fixed_long(path, table, at, key, scale, shift);
    });
}

int par_put_msec_frames_array(const std::string& path, ParTable table, int index,
                              const std::string& pattern, int n, float rate, int count, int start) {
    return put_array(pattern, index, 1, count, start, [&](int at, const std::string& key) {
        return par_put_msec_frames(path, table, at, key, n, rate);
    });
}

int par_put_db_fixed_array(const std::string& path, ParTable table, int index,
                           const std::string& pattern, float scale, int shift, int count,
                           int start) {
    return put_array(pattern, index, 1, count, start, [&](int at, const std::string& key) {
        return par_put_db_fixed(path, table, at, key, scale, shift);
    });
}

int par_put_db_fixed_long_array(const std::string& path, ParTable table, int index,
                                const std::string& pattern, float scale, int shift, int count,
                                int start) {
    return put_array(pattern, index, 2, count, start, [&](int at, const std::string& key) {
        return par_put_db_fixed_long(path, table, at, key, scale, shift);
    });
}

int par_put_db_power_long_array(const std::string& path, ParTable table, int index,
                                const std::string& pattern, float scale, int shift, int count,
                                int start) {
    return put_array(pattern, index, 2, count, start, [&](int at, const std::string& key) {
        return par_put_db_power_long(path, table, at, key, scale, shift);
    });
}

int par_put_pow2_shift_array(const std::string& path, ParTable table, int index,
                             const std::string& pattern, float scale, int count, int start) {
    return put_array(pattern, index, 1, count, start, [&](int at, const std::string& key) {
        return par_put_pow2_shift(path, table, at, key, scale);
    });
}

int par_put_fixed_grid(const std::string& path, ParTable table, int index,
                       const std::string& pattern, float scale, int shift, int rows, int columns,
                       int first_row, int first_column) {
    int failed = 0;
    for (int r = 0; r < rows; ++r) {
        // format_index fills only the first "%d", so the row number goes in here and the column's
        // "%d" is left for put_array. With first_row 1, "g%d_%d" becomes "g1_%d", and then "g1_0"
        // for column number 0.
        const std::string row = format_index(pattern, first_row + r);
        // The first_row and first_column values affect key names only, not positions: with index 5
        // and 3 columns, the element at r = 1 and column offset 2 goes to word 10.
        failed += put_array(row, index + r * columns, 1, columns, first_column,
                            [&](int at, const std::string& key) {
                                return par_put_fixed(path, table, at, key, scale, shift);
                            });
    }
    return failed;
}

}  // namespace soundry::dsp
