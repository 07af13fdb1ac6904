// Layer weights kept as views on shared float buffers: a copied layer shares views and buffers,
// and a layer in a shared-memory segment points its views into the segment, whose memory the
// views never free.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

namespace vimora::impl_host {

using RowMajorMatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMajorMap = Eigen::Map<const RowMajorMatrixXf>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXf>;

// A row-major float matrix that lives elsewhere; empty is a null pointer and zero sizes.
struct MatrixView {
    const float* data = nullptr;
    Eigen::Index rows = 0;
    Eigen::Index cols = 0;

    bool empty() const { return rows * cols == 0; }
    ConstRowMajorMap map() const { return ConstRowMajorMap(data, rows, cols); }
};

// A float vector that lives elsewhere.
struct VectorView {
    const float* data = nullptr;
    Eigen::Index size = 0;

    bool empty() const { return size == 0; }
    ConstVectorMap map() const { return ConstVectorMap(data, size); }
};

// One owner of the memory behind views: a heap buffer freed with its last owner, or an address
// in a segment whose release does nothing.
using WeightBuffer = std::shared_ptr<const float>;
using WeightStorage = std::vector<WeightBuffer>;

// Builds views and the storage that keeps their memory alive.
class WeightStore {
public:
    // A new heap buffer holding a copy of the values.
    std::shared_ptr<const MatrixView> copy_matrix(const Eigen::Ref<const RowMajorMatrixXf>& matrix);
    std::shared_ptr<const VectorView> copy_vector(const Eigen::Ref<const Eigen::VectorXf>& vector);
    // Views on memory owned by a segment: kept in the storage with a release that does nothing.
    std::shared_ptr<const MatrixView> in_segment(const float* data, Eigen::Index rows,
                                                 Eigen::Index cols);
    std::shared_ptr<const VectorView> in_segment(const float* data, Eigen::Index size);

    WeightStorage storage;
};

// An empty view (a quantized layer's float weights when it was loaded already quantized).
std::shared_ptr<const MatrixView> empty_matrix_view();

}  // namespace vimora::impl_host
