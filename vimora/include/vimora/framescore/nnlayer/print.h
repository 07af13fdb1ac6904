// "Print": writes its label, the input's size and every frame to standard output and passes the
// values on.
#pragma once

#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

class PrintLayer : public NNLayer {
public:
    explicit PrintLayer(std::string name);
    ~PrintLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // The label and the stored name (cut at its first NUL).
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    // The mandatory attribute `layer_name`, which dump_xml writes.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // "Layer:<layer_name> [R,C]", then one line per frame, each value followed by a blank; each
    // line flushed. The result has one feature axis.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();

    std::string layer_name;
};

}  // namespace vimora::impl_host
