/*
 * Keeps layers as nodes of a directed graph and works out the order in which to run them from a
 * starting node to a terminal node. add_node and add_link change the graph and clear `fixed`;
 * get_forward_path then searches depth first, reverses the order in which nodes were finished and
 * rebuilds the neighbour tables. get_prec_layers and get_succ_layers read those tables, so they
 * raise until get_forward_path has succeeded after the last change. The id map keeps the nodes
 * alive, while the links between them are weak.
 */
#include "vimora/framescore/nngraph.h"

#include <algorithm>

#include "vimora/error.h"

namespace vimora::impl_host {
namespace {

constexpr const char* nngraph_source = "vimora/src/lib/framescore/nngraph";
constexpr const char* input_header = "vimora/framescore/nngraph";

}  // namespace

InputLayer::InputLayer(std::string name) : NNLayer(std::move(name), "Input") {}

void InputLayer::load_binary(std::istream&) {
    throw_runtime_error(input_header, __LINE__, "vimora::impl_host::InputLayer::load_binary",
                        nullptr, "InputLayer cannot load anything");
}

void InputLayer::dump_binary(std::ostream&) const {
    throw_runtime_error(input_header, __LINE__, "vimora::impl_host::InputLayer::dump_binary",
                        nullptr, "InputLayer cannot be dumped");
}

void InputLayer::load_xml(const XmlNode*) {
    throw_runtime_error(input_header, __LINE__, "vimora::impl_host::InputLayer::load_xml",
                        nullptr, "InputLayer cannot load anything");
}

void InputLayer::dump_xml(XmlNode*, XmlAllocator&) const {
    throw_runtime_error(input_header, __LINE__, "vimora::impl_host::InputLayer::dump_xml",
                        nullptr, "InputLayer cannot be dumped");
}

// The one minibatch goes on by shared pointer, so the layers behind it see the same object, not a
// copy.
std::shared_ptr<Minibatch> InputLayer::forward(const MinibatchList& inputs) const {
    if (inputs.size() > 1)
        throw_runtime_error(input_header, __LINE__, "vimora::impl_host::InputLayer::forward",
                            nullptr, "InputLayer does not accept multiple input streams");
    if (inputs.empty())
        throw_runtime_error(input_header, __LINE__, "vimora::impl_host::InputLayer::forward",
                            nullptr, "No data is being provided to InputLayer");
    return inputs.front();
}

NNGraphNode::NNGraphNode(std::string id, std::shared_ptr<NNLayer> layer)
    : id(std::move(id)), layer(std::move(layer)) {}

void NNGraphNode::add_successor(const std::shared_ptr<NNGraphNode>& node) {
    successors.push_back(node);
}

void NNGraphNode::add_predecessor(const std::shared_ptr<NNGraphNode>& node) {
    predecessors.push_back(node);
}

// The id "_input" is taken from the start: a link can name it as its source at once, and add_node
// raises for it as a duplicate.
NNGraph::NNGraph() {
    start = std::make_shared<NNGraphNode>("_input", std::make_shared<InputLayer>("_input"));
    nodes.emplace("_input", start);
}

// Copies the map and the end points but not the nodes: both graphs point at the same NNGraphNode
// objects, so a link added through one between shared nodes is seen by both, while a node added
// later is in one map only.
NNGraph::NNGraph(const NNGraph& other)
    : nodes(other.nodes), start(other.start), terminal(other.terminal) {}

NNGraph& NNGraph::operator=(const NNGraph& other) {
    if (this != &other) {
        nodes = other.nodes;
        start = other.start;
        terminal = other.terminal;
        // The tables describe the graph that was just replaced; get_forward_path has to run again
        // before they can be asked.
        prec_layers.clear();
        succ_layers.clear();
        fixed = false;
    }
    return *this;
}

void NNGraph::add_node(const std::string& id, std::shared_ptr<NNLayer> layer) {
    if (nodes.count(id) != 0)
        throw_runtime_error(nngraph_source, __LINE__, "vimora::impl_host::NNGraph::add_node", nullptr,
                            "Id [%s] is duplicated", id.c_str());
    nodes.emplace(id, std::make_shared<NNGraphNode>(id, std::move(layer)));
    fixed = false;
}

void NNGraph::add_link(const std::string& source_id, const std::string& target_id) {
    // Both ends are resolved before either is changed, so an unknown id raises without leaving
    // half a link. The order of add_link calls is the order of the neighbours in the tables, and a
    // repeated link is listed twice.
    const auto from = _get_node(source_id);
    const auto to = _get_node(target_id);
    from->add_successor(to);
    to->add_predecessor(from);
    fixed = false;
}

void NNGraph::set_starting_node(const std::string& id) {
    start = _get_node(id);
    fixed = false;
}

void NNGraph::set_terminal_node(const std::string& id) {
    terminal = _get_node(id);
    fixed = false;
}

// A node is appended once all its successors are done, so the reversed list puts a layer before
// those that use it. With links _input-a, _input-b, a-c, b-c and terminal c, the search appends c,
// a, b, _input, and the result is _input, b, a, c. Nodes that do not lead to the terminal are left
// out.
LayerList NNGraph::get_forward_path() {
    if (!start || !terminal)
        throw_runtime_error(nngraph_source, __LINE__, "vimora::impl_host::NNGraph::get_forward_path",
                            nullptr, "Starting or terminal node has not been set");
    // The states live in the nodes, and an earlier search leaves 2 and 3 behind, which would be
    // taken for answers of this one.
    _reset_visit_states();
    LayerList path;
    if (!_visit(start, path))
        throw_runtime_error(nngraph_source, __LINE__, "vimora::impl_host::NNGraph::get_forward_path",
                            nullptr, "Path to the terminal node does not exist");
    std::reverse(path.begin(), path.end());
    _fix();
    return path;
}

// Uses its own stack instead of recursion, so a deep graph does not exhaust the call stack.
// visit_state is 0 for not visited, 1 for open on the stack, 2 for reaching the terminal and 3 for
// not reaching it; meeting a 1 again means a link leads back into the open path, which is a loop.
bool NNGraph::_visit(const std::shared_ptr<NNGraphNode>& node, LayerList& path) {
    // One open node of the search: the next successor to explore and whether one of the
    // explored ones reached the terminal node.
    struct Frame {
        NNGraphNode* node;
        std::size_t next;
        bool reached;
    };
    std::vector<Frame> stack;

    // Enters a node: the answer when it is already known, or pushes a frame and answers nothing.
    const auto enter = [&](NNGraphNode* n, bool& known) -> bool {
        known = true;
        switch (n->visit_state) {
            case 1:
                throw_runtime_error(nngraph_source, __LINE__, "vimora::impl_host::NNGraph::_visit",
                                    nullptr, "Loop exists in the graph");
            case 2:
                return true;
            case 3:
                return false;
            default:
                break;
        }
        // The terminal node is never expanded, so links leaving it are not followed. If it is also
        // the start, the loop below does not run and the path is this one layer.
        if (n == terminal.get()) {
            n->visit_state = 2;
            path.push_back(n->layer);
            return true;
        }
        n->visit_state = 1;
        stack.push_back({n, 0, false});
        known = false;
        return false;
    };

    bool known = false;
    bool result = enter(node.get(), known);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.node->successors.size()) {
            const auto successor = top.node->successors[top.next++].lock();
            if (!successor) continue;
            const bool reached = enter(successor.get(), known);
            // enter may have pushed a frame and moved the vector's storage, so `top` must not be
            // used after the call. When `known` is true nothing was pushed and stack.back() is
            // still the parent.
            if (known && reached) stack.back().reached = true;
            continue;
        }
        const Frame done = top;
        stack.pop_back();
        done.node->visit_state = done.reached ? 2 : 3;
        // Appending here, not on entry, gives the finishing order that get_forward_path reverses.
        if (done.reached) path.push_back(done.node->layer);
        if (stack.empty())
            result = done.reached;
        else if (done.reached)
            stack.back().reached = true;
    }
    return result;
}

