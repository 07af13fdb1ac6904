/*
 * Checks the FFT classes and functions against a direct DFT computed in double precision. Seeded
 * random input goes through the reference and the transform under test, and the largest
 * difference, relative to the largest expected value, must stay within a bound. The typed tests
 * repeat this for float and double. Real spectra are compared in the packed layout, and inverses
 * are expected unscaled, so a round trip multiplies by the length. The remaining tests cover
 * hand-computed values, agreement between algorithms, copies, factorisation and refused sizes.
 */
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "feature_extractor/fft.h"
#include "reference.h"

namespace {

using reference::Complex;

// The primary template has no definition, so adding a sample type to the typed tests without
// giving it a bound fails to compile.
template <class T>
struct Precision;
template <>
struct Precision<float> {
    // Relative to the largest expected magnitude, not to each value: with a peak of 50, every
    // float output may be off by 5e-4.
    static constexpr double bound = 1e-5;
};
template <>
struct Precision<double> {
    static constexpr double bound = 1e-11;
};

// The references are computed from the unrounded doubles, so for float the measured error includes
// the rounding of the input done here.
template <class T>
std::vector<T> cast(const std::vector<double>& values) {
    return std::vector<T>(values.begin(), values.end());
}

// Interleaved complex values and the reference transform of the same points.
std::vector<double> interleave(const std::vector<Complex>& x) {
    std::vector<double> out;
    for (const Complex& c : x) {
        out.push_back(c.real());
        out.push_back(c.imag());
    }
    return out;
}

// Inverse of interleave. Writing the test as i + 1 < size avoids unsigned wrap-around on an empty
// vector and ignores an unpaired last value.
std::vector<Complex> points(const std::vector<double>& interleaved) {
    std::vector<Complex> out;
    for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2)
        out.emplace_back(interleaved[i], interleaved[i + 1]);
    return out;
}

template <class T>
class Transforms : public ::testing::Test {};
using SampleTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Transforms, SampleTypes);

TYPED_TEST(Transforms, SplitRadixComplexMatchesTheDirectDftBothWays) {
    using T = TypeParam;
    // Each complex point takes two values, hence 2n random numbers. The length also serves as the
    // seed, so a failure at one size can be reproduced.
    for (int n = 2; n <= 4096; n *= 2) {
        const auto input = reference::randomValues(2 * static_cast<std::size_t>(n), n);
        SplitRadixComplexFft<T> fft(n);
        // One fft object serves both directions and both layouts, so a call that disturbed its
        // state would show up in a later one. The data is cast afresh each time because transform
        // overwrites it.
        for (const bool forward : {true, false}) {
            const auto expected = interleave(reference::dft(points(input), forward));
            auto data = cast<T>(input);
            fft.transform(data.data(), forward);
            EXPECT_LE(reference::relativeError(data, expected), Precision<T>::bound)
                << n << (forward ? " forward" : " inverse");

            // The split layout gives the same numbers.
            std::vector<T> re, im;
            for (std::size_t i = 0; i < input.size(); i += 2) {
                re.push_back(static_cast<T>(input[i]));
                im.push_back(static_cast<T>(input[i + 1]));
            }
            fft.transformSplit(re.data(), im.data(), forward);
            std::vector<T> joined;
            for (std::size_t i = 0; i < re.size(); ++i) {
                joined.push_back(re[i]);
                joined.push_back(im[i]);
            }
            // Exact equality, not a tolerance: both layouts have to round identically, which
            // constrains the order of arithmetic in transform and transformSplit.
            EXPECT_EQ(joined, data) << n;
        }
    }
}

