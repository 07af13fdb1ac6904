// Half precision (IEEE 754 binary16) words and their conversion to and from single precision.
// float -> half truncates toward zero (no rounding); half -> float is exact.
#pragma once

#include <Eigen/Core>

#include <cstdint>

namespace vimora {

using MatrixXh = Eigen::Matrix<std::uint16_t, Eigen::Dynamic, Eigen::Dynamic>;
using VectorXh = Eigen::Matrix<std::uint16_t, Eigen::Dynamic, 1>;

std::uint16_t float_to_fp16(float value);
float fp16_to_float(std::uint16_t half);

MatrixXh float_to_fp16_matrix(const Eigen::MatrixXf& matrix);
Eigen::MatrixXf fp16_to_float_matrix(const MatrixXh& matrix);
VectorXh float_to_fp16_vector(const Eigen::VectorXf& vector);
Eigen::VectorXf fp16_to_float_vector(const VectorXh& vector);

}  // namespace vimora
