/*
 * Carries feature data between matrices and lists of frame vectors, through the preprocessing flow
 * and into the network. The preprocessing stage opens its flow's stream lazily: a reset only marks
 * it, the next feeding call sends the start event, and a flush sends the end event. The network
 * node keeps the loaded parameters and a scorer made from them; each load creates both, and a run
 * hands the scorer a list of items and returns its scores.
 */
#include "e2easr_model/node.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "e2easr_model/conversions.h"
#include "e2easr_model/messages.h"
#include "vimora/base/vorn_time.h"
#include "vimora/error.h"
#include "vimora/framescore/nn/nnparameter.h"
#include "vimora/frontend/flow.h"

// The map only views the caller's vector; building a VectorXf from it copies the values, so the
// item does not depend on the frame's lifetime.
vimora::FlowItem frameItem(const std::vector<float>& frame) {
    return vimora::FlowItem(Eigen::VectorXf(
        Eigen::Map<const Eigen::VectorXf>(frame.data(), static_cast<Eigen::Index>(frame.size()))));
}

ItemList columnItems(const Eigen::MatrixXf& frames) {
    auto items = std::make_shared<vimora::FlowItemVector>();
    items->reserve(static_cast<std::size_t>(frames.cols()));
    for (Eigen::Index j = 0; j < frames.cols(); ++j)
        items->emplace_back(Eigen::VectorXf(frames.col(j)));
    return items;
}

Eigen::MatrixXf itemMatrix(const vimora::FlowItemVector& items) {
    if (items.empty()) return Eigen::MatrixXf();
    // The first item sets the row count, and any item of another length is refused. Three items of
    // 40 values give a 40 x 3 matrix.
    const Eigen::Index rows = boost::get<Eigen::VectorXf>(items.front()).size();
    Eigen::MatrixXf matrix(rows, static_cast<Eigen::Index>(items.size()));
    for (std::size_t j = 0; j < items.size(); ++j) {
        const auto& frame = boost::get<Eigen::VectorXf>(items[j]);
        if (frame.size() != rows) raiseSpeechError(speech_messages::kStreamColumnsDiffer);
        matrix.col(static_cast<Eigen::Index>(j)) = frame;
    }
    return matrix;
}

void Preprocessor::reset() {
    VornTimeGuard watch("E2EASRModel::preprocessor");
    // The start event needs the dimension of the data, which is not known here, so feed sends it.
    startPending = true;
}

// Sends the pending start event, passes the items on and returns what the flow has ready. Null
// means that it needs more input before it can give anything.
ItemList Preprocessor::feed(vimora::FlowItemVector& items, std::uint64_t dimension) {
    if (startPending) {
        flow->info(vimora::PackInfo(vimora::event_start, vimora::FloatVector, dimension, 0), "");
        startPending = false;
        streamOpen_ = true;
    }
    flow->feed(items.begin(), items.end(), "");
    vimora::OutputBuffer* buffer = flow->get_output_buffer("");
    if (buffer->items.empty()) return nullptr;
    // The items are copied out before the start event on the next line empties the buffer. Without
    // that event, the next call would return them again.
    auto out = std::make_shared<vimora::FlowItemVector>(buffer->items);
    buffer->info(vimora::PackInfo(vimora::event_start, 0, 0, 0));
    return out;
}

ItemList Preprocessor::process(const Eigen::MatrixXf& frames) {
    VornTimeGuard watch("E2EASRModel::preprocessor");
    const ItemList items = columnItems(frames);
    return feed(*items, static_cast<std::uint64_t>(frames.rows()));
}

ItemList Preprocessor::process(const ItemList& items) {
    VornTimeGuard watch("E2EASRModel::preprocessor");
    vimora::FlowItemVector empty;
    vimora::FlowItemVector& list = items ? *items : empty;
    // The stream's dimension comes from its first item; a list without one starts a stream of
    // dimension 0.
    std::uint64_t dimension = 0;
    // The dimension matters only for the start event, so later lists of the same stream are not
    // inspected for it.
    if (startPending && !list.empty())
        dimension = static_cast<std::uint64_t>(boost::get<Eigen::VectorXf>(list.front()).size());
    return feed(list, dimension);
}

ItemList Preprocessor::flush() {
    VornTimeGuard watch("E2EASRModel::preprocessor");
    // Nothing was fed since the last flush, so there is no stream to end. After a flush only reset
    // makes feed send another start event, so a new stream needs a reset first.
    if (!streamOpen_) return nullptr;
    streamOpen_ = false;
    flow->info(vimora::PackInfo(vimora::event_end, 0, 0, 0), "");
    vimora::OutputBuffer* buffer = flow->get_output_buffer("");
    if (buffer->items.empty()) return nullptr;
    auto out = std::make_shared<vimora::FlowItemVector>(buffer->items);
    // Emptied as after a feeding call, so that a second flush does not hand the same items out
    // again.
    buffer->info(vimora::PackInfo(vimora::event_start, 0, 0, 0));
    return out;
}

namespace {

// The streams stacked in list order, one above the other; they must share their column count.
Eigen::MatrixXf stackStreams(const std::vector<Eigen::MatrixXf>& streams) {
    if (streams.empty()) raiseSpeechError(speech_messages::kNoFeatureStreams);
    const Eigen::Index columns = streams.front().cols();
    Eigen::Index rows = 0;
    for (const auto& stream : streams) {
        if (stream.cols() != columns) raiseSpeechError(speech_messages::kStreamColumnsDiffer);
        rows += stream.rows();
    }
    // Two streams of 40 x 100 and 3 x 100 give one of 43 x 100, the second beginning at row 40.
    Eigen::MatrixXf stacked(rows, columns);
    Eigen::Index at = 0;
    for (const auto& stream : streams) {
        stacked.middleRows(at, stream.rows()) = stream;
        at += stream.rows();
    }
    return stacked;
}

// Brings each form of network input to one list of items. A missing or empty list is an error,
// while a matrix without columns gives an empty list.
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
    // The scorer was made from the parameters, so it is released before them.
    scorer.reset();
    parameter.reset();
}

// The state argument is not used, because what the network remembers between runs sits in the
// scorer. The scorer takes over the list; a list passed in by the caller is shared with it and not
// copied.
NodeData VimoraNNNode::run(NodeData input, NodeState*) {
    InputItems toItems;
    auto items = boost::apply_visitor(toItems, input);
    scorer->set_data(std::move(items));
    return NodeData(scorer->get_scores());
}

void VimoraNNNode::createParameter() {
    parameter = std::make_shared<vimora::impl_host::NNParameter>(loadFlag ? 2u : 1u);
}

// Needs the parameters in place. The previous scorer is replaced, and the state it had built up
// goes with it.
void VimoraNNNode::renewScorer() { scorer = parameter->create_scorer(); }

// The length is not used here; the stream must end by itself where the network ends, as the window
// in readBinaryEncoder does.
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
        // Lack of memory goes on unchanged, so that the caller's own handler can report it as
        // such.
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
