/*
 * Turns incoming float vectors into their softmax and passes them on in batches, with records
 * forwarded unchanged. The node has no settings of its own, so a copy needs nothing but the name.
 * For the same reason the shared-memory builder and finder ignore their manager: the builder
 * stores nothing and the finder simply makes a fresh node.
 */
#include "vimora/frontend/softmax.h"

#include <boost/variant/get.hpp>

#include "../framescore/nnlayer/layer_kit.h"
#include "vimora/builder.h"
#include "vimora/smmanager.h"

namespace vimora {

SoftmaxNode::SoftmaxNode(std::string name, const XmlNode*)
    : FlowNodeKind(std::move(name), "SoftmaxNode") {}

SoftmaxNode::~SoftmaxNode() = default;

void SoftmaxNode::info(const PackInfo& record) {
    pack_info = record;
    send_info(handlers, record);
}

void SoftmaxNode::feed(FlowItemIterator first, FlowItemIterator last) {
    items_.clear();
    for (auto it = first; it != last; ++it) {
        // Works on a copy, because softmax changes its argument in place and the input items
        // belong to the caller.
        Eigen::VectorXf y = boost::get<Eigen::VectorXf>(*it);
        impl_host::kit::softmax(y);
        items_.emplace_back(std::move(y));
    }
    send_data(handlers, items_.cbegin(), items_.cend());
    items_.clear();
}

std::unique_ptr<FlowNode> SoftmaxNode::get_shared() const {
    return std::make_unique<SoftmaxNode>(name, nullptr);
}

void SoftmaxNode::regist_builder() { regist_node_builder("Softmax"); }

void SoftmaxNode::regist_sm_builder() {
    Builder<SMNodeBuilder>::regist("Softmax",
                                   [](const std::string& name, SMManager, const XmlNode* node) {
                                       return std::unique_ptr<FlowNode>(
                                           std::make_unique<SoftmaxNode>(name, node));
                                   });
}

void SoftmaxNode::regist_sm_finder() {
    // Must use the same name as the builder: SMFlow stores the node's type text and looks up the
    // finder with it.
    Builder<SMNodeFinder>::regist("Softmax", [](const std::string& name, SMManager) {
        return std::unique_ptr<FlowNode>(std::make_unique<SoftmaxNode>(name, nullptr));
    });
}

}  // namespace vimora
