/*
 * Checks the typed par getters and the table writers against small par files written by each test.
 * A getter looks up a key, converts the value and stores it in the caller's variable, while a
 * writer puts the result into slots of a 16-bit table. Success returns 0, failure 1 or a count of
 * missing entries, and calls that may print run inside captured, which hands back the text for
 * comparison. The two groups differ on overflow: the fixed-point getters clip and still succeed,
 * the fixed-point writers refuse and leave the slot alone.
 */
#include "par_access.h"

#include <gtest/gtest.h>

#include "par_table.h"
#include "par_test_support.h"

namespace soundry::dsp {
namespace par_access_test {

using testing::captured;
using testing::ParFolder;

// GoogleTest builds a new fixture object for each test, so every test has its own ParFolder and
// writes the entries it needs.
class ParAccess : public ::testing::Test {
protected:
    std::string par(const std::string& text) { return dir_.write("a.par", text); }
    ParFolder dir_;
};

TEST_F(ParAccess, ValueTable) {
    const std::string p =
        par("half = 0.5\none = 1.0\nminus = -1.0\ndb = -6\nms100 = 100\nms1_5 = 1.5\nms10 = 10\n"
            "step = 0.125\ndbstep = 0.5\nbig = 70000\nint = 3.7\nfrac = 0.25\nrm = 8\n"
            "scaled = 1.5\ndbp = 3\ndbrate = -100\npre.name = 9\n");
    std::int16_t s = 0;
    EXPECT_EQ(par_get_fixed(p, "half", 1.0, s, 15), 0);
    EXPECT_EQ(s, 16384);
    // 1.0 * 2^15 = 32768 is one above the 16-bit maximum. The getter clips and still returns 0, so
    // a caller can't detect the overflow from the return value.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_fixed(p, "one", 1.0, s, 15), 0); }),
              "over flow : one\n");
    EXPECT_EQ(s, 32767);
    // -32768 fits in 16 bits, yet the message is expected here too, so the message alone doesn't
    // prove that the value was changed.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_fixed(p, "minus", 1.0, s, 15), 0); }),
              "over flow : minus\n");
    EXPECT_EQ(s, -32768);

    float f = 0;
    EXPECT_EQ(par_get_db_gain(p, "db", 1.0f, f), 0);
    EXPECT_FLOAT_EQ(f, 0.50118720f);
    // 100 ms at 48 kHz is 4800 samples, or 25 frames of 192.
    EXPECT_EQ(par_get_msec_frames_short(p, "ms100", 192, 48000.0, s), 0);
    EXPECT_EQ(s, 25);
    std::int32_t l = 0;
    EXPECT_EQ(par_get_msec_samples(p, "ms1_5", 48000.0f, l), 0);
    EXPECT_EQ(l, 72);
    EXPECT_EQ(par_get_msec_frames(p, "ms100", 192, 48000.0f, l), 0);
    EXPECT_EQ(l, 25);
    // 10 ms is 480 samples, so the coefficient is 1 - 192 / 480 = 0.6. The exact comparison also
    // pins the float rounding: reordering the arithmetic can give a neighbouring float and fail.
    EXPECT_EQ(par_get_msec_coef(p, "ms10", 192, 48000.0f, f), 0);
    EXPECT_EQ(f, 0.59999996f);
    // Over the 25 frames in 100 ms the factor falls to 0.001, since 10^(-3/25) = 0.758578.
    EXPECT_EQ(par_get_msec_decay(p, "ms100", 192, 48000.0f, f), 0);
    EXPECT_FLOAT_EQ(f, 0.75857759f);

    std::uint16_t u = 0;
    EXPECT_EQ(par_get_step_shift(p, "step", u), 0);
    EXPECT_EQ(u, 3);
    // 0.5 dB is a gain of about 1.0593, and its excess over one, 0.0593, lies near 2^-4 = 0.0625.
    EXPECT_EQ(par_get_db_step_shift(p, "dbstep", u), 0);
    EXPECT_EQ(u, 4);
    EXPECT_EQ(par_get_msec_shift(p, "ms10", 192, 48000.0, u), 0);
    EXPECT_EQ(u, 1);  // 0.6 lies in (0.25, 0.625]

