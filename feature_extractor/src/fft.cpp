/*
 * Transforms complex and real sequences in place by two routes: split radix for power-of-two
 * sizes, with tables built once in the constructor, and mixed radix for general lengths, with the
 * length factored on each call. Both real transforms treat N reals as N/2 complex points and share
 * realPostProcess, which runs after the complex transform going forward and before it going back.
 * A real spectrum is packed into N values, DC in slot 0 and Nyquist in slot 1. No direction
 * divides by the length, so forward followed by inverse returns the input multiplied by the number
 * of points.
 */
#include "feature_extractor/fft.h"

#include <algorithm>
#include <cstddef>
#include <numbers>
#include <string>
#include <utility>

#include <cblas.h>

#include "e2easr_model/messages.h"

namespace {

// Cosine and sine of 45 degrees, which pass uses at n == m / 8 in place of a table entry.
template <class T>
constexpr T kSqrtHalf = T(0.7071067811865476);
template <>
constexpr float kSqrtHalf<float> = 0.70710677f;

// An angle formed in double precision, rounded to the sample type.
template <class T>
T angle(double radians) {
    return static_cast<T>(radians);
}

// The rotation factors of the recurrences below (one factor per bin in the real
// post-processing, the powers of a stepped root in the mixed-radix combination) are carried in
// double and rounded to the sample type where they meet the data: kept in float, their error
// grows with the chain, past 1e-5 of the peak for a 31-point factor or a 4096-point real inverse.
using Rotation = double;

// Overloads on the sample type let templated callers reach the matching single or double BLAS
// routine under one name.
void blasScale(int n, float factor, float* x) { cblas_sscal(n, factor, x, 1); }
void blasScale(int n, double factor, double* x) { cblas_dscal(n, factor, x, 1); }

[[noreturn]] void refuseOddLength(const char* function, std::size_t size) {
    raiseSpeechError(speech_messages::kFftOddLength, {function, std::to_string(size)});
}

}  // namespace

// ---------------------------------------------------------------- split radix, complex

template <class T>
SplitRadixComplexFft<T>::SplitRadixComplexFft(int n) {
    // n & (n - 1) clears the lowest set bit, so it is zero only for powers of two: 8 & 7 is 0, 12
    // & 11 is 8. One point is refused as well, which guarantees log2Points_ >= 1 and at least two
    // seeds below.
    if (n < 2 || (n & (n - 1)) != 0)
        raiseSpeechError(speech_messages::kFftInvalidPoints, {std::to_string(n)});
    points_ = n;
    for (int m = n; m > 1; m >>= 1) ++log2Points_;

    // Builds the bit-reversed values of all g-bit indices by doubling: each known entry shifts up
    // one bit, and its copy h places later gets the new low bit. For g = 2 the result is {0, 2, 1,
    // 3}. Rounding g up lets the same table serve odd and even exponents in reverseBits.
    const int g = (log2Points_ + 1) / 2;
    reversalSeeds_.assign(std::size_t{1} << g, 0);
    reversalSeeds_[1] = 1;
    for (int j = 2; j <= g; ++j) {
        const int h = 1 << (j - 1);
        for (int i = 0; i < h; ++i) {
            reversalSeeds_[i] *= 2;
            reversalSeeds_[i + h] = reversalSeeds_[i] + 1;
        }
    }

    // Levels 1 to 3 need only quarter and eighth turns, so tables start at level 4 and are stored
    // at index level - 4.
    if (log2Points_ >= 4) butterflyTables_.resize(static_cast<std::size_t>(log2Points_ - 3));
    for (int level = log2Points_; level >= 4; --level) {
        const int m = 1 << level;
        const int q = m / 4;
        // i runs over 1 to q - 1 without m/8, hence q - 2 entries per run. For m = 16, q is 4, i
        // takes 1 and 3, and the table holds 6 * 2 = 12 values. The angle for i = 0 is zero and
        // needs no entry.
        const int run = q - 2;
        std::vector<T> table(static_cast<std::size_t>(6 * run));
        int k = 0;
        for (int i = 1; i < q; ++i) {
            if (i == m / 8) continue;
            const T theta = angle<T>(2.0 * std::numbers::pi * i / m);
            const T theta3 = angle<T>(3.0 * 2.0 * std::numbers::pi * i / m);
            const T c = std::cos(theta), s = std::sin(theta);
            const T c3 = std::cos(theta3), s3 = std::sin(theta3);
            // Coefficients for a rotation by -theta with three multiplications. With t = c * (re +
            // im), t + (s - c) * im gives c * re + s * im, and t - (s + c) * re gives c * im - s *
            // re. pass reads the six runs in this order with the same k, so the two places must
            // change together.
            table[0 * run + k] = c;
            table[1 * run + k] = -(s + c);
            table[2 * run + k] = s - c;
            table[3 * run + k] = c3;
            table[4 * run + k] = -(s3 + c3);
            table[5 * run + k] = s3 - c3;
            ++k;
        }
        butterflyTables_[static_cast<std::size_t>(level - 4)] = std::move(table);
    }
}

