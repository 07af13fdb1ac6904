// Replaces every float vector by its softmax. The node keeps no session: it records the last
// record and passes everything on.
#pragma once

#include <memory>
#include <string>

#include "vimora/frontend/flow_node.h"

namespace vimora {

class SoftmaxNode : public FlowNodeKind<SoftmaxNode> {
public:
    // Nothing is read from the element.
    SoftmaxNode(std::string name, const XmlNode* node);
    ~SoftmaxNode() override;

    // An empty vector passes through empty.
    void feed(FlowItemIterator first, FlowItemIterator last);
    void info(const PackInfo& info);

    std::unique_ptr<FlowNode> get_shared() const override;

    // The same ordinary node in all three registries.
    static void regist_builder();
    static void regist_sm_builder();
    static void regist_sm_finder();

private:
    FlowItemVector items_;
};

}  // namespace vimora
