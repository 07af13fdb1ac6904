/*
 * Implements four small layers that turn input minibatches, one frame per column, into a new
 * minibatch, and reads and writes their settings in binary and XML form. regist_builders enters a
 * factory for each type text; a factory makes the layer by name, then fills it from the XML
 * element if there is one, else from the binary stream. The layers themselves hold just settings.
 * What a stream must remember between blocks sits in a state object from create_state, which the
 * caller passes into each forward call. The blocks of one stream therefore need the same state and
 * must arrive in order.
 */
#include "vimora/testlayers/test_layers.h"

#include <boost/lexical_cast.hpp>

#include "vimora/builder.h"
#include "vimora/error.h"

namespace vimora::test_layers {
namespace {

constexpr const char* source = "vimora/testlayers/src/test_layers";

// Reads the raw bytes of one value in the machine's own byte order, the counterpart of
// write_value. A stream that ends early, say after 3 of an int32's 4 bytes, gives InvalidFormat
// instead of a half-filled value.
template <class T>
T read_value(std::istream& stream, const char* label) {
    T value{};
    stream.read(reinterpret_cast<char*>(&value), sizeof value);
    if (stream.gcount() != static_cast<std::streamsize>(sizeof value))
        throw InvalidFormat(source, __LINE__, "vimora::test_layers::read_value", label);
    return value;
}

template <class T>
void write_value(std::ostream& stream, T value) {
    stream.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// Appends the common part of a layer's XML and returns the element, so that each dump_xml can add
// its own setting to it. The node comes from the document's pool and lives as long as that pool.
XmlNode* layer_element(const NNLayer& layer, XmlNode* parent, XmlAllocator& document) {
    XmlNode* element = document.allocate_node(rapidxml::node_element, "layer");
    store_attribute(document, element, "type", layer.get_type());
    store_attribute(document, element, "id", layer.get_name());
    parent->append_node(element);
    return element;
}

// An integer setting of at least `minimum`, from the binary form or from an attribute.
std::int32_t at_least(std::int32_t value, std::int32_t minimum, const char* type) {
    // The minimum itself is accepted: with a minimum of 1, a value of 1 passes and 0 throws.
    if (value < minimum)
        throw InvalidFormat(source, __LINE__, "vimora::test_layers::at_least", type);
    return value;
}
std::int32_t read_setting(std::istream& stream, std::int32_t minimum, const char* type) {
    return at_least(read_value<std::int32_t>(stream, type), minimum, type);
}
std::int32_t read_setting(const XmlNode* element, const char* name, std::int32_t minimum,
                          const char* type) {
    // lexical_cast wants the whole attribute to be a number, so "2x" throws instead of being read
    // as 2.
    return at_least(boost::lexical_cast<std::int32_t>(fetch_attribute(element, name)), minimum, type);
}

// The returned reference points into the minibatch owned by the list, so it must not outlive the
// inputs.
const Minibatch& single_input(const MinibatchList& inputs, const std::string& type) {
    if (inputs.size() > 1)
        throw_runtime_error(source, __LINE__, "vimora::test_layers::single_input", nullptr,
                            "Layer %s does not accept multiple input streams", type.c_str());
    if (inputs.empty() || !inputs.front())
        throw_runtime_error(source, __LINE__, "vimora::test_layers::single_input", nullptr,
                            "No data is being provided to layer %s", type.c_str());
    return *inputs.front();
}

struct CounterState : NNLayerState {
    // Frames counted in earlier blocks, which is also the position of the next block's first
    // frame.
    std::uint64_t seen = 0;
    std::shared_ptr<NNLayerState> clone() const override { return std::make_shared<CounterState>(*this); }
};

struct DelayState : NNLayerState {
    // The frames not yet handed out, oldest first. It starts as 0 x 0, without even a row count.
    Eigen::MatrixXf held;
    std::shared_ptr<NNLayerState> clone() const override { return std::make_shared<DelayState>(*this); }
};

// The layer starts with its default setting, which loading then replaces. If loading throws, the
// unique_ptr frees the half-made layer.
template <class Layer>
NNLayerBuilder::Factory factory() {
    return [](const std::string& name, const XmlNode* element, std::istream& stream) {
        auto layer = std::make_unique<Layer>(name);
        if (element != nullptr)
            layer->load_xml(element);
        else
            layer->load_binary(stream);
        return std::unique_ptr<NNLayer>(std::move(layer));
    };
}

}  // namespace

ScaleLayer::ScaleLayer(std::string name, float factor)
    : NNLayer(std::move(name), "TestScale"), factor_(factor) {}

void ScaleLayer::load_binary(std::istream& stream) { factor_ = read_value<float>(stream, "TestScale"); }
void ScaleLayer::dump_binary(std::ostream& stream) const { write_value(stream, factor_); }
void ScaleLayer::load_xml(const XmlNode* element) {
    factor_ = boost::lexical_cast<float>(fetch_attribute(element, "factor"));
}
void ScaleLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    store_attribute(document, layer_element(*this, parent, document), "factor",
                    boost::lexical_cast<std::string>(factor_));
}

// Sums into a copy of the first input, so the caller's data stays unchanged. Each further input is
// checked for shape before it is added. With a factor of 0.5, inputs of 2 and 4 give 3.
std::shared_ptr<Minibatch> ScaleLayer::forward(const MinibatchList& inputs) const {
    if (inputs.empty() || !inputs.front())
        throw_runtime_error(source, __LINE__, "vimora::test_layers::ScaleLayer::forward", nullptr,
                            "No data is being provided to layer %s", get_type().c_str());
    Eigen::MatrixXf sum = inputs.front()->content;
    for (std::size_t k = 1; k < inputs.size(); ++k) {
        if (!inputs[k] || inputs[k]->content.rows() != sum.rows() ||
            inputs[k]->content.cols() != sum.cols())
            throw_runtime_error(source, __LINE__, "vimora::test_layers::ScaleLayer::forward",
                                nullptr, "Layer %s takes inputs of one shape", get_type().c_str());
        sum += inputs[k]->content;
    }
    return std::make_shared<Minibatch>(sum * factor_);
}

CounterLayer::CounterLayer(std::string name) : NNLayer(std::move(name), "TestCounter") {}

std::shared_ptr<NNLayerState> CounterLayer::create_state() const {
    return std::make_shared<CounterState>();
}
// There are no settings, so nothing is written and loading takes no bytes from the stream.
void CounterLayer::load_binary(std::istream&) {}
void CounterLayer::dump_binary(std::ostream&) const {}
void CounterLayer::load_xml(const XmlNode*) {}
void CounterLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    layer_element(*this, parent, document);
}

