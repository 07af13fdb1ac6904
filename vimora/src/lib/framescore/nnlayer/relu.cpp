/*
 * Replaces negative elements of a minibatch with zero and passes the rest on. The layer has no
 * parameters, so its binary record is just a label and its XML element needs only the right type.
 * Three registration functions make it available to the ordinary builder, the SMManager builder
 * and the SMManager finder.
 */
#include "vimora/framescore/nnlayer/relu.h"

#include "layer_kit.h"
#include "vimora/smmanager.h"

namespace vimora::impl_host {
namespace {
constexpr const char* relu_source = "vimora/src/lib/framescore/nnlayer/relu";
}  // namespace

ReLULayer::ReLULayer(std::string name) : NNLayer(std::move(name), "ReLU") {}

ReLULayer::~ReLULayer() = default;

// No fields follow the label, so reading it is the whole load.
void ReLULayer::load_binary(std::istream& stream) {
    kit::read_label(stream, "ReLU", "ReLU Layer",
                    kit::Where(relu_source, "vimora::impl_host::ReLULayer::load_binary"));
}

void ReLULayer::dump_binary(std::ostream& stream) const { kit::write_label(stream, "ReLU"); }

void ReLULayer::load_xml(const XmlNode* element) {
    kit::check_xml_type(element, "ReLU", "ReLULayer::load_xml()",
                        kit::Where(relu_source, "vimora::impl_host::ReLULayer::load_xml"));
}

void ReLULayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    kit::append_layer_element(parent, document, "ReLU", get_name());
}

std::shared_ptr<Minibatch> ReLULayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = kit::single_input(
        inputs, get_type(), kit::Where(relu_source, "vimora::impl_host::ReLULayer::forward"));
    // 0 > x is false for NaN and for -0.0, which therefore pass unchanged.
    const auto x = input.content.array();
    // Storing into a MatrixXf evaluates the lazy expression here, while the input it refers to is
    // still alive. For example, -2 and 0.5 become 0 and 0.5.
    Eigen::MatrixXf y = (0.0f > x).select(Eigen::ArrayXXf::Zero(x.rows(), x.cols()), x).matrix();
    return std::make_shared<Minibatch>(std::move(y), input.axes);
}

void ReLULayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("ReLU", kit::loading_factory<ReLULayer>());
}

// The manager argument is ignored, as there are no weights to share, and the call goes on to the
// ordinary loading factory.
void ReLULayer::regist_sm_builder() {
    Builder<SMNNLayerBuilder>::regist(
        "ReLU", [](const std::string& name, SMManager, const XmlNode* element,
                   std::istream& stream) { return kit::loading_factory<ReLULayer>()(name, element, stream); });
}

// The name alone is enough to make a usable layer here, since there is nothing to load.
void ReLULayer::regist_sm_finder() {
    Builder<SMNNLayerFinder>::regist("ReLU", [](const std::string& name, SMManager) {
        return std::unique_ptr<NNLayer>(std::make_unique<ReLULayer>(name));
    });
}

}  // namespace vimora::impl_host
