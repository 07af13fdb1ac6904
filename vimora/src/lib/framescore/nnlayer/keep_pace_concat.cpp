/*
 * Joins several input streams that may deliver different numbers of frames per call. Each stream's
 * frames are appended to its own buffer in the state, the frame count that all buffers can supply
 * is emitted, and the surplus waits for the next call. forward first verifies the state and the
 * inputs, because keep_pace changes the buffers and assumes matching counts and rows. The emitted
 * pieces have equal lengths and are then concatenated along the feature axis.
 */
#include "vimora/framescore/nnlayer/keep_pace_concat.h"

#include <algorithm>
#include <limits>

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {
constexpr const char* keep_pace_concat_source = "vimora/src/lib/framescore/nnlayer/keep_pace_concat";
}  // namespace

// ---- Pacing --------------------------------------------------------------------------------------

std::shared_ptr<NNLayerState> KeepPaceConcatLayerState::clone() const {
    // Copies the buffered frames too, so a cloned stream continues from the same point.
    return std::make_shared<KeepPaceConcatLayerState>(*this);
}

// Accepts the state only if its dynamic type is exactly kind; a class derived from kind is refused
// as well. kind has to name a class derived from KeepPaceLayerState, since the final static_cast
// relies on it.
KeepPaceLayerState& keep_pace_state(const std::shared_ptr<NNLayerState>& state,
                                    const std::type_info& kind, const std::string& type,
                                    const char* function) {
    if (!state)
        throw_runtime_error(keep_pace_concat_source, __LINE__, function, nullptr,
                            "Layer %s needs its stream state", type.c_str());
    // typeid on this reference gives the dynamic type of the object, and the null check above has
    // to come before the dereference.
    NNLayerState& held = *state;
    if (typeid(held) != kind)
        throw_runtime_error(keep_pace_concat_source, __LINE__, function, nullptr,
                            "Layer %s got the stream state of another layer kind", type.c_str());
    return static_cast<KeepPaceLayerState&>(held);
}

// Only reads the buffers, so a rejected call leaves the stream as it was.
void check_pace(const std::vector<Eigen::MatrixXf>& buffers, const MinibatchList& inputs,
                const std::string& type, const char* function) {
    if (buffers.empty()) return;  // the first call sizes the buffers
    if (buffers.size() != inputs.size())
        throw_runtime_error(keep_pace_concat_source, __LINE__, function, nullptr,
                            "Layer %s got %zu inputs where its stream state keeps %zu",
                            type.c_str(), inputs.size(), buffers.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Eigen::MatrixXf& kept = buffers[i];
        const Eigen::Index rows = inputs[i]->content.rows();
        // A buffer with no frames left puts no limit on the row count, as keep_pace replaces it
        // instead of appending to it.
        if (kept.cols() > 0 && kept.rows() != rows)
            throw_runtime_error(keep_pace_concat_source, __LINE__, function, nullptr,
                                "Layer %s got %lld rows on input %zu where the frames kept for "
                                "it have %lld",
                                type.c_str(), static_cast<long long>(rows), i,
                                static_cast<long long>(kept.rows()));
    }
}

// Example: inputs of 3 and 5 frames emit 3 each and leave 0 and 2. If 4 and 1 frames follow, the
// buffers hold 4 and 3, so 3 are emitted again and 1 and 0 remain. An input without frames and
// with nothing buffered makes paced 0: every output then has no columns and all frames stay
// buffered.
MinibatchList keep_pace(std::vector<Eigen::MatrixXf>& buffers, const MinibatchList& inputs) {
    if (buffers.empty()) buffers.resize(inputs.size());
    // Start value for the minimum, which also caps how many frames one call can emit.
    Eigen::Index paced = std::numeric_limits<std::int32_t>::max();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const Eigen::MatrixXf& x = inputs[i]->content;
        Eigen::MatrixXf& kept = buffers[i];
        if (kept.cols() == 0) {
            kept = x;
        } else {
            // Kept frames go before the new ones to preserve their order in time. The separate
            // matrix is needed because kept is read while the result is being filled.
            Eigen::MatrixXf joined(x.rows(), kept.cols() + x.cols());
            joined << kept, x;
            kept = std::move(joined);
        }
        paced = std::min(paced, kept.cols());
    }
    MinibatchList emitted;
    emitted.reserve(inputs.size());
    for (Eigen::MatrixXf& kept : buffers) {
        emitted.push_back(std::make_shared<Minibatch>(Eigen::MatrixXf(kept.leftCols(paced))));
        // rightCols is a view into kept, so the remainder is copied into a new matrix before the
        // assignment replaces the storage it reads from.
        kept = Eigen::MatrixXf(kept.rightCols(kept.cols() - paced));
    }
    return emitted;
}

