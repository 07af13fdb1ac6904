// Fast Fourier transforms, in place and unnormalised, for float and double samples.
//
// Forward: X[k] = sum x[n]·e^(−2πi·nk/N); inverse: the same with e^(+2πi·nk/N), no division by N.
// Complex data is interleaved (re, im, re, im, ...) or split (separate re and im arrays). A real
// spectrum of an even length N is packed into N values: Re X[0], Re X[N/2], then Re X[k], Im X[k]
// for k = 1 ... N/2 − 1.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// Split-radix transform of a power-of-two number of complex points (at least 2). The tables are
// built once; a transform allocates nothing once its scratch has its size.
template <class T>
class SplitRadixComplexFft {
public:
    // A std::runtime_error unless n is a power of two and at least 2.
    explicit SplitRadixComplexFft(int n);
    // A copy owns its own tables and starts with an empty scratch.
    SplitRadixComplexFft(const SplitRadixComplexFft& other);
    SplitRadixComplexFft& operator=(const SplitRadixComplexFft& other);
    SplitRadixComplexFft(SplitRadixComplexFft&&) noexcept = default;
    SplitRadixComplexFft& operator=(SplitRadixComplexFft&&) noexcept = default;
    ~SplitRadixComplexFft() = default;

    int points() const { return points_; }

    // Transforms points() values held in split layout; the result is in natural order.
    void transformSplit(T* re, T* im, bool forward) const;
    // Transforms points() interleaved complex values (2·points() numbers). `scratch` is resized
    // to points() values when needed; null means a local one.
    void transform(T* data, bool forward, std::vector<T>* scratch) const;
    // The same with this object's scratch: one thread at a time.
    void transform(T* data, bool forward);

private:
    void pass(T* re, T* im, int level) const;
    void reverseBits(T* x) const;

    std::vector<T> scratch_;
    std::int32_t points_ = 0;
    std::int32_t log2Points_ = 0;
    std::vector<std::int32_t> reversalSeeds_;
    // One table per level log2Points_ down to 4 (entry level − 4): six runs of
    // 2^level/4 − 2 rotation factors.
    std::vector<std::vector<T>> butterflyTables_;
};

// Real transform of a power-of-two length n (at least 4), on the complex transform of n/2 points.
template <class T>
class SplitRadixRealFft {
public:
    // A std::runtime_error unless n/2 is a valid complex size (it reports n/2).
    explicit SplitRadixRealFft(int n);

    int points() const { return realPoints_; }

    // Forward: n reals to the packed spectrum. Inverse: a packed spectrum to n reals times n.
    void transform(T* data, bool forward, std::vector<T>* scratch) const;
    void transform(T* data, bool forward);

private:
    template <class ComplexTransform>
    void run(T* data, bool forward, ComplexTransform&& complexTransform) const;

    SplitRadixComplexFft<T> complex_;
    std::int32_t realPoints_;
};

// Mixed-radix transform of data.size()/2 interleaved complex points of any count. An odd number
// of values is refused (std::runtime_error); null scratch means a local one. Prime factors cost
// a direct DFT of their size.
template <class T>
void mixedRadixFft(std::vector<T>& data, bool forward, std::vector<T>* scratch);

// Real transform of all values (an even count) to or from the packed spectrum, on the
// mixed-radix transform; an odd count is refused. Inverse returns the input times N.
template <class T>
void realFftAnyLength(std::vector<T>& data, bool forward);

// The prime factors of m ≥ 1 in ascending order with their multiplicities (1: none).
void primeFactors(int m, std::vector<int>& factors);

// Complex arithmetic on separate real and imaginary parts.
template <class T>
inline void complexImExp(T x, T* re, T* im) {
    *re = std::cos(x);
    *im = std::sin(x);
}

// b ← a·b
template <class T>
inline void complexMul(T aRe, T aIm, T* bRe, T* bIm) {
    const T re = aRe * *bRe - aIm * *bIm;
    *bIm = aRe * *bIm + aIm * *bRe;
    *bRe = re;
}

// c ← c + a·b
template <class T>
inline void complexAddProduct(T aRe, T aIm, T bRe, T bIm, T* cRe, T* cIm) {
    *cRe += aRe * bRe - aIm * bIm;
    *cIm += aRe * bIm + aIm * bRe;
}
