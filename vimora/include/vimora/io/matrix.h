// Stored matrix forms: the binary record (two signed 64-bit counts, then the elements row by
// row, little-endian) and the text form (one row a line), with the dispatch by content type.
#pragma once

#include <Eigen/Core>

#include <bit>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>

#include "vimora/base/fp16.h"

namespace vimora {

static_assert(std::endian::native == std::endian::little,
              "the stored forms are written in the machine's own (little-endian) order");

template <class T>
using MatrixX = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

// Element types: float, std::int32_t, double (all readers) and std::uint16_t half words
// (binary form only).
template <class T>
inline constexpr bool is_binary_matrix_element =
    std::is_same_v<T, float> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::uint16_t>;

// "text/plain" and "text/tab-separated-values" read the text form, anything else the binary one.
template <class T>
MatrixX<T> load_matrix(std::istream& stream, const std::string& content_type);
// One binary record. Counts of 0, negative counts and counts the stream cannot hold raise
// "Failed to read matrix binary" before anything of that size is allocated.
template <class T>
MatrixX<T> load_matrix_bin(std::istream& stream);
// The text form, read to the end of the stream.
template <class T>
MatrixX<T> load_matrix_text(std::istream& stream);

// Writes a matrix (a vector as N x 1) in the binary form.
template <class Derived>
void dump_matrix_bin(std::ostream& stream, const Eigen::DenseBase<Derived>& matrix) {
    using T = typename Derived::Scalar;
    static_assert(is_binary_matrix_element<T>, "no binary matrix form for this element type");
    const std::int64_t counts[2] = {static_cast<std::int64_t>(matrix.rows()),
                                    static_cast<std::int64_t>(matrix.cols())};
    stream.write(reinterpret_cast<const char*>(counts), sizeof counts);
    const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows = matrix;
    stream.write(reinterpret_cast<const char*>(rows.data()),
                 static_cast<std::streamsize>(rows.size() * sizeof(T)));
}

// One fixed-width field (std::int32_t, std::int64_t or double). The reader reverses the bytes
// unless `native_order` is true; the writer reverses them when `reverse` is true.
template <class T>
T load_scalar_bin(std::istream& stream, bool native_order);
template <class T>
void dump_scalar_bin(std::ostream& stream, T value, bool reverse);

}  // namespace vimora
