// The unidirectional LSTM layer, its per-stream state and its compressed, quantized and
// shared-memory weight forms.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"
#include "vimora/math/quantized.h"

class SMManager;

namespace vimora::impl_host {

namespace kit {
class SMBuild;
}

// The recurrent memory of one stream: the last frame's output and cell.
class LSTMLayerState : public NNLayerState {
public:
    LSTMLayerState() = default;
    LSTMLayerState(Eigen::VectorXf hidden, Eigen::VectorXf cell)
        : hidden(std::move(hidden)), cell(std::move(cell)) {}
    std::shared_ptr<NNLayerState> clone() const override;

    Eigen::VectorXf hidden;
    Eigen::VectorXf cell;
};

// Room for one call's frames, made once per call so that no frame allocates.
struct LSTMScratch {
    Eigen::VectorXf lateral;  // 4N
    Eigen::VectorXf upward;   // 4N
    QuantizedProductScratch quantized;
};

// The LSTM family's reversed run: the frames of the first input in reverse time order through the
// layer's forward, the result turned back, so that column t belongs to input frame t.
std::shared_ptr<Minibatch> forward_reversed(const NNLayer& layer, const MinibatchList& inputs,
                                            std::shared_ptr<NNLayerState> state);

// The gate rows are four blocks of N: cell input g (tanh), input gate i, forget gate f and output
// gate o (logistic); c = g i + f c, h = o tanh(c).
class LSTMLayer : public NNLayer {
public:
    explicit LSTMLayer(std::string name);
    // Copies of the three weights; nothing is checked.
    LSTMLayer(std::string name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
              const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
              const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight);
    LSTMLayer(std::string name, const XmlNode* element);
    // Shares the views and the storage: no element is copied.
    LSTMLayer(const LSTMLayer& other) = default;
    ~LSTMLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // N zeros for both vectors, N = length of upward_bias / 4.
    std::shared_ptr<NNLayerState> create_state() const override;
    // A failed load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // Runs the frames of the one input from the state and leaves the last frame's h and c in it.
    // A null state, a state of another layer kind and vectors of another length are refused.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    // Without a state nothing runs: an empty result.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    // Raises "lateral_bias is not implemented"; the bidirectional directions add one.
    virtual Eigen::VectorXf get_lateral_bias() const;
    // The frames in reverse time order: output column t belongs to input frame t, and the state
    // ends holding the values after frame 0.
    virtual std::shared_ptr<Minibatch> forward_reverse(const MinibatchList& inputs,
                                                       std::shared_ptr<NNLayerState> state) const;
    // z = lateral_weight h + upward_weight x + upward_bias for one frame (4N values at z).
    virtual void gate_preactivation(const float* h, const float* x, float* z,
                                    LSTMScratch& scratch) const;
    // The same as a new vector.
    Eigen::VectorXf gate_preactivation(const Eigen::VectorXf& h, const Eigen::VectorXf& x) const;

    static void regist_builder();
    static void regist_compressed_builder();
    static void regist_quantized_builder();

    std::shared_ptr<const MatrixView> upward_weight;
    std::shared_ptr<const VectorView> upward_bias;
    std::shared_ptr<const MatrixView> lateral_weight;
    WeightStorage weight_storage;

    // The weights a loader has read and checked, taken over all at once.
    struct Weights {
        std::shared_ptr<const MatrixView> upward_weight, lateral_weight;
        std::shared_ptr<const VectorView> upward_bias;
        WeightStorage storage;
    };

protected:
    void commit(Weights weights);
    // The number of cells: the length of upward_bias / 4 (0 before loading).
    Eigen::Index cells() const;
};

// Computes like LSTMLayer; its binary record holds half-precision weights.
class CompressedLSTMLayer : public LSTMLayer {
public:
    explicit CompressedLSTMLayer(std::string name);
    // Shares the loaded layer's weights (not rounded).
    explicit CompressedLSTMLayer(const LSTMLayer& layer);
    using LSTMLayer::dump_binary;
    using LSTMLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

// The two products of every frame in integers, on weights quantized once.
class QuantizedLSTMLayer : public LSTMLayer {
public:
    explicit QuantizedLSTMLayer(std::string name);
    QuantizedLSTMLayer(std::string name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                       const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                       const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight);
    QuantizedLSTMLayer(std::string name, const XmlNode* element);
    ~QuantizedLSTMLayer() override;

    using LSTMLayer::dump_binary;
    using LSTMLayer::dump_xml;
    using LSTMLayer::load_binary;
    using LSTMLayer::load_xml;

    // The float forms, quantized while loading.
    void load_binary(std::istream& stream) override;
    void load_xml(const XmlNode* element) override;
    // The quantized forms.
    void dump_binary(std::ostream& stream) const override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    void load_binary2(std::istream& stream);
    void load_xml2(const XmlNode* element);

    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    using LSTMLayer::forward;
    using LSTMLayer::gate_preactivation;
    void gate_preactivation(const float* h, const float* x, float* z,
                            LSTMScratch& scratch) const override;

    QuantizedMatrix upward_qweight;
    QuantizedMatrix lateral_qweight;

private:
    void quantize();
    // Quantizes the float weights, then takes both forms over.
    void commit_quantized(Weights weights);
    // Takes over weights loaded already quantized.
    void commit_loaded(const Eigen::VectorXf& bias, QuantizedMatrix upward, QuantizedMatrix lateral);
    // Refuses quantized sizes that disagree with each other and with the bias.
    void check_quantized(const QuantizedMatrix& upward, const QuantizedMatrix& lateral,
                         Eigen::Index bias, const char* function) const;
};

// The weights as named objects of a shared-memory segment, under the layer's own manager.
class SMLSTMLayer : public LSTMLayer {
public:
    SMLSTMLayer(std::string name, const SMManager& manager);
    // Creates the eight objects from the weights (nothing checked).
    SMLSTMLayer(std::string name, const SMManager& manager,
                const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight);
    ~SMLSTMLayer() override;

    using LSTMLayer::load_binary;
    using LSTMLayer::load_xml;
    // Read and check first, then create the objects; a creation that fails removes the objects
    // this load made.
    void load_binary(std::istream& stream) override;
    void load_xml(const XmlNode* element) override;
    // Attaches to the objects already in the segment.
    virtual void load_shared_memory();

    const SMManager& manager() const { return *manager_; }

protected:
    // Creates the three weights' objects through `build`, whose owner keeps or removes them, and
    // points the views at them.
    void put(kit::SMBuild& build, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
             const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
             const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight);

private:
    void put_committed(const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                       const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                       const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight);
    std::unique_ptr<SMManager> manager_;  // keeps the segment header out of this header
};

}  // namespace vimora::impl_host
