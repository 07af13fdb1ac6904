// "Bias": adds a learned vector to every frame. It is also the base of the fully connected and
// product layers, whose bias vector and set_bias are the hook through which a caller hands a
// vector to a named layer of a loaded model.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"

namespace vimora::impl_host {

class BiasLayer : public NNLayer {
public:
    explicit BiasLayer(std::string name);
    BiasLayer(std::string name, const XmlNode* element);
    // Shares the bias values with the source until one of them replaces its bias.
    BiasLayer(const BiasLayer& other) = default;
    ~BiasLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // A failed load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // R(r, c) = X(r, c) + b(r); a layer without a bias is refused.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    // Replaces the bias by a copy of `values`, of any length; a copy of the layer keeps the old.
    void set_bias(const Eigen::VectorXf& values) override;

    // The bias, an empty view before one is loaded or given.
    const VectorView& get_bias() const;

    static void regist_builder();

    // Null until the layer is loaded or given a bias.
    std::shared_ptr<const VectorView> bias;
    WeightStorage bias_buffers;

protected:
    // For the derived layers: their own type text, no bias.
    BiasLayer(std::string name, std::string type);
    // Raises "Layer %s holds no parameters" (with the type text) unless a bias is there.
    void require_bias(const char* function) const;
    // Takes a heap copy of `values` as the bias, owned by bias_buffers.
    void take_bias(const Eigen::Ref<const Eigen::VectorXf>& values);
    // The forms of a layer whose only parameter is the bias vector: the record (the kind, then
    // the vector of float or half values; "<kind> Layer" when the kind differs) and the element
    // of that kind with its one "bias" child (`method` names the reader in the wrong-type text).
    void load_vector_form(std::istream& stream, const char* kind, bool half, const char* function);
    void dump_vector_form(std::ostream& stream, const char* kind, bool half,
                          const char* function) const;
    void load_bias_element(const XmlNode* element, const char* kind, const char* method,
                           const char* function);
    void dump_bias_element(XmlNode* parent, XmlAllocator& document, const char* kind,
                           const char* function) const;
};

}  // namespace vimora::impl_host