// scratch_ is deliberately left empty in the copy: it holds no state between transforms and is
// sized again on first use.
template <class T>
SplitRadixComplexFft<T>::SplitRadixComplexFft(const SplitRadixComplexFft& other)
    : points_(other.points_),
      log2Points_(other.log2Points_),
      reversalSeeds_(other.reversalSeeds_),
      butterflyTables_(other.butterflyTables_) {}

template <class T>
SplitRadixComplexFft<T>& SplitRadixComplexFft<T>::operator=(const SplitRadixComplexFft& other) {
    if (this != &other) {
        scratch_.clear();
        points_ = other.points_;
        log2Points_ = other.log2Points_;
        reversalSeeds_ = other.reversalSeeds_;
        butterflyTables_ = other.butterflyTables_;
    }
    return *this;
}

// Takes points_ values in each array and applies no scaling. Exchanging the pointers also
// exchanges where the results are written, so after the inverse each part is already in its own
// array. pass leaves the output in bit-reversed order and reverseBits restores the natural one;
// for two points both orders agree, so that step is skipped.
template <class T>
void SplitRadixComplexFft<T>::transformSplit(T* re, T* im, bool forward) const {
    // The inverse is the forward transform with the parts exchanged.
    if (!forward) std::swap(re, im);
    pass(re, im, log2Points_);
    if (log2Points_ > 1) {
        reverseBits(re);
        reverseBits(im);
    }
}

