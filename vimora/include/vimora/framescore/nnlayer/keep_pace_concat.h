// "KeepPaceConcat": joins input streams that deliver different numbers of frames per call,
// frame k of one input always beside frame k of the others; plus the pacing step that the
// keep-pace layers share.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

// The frames of each input that were received but not yet emitted, one matrix per input in
// input order; empty until the first call.
class KeepPaceLayerState : public NNLayerState {
public:
    std::vector<Eigen::MatrixXf> buffers;
};

class KeepPaceConcatLayerState : public KeepPaceLayerState {
public:
    std::shared_ptr<NNLayerState> clone() const override;
};

// The state a keep-pace layer was given, which must be present and of class `kind`; else
// "Layer %s needs its stream state" or "Layer %s got the stream state of another layer kind".
KeepPaceLayerState& keep_pace_state(const std::shared_ptr<NNLayerState>& state,
                                    const std::type_info& kind, const std::string& type,
                                    const char* function);
// Refuses, before anything is changed, the calls that keep_pace cannot take: after the first call
// the number of inputs must equal the number of buffers, and an input must have the rows of the
// frames buffered for it. `type` and `function` name the layer in the messages.
void check_pace(const std::vector<Eigen::MatrixXf>& buffers, const MinibatchList& inputs,
                const std::string& type, const char* function);
// Appends every input's frames to its buffer (one empty buffer per input on the first call),
// then takes out of every buffer as many frames as the shortest holds: one minibatch per input,
// in input order, each with one feature axis. The inputs must have passed check_pace.
MinibatchList keep_pace(std::vector<Eigen::MatrixXf>& buffers, const MinibatchList& inputs);

class KeepPaceConcatLayer : public NNLayer {
public:
    explicit KeepPaceConcatLayer(std::string name);
    KeepPaceConcatLayer(std::string name, const XmlNode* element);
    ~KeepPaceConcatLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // A new, empty KeepPaceConcatLayerState.
    std::shared_ptr<NNLayerState> create_state() const override;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // The paced frames joined as ConcatLayer joins. Every check (inputs, state, axis, pace)
    // comes before the buffers change, so a refused call loses no buffered frame.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    // Always "NOT IMPLEMENTED": the layer needs its stream state.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();

    std::uint64_t axis = 0;
};

}  // namespace vimora::impl_host
