// The tensor that layers take and return: a block of frames, one column per frame, whose rows
// are laid out over one or more feature axes.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

#include "vimora/base/flow_item.h"

namespace vimora::impl_host {

class Minibatch {
public:
    using Axes = std::vector<std::uint64_t>;
    using RowMajorMatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    // One frame holding the single feature 0.
    Minibatch();
    // One feature axis of the row count; one frame per column. Column blocks of a matrix
    // convert to the matrix.
    explicit Minibatch(Eigen::MatrixXf content);
    // The product of `axes` must equal the row count.
    Minibatch(Eigen::MatrixXf content, Axes axes);
    // One column per frame; every frame must hold a float vector of the first frame's length.
    // An empty (or null) sequence raises std::out_of_range.
    explicit Minibatch(const std::shared_ptr<const FlowItemVector>& frames);
    // The inputs stacked along `axis` (only minibatches with one feature axis can be joined).
    Minibatch(const std::vector<std::shared_ptr<Minibatch>>& inputs, std::uint64_t axis);

    // Rows start..end (inclusive) of the one feature axis, for every frame.
    std::shared_ptr<Minibatch> slice(std::uint64_t axis, std::uint64_t start, std::uint64_t end,
                                     std::uint64_t step) const;
    // out = W * content + b (b added to every frame); W column- or row-major.
    void linear_xform(const Eigen::MatrixXf& w, const Eigen::VectorXf& b, Minibatch& out) const;
    void linear_xform(const RowMajorMatrixXf& w, const Eigen::VectorXf& b, Minibatch& out) const;
    // Not implemented.
    std::shared_ptr<Minibatch> reshape(const Axes& axes) const;

    Eigen::MatrixXf content;
    Axes axes;
    std::uint64_t minibatch_size;

private:
    template <class Weights>
    void linear_xform_with(const Weights& w, const Eigen::VectorXf& b, Minibatch& out) const;
};

}  // namespace vimora::impl_host
