/*
 * Builds a graph of processing nodes from XML and runs data through it. Nodes come from factories
 * registered by type, and links connect a sender's port to a receiver's handler. Data and records
 * enter at named input ports, pass from node to node by direct calls and end in output buffers,
 * which the caller fetches by port. Loading must set the variables first, then make the nodes,
 * then wire the links, since each step uses the one before.
 */
#include "vimora/frontend/flow.h"

#include <unordered_map>

#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/io/logging.h"
#include "vimora/variable/script_env.h"

namespace vimora {

namespace {

constexpr const char* flow_source = "vimora/src/lib/frontend/flow";
// The buffer of port "x" is named "flowout_x"; find_node cuts the prefix off again.
constexpr const char* buffer_prefix = "flowout_";
// Reserved node names in links: one as the source, the other as the destination, each standing for
// the flow's own ports.
constexpr const char* input_side = "_input";
constexpr const char* output_side = "_output";

}  // namespace

// Skips declarations and comments that may precede the root. A document without an element gives
// null, which load refuses.
const XmlNode* Flow::first_element(const XmlDocument& document) {
    for (const XmlNode* node = document.first_node(); node != nullptr; node = node->next_sibling())
        if (node->type() == rapidxml::node_element) return node;
    return nullptr;
}

Flow::Flow(std::string name) : FlowNode(std::move(name), "Flow") {}

Flow::Flow(std::string name, std::istream& in) : FlowNode(std::move(name), "Flow") {
    constexpr const char* function = "vimora::Flow::Flow";
    build(function, [&] {
        XmlDocument document;
        detail::parse_xml(document, read_stream(in), function);
        load(first_element(document), function);
    });
}

Flow::Flow(std::string name, const XmlNode* element) : FlowNode(std::move(name), "Flow") {
    build("vimora::Flow::load", [&] { load(element, "vimora::Flow::load"); });
}

// Runs the loading steps and turns an exception from them into one runtime error that carries the
// cause, so callers see the same failure from both loading constructors.
void Flow::build(const char* function, const std::function<void()>& steps) {
    try {
        steps();
    } catch (const std::exception& error) {
        // Drops the partly built graph. Variables that read_meta has already set are not undone.
        clear();
        throw_runtime_error(flow_source, __LINE__, function, &error, "Failed to construct Flow object");
    }
}

Flow::~Flow() = default;

void Flow::load(const XmlNode* element, const char* function) {
    if (element == nullptr)
        throw_runtime_error(flow_source, __LINE__, function, nullptr, "Parent xml node is not found");
    script_env = ScriptEnv::get_instance();
    // Must precede read_nodes, because node factories may expand these variables while reading
    // their settings.
    read_meta(element);
    read_nodes(element);
    for (const XmlNode* child = element->first_node("link"); child != nullptr;
         child = child->next_sibling("link")) {
        // A port left out is the empty name, a port like any other.
        Link link{fetch_attribute(child, "from_node"),
                  fetch_attribute_or_default(child, "from_port", ""),
                  fetch_attribute(child, "to_node"),
                  fetch_attribute_or_default(child, "to_port", "")};
        wire(link, function);
        // Recorded after wiring, which still reads the strings that are moved here.
        links.push_back(std::move(link));
    }
    // Needs the complete list, as a cycle may be closed by the last link.
    check_acyclic(function);
}

void Flow::read_meta(const XmlNode* element) {
    for (const XmlNode* child = element->first_node("meta"); child != nullptr;
         child = child->next_sibling("meta")) {
        std::string meta_type = fetch_attribute(child, "type");
        std::string value = fetch_attribute(child, "value");
        // Uses both strings before the next line moves them into the list that dump_xml writes.
        script_env->set_var(meta_type, value);
        meta.emplace_back(std::move(meta_type), std::move(value));
    }
}

void Flow::read_nodes(const XmlNode* element) {
    for (const XmlNode* child = element->first_node("node"); child != nullptr;
         child = child->next_sibling("node")) {
        const std::string kind = fetch_attribute(child, "type");
        const std::string id = fetch_attribute(child, "id");
        std::unique_ptr<FlowNode> node = Builder<NodeBuilder>::get_factory(kind)(id, child);
        // Checked before use, since the next step writes into the node.
        if (!node)
            throw_runtime_error(flow_source, __LINE__, "vimora::Flow::load", nullptr,
                                "Factory of %s made no node", kind.c_str());
        node->script_env = script_env;
        // By now the second node has been built, so its settings must be valid even though it is
        // dropped.
        if (nodes.count(id) != 0) {
            write_log(format_log(4, "Node id %s is used twice; the first node is kept", id.c_str()),
                      4, flow_source, __LINE__, "vimora::Flow::load");
            continue;  // the new node is destroyed here
        }
        nodes.emplace(id, std::move(node));
    }
}

// Looks among the nodes first, so a node whose id begins with the buffer prefix hides the buffer
// of that name.
FlowNode* Flow::find_node(const std::string& node_name) const {
    if (const auto found = nodes.find(node_name); found != nodes.end()) return found->second.get();
    const std::string_view prefix = buffer_prefix;
    // A name shorter than the prefix simply compares as different.
    if (node_name.compare(0, prefix.size(), prefix) == 0) {
        const auto buffer = output_buffers.find(node_name.substr(prefix.size()));
        if (buffer != output_buffers.end()) return buffer->second.get();
    }
    return nullptr;
}

// Resolves the receiver first and then hangs its handler on the sender or on an input port. Links
// that share a source port add up, so one port can feed several receivers.
void Flow::wire(const Link& link, const char* function) {
    const auto& [from_node, from_port, to_node, to_port] = link;
    FlowNode* receiver = nullptr;
    if (to_node == output_side) {
        // Output buffers come into being with the first link that names their port; other
        // receivers must already exist.
        receiver = make_output_buffer(to_port);
    } else {
        receiver = find_node(to_node);
        if (receiver == nullptr)
            throw_runtime_error(flow_source, __LINE__, function, nullptr,
                                "Destination node is not found: %s", to_node.c_str());
    }
    if (from_node == input_side) {
        // A link from the input has no sender node: the flow itself calls these handlers in feed
        // and info.
        input_ports[from_port].push_back(receiver->get_handler(to_port));
        return;
    }
    FlowNode* sender = find_node(from_node);
    if (sender == nullptr)
        throw_runtime_error(flow_source, __LINE__, function, nullptr, "Sender node is not found: %s",
                            from_node.c_str());
    sender->add_handler(from_port, receiver->get_handler(to_port));
}

// Nodes pass data on by calling their receivers from within their own calls, so a cycle could
// recurse without end.
void Flow::check_acyclic(const char* function) const {
    // Node-to-node edges of the links ("_input" has no incoming edge, a buffer no outgoing one).
    std::unordered_map<const FlowNode*, std::vector<const FlowNode*>> edges;
    for (const Link& link : links) {
        if (link[0] == input_side || link[2] == output_side) continue;
        const FlowNode* from = find_node(link[0]);
        const FlowNode* to = find_node(link[2]);
        if (from != nullptr && to != nullptr) edges[from].push_back(to);
    }
    // Open means on the path being searched, done means that everything behind the node was
    // searched; a node without a mark has not been reached.
    enum class Mark { open, done };
    std::unordered_map<const FlowNode*, Mark> marks;
    // Depth-first search without recursion: a frame is a node and the next edge to follow.
    std::vector<std::pair<const FlowNode*, std::size_t>> stack;
    // Searches start from the senders in link order, so the cycle named is the first one found.
    for (const Link& link : links) {
        // A source that is not a node gives null, which has no edges, so the search skips it.
        const FlowNode* first = find_node(link[0]);
        if (edges.count(first) == 0 || marks.count(first) != 0) continue;
        marks[first] = Mark::open;
        stack.emplace_back(first, 0);
        while (!stack.empty()) {
            // These references point into the stack and die when emplace_back reallocates it, so
            // next is advanced before the push and both are fetched anew in each round.
            auto& [node, next] = stack.back();
            const auto out = edges.find(node);
            if (out == edges.end() || next == out->second.size()) {
                marks[node] = Mark::done;
                stack.pop_back();
                continue;
            }
            const FlowNode* to = out->second[next++];
            const auto mark = marks.find(to);
            // A done node is passed over: when a leads to b and c and both lead to d, the second
            // arrival at d is no cycle.
            if (mark == marks.end()) {
                marks[to] = Mark::open;
                stack.emplace_back(to, 0);
            } else if (mark->second == Mark::open) {
                // The path has come back to itself. With links a to b, b to c and c to b, the
                // search from a finds b still open and names it.
                throw_runtime_error(flow_source, __LINE__, function, nullptr,
                                    "Links form a cycle through node %s", to->name.c_str());
            }
        }
    }
}

void Flow::clear() {
    links.clear();
    // The handlers stored here belong to nodes and buffers, so they go before their owners.
    input_ports.clear();
    output_buffers.clear();
    nodes.clear();
}

// Data for a port that no link uses is dropped without an error, and info treats records the same
// way.
void Flow::feed(FlowItemIterator first, FlowItemIterator last, const std::string& port) {
    const auto found = input_ports.find(port);
    if (found != input_ports.end()) send_data(found->second, first, last);
}

void Flow::info(const PackInfo& record, const std::string& port) {
    const auto found = input_ports.find(port);
    if (found != input_ports.end()) send_info(found->second, record);
}

// Unlike feed, an unknown port throws. The flow owns the buffer, so the pointer is valid only
// while the flow keeps it.
OutputBuffer* Flow::get_output_buffer(const std::string& port) const {
    const auto found = output_buffers.find(port);
    if (found == output_buffers.end())
        throw_runtime_error(flow_source, __LINE__, "vimora::Flow::get_output_buffer", nullptr,
                            "output buffer %s is not found", port.c_str());
    return found->second.get();
}

OutputBuffer* Flow::make_output_buffer(const std::string& port) {
    // The lookup inserts an empty pointer for a new port, filled on the next line; later links to
    // that port share the buffer.
    auto& buffer = output_buffers[port];
    if (!buffer) buffer = std::make_unique<OutputBuffer>(buffer_prefix + port);
    return buffer.get();
}

void Flow::dump_xml(std::ostream& out) const {
    XmlDocument document;
    XmlNode* flow = document.allocate_node(rapidxml::node_element, "flow");
    document.append_node(flow);
    // Meta and link elements get the attribute names that loading reads.
    for (const auto& [meta_type, value] : meta) {
        XmlNode* element = document.allocate_node(rapidxml::node_element, "meta");
        store_attribute(document, element, "type", meta_type);
        store_attribute(document, element, "value", value);
        flow->append_node(element);
    }
    for (const auto& entry : nodes) entry.second->dump(flow, &document);
    for (const Link& link : links) {
        XmlNode* element = document.allocate_node(rapidxml::node_element, "link");
        store_attribute(document, element, "from_node", link[0]);
        store_attribute(document, element, "from_port", link[1]);
        store_attribute(document, element, "to_node", link[2]);
        store_attribute(document, element, "to_port", link[3]);
        flow->append_node(element);
    }
    detail::print_xml(out, document);
}

// Each node supplies its own shared copy. Those copies are not connected, so the links are wired
// again.
std::unique_ptr<Flow> Flow::get_shared_flow() const {
    constexpr const char* function = "vimora::Flow::get_shared";
    auto copy = std::make_unique<Flow>(name);
    for (const auto& [key, node] : nodes) copy->nodes.emplace(key, node->get_shared());
    copy->links = links;
    try {
        // wire looks names up in the copy, so data fed to it reaches its own nodes and buffers and
        // not those of the original.
        for (const Link& link : copy->links) copy->wire(link, function);
    } catch (const std::exception& error) {
        throw_runtime_error(flow_source, __LINE__, function, &error,
                            "Failed to construct shared Flow object");
    }
    return copy;
}

std::unique_ptr<FlowNode> Flow::get_shared() const { return get_shared_flow(); }

// Connections are made only by links inside the flow. As get_handler throws as well, a flow cannot
// be a linked node of another flow.
void Flow::add_handler(const std::string&, const HandlerPair&) {
    throw_runtime_error(flow_source, __LINE__, "vimora::Flow::add_handler", nullptr,
                        "Flow object cannot be a handler host");
}

HandlerPair Flow::get_handler(const std::string&) {
    throw_runtime_error(flow_source, __LINE__, "vimora::Flow::get_handler", nullptr,
                        "Flow object cannot be a handler host");
}

}  // namespace vimora
