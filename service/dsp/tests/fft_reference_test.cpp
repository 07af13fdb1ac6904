// The vector transforms and the filter bank against the scalar radix-2 reference, on random
// frames: each result may differ from the reference only by rounding (error energy at most 1e-5
// of the frame's energy; in practice far below).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "reference_fft.h"
#include "soundry/dsp/fft.h"
#include "soundry/dsp/filter_bank.h"

namespace soundry::dsp {
namespace fft_reference_test {

// A context with its own tables and data buffer, for positive sizes only, as n is used directly as
// the buffer length. The tests build one for the product's transform and another for the
// reference, because both work in place and would overwrite a shared input. Inputs are copied into
// data element by element, which keeps the bound buffer where it is.
struct Fft {
    explicit Fft(std::int32_t n) : bitrev(n), twiddle(n), data(n) {
        fft_bind(ctx, bitrev.data(), twiddle.data(), data.data());
        fft_init(ctx, n);
    }
    std::vector<std::int32_t> bitrev;
    std::vector<cf32> twiddle;
    std::vector<cf32> data;
    fft_context ctx;
};

// With real set, the imaginary parts are 0 and draw no random number, so a real and a complex
// frame of the same seed do not share their real parts beyond the first value.
std::vector<cf32> random_frame(std::size_t n, unsigned seed, bool real) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<cf32> x(n);
    for (cf32& v : x) v = {u(rng), real ? 0.0f : u(rng)};
    return x;
}

// Error energy of got against want over the first count values, over want's energy.
double relative_error(const cf32* got, const cf32* want, std::size_t count) {
    double err = 0.0;
    double energy = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        // One operand is widened to double before the subtraction, so that the small difference of
        // two close floats is not rounded to float.
        const double dr = static_cast<double>(got[k].re) - want[k].re;
        const double di = static_cast<double>(got[k].im) - want[k].im;
        err += dr * dr + di * di;
        energy += static_cast<double>(want[k].re) * want[k].re +
                  static_cast<double>(want[k].im) * want[k].im;
    }
    // A wanted signal of zero energy would make this a division by zero; the plain error energy is
    // returned then, and it is 0 only if got is zero too.
    return energy > 0.0 ? err / energy : err;
}

// The same measure for real samples. The length comes from want, so got must hold at least as many
// values.
double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
    double err = 0.0;
    double energy = 0.0;
    for (std::size_t t = 0; t < want.size(); ++t) {
        err += (static_cast<double>(got[t]) - want[t]) * (static_cast<double>(got[t]) - want[t]);
        energy += static_cast<double>(want[t]) * want[t];
    }
    return energy > 0.0 ? err / energy : err;
}

// A ratio of energies, so its root is the amplitude error: 1e-5 allows about 0.3 %, while the
// 1e-11 used for the bare transforms allows about 3e-6.
constexpr double kRounding = 1e-5;

// Lists the instruction sets this processor can run. The tests pass them explicitly to the
// transforms, so one that is not supported has to be left out here.
std::vector<FftIsa> isas() {
    std::vector<FftIsa> v;
    for (FftIsa isa : {FftIsa::scalar, FftIsa::sse2, FftIsa::avx2})
        if (fft_isa_supported(isa)) v.push_back(isa);
    return v;
}

TEST(FftAgainstReference, ComplexTransformsOfEverySizeOnEveryInstructionSet) {
    for (FftIsa isa : isas()) {
        for (std::int32_t n = 2; n <= 32768; n *= 2) {
            for (bool inverse : {false, true}) {
                Fft ours(n);
                Fft ref(n);
                const std::vector<cf32> x =
                    random_frame(static_cast<std::size_t>(n), n + inverse, false);
                std::copy(x.begin(), x.end(), ours.data.begin());
                std::copy(x.begin(), x.end(), ref.data.begin());
                if (inverse) {
                    fft_inverse(ours.ctx, isa);
                    reference::fft_inverse(ref.ctx);
                } else {
                    fft_forward(ours.ctx, isa);
                    reference::fft_forward(ref.ctx);
                }
                const double e =
                    relative_error(ours.data.data(), ref.data.data(), ours.data.size());
                EXPECT_LE(e, kRounding)
                    << "isa " << static_cast<int>(isa) << " n " << n << " inverse " << inverse;
                // The tighter of the two limits and the one that decides; the looser one above
                // fails as well only when the error is far beyond rounding.
                EXPECT_LE(e, 1e-11)
                    << "isa " << static_cast<int>(isa) << " n " << n;  // rounding only
            }
        }
    }
}

