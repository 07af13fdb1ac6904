// Records of the recurrent layers written byte by byte from seeded arrays in [-0.5, 0.5]: what
// the recurrent-layer tests load, and what every test needing a valid record of these kinds
// uses.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vimora/framescore/nnlayer/weight_store.h"
#include "vimora/io/matrix.h"

namespace vimora_test {

using vimora::impl_host::RowMajorMatrixXf;

// The four arrays of one layer of D inputs and N cells.
struct LstmWeights {
    RowMajorMatrixXf upward_weight;  // 4N x D
    Eigen::VectorXf upward_bias;     // 4N
    RowMajorMatrixXf lateral_weight; // 4N x N
    Eigen::VectorXf lateral_bias;    // 4N (ULSTM only)

    Eigen::Index cells() const { return lateral_weight.cols(); }
    Eigen::Index inputs() const { return upward_weight.cols(); }
};

inline Eigen::MatrixXf uniform(std::mt19937& rng, Eigen::Index rows, Eigen::Index cols,
                               float half_range = 0.5f) {
    std::uniform_real_distribution<float> value(-half_range, half_range);
    Eigen::MatrixXf m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = value(rng);
    return m;
}

inline LstmWeights random_weights(std::uint32_t seed, Eigen::Index D, Eigen::Index N) {
    std::mt19937 rng(seed);
    LstmWeights w;
    w.upward_weight = uniform(rng, 4 * N, D);
    w.upward_bias = uniform(rng, 4 * N, 1);
    w.lateral_weight = uniform(rng, 4 * N, N);
    w.lateral_bias = uniform(rng, 4 * N, 1);
    return w;
}

// The binary record: the label, then the float matrices (a vector as N x 1).
inline std::string record(const std::string& label, const std::vector<Eigen::MatrixXf>& parts) {
    std::ostringstream out;
    out << label;
    for (const auto& part : parts) vimora::dump_matrix_bin(out, part);
    return out.str();
}
inline std::string lstm_record(const LstmWeights& w) {
    return record("LSTM", {w.upward_weight, w.upward_bias, w.lateral_weight});
}
inline std::string ulstm_record(const LstmWeights& w) {
    return record("ULSTM", {w.upward_weight, w.upward_bias, w.lateral_weight, w.lateral_bias});
}

}  // namespace vimora_test
