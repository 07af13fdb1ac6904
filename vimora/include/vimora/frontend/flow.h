// A network of flow nodes built from a flow description: named input ports that take records
// and item ranges, named output ports that end in output buffers, and the description written
// back as XML.
#pragma once

#include <array>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vimora/frontend/flow_node.h"
#include "vimora/frontend/output_buffer.h"

namespace vimora {

class Flow : public FlowNode {
public:
    // A link as read: from_node, from_port, to_node, to_port.
    using Link = std::array<std::string, 4>;

    // An empty flow.
    explicit Flow(std::string name);
    // Reads the whole stream as a flow description and builds it; any failure is raised as
    // "Failed to construct Flow object" with the failure as its cause.
    Flow(std::string name, std::istream& in);
    // Builds the network from the element's children (see load).
    Flow(std::string name, const XmlNode* element);
    ~Flow() override;

    // Hands the range, or the record, to every receiver of the input port, in link order; a port
    // that no link names delivers to nobody.
    void feed(FlowItemIterator first, FlowItemIterator last, const std::string& port);
    void info(const PackInfo& info, const std::string& port);

    // The buffer of an output port; "output buffer <port> is not found" when there is none.
    OutputBuffer* get_output_buffer(const std::string& port) const;
    // The buffer of the port, made when the port has none.
    OutputBuffer* make_output_buffer(const std::string& port);

    // The description: meta, then the nodes in name order, then the links in reading order.
    void dump_xml(std::ostream& out) const;

    // A duplicate network whose nodes share this one's loaded parameters and keep stream state
    // of their own.
    std::unique_ptr<Flow> get_shared_flow() const;
    std::unique_ptr<FlowNode> get_shared() const override;
    // A flow is never wired into another: both raise "Flow object cannot be a handler host".
    void add_handler(const std::string& port, const HandlerPair& handler) override;
    HandlerPair get_handler(const std::string& port) override;

    // The node of that name: a node of the description, or one of the flow's output buffers
    // under "flowout_" + port when no node has taken that name; null when there is none.
    FlowNode* find_node(const std::string& node_name) const;

    // The network's nodes by name (output buffers are kept apart, in output_buffers).
    std::map<std::string, std::unique_ptr<FlowNode>> nodes;
    std::map<std::string, HandlerList> input_ports;
    std::map<std::string, std::unique_ptr<OutputBuffer>> output_buffers;
    std::vector<Link> links;

protected:
    // Wires one link; errors name `function`.
    void wire(const Link& link, const char* function);
    // Refuses links that lead from a node back to itself.
    void check_acyclic(const char* function) const;
    // Destroys nodes, ports, buffers and links (a failed build).
    void clear();
    // The document's first element, or null.
    static const XmlNode* first_element(const XmlDocument& document);

    // Runs the build steps; a failure destroys what they made and is raised as "Failed to
    // construct Flow object" from `function`, with the failure as its cause.
    void build(const char* function, const std::function<void()>& steps);

private:
    // Builds from the element's meta, node and link children; `function` names the caller in
    // the errors.
    void load(const XmlNode* element, const char* function);
    void read_meta(const XmlNode* element);
    void read_nodes(const XmlNode* element);
};

}  // namespace vimora
