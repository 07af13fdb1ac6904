// The canceller's transforms against the scalar reference they replaced, on random blocks: the
// vector stages do the scalar stage's arithmetic term for term, so the results are the same
// values (and at the least within rounding: error energy at most 1e-5 of the block's energy).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dsp.h"
#include "reference_fft.h"

namespace aec {
namespace {

std::vector<float> randomBlock(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = u(rng);
    return x;
}

// Error energy over reference energy, summed in double so that small float differences are not
// rounded away. An all-zero reference has no energy to divide by, so the error energy itself is
// returned.
double relativeError(const float* got, const float* want, int n) {
    double err = 0.0, energy = 0.0;
    for (int i = 0; i < n; ++i) {
        err += (static_cast<double>(got[i]) - want[i]) * (static_cast<double>(got[i]) - want[i]);
        energy += static_cast<double>(want[i]) * want[i];
    }
    return energy > 0.0 ? err / energy : err;
}

// Compares by value, so +0 and -0 count as equal, while a NaN counts as a difference even against
// another NaN.
int differing(const float* got, const float* want, int n) {
    int d = 0;
    for (int i = 0; i < n; ++i) d += got[i] != want[i];
    return d;
}

TEST(FftAgainstReference, ComplexTransforms) {
    for (int n : {128, 256, 512}) {
        for (bool inverse : {false, true}) {
            // 256 is a power of four (4^4); 128 and 512 are not, so they are passed radix 2.
            const int radix = n == 256 ? 4 : 2;
            // n complex values take 2n floats. The reference works on its own copy, so neither
            // transform can disturb the other's input.
            std::vector<float> x = randomBlock(2 * n, n + inverse), xr = x;
            std::vector<float> y(2 * n), yr(2 * n);
            if (inverse)
                Dsp_cifft(n, x.data(), Dsp_twiddle(n), y.data(), Dsp_brevTable(), radix, 0, n);
            else
                Dsp_cfft(n, x.data(), Dsp_twiddle(n), y.data(), Dsp_brevTable(), radix, 0, n);
            reference::cfft(n, xr.data(), yr.data(), inverse);
            EXPECT_LE(relativeError(y.data(), yr.data(), 2 * n), 1e-5) << n << " " << inverse;
            EXPECT_EQ(differing(y.data(), yr.data(), 2 * n), 0) << n << " " << inverse;
        }
    }
}

TEST(FftAgainstReference, RealTransforms) {
    for (int N : {256, 512, 1024}) {
        std::vector<float> x = randomBlock(N, 3 * N), xr = x;
        // N real samples give N / 2 + 1 complex bins, so N + 2 floats are compared: 258 for N =
        // 256.
        std::vector<float> X(N + 8), Xr(N + 8), work(N + 2), workr(N + 2);
        Dsp_rfft(x.data(), X.data(), N, work.data());
        reference::rfft(xr.data(), Xr.data(), N, workr.data());
        EXPECT_LE(relativeError(X.data(), Xr.data(), N + 2), 1e-5) << N;
        EXPECT_EQ(differing(X.data(), Xr.data(), N + 2), 0) << N;

        std::vector<float> p = randomBlock(N, 5 * N), P(N / 2 + 4), Pr(N / 2 + 4);
        std::vector<float> pr = p;
        Dsp_rfft_pow(p.data(), P.data(), N, work.data());
        reference::rfft(pr.data(), Xr.data(), N, workr.data());
        // The expected power is re^2 + im^2 up to and including bin N / 2: for N = 256 the last
        // step reads Xr[256] and Xr[257].
        for (int k = 0; k <= N / 2; ++k) Pr[k] = Xr[2 * k] * Xr[2 * k] + Xr[2 * k + 1] * Xr[2 * k + 1];
        EXPECT_LE(relativeError(P.data(), Pr.data(), N / 2 + 1), 1e-5) << N;
        EXPECT_EQ(differing(P.data(), Pr.data(), N / 2 + 1), 0) << N;

        // Random throughout, so the imaginary parts of bins 0 and N / 2, zero for a real signal,
        // are filled too and must be handled alike.
        const std::vector<float> spec = randomBlock(N + 2, 7 * N);
        std::vector<float> t(N), tr(N);
        Dsp_rifft(spec.data(), t.data(), N, work.data());
        reference::rifft(spec.data(), tr.data(), N, workr.data());
        EXPECT_LE(relativeError(t.data(), tr.data(), N), 1e-5) << N;
        EXPECT_EQ(differing(t.data(), tr.data(), N), 0) << N;
    }
}

}  // namespace
}  // namespace aec
