// Typed accessors over the .par reader: each fetches one parameter (or an indexed run) and
// stores it in the unit a parameter record holds. Every accessor returns 0 when it stored the
// value and 1 when it did not; the indexed forms return the number of elements not stored. A
// value that is not stored leaves its output untouched.
//
// Each conversion ("kind") is a small object below; the forms (scalar, _pre, _array,
// _pre_array, _quiet) are templates over it, and the named functions at the end bind the two.
#pragma once

#include <cstdint>
#include <string>

#include "par_reader.h"

namespace soundry::dsp {

namespace par_kind {

// Kinds read a number token and convert it; convert() returns false for a value that cannot be
// stored (after printing why).
struct Short {
    using value_type = std::int16_t;
    // key is the full name, with prefix and index already applied, so a message can point at the
    // exact element of a run. The object is const, so one kind can convert a whole run.
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// value_type decides what a caller may pass as out. The getters take a reference to it, so a
// 16-bit variable handed to a 32-bit accessor fails to compile instead of being written past its
// end.
struct Long {
    using value_type = std::int32_t;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// A kind without fields is built on the spot as Float{}. The getters need nothing from a kind but
// value_type and convert(), so a new kind works with them once it has both.
struct Float {
    using value_type = float;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
struct Double {
    using value_type = double;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// The bindings fill the fields by position, as Fixed{scale, shift}. Changing the field order here
// breaks their compilation rather than swapping the values, because a double variable may not
// narrow to int inside braces.
struct Fixed {
    using value_type = std::int16_t;
    // Both fields hold for the whole call. In the array forms every element of the run is
    // converted with the same scale and shift.
    double scale;
    int shift;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
struct MsecSamples {
    using value_type = std::int32_t;
    // A float holds whole numbers exactly up to 16777216, so rates such as 44100 or 48000 arrive
    // here unrounded.
    float rate;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// Filled by position as {n, rate}, the order in which the accessors take the two values.
// Exchanging the fields would not compile, since neither int to float nor float to int is allowed
// for variables inside braces.
struct MsecFrames {
    using value_type = std::int32_t;
    int n;
    float rate;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// Differs from MsecFrames in the width of its result, 16 bits with a largest value of 32767, and
// in the type of rate, which is double here. Pick between the two by the width of the record
// field.
struct MsecFramesShort {
    using value_type = std::int16_t;
    int n;
    double rate;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// scale is a float here but a double in DbFixed. A double given to the gain accessors is therefore
// rounded to float at the call, before convert() sees it.
struct DbGain {
    using value_type = float;
    float scale;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// Has the same fields and the same result type as Fixed, so the compiler cannot tell a binding
// that uses the wrong one of the two. The kind named in the binding is what selects the
// conversion.
struct DbFixed {
    using value_type = std::int16_t;
    double scale;
    int shift;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// Same fields as DbFixed with a 32-bit destination. Moving a record field from one to the other
// means changing the field's type and the accessor together.
struct DbFixedLong {
    using value_type = std::int32_t;
    double scale;
    int shift;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// Shares its shape with DbGain, one float field and a float result, so confusing the two in a
// binding also compiles.
struct DbPower {
    using value_type = float;
    float scale;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// DbRate, MsecCoef and MsecDecay all hold an int n and a float rate and store a float. As the
// types give no help in telling them apart, check the kind's name when copying a binding.
struct DbRate {
    using value_type = float;
    int n;
    float rate;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
struct MsecCoef {
    using value_type = float;
    int n;
    float rate;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// The result is an unsigned 16-bit word, so a std::uint16_t record field is passed directly,
// without the as_short() view.
struct MsecShift {
    using value_type = std::uint16_t;
    int n;
    double rate;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// Holds no parameters, so the text and the key are all that its conversion gets from the caller.
struct StepShift {
    using value_type = std::uint16_t;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
struct DbStepShift {
    using value_type = std::uint16_t;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
struct MsecDecay {
    using value_type = float;
    int n;
    float rate;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// n belongs to the kind and not to the element: a run that needs a different n per element takes
// one scalar call for each.
struct Fraction {
    using value_type = std::int16_t;
    int n;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
// Same single field as Fraction but with a float result, so the type of out keeps the two apart at
// compile time.
struct RootMean {
    using value_type = float;
    int n;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};
struct Scaled {
    using value_type = float;
    float scale;
    bool convert(const std::string& text, const std::string& key, value_type& out) const;
};

// The forms. A key is looked up as a number token; quiet forms convert the raw text instead.
template <class Kind>
int get(const std::string& path, const std::string& key, const Kind& kind,
        typename Kind::value_type& out) {
    std::string token;
    // The reader answers 1 for found and 0 for not found, the reverse of this function's own
    // result, hence the negation. It has already printed the reason, so nothing is reported here.
    // A line "gain = about 2.5 dB" gives the token "2.5".
    if (!par_read_number(path, key, token)) return 1;
    // Success becomes 0 and failure 1, which lets get_array add the results up to a count of
    // failures.
    return kind.convert(token, key, out) ? 0 : 1;
}

// convert() receives everything after the '=' here: for "gain = 2.5" that is " 2.5" with the line
// break still on it. A kind used with this form must accept leading blanks and trailing text.
// Quiet covers the lookup; a conversion that fails can still print.
template <class Kind>
int get_quiet(const std::string& path, const std::string& key, const Kind& kind,
              typename Kind::value_type& out) {
    std::string raw;
    // A missing file, a missing key and a line without '=' all end here and give the same result,
    // so the caller cannot tell them apart.
    if (!par_read_raw_quiet(path, key, raw)) return 1;
    return kind.convert(raw, key, out) ? 0 : 1;
}

// The key of element i is prefix followed by pattern with its first "%d" replaced by start + i.
// With prefix "L.", pattern "band%d", start 1 and count 3 the keys are L.band1, L.band2 and
// L.band3, stored in out[0] to out[2]. If L.band2 is missing, the result is 1 and out[1] keeps its
// old value. Out has to be the kind's value_type, since each element is bound by reference.
template <class Kind, class Out>
int get_array(const std::string& path, const std::string& pattern, const std::string& prefix,
              const Kind& kind, Out* out, int count, int start) {
    int failed = 0;
    // A count of zero or less reads nothing and returns 0, the same answer as a run that was
    // stored completely.
    for (int i = 0; i < count; ++i) {
        // out is indexed from 0 whatever start is. Each pass is a lookup of its own that opens the
        // file and scans it from the top, so a missing element does not stop the ones after it,
        // and long runs cost one scan per element.
        failed += get(path, prefix + par_detail::format_index(pattern, start + i), kind, out[i]);
    }
    return failed;
}

// Vectors: the three keys name.x, name.y and name.z, each read on its own.
int get_xyz(const std::string& path, const std::string& name, float (&out)[3]);
// out points to rows of exactly three floats. An array declared float v[8][3] converts to it,
// while a flat float* does not compile.
int get_xyz_array(const std::string& path, const std::string& pattern, const std::string& prefix,
                  float (*out)[3], int count, int start);

}  // namespace par_kind

// Record words kept unsigned that the reader fills as signed shorts: the same 16 bits.
inline std::int16_t& as_short(std::uint16_t& word) { return reinterpret_cast<std::int16_t&>(word); }
// The pointer form serves the array accessors. C++ lets a signed type alias its unsigned
// counterpart, so writes through the result are seen in words: a stored -1 reads back as 65535.
// The caller still has to provide count elements.
inline std::int16_t* as_short(std::uint16_t* words) {
    return reinterpret_cast<std::int16_t*>(words);
}

// ---- integers and floats: all five forms ----
inline int par_get_short(const std::string& p, const std::string& key, std::int16_t& out) {
    return par_kind::get(p, key, par_kind::Short{}, out);
}
// The key is prefix followed by name, although name comes first in the argument list: name "gain"
// with prefix "L." looks up "L.gain". Both are strings, so swapped arguments compile and search
// for another key. The other _pre forms work alike.
inline int par_get_short_pre(const std::string& p, const std::string& name,
                             const std::string& prefix, std::int16_t& out) {
    return par_kind::get(p, prefix + name, par_kind::Short{}, out);
}
// Numbering is fixed to begin at 0, so pattern "tap%d" with count 4 reads tap0 to tap3. Unlike
// par_get_long_array this form has no start argument.
inline int par_get_short_array(const std::string& p, const std::string& pattern, std::int16_t* out,
                               int count) {
    return par_kind::get_array(p, pattern, "", par_kind::Short{}, out, count, 0);
}
// The index goes into pattern alone. A "%d" in prefix is not expanded and stays in the key as
// written.
inline int par_get_short_pre_array(const std::string& p, const std::string& pattern,
                                   const std::string& prefix, std::int16_t* out, int count) {
    return par_kind::get_array(p, pattern, prefix, par_kind::Short{}, out, count, 0);
}
// Fits optional keys: set out to its default first, then call. When the key is missing the default
// stays and no message appears.
inline int par_get_short_quiet(const std::string& p, const std::string& key, std::int16_t& out) {
    return par_kind::get_quiet(p, key, par_kind::Short{}, out);
}

inline int par_get_long(const std::string& p, const std::string& key, std::int32_t& out) {
    return par_kind::get(p, key, par_kind::Long{}, out);
}
inline int par_get_long_pre(const std::string& p, const std::string& name,
                            const std::string& prefix, std::int32_t& out) {
    return par_kind::get(p, prefix + name, par_kind::Long{}, out);
}
// count stands before start, and both are ints, so an exchange compiles. Count 8 and start 1 read
// indices 1 to 8, whereas count 1 and start 8 read index 8 alone.
inline int par_get_long_array(const std::string& p, const std::string& pattern, std::int32_t* out,
                              int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::Long{}, out, count, start);
}
// Both ends of the key vary here: with prefix "A.", pattern "b%d" and start 1 the first key is
// A.b1.
inline int par_get_long_pre_array(const std::string& p, const std::string& pattern,
                                  const std::string& prefix, std::int32_t* out, int count,
                                  int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::Long{}, out, count, start);
}
inline int par_get_long_quiet(const std::string& p, const std::string& key, std::int32_t& out) {
    return par_kind::get_quiet(p, key, par_kind::Long{}, out);
}

// As 0 means stored, a plain if around the call enters the failure branch.
inline int par_get_float(const std::string& p, const std::string& key, float& out) {
    return par_kind::get(p, key, par_kind::Float{}, out);
}
inline int par_get_float_pre(const std::string& p, const std::string& name,
                             const std::string& prefix, float& out) {
    return par_kind::get(p, prefix + name, par_kind::Float{}, out);
}
// Takes start, while its prefixed counterpart below does not.
inline int par_get_float_array(const std::string& p, const std::string& pattern, float* out,
                               int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::Float{}, out, count, start);
}
// A prefixed float run begins at index 0. Passing a start value as an extra argument does not
// compile, so a run numbered from 1 cannot be read with this form by mistake.
inline int par_get_float_pre_array(const std::string& p, const std::string& pattern,
                                   const std::string& prefix, float* out, int count) {
    return par_kind::get_array(p, pattern, prefix, par_kind::Float{}, out, count, 0);
}
// A zero result means that the key was there and its text was converted, which is the way to tell
// a value read from the file from a default left in out.
inline int par_get_float_quiet(const std::string& p, const std::string& key, float& out) {
    return par_kind::get_quiet(p, key, par_kind::Float{}, out);
}

// out has to be a double variable. A float record field does not bind to the reference and needs
// par_get_float.
inline int par_get_double(const std::string& p, const std::string& key, double& out) {
    return par_kind::get(p, key, par_kind::Double{}, out);
}
inline int par_get_double_pre(const std::string& p, const std::string& name,
                              const std::string& prefix, double& out) {
    return par_kind::get(p, prefix + name, par_kind::Double{}, out);
}
inline int par_get_double_array(const std::string& p, const std::string& pattern, double* out,
                                int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::Double{}, out, count, start);
}
// Has a start argument where the float version has none, so changing a record field between float
// and double also changes the call.
inline int par_get_double_pre_array(const std::string& p, const std::string& pattern,
                                    const std::string& prefix, double* out, int count, int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::Double{}, out, count, start);
}
inline int par_get_double_quiet(const std::string& p, const std::string& key, double& out) {
    return par_kind::get_quiet(p, key, par_kind::Double{}, out);
}

// ---- converted kinds: scalar, _pre, _array, _pre_array ----
// The argument orders differ per kind (each keeps out where its record expects it), so the
// bindings are written out rather than generated.

inline int par_get_fixed(const std::string& p, const std::string& key, double scale,
                         std::int16_t& out, int shift) {
    return par_kind::get(p, key, par_kind::Fixed{scale, shift}, out);
}
inline int par_get_fixed_pre(const std::string& p, const std::string& name,
                             const std::string& prefix, double scale, std::int16_t& out,
                             int shift) {
    return par_kind::get(p, prefix + name, par_kind::Fixed{scale, shift}, out);
}
// shift, count and start are three ints in a row that the compiler cannot tell apart. Shift 12,
// count 5 and start 0 fill out[0] to out[4]; with shift and count exchanged, twelve elements would
// be written.
inline int par_get_fixed_array(const std::string& p, const std::string& pattern, double scale,
                               std::int16_t* out, int shift, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::Fixed{scale, shift}, out, count, start);
}
// The same three ints end this list as well, so the element count is the last but one argument and
// not the one after out.
inline int par_get_fixed_pre_array(const std::string& p, const std::string& pattern,
                                   const std::string& prefix, double scale, std::int16_t* out,
                                   int shift, int count, int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::Fixed{scale, shift}, out, count,
                               start);
}

// rate comes before out, and the result is a 32-bit integer although rate is a float.
inline int par_get_msec_samples(const std::string& p, const std::string& key, float rate,
                                std::int32_t& out) {
    return par_kind::get(p, key, par_kind::MsecSamples{rate}, out);
}
inline int par_get_msec_samples_pre(const std::string& p, const std::string& name,
                                    const std::string& prefix, float rate, std::int32_t& out) {
    return par_kind::get(p, prefix + name, par_kind::MsecSamples{rate}, out);
}
// rate applies to the whole run. Elements that need different rates take separate calls with count
// 1 and their own start.
inline int par_get_msec_samples_array(const std::string& p, const std::string& pattern, float rate,
                                      std::int32_t* out, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::MsecSamples{rate}, out, count, start);
}
inline int par_get_msec_samples_pre_array(const std::string& p, const std::string& pattern,
                                          const std::string& prefix, float rate, std::int32_t* out,
                                          int count, int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::MsecSamples{rate}, out, count, start);
}

// n and rate convert into each other implicitly at the call, so exchanging them compiles, at most
// with a warning. The braces below cannot catch this, because by then each value has its
// parameter's type.
inline int par_get_msec_frames(const std::string& p, const std::string& key, int n, float rate,
                               std::int32_t& out) {
    return par_kind::get(p, key, par_kind::MsecFrames{n, rate}, out);
}
inline int par_get_msec_frames_pre(const std::string& p, const std::string& name,
                                   const std::string& prefix, int n, float rate,
                                   std::int32_t& out) {
    return par_kind::get(p, prefix + name, par_kind::MsecFrames{n, rate}, out);
}
// n stands ahead of out and count behind it, so the pointer between them keeps the two ints from
// being exchanged unnoticed.
inline int par_get_msec_frames_array(const std::string& p, const std::string& pattern, int n,
                                     float rate, std::int32_t* out, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::MsecFrames{n, rate}, out, count, start);
}
inline int par_get_msec_frames_pre_array(const std::string& p, const std::string& pattern,
                                         const std::string& prefix, int n, float rate,
                                         std::int32_t* out, int count, int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::MsecFrames{n, rate}, out, count,
                               start);
}

// Not an overload of par_get_msec_frames but a separate name: out is 16 bits wide here and rate is
// a double. Passing the wrong width of field to either one fails to compile.
inline int par_get_msec_frames_short(const std::string& p, const std::string& key, int n,
                                     double rate, std::int16_t& out) {
    return par_kind::get(p, key, par_kind::MsecFramesShort{n, rate}, out);
}
inline int par_get_msec_frames_short_pre(const std::string& p, const std::string& name,
                                         const std::string& prefix, int n, double rate,
                                         std::int16_t& out) {
    return par_kind::get(p, prefix + name, par_kind::MsecFramesShort{n, rate}, out);
}
inline int par_get_msec_frames_short_array(const std::string& p, const std::string& pattern, int n,
                                           double rate, std::int16_t* out, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::MsecFramesShort{n, rate}, out, count,
                               start);
}
// Has the argument order of par_get_msec_frames_pre_array, so a call moves between the two by
// changing the name and the element type of out.
inline int par_get_msec_frames_short_pre_array(const std::string& p, const std::string& pattern,
                                               const std::string& prefix, int n, double rate,
                                               std::int16_t* out, int count, int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::MsecFramesShort{n, rate}, out, count,
                               start);
}

// scale precedes out, and both are floats. Two float variables in the wrong order compile and
// leave the result in the scale variable. par_get_scaled has them the other way round.
inline int par_get_db_gain(const std::string& p, const std::string& key, float scale, float& out) {
    return par_kind::get(p, key, par_kind::DbGain{scale}, out);
}
inline int par_get_db_gain_pre(const std::string& p, const std::string& name,
                               const std::string& prefix, float scale, float& out) {
    return par_kind::get(p, prefix + name, par_kind::DbGain{scale}, out);
}
inline int par_get_db_gain_array(const std::string& p, const std::string& pattern, float scale,
                                 float* out, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::DbGain{scale}, out, count, start);
}
// No start argument: a prefixed run begins at index 0, although par_get_db_gain_array takes a
// start.
inline int par_get_db_gain_pre_array(const std::string& p, const std::string& pattern,
                                     const std::string& prefix, float scale, float* out,
                                     int count) {
    return par_kind::get_array(p, pattern, prefix, par_kind::DbGain{scale}, out, count, 0);
}

// The argument list is that of par_get_fixed, types included. A call to the wrong one of the two
// compiles, and the difference shows in the stored value.
inline int par_get_db_fixed(const std::string& p, const std::string& key, double scale,
                            std::int16_t& out, int shift) {
    return par_kind::get(p, key, par_kind::DbFixed{scale, shift}, out);
}
inline int par_get_db_fixed_pre(const std::string& p, const std::string& name,
                                const std::string& prefix, double scale, std::int16_t& out,
                                int shift) {
    return par_kind::get(p, prefix + name, par_kind::DbFixed{scale, shift}, out);
}
// As in par_get_fixed_array, shift comes first of the three ints after out, then count, then
// start.
inline int par_get_db_fixed_array(const std::string& p, const std::string& pattern, double scale,
                                  std::int16_t* out, int shift, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::DbFixed{scale, shift}, out, count, start);
}
inline int par_get_db_fixed_pre_array(const std::string& p, const std::string& pattern,
                                      const std::string& prefix, double scale, std::int16_t* out,
                                      int shift, int count, int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::DbFixed{scale, shift}, out, count,
                               start);
}

// Differs from par_get_db_fixed in the width of out, so the compiler rejects a mix-up of these
// two.
inline int par_get_db_fixed_long(const std::string& p, const std::string& key, double scale,
                                 std::int32_t& out, int shift) {
    return par_kind::get(p, key, par_kind::DbFixedLong{scale, shift}, out);
}
inline int par_get_db_fixed_long_pre(const std::string& p, const std::string& name,
                                     const std::string& prefix, double scale, std::int32_t& out,
                                     int shift) {
    return par_kind::get(p, prefix + name, par_kind::DbFixedLong{scale, shift}, out);
}
inline int par_get_db_fixed_long_array(const std::string& p, const std::string& pattern,
                                       double scale, std::int32_t* out, int shift, int count,
                                       int start) {
    return par_kind::get_array(p, pattern, "", par_kind::DbFixedLong{scale, shift}, out, count,
                               start);
}
// out advances by 32-bit elements, and count is in elements, not bytes.
inline int par_get_db_fixed_long_pre_array(const std::string& p, const std::string& pattern,
                                           const std::string& prefix, double scale,
                                           std::int32_t* out, int shift, int count, int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::DbFixedLong{scale, shift}, out, count,
                               start);
}

// Same argument types as par_get_db_gain, so the name is the sole thing that tells the two calls
// apart.
inline int par_get_db_power(const std::string& p, const std::string& key, float scale, float& out) {
    return par_kind::get(p, key, par_kind::DbPower{scale}, out);
}
inline int par_get_db_power_pre(const std::string& p, const std::string& name,
                                const std::string& prefix, float scale, float& out) {
    return par_kind::get(p, prefix + name, par_kind::DbPower{scale}, out);
}
inline int par_get_db_power_array(const std::string& p, const std::string& pattern, float scale,
                                  float* out, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::DbPower{scale}, out, count, start);
}
// Takes start, unlike par_get_db_gain_pre_array, so a gain call cannot be turned into this one by
// changing the name alone.
inline int par_get_db_power_pre_array(const std::string& p, const std::string& pattern,
                                      const std::string& prefix, float scale, float* out, int count,
                                      int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::DbPower{scale}, out, count, start);
}

// The parameter list equals those of par_get_msec_coef and par_get_msec_decay: n, rate, then a
// float out.
inline int par_get_db_rate(const std::string& p, const std::string& key, int n, float rate,
                           float& out) {
    return par_kind::get(p, key, par_kind::DbRate{n, rate}, out);
}
inline int par_get_db_rate_pre(const std::string& p, const std::string& name,
                               const std::string& prefix, int n, float rate, float& out) {
    return par_kind::get(p, prefix + name, par_kind::DbRate{n, rate}, out);
}
// One n and one rate serve the whole run; the index changes the key and the output slot, nothing
// else.
inline int par_get_db_rate_array(const std::string& p, const std::string& pattern, int n,
                                 float rate, float* out, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::DbRate{n, rate}, out, count, start);
}
inline int par_get_db_rate_pre_array(const std::string& p, const std::string& pattern,
                                     const std::string& prefix, int n, float rate, float* out,
                                     int count, int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::DbRate{n, rate}, out, count, start);
}

