// The LSTM layer with a second, lateral bias and plain owned weights, and its compressed and
// quantized forms.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/lstm.h"
#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/math/quantized.h"

namespace vimora::impl_host {

class ULSTMLayer : public NNLayer {
public:
    explicit ULSTMLayer(std::string name);
    // Copies of the four arrays; nothing is checked.
    ULSTMLayer(std::string name, RowMajorMatrixXf upward_weight, Eigen::VectorXf upward_bias,
               RowMajorMatrixXf lateral_weight, Eigen::VectorXf lateral_bias);
    ULSTMLayer(std::string name, const XmlNode* element);
    ULSTMLayer(const ULSTMLayer& other) = default;
    ~ULSTMLayer() override;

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
    // As LSTMLayer::forward, with the lateral bias added to every frame's gate inputs.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    virtual std::shared_ptr<Minibatch> forward_reverse(const MinibatchList& inputs,
                                                       std::shared_ptr<NNLayerState> state) const;
    // z = lateral_weight h + upward_weight x + upward_bias + lateral_bias (4N values at z).
    virtual void gate_preactivation(const float* h, const float* x, float* z,
                                    LSTMScratch& scratch) const;
    Eigen::VectorXf gate_preactivation(const Eigen::VectorXf& h, const Eigen::VectorXf& x) const;

    static void regist_builder();
    static void regist_compressed_builder();
    static void regist_quantized_builder();

    RowMajorMatrixXf upward_weight;
    Eigen::VectorXf upward_bias;
    RowMajorMatrixXf lateral_weight;
    Eigen::VectorXf lateral_bias;

protected:
    // The record after its label, with 32-bit or (half) 16-bit elements.
    void load_record(std::istream& stream, bool half, const char* function);
    void dump_record(std::ostream& stream, bool half) const;
};

class CompressedULSTMLayer : public ULSTMLayer {
public:
    explicit CompressedULSTMLayer(std::string name);
    // Copies the loaded layer's arrays (not rounded).
    explicit CompressedULSTMLayer(const ULSTMLayer& layer);
    using ULSTMLayer::dump_binary;
    using ULSTMLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

class QuantizedULSTMLayer : public ULSTMLayer {
public:
    explicit QuantizedULSTMLayer(std::string name);
    QuantizedULSTMLayer(std::string name, RowMajorMatrixXf upward_weight,
                        Eigen::VectorXf upward_bias, RowMajorMatrixXf lateral_weight,
                        Eigen::VectorXf lateral_bias);
    QuantizedULSTMLayer(std::string name, const XmlNode* element);
    ~QuantizedULSTMLayer() override;

    using ULSTMLayer::dump_binary;
    using ULSTMLayer::dump_xml;
    using ULSTMLayer::load_binary;
    using ULSTMLayer::load_xml;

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
    using ULSTMLayer::forward;
    using ULSTMLayer::gate_preactivation;
    void gate_preactivation(const float* h, const float* x, float* z,
                            LSTMScratch& scratch) const override;

    QuantizedMatrix upward_qweight;
    QuantizedMatrix lateral_qweight;

private:
    // Quantizes the float weights of `loaded` and takes both forms over.
    void take_quantized(ULSTMLayer&& loaded);
    void take_loaded(Eigen::VectorXf upward_bias, Eigen::VectorXf lateral_bias,
                     QuantizedMatrix upward, QuantizedMatrix lateral, const char* function);
};

}  // namespace vimora::impl_host
