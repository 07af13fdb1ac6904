// What the three normalisation layers share: `eps` and per-feature vectors read and written in
// one binary form (label, N x 1 records, raw `eps`) and one XML form, plain or compressed (half
// precision records), and the guards of their forward passes. A compressed layer differs from
// its plain class only in its type text, its binary label and the width of its records.
#pragma once

#include <Eigen/Core>

#include <string>
#include <utility>
#include <vector>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

class NormalisationLayer : public NNLayer {
public:
    ~NormalisationLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::forward;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // The label is the type text; the records are half precision for a compressed layer. The
    // layer is replaced only once the whole form has been read and checked.
    void load_binary(std::istream& stream) override;
    // A layer that holds no values is refused (its records could not be read back).
    void dump_binary(std::ostream& stream) const override;
    // Under the plain type text, also for a compressed layer.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;

    bool is_compressed() const { return get_type() != plain_type_; }

    float eps = 1e-5f;
    Eigen::VectorXf weight;
    Eigen::VectorXf bias;

protected:
    NormalisationLayer(std::string name, std::string plain_type);
    NormalisationLayer(const NormalisationLayer& other) = default;

    // Turns the layer into its compressed form: the type text gains the "Compressed" prefix.
    void compress() { set_type("Compressed" + plain_type_); }

    // The stored vectors in binary and XML order, each with its element name.
    virtual std::vector<std::pair<const char*, Eigen::VectorXf*>> stored_vectors();
    std::vector<std::pair<const char*, const Eigen::VectorXf*>> stored_vectors() const;

    // The one input after the input guards and the row check ("Dimension mismatch in layer %s").
    const Minibatch& checked_input(const MinibatchList& inputs) const;

private:
    std::string plain_type_;
};

}  // namespace vimora::impl_host
