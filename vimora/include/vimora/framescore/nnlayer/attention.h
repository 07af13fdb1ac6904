// The affine block of the attention layers, their softmax, and the attention layer that pools a
// block of frames into one frame around a query made from its first and last frames, with its
// compressed form.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"

namespace vimora::impl_host {

// y = weight x (+ bias in every column when use_bias). A copy shares the views and the buffers
// behind them, which stay alive while any copy lives.
class Linear {
public:
    Linear();
    Linear(const Linear& other) = default;
    Linear& operator=(const Linear& other) = default;
    virtual ~Linear();

    // Copies the weight (R x C) and the bias into two new buffers added to the storage and points
    // the views at them; checks nothing.
    virtual void set(const Eigen::Ref<const RowMajorMatrixXf>& weight,
                     const Eigen::Ref<const Eigen::VectorXf>& bias, bool use_bias);

    // x holds one column per frame. A row count other than the weight's column count raises
    // "Dimension mismatch in layer Attention::Linear"; a used bias of another length than the
    // weight's row count is refused too.
    Eigen::MatrixXf operator()(const Eigen::Ref<const Eigen::MatrixXf>& x) const;
    // The same into `out` (R x x.cols()), which must not alias x.
    void apply(const Eigen::Ref<const Eigen::MatrixXf>& x, Eigen::Ref<Eigen::MatrixXf> out) const;
    // The transposed result, (weight x + bias)', into `out` (x.cols() x R): each output a column.
    void apply_transposed(const Eigen::Ref<const Eigen::MatrixXf>& x, Eigen::MatrixXf& out) const;
    // Raises the error of operator() for an input of `rows` features that does not fit.
    void check_input(Eigen::Index rows) const;

    Eigen::Index rows() const { return weight->rows; }
    Eigen::Index cols() const { return weight->cols; }

    std::shared_ptr<const MatrixView> weight;
    std::shared_ptr<const VectorView> bias;
    bool use_bias = false;
    WeightStorage storage;
};

// exp(x - max x), normalised to sum 1, as a new vector; an empty x is refused. The library's one
// vector softmax, shared with the mixture scorers (defined beside them).
Eigen::VectorXf softmax(const Eigen::VectorXf& x);

// Input D x T: q = [second half of frame 0; first half of frame T-1] (q[D-1] = 0 for an odd D),
// p = in_linear(q), a = softmax(p' X), c = X a, output out_linear([c; q]) as one frame of O.
// No per-stream state; an input of no frames is refused.
class AttentionLayer : public NNLayer {
public:
    explicit AttentionLayer(std::string name);
    AttentionLayer(std::string name, const XmlNode* node);
    // Shares both blocks' weights.
    AttentionLayer(const AttentionLayer& other) = default;
    ~AttentionLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // Every load checks in_weight D x D, in_bias D (when present), out_weight O x 2D and
    // out_bias O; a failed load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* node) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    static void regist_builder();
    static void regist_compressed_builder();

    Linear in_linear;   // D x D, bias used when loaded with one
    Linear out_linear;  // O x 2D, bias always used

protected:
    // The record after its label, 32-bit or (half) 16-bit elements.
    void load_record(std::istream& stream, bool half, const char* function);
    void dump_record(std::ostream& stream, bool half) const;
};

// Computes like AttentionLayer; its binary record holds half-precision weights.
class CompressedAttentionLayer : public AttentionLayer {
public:
    explicit CompressedAttentionLayer(std::string name);
    // Shares the loaded layer's weights (not rounded).
    explicit CompressedAttentionLayer(const AttentionLayer& layer);
    using AttentionLayer::dump_binary;
    using AttentionLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

}  // namespace vimora::impl_host
