// "BatchNorm": y = (x - mean) / sqrt(var + eps) * weight + bias per feature, from stored
// statistics; every frame on its own. Binary order weight, bias, var, mean, eps.
#pragma once

#include "vimora/framescore/nnlayer/normalisation.h"

namespace vimora::impl_host {

class BatchNormLayer : public NormalisationLayer {
public:
    explicit BatchNormLayer(std::string name);
    BatchNormLayer(const BatchNormLayer& other) = default;
    ~BatchNormLayer() override;

    using NormalisationLayer::forward;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();
    // Binds "BatchNorm" to load-then-compress and "CompressedBatchNorm" to the compressed form.
    static void regist_compressed_builder();

    Eigen::VectorXf mean;
    Eigen::VectorXf var;

protected:
    using NormalisationLayer::stored_vectors;
    std::vector<std::pair<const char*, Eigen::VectorXf*>> stored_vectors() override;
};

class CompressedBatchNormLayer : public BatchNormLayer {
public:
    explicit CompressedBatchNormLayer(std::string name);
    // The loaded layer's values, unrounded.
    explicit CompressedBatchNormLayer(const BatchNormLayer& plain);
};

}  // namespace vimora::impl_host