// With seen at 10, a block of 3 frames gets 10, 11 and 12 added, and seen becomes 13. Without a
// CounterState the cast gives null, counting starts at 0 and nothing is remembered.
std::shared_ptr<Minibatch> CounterLayer::forward(const MinibatchList& inputs,
                                                 std::shared_ptr<NNLayerState> state) const {
    const Minibatch& input = single_input(inputs, get_type());
    auto* counter = dynamic_cast<CounterState*>(state.get());
    const std::uint64_t first = counter != nullptr ? counter->seen : 0;
    Eigen::MatrixXf out = input.content;
    for (Eigen::Index t = 0; t < out.cols(); ++t)
        out.col(t).array() += static_cast<float>(first + static_cast<std::uint64_t>(t));
    if (counter != nullptr) counter->seen += input.minibatch_size;
    return std::make_shared<Minibatch>(std::move(out));
}

std::shared_ptr<Minibatch> CounterLayer::forward(const MinibatchList& inputs) const {
    return forward(inputs, nullptr);
}

DropLayer::DropLayer(std::string name, std::int32_t keep)
    : NNLayer(std::move(name), "TestDrop"), keep_(keep) {}

// A minimum of 1 because forward divides by keep_.
void DropLayer::load_binary(std::istream& stream) { keep_ = read_setting(stream, 1, "TestDrop"); }
void DropLayer::dump_binary(std::ostream& stream) const { write_value(stream, keep_); }
void DropLayer::load_xml(const XmlNode* element) {
    keep_ = read_setting(element, "keep", 1, "TestDrop");
}
void DropLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    store_attribute(document, layer_element(*this, parent, document), "keep", std::to_string(keep_));
}

