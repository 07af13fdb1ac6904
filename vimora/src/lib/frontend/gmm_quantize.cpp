/*
 * Turns each incoming float vector into one integer, the index of the best-scoring component in
 * mixture 0 of a multi-GMM parameter set. The constructor or reload_parameter loads the set and
 * builds the scorer that feed runs on. A start record is checked against the set's dimension and
 * passed on as a stream of one-value int vectors; feed then converts blocks of frames until an end
 * record clears pack_info.
 */
#include "vimora/frontend/gmm_quantize.h"

#include <boost/variant/get.hpp>

#include "parameter_setting.h"
#include "vimora/error.h"
#include "vimora/framescore/multigmm.h"

namespace vimora {

namespace {

constexpr const char* gmmquantize_source = "vimora/src/lib/frontend/gmmquantize";

}  // namespace

GMMQuantizeNode::GMMQuantizeNode(std::string name, const XmlNode* element)
    : FlowNodeKind(std::move(name), "GMMQuantizeNode"), settings_node(element) {
    if (element != nullptr) reload_parameter();
}

GMMQuantizeNode::~GMMQuantizeNode() = default;

// When the setting still names the set loaded last, nothing changes. Otherwise scorer and
// parameter are replaced as a pair, and only after the new set has passed the check on mixture 0.
void GMMQuantizeNode::reload_parameter() {
    constexpr const char* function = "vimora::GMMQuantizeNode::reload_parameter";
    const std::string old_ref = parameter_ref;
    const XmlNode* const old_element = parameter_element;
    auto loaded = frontend_detail::load_parameter_setting<impl_host::MultiGMMParameter>(
        settings_node, *script_env, "MultiGMM", "GMMQuantizeNode", gmmquantize_source, function,
        parameter_ref, parameter_element);
    if (!loaded) return;
    // Every code is a position in mixture 0: a set without one cannot give any.
    if (loaded->get_nstate() == 0 || loaded->get_mixture(0).gaussians.size() == 0) {
        // The loader has already recorded the new reference or element. Without putting the old
        // ones back, a second reload of the rejected set would count as unchanged and raise no
        // error.
        parameter_ref = old_ref;
        parameter_element = old_element;
        throw_runtime_error(gmmquantize_source, __LINE__, function, nullptr,
                            "GMMQuantizeNode %s: the parameter set has no member in mixture 0",
                            name.c_str());
    }
    scorer = std::make_shared<impl_host::MultiGMMScorer>(loaded.get());
    // The scorer was built on a raw pointer to this set, so the node must hold the set as long as
    // it holds the scorer.
    parameter = std::move(loaded);
}

void GMMQuantizeNode::require_parameter(const char* function) const {
    if (!parameter)
        throw_runtime_error(gmmquantize_source, __LINE__, function, nullptr, "GMMQuantizeNode %s has no parameter set",
                            name.c_str());
}

void GMMQuantizeNode::info(const PackInfo& record) {
    constexpr const char* function = "vimora::GMMQuantizeNode::info";
    if (record.event_kind == event_start) pack_info = record;
    // An end record outside a session raises here, before anything reaches the handlers.
    if (record.event_kind == event_end) require_session(gmmquantize_source, function);
    PackInfo outgoing = record;
    if (record.event_kind == event_start) {
        require_parameter(function);
        frontend_detail::check_float_start(record, parameter->get_ndim(), "gmm.ndim", gmmquantize_source,
                                           function);
        outgoing.data_kind = IntVector;
        outgoing.dimension = 1;  // value_code stays the incoming one
    } else if (record.event_kind == event_end) {
        pack_info = PackInfo(0, 0, 0, 0);
    }
    send_info(handlers, outgoing);
}

void GMMQuantizeNode::feed(FlowItemIterator first, FlowItemIterator last) {
    constexpr const char* function = "vimora::GMMQuantizeNode::feed";
    require_session(gmmquantize_source, function);
    // A rejected start record leaves the node in session, so the set is looked for again.
    require_parameter(function);
    items_.clear();
    if (first != last) {
        // The scorer checks every frame's kind and length before it takes the block.
        scorer->set_data(std::make_shared<const FlowItemVector>(first, last));
        const auto frames = static_cast<std::uint64_t>(last - first);
        items_.reserve(frames);
        for (std::uint64_t t = 0; t < frames; ++t) {
            Eigen::VectorXi item(1);
            item[0] = best_component(scorer->get_component_scores(0, t));
            items_.emplace_back(std::move(item));
        }
    }
    // An empty input block is still sent on, as an empty range. The items are cleared right
    // afterwards, so the iterators hold only during the call.
    send_data(handlers, items_.cbegin(), items_.cend());
    items_.clear();
}

// Needs at least one score, which the check in reload_parameter ensures. On a tie the lowest index
// wins: scores -3, -1, -1 give code 1. A NaN in front is never beaten and gives code 0.
std::int32_t GMMQuantizeNode::best_component(const Eigen::VectorXf& scores) {
    std::int32_t code = 0;
    float best = scores[0];
    // Strictly greater: a NaN compares false both ways.
    for (Eigen::Index i = 1; i < scores.size(); ++i)
        if (scores[i] > best) {
            best = scores[i];
            code = static_cast<std::int32_t>(i);
        }
    return code;
}

std::unique_ptr<FlowNode> GMMQuantizeNode::get_shared() const {
    auto copy = std::make_unique<GMMQuantizeNode>(name, nullptr);
    copy->parameter = parameter;
    copy->scorer = scorer;
    copy->parameter_ref = parameter_ref;
    copy->parameter_element = parameter_element;
    return copy;
}

void GMMQuantizeNode::regist_builder() { regist_node_builder("GMMQuantize"); }

}  // namespace vimora
