// What the 2-D and 3-D convolution layers share: the strict number lists of their elements,
// checked sizes, and the convolution itself as one im2col product over weights repacked once.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "layer_kit.h"

namespace vimora::impl_host::conv {

// A strict 32-bit decimal integer: an optional sign and digits only, within range.
std::optional<std::int32_t> strict_int32(const std::string& text);
// The attribute as a list of exactly `count` strict integers; nothing when it is not one.
std::optional<std::vector<std::int32_t>> strict_list(const XmlNode* element, const char* name,
                                                     std::size_t count);
// The list joined by "," with no blank.
std::string joined(std::initializer_list<std::int32_t> values);

// The parts the 2-D and 3-D elements share: the "weight" and "bias" children and the "size"
// and "stride" lists of `count` strict integers of the first "kernel" child, with the messages
// of the kind ("Convolution2D").
struct ElementParts {
    Eigen::MatrixXf weight;
    Eigen::VectorXf bias;
    std::vector<std::int32_t> size, stride;
};
ElementParts read_element_parts(const XmlNode* element, const char* kind, std::size_t count,
                                const kit::Where& where);
// The "input_size" list of `count` strict integers, else "The input_size attribute must have
// <count> numbers layers of type \"<kind>\" ".
std::vector<std::int32_t> read_input_size(const XmlNode* element, const char* kind,
                                          std::size_t count, const kit::Where& where);

// value >= least, else "The <what> of layer <kind> must be at least <least>, not <value>".
void at_least(std::int64_t value, std::int64_t least, const char* what, const char* kind,
              const kit::Where& where);

// a * b, or a refusal "The sizes of layer %s are too large" when the product leaves int64.
std::int64_t checked_product(std::int64_t a, std::int64_t b, const std::string& type,
                             const kit::Where& where);

// A convolution over an input whose rows are C channels of D depth slices of H rows each
// (row c D H + d H + h) and whose columns are frames, with kernels kd x kh x kt moved by
// sd, sh, st; no padding. Output row f out_d out_h + d out_h + h, column t.
struct Geometry {
    std::int64_t C, D, H, F;
    std::int64_t kd, kh, kt;
    std::int64_t sd, sh, st;
    // The number of window positions along an axis of n values; 0 when the window is longer.
    static std::int64_t positions(std::int64_t n, std::int64_t k, std::int64_t s) {
        return n < k ? 0 : (n - k) / s + 1;
    }
    // Unrolled weight columns: one per (k, c, i, j), index ((k C + c) kd + i) kh + j.
    std::int64_t depth() const { return C * kd * kt * kh; }
};

// The room one convolution works in, kept between calls so that a steady stream allocates
// nothing but its result.
struct Work {
    Eigen::MatrixXf columns;  // the unrolled windows, a row per window position
    Eigen::MatrixXf product;  // (out_d out_h out_t) x F
};

// Y = packed * windows(input) + bias. packed is F x depth, row by row, in the unrolled order;
// input has C D H rows and T >= kt columns; the sizes were checked by the caller.
Eigen::MatrixXf convolve(const Geometry& g, const float* packed, const float* bias,
                         const Eigen::MatrixXf& input, Work& work);

}  // namespace vimora::impl_host::conv