// Decimation in frequency; the output is in bit-reversed order.
template <class T>
void SplitRadixComplexFft<T>::pass(T* re, T* im, int level) const {
    // Started at level 1 or above, the recursion ends at levels 1 and 2, because level 3 splits
    // into 2, 1 and 1.
    if (level < 0) raiseSpeechError(speech_messages::kFftLevelOutOfBounds);
    if (level == 0) return;
    if (level == 1) {
        const T r0 = re[0], r1 = re[1], i0 = im[0], i1 = im[1];
        re[0] = r0 + r1;
        re[1] = r0 - r1;
        im[0] = i0 + i1;
        im[1] = i0 - i1;
        return;
    }
    // (x[a], x[b]) ← (x[a] − i·x[b], x[a] + i·x[b]) for the differences of the first stage.
    const auto rotateQuarter = [re, im](int a, int b) {
        const T ra = re[a], rb = re[b], ia = im[a], ib = im[b];
        re[a] = ra + ib;
        re[b] = ra - ib;
        im[a] = ia - rb;
        im[b] = ia + rb;
    };
    if (level == 2) {
        for (int n = 0; n < 2; ++n) {
            const T r0 = re[n], r2 = re[n + 2], i0 = im[n], i2 = im[n + 2];
            re[n] = r0 + r2;
            re[n + 2] = r0 - r2;
            im[n] = i0 + i2;
            im[n + 2] = i0 - i2;
        }
        const T r0 = re[0], r1 = re[1], i0 = im[0], i1 = im[1];
        re[0] = r0 + r1;
        re[1] = r0 - r1;
        im[0] = i0 + i1;
        im[1] = i0 - i1;
        rotateQuarter(2, 3);
        return;
    }

    // The sums left in the first half lead to the even frequencies. The differences in the second
    // half are combined into two quarters, at h and at 3q, which lead to frequencies 4k + 1 and 4k
    // + 3 once rotated by n and 3n steps of the circle.
    const int m = 1 << level;
    const int h = m / 2, q = m / 4, e = m / 8;
    for (int n = 0; n < h; ++n) {
        const T ra = re[n], rb = re[n + h], ia = im[n], ib = im[n + h];
        re[n] = ra + rb;
        re[n + h] = ra - rb;
        im[n] = ia + ib;
        im[n + h] = ia - ib;
    }
    for (int n = 0; n < q; ++n) rotateQuarter(h + n, h + q + n);

    // At level 3, q is 2 and the only n in the loop below is the eighth-turn case, so the null
    // table is not read.
    const T* table =
        level >= 4 ? butterflyTables_[static_cast<std::size_t>(level - 4)].data() : nullptr;
    const int run = q - 2;
    const T s = kSqrtHalf<T>;
    int k = 0;
    for (int n = 1; n < q; ++n) {
        const int a = h + n, b = h + q + n;
        // Here the angles are 45 and 135 degrees, where sine and cosine have equal magnitude and
        // two multiplications suffice. k must not advance, since the constructor skipped the same
        // index when filling the table.
        if (n == e) {
            const T ra = re[a], ia = im[a], rb = re[b], ib = im[b];
            re[a] = s * (ra + ia);
            im[a] = s * (ia - ra);
            re[b] = s * (ib - rb);
            im[b] = -s * (rb + ib);
            continue;
        }
        const T c = table[k], p = table[run + k], d = table[2 * run + k];
        const T c3 = table[3 * run + k], p3 = table[4 * run + k], d3 = table[5 * run + k];
        ++k;
        const T ra = re[a], ia = im[a];
        const T t = c * (ra + ia);
        re[a] = d * ia + t;
        im[a] = p * ra + t;
        const T rb = re[b], ib = im[b];
        const T t3 = c3 * (rb + ib);
        re[b] = d3 * ib + t3;
        im[b] = p3 * rb + t3;
    }

    // The three parts are independent transforms of m/2, m/4 and m/4 points; for m = 8 they start
    // at 0, 4 and 6.
    pass(re, im, level - 1);
    pass(re + h, im + h, level - 2);
    pass(re + 3 * q, im + 3 * q, level - 2);
}

// Swaps each index with its bit reversal, splitting the index into a low part o and a high part
// counted in steps of r. For 8 points r is 2 and the seeds are {0, 2, 1, 3}: o = 1 gives f = 4,
// which swaps 1 with 4, then 3 with 6.
template <class T>
void SplitRadixComplexFft<T>::reverseBits(T* x) const {
    const int r = 1 << (log2Points_ / 2);
    const std::int32_t* seed = reversalSeeds_.data();
    for (int o = 1; o < r; ++o) {
        const int f = r * seed[o];
        std::swap(x[o], x[f]);
        int p = o;
        // Stopping at seed[o] visits each pair from one side only. With 16 points, going on to g =
        // 3 for o = 1 would swap 13 and 11, which o = 3 also swaps, and the second swap would undo
        // the first.
        for (int g = 1; g < seed[o]; ++g) {
            p += r;
            std::swap(x[p], x[f + seed[g]]);
        }
    }
}

