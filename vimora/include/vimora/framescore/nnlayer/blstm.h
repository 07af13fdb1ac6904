// The bidirectional LSTM layer: a forward and a backward direction over the same frames, joined
// frame by frame; its per-stream state, its directions and its compressed, quantized and
// shared-memory weight forms.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/lstm.h"

class SMManager;

namespace vimora::impl_host {

namespace bidi {
class SMDirections;
}
namespace kit {
struct Where;
}

// One direction of a bidirectional layer: the LSTM of T with a recurrent bias of its own, added
// to the gate inputs of every frame.
template <class T>
class LSTMLayer2 : public T {
public:
    explicit LSTMLayer2(std::string name);
    // T's layer from the three weights (quantized when T is), then a copy of the lateral bias.
    LSTMLayer2(std::string name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
               const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
               const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
               const Eigen::Ref<const Eigen::VectorXf>& lateral_bias);
    ~LSTMLayer2() override;

    Eigen::VectorXf get_lateral_bias() const override;
    using T::gate_preactivation;
    // T's gate inputs, then the lateral bias added.
    void gate_preactivation(const float* h, const float* x, float* z,
                            LSTMScratch& scratch) const override;
    // Copies the values into a new array of the layer's own (the old one is released).
    void set_lateral_bias(const Eigen::Ref<const Eigen::VectorXf>& values);

    std::shared_ptr<const VectorView> lateral_bias;
    WeightBuffer lateral_bias_storage;
};

extern template class LSTMLayer2<LSTMLayer>;
extern template class LSTMLayer2<QuantizedLSTMLayer>;

// A direction whose weights and lateral bias are named objects of a shared-memory segment.
class SMLSTMLayer2 : public SMLSTMLayer {
public:
    // The objects are named under the manager's child for the name, and SMLSTMLayer adds the
    // name once more: <prefix>::<name>::<name>::<field>.
    SMLSTMLayer2(std::string name, const SMManager& manager);
    // Creates the three weights' objects, "lateral_bias" and "lateral_bias_size". With `outer`
    // the objects go to that build, which keeps or removes them; without, a failure removes
    // every object this direction made.
    SMLSTMLayer2(std::string name, const SMManager& manager,
                 const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                 const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                 const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
                 const Eigen::Ref<const Eigen::VectorXf>& lateral_bias,
                 kit::SMBuild* outer = nullptr);
    ~SMLSTMLayer2() override;

    Eigen::VectorXf get_lateral_bias() const override;
    using SMLSTMLayer::gate_preactivation;
    void gate_preactivation(const float* h, const float* x, float* z,
                            LSTMScratch& scratch) const override;
    // SMLSTMLayer's objects, then the lateral bias, which must give 4N values.
    void load_shared_memory() override;

    std::shared_ptr<const VectorView> lateral_bias;
};

// The memory of one stream: one LSTM state per direction.
class BLSTMLayerState : public NNLayerState {
public:
    BLSTMLayerState() = default;
    BLSTMLayerState(std::shared_ptr<NNLayerState> forward_state,
                    std::shared_ptr<NNLayerState> backward_state)
        : forward_state(std::move(forward_state)), backward_state(std::move(backward_state)) {}
    std::shared_ptr<NNLayerState> clone() const override;

    std::shared_ptr<NNLayerState> forward_state;
    std::shared_ptr<NNLayerState> backward_state;
};

// The forward direction runs over the frames in order, the backward one from the last frame to
// the first; their outputs are stacked ("concat", forward on top) or added ("sum").
//
// Every load reads and checks the whole model first (each direction's shapes, 4N values per
// bias, both directions of one N and one D) and only then replaces the directions: a failed
// load leaves the layer as it was.
class BLSTMLayer : public NNLayer {
public:
    static constexpr std::uint32_t concat = 0;
    static constexpr std::uint32_t sum = 1;

