/*
 * Checks the power and noise trackers, the voice detector, the band helpers and the equaliser
 * against small hand-worked sequences and against each other. The tracker and detector tests bind
 * a record and caller-owned buffers to a state object, initialise or reset it, then change the
 * bound inputs between updates. The equaliser tests go from section design and parameter reading
 * to filtering, where different ways of running the same sections must agree to the bit.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "band_utils.h"
#include "par_test_support.h"
#include "soundry/dsp/equaliser.h"
#include "soundry/dsp/trackers.h"
#include "soundry/dsp/voice_detect.h"

namespace soundry::dsp {
namespace trackers_eq_test {

// The bins start from 10 and the coefficient weighs the old value: the falling bin gives 0.25 * 10
// + 0.75 * 2 = 4, and the rising one 0.5 * 10 + 0.5 * 20 = 15.
TEST(PowerTracker, RisesAndFallsWithItsCoefficients) {
    PowerTrackerRecord rec{3, 0, 10.0f, 0.5f, 0.25f};
    std::vector<float> in = {20.0f, 10.0f, 2.0f};
    std::vector<float> out(3);
    PowerTracker s;
    pwr_set_refs(s, &rec, in.data(), out.data());
    pwr_init(s);
    pwr_update(s);
    EXPECT_FLOAT_EQ(out[0], 15.0f);  // rising: PWCup
    EXPECT_FLOAT_EQ(out[1], 10.0f);  // equal: PWCup
    EXPECT_FLOAT_EQ(out[2], 4.0f);   // falling: PWCdn
}

// A one-bin tracker with its own record, buffers and flags. The tracker holds pointers to these
// members, so a copied fixture would still refer to the original's. out starts at -1, a value the
// tests never expect, so an output that was not written shows up.
struct NlFixture {
    explicit NlFixture(NoiseLevelRecord r) : rec(r), in(1), out(1, -1.0f), a(1), b(1) {
        nl_set_buffers(s, out.data(), a.data(), b.data());
        nl_set_refs(s, &rec, in.data(), &voice);
        s.hold = &hold;
        nl_init(s);
    }
    void step(float x) {
        in[0] = x;
        nl_update(s);
    }
    NoiseLevelRecord rec;
    std::vector<float> in, out, a, b;
    std::int16_t voice = 0;
    std::int16_t hold = 0;
    NoiseLevelTracker s;
};

// The two windows of 1000 frames are far longer than the 165 frames stepped here, so no window
// restart disturbs the minimum.
TEST(NoiseLevelTracker, StartupGuardAndFreeze) {
    NlFixture f({1, 3, 1000, 1000, 100.0f});
    for (int i = 0; i < 3; ++i) {
        f.step(float(i));
        EXPECT_EQ(f.out[0], 100.0f) << i;
    }
    // 100 guard frames: a hold request does nothing.
    f.hold = 1;
    // The input falls on every frame, so an output that follows it must equal the last input,
    // 40.1. A freeze would have left it at an earlier, higher value.
    for (int i = 0; i < 100; ++i) f.step(50.0f - i * 0.1f);
    EXPECT_FLOAT_EQ(f.out[0], 50.0f - 99 * 0.1f);
    // After them a request freezes the output at min(A, B) for 60 frames.
    f.hold = 0;
    f.step(1.0f);
    EXPECT_EQ(f.out[0], 1.0f);
    f.hold = 1;
    f.step(0.5f);
    EXPECT_EQ(f.out[0], 1.0f);
    f.hold = 0;
    // The frame that made the request counts as the first of the 60, so 59 more stay frozen and
    // the next one follows the input again.
    for (int i = 0; i < 59; ++i) f.step(0.25f);
    EXPECT_EQ(f.out[0], 1.0f);
    f.step(0.25f);
    EXPECT_EQ(f.out[0], 0.25f);
}

TEST(NoiseLevelTracker, RepeatedHoldKeepsItFrozen) {
    NlFixture f({1, 0, 1000, 1000, 100.0f});
    // Clears the guard after the constructor has run nl_init, so the hold request counts from the
    // second frame instead of being ignored for 100 frames.
    f.s.guard = 0;
    f.step(5.0f);
    EXPECT_EQ(f.out[0], 5.0f);
    f.hold = 1;
    // 200 frames is well beyond a single freeze of 60, so the output can stay at 5 only if each
    // request renews the freeze.
    for (int i = 0; i < 200; ++i) f.step(1.0f);
    EXPECT_EQ(f.out[0], 5.0f);
}

// A restart is seen as a minimum back at the start value 100, which an input of 5 would otherwise
// pull down. Each window restarts every 8 frames, 4 frames apart from the other, so one of them
// still holds history when the other starts afresh.
TEST(NoiseLevelTracker, WindowsRestartAtTAnd2T) {
    NlFixture f({1, 0, 4, 8, 100.0f});
    std::vector<int> a_restarts, b_restarts;
    for (int frame = 1; frame <= 24; ++frame) {
        f.step(5.0f);
        if (f.a[0] == 100.0f) a_restarts.push_back(frame);
        if (f.b[0] == 100.0f) b_restarts.push_back(frame);
    }
    EXPECT_EQ(a_restarts, (std::vector<int>{4, 12, 20}));
    EXPECT_EQ(b_restarts, (std::vector<int>{8, 16, 24}));
    EXPECT_EQ(f.out[0], 5.0f);  // the output is taken before the restart
}

// Uses the record of the previous test, but voice is 1 on odd frames and 0 on even ones. The
// restarts expected at 4 and 8 with a steady flag now come first at 17 and 26, with no second one
// within 30 frames.
TEST(NoiseLevelTracker, ToggledVoiceRestartsOnlyByAge) {
    NlFixture f({1, 0, 4, 8, 100.0f});
    std::vector<int> a_restarts, b_restarts;
    for (int frame = 1; frame <= 30; ++frame) {
        f.voice = static_cast<std::int16_t>(frame & 1);
        f.step(5.0f);
        if (f.a[0] == 100.0f) a_restarts.push_back(frame);
        if (f.b[0] == 100.0f) b_restarts.push_back(frame);
    }
    EXPECT_EQ(a_restarts, (std::vector<int>{17}));
    EXPECT_EQ(b_restarts, (std::vector<int>{26}));
}

// With zero bins the null buffers must not be touched. Twenty updates run past both window
// lengths, 4 and 8, so the restarts are covered as well; the test passes by finishing.
TEST(NoiseLevelTracker, NoBinsDoNothing) {
    NoiseLevelRecord rec{0, 0, 4, 8, 1.0f};
    NoiseLevelTracker s;
    std::int16_t voice = 0;
    nl_set_refs(s, &rec, nullptr, &voice);
    nl_set_buffers(s, nullptr, nullptr, nullptr);
    nl_init(s);
    for (int i = 0; i < 20; ++i) nl_update(s);
}

TEST(Nl2Tracker, NeverLowersTheSharedOutput) {
    Nl2Record rec{16, 2, 5, 9, 1, 0, 1e3f, 0.3f, 1.0592537f, 0.9660509f};
    std::vector<float> in(16), out(16), a(16), b(16), z(16);
    std::int16_t voice = 0;
    Nl2Tracker s;
    nl2_set_buffers(s, a.data(), b.data(), z.data());
    nl2_set_refs(s, &rec, in.data(), out.data(), &voice);
    nl2_init(s);
    // The fixed seed makes the random frames the same on every run.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 10.0f);
    for (int frame = 0; frame < 60; ++frame) {
        for (float& v : in) v = u(rng);
        for (float& v : out) v = u(rng);  // as the nl_bf. tracker rewrites it
        const std::vector<float> before = out;
        voice = static_cast<std::int16_t>(frame % 7 == 0);
        nl2_update(s);
        for (int k = 0; k < 16; ++k) {
            EXPECT_GE(out[k], before[k]);
            if (frame < 2)
                EXPECT_EQ(out[k], before[k]);  // start-up leaves it alone
            else
                EXPECT_GE(out[k], z[k]);
        }
    }
}

TEST(Nl2Tracker, PeaksFollowTheFallingRunningValue) {
    // With an up coefficient of 1 every bin at or above the running value is a peak.
    Nl2Record rec{5, 0, 100, 100, 1, 0, 1e9f, 0.5f, 1.0f, 0.5f};
    std::vector<float> in = {7, 8, 16, 2, 9}, out(5, 0.0f), a(5), b(5), z(5);
    std::int16_t voice = 0;
    Nl2Tracker s;
    nl2_set_buffers(s, a.data(), b.data(), z.data());
    nl2_set_refs(s, &rec, in.data(), out.data(), &voice);
    nl2_init(s);
    nl2_update(s);
    // Bins 0 and 1 keep their inputs 7 and 8. Then 16 is at or above 8, a peak, so the running
    // value halves to 4; 2 is below 4 and averages with it to 3; 9 is a peak again and 3 halves to
    // 1.5.
    EXPECT_EQ(out, (std::vector<float>{7, 8, 4, 3, 1.5f}));
}

// One character per frame in both strings. In the {1, 2} case the flag rises on the first
// detection and outlasts two misses, then drops on the third. In the {3, 0} case a miss takes one
// off the count instead of clearing it: 1, 2, 1, 2, 3 raises the flag on the fifth frame.
struct VdsCase {
    int upc;
    int dnc;
    const char* detections;  // 'D' detection, '.' none
    const char* flags;
};

TEST(VoiceDetect, RiseAndFall) {
    const std::vector<VdsCase> cases = {
        {0, 0, "D.D..", "10100"},     {1, 2, "DDD....", "1111100"}, {2, 2, "DDD....", "0111100"},
        {3, 0, "DD.DDD.", "0000110"}, {2, 1, ".....", "00000"},
    };
    for (const VdsCase& c : cases) {
        SCOPED_TRACE(c.detections);
        VoiceDetectRecord rec{};
        rec.m = 1;
        rec.Nef_floor[0] = 1.0f;
        rec.nl_mult = 0.0f;
        rec.vd_w[0] = 1.0f;
        rec.th_coef = 1.0f;
        rec.upc_fb = static_cast<std::uint16_t>(c.upc);
        rec.dnc_fb = static_cast<std::uint16_t>(c.dnc);
        const std::int16_t bands[] = {0, 1};
        float power = 0.0f;
        const float noise = 0.0f;
        VoiceDetector s;
        vds_set_refs(s, &rec, bands, &power, &noise);
        vds_reset(s);
        std::string flags;
        for (const char* d = c.detections; *d; ++d) {
            power = *d == 'D' ? 3.0f : 2.0f;  // 2 is exactly at the threshold: no detection
            vds_update(s);
            flags += static_cast<char>('0' + s.flag);
        }
        EXPECT_EQ(flags, c.flags);
    }
}

TEST(VoiceDetect, ResetStampsDistinctIds) {
    VoiceDetector a, b;
    vds_reset(a);
    vds_reset(b);
    EXPECT_NE(a.id, b.id);
}

// The bands cover bins 0 to 3 and 4 to 8, with a single 1 in bin 4. Going down, each bin
// multiplies by 0.25 and the weight 2 of the lower band applies once: bin 2 is 2 * 0.25 * 0.25 = 2
// / 16. Going up, each bin halves.
TEST(BandUtils, MaskSpreadSkirt) {
    const std::int16_t bands[] = {0, 4, 9};
    const float up[] = {0.5f, 0.5f};
    const float down[] = {0.25f, 0.25f};
    const float weight[] = {2.0f, 1.0f};
    std::vector<float> in(9, 0.0f), out(9);
    in[4] = 1.0f;
    mask_spread(2, bands, up, down, weight, in.data(), out.data());
    const std::vector<float> expected = {2 / 256.0f, 2 / 64.0f, 2 / 16.0f, 2 / 4.0f, 1.0f,
                                         0.5f,       0.25f,     0.125f,    0.0625f};
    for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(out[k], expected[k]) << k;

    const float zero[] = {0.0f, 0.0f};
    mask_spread(2, bands, zero, zero, weight, in.data(), out.data());
    EXPECT_EQ(out[4], 1.0f);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(out[5], 0.0f);
}

TEST(BandUtils, NibblesAndRoundingDivision) {
    for (int shift : {0, 4, 28, 36}) {
        // Starting from all ones shows that the old nibble is cleared: merely setting bits would
        // read back F. Only the low four bits of 0x1234A, the A, may be stored.
        EXPECT_EQ(nibble_get(shift, nibble_set(shift, 0xFFFFFFFFu, 0x1234Au)), 0xAu) << shift;
    }
    // The divisor comes first: 480 / 192 = 2.5 rounds up to 3, while the exact 384 / 192 stays 2.
    EXPECT_EQ(div_round_up(192, 480), 3);
    EXPECT_EQ(div_round_up(192, 384), 2);
}

TEST(Equaliser, BuiltInHighPassCoefficients) {
    const std::array<double, 5> c = biquad_design(0.0, 50.0 / 48000.0, 0.707, kHighPass);
    EXPECT_NEAR(c[0], 0.995382, 1e-6);
    EXPECT_NEAR(c[1], -1.99076, 1e-5);
    EXPECT_NEAR(c[2], 0.995382, 1e-6);
    EXPECT_NEAR(-c[3], 1.99074, 1e-5);
    EXPECT_NEAR(-c[4], -0.990785, 1e-6);

    testing::ParFolder dir;
    const std::string par =
        dir.write("eq.par",
                  "ain.stage_num = 2\nain.type[0] = 2\nain.type[1] = 2\nain.Q[0] = 0.707\n"
                  "ain.Q[1] = 0.707\nain.f0[0] = 50\nain.f0[1] = 50\nain.gain[0] = 0\n"
                  "ain.gain[1] = 0\n");
    EqualiserRecord rec{};
    EXPECT_EQ(ain_read(rec, par, 192, 48000), 0);
    const float expected[5] = {0.995382f, -1.99076f, 0.995382f, 1.99074f, -0.990785f};
    for (int s = 0; s < 2; ++s) {
        for (int i = 0; i < 5; ++i) {
            EXPECT_NEAR(rec.coef[s][i], expected[i], 5e-6);
            // The record stores the last two coefficients with the opposite sign to biquad_design,
            // hence the negation for i >= 3 here and wherever a design is handed to the filter.
            EXPECT_NEAR(rec.coef[s][i], static_cast<float>(i >= 3 ? -c[i] : c[i]), 1e-6);
        }
    }
}

TEST(Equaliser, SectionTypeAboveSevenIsAPassThroughAndCounts) {
    testing::ParFolder dir;
    const std::string par =
        dir.write("eq.par",
                  "ain.stage_num = 1\nain.type[0] = 9\nain.Q[0] = 1\nain.f0[0] = 100\n"
                  "ain.gain[0] = 6\n");
    EqualiserRecord rec{};
    // The return value counts the errors. The unknown type adds one, yet still leaves a usable
    // section 1, 0, 0, 0, 0 that ignores the 6 dB gain.
    EXPECT_EQ(ain_read(rec, par, 192, 48000), 1);
    EXPECT_EQ(rec.coef[0][0], 1.0f);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(rec.coef[0][i], 0.0f);

    const std::string bad = dir.write("bad.par", "ain.stage_num = 7\n");
    EXPECT_EQ(testing::captured([&] { EXPECT_EQ(ain_read(rec, bad, 192, 48000), 1); }),
              "ain.stage_num is bad value\n");
}

TEST(Equaliser, IdentitySectionsAndInPlaceFiltering) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
    std::vector<float> x(192);
    for (float& v : x) v = u(rng);

    // Pass-through, 0 dB peak and 0 dB shelves are identities.
    for (int type : {kPassThrough, kPeak, kLowShelf, kHighShelf}) {
        const std::array<double, 5> c = biquad_design(0.0, 1000.0 / 48000.0, 2.0, type);
        // The gain at zero frequency is (c0 + c1 + c2) / (1 + c3 + c4), so equal sums mean that a
        // constant signal passes unchanged.
        EXPECT_NEAR(c[0] + c[1] + c[2], 1.0 + c[3] + c[4], 1e-12) << type;
        EXPECT_NEAR(c[0], 1.0, type == kPassThrough ? 0.0 : 1e-12) << type;
    }

    float coef[3][5];
    float st1[3][2] = {}, st2[3][2] = {};
    const int types[3] = {kPeak, kLowShelf, kHighShelf};
    for (int s = 0; s < 3; ++s) {
        const std::array<double, 5> c =
            biquad_design(s == 1 ? -6.0 : 4.0, 0.02 * (s + 1), 0.9, types[s]);
        for (int i = 0; i < 5; ++i) coef[s][i] = static_cast<float>(i >= 3 ? -c[i] : c[i]);
    }
    std::vector<float> out(192), inplace = x;
    for (int frame = 0; frame < 3; ++frame) {
        biquad_filter(192, 3, x.data(), out.data(), st1, coef);
        biquad_filter(192, 3, inplace.data(), inplace.data(), st2, coef);
        EXPECT_EQ(out, inplace);
        // The in-place call overwrote its input, so it is reloaded; otherwise the next frame would
        // filter the filtered signal. The states are kept, so later frames also check what carries
        // over.
        inplace = x;
    }
    // The cascade is each section run in turn over the whole frame, to the bit.
    float st3[3][2] = {}, st4[3][2] = {};
    std::vector<float> cascade(192), alone = x;
    for (int frame = 0; frame < 3; ++frame) {
        biquad_filter(192, 3, x.data(), cascade.data(), st4, coef);
        alone = x;
        for (int s = 0; s < 3; ++s)
            biquad_filter(192, 1, alone.data(), alone.data(), &st3[s], &coef[s]);
        EXPECT_EQ(cascade, alone);
    }
    std::vector<float> copy(192);
    biquad_filter(192, 0, x.data(), copy.data(), st1, coef);
    EXPECT_EQ(copy, x);
    // Two signals at once: each as if run alone, for every section count, in place or not.
    std::vector<float> y(192);
    for (float& v : y) v = u(rng);
    for (int sections = 0; sections <= 3; ++sections) {
        SCOPED_TRACE(sections);
        // Indexed by signal, section and state value. Declared inside the loop so that every
        // section count starts from zero state.
        float one[2][3][2] = {}, two[2][3][2] = {};
        std::vector<float> a0(192), a1(192), b0 = x, b1 = y;
        for (int frame = 0; frame < 3; ++frame) {
            biquad_filter(192, sections, x.data(), a0.data(), one[0], coef);
            biquad_filter(192, sections, y.data(), a1.data(), one[1], coef);
            b0 = x;
            b1 = y;
            biquad_filter_two(192, sections, b0.data(), b0.data(), two[0], b1.data(), b1.data(),
                              two[1], coef);
            EXPECT_EQ(a0, b0);
            EXPECT_EQ(a1, b1);
        }
    }
}

}  // namespace trackers_eq_test
}  // namespace soundry::dsp
