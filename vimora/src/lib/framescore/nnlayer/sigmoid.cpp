/*
 * Applies a logistic curve with adjustable slope and bias to each element of a minibatch. The two
 * parameters come from a binary record or from XML children, are used together in forward, and are
 * written back by the matching dump methods.
 */
#include "vimora/framescore/nnlayer/sigmoid.h"

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {
constexpr const char* sigmoid_source = "vimora/src/lib/framescore/nnlayer/sigmoid";
}  // namespace

SigmoidLayer::SigmoidLayer(std::string name) : NNLayer(std::move(name), "Sigmoid") {}

SigmoidLayer::~SigmoidLayer() = default;

void SigmoidLayer::load_binary(std::istream& stream) {
    const kit::Where where(sigmoid_source, "vimora::impl_host::SigmoidLayer::load_binary");
    kit::read_label(stream, "Sigmoid", "Sigmoid Layer", where);
    // Slope comes before bias, as in dump_binary. Neither member changes until both reads have
    // succeeded.
    const auto new_slope = kit::read_labelled_field<float>(stream, "Sigmoid Layer", where);
    const auto new_bias = kit::read_labelled_field<float>(stream, "Sigmoid Layer", where);
    slope = new_slope;
    bias = new_bias;
}

void SigmoidLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "Sigmoid");
    kit::write_field(stream, slope);
    kit::write_field(stream, bias);
}

void SigmoidLayer::load_xml(const XmlNode* element) {
    const kit::Where where(sigmoid_source, "vimora::impl_host::SigmoidLayer::load_xml");
    kit::check_xml_type(element, "Sigmoid", "SigmoidLayer::load_xml()", where);
    // The defaults 1 and 0 give the plain logistic function when the children are absent.
    const float new_slope = kit::read_scalar_child(element, "slope", 1.0f);
    const float new_bias = kit::read_scalar_child(element, "bias", 0.0f);
    slope = new_slope;
    bias = new_bias;
}

void SigmoidLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "Sigmoid", get_name());
    kit::append_scalar_child(element, document, "slope", slope);
    kit::append_scalar_child(element, document, "bias", bias);
}

std::shared_ptr<Minibatch> SigmoidLayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = kit::single_input(
        inputs, get_type(), kit::Where(sigmoid_source, "vimora::impl_host::SigmoidLayer::forward"));
    // Two vectorised passes: the affine map, then the logistic function of it.
    const Eigen::ArrayXXf t = slope * input.content.array() - bias;
    // For a very negative t the exponential grows huge, but it stands only in the denominator, so
    // the result goes towards 0 and not to NaN.
    Eigen::MatrixXf y = (1.0f / ((-t).exp() + 1.0f)).matrix();
    return std::make_shared<Minibatch>(std::move(y), input.axes);
}

void SigmoidLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Sigmoid", kit::loading_factory<SigmoidLayer>());
}

}  // namespace vimora::impl_host