// When the lookup or the conversion fails, out keeps what it held, so a record that must have a
// usable value needs it set before the call or a check of the result.
inline int par_get_msec_coef(const std::string& p, const std::string& key, int n, float rate,
                             float& out) {
    return par_kind::get(p, key, par_kind::MsecCoef{n, rate}, out);
}
inline int par_get_msec_coef_pre(const std::string& p, const std::string& name,
                                 const std::string& prefix, int n, float rate, float& out) {
    return par_kind::get(p, prefix + name, par_kind::MsecCoef{n, rate}, out);
}
inline int par_get_msec_coef_array(const std::string& p, const std::string& pattern, int n,
                                   float rate, float* out, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::MsecCoef{n, rate}, out, count, start);
}
// Begins at index 0 with no way to shift it, as the prefixed runs of short, float and dB gain
// values do. The other prefixed runs take a start.
inline int par_get_msec_coef_pre_array(const std::string& p, const std::string& pattern,
                                       const std::string& prefix, int n, float rate, float* out,
                                       int count) {
    return par_kind::get_array(p, pattern, prefix, par_kind::MsecCoef{n, rate}, out, count, 0);
}

// rate is a double here and a float in par_get_msec_coef, and out is an unsigned 16-bit word.
inline int par_get_msec_shift(const std::string& p, const std::string& key, int n, double rate,
                              std::uint16_t& out) {
    return par_kind::get(p, key, par_kind::MsecShift{n, rate}, out);
}
inline int par_get_msec_shift_pre(const std::string& p, const std::string& name,
                                  const std::string& prefix, int n, double rate,
                                  std::uint16_t& out) {
    return par_kind::get(p, prefix + name, par_kind::MsecShift{n, rate}, out);
}
// The words are written as unsigned, so an array of std::uint16_t is passed as it is.
inline int par_get_msec_shift_array(const std::string& p, const std::string& pattern, int n,
                                    double rate, std::uint16_t* out, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::MsecShift{n, rate}, out, count, start);
}
inline int par_get_msec_shift_pre_array(const std::string& p, const std::string& pattern,
                                        const std::string& prefix, int n, double rate,
                                        std::uint16_t* out, int count, int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::MsecShift{n, rate}, out, count, start);
}

