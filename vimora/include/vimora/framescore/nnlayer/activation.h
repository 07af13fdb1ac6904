// The element-wise activations y = f(slope x - bias): one layer class per function f, all with
// the same forms. The binary form is the type label, then slope and bias as 32-bit floats; the
// XML form has the children "slope" and "bias", a missing one restoring its default. The
// forward pass keeps the input's shape and axis list.
#pragma once

#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

// Function (defined beside the layer's definitions) gives the type label, the texts the
// errors name and f.
template <class Function>
class ActivationLayer : public NNLayer {
public:
    // slope 1, bias 0.
    explicit ActivationLayer(std::string name);
    ~ActivationLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    // A missing `slope` or `bias` child restores its default.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // The input's shape and axis list are kept.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();

    float slope = 1.0f;
    float bias = 0.0f;
};

// "Sigmoid": f(t) = 1 / (1 + exp(-t)).
struct SigmoidFunction;
// "Tanh": f(t) = tanh(t).
struct TanhFunction;

extern template class ActivationLayer<SigmoidFunction>;
extern template class ActivationLayer<TanhFunction>;

}  // namespace vimora::impl_host
