/*
 * Maps each visible float vector to a hidden one with a restricted Boltzmann machine.
 * reload_parameter loads the parameter set and creates the sampler on it. A start record is
 * checked against the number of visible units and leaves with the number of hidden units as its
 * dimension; feed then runs each block through the sampler and sends one vector per frame, until
 * an end record clears pack_info.
 */
#include "vimora/frontend/rbm_sample.h"

#include <boost/variant/get.hpp>

#include "node_settings.h"
#include "parameter_setting.h"
#include "vimora/error.h"
#include "vimora/stat/rbm.h"

namespace vimora::impl_host {

namespace {

constexpr const char* rbmsample_source = "vimora/src/lib/frontend/rbmsample";

}  // namespace

RBMSampleNode::RBMSampleNode(std::string name, const XmlNode* element)
    : FlowNodeKind(std::move(name), "RBMSampleNode"), settings_node(element) {
    if (element != nullptr) reload_parameter();
}

RBMSampleNode::~RBMSampleNode() = default;

void RBMSampleNode::reload_parameter() {
    if (auto loaded = frontend_detail::load_parameter_setting<RBMParameter>(
            settings_node, *script_env, "RBM", "RBMSampleNode", rbmsample_source,
            "vimora::impl_host::RBMSampleNode::reload_parameter", parameter_ref,
            parameter_element)) {
        // The sampler refers to the set; the node keeps both alive together.
        sampler = RBMSampler::create(loaded.get());
        parameter = std::move(loaded);
    }
    // The presence of the element is enough, whatever it contains. It is looked up even if the
    // parameter set itself has not changed.
    if (frontend_detail::child_element(settings_node, "use_expectation") != nullptr)
        use_expectation = true;
}

void RBMSampleNode::require_parameter(const char* function) const {
    if (!parameter)
        throw_runtime_error(rbmsample_source, __LINE__, function, nullptr, "RBMSampleNode %s has no parameter set",
                            name.c_str());
}

void RBMSampleNode::info(const PackInfo& record) {
    constexpr const char* function = "vimora::impl_host::RBMSampleNode::info";
    if (record.event_kind == event_start) pack_info = record;
    if (record.event_kind == event_end) require_session(rbmsample_source, function);
    PackInfo outgoing = record;
    if (record.event_kind == event_start) {
        require_parameter(function);
        frontend_detail::check_float_start(record, parameter->get_nvisible(), "rbm.nvisible",
                                           rbmsample_source, function);
        // Only the dimension changes; the data kind stays float. With 6 visible and 4 hidden
        // units, a record of dimension 6 goes out with 4.
        outgoing.dimension = static_cast<std::uint64_t>(parameter->get_nhidden());
    } else if (record.event_kind == event_end) {
        pack_info = PackInfo(0, 0, 0, 0);
    }
    send_info(handlers, outgoing);
}

void RBMSampleNode::feed(FlowItemIterator first, FlowItemIterator last) {
    constexpr const char* function = "vimora::impl_host::RBMSampleNode::feed";
    require_session(rbmsample_source, function);
    // A rejected start record leaves the node in session, so the set is looked for again.
    require_parameter(function);
    items_.clear();
    if (first != last) {
        const std::int64_t nvisible = parameter->get_nvisible();
        // All frames are checked before the sampler runs, so one frame of the wrong length rejects
        // the block and nothing of it is sent.
        for (auto it = first; it != last; ++it) {
            const auto length = boost::get<Eigen::VectorXf>(*it).size();
            if (length != nvisible)
                throw DimensionMismatchError(rbmsample_source, __LINE__, function, "rbm.nvisible", "input",
                                             nvisible, length);
        }
        sampler->infer_h(first, last);
        // The sampler keeps its results as matrices with one column per frame. This is a reference
        // into the sampler, so the columns are copied into vectors of their own before they are
        // sent.
        const Eigen::MatrixXf& result = use_expectation ? sampler->hid_mean : sampler->hid_sample;
        items_.reserve(static_cast<std::size_t>(result.cols()));
        for (Eigen::Index c = 0; c < result.cols(); ++c)
            items_.emplace_back(Eigen::VectorXf(result.col(c)));
    }
    send_data(handlers, items_.cbegin(), items_.cend());
    items_.clear();
}

// The copy shares the loaded set and the sampler instead of loading again. Its settings_node is
// null, so a reload on it finds no "parameter" element and changes nothing; use_expectation
// therefore has to be copied as well.
std::unique_ptr<FlowNode> RBMSampleNode::get_shared() const {
    auto copy = std::make_unique<RBMSampleNode>(name, nullptr);
    copy->parameter = parameter;
    copy->sampler = sampler;
    copy->parameter_ref = parameter_ref;
    copy->parameter_element = parameter_element;
    copy->use_expectation = use_expectation;
    return copy;
}

void RBMSampleNode::regist_builder() { regist_node_builder("RBMSample"); }

}  // namespace vimora::impl_host
