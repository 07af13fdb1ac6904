// "PReLU": y = P + a N with P = (0 > x ? 0 : x) and N = (x > 0 ? 0 : x), one `a` for all.
#pragma once

#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

class PReLULayer : public NNLayer {
public:
    // a = 0.25.
    explicit PReLULayer(std::string name);
    ~PReLULayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // Reads the label and `a`, then compares the label.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    // A missing `a` child restores the default.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // The input's shape and axis list are kept.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();
    // The shared-memory builder loads as the plain one does and stores `a` in the segment as
    // the float "a" under the layer's name; the finder reads it back and refuses a layer whose
    // value is not there.
    static void regist_sm_builder();
    static void regist_sm_finder();

    float a = 0.25f;
};

}  // namespace vimora::impl_host
