// The joint network of a transducer: encoder and decoder features stacked in each frame, both
// projected to one hidden size, added with a bias, passed through tanh and projected to the
// output; and its form whose binary record holds half-precision weights.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"

namespace vimora::impl_host {

class JointLayer : public NNLayer {
public:
    explicit JointLayer(std::string name);
    JointLayer(std::string name, const XmlNode* element);
    JointLayer(const JointLayer& other) = default;
    ~JointLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // A failed load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // Each frame holds E encoder rows above D decoder rows; the result has O rows. When the
    // encoder half sums to exactly 0 and the decoder half does not, the encoder is left out.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    using NNLayer::forward;

    // A new, uninitialised heap array of rows x cols floats; the field name is not used.
    virtual std::shared_ptr<float> alloc_buffer(const std::string& field, std::int64_t rows,
                                                std::int64_t cols) const;

    static void regist_builder();
    static void regist_compressed_builder();

    RowMajorMatrixXf lin_enc_weight;  // H x E
    RowMajorMatrixXf lin_dec_weight;  // H x D
    RowMajorMatrixXf lin_out_weight;  // O x H
    Eigen::VectorXf lin_bias;         // H
    Eigen::VectorXf lin_out_bias;     // O

protected:
    // The record after its label, with 32-bit or (half) 16-bit elements.
    void load_record(std::istream& stream, bool half, const char* function);
    void dump_record(std::ostream& stream, bool half) const;
};

class CompressedJointLayer : public JointLayer {
public:
    explicit CompressedJointLayer(std::string name);
    // Copies the loaded layer's weights (not rounded).
    explicit CompressedJointLayer(const JointLayer& layer);
    using JointLayer::dump_binary;
    using JointLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

}  // namespace vimora::impl_host
