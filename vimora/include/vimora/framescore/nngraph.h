// The layer graph of an NN parameter: nodes keyed by id (the layer's name), links in the order
// they were added, and the forward path from "_input" to the terminal node.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

using LayerList = std::vector<std::shared_ptr<NNLayer>>;

// Hands the network input on unchanged; the layer of the "_input" node.
class InputLayer : public NNLayer {
public:
    explicit InputLayer(std::string name);

    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    using NNLayer::forward;
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
};

class NNGraphNode {
public:
    NNGraphNode(std::string id, std::shared_ptr<NNLayer> layer);

    void add_successor(const std::shared_ptr<NNGraphNode>& node);
    void add_predecessor(const std::shared_ptr<NNGraphNode>& node);
    std::uint32_t get_visit_state() const { return visit_state; }
    void set_visit_state(std::uint32_t state) { visit_state = state; }

    std::string id;
    std::shared_ptr<NNLayer> layer;
    std::vector<std::weak_ptr<NNGraphNode>> successors;
    std::vector<std::weak_ptr<NNGraphNode>> predecessors;
    // 0 not visited, 1 being visited, 2 reaches the terminal node, 3 does not.
    std::uint32_t visit_state = 0;
};

class NNGraph {
public:
    NNGraph();
    // A copy refers to the same nodes and starts unfixed.
    NNGraph(const NNGraph& other);
    NNGraph& operator=(const NNGraph& other);
    // A moved graph is the same graph: it keeps its tables and stays fixed.
    NNGraph(NNGraph&& other) noexcept = default;
    NNGraph& operator=(NNGraph&& other) noexcept = default;

    void add_node(const std::string& id, std::shared_ptr<NNLayer> layer);
    void add_link(const std::string& source, const std::string& target);
    void set_starting_node(const std::string& id);
    void set_terminal_node(const std::string& id);
    // The layers in run order, from the starting node's to the terminal node's; fixes the graph.
    LayerList get_forward_path();
    // The layers of the node's predecessors (successors) in link order; needs a fixed graph.
    const LayerList& get_prec_layers(const std::string& id) const;
    const LayerList& get_succ_layers(const std::string& id) const;
    std::shared_ptr<NNLayer> get_layer(const std::string& id) const;
    bool is_fixed() const { return fixed; }

    std::shared_ptr<NNGraphNode> _get_node(const std::string& id) const;
    // The depth-first search step of the forward path, without recursion.
    bool _visit(const std::shared_ptr<NNGraphNode>& node, LayerList& path);
    void _fix();
    void _reset_visit_states();

private:
    const LayerList& table_entry(const std::map<std::string, LayerList>& table,
                                 const std::string& id, const char* function) const;

    std::map<std::string, std::shared_ptr<NNGraphNode>> nodes;
    std::shared_ptr<NNGraphNode> start;
    std::shared_ptr<NNGraphNode> terminal;
    std::map<std::string, LayerList> prec_layers;
    std::map<std::string, LayerList> succ_layers;
    bool fixed = false;
};

}  // namespace vimora::impl_host
