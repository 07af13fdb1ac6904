// "Prod": multiplies every frame, feature by feature, by a learned vector (the bias vector of the
// bias layer). Its set_bias is the hook that puts a speaker embedding into a loaded model.
#pragma once

#include "vimora/framescore/nnlayer/bias.h"

namespace vimora::impl_host {

class ProdLayer : public BiasLayer {
public:
    explicit ProdLayer(std::string name);
    ProdLayer(std::string name, const XmlNode* element);
    ProdLayer(std::string name, std::string type);
    ProdLayer(const ProdLayer& other) = default;
    ~ProdLayer() override;

    using BiasLayer::dump_binary;
    using BiasLayer::dump_xml;
    using BiasLayer::forward;
    using BiasLayer::load_binary;
    using BiasLayer::load_xml;

    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // With S weights: an input of S rows is scaled row by row; one of 2S rows has its upper half
    // scaled in the first (N + 1) / 2 columns (the rest 0) and its lower half copied.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    // Only a vector of the layer's own length: "Bias size does not match. (S , |v|)".
    void set_bias(const Eigen::VectorXf& values) override;

    static void regist_builder();
    static void regist_compressed_builder();
};

// Computes as ProdLayer; its binary record holds half-precision weights.
class CompressedProdLayer : public ProdLayer {
public:
    explicit CompressedProdLayer(std::string name);
    // Shares the loaded layer's weights (not rounded).
    explicit CompressedProdLayer(const ProdLayer& loaded);

    using ProdLayer::dump_binary;
    using ProdLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

}  // namespace vimora::impl_host
