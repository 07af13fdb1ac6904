/*
 * Applies tanh to slope times input minus bias, element by element, and passes the input's axes on
 * with the result. Slope and bias come from a binary record or from XML, and the dump methods
 * write them under the same label, order and element names that the loaders use.
 */
#include "vimora/framescore/nnlayer/tanh.h"

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {
constexpr const char* tanh_source = "vimora/src/lib/framescore/nnlayer/tanh";
}  // namespace

TanhLayer::TanhLayer(std::string name) : NNLayer(std::move(name), "Tanh") {}

TanhLayer::~TanhLayer() = default;

void TanhLayer::load_binary(std::istream& stream) {
    const kit::Where where(tanh_source, "vimora::impl_host::TanhLayer::load_binary");
    kit::read_label(stream, "Tanh", "Tanh Layer", where);
    // The members are assigned after both reads, so a failure at the bias does not leave a new
    // slope beside an old bias.
    const auto new_slope = kit::read_labelled_field<float>(stream, "Tanh Layer", where);
    const auto new_bias = kit::read_labelled_field<float>(stream, "Tanh Layer", where);
    slope = new_slope;
    bias = new_bias;
}

void TanhLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "Tanh");
    kit::write_field(stream, slope);
    kit::write_field(stream, bias);
}

void TanhLayer::load_xml(const XmlNode* element) {
    const kit::Where where(tanh_source, "vimora::impl_host::TanhLayer::load_xml");
    kit::check_xml_type(element, "Tanh", "TanhLayer::load_xml()", where);
    // The fallbacks 1 and 0 make the layer a plain tanh of its input.
    const float new_slope = kit::read_scalar_child(element, "slope", 1.0f);
    const float new_bias = kit::read_scalar_child(element, "bias", 0.0f);
    slope = new_slope;
    bias = new_bias;
}

void TanhLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "Tanh", get_name());
    kit::append_scalar_child(element, document, "slope", slope);
    kit::append_scalar_child(element, document, "bias", bias);
}

std::shared_ptr<Minibatch> TanhLayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = kit::single_input(
        inputs, get_type(), kit::Where(tanh_source, "vimora::impl_host::TanhLayer::forward"));
    // Two vectorised passes: the affine map, then tanh of it.
    const Eigen::ArrayXXf t = slope * input.content.array() - bias;
    // The bias is subtracted before the tanh. With slope 2 and bias 1 an input of 0.5 gives
    // tanh(0) = 0 and an input of 1 gives tanh(1) = 0.762.
    Eigen::MatrixXf y = t.tanh().matrix();
    return std::make_shared<Minibatch>(std::move(y), input.axes);
}

void TanhLayer::regist_builder() {
    // Makes the layer available to the builder under the same text that its records carry as a
    // label.
    Builder<NNLayerBuilder>::regist("Tanh", kit::loading_factory<TanhLayer>());
}

}  // namespace vimora::impl_host
