// The binary form of a time-delay or transposed time-delay layer written byte by byte.
#pragma once

#include <cstdint>
#include <string>

#include "shape/shape_fixture.h"
#include "vimora/io/xml_matrix.h"

namespace vimora_test {

// Filled by position in the tests: input features, output features, taps, then the steps and
// flags. No value is checked here, so a test can also write a refused one such as a pad of -1.
struct TapShape {
    int c, o, k, dilation, stride, pad;
    bool causal, groups;
};

// Counts are 64-bit, rows first; the values follow row by row because the matrix type is
// row-major.
inline std::string matrix_record(const vimora::RowMajorMatrixXf& m) {
    std::string out = raw_bytes(std::int64_t{m.rows()}) + raw_bytes(std::int64_t{m.cols()});
    out.append(reinterpret_cast<const char*>(m.data()), sizeof(float) * m.size());
    return out;
}

// c and o have no field of their own in the record: they show only in the matrices' sizes.
inline std::string binary_form(const TapShape& s, const vimora::RowMajorMatrixXf& w,
                               const vimora::RowMajorMatrixXf& b, const char* label = "TDNN") {
    return label + raw_bytes(std::int32_t{s.groups}) + raw_bytes(std::int32_t{s.causal}) +
           raw_bytes(std::int32_t{s.pad}) + raw_bytes(std::int32_t{s.dilation}) +
           raw_bytes(std::int32_t{s.stride}) + raw_bytes(std::int32_t{s.k}) + matrix_record(w) +
           matrix_record(b);
}

}  // namespace vimora_test
