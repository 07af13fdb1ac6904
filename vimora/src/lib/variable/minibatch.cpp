/*
 * Keeps a batch of samples as a matrix with one column per sample, plus a list of axes that
 * describes how the rows of a column are laid out. The product of the axes equals the row count,
 * and minibatch_size equals the column count; constructors and operations keep these three in
 * step. A batch is made from a matrix, from a sequence of frames or by joining other batches, and
 * can then be sliced or put through a linear transformation. Joining, slicing and transforming
 * accept batches with a single axis only.
 */
#include "vimora/variable/minibatch.h"

#include <functional>
#include <numeric>
#include <stdexcept>

#include "vimora/error.h"

namespace vimora::impl_host {
namespace {

constexpr const char* minibatch_source = "vimora/src/lib/variable/minibatch";
constexpr const char* constructor = "vimora::impl_host::Minibatch::Minibatch";
constexpr const char* slice_function = "vimora::impl_host::Minibatch::slice";

std::uint64_t product(const Minibatch::Axes& axes) {
    // The start value sets the type in which accumulate computes, so a plain 1 would squeeze the
    // product into int. An empty list gives 1, and {4, 5} gives 20.
    return std::accumulate(axes.begin(), axes.end(), std::uint64_t{1},
                           std::multiplies<std::uint64_t>());
}

}  // namespace

// Starts as one sample holding a single zero, not as an empty batch, so rows, columns and axes
// agree from the beginning.
Minibatch::Minibatch() : content(Eigen::MatrixXf::Zero(1, 1)), axes{1}, minibatch_size(1) {}

// The parameter hides the member and has been moved from, so the sizes are read through
// this->content. That works only while content is declared ahead of axes and minibatch_size, since
// members are initialized in order of declaration.
Minibatch::Minibatch(Eigen::MatrixXf content)
    : content(std::move(content)),
      axes{static_cast<std::uint64_t>(this->content.rows())},
      minibatch_size(static_cast<std::uint64_t>(this->content.cols())) {}

Minibatch::Minibatch(Eigen::MatrixXf content, Axes axes)
    : content(std::move(content)),
      axes(std::move(axes)),
      minibatch_size(static_cast<std::uint64_t>(this->content.cols())) {
    // For example, axes {3, 4} need a content of 12 rows.
    if (product(this->axes) != static_cast<std::uint64_t>(this->content.rows()))
        throw_runtime_error(
            minibatch_source, __LINE__, constructor, nullptr,
            "Specified dimensionlity does not match the size of the given minibatch content");
}

Minibatch::Minibatch(const std::shared_ptr<const FlowItemVector>& frames_in)
    : axes{0}, minibatch_size(0) {
    const std::shared_ptr<const FlowItemVector> frames = frames_in;  // held while building
    if (!frames) throw std::out_of_range("Minibatch: no frame sequence");
    const auto n = frames->size();
    minibatch_size = n;
    // The first frame sets the dimension. An empty sequence makes at() throw std::out_of_range,
    // the same type as for a null pointer above.
    const auto d = boost::get<Eigen::VectorXf>(frames->at(0)).size();
    axes = {static_cast<std::uint64_t>(d)};
    content = Eigen::MatrixXf::Zero(d, static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& frame = boost::get<Eigen::VectorXf>((*frames)[i]);
        // Every frame must have exactly the length of the first one; longer frames aren't cut, as
        // they are when the sampler gathers frames.
        if (frame.size() != d)
            throw_runtime_error(minibatch_source, __LINE__, constructor, nullptr,
                                "number of dimentions of input data does not accord");
        content.col(static_cast<Eigen::Index>(i)) = frame;
    }
}

// Joins batches along one axis, matching samples by column. Batches of 3 and 5 rows with 4 samples
// each give axes {8} and an 8 x 4 content, the first in rows 0 to 2 and the second in rows 3 to 7.
Minibatch::Minibatch(const std::vector<std::shared_ptr<Minibatch>>& inputs, std::uint64_t axis)
    : minibatch_size(0) {
    for (std::size_t m = 0; m < inputs.size(); ++m) {
        const Minibatch& input = *inputs[m];
        if (m == 0) {
            axes = input.axes;
            minibatch_size = input.minibatch_size;
            if (axis >= axes.size())
                throw_runtime_error(minibatch_source, __LINE__, constructor, nullptr,
                                    "Invalid axis is specified");
            continue;
        }
        if (input.axes.size() != axes.size())
            throw_runtime_error(minibatch_source, __LINE__, constructor, nullptr,
                                "Number of axes of input minibatches does not accord");
        if (input.minibatch_size != minibatch_size)
            throw_runtime_error(minibatch_source, __LINE__, constructor, nullptr,
                                "Minibatch size of input minibatches does not accord");
        // Sizes add up along the joined axis and must be equal along every other one.
        for (std::size_t k = 0; k < axes.size(); ++k) {
            if (k == axis)
                axes[k] += input.axes[k];
            else if (axes[k] != input.axes[k])
                throw_runtime_error(minibatch_source, __LINE__, constructor, nullptr,
                                    "Dimension of %d-th axis does not match", static_cast<int>(k));
        }
    }
    content = Eigen::MatrixXf::Zero(static_cast<Eigen::Index>(product(axes)),
                                    static_cast<Eigen::Index>(minibatch_size));
    // Comes after the comparisons above, so inputs that don't fit together report their own error
    // first. The copy below relies on it: with a single axis, each input is one contiguous block
    // of rows.
    if (axes.size() != 1)
        throw_runtime_error(minibatch_source, __LINE__, constructor, nullptr, "Not implemented");
    Eigen::Index row = 0;
    for (const auto& input : inputs) {
        content.middleRows(row, input->content.rows()) = input->content;
        row += input->content.rows();
    }
}

std::shared_ptr<Minibatch> Minibatch::slice(std::uint64_t axis, std::uint64_t start,
                                            std::uint64_t end, std::uint64_t step) const {
    if (step != 1) throw_runtime_error(minibatch_source, __LINE__, slice_function, nullptr, "Not implemented");
    if (axis >= axes.size())
        throw_runtime_error(minibatch_source, __LINE__, slice_function, nullptr, "Invalid axis is specified");
    // A start equal to the axis size gets past this test but not the next one, as no end can be
    // both at least start and below the size.
    if (start > axes[axis])
        throw_runtime_error(minibatch_source, __LINE__, slice_function, nullptr, "Invalid start is specified");
    // The range is inclusive, so its end must lie inside the axis.
    if (end < start || end >= axes[axis])
        throw_runtime_error(minibatch_source, __LINE__, slice_function, nullptr, "Invalid end is specified");
    Axes sliced = axes;
    // Both ends count: start 2 and end 4 give 3 rows.
    sliced[axis] = end - start + 1;
    if (sliced.size() > 1)
        throw_runtime_error(minibatch_source, __LINE__, slice_function, nullptr, "Not implemented");
    // The constructor takes a matrix by value, so the chosen rows are copied and the slice shares
    // no storage with this batch.
    return std::make_shared<Minibatch>(
        content.middleRows(static_cast<Eigen::Index>(start), static_cast<Eigen::Index>(end - start + 1)),
        std::move(sliced));
}

// One body serves both storage orders of the weight. A 2 x 3 weight with a bias of 2 turns a 3 x 5
// content into 2 x 5 with axes {2}.
template <class Weights>
void Minibatch::linear_xform_with(const Weights& w, const Eigen::VectorXf& b,
                                  Minibatch& out) const {
    if (axes.size() != 1 || w.cols() != content.rows() || b.size() != w.rows())
        throw_runtime_error(minibatch_source, __LINE__, "vimora::impl_host::Minibatch::linear_xform", nullptr,
                            "Linear transformation size does not match the feature vector size.");
    // The result is completed in a local matrix before out is touched, so out may be this very
    // batch.
    Eigen::MatrixXf product = w * content;
    product.colwise() += b;
    out.content = std::move(product);
    out.minibatch_size = minibatch_size;
    out.axes = {static_cast<std::uint64_t>(w.rows())};
}

void Minibatch::linear_xform(const Eigen::MatrixXf& w, const Eigen::VectorXf& b,
                             Minibatch& out) const {
    linear_xform_with(w, b, out);
}

void Minibatch::linear_xform(const RowMajorMatrixXf& w, const Eigen::VectorXf& b,
                             Minibatch& out) const {
    linear_xform_with(w, b, out);
}

std::shared_ptr<Minibatch> Minibatch::reshape(const Axes&) const {
    throw_runtime_error(minibatch_source, __LINE__, "vimora::impl_host::Minibatch::reshape", nullptr,
                        "Not implemented");
}

}  // namespace vimora::impl_host