    // The plain short getter neither clips nor fails: 70000 wraps to 70000 - 65536 = 4464.
    EXPECT_EQ(par_get_short(p, "big", s), 0);
    EXPECT_EQ(s, 4464);
    EXPECT_EQ(par_get_long(p, "int", l), 0);
    EXPECT_EQ(l, 3);
    EXPECT_EQ(par_get_fraction(p, "frac", 192, s), 0);
    EXPECT_EQ(s, 48);
    // The division comes before the root: sqrt(8 / 2) = 2.
    EXPECT_EQ(par_get_root_mean(p, "rm", f, 2), 0);
    EXPECT_EQ(f, 2.0f);
    EXPECT_EQ(par_get_scaled(p, "scaled", f, 2.0f), 0);
    EXPECT_EQ(f, 3.0f);
    // As a power, the factor is squared and the dB value divided by 10: 2^2 * 10^(3/10).
    EXPECT_EQ(par_get_db_power(p, "dbp", 2.0f, f), 0);
    EXPECT_NEAR(f, 4.0f * 1.9952623f, 1e-5);
    EXPECT_EQ(par_get_db_rate(p, "dbrate", 4800, 48000.0f, f), 0);  // -10 dB per frame
    EXPECT_NEAR(f, 0.31622776f, 1e-7);
    std::int16_t d = 0;
    EXPECT_EQ(par_get_db_fixed(p, "db", 1.0, d, 15), 0);
    EXPECT_EQ(d, 16423);  // 0.501187 * 32768 + 0.5
    std::int32_t dl = 0;
    // With 16 fraction bits, 0.501187 * 65536 rounds to 32846, which no longer fits in a signed
    // 16-bit result.
    EXPECT_EQ(par_get_db_fixed_long(p, "db", 1.0, dl, 16), 0);
    EXPECT_EQ(dl, 32846);
    EXPECT_EQ(par_get_short_pre(p, "name", "pre.", s), 0);
    EXPECT_EQ(s, 9);
}

TEST_F(ParAccess, DivisorsAndRootsAreRefused) {
    const std::string p = par("zero = 0\nshort = 2\nneg = -4\nok = 8\n");
    // The outputs start at nonzero values so that the checks at the end can tell an untouched
    // variable from one set to zero.
    float f = 7.0f;
    std::uint16_t u = 5;
    std::int32_t l = 5;
    std::int16_t s = 5;
    // A time constant of 0 ms or shorter than one 4 ms frame gives no coefficient.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_msec_coef(p, "zero", 192, 48000.0f, f), 1); }),
              "zero is bad value\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_msec_coef(p, "short", 192, 48000.0f, f), 1); }),
              "short is bad value\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_msec_shift(p, "zero", 192, 48000.0, u), 1); }),
              "zero is bad value\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_msec_decay(p, "zero", 192, 48000.0f, f), 1); }),
              "zero is bad value\n");
    // Here the entry is good and the frame length of 0 is the bad divisor, but the message still
    // names the key.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_msec_frames(p, "ok", 0, 48000.0f, l), 1); }),
              "ok is bad value\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_msec_frames_short(p, "ok", 0, 48000.0, s), 1); }),
              "ok is bad value\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_root_mean(p, "ok", f, 0), 1); }),
              "ok is bad value\n");
    // -4 / 2 is negative and has no real root.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_root_mean(p, "neg", f, 2), 1); }),
              "neg is bad value\n");
    EXPECT_EQ(f, 7.0f);
    EXPECT_EQ(u, 5);
    EXPECT_EQ(l, 5);
    EXPECT_EQ(s, 5);
}

