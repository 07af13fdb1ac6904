/*
 * Gives nodes their common base: sending records and data to handlers, testing for an open session
 * and naming data kinds. Sending calls the handlers one after another in list order, so an
 * exception from one keeps the later ones from being called.
 */
#include "vimora/frontend/flow_node.h"

#include "vimora/error.h"
#include "vimora/variable/script_env.h"

namespace vimora {

namespace {
constexpr const char* flow_node_source = "vimora/src/lib/frontend/flownode";
}

const std::array<const char*, 4> data_kind_names = {"Unknown", "FloatVector", "IntVector",
                                                    "String"};

// The kind is a plain integer, so it is checked before indexing; -1 or 4 gives "Unknown".
const char* data_kind_name(std::int32_t data_kind) {
    if (data_kind < 0 || data_kind >= static_cast<std::int32_t>(data_kind_names.size()))
        return data_kind_names[Unknown];
    return data_kind_names[static_cast<std::size_t>(data_kind)];
}

FlowNode::FlowNode(std::string name, std::string type)
    : script_env(ScriptEnv::get_instance()), name(std::move(name)), type(std::move(type)) {}

FlowNode::FlowNode(const FlowNode&) = default;

FlowNode::~FlowNode() = default;

// A node type that does not override this can be used but not copied for sharing.
std::unique_ptr<FlowNode> FlowNode::get_shared() const {
    throw_runtime_error(flow_node_source, __LINE__, "vimora::FlowNode::get_shared", nullptr,
                        "NOT IMPLEMENTED");
}

void FlowNode::dump(XmlNode*, XmlDocument*) const {
    throw_runtime_error(flow_node_source, __LINE__, "vimora::FlowNode::dump", nullptr, "NOT IMPLEMENTED");
}

void FlowNode::send_info(const HandlerList& handlers, const PackInfo& info) {
    for (const HandlerPair& handler : handlers) handler.second(info);
}

void FlowNode::send_data(const HandlerList& handlers, FlowItemIterator first,
                         FlowItemIterator last) {
    // The first half of a pair takes data, the second takes records.
    for (const HandlerPair& handler : handlers) handler.first(first, last);
}

// The location is evaluated at the call, so the error names the caller's line.
void FlowNode::require_session(const char* file, const char* function,
                               std::source_location at) const {
    if (!in_session()) throw_runtime_error(file, at.line(), function, nullptr, "is not in session");
}

}  // namespace vimora
