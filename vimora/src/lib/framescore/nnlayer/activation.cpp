/*
 * Applies f(slope * x - bias) to each value of a minibatch, with f supplied by a small struct that
 * also carries the labels and error names. The layer reads and writes slope and bias in binary and
 * XML form, and forward uses them to form t before it calls Function::apply. The template's bodies
 * live here, so the two instantiations at the end are what other sources link against.
 */
#include "vimora/framescore/nnlayer/activation.h"

#include "layer_kit.h"

namespace vimora::impl_host {

// The type label, the record's name and the source and functions the errors name, as each
// layer class has always reported them, and f.
struct SigmoidFunction {
    static constexpr const char* type = "Sigmoid";
    static constexpr const char* record = "Sigmoid Layer";
    static constexpr const char* source = "vimora/src/lib/framescore/nnlayer/sigmoid";
    static constexpr const char* load_binary = "vimora::impl_host::SigmoidLayer::load_binary";
    static constexpr const char* load_xml = "vimora::impl_host::SigmoidLayer::load_xml";
    static constexpr const char* load_xml_method = "SigmoidLayer::load_xml()";
    static constexpr const char* forward = "vimora::impl_host::SigmoidLayer::forward";
    // The logistic function.
    static auto apply(const Eigen::ArrayXXf& t) { return 1.0f / ((-t).exp() + 1.0f); }
};

struct TanhFunction {
    static constexpr const char* type = "Tanh";
    static constexpr const char* record = "Tanh Layer";
    static constexpr const char* source = "vimora/src/lib/framescore/nnlayer/tanh";
    static constexpr const char* load_binary = "vimora::impl_host::TanhLayer::load_binary";
    static constexpr const char* load_xml = "vimora::impl_host::TanhLayer::load_xml";
    static constexpr const char* load_xml_method = "TanhLayer::load_xml()";
    static constexpr const char* forward = "vimora::impl_host::TanhLayer::forward";
    // Returns an Eigen expression that refers to t, not finished values, so it has to be evaluated
    // while t still exists, as forward does.
    static auto apply(const Eigen::ArrayXXf& t) { return t.tanh(); }
};

template <class Function>
ActivationLayer<Function>::ActivationLayer(std::string name)
    : NNLayer(std::move(name), Function::type) {}

template <class Function>
ActivationLayer<Function>::~ActivationLayer() = default;

template <class Function>
void ActivationLayer<Function>::load_binary(std::istream& stream) {
    const kit::Where where(Function::source, Function::load_binary);
    kit::read_label(stream, Function::type, Function::record, where);
    // Both numbers are read into locals first, so a failed read leaves the layer with its old
    // pair.
    const auto new_slope = kit::read_labelled_field<float>(stream, Function::record, where);
    const auto new_bias = kit::read_labelled_field<float>(stream, Function::record, where);
    slope = new_slope;
    bias = new_bias;
}

template <class Function>
void ActivationLayer<Function>::dump_binary(std::ostream& stream) const {
    // Label, slope, bias: the same order in which load_binary takes them back.
    kit::write_label(stream, Function::type);
    kit::write_field(stream, slope);
    kit::write_field(stream, bias);
}

template <class Function>
void ActivationLayer<Function>::load_xml(const XmlNode* element) {
    const kit::Where where(Function::source, Function::load_xml);
    kit::check_xml_type(element, Function::type, Function::load_xml_method, where);
    // Slope 1 and bias 0, the values passed along here, make the affine map the identity.
    const float new_slope = kit::read_scalar_child(element, "slope", 1.0f);
    const float new_bias = kit::read_scalar_child(element, "bias", 0.0f);
    slope = new_slope;
    bias = new_bias;
}

template <class Function>
void ActivationLayer<Function>::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, Function::type, get_name());
    kit::append_scalar_child(element, document, "slope", slope);
    kit::append_scalar_child(element, document, "bias", bias);
}

template <class Function>
std::shared_ptr<Minibatch> ActivationLayer<Function>::forward(const MinibatchList& inputs) const {
    const Minibatch& input = kit::single_input(inputs, get_type(),
                                               kit::Where(Function::source, Function::forward));
    // Two vectorised passes: the affine map, then f of it.
    const Eigen::ArrayXXf t = slope * input.content.array() - bias;
    // Assigning to a MatrixXf evaluates the expression. The bias was subtracted: slope 2, bias 1
    // and x = 0.5 give t = 0, so Sigmoid yields 0.5 and Tanh yields 0.
    Eigen::MatrixXf y = Function::apply(t).matrix();
    // The output has the shape of the input, value for value, so the input's axes still describe
    // it.
    return std::make_shared<Minibatch>(std::move(y), input.axes);
}

template <class Function>
void ActivationLayer<Function>::regist_builder() {
    // Has to run before a network with this type label is loaded through the NNLayerBuilder
    // factories.
    Builder<NNLayerBuilder>::regist(Function::type, kit::loading_factory<ActivationLayer>());
}

// A further function struct needs its own line here, or its layer will not link.
template class ActivationLayer<SigmoidFunction>;
template class ActivationLayer<TanhFunction>;

}  // namespace vimora::impl_host