inline int par_get_step_shift(const std::string& p, const std::string& key, std::uint16_t& out) {
    return par_kind::get(p, key, par_kind::StepShift{}, out);
}
inline int par_get_step_shift_pre(const std::string& p, const std::string& name,
                                  const std::string& prefix, std::uint16_t& out) {
    return par_kind::get(p, prefix + name, par_kind::StepShift{}, out);
}
// With no conversion parameters, out follows pattern directly and is followed by count and start.
inline int par_get_step_shift_array(const std::string& p, const std::string& pattern,
                                    std::uint16_t* out, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::StepShift{}, out, count, start);
}
inline int par_get_step_shift_pre_array(const std::string& p, const std::string& pattern,
                                        const std::string& prefix, std::uint16_t* out, int count,
                                        int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::StepShift{}, out, count, start);
}

// Same argument types as par_get_step_shift. The two read the key's text through different kinds,
// so choose by how the value is written in the file.
inline int par_get_db_step_shift(const std::string& p, const std::string& key, std::uint16_t& out) {
    return par_kind::get(p, key, par_kind::DbStepShift{}, out);
}
inline int par_get_db_step_shift_pre(const std::string& p, const std::string& name,
                                     const std::string& prefix, std::uint16_t& out) {
    return par_kind::get(p, prefix + name, par_kind::DbStepShift{}, out);
}
inline int par_get_db_step_shift_array(const std::string& p, const std::string& pattern,
                                       std::uint16_t* out, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::DbStepShift{}, out, count, start);
}
inline int par_get_db_step_shift_pre_array(const std::string& p, const std::string& pattern,
                                           const std::string& prefix, std::uint16_t* out, int count,
                                           int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::DbStepShift{}, out, count, start);
}

