/*
 * Normalises each column of the input over its rows, giving it zero mean and about unit variance,
 * then scales and shifts every row by its own weight and bias.
 */
#include "vimora/framescore/nnlayer/layernorm.h"

#include <cmath>

#include "layer_kit.h"

namespace vimora::impl_host {

LayerNormLayer::LayerNormLayer(std::string name)
    : NormalisationLayer(std::move(name), "LayerNorm") {}

LayerNormLayer::~LayerNormLayer() = default;

std::shared_ptr<Minibatch> LayerNormLayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = checked_input(inputs);
    Eigen::MatrixXf y = input.content;
    const auto n = static_cast<float>(y.rows());
    for (Eigen::Index t = 0; t < y.cols(); ++t) {
        // d is a view, so each step rewrites y itself, and the variance is taken after the mean is
        // gone. A column (1, 3) gives m = 2, then (-1, 1) and s near 1; eps is added so that a
        // constant column does not divide by zero.
        auto d = y.col(t).array();
        const float m = d.sum() / n;
        d -= m;
        const float s = std::sqrt(d.square().sum() / n + eps);
        d = d / s * weight.array() + bias.array();
    }
    return std::make_shared<Minibatch>(std::move(y));
}

void LayerNormLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("LayerNorm", kit::loading_factory<LayerNormLayer>());
}

void LayerNormLayer::regist_compressed_builder() {
    kit::regist_compressed<LayerNormLayer, CompressedLayerNormLayer>("LayerNorm",
                                                                     "CompressedLayerNorm");
}

CompressedLayerNormLayer::CompressedLayerNormLayer(std::string name)
    : LayerNormLayer(std::move(name)) {
    compress();
}

CompressedLayerNormLayer::CompressedLayerNormLayer(const LayerNormLayer& plain)
    : LayerNormLayer(plain) {
    compress();
}

}  // namespace vimora::impl_host
