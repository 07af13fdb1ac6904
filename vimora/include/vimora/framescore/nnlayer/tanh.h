// "Tanh": y = tanh(slope x - bias) for every element.
#pragma once

#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

class TanhLayer : public NNLayer {
public:
    // slope 1, bias 0.
    explicit TanhLayer(std::string name);
    ~TanhLayer() override;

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

}  // namespace vimora::impl_host
