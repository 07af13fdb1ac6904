// Delays a stream by `frame` items: holds the first `frame` items, releases the oldest for every
// new one, and releases the rest just before the end record. Items of any kind pass unchanged.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "vimora/frontend/flow_node.h"

namespace vimora {

class BufferingNode : public FlowNodeKind<BufferingNode> {
public:
    // Reads the attribute "frame" (default "1").
    BufferingNode(std::string name, const XmlNode* node);
    ~BufferingNode() override;

    void feed(FlowItemIterator first, FlowItemIterator last);
    void info(const PackInfo& info);

    std::unique_ptr<FlowNode> get_shared() const override;

    static void regist_builder();

    // The session of this node (its pack_info stays idle).
    PackInfo session_record;
    std::deque<FlowItem> held;
    std::uint64_t frame = 0;
    bool full = false;

private:
    void load_settings(const XmlNode* node);

    FlowItemVector items_;
};

}  // namespace vimora