// ---- KeepPaceConcatLayer -------------------------------------------------------------------------

KeepPaceConcatLayer::KeepPaceConcatLayer(std::string name)
    : NNLayer(std::move(name), "KeepPaceConcat") {}

KeepPaceConcatLayer::KeepPaceConcatLayer(std::string name, const XmlNode* element)
    : KeepPaceConcatLayer(std::move(name)) {
    load_xml(element);
}

KeepPaceConcatLayer::~KeepPaceConcatLayer() = default;

std::shared_ptr<NNLayerState> KeepPaceConcatLayer::create_state() const {
    return std::make_shared<KeepPaceConcatLayerState>();
}

void KeepPaceConcatLayer::load_binary(std::istream& stream) {
    const kit::Where where(keep_pace_concat_source, "vimora::impl_host::KeepPaceConcatLayer::load_binary");
    kit::read_label(stream, "KeepPaceConcat", "KeepPaceConcat Layer", where);
    // Any axis value is stored here; one other than 0 is refused only when forward runs.
    axis = kit::read_labelled_field<std::uint64_t>(stream, "KeepPaceConcat Layer", where);
}

void KeepPaceConcatLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "KeepPaceConcat");
    kit::write_field(stream, axis);
}

void KeepPaceConcatLayer::load_xml(const XmlNode* element) {
    kit::check_xml_type(element, "KeepPaceConcat", "KeepPaceConcatLayer::load_xml()",
                        kit::Where(keep_pace_concat_source, "vimora::impl_host::KeepPaceConcatLayer::load_xml"));
    axis = kit::read_scalar_child<std::uint64_t>(element, "axis", 0);
}

void KeepPaceConcatLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "KeepPaceConcat", get_name());
    kit::append_scalar_child(element, document, "axis", axis);
}

std::shared_ptr<Minibatch> KeepPaceConcatLayer::forward(const MinibatchList& inputs,
                                                        std::shared_ptr<NNLayerState> state) const {
    constexpr const char* function = "vimora::impl_host::KeepPaceConcatLayer::forward";
    const kit::Where where(keep_pace_concat_source, function);
    kit::require_inputs(inputs, get_type(), where);
    // A reference, so the frames held back by keep_pace persist in the caller's state for the next
    // call.
    auto& buffers =
        keep_pace_state(state, typeid(KeepPaceConcatLayerState), get_type(), function).buffers;
    // The paced minibatches have one feature axis each, so no other axis can join them.
    if (axis != 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Invalid axis is specified");
    // Must precede keep_pace, which indexes the buffers by input number and joins matrices without
    // comparing their rows.
    check_pace(buffers, inputs, get_type(), function);
    return std::make_shared<Minibatch>(keep_pace(buffers, inputs), axis);
}

// Surplus frames need a state to wait in, so the overload without one throws.
std::shared_ptr<Minibatch> KeepPaceConcatLayer::forward(const MinibatchList&) const {
    throw_runtime_error(keep_pace_concat_source, __LINE__, "vimora::impl_host::KeepPaceConcatLayer::forward",
                        nullptr, "NOT IMPLEMENTED");
}

void KeepPaceConcatLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("KeepPaceConcat", kit::loading_factory<KeepPaceConcatLayer>());
}

}  // namespace vimora::impl_host
