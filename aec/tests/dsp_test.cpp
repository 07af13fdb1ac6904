/*
 * Checks the signal-processing primitives one by one against references computed in the tests.
 * Mathematical results, such as transforms, trigonometry and filter designs, are compared within a
 * tolerance against double-precision formulas. Kernels that handle several samples, channels or
 * sections together are mostly held to the exact bits of a plain loop or a simpler kernel, so
 * their order of additions is part of the contract. Noise comes from fixed seeds, which makes
 * failures repeatable, and filter histories are kept across blocks where continuity is being
 * tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "dsp.h"
#include "aec_test_support.h"

namespace aec {
namespace {

using cd = std::complex<double>;

// Reference transform straight from the definition, with a negative exponent and no scaling. It
// takes n * n steps, which is affordable at these sizes.
std::vector<cd> naiveDft(const std::vector<cd>& x) {
    const size_t n = x.size();
    std::vector<cd> X(n);
    for (size_t k = 0; k < n; ++k) {
        cd s = 0;
        // k * m is reduced modulo n before it becomes an angle, which keeps the argument below one
        // turn and its rounding error small.
        for (size_t m = 0; m < n; ++m) s += x[m] * std::polar(1.0, -2.0 * M_PI * double(k * m % n) / double(n));
        X[k] = s;
    }
    return X;
}

class ComplexFft : public ::testing::TestWithParam<int> {};

TEST_P(ComplexFft, MatchesNaiveDftAndInverts) {
    const int n = GetParam();
    // 256 is a power of four, so the last stage is radix 4; 128 and 512 are twice a power of four
    // and end with a radix-2 stage.
    const int radix = n == 256 ? 4 : 2;
    testing::Noise rnd(7u + n);
    std::vector<float> x(2 * n), work(2 * n), y(2 * n), back(2 * n);
    std::vector<cd> xc(n);
    for (int i = 0; i < n; ++i) {
        x[2 * i] = rnd.next(1.0f);
        x[2 * i + 1] = rnd.next(1.0f);
        xc[i] = cd(x[2 * i], x[2 * i + 1]);
    }
    // The transform gets a copy, so x stays intact for the comparison after the inverse.
    work = x;
    Dsp_cfft(n, work.data(), Dsp_twiddle(n), y.data(), Dsp_brevTable(), radix, 0, n);
    const auto ref = naiveDft(xc);
    double err = 0, sig = 0;
    for (int k = 0; k < n; ++k) {
        err += std::norm(cd(y[2 * k], y[2 * k + 1]) - ref[k]);
        sig += std::norm(ref[k]);
    }
    // -120 dB is an amplitude error of about one part in a million, a few rounding steps of a
    // float.
    EXPECT_LT(testing::db(err / sig), -120.0);
    // The result is compared with x unscaled, so the inverse itself has to include the division by
    // n.
    Dsp_cifft(n, y.data(), Dsp_twiddle(n), back.data(), Dsp_brevTable(), radix, 0, n);
    for (int i = 0; i < 2 * n; ++i) ASSERT_NEAR(back[i], x[i], 1e-5f) << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ComplexFft, ::testing::Values(128, 256, 512));

class RealFft : public ::testing::TestWithParam<int> {};

TEST_P(RealFft, MatchesNaiveDftPowerAndInverse) {
    const int N = GetParam();
    testing::Noise rnd(99u + N);
    // A real block of N gives N / 2 + 1 bins, or N + 2 floats. The outputs are longer than that
    // and start at -1, so the zeros expected behind the last bin prove that the transform wrote
    // them. For N = 256 these are floats 258 to 263 of X and entries 129 to 131 of P.
    std::vector<float> x(N + 8), in(N + 8), X(N + 8, -1.0f), P(N / 2 + 4, -1.0f), work(N + 2), back(N + 8);
    std::vector<cd> xc(N);
    for (int i = 0; i < N; ++i) {
        x[i] = rnd.next(1.0f);
        xc[i] = x[i];
    }
    in = x;
    Dsp_rfft(in.data(), X.data(), N, work.data());
    const auto ref = naiveDft(xc);
    double err = 0, sig = 0;
    for (int k = 0; k <= N / 2; ++k) {
        err += std::norm(cd(X[2 * k], X[2 * k + 1]) - ref[k]);
        sig += std::norm(ref[k]);
    }
    EXPECT_LT(testing::db(err / sig), -120.0);
    for (int i = N + 2; i < N + 8; ++i) EXPECT_EQ(X[i], 0.0f);

    in = x;
    // The input was refilled just before, since the first transform may have used it as working
    // space.
    Dsp_rfft_pow(in.data(), P.data(), N, work.data());
    // The tolerance is relative for large bins and absolute for bins near zero, where a purely
    // relative limit would be too strict.
    for (int k = 0; k <= N / 2; ++k) ASSERT_NEAR(P[k], std::norm(ref[k]), 1e-3 * (1.0 + std::norm(ref[k])));
    for (int k = N / 2 + 1; k < N / 2 + 4; ++k) EXPECT_EQ(P[k], 0.0f);

    Dsp_rifft(X.data(), back.data(), N, work.data());
    for (int i = 0; i < N; ++i) ASSERT_NEAR(back[i], x[i], 1e-5f) << i;
}

// A block of ones must put N into bin 0 and nothing elsewhere, including the imaginary parts of
// the first and last bins, which are stored at indices 1 and N + 1.
TEST_P(RealFft, ConstantBlockHasOnlyDc) {
    const int N = GetParam();
    std::vector<float> x(N + 8, 1.0f), X(N + 8), work(N + 2), back(N + 8);
    Dsp_rfft(x.data(), X.data(), N, work.data());
    EXPECT_NEAR(X[0], float(N), 1e-3f);
    for (int k = 1; k < N + 2; ++k) ASSERT_NEAR(X[k], 0.0f, 1e-3f) << k;
    Dsp_rifft(X.data(), back.data(), N, work.data());
    for (int i = 0; i < N; ++i) ASSERT_NEAR(back[i], 1.0f, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RealFft, ::testing::Values(256, 512, 1024));

// A twiddle table holds cosine and sine pairs for the multiples 1, 2 and 3 of an angle, stage
// after stage, with the angle step growing fourfold. For n = 128 the stages have 32, 8 and 2
// angles, so 42 * 3 * 2 = 252 floats. The sines are stored positive.
TEST(FftTables, FollowTheirRules) {
    for (int n : {128, 256, 512}) {
        const float* w = Dsp_twiddle(n);
        int k = 0;
        for (int j = 1; j <= n / 4; j *= 4)
            for (int i = 0; i < n / 4; i += j)
                for (int m = 1; m <= 3; ++m, k += 2) {
                    ASSERT_NEAR(w[k], std::cos(2 * M_PI * m * i / n), 1e-7);
                    ASSERT_NEAR(w[k + 1], std::sin(2 * M_PI * m * i / n), 1e-7);
                }
        EXPECT_EQ(k, Dsp_twiddleSize(n));
    }
    EXPECT_EQ(Dsp_twiddleSize(128), 252);
    EXPECT_EQ(Dsp_twiddleSize(256), 510);
    EXPECT_EQ(Dsp_twiddleSize(512), 1020);
    const float* s = Dsp_splitTable();
    for (int m = 0; m < 512; ++m) {
        ASSERT_NEAR(s[2 * m], 0.5 * std::sin(2 * M_PI * m / 1024), 1e-7);
        ASSERT_NEAR(s[2 * m + 1], 0.5 * std::cos(2 * M_PI * m / 1024), 1e-7);
    }
    // Entry i is i with its six bits reversed: 1 (000001) becomes 32 (100000) and 6 (000110)
    // becomes 24 (011000). Reversing twice gives the index back.
    const unsigned char* b = Dsp_brevTable();
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 32);
    EXPECT_EQ(b[6], 24);
    EXPECT_EQ(b[63], 63);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(b[b[i]], i);
}

// Every output of the FIR is the dot product of the taps with the input from that sample on,
// to the bit, whatever the tap and output counts.
TEST(Fir, OutputsAreTheDotProducts) {
    std::vector<float> x(600), h(300);
    unsigned seed = 5;
    // The shift leaves 24 bits, which a float holds exactly, so the values lie in [-0.5, 0.5). The
    // seed runs on into the taps.
    for (float& v : x) v = static_cast<float>((seed = seed * 1103515245u + 12345u) >> 8) / 16777216.0f - 0.5f;
    for (float& v : h) v = static_cast<float>((seed = seed * 1103515245u + 12345u) >> 8) / 16777216.0f - 0.5f;
    // The counts include odd ones, a single output, a single tap and no taps at all, so any
    // grouping of outputs or taps leaves remainders to handle.
    for (const auto& [taps, n] : {std::pair{72, 64}, {258, 7}, {258, 21}, {97, 31}, {290, 40}, {3, 5}, {1, 4}, {0, 3}, {97, 1}}) {
        std::vector<float> y(n + 1, 7.0f);
        aec::Fir_run(x.data(), h.data(), y.data(), taps, n);
        for (int j = 0; j < n; ++j) EXPECT_EQ(y[j], aec::DSPF_sp_vec_dot(h.data(), x.data() + j, taps)) << taps << " " << j;
        // The extra element still holds its 7, so nothing was written past the last output.
        EXPECT_EQ(y[n], 7.0f);
    }
}

// The range covers about three periods, so the argument reduction is tested along with the
// polynomials. Oddness of the sine is required exactly, not within a tolerance.
TEST(Trig, PolynomialsMatchTheirFunctions) {
    EXPECT_NEAR(Dsp_cos(0.0f), 1.0f, 1e-5f);
    EXPECT_NEAR(Dsp_sin(float(M_PI / 2)), 1.0f, 1e-5f);
    for (float x = -10.0f; x <= 10.0f; x += 0.01f) {
        ASSERT_NEAR(Dsp_sin(x), std::sin(x), 2e-5f) << x;
        ASSERT_NEAR(Dsp_cos(x), std::cos(x), 2e-5f) << x;
        ASSERT_EQ(Dsp_sin(-x), -Dsp_sin(x));
    }
    EXPECT_NEAR(Dsp_tan(0.5f), std::tan(0.5f), 1e-4f);
}

// After 5 + 3 writes the position must be 0, not 8. The next two samples overwrite slots 0 and 1,
// leaving 1 2 3 4 5 1 2 3 with the next write at 2, so the newest four are in slots 6, 7, 0 and 1.
TEST(Rings, WrapExactlyAtTheEndAndPeekAcrossIt) {
    float store[8];
    RingBuf r;
    Ring_init(&r, 8, store);
    const float a[7] = {1, 2, 3, 4, 5, 6, 7};
    Ring_write(&r, a, 5);
    Ring_write(&r, a, 3);  // exactly the space left
    EXPECT_EQ(r.iPos, 0);
    Ring_write(&r, a, 1);
    Ring_writeBlk(&r, a + 1, 1);
    EXPECT_EQ(r.iPos, 2);
    float out[4];
    Ring_peek(&r, out, 4, 0);  // crosses the end: 2, 3, 1, 2
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 3.0f);
    EXPECT_EQ(out[2], 1.0f);
    EXPECT_EQ(out[3], 2.0f);
    // A delay of 2 ends the read two samples before the newest, at slots 6 and 7.
    Ring_peekBlk(&r, out, 2, 2);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 3.0f);
    // A position past the end comes back as 0; it is not taken modulo 8, which would give 1.
    EXPECT_EQ(Ring_setPos(&r, 9), 0);
    Ring_skip(&r, 8);
    EXPECT_EQ(r.iPos, 0);
}

// A view is the ring's own storage while the samples do not cross its end, else the scratch;
// either way it holds what Ring_peek reads, as does a weighted read once the weights are out.
TEST(Rings, ViewsReadInPlaceUnlessTheSamplesCrossTheEnd) {
    float store[8];
    RingBuf r;
    Ring_init(&r, 8, store);
    const float a[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    Ring_write(&r, a, 11);  // store: 9 10 11 4 5 6 7 8, next write at 3
    // A read ends delay samples before the write position. Five at delay 3 fill slots 3 to 7 and
    // just touch the end, so they stay in place; two at delay 2 need slots 7 and 0 and must be
    // copied. A delay of 8 is a whole turn and lands on the newest sample again, in slot 2.
    const struct {
        int n, delay;
        bool inPlace;
    } cases[] = {{3, 0, true}, {5, 3, true}, {4, 0, false}, {2, 2, false}, {8, 0, false}, {1, 8, true}};
    for (const auto& k : cases) {
        float scratch[8] = {}, want[8] = {};
        const float* v = Ring_view(&r, scratch, k.n, k.delay);
        Ring_peek(&r, want, k.n, k.delay);
        EXPECT_EQ(v != scratch, k.inPlace) << k.n << " " << k.delay;
        // Differing from scratch is not enough: the whole view must also lie inside the ring's
        // storage.
        if (k.inPlace) {
            EXPECT_GE(v, store);
            EXPECT_LE(v + k.n, store + 8);
        }
        for (int i = 0; i < k.n; ++i) EXPECT_EQ(v[i], want[i]) << k.n << " " << k.delay << " " << i;
        // The weighted read: the same samples times the weights, whichever side of the end.
        const float w[8] = {0.5f, -2.0f, 3.0f, 0.25f, 1.5f, -1.0f, 4.0f, 0.75f};
        float got[8] = {};
        Ring_peekMul(&r, w, got, k.n, k.delay);
        for (int i = 0; i < k.n; ++i) EXPECT_EQ(got[i], want[i] * w[i]) << k.n << " " << k.delay << " " << i;
    }
}

// The 9s must survive counts of zero and below. The last two results are 1 + 4 + 9 + 16 = 30 and 1
// + 4 + 9 = 14.
TEST(VectorKernels, NonPositiveCountsDoNothing) {
    float a[4] = {1, 2, 3, 4}, d[4] = {9, 9, 9, 9};
    DSPF_sp_vec_mul(a, a, d, 0);
    DSPF_sp_blk_copy(a, d, -1);
    DSPF_sp_vec_sqrt(a, d, 0);
    for (float v : d) EXPECT_EQ(v, 9.0f);
    EXPECT_EQ(DSPF_sp_vec_sumsq(a, 0), 0.0f);
    EXPECT_EQ(DSPF_sp_vec_sumsq(a, 4), 30.0f);
    EXPECT_EQ(DSPF_sp_vec_dot(a, a, 3), 14.0f);
}

// The vector log10: within 3 ulp of the exact value over the whole normal range, exact at the
// powers of ten and at 1, and the library's answer for the inputs it leaves to the library.
TEST(VectorKernels, Log10StaysWithinThreeUlp) {
    // Goes through all normal exponents with mantissas at both ends of an octave and just either
    // side of the square root of two.
    std::vector<float> x;
    for (int e = -126; e < 128; ++e)
        for (float m : {1.0f, 1.0000001f, 1.2345678f, 1.4142134f, 1.4142137f, 1.75f, 1.9999999f})
            x.push_back(std::ldexp(m, e));
    // Close to 1 the logarithm approaches zero, so a small absolute error is many ulp; these 4001
    // points stay within 0.0002 of it.
    for (int i = -2000; i <= 2000; ++i) x.push_back(1.0f + 1.0e-7f * static_cast<float>(i));
    testing::Noise rnd(3);
    for (int i = 0; i < 200000; ++i) x.push_back(std::pow(10.0f, 30.0f * rnd.next(1.0f)));
    // These must remain the last five normal inputs, because the check for whole results finds
    // them by counting back from normal.
    for (float p : {1.0f, 10.0f, 100.0f, 1000.0f, 1.0e6f}) x.push_back(p);
    const size_t normal = x.size();
    for (float v : {0.0f, -0.0f, -1.0f, 1.0e-40f, INFINITY, -INFINITY, NAN}) x.push_back(v);
    // Pads to a multiple of four with ones, whose logarithm of 0 also satisfies the comparison
    // with the library in the last loop.
    x.resize((x.size() + 3) & ~size_t{3}, 1.0f);
    std::vector<float> y(x.size());
    DSPF_sp_vec_log10(x.data(), y.data(), static_cast<int>(x.size()));
    // Distance in representable floats: neighbours of the same sign have bit patterns that differ
    // by one. The subtraction is done in 64 bits because values of opposite sign can be further
    // apart than an int32_t holds.
    const auto ulps = [](float a, float b) {
        int32_t i, j;
        std::memcpy(&i, &a, 4);
        std::memcpy(&j, &b, 4);
        return std::abs(static_cast<int64_t>(i) - j);
    };
    for (size_t i = 0; i < normal; ++i) {
        const float exact = static_cast<float>(std::log10(static_cast<double>(x[i])));
        ASSERT_LE(ulps(y[i], exact), 3) << "x = " << x[i];
    }
    // A value within 3 ulp of a whole number that is itself whole must be that number, so together
    // with the check above this proves the powers of ten exact.
    for (size_t i = normal - 5; i < normal; ++i) EXPECT_EQ(y[i], std::round(y[i])) << x[i];
    for (size_t i = normal; i < x.size(); ++i) {
        const float lib = std::log10(x[i]);
        // NaN does not compare equal to itself, so it needs its own branch.
        if (std::isnan(lib)) EXPECT_TRUE(std::isnan(y[i])) << x[i];
        else EXPECT_EQ(y[i], lib) << x[i];
    }
}

// However a vector is cut (eight at a time where the processor allows it, or four), each
// element's log10 is the same bits: the answer does not depend on its neighbours or its place.
TEST(VectorKernels, Log10IsTheSameWhereverAnElementLies) {
    testing::Noise rnd(9);
    std::vector<float> x(203);
    for (float& v : x) v = std::pow(10.0f, 20.0f * rnd.next(1.0f));
    // Inputs left to the library in the middle of groups, at a group's edge and in the tail.
    for (const int at : {13, 16, 40, 41, 95, 200}) x[at] = at % 2 ? 0.0f : -3.0f;
    // Each element alone in a group of four beside ones (the four-float form).
    std::vector<float> one(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const float in[4] = {x[i], 1.0f, 1.0f, 1.0f};
        float out[4];
        DSPF_sp_vec_log10(in, out, 4);
        one[i] = out[0];
    }
    // Shifting the start moves every element to another place in its group and changes the tail:
    // the lengths are 203, 202, 200, 199 and 195. The comparison is on bytes since the negative
    // inputs give NaN.
    for (const int from : {0, 1, 3, 4, 8}) {
        const int n = static_cast<int>(x.size()) - from;
        std::vector<float> y(x.size(), 7.0f);
        DSPF_sp_vec_log10(x.data() + from, y.data() + from, n);
        for (int i = from; i < from + n; ++i)
            ASSERT_EQ(std::memcmp(&y[i], &one[i], 4), 0) << "from " << from << " element " << i;
        // Elements before the start keep their 7, so the kernel did not write in front of its
        // range.
        for (int i = 0; i < from; ++i) ASSERT_EQ(y[i], 7.0f);
    }
}

TEST(Generators, NoiseAndSineFollowTheirFormulas) {
    uint32_t seed = 0;
    float n[4];
    Tone_noise(n, 4, &seed);
    EXPECT_EQ(n[0], -1.0f);
    float s[480];
    float ph = 0.0f;
    Tone_sine(s, 1000.0f, 480, &ph);
    for (int i = 0; i < 480; ++i) ASSERT_NEAR(s[i], -std::cos(2 * M_PI * 1000.0 * (i + 1) / 48000.0), 2e-3) << i;  // phase starts at -1
}

TEST(SpecPack, UnpackInvertsPack) {
    const int n = 16;
    testing::Noise rnd(3);
    float A[n + 2], B[n + 2], Z[2 * n], A2[n + 2], B2[n + 2];
    for (int i = 0; i < n + 2; ++i) A[i] = rnd.next(1), B[i] = rnd.next(1);
    // Two half spectra of n + 2 floats share one complex array of n bins. The first and last bins
    // of a real signal's spectrum have no imaginary part, and the packed form has no separate
    // place for one, so they are cleared before the round trip.
    A[1] = B[1] = A[n + 1] = B[n + 1] = 0;
    DSPF_sp_spec_pack(A, B, Z, n);
    DSPF_sp_spec_unpack(Z, A2, B2, n);
    for (int i = 0; i < n + 2; ++i) {
        EXPECT_NEAR(A2[i], A[i], 1e-6f);
        EXPECT_NEAR(B2[i], B[i], 1e-6f);
    }
}

// Bilinear designs against their analogue prototypes at the pre-warped frequency.
struct DesignCase {
    int type;
    float gainDb;
    // Second band edge in Hz. Zero selects the form with one frequency, where Q sets the
    // bandwidth.
    float f2;
};

class BiquadDesign : public ::testing::TestWithParam<DesignCase> {};

// The bilinear transform maps a digital frequency ft to the analogue frequency 2 * fs * tan(pi *
// ft / fs). Evaluated there, prototype and digital filter agree in theory, so the tolerance covers
// only float rounding.
TEST_P(BiquadDesign, MatchesAnaloguePrototype) {
    const auto [type, g, f2] = GetParam();
    const float fs = 48000, f = 1000, Q = 0.8f;
    // Filled with 7 so that a coefficient the design fails to write would upset the response.
    float c[5] = {7, 7, 7, 7, 7};
    Biquad_design(c, f, f2, Q, g, fs, type);
    const double wa = 2 * fs * std::tan(M_PI * f / fs);
    // With two edges the bandwidth is their distance and the squared centre is their product. With
    // one, wb equals wa, the product is wa squared and the bandwidth becomes wa / Q.
    const double wb = f2 != 0 ? 2 * fs * std::tan(M_PI * f2 / fs) : wa;
    const double B = f2 != 0 ? wb - wa : wa, q = f2 != 0 ? 1.0 : Q;
    // A is the signed gain and Ap the gain of its magnitude: -6 dB gives about 0.501 and 1.995.
    // Shelves and peaks build a cut as the reciprocal of the boost by Ap, so the two cancel when
    // run in series.
    const double A = std::pow(10.0, g / 20.0), Ap = std::pow(10.0, std::fabs(g) / 20.0);
    for (double ft : {100.0, 700.0, 1000.0, 3000.0, 9000.0}) {
        const cd s(0, 2 * fs * std::tan(M_PI * ft / fs));
        cd H;
        const cd d2 = s * s + s * wa / double(Q) + wa * wa;
        switch (type) {
        case 0: H = A; break;
        case 1: H = A * wa / (s + wa); break;
        case 2: H = A * s / (s + wa); break;
        case 3: H = g >= 0 ? (s + A * wa) / (s + wa) : (s + wa) / (s + Ap * wa); break;
        case 4: H = g >= 0 ? (A * s + wa) / (s + wa) : (s + wa) / (Ap * s + wa); break;
        case 5: H = A * wa * wa / d2; break;
        case 6: H = A * s * s / d2; break;
        case 7: H = A * (B / q) * s / (s * s + s * B / q + wa * wb); break;
        case 8: H = A * (s * s + wa * wb) / (s * s + s * B / q + wa * wb); break;
        case 9:
            H = g >= 0 ? (s * s + s * A * wa / double(Q) + wa * wa) / d2
                       : d2 / (s * s + s * Ap * wa / double(Q) + wa * wa);
            break;
        // At s = 0 this gives A and at high frequencies 1, a low shelf. The next case has A on the
        // s squared term instead, which moves the gain to the high end.
        case 10:
            H = g >= 0 ? (s * s + std::sqrt(A) * wa / double(Q) * s + A * wa * wa) / d2
                       : d2 / (s * s + std::sqrt(Ap) * wa / double(Q) * s + Ap * wa * wa);
            break;
        case 11:
            H = g >= 0 ? (A * s * s + std::sqrt(A) * wa / double(Q) * s + wa * wa) / d2
                       : d2 / (Ap * s * s + std::sqrt(Ap) * wa / double(Q) * s + wa * wa);
            break;
        }
        // z stands for a delay of one sample here. The feedback coefficients are subtracted in the
        // denominator because the filter adds them to its output.
        const cd z = std::polar(1.0, -2 * M_PI * ft / fs);
        const cd Hd = (double(c[0]) + double(c[1]) * z + double(c[2]) * z * z) /
                      (1.0 - double(c[3]) * z - double(c[4]) * z * z);
        EXPECT_NEAR(std::abs(Hd), std::abs(H), 2e-3 * (1 + std::abs(H))) << "type " << type << " f " << ft;
        EXPECT_NEAR(Biquad_mag(c, float(ft), fs), std::abs(Hd), 1e-3 * (1 + std::abs(Hd)));
    }
}

// Types with separate boost and cut forms appear with both signs of gain, and types 7 and 8 appear
// with and without a second edge.
INSTANTIATE_TEST_SUITE_P(
    Types, BiquadDesign,
    ::testing::Values(DesignCase{0, 6, 0}, DesignCase{1, 3, 0}, DesignCase{2, -3, 0}, DesignCase{3, 6, 0},
                      DesignCase{3, -6, 0}, DesignCase{4, 6, 0}, DesignCase{4, -6, 0}, DesignCase{5, 0, 0},
                      DesignCase{6, 2, 0}, DesignCase{7, 0, 0}, DesignCase{7, 0, 2000}, DesignCase{8, 0, 0},
                      DesignCase{8, 0, 2000}, DesignCase{9, 8, 0}, DesignCase{9, -8, 0}, DesignCase{10, 6, 0},
                      DesignCase{10, -6, 0}, DesignCase{11, 6, 0}, DesignCase{11, -6, 0}));

// At 0 dB the numerator of a peak equals its denominator, so the filter passes its input
// unchanged; the signs differ because feedback is stored negated. The unknown type 12 must leave
// the last coefficient as it was.
TEST(BiquadDesign, FlatPeakingAndUnknownTypes) {
    float c[5];
    Biquad_design(c, 1000, 0, 0.7f, 0.0f, 48000, 9);
    EXPECT_FLOAT_EQ(c[0], 1.0f);
    EXPECT_FLOAT_EQ(c[4], -c[2]);
    EXPECT_FLOAT_EQ(c[3], -c[1]);
    float u[5] = {1, 2, 3, 4, 5};
    Biquad_design(u, 1000, 0, 0.7f, 3.0f, 48000, 12);
    EXPECT_EQ(u[4], 5.0f);
}

// A cascade keeps x1, x2 of its input, then y1, y2 of each section: each section's output
// history is the next one's input history. Over blocks that carry the histories on, it gives
// what its sections give one after the other, and its history holds theirs.
TEST(Biquad, CascadeIsItsSectionsInSeries) {
    const float designs[4][3] = {{120, 0.7f, 6}, {900, 1.2f, -4}, {3000, 0.5f, 3}, {9000, 2.0f, -8}};
    float coefs[20];
    for (int s = 0; s < 4; ++s) Biquad_design(coefs + 5 * s, designs[s][0], 0, designs[s][1], designs[s][2], 48000, 9);
    for (int sections : {3, 4}) {
        // Four sections need 2 + 2 * 4 = 10 history values; three use the first eight. The single
        // sections keep x1, x2, y1, y2 apiece.
        float hist[10] = {}, single[4][4] = {};
        float x[192], cascaded[192], series[192];
        for (int block = 0; block < 5; ++block) {
            // The sine runs on smoothly from block to block, so a lost history would show as a
            // jump at a block's start; the pulses add high frequencies.
            for (int i = 0; i < 192; ++i) x[i] = std::sin(0.05f * float(block * 192 + i)) + 0.3f * float(i % 7 == 0);
            if (sections == 3) Biquad_run3(x, cascaded, coefs, hist, 192);
            else Biquad_run4(x, cascaded, coefs, hist, 192);
            std::copy(x, x + 192, series);
            // Runs in place, section after section, so the output of one is the input of the next.
            for (int s = 0; s < sections; ++s) Biquad_run(series, series, coefs + 5 * s, single[s], 192);
            for (int i = 0; i < 192; ++i) ASSERT_FLOAT_EQ(cascaded[i], series[i]) << sections << " sections, block " << block << ", sample " << i;
        }
        EXPECT_FLOAT_EQ(hist[0], single[0][0]);
        EXPECT_FLOAT_EQ(hist[1], single[0][1]);
        for (int s = 0; s < sections; ++s) {
            // For section 1 this compares hist[4] with the y1 of its single run. The inputs of
            // later sections need no check, being the outputs of the sections before.
            EXPECT_FLOAT_EQ(hist[2 * s + 2], single[s][2]) << "section " << s;
            EXPECT_FLOAT_EQ(hist[2 * s + 3], single[s][3]) << "section " << s;
        }
    }
}

// The serial and three-channel forms give bit for bit what the three-section cascade gives, for
// block lengths around the step of three and over blocks that carry the histories on.
TEST(Biquad, SerialAndChannelFormsAreTheCascadeBitForBit) {
    const float designs[6][3] = {{120, 0.7f, 6}, {900, 1.2f, -4}, {3000, 0.5f, 3},
                                 {9000, 2.0f, -8}, {250, 0.9f, 5}, {6000, 1.5f, -2}};
    float coefs[30];
    for (int s = 0; s < 6; ++s) Biquad_design(coefs + 5 * s, designs[s][0], 0, designs[s][1], designs[s][2], 48000, 9);
    // Compares bytes, which also tells 0 from -0.
    const auto same = [](const float* a, const float* b, int n) { return std::memcmp(a, b, n * sizeof(float)) == 0; };
    testing::Noise rnd(17);
    // 1 is shorter than a step of three, 47 leaves two samples over, and 3, 48 and 480 divide
    // evenly.
    for (int n : {1, 3, 47, 48, 480}) {
        float h0[8] = {}, h1[8] = {}, r0[8] = {}, r1[8] = {};
        float hc[3][8] = {}, rc[3][8] = {};
        for (int block = 0; block < 4; ++block) {
            std::vector<float> x(n + 3), serial(n + 3), ref(n + 3);
            for (float& v : x) v = rnd.next(1.0f);
            std::copy(x.begin(), x.end(), serial.begin());
            // Runs both cascades in one call and in place. The reference applies them in turn,
            // coefs first and coefs + 15 after it.
            Biquad_run3Serial(serial.data(), serial.data(), coefs, h0, coefs + 15, h1, n);
            Biquad_run3(x.data(), ref.data(), coefs, r0, n);
            Biquad_run3(ref.data(), ref.data(), coefs + 15, r1, n);
            ASSERT_TRUE(same(serial.data(), ref.data(), n)) << n << " samples, block " << block;
            // Equal outputs alone would not show a history saved wrongly after the last sample, so
            // the eight values of both cascades are compared too.
            ASSERT_TRUE(same(h0, r0, 8) && same(h1, r1, 8)) << n << " samples, block " << block;

            std::vector<float> in[3], out[3], want[3];
            for (int c = 0; c < 3; ++c) {
                in[c].resize(n + 3), out[c].resize(n + 3), want[c].resize(n + 3);
                for (float& v : in[c]) v = rnd.next(1.0f);
                // Sections 1 to 3 are used here, with separate histories per channel that last
                // over the blocks.
                Biquad_run3(in[c].data(), want[c].data(), coefs + 5, rc[c], n);
            }
            const float* src[3] = {in[0].data(), in[1].data(), in[2].data()};
            float* dst[3] = {out[0].data(), out[1].data(), out[2].data()};
            float* hist[3] = {hc[0], hc[1], hc[2]};
            Biquad_run3Channels(src, dst, coefs + 5, hist, n);
            for (int c = 0; c < 3; ++c) {
                ASSERT_TRUE(same(out[c].data(), want[c].data(), n)) << n << " samples, channel " << c;
                ASSERT_TRUE(same(hc[c], rc[c], 8)) << n << " samples, channel " << c;
            }
        }
    }
}

TEST(Fir, DecimatorsAndInterpolatorsFollowTheirIndexing) {
    float h[40] = {};
    // All 36 taps differ, so an index that is off by one changes the sums. The four zeros behind
    // them are read by the factor-4 interpolator check below.
    for (int i = 0; i < 36; ++i) h[i] = float(i + 1);
    float x[200];
    for (int i = 0; i < 200; ++i) x[i] = float(i % 13) - 6.0f;
    float y[16];
    Fir_decim4(x, y, h, 16, 36);
    for (int m = 0; m < 16; ++m) {
        float s = 0;
        for (int i = 0; i < 36; ++i) s += h[i] * x[4 * m + i];
        ASSERT_FLOAT_EQ(y[m], s);
    }
    float yi[64];
    Fir_interp4(x, yi, h, 16, 36);
    for (int j = 0; j < 16; ++j) {
        float s = 0;
        // Phase 3 has nine real taps, 3 to 35; the tenth step reads h[39], one of the zeros. The
        // sum is multiplied by 4 to make up for the input supplying one sample in four.
        for (int i = 0; i < 10; ++i) s += x[j + i + 1] * h[4 * i + 3];
        ASSERT_FLOAT_EQ(yi[4 * j + 3], 4 * s);
    }
    float y3[48];
    Fir_interp3(x, y3, h, 16, 36);
    for (int j = 0; j < 16; ++j) {
        float s = 0;
        // Phase 1 of three uses taps 1, 4 and so on up to 34, and starts at x[j] itself.
        for (int i = 0; i < 12; ++i) s += x[j + i] * h[3 * i + 1];
        ASSERT_FLOAT_EQ(y3[3 * j], 3 * s);
    }
}

// The decimators compute several outputs side by side; every output must be its pairwise sum
// (pairs of taps added, then into the running sum), bit for bit, for any count and tap count.
TEST(Fir, DecimatorOutputsAreTheirPairwiseSums) {
    testing::Noise rnd(17);
    std::vector<float> x(600), h(48);
    for (float& v : x) v = rnd.next(1.0f);
    for (float& v : h) v = rnd.next(0.2f);
    for (const int D : {3, 4})
        for (const int n : {1, 4, 5, 16, 47, 48, 50})
            for (const int taps : {35, 36}) {
                std::vector<float> y(n + 1);
                (D == 3 ? Fir_decim3 : Fir_decim4)(x.data(), y.data(), h.data(), n, taps);
                for (int m = 0; m < n; ++m) {
                    float s = 0.0f;
                    // The step of two rounds an odd tap count up: with 35 taps the last pair still
                    // includes h[35], so the caller's array must have a valid value there. Adding
                    // the products one at a time would round differently and break the equality.
                    for (int i = 0; i < taps; i += 2) s += h[i] * x[D * m + i] + h[i + 1] * x[D * m + i + 1];
                    ASSERT_EQ(y[m], s) << "D " << D << " n " << n << " taps " << taps << " output " << m;
                }
            }
}

// The interpolators compute several inputs' outputs side by side; every output must be its
// phase's sum in tap order, scaled by the factor, bit for bit, for any count.
TEST(Fir, InterpolatorOutputsAreTheirPhaseSums) {
    testing::Noise rnd(19);
    std::vector<float> x(200), h(64);
    for (float& v : x) v = rnd.next(1.0f);
    for (float& v : h) v = rnd.next(0.2f);
    for (const int D : {3, 4})
        for (const int n : {1, 3, 4, 5, 16, 47, 48}) {
            // Taps per phase, rounded up to an even number: 12 for a factor of 3, and 10 instead
            // of 9 for a factor of 4. The latter reads h[36] to h[39], which are not zero in this
            // test, so they count in the result.
            const int ph = ((36 / D) + 1) & ~1;
            std::vector<float> y(static_cast<size_t>(D * n));
            (D == 3 ? Fir_interp3 : Fir_interp4)(x.data(), y.data(), h.data(), n, 36);
            // Output q of input j: the taps of phase order[q], over the input or the next one.
            const int order3[3] = {1, 0, 2}, order4[4] = {2, 1, 0, 3};
            for (int j = 0; j < n; ++j)
                for (int q = 0; q < D; ++q) {
                    const int phase = D == 3 ? order3[q] : order4[q];
                    // The last output of an input starts one sample later. With D = 4 and j = 0,
                    // output 3 uses x[1] to x[10] with taps 3, 7 and so on up to 39.
                    const int shift = q == D - 1 ? 1 : 0;
                    float s = 0.0f;
                    for (int i = 0; i < ph; ++i) s += x[j + i + shift] * h[D * i + phase];
                    ASSERT_EQ(y[D * j + q], static_cast<float>(D) * s) << "D " << D << " n " << n << " input " << j << " output " << q;
                }
        }
}

// The split smoothing gives the single chain's values bit for bit, whether the quarters meet
// soon (peaks), late or never (a falling spectrum under a slow decay), and with NaN bins.
TEST(PeakSmooth, IsTheSingleChainBitForBit) {
    testing::Noise rnd(5);
    // The lengths include fewer bins than there are quarters, and both even and uneven splits.
    for (const int n : {1, 3, 4, 5, 9, 516, 517}) {
        for (int shape = 0; shape < 4; ++shape) {
            std::vector<float> c(n), x(n), want(n), got(n, -1.0f);
            for (int k = 0; k < n; ++k) {
                // In shape 1 the first value, 1000, decays so slowly that it is still near 597
                // after 516 bins and outweighs the rest going forward, so a later quarter started
                // without it never catches up.
                c[k] = shape == 1 ? 0.999f : 0.5f + 0.45f * std::fabs(rnd.next(1.0f));
                x[k] = shape == 1 ? 1000.0f / static_cast<float>(k + 1) : std::fabs(rnd.next(1.0f)) * (k % 37 == 0 ? 50.0f : 1.0f);
                if (shape == 2 && k % 11 == 3) x[k] = std::nanf("");
                // Alternating signs of zero show whether the maximum picks the same operand in
                // both versions, which the byte comparison below can see.
                if (shape == 3) x[k] = k % 2 ? 0.0f : -0.0f;
            }
            for (const bool forward : {true, false}) {
                float f = 0.0f;
                for (int i = 0; i < n; ++i) {
                    const int k = forward ? i : n - 1 - i;
                    // The single chain: the running value decays by the bin's factor and is
                    // replaced where the input is larger. Each bin depends on the one before it,
                    // so the direction changes the result and both are tested.
                    want[k] = f = fmaxq(f * c[k], x[k]);
                }
                Dsp_peakSmooth(c.data(), x.data(), got.data(), n, forward);
                EXPECT_EQ(0, std::memcmp(want.data(), got.data(), sizeof(float) * static_cast<size_t>(n)))
                    << "n " << n << " shape " << shape << " forward " << forward;
            }
        }
    }
}

}  // namespace
}  // namespace aec