// The SSE2 form computes the scalar form's sums where the stage count is even (with an odd one,
// the vector forms take their radix-2 pass last) and the plain AVX2 form computes the SSE2
// form's (the last pass storing at the bit-reversed places, four groups a register); the AVX2
// form with fused multiply-adds, where the processor has them, differs from the SSE2 form only
// by rounding.
TEST(FftAgainstReference, InstructionSetsAgreeUpToFusedRounding) {
    // Returns the first index whose bits differ, or -1 if none does. Comparing bytes is stricter
    // than comparing floats: 0.0 and -0.0 count as different.
    const auto first_difference = [](const Fft& a, const Fft& b, std::int32_t count) {
        for (std::int32_t k = 0; k < count; ++k)
            if (std::memcmp(&a.data[k], &b.data[k], sizeof(cf32)) != 0) return k;
        return -1;
    };
    const bool fused = __builtin_cpu_supports("fma");
    // The order matters: below, form < 2 means a complex transform, form 2 the real forward and
    // form 3 the real inverse.
    int (*const run[4])(const fft_context&, FftIsa) = {fft_forward, fft_inverse, fft_real_forward,
                                                       fft_real_inverse};
    const std::vector<FftIsa> all = isas();
    for (std::int32_t n = 4, stages = 2; n <= 4096; n *= 2, ++stages) {
        for (int form = 0; form < 4; ++form) {
            // The real forms run a transform of n / 2 points.
            const bool even = (form < 2 ? stages : stages - 1) % 2 == 0;
            const std::vector<cf32> x =
                random_frame(static_cast<std::size_t>(n), 7 * n + form, false);
            Fft sse2(n);
            std::copy(x.begin(), x.end(), sse2.data.begin());
            run[form](sse2.ctx, FftIsa::sse2);
            // Only the values that a form defines are compared: n for the complex ones, bins 0 to
            // n/2 for the real forward, and n/2 pairs of samples for the real inverse. For n = 16
            // that is 16, 16, 9 and 8.
            const std::int32_t count = form < 2 ? n : n / 2 + (form == 2);
            for (FftIsa isa : all) {
                if (isa == FftIsa::sse2 || (isa == FftIsa::scalar && !even)) continue;
                Fft other(n);
                std::copy(x.begin(), x.end(), other.data.begin());
                run[form](other.ctx, isa);
                // A fused multiply-add rounds once where a separate product and sum round twice,
                // so equal bits cannot be demanded here and an error bound takes their place.
                if (isa == FftIsa::avx2 && fused) {
                    EXPECT_LE(relative_error(other.data.data(), sse2.data.data(),
                                             static_cast<std::size_t>(count)),
                              1e-11)
                        << "n " << n << " form " << form;
                } else {
                    EXPECT_EQ(first_difference(other, sse2, count), -1)
                        << "isa " << static_cast<int>(isa) << " n " << n << " form " << form;
                }
            }
        }
    }
}

// The forms that leave the result in another buffer give the in-place forms' bits.
TEST(FftAgainstReference, TransformsIntoAnotherBufferMatchInPlace) {
    // Entry i of both tables must be the same direction, since form indexes the two together.
    int (*const in_place[2])(const fft_context&, FftIsa) = {fft_forward, fft_inverse};
    int (*const into[2])(const fft_context&, cf32*, FftIsa) = {fft_forward_to, fft_inverse_to};
    for (FftIsa isa : isas()) {
        for (std::int32_t n = 4; n <= 4096; n *= 2) {
            for (int form = 0; form < 2; ++form) {
                const std::vector<cf32> x =
                    random_frame(static_cast<std::size_t>(n), 5 * n + form, false);
                Fft a(n), b(n);
                std::copy(x.begin(), x.end(), a.data.begin());
                std::copy(x.begin(), x.end(), b.data.begin());
                std::vector<cf32> out(static_cast<std::size_t>(n));
                ASSERT_EQ(in_place[form](a.ctx, isa), 0);
                ASSERT_EQ(into[form](b.ctx, out.data(), isa), 0);
                // Compares bytes, so even a difference in the last bit fails. The two contexts
                // start from equal copies of x; only a's bound buffer and the separate out are
                // read afterwards.
                EXPECT_EQ(std::memcmp(a.data.data(), out.data(), sizeof(cf32) * n), 0)
                    << "isa " << static_cast<int>(isa) << " n " << n << " form " << form;
            }
        }
    }
}

