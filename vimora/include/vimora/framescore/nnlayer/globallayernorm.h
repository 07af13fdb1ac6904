// "GlobalLayerNorm": one mean and one variance over all N x T values of a call, then `weight`
// and `bias` per feature; each call (block) is normalised by its own statistics.
#pragma once

#include "vimora/framescore/nnlayer/normalisation.h"

namespace vimora::impl_host {

class GlobalLayerNormLayer : public NormalisationLayer {
public:
    explicit GlobalLayerNormLayer(std::string name);
    GlobalLayerNormLayer(const GlobalLayerNormLayer& other) = default;
    ~GlobalLayerNormLayer() override;

    using NormalisationLayer::forward;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();
    // Binds "GlobalLayerNorm" to load-then-compress and "CompressedGlobalLayerNorm" to the compressed form.
    static void regist_compressed_builder();
};

class CompressedGlobalLayerNormLayer : public GlobalLayerNormLayer {
public:
    explicit CompressedGlobalLayerNormLayer(std::string name);
    // The loaded layer's values, unrounded.
    explicit CompressedGlobalLayerNormLayer(const GlobalLayerNormLayer& plain);
};

}  // namespace vimora::impl_host
