/*
 * Scales values by a logistic gate that is computed from a slope and a bias. Both load paths and
 * both dump paths handle the slope before the bias. A derived layer hands its type name and
 * message texts to the constructor and calls single_input and gate from its own forward.
 */
#include "vimora/framescore/nnlayer/slope_bias.h"

#include "layer_kit.h"

namespace vimora::impl_host {

// The layer keeps the address of the texts and no copy, so the Texts object must outlive it.
SlopeBiasLayer::SlopeBiasLayer(std::string name, const Texts& texts)
    : NNLayer(std::move(name), texts.type), texts_(&texts) {}

void SlopeBiasLayer::load_binary(std::istream& stream) {
    const kit::Where where(texts_->source, texts_->load_binary_function);
    kit::read_label(stream, texts_->type, std::string(texts_->type) + " Layer", where);
    // Both values are read into locals first, so a read that throws leaves the old pair in place.
    const auto new_slope = kit::read_field<float>(stream, "slope", where);
    const auto new_bias = kit::read_field<float>(stream, "bias", where);
    slope = new_slope;
    bias = new_bias;
}

void SlopeBiasLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, texts_->type);
    kit::write_field(stream, slope);
    kit::write_field(stream, bias);
}

void SlopeBiasLayer::load_xml(const XmlNode* element) {
    const kit::Where where(texts_->source, texts_->load_xml_function);
    kit::check_xml_type(element, texts_->type, texts_->load_xml_method, where);
    const float new_slope = kit::read_scalar_child(element, "slope", 1.0f);
    const float new_bias = kit::read_scalar_child(element, "bias", 0.0f);
    slope = new_slope;
    bias = new_bias;
}

void SlopeBiasLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, texts_->type, get_name());
    kit::append_scalar_child(element, document, "slope", slope);
    kit::append_scalar_child(element, document, "bias", bias);
}

// The bias is subtracted, not added. With slope 2, bias 1 and a gate input of 0.5, z is 0 and the
// factor 1 / (1 + 1), so a value of 3 becomes 1.5. The product is taken element by element, so
// both matrices need the same shape.
Eigen::MatrixXf SlopeBiasLayer::gate(const Eigen::Ref<const Eigen::MatrixXf>& values,
                                     const Eigen::Ref<const Eigen::MatrixXf>& gates) const {
    // exp of a large argument is +inf (or Eigen's clamped maximum), so the logistic function
    // goes to 0, never to NaN.
    const Eigen::ArrayXXf z = slope * gates.array() - bias;
    return values.array() * (1.0f + (-z).exp()).inverse();
}

const Minibatch& SlopeBiasLayer::single_input(const MinibatchList& inputs) const {
    return kit::single_input(inputs, get_type(), kit::Where(texts_->source, texts_->forward_function));
}

}  // namespace vimora::impl_host
