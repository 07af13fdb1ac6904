// The inner loops of quantization and of the quantized products, in one table per instruction
// set. Every table gives the same bits as the scalar one: the float steps are the same IEEE
// operations in the same order per value, and the integer sums are exact.
#pragma once

#include <cstdint>

#include "vimora/math/quantized.h"

namespace vimora::detail {

struct QuantizedKernels {
    // Minimum and maximum of each row of a column-major rows x cols matrix. A NaN never
    // replaces a bound, so an empty or all-NaN row gives +inf and -inf.
    void (*row_range)(const float* m, std::int64_t rows, std::int64_t cols, float* lo, float* hi);
    // Quantizes each row r of the matrix with scale[r] and offset[r] into the bytes starting at
    // out + r * stride, and adds each row's byte sum to sums[r].
    void (*quantize_rows)(const float* m, std::int64_t rows, std::int64_t cols, const float* scale,
                          const float* offset, std::uint8_t* out, std::int64_t stride,
                          std::int32_t* sums);
    // Minimum and maximum of n contiguous values, as row_range.
    void (*range)(const float* x, std::int64_t n, float* lo, float* hi);
    // Quantizes n contiguous values into out and returns the sum of the bytes.
    std::int32_t (*quantize)(const float* x, std::int64_t n, float scale, float offset,
                             std::uint8_t* out);
    // acc[t] = the dot product of the 16-aligned byte vectors w + t * stride (t = 0..3) and x,
    // over `length` bytes, a multiple of 16.
    void (*dot4)(const std::uint8_t* w, std::int64_t stride, const std::uint8_t* x,
                 std::int64_t length, std::int32_t* acc);
};

// The table of a supported instruction set.
const QuantizedKernels& quantized_kernels(QuantizedIsa isa);

// round(v) with halves away from zero: |v| rounded to nearest (ties to even), plus one when
// exactly half way, with v's sign.
float round_half_away(float v);

}  // namespace vimora::detail
