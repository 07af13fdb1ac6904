// "ReLU": y = x, or 0 where 0 > x (so NaN stays NaN and -0.0 stays -0.0).
#pragma once

#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

class ReLULayer : public NNLayer {
public:
    explicit ReLULayer(std::string name);
    ~ReLULayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // The input's shape and axis list are kept.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();
    // The shared-memory builder loads as the plain one does; the finder makes a new layer (the
    // layer has nothing to keep in the segment).
    static void regist_sm_builder();
    static void regist_sm_finder();
};

}  // namespace vimora::impl_host