TEST_F(ParAccess, QuietFormsPrintNothing) {
    const std::string p = par("gain_max = 12\nvalue =  -2.5e3\nnoeq\n");
    std::int16_t s = 0;
    std::int32_t l = 0;
    float f = 0;
    double d = 0;
    const std::string out = captured([&] {
        EXPECT_EQ(par_get_short_quiet(p, "gain", s), 0);  // prefix match on gain_max
        EXPECT_EQ(par_get_long_quiet(p, "gain_max", l), 0);
        EXPECT_EQ(par_get_float_quiet(p, "value", f), 0);
        EXPECT_EQ(par_get_double_quiet(p, "value", d), 0);
        EXPECT_EQ(par_get_long_quiet(p, "absent", l), 1);
        EXPECT_EQ(par_get_long_quiet(p, "noeq", l), 1);
        EXPECT_EQ(par_get_long_quiet("/nonexistent.par", "x", l), 1);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(s, 12);
    // Still 12 from the gain_max read, so the three failed reads after it left the output alone.
    EXPECT_EQ(l, 12);
    EXPECT_EQ(f, -2.5f);  // no exponent in a number
    EXPECT_EQ(d, -2.5);
}

TEST_F(ParAccess, IndexedFormsWithMissingEntries) {
    const std::string p = par("g[0] = 1\ng[1] = 2\ng[3] = 4\nns.g[2] = 5\nns.g[4] = 6\n");
    std::int16_t s[5] = {-1, -1, -1, -1, -1};
    // A count of 0 succeeds without touching the array.
    EXPECT_EQ(par_get_short_array(p, "g[%d]", s, 0), 0);
    EXPECT_EQ(s[0], -1);
    // The return value is the number of missing entries. Their slots keep the old -1, and the
    // entries after a gap are still read.
    std::string out = captured([&] { EXPECT_EQ(par_get_short_array(p, "g[%d]", s, 5), 2); });
    EXPECT_EQ(out, "g[2] is not include par file\ng[4] is not include par file\n");
    EXPECT_EQ((std::vector<int>(s, s + 5)), (std::vector<int>{1, 2, -1, 4, -1}));

    std::int32_t l[3] = {-1, -1, -1};
    // Count 3 from index 2 reads ns.g[2] to ns.g[4] into l[0] to l[2]: the file index is offset,
    // the array index is not.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_long_pre_array(p, "g[%d]", "ns.", l, 3, 2), 1); }),
              "ns.g[3] is not include par file\n");
    EXPECT_EQ((std::vector<int>(l, l + 3)), (std::vector<int>{5, -1, 6}));

    float f[2] = {0, 0};
    EXPECT_EQ(par_get_float_pre_array(p, "g[%d]", "", f, 2), 0);
    EXPECT_EQ(f[1], 2.0f);
}

TEST_F(ParAccess, Vectors) {
    const std::string p = par("mic.x = 1\nmic.z = 3\nm[1].x = 4\nm[1].y = 5\nm[1].z = 6\n");
    float v[3] = {9, 9, 9};
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_get_xyz(p, "mic", v), 1); }),
              "mic.y is not include par file\n");
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], 9.0f);
    EXPECT_EQ(v[2], 3.0f);
    float m[2][3] = {};
    // m[0] lacks all three of its entries, yet the result is 1, not 3, and m[1] is still filled.
    captured([&] { EXPECT_EQ(par_get_xyz_array(p, "m[%d]", m, 2, 0), 1); });
    EXPECT_EQ(m[1][1], 5.0f);
}

// ---- table writers ----

class ParTableWriters : public ParAccess {};

TEST_F(ParTableWriters, RangeRules) {
    const std::string p =
        par("half = 0.5\none = 1.0\nminus = -1.0\nlong = 1.5\ns = 40000\nhi = 32767.4\n"
            "hi2 = 32767.5\nlo = -32766.4\nlo2 = -32766.5\n");
    std::vector<std::int16_t> t(8, 7);
    EXPECT_EQ(par_put_fixed(p, t, 0, "half", 1.0f, 15), 0);
    EXPECT_EQ(t[0], 16384);
    // Unlike par_get_fixed, the writer returns 1 on overflow, and t[1] keeps its 7.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_put_fixed(p, t, 1, "one", 1.0f, 15), 1); }),
              "over flow : one\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_put_fixed(p, t, 1, "minus", 1.0f, 15), 1); }),
              "over flow : minus\n");
    EXPECT_EQ(t[1], 7);
    // A long takes two slots, high word first: 1.5 * 65536 = 0x18000 becomes 1 and 0x8000.
    EXPECT_EQ(par_put_fixed_long(p, t, 2, "long", 1.0f, 16), 0);
    EXPECT_EQ(t[2], 1);
    EXPECT_EQ(static_cast<std::uint16_t>(t[3]), 0x8000);
    EXPECT_EQ(par_put_short(p, t, 4, "s", 1.0f), 0);
    EXPECT_EQ(t[4], -25536);
    EXPECT_EQ(par_put_fixed(p, t, 5, "hi", 1.0f, 0), 0);
    EXPECT_EQ(t[5], 32767);
    // The limit applies after rounding: 32767.4 becomes 32767, while 32767.5 would become 32768.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_put_fixed(p, t, 5, "hi2", 1.0f, 0), 1); }),
              "over flow : hi2\n");
    EXPECT_EQ(par_put_fixed(p, t, 6, "lo", 1.0f, 0), 0);
    EXPECT_EQ(t[6], -32766);
    // The lower limit isn't the mirror of the upper one: -32766.4 is stored as -32766, but
    // -32766.5 is already refused.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_put_fixed(p, t, 6, "lo2", 1.0f, 0), 1); }),
              "over flow : lo2\n");
}