TYPED_TEST(Transforms, SplitRadixRealGivesThePackedSpectrumAndInverseTimesN) {
    using T = TypeParam;
    // Starts at 4 because n reals are handled as n/2 complex points, and a complex size of 1 is
    // refused.
    for (int n = 4; n <= 4096; n *= 2) {
        const auto signal = reference::randomValues(static_cast<std::size_t>(n), 7 * n);
        // For n = 4 the packed order is X0, X2, Re X1, Im X1. X0 and X2 are purely real for real
        // input, so four slots are enough.
        const auto spectrum = reference::packedSpectrum(signal);
        SplitRadixRealFft<T> fft(n);

        auto data = cast<T>(signal);
        std::vector<T> scratch;
        // The scratch vector starts empty, so the caller does not have to size it. The inverse
        // call below leaves the argument out.
        fft.transform(data.data(), true, &scratch);
        EXPECT_LE(reference::relativeError(data, spectrum), Precision<T>::bound) << n;

        // The inverse starts from the reference spectrum rather than from the forward output, so
        // matching mistakes in the two directions cannot cancel.
        auto back = cast<T>(spectrum);
        fft.transform(back.data(), false);
        std::vector<double> scaled(signal);
        // The inverse does not divide by n: with n = 4, a sample of 0.5 comes back as 2.
        for (double& v : scaled) v *= n;
        EXPECT_LE(reference::relativeError(back, scaled), Precision<T>::bound) << n;
    }
}

TYPED_TEST(Transforms, MixedRadixMatchesTheDirectDftBothWays) {
    using T = TypeParam;
    // Covers a small composite (6 = 2·3), primes (7), repeated small factors (400 = 2⁴·5²) and a
    // squared larger prime (961 = 31²). An odd number of points is fine here, as the vector still
    // holds 2n values.
    for (const int n : {6, 7, 200, 400, 961}) {
        const auto input = reference::randomValues(2 * static_cast<std::size_t>(n), 3 * n);
        for (const bool forward : {true, false}) {
            const auto expected = interleave(reference::dft(points(input), forward));
            auto data = cast<T>(input);
            mixedRadixFft<T>(data, forward, nullptr);
            EXPECT_LE(reference::relativeError(data, expected), Precision<T>::bound)
                << n << (forward ? " forward" : " inverse");
        }
    }
}

TYPED_TEST(Transforms, RealAnyLengthGivesThePackedSpectrumAndInverseTimesN) {
    using T = TypeParam;
    // The halves of 2, 6 and 14 are 1, 3 and 7, so odd half lengths are covered as well as a power
    // of two (512). At n = 2 the packed spectrum is just X0 and X1.
    for (const int n : {2, 6, 14, 400, 512, 1000}) {
        const auto signal = reference::randomValues(static_cast<std::size_t>(n), 11 * n);
        const auto spectrum = reference::packedSpectrum(signal);
        auto data = cast<T>(signal);
        realFftAnyLength(data, true);
        EXPECT_LE(reference::relativeError(data, spectrum), Precision<T>::bound) << n;

        auto back = cast<T>(spectrum);
        realFftAnyLength(back, false);
        std::vector<double> scaled(signal);
        for (double& v : scaled) v *= n;
        EXPECT_LE(reference::relativeError(back, scaled), Precision<T>::bound) << n;
    }
}

TEST(RealFft, HandValues) {
    SplitRadixRealFft<float> fft(4);
    std::vector<float> impulse{1, 0, 0, 0};
    fft.transform(impulse.data(), true);
    // A unit impulse has X[k] = 1 for every k, which packs as X0 = 1, X2 = 1, X1 = 1 + 0i.
    EXPECT_EQ(impulse, (std::vector<float>{1, 1, 1, 0}));

    for (const int n : {4, 8, 64}) {
        std::vector<float> constant(static_cast<std::size_t>(n), 0.25f);
        SplitRadixRealFft<float>(n).transform(constant.data(), true);
        // A constant signal puts its whole sum in X0: 64 values of 0.25 give 16. The other slots,
        // including the X(n/2) value in slot 1, must vanish.
        EXPECT_FLOAT_EQ(constant[0], 0.25f * n) << n;
        for (int i = 1; i < n; ++i) EXPECT_NEAR(constant[i], 0.0f, 1e-6f) << n << " at " << i;

        std::vector<float> any(static_cast<std::size_t>(n), 0.25f);
        realFftAnyLength(any, true);
        EXPECT_FLOAT_EQ(any[0], 0.25f * n) << n;
    }
}

