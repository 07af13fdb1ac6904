// Vector helpers of the filter-bank code. Sums run in index order in the vector's own precision.
#pragma once

#include <cassert>
#include <cstddef>
#include <span>
#include <vector>

#include <cblas.h>

inline void vec_scale(std::vector<float>& x, float factor) {
    cblas_sscal(static_cast<int>(x.size()), factor, x.data(), 1);
}

inline void vec_scale(std::vector<double>& x, double factor) {
    cblas_dscal(static_cast<int>(x.size()), factor, x.data(), 1);
}

// A plain loop: the sum in index order.
template <class T>
T vec_sum(const std::vector<T>& x) {
    T sum = 0;
    for (const T value : x) sum += value;
    return sum;
}

inline float vec_dot(std::span<const float> lhs, std::span<const float> rhs) {
    assert(lhs.size() == rhs.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < lhs.size(); ++i) sum += lhs[i] * rhs[i];
    return sum;
}

// x ← x − mean(x), the mean formed in the vector's precision.
template <class T>
void subtractOwnMean(std::vector<T>& x) {
    if (x.empty()) return;
    const T shift = -(vec_sum(x) / static_cast<T>(x.size()));
    for (T& value : x) value += shift;
}
