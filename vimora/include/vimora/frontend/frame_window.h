// Turns a stream of frames into a stream of context windows: every window is `length`
// consecutive frames (group by group with `partition` > 1), windows start `shift` frames apart,
// and the stream's head and tail may be padded with zero frames or copies of the edge frame.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vimora/frontend/flow_node.h"

namespace vimora {

enum EdgeHandling : std::int32_t { drop = 0, zero = 1, repeat = 2 };

// "drop", "zero" or "repeat" exactly; any other text is logged at level 4 and yields drop.
EdgeHandling get_edgehandling(const std::string& text);

class FrameWindowNode : public FlowNodeKind<FrameWindowNode> {
public:
    // Reads the settings from the node element; a null element leaves them at their defaults.
    FrameWindowNode(std::string name, const XmlNode* node);
    ~FrameWindowNode() override;

    void feed(FlowItemIterator first, FlowItemIterator last);
    void info(const PackInfo& info);

    std::unique_ptr<FlowNode> get_shared() const override;
    void dump(XmlNode* parent, XmlDocument* document) const override;

    static void regist_builder();

    std::uint64_t length = 1;
    std::uint64_t shift = 1;
    std::uint64_t partition = 1;
    std::uint64_t group_size = 0;
    EdgeHandling head_edge = drop;
    EdgeHandling tail_edge = drop;
    std::uint64_t head_drop = 0;
    std::uint64_t tail_drop = 0;
    bool at_head = false;

    // The number of frames buffered.
    std::size_t buffered() const { return count_; }

private:
    void load_settings(const XmlNode* node);
    // Appends a copy of the frame to the buffer.
    void push(const FlowItem& frame);
    // Makes windows into items_ while the buffer holds length + tail_drop frames.
    void make_windows();
    const FlowItem& frame(std::size_t index) const {
        return slots_[(head_ + index) % slots_.size()];
    }

    // The buffered frames, oldest first: a ring over slots_ whose vectors are reused.
    std::vector<FlowItem> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    FlowItem zero_frame_;
    FlowItemVector items_;
};

}  // namespace vimora
