/*
 * Computes the hidden layer and the affine outputs for the joint layers and holds their shape
 * checks and buffer allocation. Frames are columns throughout, so a bias is added to each column.
 * The arithmetic does no shape checks of its own and needs weights that passed the two check
 * functions.
 */
#include "joint_net.h"

#include <limits>

namespace vimora::impl_host::joint {

Hidden hidden(const RowMajorMatrixXf& enc_weight, const RowMajorMatrixXf& dec_weight,
              const Eigen::VectorXf& bias, const Eigen::MatrixXf& X) {
    const Eigen::Index E = enc_weight.cols(), D = dec_weight.cols();
    const Eigen::MatrixXf enc = X.topRows(E), dec = X.bottomRows(D);
    // The test is on the sum, not on each element: encoder values 1 and -1 also give 0.0, and the
    // encoder term is then left out when the decoder half qualifies.
    const bool encoder_zero = enc.size() == 0 || enc.sum() == 0.0f;
    const bool decoder_only = encoder_zero && dec.size() > 0 && !(dec.sum() == 0.0f);
    Hidden result{Eigen::MatrixXf(bias.size(), X.cols()), decoder_only};
    Eigen::MatrixXf& h = result.h;
    if (decoder_only) {
        h.noalias() = dec_weight * dec;
    } else {
        // When both halves sum to zero, this full evaluation runs, and all-zero input yields
        // tanh(bias) in every frame.
        h.noalias() = enc_weight * enc;
        h.noalias() += dec_weight * dec;
    }
    h.colwise() += bias;
    h = h.array().tanh();
    return result;
}

Eigen::MatrixXf affine(const RowMajorMatrixXf& weight, const Eigen::VectorXf& bias,
                       const Eigen::MatrixXf& h) {
    Eigen::MatrixXf out(weight.rows(), h.cols());
    out.noalias() = weight * h;
    out.colwise() += bias;
    return out;
}

void check_hidden_sizes(std::initializer_list<Eigen::Index> sizes, const std::string& type,
                        const kit::Where& where) {
    // The first size is read inside the loop, so an empty list passes without being dereferenced.
    for (const Eigen::Index size : sizes)
        if (size != *sizes.begin())
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "The shape of the weight matrix for layer %s is incorrect",
                                type.c_str());
}

void check_bias_sizes(std::initializer_list<std::pair<Eigen::Index, Eigen::Index>> sizes,
                      const std::string& type, const kit::Where& where) {
    for (const auto& [size, expected] : sizes)
        if (size != expected)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "The number of dimensions of the bias vector for layer %s is "
                                "incorrect",
                                type.c_str());
}

std::shared_ptr<float> alloc_buffer(std::int64_t rows, std::int64_t cols) {
    constexpr auto most = static_cast<std::int64_t>(std::numeric_limits<std::size_t>::max() /
                                                    sizeof(float));
    // Dividing the limit by rows avoids computing a product that could overflow; rows > 0 guards
    // that division, and zero rows passes as a zero-length array.
    if (rows < 0 || cols < 0 || (rows > 0 && cols > most / rows)) throw std::bad_alloc();
    // The array deleter is needed because the pointer type is float, whose default deleter would
    // not match new[]. The floats are left uninitialised.
    return std::shared_ptr<float>(new float[static_cast<std::size_t>(rows * cols)],
                                  std::default_delete<float[]>());
}

}  // namespace vimora::impl_host::joint
