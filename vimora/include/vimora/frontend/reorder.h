// Keeps the elements of every float vector whose mask entry is non-zero, in their order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vimora/frontend/flow_node.h"

namespace vimora {

class ReorderNode : public FlowNodeKind<ReorderNode> {
public:
    // Reads the "mask" child of the node element (none: every output is empty).
    ReorderNode(std::string name, const XmlNode* node);
    ~ReorderNode() override;

    void feed(FlowItemIterator first, FlowItemIterator last);
    void info(const PackInfo& info);

    std::unique_ptr<FlowNode> get_shared() const override;

    static void regist_builder();

    // Per mask entry: the output position of that input element, or -1 when it is dropped.
    std::vector<std::int32_t> order;
    std::int32_t output_dimension = 0;

private:
    void load_order(const XmlNode* node);

    FlowItemVector items_;
};

}  // namespace vimora
