/*
 * Joins several input streams into one by way of buffers that outlive a single call. The layer
 * itself holds only the mode text, loaded from a binary record or an XML element and written back
 * in the same layout. The buffers live in the state object that create_state makes and the caller
 * hands back to forward. There the inputs pass the presence, merge and pace checks, go through the
 * buffers, and what comes out is merged by the mode.
 */
#include "vimora/framescore/nnlayer/keep_pace_merge.h"

#include "layer_kit.h"
#include "vimora/framescore/nnlayer/merge.h"

namespace vimora::impl_host {
namespace {
constexpr const char* keep_pace_merge_source = "vimora/src/lib/framescore/nnlayer/keep_pace_merge";
}  // namespace

// Goes through the state's copy constructor, so how far the clone is independent rests on how each
// member copies itself.
std::shared_ptr<NNLayerState> KeepPaceMergeLayerState::clone() const {
    return std::make_shared<KeepPaceMergeLayerState>(*this);
}

KeepPaceMergeLayer::KeepPaceMergeLayer(std::string name)
    : NNLayer(std::move(name), "KeepPaceMerge") {}

KeepPaceMergeLayer::KeepPaceMergeLayer(std::string name, const XmlNode* element)
    : KeepPaceMergeLayer(std::move(name)) {
    load_xml(element);
}

KeepPaceMergeLayer::~KeepPaceMergeLayer() = default;

std::shared_ptr<NNLayerState> KeepPaceMergeLayer::create_state() const {
    return std::make_shared<KeepPaceMergeLayerState>();
}

// Reads the fields in the order dump_binary writes them: the bare label, then the mode as a
// counted text. The mode is not judged here; forward passes it to check_merge. If either read
// throws, the old mode stays, because the assignment comes last.
void KeepPaceMergeLayer::load_binary(std::istream& stream) {
    const kit::Where where(keep_pace_merge_source, "vimora::impl_host::KeepPaceMergeLayer::load_binary");
    kit::read_label(stream, "KeepPaceMerge", "KeepPaceMerge Layer", where);
    mode = kit::read_text(stream, "KeepPaceMerge Layer", where);
}

void KeepPaceMergeLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "KeepPaceMerge");
    kit::write_text(stream, mode);
}

void KeepPaceMergeLayer::load_xml(const XmlNode* element) {
    kit::check_xml_type(element, "KeepPaceMerge", "KeepPaceMergeLayer::load_xml()",
                        kit::Where(keep_pace_merge_source, "vimora::impl_host::KeepPaceMergeLayer::load_xml"));
    mode = fetch_attribute(element, "mode");
}

void KeepPaceMergeLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "KeepPaceMerge", get_name());
    store_attribute(document, element, "mode", mode);
}

std::shared_ptr<Minibatch> KeepPaceMergeLayer::forward(const MinibatchList& inputs,
                                                       std::shared_ptr<NNLayerState> state) const {
    constexpr const char* function = "vimora::impl_host::KeepPaceMergeLayer::forward";
    kit::require_inputs(inputs, get_type(), kit::Where(keep_pace_merge_source, function));
    // A reference into the state object, not a copy: what this call leaves in the buffers is there
    // for the next call with the same state. The by-value shared_ptr keeps the object alive
    // meanwhile.
    auto& buffers =
        keep_pace_state(state, typeid(KeepPaceMergeLayerState), get_type(), function).buffers;
    // The paced minibatches all hold the same number of frames; rows and mode are checked on
    // the inputs, before any frame moves.
    check_merge(inputs, mode, false, function);
    check_pace(buffers, inputs, get_type(), function);
    return merge_minibatches(keep_pace(buffers, inputs), mode, function);
}

// Raises on every call: without a state there are no buffers to keep between calls, so callers
// must use the overload that takes one.
std::shared_ptr<Minibatch> KeepPaceMergeLayer::forward(const MinibatchList&) const {
    throw_runtime_error(keep_pace_merge_source, __LINE__, "vimora::impl_host::KeepPaceMergeLayer::forward",
                        nullptr, "NOT IMPLEMENTED");
}

void KeepPaceMergeLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("KeepPaceMerge", kit::loading_factory<KeepPaceMergeLayer>());
}

}  // namespace vimora::impl_host