    explicit BLSTMLayer(std::string name);
    BLSTMLayer(std::string name, const XmlNode* element);
    // Shares both directions.
    BLSTMLayer(const BLSTMLayer& other) = default;
    ~BLSTMLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // Fresh states of both directions.
    std::shared_ptr<NNLayerState> create_state() const override;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // Both directions over the one input from the stream's state, joined. Timed by the
    // stop-watch "vimora::BLSTMLayer::forward".
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    // Without a state nothing runs: an empty result.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    // A new direction from its four weights: a float LSTMLayer2<LSTMLayer> here; the quantized
    // and shared-memory forms make their own kinds.
    virtual std::unique_ptr<LSTMLayer> create_direction(
        const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
        const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
        const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
        const Eigen::Ref<const Eigen::VectorXf>& lateral_bias);

    // Raises "<type> not ready" while a direction is missing.
    void check_impl() const;
    std::uint32_t get_output_format() const { return output_format; }

    static void regist_builder();
    static void regist_compressed_builder();
    static void regist_quantized_builder();
    static void regist_sm_builder();
    static void regist_sm_finder();

    std::shared_ptr<LSTMLayer> forward_direction;
    std::shared_ptr<LSTMLayer> backward_direction;
    // concat or sum; concat until a load says otherwise.
    std::uint32_t output_format = concat;

    // The directions' cells N (0 before a load).
    Eigen::Index cells() const;

    // Takes two directions over once they agree in N and D; else "Layer %s has directions of
    // different sizes: ..." and the layer stays as it was.
    void set_directions(std::unique_ptr<LSTMLayer> forward, std::unique_ptr<LSTMLayer> backward,
                        const kit::Where& where);

protected:
    // The frames of the one input through both directions from the two states, joined by the
    // output format (the sum through tanh when `tanh_sum`).
    Eigen::MatrixXf run_both(const MinibatchList& input, const std::shared_ptr<NNLayerState>& fs,
                             const std::shared_ptr<NNLayerState>& bs, bool tanh_sum) const;
};

// Computes like BLSTMLayer; its binary record holds half-precision weights under the label
// "CompresserdBLSTM", as the files have it.
class CompressedBLSTMLayer : public BLSTMLayer {
public:
    explicit CompressedBLSTMLayer(std::string name);
    // Shares the loaded layer's directions (not rounded).
    explicit CompressedBLSTMLayer(const BLSTMLayer& layer);
    using BLSTMLayer::dump_binary;
    using BLSTMLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

// Directions of quantized weights. load_binary and load_xml read the float forms and quantize;
// load_binary2 and load_xml2 read the quantized forms, which carry no output format: such a
// layer is concat, and a sum layer refuses to write them.
class QuantizedBLSTMLayer : public BLSTMLayer {
public:
    explicit QuantizedBLSTMLayer(std::string name);
    QuantizedBLSTMLayer(std::string name, const XmlNode* element);
    using BLSTMLayer::dump_binary;
    using BLSTMLayer::dump_xml;
    using BLSTMLayer::load_binary;
    using BLSTMLayer::load_xml;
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

// Directions in a shared-memory segment under <prefix>::<layer name>. A build from a model also
// writes the object "output_format"; a find reads it when present (concat when absent). A failed
// build removes every object it made.
class SMBLSTMLayer : public BLSTMLayer {
public:
    SMBLSTMLayer(std::string name, const SMManager& manager);
    ~SMBLSTMLayer() override;
    using BLSTMLayer::load_binary;
    using BLSTMLayer::load_xml;
    void load_binary(std::istream& stream) override;
    void load_xml(const XmlNode* element) override;
    std::unique_ptr<LSTMLayer> create_direction(
        const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
        const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
        const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
        const Eigen::Ref<const Eigen::VectorXf>& lateral_bias) override;
    // Attaches both directions, forward first, to objects another build made.
    void load_shared_memory();

    const SMManager& manager() const;

private:
    std::shared_ptr<bidi::SMDirections> sm_;
};

}  // namespace vimora::impl_host
