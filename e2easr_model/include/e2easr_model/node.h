// The processing stages of a loaded model: the node abstraction with its data value, the one
// node kind there is (a neural network and the frame scorer that runs it), and the
// preprocessor record that holds the model's feature flow.
#pragma once

#include <Eigen/Core>
#include <boost/variant.hpp>

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "vimora/frontend/flow_item.h"

namespace rapidxml {
template <class Ch>
class xml_node;
}  // namespace rapidxml

namespace vimora {
class Flow;
class FrameScorer;
namespace impl_host {
class NNParameter;
}  // namespace impl_host
}  // namespace vimora

// What flows into and out of a node: per-frame flow items, one feature matrix (a column per
// frame), or several feature streams over the same frames.
using NodeData = boost::variant<std::shared_ptr<vimora::FlowItemVector>, Eigen::MatrixXf,
                                std::vector<Eigen::MatrixXf>>;

// A node's per-stream state; nothing makes one, the network keeps its state in its scorer.
class NodeState {
public:
    virtual ~NodeState() = default;
};

class Node {
public:
    virtual ~Node();
    virtual NodeData run(NodeData input, NodeState* state) = 0;
    // Reads the node's parameters from the stream; `length` is the stored size of the record.
    virtual void loadBinary(std::istream& is, std::uint32_t length) = 0;
};

class VimoraNNNode : public Node {
public:
    // An empty node; `loadFlag` selects the setting of the parameter set a load creates (2 when
    // true, else 1).
    explicit VimoraNNNode(bool loadFlag);
    ~VimoraNNNode() override;

    // The input as frames (matrix columns, stacked streams, or the items themselves) through
    // the network; the layers' stream state carries over from the previous run.
    NodeData run(NodeData input, NodeState* state) override;
    // The parameter set in its binary form; leaves `is` just after the set's bytes.
    void loadBinary(std::istream& is, std::uint32_t length) override;
    // The parameter set from an "NN" element of a model's XML form.
    void loadXml(const rapidxml::xml_node<char>* element);
    // The parameter set from a named resource in the given content type.
    void loadStorage(const std::string& resource, const std::string& contentType);

    // A new scorer from `parameter`: every per-stream state starts afresh.
    void renewScorer();

    std::shared_ptr<vimora::impl_host::NNParameter> parameter;
    std::shared_ptr<vimora::FrameScorer> scorer;
    bool loadFlag;

private:
    void createParameter();
};

// The model's preprocessing stage.
struct Preprocessor {
    std::shared_ptr<vimora::Flow> flow;
    // Set by the preprocessor's reset: the next feeding call first tells the flow that a new
    // stream starts.
    bool startPending = false;
};
