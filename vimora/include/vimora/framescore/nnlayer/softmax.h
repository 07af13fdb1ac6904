// "Softmax": every frame column becomes exp((x - max) / temperature), normalised to sum 1.
#pragma once

#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

class SoftmaxLayer : public NNLayer {
public:
    // temperature 1.
    explicit SoftmaxLayer(std::string name);
    ~SoftmaxLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // Reads the label and `temperature`, then compares the label.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    // A missing `temperature` child restores the default.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // Over all rows of each column; the result has one feature axis.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();

    float temperature = 1.0f;
};

}  // namespace vimora::impl_host