template <class T>
void SplitRadixComplexFft<T>::transform(T* data, bool forward, std::vector<T>* scratch) const {
    std::vector<T> local;
    std::vector<T>& work = scratch != nullptr ? *scratch : local;
    const auto n = static_cast<std::size_t>(points_);
    // The size must match exactly, not just suffice: the copy after the loop writes work.size()
    // values into the upper half of data.
    if (work.size() != n) work.resize(n);
    // Gathers the real parts in the lower half. The index must ascend, because step i overwrites
    // data[i] only after everything up to data[2i + 1] has been read.
    for (std::size_t i = 0; i < n; ++i) {
        work[i] = data[2 * i + 1];
        data[i] = data[2 * i];
    }
    std::copy(work.begin(), work.end(), data + n);
    transformSplit(data, data + n, forward);
    std::copy(data + n, data + 2 * n, work.begin());
    // Interleaves again from the top down, so that each write at 2i and 2i + 1 lands above the
    // real parts still to be read. data[0] is already in place.
    for (std::size_t i = n - 1; i >= 1; --i) {
        data[2 * i] = data[i];
        data[2 * i + 1] = work[i];
    }
    data[1] = work[0];
}

// Uses the member scratch_, so calls on one object must not overlap; the const overload works with
// the caller's buffer, or a local one when given null.
template <class T>
void SplitRadixComplexFft<T>::transform(T* data, bool forward) {
    transform(data, forward, &scratch_);
}

// ---------------------------------------------------------------- split radix, real

template <class T>
SplitRadixRealFft<T>::SplitRadixRealFft(int n) : complex_(n / 2), realPoints_(n) {}

namespace {

// Turns the transform of N/2 complex points into the packed spectrum of N reals (forward) or a
// packed spectrum into the data the inverse complex transform takes (inverse).
template <class T>
void realPostProcess(T* x, int n, bool forward) {
    const int n2 = n / 2;
    const T s = forward ? T(-1) : T(1);
    Rotation wRe, wIm;
    complexImExp(static_cast<Rotation>(s) * 2.0 * std::numbers::pi / n, &wRe, &wIm);
    // The factor is multiplied by w before its first use, so k = 1 sees one full step. Starting
    // from -1 in the inverse direction supplies the sign that turns the same formulas into the
    // reverse step.
    Rotation rotRe = -s, rotIm = 0;
    for (int k = 1; 2 * k <= n2; ++k) {
        const int j = n - 2 * k;
        complexMul(wRe, wIm, &rotRe, &rotIm);
        const T kRe = static_cast<T>(rotRe), kIm = static_cast<T>(rotIm);
        // c is half the sum of point k and the conjugate of point n2 - k, the spectrum of the even
        // samples when going forward. d is half their difference times -i, the spectrum of the odd
        // samples. Output k is c plus the rotated d, and its mirror is the conjugate of c minus
        // the rotated d. All four inputs are read before either is overwritten.
        const T cRe = static_cast<T>((x[2 * k] + x[j]) * 0.5);
        const T cIm = static_cast<T>((x[2 * k + 1] - x[j + 1]) * 0.5);
        const T dRe = static_cast<T>((x[2 * k + 1] + x[j + 1]) * 0.5);
        const T dIm = static_cast<T>(-((x[2 * k] - x[j]) * 0.5));
        T re = cRe, im = cIm;
        complexAddProduct(dRe, dIm, kRe, kIm, &re, &im);
        x[2 * k] = re;
        x[2 * k + 1] = im;
        // When 2k equals n2 the point is its own mirror, and a second write would replace the
        // result just stored.
        if (n2 - k != k) {
            T re2 = cRe, im2 = -cIm;
            complexAddProduct(dRe, -dIm, -kRe, kIm, &re2, &im2);
            x[j] = re2;
            x[j + 1] = im2;
        }
    }
    // DC and Nyquist are both real and share the first complex slot. Forward, the reals {1, 2, 3,
    // 4} become 4+6i and -2-2i after the complex transform, and leave here as {10, -2, -2, 2}.
    const T x0 = x[0], x1 = x[1];
    x[0] = x0 + x1;
    x[1] = x0 - x1;
}

}  // namespace

template <class T>
template <class ComplexTransform>
void SplitRadixRealFft<T>::run(T* data, bool forward, ComplexTransform&& complexTransform) const {
    if (forward) complexTransform(data, true);
    realPostProcess(data, realPoints_, forward);
    // The sum and difference of DC and Nyquist are twice what the complex inverse needs, hence the
    // halving. That inverse scales by N/2, and the final doubling brings the total to N: {10, -2,
    // -2, 2} comes back as {4, 8, 12, 16}.
    if (!forward) {
        data[0] = static_cast<T>(data[0] * 0.5);
        data[1] = static_cast<T>(data[1] * 0.5);
        complexTransform(data, false);
        for (int i = 0; i < realPoints_; ++i) data[i] *= T(2);
    }
}

