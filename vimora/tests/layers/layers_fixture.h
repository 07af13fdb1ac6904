// Helpers of the dense-layer tests: records built byte by byte, layers loaded from them, seeded
// values and the shared fixtures of the other layer tests.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "shape/shape_fixture.h"
#include "vimora/base/fp16.h"
#include "vimora/framescore/nnlayer/weight_store.h"

namespace vimora_test {

using vimora::impl_host::RowMajorMatrixXf;

// A matrix record: 64-bit rows and columns, then the elements row by row as 32-bit floats.
inline std::string float_record(const RowMajorMatrixXf& m) {
    std::string out = raw_bytes(std::int64_t{m.rows()}) + raw_bytes(std::int64_t{m.cols()});
    out.append(reinterpret_cast<const char*>(m.data()), sizeof(float) * m.size());
    return out;
}
// The same with 16-bit halves (truncated toward zero, as the writers do).
inline std::string half_record(const RowMajorMatrixXf& m) {
    std::string out = raw_bytes(std::int64_t{m.rows()}) + raw_bytes(std::int64_t{m.cols()});
    for (Eigen::Index k = 0; k < m.size(); ++k) out += raw_bytes(vimora::float_to_fp16(m.data()[k]));
    return out;
}
// A column vector as the writers store it: S x 1.
inline RowMajorMatrixXf as_column(const Eigen::VectorXf& v) { return RowMajorMatrixXf(v); }

// A new layer of class L loaded from the bytes.
template <class L>
L from_binary(const std::string& bytes, const std::string& name = "layer") {
    L layer(name);
    std::istringstream in(bytes);
    layer.load_binary(in);
    return layer;
}
template <class L>
L from_xml(const std::string& text, const std::string& name = "layer") {
    const ParsedXml xml(text);
    L layer(name);
    layer.load_xml(xml.element());
    return layer;
}

// Values in steps of 1/8 within [-2, 2]: exact in floats, halves, XML text and sums.
inline RowMajorMatrixXf eighths(std::mt19937& rng, Eigen::Index rows, Eigen::Index cols) {
    std::uniform_int_distribution<int> v(-16, 16);
    RowMajorMatrixXf m(rows, cols);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = static_cast<float>(v(rng)) / 8.0f;
    return m;
}

inline Eigen::MatrixXf run(const NNLayer& layer, const Eigen::MatrixXf& x) {
    return layer.forward(MinibatchList{batch(x)})->content;
}

inline bool same_bits(const Eigen::MatrixXf& a, const Eigen::MatrixXf& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(float) * static_cast<std::size_t>(a.size())) == 0;
}

}  // namespace vimora_test