TEST(FftAgainstReference, RealForwardGivesTheComplexTransformsLowerHalf) {
    for (FftIsa isa : isas()) {
        for (std::int32_t n = 4; n <= 32768; n *= 2) {
            Fft ours(n);
            Fft ref(n);
            const std::vector<cf32> x = random_frame(static_cast<std::size_t>(n), 3 * n, true);
            std::copy(x.begin(), x.end(), ref.data.begin());
            // Packs n real samples into n/2 complex values, even ones in re and odd ones in im.
            // For n = 8, data[0] is {x0, x1} and data[3] is {x6, x7}.
            for (std::int32_t m = 0; m < n / 2; ++m) ours.data[m] = {x[2 * m].re, x[2 * m + 1].re};
            ASSERT_EQ(fft_real_forward(ours.ctx, isa), 0);
            reference::fft_forward(ref.ctx);
            // Bins 0 to n/2 are enough: for real input the upper bins are the conjugates of the
            // lower ones.
            EXPECT_LE(relative_error(ours.data.data(), ref.data.data(), n / 2 + 1), 1e-11)
                << "isa " << static_cast<int>(isa) << " n " << n;
        }
    }
}

TEST(FftAgainstReference, RealInverseGivesTheRealPartOfTheComplexInverse) {
    for (FftIsa isa : isas()) {
        for (std::int32_t n = 4; n <= 32768; n *= 2) {
            Fft ours(n);
            Fft ref(n);
            // A spectrum whose bins 0 and n/2 carry imaginary parts: they must not count.
            const std::vector<cf32> X = random_frame(static_cast<std::size_t>(n), 5 * n, false);
            // The real inverse gets bins 0 to n/2 only, with the imaginary parts of the two end
            // bins left in.
            for (std::int32_t k = 0; k <= n / 2; ++k) ours.data[k] = X[k];
            ref.data[0] = {X[0].re, 0.0f};
            ref.data[n / 2] = {X[n / 2].re, 0.0f};
            // Completes the reference's spectrum with conjugate mirrors, so that its inverse is
            // real but for rounding. For n = 8, bins 7, 6 and 5 mirror 1, 2 and 3. Bins 0 and 4
            // are their own mirrors and must be real, which is why their imaginary parts were set
            // to 0 above.
            for (std::int32_t k = 1; k < n / 2; ++k) {
                ref.data[k] = X[k];
                ref.data[n - k] = {X[k].re, -X[k].im};
            }
            ASSERT_EQ(fft_real_inverse(ours.ctx, isa), 0);
            reference::fft_inverse(ref.ctx);
            std::vector<float> got(n), want(n);
            for (std::int32_t t = 0; t < n; ++t) {
                // Undoes the packing of the real inverse: sample t lies in value t / 2, even ones
                // in re and odd ones in im, so sample 5 is data[2].im.
                got[t] = t & 1 ? ours.data[t / 2].im : ours.data[t / 2].re;
                want[t] = ref.data[t].re;
            }
            EXPECT_LE(relative_error(got, want), 1e-11)
                << "isa " << static_cast<int>(isa) << " n " << n;
        }
    }
}

TEST(FftAgainstReference, RealTransformsRefuseTooSmallSizes) {
    // A real transform of n points runs a complex one of n/2, which would be a single point here.
    // The smallest size that the tests above accept is 4.
    Fft f(2);
    EXPECT_EQ(fft_real_forward(f.ctx), 1);
    EXPECT_EQ(fft_real_inverse(f.ctx), 1);
}

