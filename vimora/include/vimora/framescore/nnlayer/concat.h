// "Concat": the inputs' rows one after the other for every frame (the joining constructor of
// Minibatch).
#pragma once

#include <cstdint>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

class ConcatLayer : public NNLayer {
public:
    explicit ConcatLayer(std::string name);
    ConcatLayer(std::string name, const XmlNode* element);
    ~ConcatLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();

    std::uint64_t axis = 0;
};

}  // namespace vimora::impl_host
