// Multi-head self-attention with relative positional encodings. One call attends, for N query
// frames, over N key/value frames: each head scores a key by a content term (query shifted by
// pos_bias_u against the projected key) and a position term (query shifted by pos_bias_v
// against the projected encoding of the key's distance), divided by the square root of the head
// width, softmaxed over the keys; the weighted values of all heads are projected to the output.
// And its form whose binary record holds half-precision weights.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"

namespace vimora::impl_host {

class RelMHALayer : public NNLayer {
public:
    explicit RelMHALayer(std::string name);
    RelMHALayer(std::string name, const XmlNode* element);
    // Shares the views and the storage: no weight is copied.
    RelMHALayer(const RelMHALayer& other) = default;
    ~RelMHALayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // Every load checks nhead >= 1 dividing d, the d x d projections, the d_out x d output
    // weight and every vector's length; a failed load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // X (2d x C, N = C / 3): queries, keys and values in the upper rows' column blocks
    // [0, N), [N, 2N), [2N, 3N); the encodings of positions N - 1 - r in the lower rows' columns
    // r < 2N - 1. Gives d_out x N. The state is ignored.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    // Refused ("NOT IMPLEMENTED").
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    bool is_variable_length() const override;

    // n x m to n x (m/2 + 1): [0 | B] read row by row, its first n numbers skipped, the next
    // n * m laid out n x m, the first m/2 + 1 columns kept. For m = 2n - 1, element (i, j) is
    // B(i, j + n - 1 - i).
    static Eigen::MatrixXf rel_shift(const Eigen::MatrixXf& B);
    // The softmax of every head's N-row segment of each column of S, each head's values times
    // its attention block, then the output projection.
    Eigen::MatrixXf apply_attention(const Eigen::MatrixXf& V, Eigen::MatrixXf S) const;

    static void regist_builder();
    static void regist_compressed_builder();

    std::int32_t nhead = 0;
    std::shared_ptr<const MatrixView> linear_q_weight;    // d x d
    std::shared_ptr<const MatrixView> linear_k_weight;    // d x d
    std::shared_ptr<const MatrixView> linear_v_weight;    // d x d
    std::shared_ptr<const MatrixView> linear_pos_weight;  // d x d
    std::shared_ptr<const MatrixView> linear_out_weight;  // d_out x d
    std::shared_ptr<const VectorView> linear_q_bias;      // d
    std::shared_ptr<const VectorView> linear_k_bias;      // d
    std::shared_ptr<const VectorView> linear_v_bias;      // d
    std::shared_ptr<const VectorView> linear_out_bias;    // d_out
    std::shared_ptr<const VectorView> pos_bias_u;         // d, head h at h * d_k
    std::shared_ptr<const VectorView> pos_bias_v;         // d
    WeightStorage storage;

protected:
    // The record after its label, with 32-bit or (half) 16-bit elements.
    void load_record(std::istream& stream, bool half, const char* function);
    void dump_record(std::ostream& stream, bool half) const;
    // Refuses to dump a layer that holds no parameters (it would read through null views).
    void require_loaded(const char* function) const;
};

class CompressedRelMHALayer : public RelMHALayer {
public:
    explicit CompressedRelMHALayer(std::string name);
    // Shares the loaded layer's weights.
    explicit CompressedRelMHALayer(const RelMHALayer& layer);
    using RelMHALayer::dump_binary;
    using RelMHALayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

}  // namespace vimora::impl_host