std::shared_ptr<Minibatch> DropLayer::forward(const MinibatchList& inputs) const {
    const Minibatch& input = single_input(inputs, get_type());
    // Division rounded up, since frame 0 is always kept: 5 frames with keep_ 2 give (5 + 1) / 2 =
    // 3, frames 0, 2 and 4. No frames give 0 columns.
    const Eigen::Index kept = (input.content.cols() + keep_ - 1) / keep_;
    Eigen::MatrixXf out(input.content.rows(), kept);
    for (Eigen::Index j = 0; j < kept; ++j) out.col(j) = input.content.col(j * keep_);
    return std::make_shared<Minibatch>(std::move(out));
}

DelayLayer::DelayLayer(std::string name, std::int32_t delay)
    : NNLayer(std::move(name), "TestLCBLSTM"), delay_(delay) {}

std::shared_ptr<NNLayerState> DelayLayer::create_state() const { return std::make_shared<DelayState>(); }

// A delay of 0 is allowed; forward then holds nothing back.
void DelayLayer::load_binary(std::istream& stream) { delay_ = read_setting(stream, 0, "TestLCBLSTM"); }
void DelayLayer::dump_binary(std::ostream& stream) const { write_value(stream, delay_); }
void DelayLayer::load_xml(const XmlNode* element) {
    delay_ = read_setting(element, "delay", 0, "TestLCBLSTM");
}
void DelayLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    store_attribute(document, layer_element(*this, parent, document), "delay", std::to_string(delay_));
}

// Joins the held frames and the new block, hands out the front and holds the last delay_ frames.
// With a delay of 2, a first block of 3 gives 1 frame and holds 2; a next block of 4 makes 6,
// gives 4 and holds 2 again.
std::shared_ptr<Minibatch> DelayLayer::forward(const MinibatchList& inputs,
                                               std::shared_ptr<NNLayerState> state) const {
    const Minibatch& input = single_input(inputs, get_type());
    auto* delay = dynamic_cast<DelayState*>(state.get());
    if (delay == nullptr)
        throw_runtime_error(source, __LINE__, "vimora::test_layers::DelayLayer::forward", nullptr,
                            "Layer %s needs its stream state", get_type().c_str());
    Eigen::MatrixXf& held = delay->held;
    if (input.minibatch_size == 0) {  // the end of the stream: hand out what is held
        // Copied before the resize because held refers to the state itself. Afterwards the state
        // is as new.
        Eigen::MatrixXf out = held;
        held.resize(0, 0);
        return std::make_shared<Minibatch>(std::move(out));
    }
    Eigen::MatrixXf all(input.content.rows(), held.cols() + input.content.cols());
    // A fresh held matrix has 0 rows, which would not match the rows of all, so the copy is
    // skipped.
    if (held.cols() > 0) all.leftCols(held.cols()) = held;
    all.rightCols(input.content.cols()) = input.content;
    // Early blocks can be shorter than the delay: one frame with a delay of 3 is held whole, and
    // the output has 0 columns.
    const Eigen::Index keep_back = std::min<Eigen::Index>(delay_, all.cols());
    held = all.rightCols(keep_back);
    return std::make_shared<Minibatch>(Eigen::MatrixXf(all.leftCols(all.cols() - keep_back)));
}

// The state is dropped on return, so the held frames do not come out: 5 frames with a delay of 2
// give the first 3.
std::shared_ptr<Minibatch> DelayLayer::forward(const MinibatchList& inputs) const {
    auto state = create_state();
    return forward(inputs, state);
}

// The texts equal those the constructors pass to NNLayer, so the type written by a dump names the
// factory that can read it back.
void regist_builders() {
    Builder<NNLayerBuilder>::regist("TestScale", factory<ScaleLayer>());
    Builder<NNLayerBuilder>::regist("TestCounter", factory<CounterLayer>());
    Builder<NNLayerBuilder>::regist("TestDrop", factory<DropLayer>());
    Builder<NNLayerBuilder>::regist("TestLCBLSTM", factory<DelayLayer>());
}

}  // namespace vimora::test_layers