// out is a reference to an array of exactly three floats, so a pointer or an array of another
// length does not compile. The components are separate keys: name "pos" reads pos.x, pos.y and
// pos.z.
inline int par_get_xyz(const std::string& p, const std::string& name, float (&out)[3]) {
    return par_kind::get_xyz(p, name, out);
}
// prefix is joined to name before the component endings are added: prefix "src." and name "pos"
// lead to src.pos.x, src.pos.y and src.pos.z.
inline int par_get_xyz_pre(const std::string& p, const std::string& name, const std::string& prefix,
                           float (&out)[3]) {
    return par_kind::get_xyz(p, prefix + name, out);
}
// count is in vectors, not floats, so out needs room for count rows of three.
inline int par_get_xyz_array(const std::string& p, const std::string& pattern, float (*out)[3],
                             int count, int start) {
    return par_kind::get_xyz_array(p, pattern, "", out, count, start);
}
inline int par_get_xyz_pre_array(const std::string& p, const std::string& pattern,
                                 const std::string& prefix, float (*out)[3], int count, int start) {
    return par_kind::get_xyz_array(p, pattern, prefix, out, count, start);
}

// This kind has the scalar and the _pre form alone. A run would need a further binding over
// get_array, which already accepts the kind.
inline int par_get_msec_decay(const std::string& p, const std::string& key, int n, float rate,
                              float& out) {
    return par_kind::get(p, key, par_kind::MsecDecay{n, rate}, out);
}
inline int par_get_msec_decay_pre(const std::string& p, const std::string& name,
                                  const std::string& prefix, int n, float rate, float& out) {
    return par_kind::get(p, prefix + name, par_kind::MsecDecay{n, rate}, out);
}

