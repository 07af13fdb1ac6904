// The base of the GLU and Swish layers: two scalars, `slope` and `bias`, that shape the argument
// slope * x - bias of a logistic gate, their XML children and their binary record (the type
// label, then both as little-endian 32-bit floats).
#pragma once

#include <Eigen/Core>

#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

class SlopeBiasLayer : public NNLayer {
public:
    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    // A failed load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    // A missing child keeps the default (slope 1, bias 0); a text that is no number raises
    // boost::bad_lexical_cast.
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;

    float slope = 1.0f;
    float bias = 0.0f;

    // The texts of one layer class: its type label and the names its errors record.
    struct Texts {
        const char* type;             // "GLU"
        const char* source;           // "vimora/src/lib/framescore/nnlayer/glu"
        const char* load_xml_method;  // "GLULayer::load_xml()"
        const char* load_xml_function;
        const char* load_binary_function;
        const char* forward_function;
    };

protected:
    SlopeBiasLayer(std::string name, const Texts& texts);

    // values * sigma(slope * gates - bias), element by element; finite inputs never give NaN.
    Eigen::MatrixXf gate(const Eigen::Ref<const Eigen::MatrixXf>& values,
                         const Eigen::Ref<const Eigen::MatrixXf>& gates) const;
    // The only input of a forward call.
    const Minibatch& single_input(const MinibatchList& inputs) const;

private:
    const Texts* texts_;
};

}  // namespace vimora::impl_host
