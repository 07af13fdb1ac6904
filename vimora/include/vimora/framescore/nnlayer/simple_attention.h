// The simple attention layer: one running summary of everything a stream has given it, weighted
// by softmax(context' tanh(W h + b)) over the stream's frames h; and its compressed form.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

#include "vimora/framescore/nnlayer/attention.h"
#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

// Every frame one stream has given the layer, oldest first. The history grows by every call's
// frames and is never shortened, and each call works over all of it: the caller ends a stream
// (its scorer's reset makes a new state) to bound the memory and the time of a call.
class SimpleAttentionLayerState : public NNLayerState {
public:
    std::shared_ptr<NNLayerState> clone() const override;

    // The frames as a D x N matrix, one column a frame.
    Eigen::Map<const Eigen::MatrixXf> frames() const;
    Eigen::Index size() const { return count; }
    // Appends the columns; the caller has checked their feature count.
    void append(const Eigen::Ref<const Eigen::MatrixXf>& columns);

    Eigen::Index features = 0;  // D of every frame, once there is one
    Eigen::Index count = 0;     // N
    std::vector<float> history; // N frames of D values, one after another
};

class SimpleAttentionLayer : public NNLayer {
public:
    explicit SimpleAttentionLayer(std::string name);
    SimpleAttentionLayer(std::string name, const XmlNode* node);
    // Shares the projection's weights and copies the context.
    SimpleAttentionLayer(const SimpleAttentionLayer& other) = default;
    ~SimpleAttentionLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // An empty history.
    std::shared_ptr<NNLayerState> create_state() const override;
    // Every load checks weight D x D, bias D and context D; a failed load leaves the layer as it
    // was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* node) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // Appends the input's frames to the stream's history and returns the summary of the whole
    // history as one frame (D zeros while it is empty). A null state, another layer kind's state,
    // a feature count other than the weight's or than the stream's earlier frames are refused
    // before anything is appended.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    // Raises "Not implemented": the layer needs its stream.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    bool is_variable_length() const override;

    static void regist_builder();
    static void regist_compressed_builder();

    Linear linear;            // D x D with its bias, always used
    Eigen::VectorXf context;  // D

protected:
    void load_record(std::istream& stream, bool half, const char* function);
    void dump_record(std::ostream& stream, bool half) const;
};

// Computes like SimpleAttentionLayer; its binary record holds half-precision weights.
class CompressedSimpleAttentionLayer : public SimpleAttentionLayer {
public:
    explicit CompressedSimpleAttentionLayer(std::string name);
    explicit CompressedSimpleAttentionLayer(const SimpleAttentionLayer& layer);
    using SimpleAttentionLayer::dump_binary;
    using SimpleAttentionLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

}  // namespace vimora::impl_host