template <class T>
void SplitRadixRealFft<T>::transform(T* data, bool forward, std::vector<T>* scratch) const {
    run(data, forward, [this, scratch](T* x, bool f) { complex_.transform(x, f, scratch); });
}

template <class T>
void SplitRadixRealFft<T>::transform(T* data, bool forward) {
    run(data, forward, [this](T* x, bool f) { complex_.transform(x, f); });
}

// ---------------------------------------------------------------- mixed radix

void primeFactors(int m, std::vector<int>& factors) {
    // Factors come out in ascending order with repeats: 400 gives 2, 2, 2, 2, 5, 5. The list is
    // empty for 1 and for anything below it.
    factors.clear();
    if (m < 1) return;
    static constexpr int kSmallPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29};
    for (int p : kSmallPrimes) {
        while (m % p == 0) {
            factors.push_back(p);
            m /= p;
        }
    }
    // Odd trial divisors from 31; a remainder without a divisor up to its root is prime.
    for (long long d = 31; m > 1; d += 2) {
        // d is a long long so that its square cannot overflow: near the root of the largest int,
        // 46341 squared no longer fits in 32 bits.
        if (d * d > m) {
            factors.push_back(m);
            break;
        }
        while (m % d == 0) {
            factors.push_back(static_cast<int>(d));
            m /= static_cast<int>(d);
        }
    }
}

namespace {

// Transforms count adjacent sequences of length complex points each. The product of the remaining
// factors must equal length, so an empty list means single points, which are their own transform.
template <class T>
void mixedPass(T* data, std::size_t count, std::size_t length, const int* factors,
               std::size_t factorCount, bool forward, std::vector<T>& scratch) {
    if (factorCount == 0) return;

    constexpr std::size_t kGroupBytes = 8192;
    const std::size_t transformBytes = length * 2 * sizeof(T);
    // Finishes a bounded group of sequences through all deeper levels before starting the next. At
    // 200 float points a sequence takes 1600 bytes, so five go together; one larger than the limit
    // goes alone. Each group then fails this test, which ends the extra recursion.
    if (count > 1 && transformBytes * count > kGroupBytes) {
        const std::size_t group = std::max<std::size_t>(1, kGroupBytes / transformBytes);
        if (group < count) {
            for (std::size_t first = 0; first < count; first += group)
                mixedPass(data + first * 2 * length, std::min(group, count - first), length,
                          factors, factorCount, forward, scratch);
            return;
        }
    }

    const auto p = static_cast<std::size_t>(factors[0]);
    const std::size_t q = length / p;
    if (p > 1 && q > 1) {
        // Decimation in time: complex index q·P + p moves to p·Q + q.
        if (scratch.size() < length) scratch.resize(length);
        for (std::size_t t = 0; t < count; ++t) {
            T* x = data + t * 2 * length;
            for (std::size_t part = 0; part < 2; ++part) {
                for (std::size_t qi = 0; qi < q; ++qi)
                    for (std::size_t pi = 0; pi < p; ++pi)
                        scratch[pi * q + qi] = x[2 * (qi * p + pi) + part];
                for (std::size_t i = 0; i < length; ++i) x[2 * i + part] = scratch[i];
            }
        }
    }

    // Scratch contents do not survive this call, since the deeper levels write to the same buffer
    // and may reallocate it.
    mixedPass(data, count * p, q, factors + 1, factorCount - 1, forward, scratch);

    const double sign = forward ? -1.0 : 1.0;
    Rotation rnRe, rnIm, rpRe, rpIm;
    complexImExp(sign * 2.0 * std::numbers::pi / static_cast<double>(length), &rnRe, &rnIm);
    complexImExp(sign * 2.0 * std::numbers::pi / static_cast<double>(p), &rpRe, &rpIm);
    // Matters when q is 1: the reordering that sizes the buffer is skipped then, and p complex
    // results need 2p values.
    if (scratch.size() < 2 * p) scratch.resize(2 * p);
    for (std::size_t t = 0; t < count; ++t) {
        T* x = data + t * 2 * length;
        Rotation tRe = 1, tIm = 0;
        for (std::size_t qi = 0; qi < q; ++qi) {
            Rotation uRe = tRe, uIm = tIm;
            // Output po is the sum over pi of input pi times u to the power pi, where u is the
            // qi-th power of the length-th root times the po-th power of the p-th root. All p
            // inputs are needed for each output, so results wait in scratch until the whole group
            // is done.
            for (std::size_t po = 0; po < p; ++po) {
                T accRe = x[2 * qi], accIm = x[2 * qi + 1];
                complexAddProduct(static_cast<T>(uRe), static_cast<T>(uIm), x[2 * (qi + q)],
                                  x[2 * (qi + q) + 1], &accRe, &accIm);
                if (p > 2) {
                    Rotation vRe = uRe, vIm = uIm;
                    for (std::size_t pi = 2; pi < p; ++pi) {
                        complexMul(uRe, uIm, &vRe, &vIm);
                        complexAddProduct(static_cast<T>(vRe), static_cast<T>(vIm),
                                          x[2 * (pi * q + qi)], x[2 * (pi * q + qi) + 1], &accRe,
                                          &accIm);
                    }
                }
                scratch[2 * po] = accRe;
                scratch[2 * po + 1] = accIm;
                if (po + 1 < p) complexMul(rpRe, rpIm, &uRe, &uIm);
            }
            for (std::size_t po = 0; po < p; ++po) {
                x[2 * (po * q + qi)] = scratch[2 * po];
                x[2 * (po * q + qi) + 1] = scratch[2 * po + 1];
            }
            complexMul(rnRe, rnIm, &tRe, &tIm);
        }
    }
}

}  // namespace