// One filter bank as the chains run it (M = 192, N = 1024), through the product's code and
// through the reference, with one or two signals and with the output bins the chains use.
struct Bank {
    Bank(int M, int N, int base, int count, bool two)
        : fft(N),
          hist_a(N - M),
          hist_b(N - M),
          overlap_a(M),
          overlap_b(M),
          spec_a(N / 2),
          spec_b(N / 2),
          out_a(M),
          out_b(M) {
        arec.M = M;
        arec.N = N;
        arec.fnum_base_out = base;
        arec.fnum_out = count;
        make_analysis_window(arec);
        make_synthesis_window(srec, M, N);
        // The inputs are bound as null and must be set in ana before the first run. The second
        // spectrum, history, output and overlap are null for one signal, although their buffers
        // exist in either case. Clearing follows the binding, since the clear calls get nothing
        // but the bound objects.
        analysis_bind(ana, &arec, &fft.ctx, nullptr, nullptr, spec_a.data(),
                      two ? spec_b.data() : nullptr, hist_a.data(), two ? hist_b.data() : nullptr);
        synthesis_bind(syn, &srec, &fft.ctx, spec_a.data(), two ? spec_b.data() : nullptr,
                       out_a.data(), two ? out_b.data() : nullptr, overlap_a.data(),
                       two ? overlap_b.data() : nullptr);
        analysis_clear(ana);
        synthesis_clear(syn);
    }
    Fft fft;
    AnalysisRecord arec{};
    SynthesisRecord srec{};
    std::vector<float> hist_a, hist_b, overlap_a, overlap_b;
    std::vector<cf32> spec_a, spec_b;
    std::vector<float> out_a, out_b;
    // The bound objects point at the records, the context and the buffers of this same Bank, so a
    // copied Bank would go on working on the original's.
    Analysis ana;
    Synthesis syn;
};

TEST(FilterBankAgainstReference, FramesAndSpectraDifferOnlyByRounding) {
    constexpr int M = 192, N = 1024;
    struct Case {
        bool two;
        int base, count;
    };
    for (const Case c :
         {Case{false, 0, N / 2}, Case{true, 0, N / 2}, Case{false, 3, 200}, Case{true, 1, 300}}) {
        // Each bank has its own history, overlap and spectra. The two chains therefore run side by
        // side without mixing, and a deviation carried from frame to frame shows up in the later
        // comparisons.
        Bank ours(M, N, c.base, c.count, c.two);
        Bank ref(M, N, c.base, c.count, c.two);
        // Seeded anew for each case, and in_b is drawn even when it is not used, so the four cases
        // see the same input samples.
        std::mt19937 rng(17);
        std::normal_distribution<float> g(0.0f, 0.1f);
        std::vector<float> in_a(M), in_b(M);
        for (int frame = 0; frame < 12; ++frame) {
            for (int t = 0; t < M; ++t) {
                in_a[t] = g(rng);
                in_b[t] = g(rng);
            }
            for (Bank* b : {&ours, &ref}) {
                b->ana.in_a = in_a.data();
                // Must be null exactly when the second spectrum and history were bound as null.
                b->ana.in_b = c.two ? in_b.data() : nullptr;
            }
            analysis_run(ours.ana);
            reference::analysis_run(ref.ana);
            // Looks at the first count entries, whatever the base: 200 of the 512 in the third
            // case. The entries after them are not compared.
            EXPECT_LE(relative_error(ours.spec_a.data(), ref.spec_a.data(), c.count), kRounding);
            if (c.two) {
                EXPECT_LE(relative_error(ours.spec_b.data(), ref.spec_b.data(), c.count),
                          kRounding);
            }
            // Each synthesis reads the spectra that its own bank's analysis has just written, so
            // the output error contains that of both steps.
            synthesis_run(ours.syn);
            reference::synthesis_run(ref.syn);
            if (frame == 0) continue;  // the first frame's output is the zero overlap
            EXPECT_LE(relative_error(ours.out_a, ref.out_a), kRounding) << frame;
            if (c.two) {
                EXPECT_LE(relative_error(ours.out_b, ref.out_b), kRounding) << frame;
            }
        }
    }
}

}  // namespace fft_reference_test
}  // namespace soundry::dsp
