// What the joint and the JointHAT layers share: the choice between the decoder-only and the full
// evaluation of the hidden layer, the affine output steps, the shape checks and the buffers.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <initializer_list>
#include <istream>
#include <memory>
#include <new>
#include <utility>

#include "layer_kit.h"

namespace vimora::impl_host::joint {

// The hidden activation of every frame of X (E encoder rows above D decoder rows, already
// checked), and whether it came from the decoder half alone: that is so when the encoder half
// is empty or sums to exactly 0.0 and the decoder half has elements and does not sum to 0.0 (a
// NaN sum is not 0.0). Both halves are summed as copies, as Eigen sums a whole matrix.
struct Hidden {
    Eigen::MatrixXf h;
    bool decoder_only;
};
Hidden hidden(const RowMajorMatrixXf& enc_weight, const RowMajorMatrixXf& dec_weight,
              const Eigen::VectorXf& bias, const Eigen::MatrixXf& X);

// weight * h + bias in every column.
Eigen::MatrixXf affine(const RowMajorMatrixXf& weight, const Eigen::VectorXf& bias,
                       const Eigen::MatrixXf& h);

// "The shape of the weight matrix for layer %s is incorrect" unless every hidden size equals
// the first.
void check_hidden_sizes(std::initializer_list<Eigen::Index> sizes, const std::string& type,
                        const kit::Where& where);
// "The number of dimensions of the bias vector for layer %s is incorrect" unless every pair
// (bias size, expected size) agrees.
void check_bias_sizes(std::initializer_list<std::pair<Eigen::Index, Eigen::Index>> sizes,
                      const std::string& type, const kit::Where& where);

// A bias record: one column gives it, any other record its first row.
inline Eigen::VectorXf read_bias(std::istream& stream, kit::Width width) {
    return kit::column_or_first_row(kit::read_matrix_record(stream, width));
}

// A new heap array of rows x cols floats; a negative or too large request raises bad_alloc.
std::shared_ptr<float> alloc_buffer(std::int64_t rows, std::int64_t cols);

}  // namespace vimora::impl_host::joint
