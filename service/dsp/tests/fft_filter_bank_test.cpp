/*
 * Checks the FFT and the filter bank built on it against results worked out separately: a known
 * table, an impulse, a direct DFT in double precision, plain formulas for splitting and band sums,
 * and the input signal itself after a round trip. Fft owns the tables and the data buffer its
 * context works on, so a test fills data, runs a transform and reads the same buffer. Bank puts
 * windows, histories, overlaps and spectra around one such context. Analysis leaves its spectra
 * there and synthesis turns them back into samples, so the two run in that order for each frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "band_utils.h"
#include "soundry/dsp/fft.h"
#include "soundry/dsp/filter_bank.h"

namespace soundry::dsp {
namespace fft_filter_bank_test {

// An FFT context with its own buffers (assign to data by copying, never by moving, so the
// bound buffer stays in place).
struct Fft {
    // The buffers take the magnitude of n, so a negative size still gets full-length storage.
    // Binding comes before fft_init because the init fills the tables through the bound pointers.
    // Its return value is kept rather than asserted, so that a test can also expect a refusal.
    explicit Fft(std::int32_t n) : bitrev(std::abs(n)), twiddle(std::abs(n)), data(std::abs(n)) {
        fft_bind(ctx, bitrev.data(), twiddle.data(), data.data());
        result = fft_init(ctx, n);
    }
    std::vector<std::int32_t> bitrev;
    std::vector<cf32> twiddle;
    std::vector<cf32> data;
    fft_context ctx;
    int result;
};

// The same n and seed give the same signal again, so a failure can be repeated.
std::vector<cf32> random_signal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<cf32> x(n);
    for (cf32& v : x) v = {u(rng), u(rng)};
    return x;
}

TEST(Fft, BitReversalTableForEight) {
    Fft f(8);
    EXPECT_EQ(f.result, 0);
    // Entry i is i with its three bits reversed: 1 = 001 becomes 100 = 4, and 3 = 011 becomes 110
    // = 6.
    EXPECT_EQ(f.bitrev, (std::vector<std::int32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
    EXPECT_EQ(f.ctx.stages, 3);
}

TEST(Fft, ImpulseGivesAllOnes) {
    Fft f(16);
    // The size stays 16, so assign reuses the storage and the context's pointer to it stays valid.
    f.data.assign(16, {0, 0});
    f.data[0] = {1, 0};
    ASSERT_EQ(fft_forward(f.ctx), 0);
    for (const cf32& v : f.data) {
        EXPECT_FLOAT_EQ(v.re, 1.0f);
        EXPECT_FLOAT_EQ(v.im, 0.0f);
    }
}

// Relative RMS error of the transform against a direct double-precision DFT over the bins
// given (every bin when bins is empty).
double dft_error(std::size_t n, std::vector<std::size_t> bins) {
    Fft f(static_cast<std::int32_t>(n));
    const std::vector<cf32> x = random_signal(n, static_cast<unsigned>(n));
    f.data = x;
    fft_forward(f.ctx);
    if (bins.empty()) {
        for (std::size_t k = 0; k < n; ++k) bins.push_back(k);
    }
    double err = 0.0;
    double ref = 0.0;
    for (std::size_t k : bins) {
        std::complex<double> sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            // The phase repeats every n steps, so k * t is reduced modulo n first; this keeps the
            // angle within one turn and its rounding small. For n = 8, k = 3, t = 5, 15 % 8 = 7
            // gives -2 pi 7/8.
            const double phase =
                -2.0 * M_PI * static_cast<double>((k * t) % n) / static_cast<double>(n);
            sum += std::complex<double>(x[t].re, x[t].im) * std::polar(1.0, phase);
        }
        err += std::norm(sum - std::complex<double>(f.data[k].re, f.data[k].im));
        ref += std::norm(sum);
    }
    return std::sqrt(err / ref);
}

TEST(Fft, ForwardMatchesDirectDft) {
    for (std::size_t n = 8; n <= 1024; n *= 2) EXPECT_LE(dft_error(n, {}), 1e-5) << n;
    std::vector<std::size_t> bins;
    // The direct DFT costs n terms per bin, about 1.07e9 for all bins of this size, so only 66 are
    // compared: 65 at steps of 509, plus the last. The odd step makes the chosen bins alternate
    // between even and odd.
    for (std::size_t k = 0; k < 32768; k += 509) bins.push_back(k);
    bins.push_back(32767);
    EXPECT_LE(dft_error(32768, bins), 1e-5);
}

TEST(Fft, InverseOfForwardIsNTimesInput) {
    for (std::int32_t n : {8, 512, 1024}) {
        Fft f(n);
        const std::vector<cf32> x = random_signal(static_cast<std::size_t>(n), 7);
        f.data = x;
        fft_forward(f.ctx);
        fft_inverse(f.ctx);
        for (std::size_t t = 0; t < x.size(); ++t) {
            // Neither direction divides by n. With n = 1024 an input of 0.5 comes back as about
            // 512, and the tolerance of 0.1024 is 1e-4 on the input's scale.
            EXPECT_NEAR(f.data[t].re, n * x[t].re, 1e-4 * n);
            EXPECT_NEAR(f.data[t].im, n * x[t].im, 1e-4 * n);
        }
    }
}

TEST(Fft, NegativeSizeActsAsPositive) {
    Fft neg(-1024);
    Fft pos(1024);
    ASSERT_EQ(neg.result, 0);
    EXPECT_EQ(neg.ctx.n, 1024u);
    const std::vector<cf32> x = random_signal(1024, 3);
    std::copy(x.begin(), x.end(), neg.data.begin());
    std::copy(x.begin(), x.end(), pos.data.begin());
    fft_forward(neg.ctx);
    fft_forward(pos.ctx);
    // Exact equality is meant here: both contexts hold the same size and input, so no rounding
    // difference is allowed.
    for (std::size_t k = 0; k < 1024; ++k) EXPECT_EQ(neg.data[k].re, pos.data[k].re);
}

TEST(Fft, SizeThatIsNoPowerOfTwoIsRefused) {
    Fft f(1000);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.ctx.n, 0u);
    // After a refused init the context's size is 0. Both transforms must then return 1 and leave
    // this fill as it is, which the last check samples at index 5.
    f.data.assign(1000, {1.0f, 2.0f});
    EXPECT_EQ(fft_forward(f.ctx), 1);
    EXPECT_EQ(fft_inverse(f.ctx), 1);
    EXPECT_EQ(f.data[5].re, 1.0f);
}

// Analysis and synthesis with one FFT context, as the chains run them.
struct Bank {
    // An analysis window of N samples joins M new ones to N - M kept ones, hence the history
    // length: 1024 - 192 = 832. M and N must be in arec before make_analysis_window, which gets
    // nothing else. The output bins run from 0 to N/2 - 1, which is what the spectra have room
    // for.
    Bank(int M, int N)
        : fft(N),
          hist_a(N - M),
          hist_b(N - M),
          overlap_a(M),
          overlap_b(M),
          spec_a(N / 2),
          spec_b(N / 2) {
        arec.M = M;
        arec.N = N;
        arec.fnum_base_out = 0;
        arec.fnum_out = N / 2;
        make_analysis_window(arec);
        make_synthesis_window(srec, M, N);
    }
    Fft fft;
    AnalysisRecord arec{};
    SynthesisRecord srec{};
    std::vector<float> hist_a, hist_b, overlap_a, overlap_b;
    std::vector<cf32> spec_a, spec_b;
};

TEST(FilterBank, SineIsReproducedDelayedByM) {
    const int M = 192;
    const int N = 1024;
    for (bool two : {false, true}) {
        SCOPED_TRACE(two ? "two signals" : "one signal");
        Bank bank(M, N);
        std::vector<float> in_a(M), in_b(M), out_a(M), out_b(M);
        Analysis an;
        Synthesis syn;
        // A null second input goes together with a null second spectrum and history; these nulls
        // are what selects the one-signal form.
        analysis_bind(an, &bank.arec, &bank.fft.ctx, in_a.data(), two ? in_b.data() : nullptr,
                      bank.spec_a.data(), two ? bank.spec_b.data() : nullptr, bank.hist_a.data(),
                      two ? bank.hist_b.data() : nullptr);
        synthesis_bind(syn, &bank.srec, &bank.fft.ctx, bank.spec_a.data(),
                       two ? bank.spec_b.data() : nullptr, out_a.data(),
                       two ? out_b.data() : nullptr, bank.overlap_a.data(),
                       two ? bank.overlap_b.data() : nullptr);
        analysis_clear(an);
        synthesis_clear(syn);
        auto sine = [](long t, double f) {
            return t < 0 ? 0.0 : std::sin(2 * M_PI * f * t / 48000.0);
        };
        double worst = 0.0;
        for (int frame = 0; frame < 20; ++frame) {
            for (int t = 0; t < M; ++t) {
                in_a[t] = static_cast<float>(sine(frame * M + t, 1000.0));
                in_b[t] = static_cast<float>(0.5 * sine(frame * M + t, 1500.0));
            }
            analysis_run(an);
            synthesis_run(syn);
            // The window of frame 5, which still reaches frame 6 through the overlap, starts at
            // sample 6 * 192 - 1024 = 128. From frame 6 on, the compared output therefore no
            // longer depends on the silence before sample 0.
            if (frame < 6) continue;
            for (int t = 0; t < M; ++t) {
                // The output lags by one frame: frame 6, t = 0 is compared with input sample 1152
                // - 192 = 960.
                const long at = frame * M + t - M;
                worst = std::max(worst, std::fabs(out_a[t] - sine(at, 1000.0)));
                if (two) worst = std::max(worst, std::fabs(out_b[t] - 0.5 * sine(at, 1500.0)));
            }
        }
        // The two-signal analysis hands on the DC bin with single weight, so the window's DC
        // leakage is reproduced only half: a slightly looser bound there.
        EXPECT_LE(worst, two ? 1e-4 : 1e-5);
    }
}

TEST(FilterBank, TwoEqualSignalsGiveEqualSpectra) {
    Bank bank(64, 128);
    std::vector<float> in(64);
    for (int t = 0; t < 64; ++t) in[t] = std::sin(0.3f * t) + 0.1f * t;
    Analysis an;
    analysis_bind(an, &bank.arec, &bank.fft.ctx, in.data(), in.data(), bank.spec_a.data(),
                  bank.spec_b.data(), bank.hist_a.data(), bank.hist_b.data());
    analysis_clear(an);
    analysis_run(an);
    // The first run still has 64 cleared history samples in its window of 128; the second has
    // input in both halves.
    analysis_run(an);
    for (int k = 0; k < 64; ++k) {
        EXPECT_NEAR(bank.spec_a[k].re, bank.spec_b[k].re, 1e-5);
        EXPECT_NEAR(bank.spec_a[k].im, bank.spec_b[k].im, 1e-5);
    }
}

// The two-signal split gives the plain formulas' bits, whatever the count and halving, on
// both sides of the vector loop's end.
TEST(FilterBank, SplitOfTwoRealSignalsMatchesTheFormulas) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<cf32> z(512);
    for (cf32& v : z) v = {u(rng), u(rng)};
    // With 257 the last bin is 256, which is its own mirror, since 512 - 256 = 256.
    for (int c : {1, 2, 4, 5, 8, 9, 200, 256, 257}) {
        for (bool halve : {false, true}) {
            SCOPED_TRACE(c * 2 + halve);
            std::vector<cf32> x1(c), x2(c);
            split_two_real(c, 512, z.data(), x1.data(), x2.data(), halve);
            const float h = halve ? 0.5f : 1.0f;
            // Bin 0 has no separate mirror and keeps single weight whether halve is set or not.
            EXPECT_EQ(x1[0].re, z[0].re);
            EXPECT_EQ(x2[0].re, z[0].im);
            // z holds X1 + i X2 of two real signals, and conjugate symmetry separates them. With p
            // = (1, 2), q = (3, 4) and h = 0.5, x1 is (2, -1) and x2 is (3, 1); x1 + i x2 gives p
            // again.
            for (int k = 1; k < c; ++k) {
                const cf32 p = z[k], q = z[512 - k];
                ASSERT_EQ(x1[k].re, h * (p.re + q.re)) << k;
                ASSERT_EQ(x1[k].im, h * (p.im - q.im)) << k;
                ASSERT_EQ(x2[k].re, h * (p.im + q.im)) << k;
                ASSERT_EQ(x2[k].im, h * (q.re - p.re)) << k;
            }
        }
    }
}

TEST(FilterBank, BandPower) {
    BandTable table{};
    table.nbin = 3;
    const std::uint16_t edges[] = {0, 1, 3, 3};
    std::copy(std::begin(edges), std::end(edges), table.f);
    band_table_finish(table);
    EXPECT_TRUE(std::isinf(table.inv_width[2]));
    // Leaves the empty third band, whose inverse width is infinite, out of the sums below.
    table.nbin = 2;
    const cf32 spectrum[] = {{1, -1}, {2, 0}, {0, -4}};
    float out[2];
    band_power(table, spectrum, out);
    EXPECT_FLOAT_EQ(out[0], 2.0f);
    // Band 1 covers bins 1 and 2: (2 + 0 + 0 + 4) / 2 = 3. The power is a mean of |re| + |im|, not
    // of squares.
    EXPECT_FLOAT_EQ(out[1], 3.0f);
}

// Each band's bins are added from 1e-10, whatever the band widths around it: the sum differs
// from the exact one only by float rounding, and the two-spectrum form sums as the one-spectrum.
TEST(FilterBank, BandPowerSumsEachBandUpToRounding) {
    // The widths run from 4 to 256 and include 15, 34, 35 and 125, which are no multiples of four.
    const std::uint16_t edges[] = {0, 4, 8, 12, 16, 24, 32, 47, 62, 96, 131, 256, 512};
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 3.0f);
    std::vector<cf32> spectrum(512);
    for (cf32& v : spectrum) v = {g(rng), g(rng)};
    for (int nbin : {12, 11, 3, 1}) {
        SCOPED_TRACE(nbin);
        BandTable table{};
        table.nbin = static_cast<std::uint16_t>(nbin);
        std::copy(edges, edges + nbin + 1, table.f);
        band_table_finish(table);
        std::vector<float> out(nbin), out_a(nbin), out_b(nbin);
        band_power(table, spectrum.data(), out.data());
        // The two-spectrum form: the spectrum and its reversal.
        std::vector<cf32> reversed(spectrum.rbegin(), spectrum.rend());
        band_power_two(table, spectrum.data(), reversed.data(), out_a.data(), out_b.data());
        for (int b = 0; b < nbin; ++b) {
            double sum = 1e-10, sum_b = 1e-10;
            for (int k = edges[b]; k < edges[b + 1]; ++k) {
                sum += std::fabs(spectrum[k].re) + std::fabs(spectrum[k].im);
                sum_b += std::fabs(reversed[k].re) + std::fabs(reversed[k].im);
            }
            const double want = sum * table.inv_width[b], want_b = sum_b * table.inv_width[b];
            EXPECT_NEAR(out[b], want, 1e-6 * want) << b;
            EXPECT_EQ(out_a[b], out[b]) << b;
            EXPECT_NEAR(out_b[b], want_b, 1e-6 * want_b) << b;
        }
    }
}

// Magnitude sums of every length up to a few blocks of 32, at odd offsets: within float rounding
// of the exact sum, and the same bits whichever instruction set adds them.
TEST(BandUtils, MagnitudeSumIsExactUpToRoundingOnEveryInstructionSet) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 2.0f);
    std::vector<float> x(200);
    for (float& v : x) v = g(rng);
    for (int offset : {0, 1, 3}) {
        // For n = 0 the tolerance is 0 as well, so an empty sum must be exactly 0. The furthest
        // read ends at 3 + 130 = 133, inside the 200 values.
        for (int n = 0; n <= 130; ++n) {
            const float* p = x.data() + offset;
            double exact = 0.0;
            for (int i = 0; i < n; ++i) exact += std::fabs(p[i]);
            const float sse2 = magnitude_sum(p, n, FftIsa::sse2);
            EXPECT_NEAR(sse2, exact, 1e-6 * exact) << n;
            EXPECT_EQ(magnitude_sum(p, n, FftIsa::avx2), sse2) << n;
            EXPECT_EQ(magnitude_sum(p, n), sse2) << n;
        }
    }
}

}  // namespace fft_filter_bank_test
}  // namespace soundry::dsp