TEST(RealFft, SplitAndMixedRadixAgreeOnPowersOfTwo) {
    for (int n = 4; n <= 4096; n *= 2) {
        const auto signal = cast<float>(reference::randomValues(static_cast<std::size_t>(n), n + 1));
        // Both transforms work in place, so each needs its own copy of the signal.
        auto split = signal, mixed = signal;
        SplitRadixRealFft<float>(n).transform(split.data(), true);
        realFftAnyLength(mixed, true);
        double peak = 0.0, error = 0.0;
        for (int i = 0; i < n; ++i) {
            peak = std::max(peak, std::abs(static_cast<double>(split[i])));
            error = std::max(error, std::abs(static_cast<double>(split[i]) - mixed[i]));
        }
        // The tolerance scales with the largest split-radix output, because rounding error grows
        // with the spectrum and small bins alone would be too strict a yardstick.
        EXPECT_LE(error, 1e-5 * peak) << n;
    }
}

TEST(RealFft, CopiesTransformAlike) {
    SplitRadixRealFft<float> original(256);
    const SplitRadixRealFft<float> copy(original);
    auto a = cast<float>(reference::randomValues(256, 5));
    auto b = a;
    original.transform(a.data(), true);
    // Calling through a const object requires transform to be a const member. The results must be
    // bit-for-bit equal, so a copy has to carry everything the transform depends on.
    copy.transform(b.data(), true, nullptr);
    EXPECT_EQ(a, b);
}

TEST(PrimeFactors, AscendingWithMultiplicity) {
    const std::vector<std::pair<int, std::vector<int>>> cases = {
        {1, {}}, {360, {2, 2, 2, 3, 3, 5}}, {961, {31, 31}}, {400, {2, 2, 2, 2, 5, 5}},
        {1009, {1009}}, {2 * 37 * 37, {2, 37, 37}}};
    for (const auto& [m, expected] : cases) {
        // The stale 99 shows that primeFactors replaces the contents instead of appending. For m =
        // 1 the result must therefore be empty.
        std::vector<int> factors{99};
        primeFactors(m, factors);
        EXPECT_EQ(factors, expected) << m;
    }
}

TEST(FftSizes, InvalidSizesAreRefusedWithTheirPointCount) {
    const std::string text = "SplitRadixComplexFft called with invalid number of points ";
    for (const int n : {0, 1, 3, 6, -4})
        EXPECT_EQ(errorText([n] { SplitRadixComplexFft<float> fft(n); }), text + std::to_string(n));
    // The real transform reports the size of its inner complex transform, half the number of
    // reals: 2 becomes 1 and 6 becomes 3.
    EXPECT_EQ(errorText([] { SplitRadixRealFft<float> fft(2); }), text + "1");
    EXPECT_EQ(errorText([] { SplitRadixRealFft<double> fft(6); }), text + "3");
}

TEST(FftSizes, OddLengthsAreRefusedByTheAnyLengthTransforms) {
    std::vector<float> seven(7, 1.0f);
    EXPECT_EQ(errorText([&] { realFftAnyLength(seven, true); }),
              "Error: realFftAnyLength called with an odd number of values (7)");
    EXPECT_EQ(errorText([&] { mixedRadixFft<float>(seven, true, nullptr); }),
              "Error: mixedRadixFft called with an odd number of values (7)");
    // A refusal must come before any value is changed.
    EXPECT_EQ(seven, std::vector<float>(7, 1.0f));
    // Zero is an even length, so empty input is accepted in both functions. An exception here
    // would fail the test.
    std::vector<float> empty;
    realFftAnyLength(empty, true);
    mixedRadixFft<float>(empty, false, nullptr);
}

}  // namespace
