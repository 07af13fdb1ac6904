/*
 * Normalises a minibatch with one mean and one deviation taken over all its rows and frames
 * together, then scales and shifts each row by its own weight and bias. forward works on a copy,
 * so the caller's minibatch keeps its values. The compressed variant builds on the plain layer and
 * runs compress() as the last step of construction.
 */
#include "vimora/framescore/nnlayer/globallayernorm.h"

#include <cmath>
#include <cstdint>

#include "layer_kit.h"

namespace vimora::impl_host {

GlobalLayerNormLayer::GlobalLayerNormLayer(std::string name)
    : NormalisationLayer(std::move(name), "GlobalLayerNorm") {}

GlobalLayerNormLayer::~GlobalLayerNormLayer() = default;

std::shared_ptr<Minibatch> GlobalLayerNormLayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = checked_input(inputs);
    Eigen::MatrixXf y = input.content;
    const auto k = static_cast<float>(static_cast<std::int64_t>(y.rows()) * y.cols());
    // d is a view of y, so subtracting m centres y itself and the loop below reads centred values.
    // One frame holding 1 and 3 has k = 2 and m = 2, becomes -1 and 1, and is divided by sqrt(1 +
    // eps).
    auto d = y.array();
    const float m = d.sum() / k;
    d -= m;
    const float s = std::sqrt(d.square().sum() / k + eps);
    for (Eigen::Index t = 0; t < y.cols(); ++t)
        y.col(t).array() = y.col(t).array() / s * weight.array() + bias.array();
    return std::make_shared<Minibatch>(std::move(y));
}

void GlobalLayerNormLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("GlobalLayerNorm",
                                    kit::loading_factory<GlobalLayerNormLayer>());
}

void GlobalLayerNormLayer::regist_compressed_builder() {
    kit::regist_compressed<GlobalLayerNormLayer, CompressedGlobalLayerNormLayer>(
        "GlobalLayerNorm", "CompressedGlobalLayerNorm");
}

CompressedGlobalLayerNormLayer::CompressedGlobalLayerNormLayer(std::string name)
    : GlobalLayerNormLayer(std::move(name)) {
    compress();
}

CompressedGlobalLayerNormLayer::CompressedGlobalLayerNormLayer(const GlobalLayerNormLayer& plain)
    : GlobalLayerNormLayer(plain) {
    compress();
}

}  // namespace vimora::impl_host
