// "KeepPaceMerge": merges input streams that deliver different numbers of frames per call, frame
// k of one input always with frame k of the others.
#pragma once

#include <string>

#include "vimora/framescore/nnlayer/keep_pace_concat.h"

namespace vimora::impl_host {

class KeepPaceMergeLayerState : public KeepPaceLayerState {
public:
    std::shared_ptr<NNLayerState> clone() const override;
};

class KeepPaceMergeLayer : public NNLayer {
public:
    explicit KeepPaceMergeLayer(std::string name);
    KeepPaceMergeLayer(std::string name, const XmlNode* element);
    ~KeepPaceMergeLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // A new, empty KeepPaceMergeLayerState.
    std::shared_ptr<NNLayerState> create_state() const override;
    // The label and the stored mode (cut at its first NUL, at most 64 KiB).
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    // The mandatory attribute `mode`, stored unchecked.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // The paced frames merged as MergeLayer merges. Every check (inputs, state, rows, mode, pace)
    // comes before the buffers change, so a refused call loses no buffered frame.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    // Always "NOT IMPLEMENTED": the layer needs its stream state.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();

    std::string mode = "add";
};

}  // namespace vimora::impl_host
