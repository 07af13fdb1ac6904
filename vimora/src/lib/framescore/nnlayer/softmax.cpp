/*
 * Turns each column of its one input into positive shares that add up to 1, with a temperature
 * that flattens or sharpens them. The temperature is the one parameter that the load and dump
 * methods carry. Forward builds its result from the matrix alone and does not pass the input's
 * axes on.
 */
#include "vimora/framescore/nnlayer/softmax.h"

#include <cmath>

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {
constexpr const char* nnlayer_softmax_source = "vimora/src/lib/framescore/nnlayer/softmax";
}  // namespace

SoftmaxLayer::SoftmaxLayer(std::string name) : NNLayer(std::move(name), "Softmax") {}

SoftmaxLayer::~SoftmaxLayer() = default;

void SoftmaxLayer::load_binary(std::istream& stream) {
    const kit::Where where(nnlayer_softmax_source, "vimora::impl_host::SoftmaxLayer::load_binary");
    // The whole record is read before the label is judged.
    const bool labelled = kit::label_matches(stream, "Softmax");
    const auto new_temperature = kit::read_labelled_field<float>(stream, "Softmax Layer", where);
    // By now the temperature has been read as well, so the stream stands behind it when this
    // throws, and the member keeps its old value.
    if (!labelled) throw InvalidFormat(where.file, where.line, where.function, "Softmax Layer");
    temperature = new_temperature;
}

void SoftmaxLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "Softmax");
    kit::write_field(stream, temperature);
}

void SoftmaxLayer::load_xml(const XmlNode* element) {
    kit::check_xml_type(element, "Softmax", "Softmax::load_xml()",
                        kit::Where(nnlayer_softmax_source, "vimora::impl_host::SoftmaxLayer::load_xml"));
    temperature = kit::read_scalar_child(element, "temperature", 1.0f);
}

void SoftmaxLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "Softmax", get_name());
    kit::append_scalar_child(element, document, "temperature", temperature);
}

std::shared_ptr<Minibatch> SoftmaxLayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = kit::single_input(
        inputs, get_type(), kit::Where(nnlayer_softmax_source, "vimora::impl_host::SoftmaxLayer::forward"));
    const Eigen::MatrixXf& x = input.content;
    const Eigen::Index rows = x.rows();
    Eigen::MatrixXf y(rows, x.cols());
    // maxCoeff needs at least one element, so an input without rows skips the loop and gives an
    // empty result.
    if (rows > 0) {
        // Column by column while it is in cache: the maximum, one expf of the shifted value
        // divided by the temperature per element, the sum, the shares.
        for (Eigen::Index j = 0; j < x.cols(); ++j) {
            const float* in = x.col(j).data();
            float* out = y.col(j).data();
            // With a positive temperature, subtracting the maximum makes the largest term exp(0) =
            // 1, so nothing overflows and the sum is at least 1. Two inputs of 1000 give 0.5 each,
            // where exp(1000) would be infinite.
            const float maximum = x.col(j).maxCoeff();
            for (Eigen::Index i = 0; i < rows; ++i) out[i] = std::exp((in[i] - maximum) / temperature);
            // Inputs 2 and 0 at temperature 2 give 1 and 0.368, with sum 1.368 and shares 0.731
            // and 0.269.
            y.col(j) /= y.col(j).sum();
        }
    }
    return std::make_shared<Minibatch>(std::move(y));
}

void SoftmaxLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Softmax", kit::loading_factory<SoftmaxLayer>());
}

}  // namespace vimora::impl_host
