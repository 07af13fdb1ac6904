/*
 * Converts between 32-bit floats and 16-bit half-precision bit patterns by moving the sign,
 * exponent and fraction with integer operations. Narrowing drops surplus fraction bits, so it
 * rounds toward zero; widening is exact for finite values. The matrix and vector functions apply
 * the scalar conversions to each element.
 */
#include "vimora/base/fp16.h"

#include <bit>

namespace vimora {

std::uint16_t float_to_fp16(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t exponent = (bits >> 23) & 0xFFu;
    const std::uint32_t fraction = bits & 0x7FFFFFu;
    if (exponent == 255) return sign | (fraction != 0 ? 0x7E00 : 0x7C00);
    // Magnitudes from 65536 up become infinity; those between 65504 and 65536 reach the next
    // branch and truncate to 65504.
    if (exponent >= 143) return sign | 0x7C00;
    if (exponent >= 113)
        return static_cast<std::uint16_t>(sign | ((exponent - 112) << 10) | (fraction >> 13));
    // Half subnormals count units of 2^-24, with the leading 1 made explicit: exponent 103 shifts
    // by 23 and leaves 1.
    if (exponent >= 103)
        return static_cast<std::uint16_t>(sign | ((fraction | 0x800000u) >> (126 - exponent)));
    return sign;
}

float fp16_to_float(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1Fu;
    const std::uint32_t fraction = half & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 31) {
        bits = sign | (fraction != 0 ? 0x7FC00000u : 0x7F800000u);
    } else if (exponent == 0 && fraction == 0) {
        bits = sign;
    } else if (exponent == 0) {
        // Fraction 1 gives top 0 and exponent 103, that is 2^-24; the mask drops the leading 1.
        const int top = std::bit_width(fraction) - 1;  // 0 .. 9
        bits = sign | (static_cast<std::uint32_t>(top + 103) << 23) |
               ((fraction << (23 - top)) & 0x7FFFFFu);
    } else {
        bits = sign | ((exponent + 112) << 23) | (fraction << 13);
    }
    return std::bit_cast<float>(bits);
}

MatrixXh float_to_fp16_matrix(const Eigen::MatrixXf& matrix) {
    return matrix.unaryExpr([](float v) { return float_to_fp16(v); });
}

Eigen::MatrixXf fp16_to_float_matrix(const MatrixXh& matrix) {
    return matrix.unaryExpr([](std::uint16_t h) { return fp16_to_float(h); });
}

VectorXh float_to_fp16_vector(const Eigen::VectorXf& vector) {
    return vector.unaryExpr([](float v) { return float_to_fp16(v); });
}

Eigen::VectorXf fp16_to_float_vector(const VectorXh& vector) {
    return vector.unaryExpr([](std::uint16_t h) { return fp16_to_float(h); });
}

}  // namespace vimora
