/*
 * Cuts a stepped range out of a minibatch along a chosen axis. The four settings are loaded from a
 * binary record or XML, and forward hands them to Minibatch::slice, which does the actual cutting.
 */
#include "vimora/framescore/nnlayer/slice.h"

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {
constexpr const char* slice_source = "vimora/src/lib/framescore/nnlayer/slice";
}  // namespace

SliceLayer::SliceLayer(std::string name) : NNLayer(std::move(name), "Slice") {}

SliceLayer::SliceLayer(std::string name, const XmlNode* element) : SliceLayer(std::move(name)) {
    load_xml(element);
}

SliceLayer::~SliceLayer() = default;

void SliceLayer::load_binary(std::istream& stream) {
    const kit::Where where(slice_source, "vimora::impl_host::SliceLayer::load_binary");
    kit::read_label(stream, "Slice", "Slice Layer", where);
    // The fields are collected first, so a read that throws partway leaves the old settings in
    // place. Their positions are axis, start, end, step.
    std::uint64_t fields[4];
    for (std::uint64_t& field : fields)
        field = kit::read_labelled_field<std::uint64_t>(stream, "Slice Layer", where);
    axis = fields[0];
    start = fields[1];
    end = fields[2];
    step = fields[3];
}

void SliceLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "Slice");
    // The braced list compiles only while all four members share one type. Its order must match
    // the indices used in load_binary.
    for (const std::uint64_t field : {axis, start, end, step}) kit::write_field(stream, field);
}

void SliceLayer::load_xml(const XmlNode* element) {
    kit::check_xml_type(element, "Slice", "SliceLayer::load_xml()",
                        kit::Where(slice_source, "vimora::impl_host::SliceLayer::load_xml"));
    // Absent children fall back to axis 0, start 0, end 0 and step 1. The values are unsigned,
    // unlike the signed offsets of SliceAlongTime.
    axis = kit::read_scalar_child<std::uint64_t>(element, "axis", 0);
    start = kit::read_scalar_child<std::uint64_t>(element, "start", 0);
    end = kit::read_scalar_child<std::uint64_t>(element, "end", 0);
    step = kit::read_scalar_child<std::uint64_t>(element, "step", 1);
}

void SliceLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "Slice", get_name());
    kit::append_scalar_child(element, document, "axis", axis);
    kit::append_scalar_child(element, document, "start", start);
    kit::append_scalar_child(element, document, "end", end);
    kit::append_scalar_child(element, document, "step", step);
}

std::shared_ptr<Minibatch> SliceLayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = kit::single_input(
        inputs, get_type(), kit::Where(slice_source, "vimora::impl_host::SliceLayer::forward"));
    // The settings are passed on as loaded, with no range check against the input at this point.
    return input.slice(axis, start, end, step);
}

void SliceLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Slice", kit::loading_factory<SliceLayer>());
}

}  // namespace vimora::impl_host
