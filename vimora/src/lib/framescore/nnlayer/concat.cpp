/*
 * Joins several inputs into one minibatch along a stored axis, and reads and writes that axis in
 * binary and XML. The layer only holds the axis: forward checks the input list and leaves the
 * joining to the Minibatch constructor, so nothing carries over between calls.
 */
#include "vimora/framescore/nnlayer/concat.h"

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {
constexpr const char* concat_source = "vimora/src/lib/framescore/nnlayer/concat";
}  // namespace

ConcatLayer::ConcatLayer(std::string name) : NNLayer(std::move(name), "Concat") {}

ConcatLayer::ConcatLayer(std::string name, const XmlNode* element) : ConcatLayer(std::move(name)) {
    load_xml(element);
}

ConcatLayer::~ConcatLayer() = default;

void ConcatLayer::load_binary(std::istream& stream) {
    const kit::Where where(concat_source, "vimora::impl_host::ConcatLayer::load_binary");
    kit::read_label(stream, "Concat", "Concat Layer", where);
    // The axis is a 64-bit field straight after the label, and dump_binary has to write it with
    // the same width and in the same place.
    axis = kit::read_labelled_field<std::uint64_t>(stream, "Concat Layer", where);
}

void ConcatLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "Concat");
    kit::write_field(stream, axis);
}

void ConcatLayer::load_xml(const XmlNode* element) {
    kit::check_xml_type(element, "Concat", "ConcatLayer::load_xml()",
                        kit::Where(concat_source, "vimora::impl_host::ConcatLayer::load_xml"));
    axis = kit::read_scalar_child<std::uint64_t>(element, "axis", 0);
}

void ConcatLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "Concat", get_name());
    kit::append_scalar_child(element, document, "axis", axis);
}

std::shared_ptr<Minibatch> ConcatLayer::forward(const MinibatchList& inputs) const {
    kit::require_inputs(inputs, get_type(),
                        kit::Where(concat_source, "vimora::impl_host::ConcatLayer::forward"));
    return std::make_shared<Minibatch>(inputs, axis);
}

void ConcatLayer::regist_builder() {
    // This key must equal the type text set in the constructor, because a containing block stores
    // get_type() and looks the factory up by it.
    Builder<NNLayerBuilder>::regist("Concat", kit::loading_factory<ConcatLayer>());
}

}  // namespace vimora::impl_host
