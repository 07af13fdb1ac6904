// The latency-controlled bidirectional LSTM layer: the frames of a stream in blocks of
// chunk_size frames and future_chunk_size look-ahead frames, the backward direction fresh in
// every block; its per-stream state and its compressed, quantized and shared-memory forms.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/blstm.h"

namespace vimora::impl_host {

// The memory of one stream: both directions' states and the look-ahead frames held for the
// next call (0 x 0 when none).
class LCBLSTMLayerState : public NNLayerState {
public:
    LCBLSTMLayerState() = default;
    LCBLSTMLayerState(std::shared_ptr<NNLayerState> forward_state,
                      std::shared_ptr<NNLayerState> backward_state, Eigen::MatrixXf buffer)
        : forward_state(std::move(forward_state)),
          backward_state(std::move(backward_state)),
          buffer(std::move(buffer)) {}
    std::shared_ptr<NNLayerState> clone() const override;

    std::shared_ptr<NNLayerState> forward_state;
    std::shared_ptr<NNLayerState> backward_state;
    Eigen::MatrixXf buffer;
};

// A full block of C + F frames: the forward direction over the C chunk frames (its state goes
// on from there) and over the F look-ahead frames (that state is dropped), the backward
// direction over all C + F from a fresh state. Shorter or longer runs go through both
// directions unsplit. The outputs are stacked ("concat") or added through tanh ("sum").
//
// Every load refuses chunk_size below 1 and future_chunk_size below 0. A forward call that
// fails leaves the stream's state as it was.
class LCBLSTMLayer : public BLSTMLayer {
public:
    explicit LCBLSTMLayer(std::string name);
    LCBLSTMLayer(std::string name, const XmlNode* element);
    LCBLSTMLayer(const LCBLSTMLayer& other) = default;
    ~LCBLSTMLayer() override;

    using BLSTMLayer::dump_binary;
    using BLSTMLayer::dump_xml;
    using BLSTMLayer::load_binary;
    using BLSTMLayer::load_xml;

    std::shared_ptr<NNLayerState> create_state() const override;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // The blocks of the one input; timed by the stop-watch "vimora::LCBLSTMLayer::forward".
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    // A call may hand out another number of frames than it was given.
    bool is_variable_length() const override;

    // One block (with the held frames in front when store_buffer is on) into `result`.
    virtual Eigen::MatrixXf& forward_chunk(Eigen::MatrixXf& result, const Eigen::MatrixXf& in,
                                           LCBLSTMLayerState& state) const;
    // Both directions over all frames of `in`, from and into the state.
    virtual Eigen::MatrixXf& forward_unsplit(Eigen::MatrixXf& result, const Eigen::MatrixXf& in,
                                             LCBLSTMLayerState& state) const;

    static void regist_builder();
    static void regist_compressed_builder();
    static void regist_quantized_builder();
    static void regist_sm_builder();
    static void regist_sm_finder();

    std::int32_t chunk_size = 0;
    std::int32_t future_chunk_size = 0;
    bool store_buffer = false;

    // The three block settings as a load reads them.
    struct Blocks {
        std::int32_t chunk_size = 0;
        std::int32_t future_chunk_size = 0;
        bool store_buffer = false;
    };

protected:
    void set_blocks(const Blocks& blocks);
};

// Computes like LCBLSTMLayer; its binary record holds half-precision weights.
class CompressedLCBLSTMLayer : public LCBLSTMLayer {
public:
    explicit CompressedLCBLSTMLayer(std::string name);
    explicit CompressedLCBLSTMLayer(const LCBLSTMLayer& layer);
    using LCBLSTMLayer::dump_binary;
    using LCBLSTMLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

// Directions of quantized weights, made by the quantized BLSTM's direction factory. The
// quantized forms carry no output format: such a layer is concat, and a sum layer refuses to
// write them.
class QuantizedLCBLSTMLayer : public LCBLSTMLayer {
public:
    explicit QuantizedLCBLSTMLayer(std::string name);
    QuantizedLCBLSTMLayer(std::string name, const XmlNode* element);
    using LCBLSTMLayer::dump_binary;
    using LCBLSTMLayer::dump_xml;
    using LCBLSTMLayer::load_binary;
    using LCBLSTMLayer::load_xml;
    void dump_binary(std::ostream& stream) const override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    std::unique_ptr<LSTMLayer> create_direction(
        const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
        const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
        const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
        const Eigen::Ref<const Eigen::VectorXf>& lateral_bias) override;
    void load_binary2(std::istream& stream);
    void load_xml2(const XmlNode* element);
};

// Directions and the objects "chunk_size", "future_chunk_size", "store_buffer" and
// "output_format" in a shared-memory segment under <prefix>::<layer name>. A find takes the
// three block settings only when all of them are there, and the output format when present.
class SMLCBLSTMLayer : public LCBLSTMLayer {
public:
    SMLCBLSTMLayer(std::string name, const SMManager& manager);
    ~SMLCBLSTMLayer() override;
    using LCBLSTMLayer::load_binary;
    using LCBLSTMLayer::load_xml;
    void load_binary(std::istream& stream) override;
    void load_xml(const XmlNode* element) override;
    std::unique_ptr<LSTMLayer> create_direction(
        const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
        const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
        const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
        const Eigen::Ref<const Eigen::VectorXf>& lateral_bias) override;
    void load_shared_memory();

    const SMManager& manager() const;

private:
    std::shared_ptr<bidi::SMDirections> sm_;
};

}  // namespace vimora::impl_host
