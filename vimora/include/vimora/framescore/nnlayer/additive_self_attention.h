// The additive self-attention layer, which pools a block of frames into one with
// w = softmax(scaling (g' tanh(q + K x_t + b) + b_g)) over its frames x_t; its compressed form and
// its shared-memory form with the shared-memory affine block.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/attention.h"
#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"

class SMManager;

namespace vimora::impl_host {

class AdditiveSelfAttentionLayer : public NNLayer {
public:
    explicit AdditiveSelfAttentionLayer(std::string name);
    AdditiveSelfAttentionLayer(std::string name, const XmlNode* node);
    // Shares the query buffer and both blocks.
    AdditiveSelfAttentionLayer(const AdditiveSelfAttentionLayer& other) = default;
    ~AdditiveSelfAttentionLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // Query A, key weight A x D (D = input_size in XML), key bias A, gvec weight 1 x A and one
    // gvec bias are checked; a failed load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* node) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // The weighted sum of the input's frames as one frame; an input of no frames is refused.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    bool is_variable_length() const override;

    static void regist_builder();
    static void regist_compressed_builder();
    static void regist_sm_builder();
    static void regist_sm_finder();

    float scaling = 2.0f;
    std::shared_ptr<const VectorView> query;  // A values
    std::shared_ptr<Linear> key_linear;       // A x D
    std::shared_ptr<Linear> gvec;             // 1 x A, one bias value
    WeightBuffer query_storage;

    // What a loader has read and checked, before the layer takes it over.
    struct Arrays {
        float scaling = 2.0f;
        Eigen::VectorXf query;
        RowMajorMatrixXf key_weight;
        Eigen::VectorXf key_bias;
        RowMajorMatrixXf gvec_weight;
        Eigen::VectorXf gvec_bias;
    };

protected:
    // The XML element's arrays, checked (the texts name AdditiveSelfAttention).
    static Arrays read_element(const XmlNode* node, const char* function);
    // The record after its label; the texts name `type`.
    static Arrays read_record(std::istream& stream, bool half, const char* type,
                              const char* function);
    // Takes the arrays over, in buffers of this process.
    void commit(const Arrays& arrays);
    void dump_record(std::ostream& stream, bool half) const;
};

// Computes like AdditiveSelfAttentionLayer; its binary record holds half-precision arrays
// (`scaling` stays a 4-byte float).
class CompressedAdditiveSelfAttentionLayer : public AdditiveSelfAttentionLayer {
public:
    explicit CompressedAdditiveSelfAttentionLayer(std::string name);
    explicit CompressedAdditiveSelfAttentionLayer(const AdditiveSelfAttentionLayer& layer);
    using AdditiveSelfAttentionLayer::dump_binary;
    using AdditiveSelfAttentionLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

// A Linear whose arrays are the named objects of its manager: "weight" (rows x cols floats),
// "weight_rows", "weight_cols", "bias", "bias_size" and "use_bias".
class SMLinear : public Linear {
public:
    explicit SMLinear(const SMManager& manager);
    ~SMLinear() override;

    // Creates the six objects holding the arrays and points the block at them; a creation that
    // fails removes the objects this call made.
    void set(const Eigen::Ref<const RowMajorMatrixXf>& weight,
             const Eigen::Ref<const Eigen::VectorXf>& bias, bool use_bias) override;
    // Points the block at the six objects already in the segment. A missing one raises
    // "SMLinear::<field> data does not exist in shared memory."; sizes that disagree (bias_size
    // other than weight_rows, arrays shorter than their sizes) are refused.
    void find_param();

    std::shared_ptr<const SMManager> manager;
};

// The layer's arrays as fifteen named objects under the manager's child named by the layer:
// key_linear's and gvec's six, then "query", "scaling" and "query_size".
class SMAdditiveSelfAttentionLayer : public AdditiveSelfAttentionLayer {
public:
    SMAdditiveSelfAttentionLayer(std::string name, const SMManager& manager);
    ~SMAdditiveSelfAttentionLayer() override;

    using AdditiveSelfAttentionLayer::load_binary;
    using AdditiveSelfAttentionLayer::load_xml;
    // Read and checked as by the plain layer, then placed in the segment; a placement that fails
    // removes the objects this load made and leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void load_xml(const XmlNode* node) override;
    // Points the layer at the objects already in the segment; stored sizes that disagree are
    // refused and leave the layer as it was.
    void load_shared_memory();

    std::shared_ptr<const SMManager> manager;

private:
    void place(const Arrays& arrays);
};

}  // namespace vimora::impl_host
