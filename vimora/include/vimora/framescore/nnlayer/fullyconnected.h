// "FullyConnected": y = W x + b for every frame, W of O outputs by I inputs held row by row, b
// the bias vector of the bias layer. The compressed form differs only in its binary record
// (half precision), the shared-memory form keeps W and b as named objects of a segment, and the
// quantized form computes W x from 8-bit weights.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/bias.h"
#include "vimora/math/quantized.h"

class SMManager;

namespace vimora::impl_host {

class FullyConnectedLayer : public BiasLayer {
public:
    explicit FullyConnectedLayer(std::string name);
    FullyConnectedLayer(std::string name, const XmlNode* element);
    // Shares the weights, the bias and their storage with the source.
    FullyConnectedLayer(const FullyConnectedLayer& other) = default;
    ~FullyConnectedLayer() override;

    using BiasLayer::dump_binary;
    using BiasLayer::dump_xml;
    using BiasLayer::forward;
    using BiasLayer::load_binary;
    using BiasLayer::load_xml;

    // A record or element whose bias length differs from the weight rows is refused; a failed
    // load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // Under the stop-watch "vimora::FullyConnectedLayer::forward"; one single-precision product.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    // Only a vector of O values: "Bias size does not match. (O , |v|)".
    void set_bias(const Eigen::VectorXf& values) override;

    static void regist_builder();
    static void regist_compressed_builder();
    static void regist_quantized_builder();
    static void regist_sm_builder();
    static void regist_sm_finder();

    // W (O x I), null until loaded.
    std::shared_ptr<const MatrixView> weight;
    // The storage behind weight and the loaded bias.
    WeightStorage buffers;

    // The weights a reader has read and checked, before a layer takes them over.
    struct Loaded {
        RowMajorMatrixXf weight;
        Eigen::VectorXf bias;
    };

protected:
    FullyConnectedLayer(std::string name, std::string type);

    // Takes checked weights over; the plain layer copies them to the heap.
    virtual void take(Loaded loaded);
    // The input rows and output rows forward works with; -1 before a load.
    virtual Eigen::Index input_size() const;
    virtual Eigen::Index output_size() const;
    // out += W x, with out of output_size() rows and x's columns.
    virtual void add_product(const Eigen::MatrixXf& x, Eigen::MatrixXf& out) const;
    // The forward of the family: checks, then b in every column plus the product.
    std::shared_ptr<Minibatch> affine(const MinibatchList& inputs, const char* function) const;
    // The plain record and element, read and checked (the label is the kind read).
    static Loaded read_record(std::istream& stream, bool half, const std::string& label,
                              const char* function);
    static Loaded read_element(const XmlNode* element, const char* function);
    // Writes the record of that kind with float or half values.
    void write_record(std::ostream& stream, const char* kind, bool half, const char* function) const;
};

// Computes as FullyConnectedLayer; its binary record holds half-precision weights.
class CompressedFullyConnectedLayer : public FullyConnectedLayer {
public:
    explicit CompressedFullyConnectedLayer(std::string name);
    // Shares the loaded layer's arrays: nothing is copied or rounded.
    explicit CompressedFullyConnectedLayer(const FullyConnectedLayer& loaded);

    using FullyConnectedLayer::dump_binary;
    using FullyConnectedLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

// W and b as the segment objects "weight", "weight_rows", "weight_cols", "bias", "bias_size"
// under the manager's prefix, "::" and the layer's name.
class SMFullyConnectedLayer : public FullyConnectedLayer {
public:
    SMFullyConnectedLayer(std::string name, const SMManager& manager);
    ~SMFullyConnectedLayer() override;

    using FullyConnectedLayer::load_binary;
    using FullyConnectedLayer::load_xml;
    // Reads and checks the plain record, then creates the objects; a creation that fails (a
    // name that exists, a full segment) removes the objects this load made.
    void load_binary(std::istream& stream) override;
    // "NOT IMPLEMENTED".
    void load_xml(const XmlNode* element) override;
    // Attaches to objects already in the segment; counts that disagree with the arrays found
    // are refused.
    void load_shared_memory();

    const SMManager& manager() const { return *manager_; }

protected:
    void take(Loaded loaded) override;

private:
    // Views on arrays in the segment, which the layer never frees.
    void attach(const MatrixView& w, const VectorView& b);
    std::unique_ptr<SMManager> manager_;  // keeps the segment header out of this header
};

// W quantized to 8 bits for the left side of a product; the bias stays single precision.
class QuantizedFullyConnectedLayer : public FullyConnectedLayer {
public:
    explicit QuantizedFullyConnectedLayer(std::string name);
    QuantizedFullyConnectedLayer(std::string name, const XmlNode* element);
    ~QuantizedFullyConnectedLayer() override;

    using FullyConnectedLayer::dump_binary;
    using FullyConnectedLayer::dump_xml;
    using FullyConnectedLayer::forward;
    using FullyConnectedLayer::load_binary;
    using FullyConnectedLayer::load_xml;

    // The plain forms, quantized while loading.
    void load_binary(std::istream& stream) override;
    void load_xml(const XmlNode* element) override;
    // The quantized forms, and their readers.
    void dump_binary(std::ostream& stream) const override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    void load_binary2(std::istream& stream);
    void load_xml2(const XmlNode* element);
    // As the float layer, without a stop-watch; the input rows must be qweight.size_minor.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    QuantizedMatrix qweight;

protected:
    void take(Loaded loaded) override;
    Eigen::Index input_size() const override;
    Eigen::Index output_size() const override;
    void add_product(const Eigen::MatrixXf& x, Eigen::MatrixXf& out) const override;

private:
    // Takes weights stored quantized: no float weight is kept.
    void take_quantized(QuantizedMatrix quantized, const Eigen::VectorXf& bias,
                        const char* function);
};

}  // namespace vimora::impl_host
