/*
 * Writes the batch that passes through it to standard output and hands on a copy, which shows the
 * values at that point of a network. The printed label is layer_name, which is loaded and saved
 * with the layer and is separate from the name given to the constructor.
 */
#include "vimora/framescore/nnlayer/print.h"

#include <iostream>

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {
constexpr const char* print_source = "vimora/src/lib/framescore/nnlayer/print";
}  // namespace

PrintLayer::PrintLayer(std::string name) : NNLayer(std::move(name), "Print") {}

PrintLayer::~PrintLayer() = default;

void PrintLayer::load_binary(std::istream& stream) {
    const kit::Where where(print_source, "vimora::impl_host::PrintLayer::load_binary");
    kit::read_label(stream, "Print", "Print Layer", where);
    layer_name = kit::read_text(stream, "Print Layer", where);
}

void PrintLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "Print");
    kit::write_text(stream, layer_name);
}

void PrintLayer::load_xml(const XmlNode* element) {
    kit::check_xml_type(element, "Print", "PrintLayer::load_xml()",
                        kit::Where(print_source, "vimora::impl_host::PrintLayer::load_xml"));
    layer_name = fetch_attribute(element, "layer_name");
}

void PrintLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    // The name goes where load_xml reads it: the attribute, after type and id.
    XmlNode* element = kit::append_layer_element(parent, document, "Print", get_name());
    store_attribute(document, element, "layer_name", layer_name);
}

std::shared_ptr<Minibatch> PrintLayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = kit::single_input(
        inputs, get_type(), kit::Where(print_source, "vimora::impl_host::PrintLayer::forward"));
    const Eigen::MatrixXf& x = input.content;
    std::ostream& out = std::cout;
    out << "Layer:" << layer_name << " [" << x.rows() << "," << x.cols() << "]" << std::endl;
    // One column of the batch becomes one line, so a 2 x 3 batch prints the heading with [2,3] and
    // then three lines of two numbers.
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        for (Eigen::Index i = 0; i < x.rows(); ++i) out << x(i, j) << " ";
        // endl flushes after each column, so the lines are out even if a later layer fails.
        out << std::endl;
    }
    // The input is const and belongs to the caller, so its values are copied.
    return std::make_shared<Minibatch>(x);
}

void PrintLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Print", kit::loading_factory<PrintLayer>());
}

}  // namespace vimora::impl_host
