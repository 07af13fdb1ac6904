// "Slice": rows start..end (inclusive) of one feature axis, for every frame.
#pragma once

#include <cstdint>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

class SliceLayer : public NNLayer {
public:
    explicit SliceLayer(std::string name);
    SliceLayer(std::string name, const XmlNode* element);
    ~SliceLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    // A missing child restores its field's default.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // Minibatch::slice with the fields, its checks included.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();

    std::uint64_t axis = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t step = 1;
};

}  // namespace vimora::impl_host
