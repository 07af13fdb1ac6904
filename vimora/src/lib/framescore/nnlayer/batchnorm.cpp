/*
 * Normalises each feature by stored statistics and then rescales it: subtract mean, divide by
 * sqrt(var + eps), multiply by weight, add bias.
 */
#include "vimora/framescore/nnlayer/batchnorm.h"

#include <cmath>

#include "layer_kit.h"

namespace vimora::impl_host {

BatchNormLayer::BatchNormLayer(std::string name)
    : NormalisationLayer(std::move(name), "BatchNorm") {}

BatchNormLayer::~BatchNormLayer() = default;

// The pointers lead to the members that forward reads, so they are valid only while this layer
// exists.
std::vector<std::pair<const char*, Eigen::VectorXf*>> BatchNormLayer::stored_vectors() {
    return {{"weight", &weight}, {"bias", &bias}, {"var", &var}, {"mean", &mean}};
}

std::shared_ptr<Minibatch> BatchNormLayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = checked_input(inputs);
    // Loads keep the four vectors of one length, so the rows fit every one of them.
    const Eigen::ArrayXf scale = (var.array() + eps).sqrt();
    // Works on a copy, so the input stays unchanged. With x = 3, mean = 1, var + eps = 4, weight =
    // 0.5 and bias = 1, the result is (3 - 1) / 2 * 0.5 + 1 = 1.5.
    Eigen::MatrixXf y = input.content;
    for (Eigen::Index t = 0; t < y.cols(); ++t)
        y.col(t).array() =
            (y.col(t).array() - mean.array()) / scale * weight.array() + bias.array();
    return std::make_shared<Minibatch>(std::move(y));
}

void BatchNormLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("BatchNorm", kit::loading_factory<BatchNormLayer>());
}

void BatchNormLayer::regist_compressed_builder() {
    kit::regist_compressed<BatchNormLayer, CompressedBatchNormLayer>("BatchNorm",
                                                                     "CompressedBatchNorm");
}

CompressedBatchNormLayer::CompressedBatchNormLayer(std::string name)
    : BatchNormLayer(std::move(name)) {
    compress();
}

CompressedBatchNormLayer::CompressedBatchNormLayer(const BatchNormLayer& plain)
    : BatchNormLayer(plain) {
    compress();
}

}  // namespace vimora::impl_host
