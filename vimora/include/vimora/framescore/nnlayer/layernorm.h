// "LayerNorm": every frame normalised by its own mean and (biased) variance over the N features,
// then scaled by `weight` and shifted by `bias` per feature.
#pragma once

#include "vimora/framescore/nnlayer/normalisation.h"

namespace vimora::impl_host {

class LayerNormLayer : public NormalisationLayer {
public:
    explicit LayerNormLayer(std::string name);
    LayerNormLayer(const LayerNormLayer& other) = default;
    ~LayerNormLayer() override;

    using NormalisationLayer::forward;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();
    // Binds "LayerNorm" to load-then-compress and "CompressedLayerNorm" to the compressed form.
    static void regist_compressed_builder();
};

class CompressedLayerNormLayer : public LayerNormLayer {
public:
    explicit CompressedLayerNormLayer(std::string name);
    // The loaded layer's values, unrounded.
    explicit CompressedLayerNormLayer(const LayerNormLayer& plain);
};

}  // namespace vimora::impl_host