TEST_F(ParTableWriters, IndexAtOrPastTheEndIsNotWritten) {
    const std::string p = par("v = 1\nw[0] = 1\nw[1] = 2\nw[2] = 3\n");
    std::vector<std::int16_t> storage(5, 7);
    // The table covers four of the five words, so storage[4] serves as a guard that must keep its
    // 7.
    ParTable t(storage.data(), 4);
    EXPECT_EQ(par_put_short(p, t, 4, "v", 1.0f), 1);
    EXPECT_EQ(par_put_short(p, t, -1, "v", 1.0f), 1);
    EXPECT_EQ(par_put_long(p, t, 3, "v", 1.0f), 1);  // second word would be past the end
    EXPECT_EQ(par_put_long(p, t, 2, "v", 1.0f), 0);
    // w[0] and w[1] fill slots 2 and 3, replacing the long written above. w[2] would land in slot
    // 4 and is refused, but the earlier two stay written.
    EXPECT_EQ(par_put_short_array(p, t, 2, "w[%d]", 1.0f, 3, 0), 1);
    EXPECT_EQ(storage[2], 1);
    EXPECT_EQ(storage[3], 2);
    EXPECT_EQ(storage[4], 7);
}

TEST_F(ParTableWriters, ShiftRules) {
    const std::string p = par("a = 0.9\nb = 1.2\nc = 0.1\nd = 0.3\ne = 0.01\nf = -1\ng = 0.8\n");
    std::vector<std::int16_t> t(8, -1);
    // 0.9 lies in (0.8125, 0.90625] and gives 3. A value above one, such as 1.2, gives 32 here,
    // whereas par_coef_to_shift returns 16 for 1.5.
    par_put_leak_shift(p, t, 0, "a", 1.0f);
    par_put_leak_shift(p, t, 1, "b", 1.0f);
    par_put_leak_shift(p, t, 2, "c", 1.0f);
    par_put_pow2_shift(p, t, 3, "d", 1.0f);
    par_put_pow2_shift(p, t, 4, "e", 1.0f);
    par_put_pow2_shift(p, t, 5, "f", 1.0f);
    par_put_pow2_shift(p, t, 6, "g", 1.0f);
    EXPECT_EQ((std::vector<int>(t.begin(), t.begin() + 7)),
              (std::vector<int>{3, 32, 0, 2, 7, 32, 0}));
    // The edges lie midway between neighbouring powers of two: 0.75 is halfway from 0.5 to 1, and
    // a value on the edge takes the larger shift.
    for (float x : {0.7500001f, 0.8f, 0.99f, 1.0f, 3.0f}) EXPECT_EQ(pow2_shift(x), 0) << x;
    EXPECT_EQ(pow2_shift(0.75f), 1);
    EXPECT_EQ(pow2_shift(0.375f), 2);
    EXPECT_EQ(pow2_shift(0.1875f), 3);
}