// Takes interleaved real and imaginary values and leaves the result unscaled. Empty data and a
// single point come back unchanged; an odd number of values is refused.
template <class T>
void mixedRadixFft(std::vector<T>& data, bool forward, std::vector<T>* scratch) {
    if (data.size() % 2 != 0) refuseOddLength("mixedRadixFft", data.size());
    const std::size_t points = data.size() / 2;
    if (points < 1) return;
    std::vector<int> factors;
    primeFactors(static_cast<int>(points), factors);
    std::vector<T> local;
    mixedPass(data.data(), 1, points, factors.data(), factors.size(), forward,
              scratch != nullptr ? *scratch : local);
}

// Needs an even number of values, but half of it may be odd, as with 2 or 50 samples. The steps
// and scaling match SplitRadixRealFft::run, so both give the same packing.
template <class T>
void realFftAnyLength(std::vector<T>& data, bool forward) {
    if (data.empty()) return;
    if (data.size() % 2 != 0) refuseOddLength("realFftAnyLength", data.size());
    const int n = static_cast<int>(data.size());
    std::vector<T> scratch;
    if (forward) mixedRadixFft(data, true, &scratch);
    realPostProcess(data.data(), n, forward);
    if (!forward) {
        data[0] = static_cast<T>(data[0] * 0.5);
        data[1] = static_cast<T>(data[1] * 0.5);
        mixedRadixFft(data, false, &scratch);
        blasScale(n, T(2), data.data());
    }
}

// The template definitions live in this source file, so other sources can link only against the
// sample types instantiated here.
template class SplitRadixComplexFft<float>;
template class SplitRadixComplexFft<double>;
template class SplitRadixRealFft<float>;
template class SplitRadixRealFft<double>;
template void mixedRadixFft<float>(std::vector<float>&, bool, std::vector<float>*);
template void mixedRadixFft<double>(std::vector<double>&, bool, std::vector<double>*);
template void realFftAnyLength<float>(std::vector<float>&, bool);
template void realFftAnyLength<double>(std::vector<double>&, bool);
