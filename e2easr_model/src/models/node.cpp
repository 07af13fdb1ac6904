#include "e2easr_model/node.h"

#include <new>
#include <stdexcept>

#include "e2easr_model/conversions.h"
#include "e2easr_model/messages.h"
#include "vimora/error.h"
#include "vimora/framescore/nn/nnparameter.h"

namespace {

// Matrix columns as float-vector items, one item per column, in row order.
std::shared_ptr<vimora::FlowItemVector> columnItems(const Eigen::MatrixXf& frames) {
    auto items = std::make_shared<vimora::FlowItemVector>();
    items->reserve(static_cast<std::size_t>(frames.cols()));
    for (Eigen::Index j = 0; j < frames.cols(); ++j)
        items->emplace_back(Eigen::VectorXf(frames.col(j)));
    return items;
}

// The streams stacked in list order, one above the other; they must share their column count.
Eigen::MatrixXf stackStreams(const std::vector<Eigen::MatrixXf>& streams) {
    if (streams.empty()) raiseSpeechError(speech_messages::kNoFeatureStreams);
    const Eigen::Index columns = streams.front().cols();
    Eigen::Index rows = 0;
    for (const auto& stream : streams) {
        if (stream.cols() != columns) raiseSpeechError(speech_messages::kStreamColumnsDiffer);
        rows += stream.rows();
    }
    Eigen::MatrixXf stacked(rows, columns);
    Eigen::Index at = 0;
    for (const auto& stream : streams) {
        stacked.middleRows(at, stream.rows()) = stream;
        at += stream.rows();
    }
    return stacked;
}

struct InputItems {
    using result_type = std::shared_ptr<vimora::FlowItemVector>;
    std::shared_ptr<vimora::FlowItemVector> operator()(
        const std::shared_ptr<vimora::FlowItemVector>& items) const {
        if (!items || items->empty()) raiseInvalidSubscript();
        return items;
    }
    std::shared_ptr<vimora::FlowItemVector> operator()(const Eigen::MatrixXf& frames) const {
        return columnItems(frames);
    }
    std::shared_ptr<vimora::FlowItemVector> operator()(
        const std::vector<Eigen::MatrixXf>& streams) const {
        return columnItems(stackStreams(streams));
    }
};

}  // namespace

Node::~Node() = default;

VimoraNNNode::VimoraNNNode(bool loadFlag) : loadFlag(loadFlag) {}

VimoraNNNode::~VimoraNNNode() {
    scorer.reset();
    parameter.reset();
}

NodeData VimoraNNNode::run(NodeData input, NodeState*) {
    InputItems toItems;
    auto items = boost::apply_visitor(toItems, input);
    scorer->set_data(std::move(items));
    return NodeData(scorer->get_scores());
}

void VimoraNNNode::createParameter() {
    parameter = std::make_shared<vimora::impl_host::NNParameter>(loadFlag ? 2u : 1u);
}

void VimoraNNNode::renewScorer() { scorer = parameter->create_scorer(); }

void VimoraNNNode::loadBinary(std::istream& is, std::uint32_t) {
    createParameter();
    parameter->load_binary_stream(is);
    renewScorer();
}

void VimoraNNNode::loadXml(const rapidxml::xml_node<char>* element) {
    createParameter();
    try {
        vimora::XmlStoreTraits<vimora::impl_host::NNParameter>::load(*parameter, element);
        renewScorer();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const vimora::BuilderNotFound& e) {
        raiseSpeechError(speech_messages::kUnsupportedLayerXml, {e.what()});
    } catch (const std::exception& e) {
        raiseSpeechError(speech_messages::kNNReadFailed, {e.what()});
    }
}

void VimoraNNNode::loadStorage(const std::string& resource, const std::string& contentType) {
    createParameter();
    parameter->load_storage(resource, contentType);
    renewScorer();
}
