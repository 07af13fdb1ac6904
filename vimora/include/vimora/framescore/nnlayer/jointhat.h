// The joint network with a separate blank branch: a call with real encoder and decoder features
// returns the blank projection and keeps its hidden activation in the stream's state; the next
// call whose input sums to zero returns the label projection of that activation.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"

namespace vimora::impl_host {

class JointHATLayer;

class JointHATLayerState : public NNLayerState {
public:
    explicit JointHATLayerState(const JointHATLayer* owner) : owner(owner) {}
    std::shared_ptr<NNLayerState> clone() const override;

    // The hidden activation of the last full call (H x T), empty when none is held.
    Eigen::MatrixXf hidden_cache;
    // The layer that made the state; no other layer accepts it.
    const JointHATLayer* owner;
};

class JointHATLayer : public NNLayer {
public:
    explicit JointHATLayer(std::string name);
    JointHATLayer(std::string name, const XmlNode* element);
    JointHATLayer(const JointHATLayer& other) = default;
    ~JointHATLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    std::shared_ptr<NNLayerState> create_state() const override;
    // A failed load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // Needs the state this layer made: cached, decoder-only or full evaluation (see above).
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    // Refused: the layer cannot run without its state.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    bool is_variable_length() const override;

    virtual std::shared_ptr<float> alloc_buffer(const std::string& field, std::int64_t rows,
                                                std::int64_t cols) const;

    static void regist_builder();
    static void regist_compressed_builder();

    RowMajorMatrixXf lin_enc_weight;      // H x E
    RowMajorMatrixXf lin_dec_weight;      // H x D
    RowMajorMatrixXf lin_out_weight;      // O x H
    RowMajorMatrixXf lin_out_blk_weight;  // B x H
    Eigen::VectorXf lin_bias;             // H
    Eigen::VectorXf lin_out_bias;         // O
    Eigen::VectorXf lin_out_blk_bias;     // B

protected:
    void load_record(std::istream& stream, bool half, const char* function);
    void dump_record(std::ostream& stream, bool half) const;
};

class CompressedJointHATLayer : public JointHATLayer {
public:
    explicit CompressedJointHATLayer(std::string name);
    explicit CompressedJointHATLayer(const JointHATLayer& layer);
    using JointHATLayer::dump_binary;
    using JointHATLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

}  // namespace vimora::impl_host
