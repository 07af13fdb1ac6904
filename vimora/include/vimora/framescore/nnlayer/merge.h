// "Merge": inputs of one shape combined element by element, left to right, by "add" or
// "product".
#pragma once

#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

// The checks of the merge step, in its order, for each input after the first: its number of
// frames (when `frames` is set), its number of rows, then the mode.
void check_merge(const MinibatchList& inputs, const std::string& mode, bool frames,
                 const char* function);
// The merge step of the merge layers, on inputs that are present: a copy of the first input,
// then for each further input the column check, the row check and the mode's operation (a mode
// other than "add" and "product" is refused). `function` names the reporting method.
std::shared_ptr<Minibatch> merge_minibatches(const MinibatchList& inputs, const std::string& mode,
                                             const char* function);

class MergeLayer : public NNLayer {
public:
    explicit MergeLayer(std::string name);
    MergeLayer(std::string name, const XmlNode* element);
    ~MergeLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // The label and the stored mode (cut at its first NUL, at most 64 KiB).
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    // The mandatory attribute `mode`, stored unchecked.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // One input is copied whatever the mode; the result has one feature axis.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();

    std::string mode = "add";
};

}  // namespace vimora::impl_host
