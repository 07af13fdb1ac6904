/*
 * Multiplies its input by a logistic gate computed from that same input, leaving loading, dumping
 * and the gate itself to SlopeBiasLayer.
 */
#include "vimora/framescore/nnlayer/swish.h"

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {

// The base class keeps a pointer to this object, so it has to live as long as any layer built with
// it.
constexpr SlopeBiasLayer::Texts swish_texts{
    "Swish",
    "vimora/src/lib/framescore/nnlayer/swish",
    "SwishLayer::load_xml()",
    "vimora::impl_host::SwishLayer::load_xml",
    "vimora::impl_host::SwishLayer::load_binary",
    "vimora::impl_host::SwishLayer::forward",
};

}  // namespace

SwishLayer::SwishLayer(std::string name) : SlopeBiasLayer(std::move(name), swish_texts) {}

SwishLayer::SwishLayer(std::string name, const XmlNode* element) : SwishLayer(std::move(name)) {
    load_xml(element);
}

std::shared_ptr<Minibatch> SwishLayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = single_input(inputs);
    // With slope 1 and bias 0 an input of 2 is multiplied by 0.881 and gives 1.762.
    return std::make_shared<Minibatch>(gate(input.content, input.content), input.axes);
}

void SwishLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Swish", kit::loading_factory<SwishLayer>());
}

}  // namespace vimora::impl_host
