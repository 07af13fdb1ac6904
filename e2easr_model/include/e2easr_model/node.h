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

#include "vimora/base/flow_item.h"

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

// A list of flow items passed between the stages; an empty pointer stands for no items.
using ItemList = std::shared_ptr<vimora::FlowItemVector>;

// The model's preprocessing stage. Every operation runs under the stop-watch
// "E2EASRModel::preprocessor".
struct Preprocessor {
    // The next feeding call first tells the flow that a new stream starts.
    void reset();
    // Feeds one float-vector item per column (resp. the items) into the flow's input port ""
    // and takes what its output buffer "" then holds, emptying it; an empty pointer when it
    // holds nothing. The list form takes the stream's dimension from its first item.
    ItemList process(const Eigen::MatrixXf& frames);
    ItemList process(const ItemList& items);
    // Tells the flow that the stream has ended and takes what its output buffer then holds,
    // emptying it. A stream that has ended (or never started) is not ended again: nothing.
    ItemList flush();

    std::shared_ptr<vimora::Flow> flow;
    // Set by the preprocessor's reset: the next feeding call first tells the flow that a new
    // stream starts.
    bool startPending = false;

private:
    ItemList feed(vimora::FlowItemVector& items, std::uint64_t dimension);

    // A start record has gone to the flow and no end record since.
    bool streamOpen_ = false;
};

// A feature vector as a float-vector item.
vimora::FlowItem frameItem(const std::vector<float>& frame);
// Matrix columns as float-vector items, one item per column, in row order.
ItemList columnItems(const Eigen::MatrixXf& frames);
// The items (float vectors of one length) as a matrix with a column per item; rows = the first
// item's length, which every item must have. No items give a 0 x 0 matrix. Another kind of
// item raises boost::bad_get.
Eigen::MatrixXf itemMatrix(const vimora::FlowItemVector& items);
