// "SliceAlongTime": frames start..end-1 of each block; negative indices count back from the
// block's end, an end of 0 means the block's end.
#pragma once

#include <cstdint>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

class SliceAlongTime : public NNLayer {
public:
    explicit SliceAlongTime(std::string name);
    SliceAlongTime(std::string name, const XmlNode* element);
    ~SliceAlongTime() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // An empty stretch, and a negative start that lies before the block's first frame, are
    // refused. The result has one feature axis.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();

    std::int32_t start = 0;
    std::int32_t end = 0;
};

}  // namespace vimora::impl_host