void NNGraph::_fix() {
    prec_layers.clear();
    succ_layers.clear();
    const auto layers_of = [](const std::vector<std::weak_ptr<NNGraphNode>>& links) {
        LayerList layers;
        layers.reserve(links.size());
        for (const auto& link : links)
            if (const auto node = link.lock()) layers.push_back(node->layer);
        return layers;
    };
    // Covers every node in the map, including those off the forward path; a link whose node no
    // longer exists is skipped.
    for (const auto& [id, node] : nodes) {
        prec_layers.emplace(id, layers_of(node->predecessors));
        succ_layers.emplace(id, layers_of(node->successors));
    }
    fixed = true;
}

void NNGraph::_reset_visit_states() {
    for (auto& entry : nodes) entry.second->visit_state = 0;
}

const LayerList& NNGraph::table_entry(const std::map<std::string, LayerList>& table,
                                      const std::string& id, const char* function) const {
    if (!fixed)
        throw_runtime_error(nngraph_source, __LINE__, function, nullptr, "The graph has not been fixed");
    const auto found = table.find(id);
    if (found == table.end())
        throw_runtime_error(nngraph_source, __LINE__, function, nullptr, "Invalid node id [%s]",
                            id.c_str());
    // The reference points into the table, so it is good only until the next _fix or assignment
    // clears it.
    return found->second;
}

const LayerList& NNGraph::get_prec_layers(const std::string& id) const {
    return table_entry(prec_layers, id, "vimora::impl_host::NNGraph::get_prec_layers");
}

const LayerList& NNGraph::get_succ_layers(const std::string& id) const {
    return table_entry(succ_layers, id, "vimora::impl_host::NNGraph::get_succ_layers");
}

std::shared_ptr<NNLayer> NNGraph::get_layer(const std::string& id) const {
    return _get_node(id)->layer;
}

std::shared_ptr<NNGraphNode> NNGraph::_get_node(const std::string& id) const {
    const auto found = nodes.find(id);
    if (found == nodes.end())
        throw_runtime_error(nngraph_source, __LINE__, "vimora::impl_host::NNGraph::_get_node", nullptr,
                            "Invalid node id [%s]", id.c_str());
    return found->second;
}

}  // namespace vimora::impl_host