// n comes before out, whereas par_get_root_mean takes it after out.
inline int par_get_fraction(const std::string& p, const std::string& key, int n,
                            std::int16_t& out) {
    return par_kind::get(p, key, par_kind::Fraction{n}, out);
}
inline int par_get_fraction_pre(const std::string& p, const std::string& name,
                                const std::string& prefix, int n, std::int16_t& out) {
    return par_kind::get(p, prefix + name, par_kind::Fraction{n}, out);
}
// n is kept apart from count and start by the pointer, unlike in par_get_root_mean_array.
inline int par_get_fraction_array(const std::string& p, const std::string& pattern, int n,
                                  std::int16_t* out, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::Fraction{n}, out, count, start);
}
inline int par_get_fraction_pre_array(const std::string& p, const std::string& pattern,
                                      const std::string& prefix, int n, std::int16_t* out,
                                      int count, int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::Fraction{n}, out, count, start);
}

// n is the last argument here. As out is a float reference, exchanging the two does not compile
// when n is an int variable.
inline int par_get_root_mean(const std::string& p, const std::string& key, float& out, int n) {
    return par_kind::get(p, key, par_kind::RootMean{n}, out);
}
inline int par_get_root_mean_pre(const std::string& p, const std::string& name,
                                 const std::string& prefix, float& out, int n) {
    return par_kind::get(p, prefix + name, par_kind::RootMean{n}, out);
}
// n, count and start follow one another as ints. With n 256, count 4 and start 1 four elements are
// written; with n and count exchanged, up to 256 would be.
inline int par_get_root_mean_array(const std::string& p, const std::string& pattern, float* out,
                                   int n, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::RootMean{n}, out, count, start);
}
inline int par_get_root_mean_pre_array(const std::string& p, const std::string& pattern,
                                       const std::string& prefix, float* out, int n, int count,
                                       int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::RootMean{n}, out, count, start);
}

// out comes before scale, the reverse of par_get_db_gain. Two float variables in the wrong order
// compile, and the result then lands in the variable meant as scale.
inline int par_get_scaled(const std::string& p, const std::string& key, float& out, float scale) {
    return par_kind::get(p, key, par_kind::Scaled{scale}, out);
}
inline int par_get_scaled_pre(const std::string& p, const std::string& name,
                              const std::string& prefix, float& out, float scale) {
    return par_kind::get(p, prefix + name, par_kind::Scaled{scale}, out);
}
// The pointer keeps out and scale from being exchanged, but scale and count convert into each
// other, so check their order: scale first.
inline int par_get_scaled_array(const std::string& p, const std::string& pattern, float* out,
                                float scale, int count, int start) {
    return par_kind::get_array(p, pattern, "", par_kind::Scaled{scale}, out, count, start);
}
// The index is applied to pattern before prefix is put in front, as in the other prefixed runs,
// and the result counts the elements that kept their old value.
inline int par_get_scaled_pre_array(const std::string& p, const std::string& pattern,
                                    const std::string& prefix, float* out, float scale, int count,
                                    int start) {
    return par_kind::get_array(p, pattern, prefix, par_kind::Scaled{scale}, out, count, start);
}

}  // namespace soundry::dsp
