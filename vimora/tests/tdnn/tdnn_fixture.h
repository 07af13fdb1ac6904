// What the time-delay and transposed time-delay tests share: a layer's shape, its binary form
// written byte by byte, weights exact in every form, and a loaded layer of either kind.
#pragma once

#include <cstdint>
#include <random>
#include <sstream>
#include <string>

#include "shape/shape_fixture.h"
#include "tdnn/tdnn_records.h"
#include "vimora/framescore/nnlayer/tdnn.h"

namespace vimora_test {

// Values in steps of 1/8: exact in float text, half precision and products.
inline vimora::RowMajorMatrixXf eighths(std::mt19937& rng, Eigen::Index rows, Eigen::Index cols) {
    std::uniform_int_distribution<int> v(-16, 16);
    vimora::RowMajorMatrixXf m(rows, cols);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = v(rng) / 8.0f;
    return m;
}

// A layer of the shape loaded from its binary form, with weights in eighths.
template <class Layer>
Layer make_tap_layer(const TapShape& s, std::uint32_t seed, const char* label) {
    std::mt19937 rng(seed);
    const int rows = s.groups ? s.k : s.k * s.o;
    const int out = s.groups ? s.c : s.o;
    Layer layer("t");
    std::istringstream in(binary_form(s, eighths(rng, rows, s.c), eighths(rng, out, 1), label));
    layer.load_binary(in);
    return layer;
}

inline Eigen::MatrixXf run(const vimora::impl_host::NNLayer& layer, const Eigen::MatrixXf& x,
                           const std::shared_ptr<vimora::impl_host::NNLayerState>& state) {
    return layer.forward(vimora::impl_host::MinibatchList{batch(x)}, state)->content;
}

inline void expect_near(const Eigen::MatrixXf& got, const Eigen::MatrixXd& want) {
    ASSERT_EQ(got.rows(), want.rows());
    ASSERT_EQ(got.cols(), want.cols());
    if (got.size() == 0) return;
    EXPECT_LT((got.cast<double>() - want).cwiseAbs().maxCoeff(), 1e-4) << got << "\n\n" << want;
}

// The frames a new stream yields for x fed in blocks of 1 to max_block frames (random sizes),
// or whole when max_block is 0.
inline Eigen::MatrixXf stream_in_blocks(const vimora::impl_host::NNLayer& layer,
                                        const Eigen::MatrixXf& x, int max_block,
                                        std::mt19937& rng) {
    const auto state = layer.create_state();
    Eigen::MatrixXf all;
    std::uniform_int_distribution<int> size(1, std::max(1, max_block));
    for (Eigen::Index at = 0; at < x.cols();) {
        const Eigen::Index n =
            max_block == 0 ? x.cols() : std::min<Eigen::Index>(size(rng), x.cols() - at);
        const Eigen::MatrixXf y = run(layer, x.middleCols(at, n), state);
        all.conservativeResize(y.rows(), all.cols() + y.cols());
        all.rightCols(y.cols()) = y;
        at += n;
    }
    return all;
}

}  // namespace vimora_test