TEST_F(ParTableWriters, Pow2LongRefusesExponentsOutside0To30) {
    const std::string p = par("e0 = 0\ne30 = 30\ne31 = 31\nem = -1\n");
    std::vector<std::int16_t> t(4, 7);
    EXPECT_EQ(par_put_pow2_long(p, t, 0, "e0", 1.0f, 0), 0);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 1);
    EXPECT_EQ(par_put_pow2_long(p, t, 2, "e30", 1.0f, 0), 0);
    EXPECT_EQ(t[2], 0x4000);
    EXPECT_EQ(t[3], 0);
    // 2^31 exceeds a signed 32-bit long and 2^-1 isn't whole, so both exponents are refused before
    // anything is stored.
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_put_pow2_long(p, t, 0, "e31", 1.0f, 0), 1); }),
              "e31 is bad value\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_put_pow2_long(p, t, 0, "em", 1.0f, 0), 1); }),
              "em is bad value\n");
    EXPECT_EQ(t[1], 1);
}

TEST_F(ParTableWriters, ArraysAndGrid) {
    const std::string p =
        par("eq[2] = 0.25\neq[3] = 0.5\neq[4] = 0.75\n"
            "g[0][1] = 1\ng[0][2] = 2\ng[0][3] = 3\ng[1][1] = 4\ng[1][3] = 6\n");
    std::vector<std::int16_t> t(16, 0);
    // The last three arguments are fraction bits, count and first index: eq[2] to eq[4] times 2^2
    // give 1, 2 and 3.
    EXPECT_EQ(par_put_fixed_array(p, t, 1, "eq[%d]", 1.0f, 2, 3, 2), 0);
    EXPECT_EQ((std::vector<int>(t.begin() + 1, t.begin() + 4)), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(par_put_fixed_long_array(p, t, 4, "eq[%d]", 1.0f, 18, 2, 2), 0);
    EXPECT_EQ((std::vector<int>(t.begin() + 4, t.begin() + 8)), (std::vector<int>{1, 0, 2, 0}));
    EXPECT_EQ(captured([&] {
                  // Rows follow one another, with columns numbered from 1. The missing g[1][2]
                  // still takes up its place, so g[1][3] lands in the sixth slot.
                  EXPECT_EQ(par_put_fixed_grid(p, t, 8, "g[%d][%d]", 1.0f, 0, 2, 3, 0, 1), 1);
              }),
              "g[1][2] is not include par file\n");
    EXPECT_EQ((std::vector<int>(t.begin() + 8, t.begin() + 14)),
              (std::vector<int>{1, 2, 3, 4, 0, 6}));
    EXPECT_EQ(par_put_fixed_grid(p, t, 8, "g[%d][%d]", 1.0f, 0, 0, 3, 0, 1), 0);
}

TEST_F(ParTableWriters, ConvertedKinds) {
    const std::string p = par("ms = 10\nzero = 0\ndb = -6\nrate = -100\n");
    std::vector<std::int16_t> t(8, 7);
    EXPECT_EQ(par_put_msec_samples(p, t, 0, "ms", 48000.0f), 0);
    EXPECT_EQ(t[0], 480);
    EXPECT_EQ(par_put_msec_frames(p, t, 1, "ms", 192, 48000.0f), 0);
    EXPECT_EQ(t[1], 3);  // 2.5 rounds away from zero
    // 0.6 * 32768 = 19660.8 rounds to 19661.
    EXPECT_EQ(par_put_msec_coef_fixed(p, t, 2, "ms", 192, 48000.0f, 15), 0);
    EXPECT_EQ(t[2], 19661);
    EXPECT_EQ(captured([&] {
                  EXPECT_EQ(par_put_msec_coef_fixed(p, t, 3, "zero", 192, 48000.0f, 15), 1);
              }),
              "zero is bad value\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(par_put_msec_frames(p, t, 3, "ms", 0, 48000.0f), 1); }),
              "ms is bad value\n");
    EXPECT_EQ(t[3], 7);
    EXPECT_EQ(par_put_db_fixed(p, t, 3, "db", 1.0f, 15), 0);
    EXPECT_EQ(t[3], 16423);
    // -100 dB per second over 4800 samples, 0.1 s, is -10 dB, a gain of 0.316.
    EXPECT_EQ(par_put_db_rate_shift(p, t, 4, "rate", 4800, 48000.0f), 0);
    EXPECT_EQ(t[4], 1);  // 0.316 lies in (0.25, 0.625]
    EXPECT_EQ(par_put_msec_shift(p, t, 5, "ms", 192, 48000.0f), 0);
    EXPECT_EQ(t[5], 1);
}

}  // namespace par_access_test
}  // namespace soundry::dsp
