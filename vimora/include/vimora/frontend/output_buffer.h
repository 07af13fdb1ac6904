// The sink at the end of a flow's output port: keeps every item that reaches it since the last
// start record, and that record.
#pragma once

#include <memory>
#include <string>

#include "vimora/frontend/flow_node.h"

namespace vimora {

class OutputBuffer : public FlowNode {
public:
    explicit OutputBuffer(std::string name);
    OutputBuffer(const OutputBuffer& other);

    // Appends copies of the items; no session and no kind is checked.
    void feed(FlowItemIterator first, FlowItemIterator last);
    // A start record drops every item and is kept; other records change nothing.
    void info(const PackInfo& info);

    // A copy, items included.
    std::unique_ptr<FlowNode> get_shared() const override;
    // A buffer has no output ports: always InvalidOutportError.
    void add_handler(const std::string& port, const HandlerPair& handler) override;
    HandlerPair get_handler(const std::string& port) override;

    PackInfo stream_info;  // the last start record received
    FlowItemVector items;  // read directly by the flow's owner
};

}  // namespace vimora
