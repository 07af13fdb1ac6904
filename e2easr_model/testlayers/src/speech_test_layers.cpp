/*
 * Implements three small layers whose output can be worked out by hand, with their binary and XML
 * forms. Each load and its dump share one pair of helpers, so a dump writes the record that the
 * load reads: raw values in memory byte order, or one attribute on a "layer" element. Bad input
 * ends in an exception thrown before the member being loaded is replaced. The forward methods
 * insist on a single input and return a new Minibatch. registTestLayers has to run before the
 * builder can make these layers by name.
 */
#include "e2easr_model/testlayers/speech_test_layers.h"

#include <cmath>
#include <cstdint>
#include <sstream>

#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/framescore/nnlayer/layer_factory.h"
#include "vimora/io/stream_read.h"
#include "vimora/io/xml.h"

namespace speech_test_layers {
namespace {

constexpr const char* kLayerSource = "e2easr_model/testlayers/src/speech_test_layers";
// Larger vectors than this are refused.
constexpr std::int32_t kLargestVector = 1 << 24;

// The function name is passed in because __LINE__ expands here, so the reported line is the same
// for every caller. The text goes through "%s" since it can hold part of an XML attribute, and a
// percent sign in it must not be read as a format.
[[noreturn]] void refuse(const char* function, const std::string& what) {
    vimora::throw_runtime_error(kLayerSource, __LINE__, function, nullptr, "%s", what.c_str());
}

// Takes the bytes as they lie in memory, so T has to be trivially copyable and the record must
// have this machine's byte order.
template <class T>
T readValue(std::istream& stream, const char* function) {
    T value{};
    stream.read(reinterpret_cast<char*>(&value), sizeof value);
    // gcount gives the bytes really read, so a float cut after two of its four bytes is refused
    // and not returned half filled.
    if (stream.gcount() != static_cast<std::streamsize>(sizeof value))
        refuse(function, "layer record ends early");
    return value;
}

template <class T>
void writeValue(std::ostream& stream, T value) {
    stream.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// A text that reads back to the same float.
std::string floatText(float value) { return vimora::impl_host::kit::float_text(value); }

// The extraction skips leading blanks, so the items of "1, 2" both read. An empty item fails,
// which refuses "1,,2", and infinities and NaN are refused as well.
float textFloat(const std::string& text, const char* function) {
    std::istringstream in(text);
    float value = 0;
    in >> value;
    if (in.fail() || !std::isfinite(value)) refuse(function, "not a number: " + text);
    return value;
}

// An empty text gives an empty vector and no error, because getline finds no item at all; that is
// why both callers test for emptiness themselves.
std::vector<float> textFloats(const std::string& text, const char* function) {
    std::vector<float> values;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ',')) values.push_back(textFloat(item, function));
    return values;
}

// Writes the form textFloats splits: a comma before each value but the first. A count of zero
// gives an empty text, which the load_xml methods refuse.
std::string floatsText(const float* values, std::size_t count) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) text += ',';
        text += floatText(values[k]);
    }
    return text;
}

// A counted float vector: i32 count, then the floats, allocated once the stream has shown it
// holds them.
std::vector<float> readFloats(std::istream& stream, std::int32_t most, const char* function) {
    const auto count = readValue<std::int32_t>(stream, function);
    // The count is signed, so a negative one has to be stopped here, before the casts to unsigned
    // below would turn it into a huge size.
    if (count < 1 || count > most) refuse(function, "vector size out of range");
    std::vector<float> values;
    // With the largest count of 1 << 24 this is 67,108,864 bytes; a count of 3 gives 12.
    const auto bytes = static_cast<std::uint64_t>(count) * sizeof(float);
    if (!vimora::read_exact(stream, bytes, [&] {
            values.resize(static_cast<std::size_t>(count));
            return reinterpret_cast<char*>(values.data());
        }))
        refuse(function, "layer record ends early");
    return values;
}

// The record readFloats expects: two floats take 4 + 2 * 4 = 12 bytes.
void writeFloats(std::ostream& stream, const float* values, std::size_t count) {
    writeValue(stream, static_cast<std::int32_t>(count));
    stream.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * sizeof(float)));
}

// The element comes from the document's memory pool and is already linked under parent when it is
// returned. The caller adds its own attribute afterwards through the pointer, which must not
// outlive the document.
XmlNode* layerElement(const NNLayer& layer, XmlNode* parent, XmlAllocator& document) {
    XmlNode* element = document.allocate_node(rapidxml::node_element, "layer");
    vimora::store_attribute(document, element, "type", layer.get_type());
    vimora::store_attribute(document, element, "id", layer.get_name());
    parent->append_node(element);
    return element;
}

// The size is tested first because front() on an empty list is undefined. The returned reference
// points into a Minibatch owned by the list, so it is good only while the list holds it.
const Minibatch& onlyInput(const MinibatchList& inputs, const char* function) {
    if (inputs.size() != 1 || !inputs.front()) refuse(function, "the layer takes one input");
    return *inputs.front();
}

}  // namespace

// ---- TestWaveChannels --------------------------------------------------------------------------

WaveChannelsLayer::WaveChannelsLayer(std::string name, std::vector<float> gains)
    : NNLayer(std::move(name), "TestWaveChannels"), gains_(std::move(gains)) {}

void WaveChannelsLayer::load_binary(std::istream& stream) {
    gains_ = readFloats(stream, 3, "speech_test_layers::WaveChannelsLayer::load_binary");
}
void WaveChannelsLayer::dump_binary(std::ostream& stream) const {
    writeFloats(stream, gains_.data(), gains_.size());
}
void WaveChannelsLayer::load_xml(const XmlNode* element) {
    constexpr const char* function = "speech_test_layers::WaveChannelsLayer::load_xml";
    // Parsed into a local first, so a bad text leaves the present gains as they were.
    auto gains = textFloats(vimora::fetch_attribute(element, "gains"), function);
    if (gains.empty() || gains.size() > 3) refuse(function, "1 to 3 gains");
    gains_ = std::move(gains);
}
void WaveChannelsLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    vimora::store_attribute(document, layerElement(*this, parent, document), "gains",
                            floatsText(gains_.data(), gains_.size()));
}
std::shared_ptr<Minibatch> WaveChannelsLayer::forward(const MinibatchList& inputs) const {
    const Eigen::MatrixXf& wave = onlyInput(inputs, "speech_test_layers::WaveChannelsLayer::forward").content;
    // The waveform in storage order, as one row.
    const Eigen::Map<const Eigen::RowVectorXf> samples(wave.data(), wave.size());
    // One row per gain and one column per sample: gains {1, 0.5} on the samples 1, 2, 3, 4 give a
    // 2 x 4 matrix whose second row is 0.5, 1, 1.5, 2.
    Eigen::MatrixXf channels(static_cast<Eigen::Index>(gains_.size()), wave.size());
    for (std::size_t r = 0; r < gains_.size(); ++r)
        channels.row(static_cast<Eigen::Index>(r)) = gains_[r] * samples;
    return std::make_shared<Minibatch>(std::move(channels));
}

// ---- TestEnergyLogits --------------------------------------------------------------------------

EnergyLogitsLayer::EnergyLogitsLayer(std::string name, float threshold)
    : NNLayer(std::move(name), "TestEnergyLogits"), threshold_(threshold) {}

void EnergyLogitsLayer::load_binary(std::istream& stream) {
    threshold_ = readValue<float>(stream, "speech_test_layers::EnergyLogitsLayer::load_binary");
}
// The record is the bare four bytes of the float, with no count in front, matching the single
// readValue in load_binary.
void EnergyLogitsLayer::dump_binary(std::ostream& stream) const { writeValue(stream, threshold_); }
void EnergyLogitsLayer::load_xml(const XmlNode* element) {
    threshold_ = textFloat(vimora::fetch_attribute(element, "threshold"),
                           "speech_test_layers::EnergyLogitsLayer::load_xml");
}
void EnergyLogitsLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    vimora::store_attribute(document, layerElement(*this, parent, document), "threshold",
                            floatText(threshold_));
}
std::shared_ptr<Minibatch> EnergyLogitsLayer::forward(const MinibatchList& inputs) const {
    const Eigen::MatrixXf& frames =
        onlyInput(inputs, "speech_test_layers::EnergyLogitsLayer::forward").content;
    Eigen::MatrixXf logits(2, frames.cols());
    for (Eigen::Index j = 0; j < frames.cols(); ++j) {
        // The mean of a column without rows is not defined in Eigen, so such a frame counts as
        // mean 0 and gets the logits T and -T.
        const float mean = frames.rows() > 0 ? frames.col(j).mean() : 0.0f;
        // With T = 0.5 and a mean of 2 the logits are -1.5 and 1.5, so row 1 wins once the mean
        // exceeds T; at a mean equal to T both are zero.
        logits(0, j) = threshold_ - mean;
        logits(1, j) = -(threshold_ - mean);
    }
    return std::make_shared<Minibatch>(std::move(logits));
}

// ---- TestProd ----------------------------------------------------------------------------------

ProdVectorLayer::ProdVectorLayer(std::string name, Eigen::VectorXf values)
    : NNLayer(std::move(name), "TestProd"), values_(std::move(values)) {}

void ProdVectorLayer::load_binary(std::istream& stream) {
    const auto values =
        readFloats(stream, kLargestVector, "speech_test_layers::ProdVectorLayer::load_binary");
    // The Map only views the local vector; the assignment copies the values out before that vector
    // is destroyed.
    values_ = Eigen::Map<const Eigen::VectorXf>(values.data(), static_cast<Eigen::Index>(values.size()));
}
void ProdVectorLayer::dump_binary(std::ostream& stream) const {
    writeFloats(stream, values_.data(), static_cast<std::size_t>(values_.size()));
}
void ProdVectorLayer::load_xml(const XmlNode* element) {
    constexpr const char* function = "speech_test_layers::ProdVectorLayer::load_xml";
    const auto values = textFloats(vimora::fetch_attribute(element, "values"), function);
    // The lower bound matters to forward, which takes row numbers modulo this size and would
    // divide by zero on an empty vector.
    if (values.empty() || values.size() > static_cast<std::size_t>(kLargestVector))
        refuse(function, "vector size out of range");
    values_ = Eigen::Map<const Eigen::VectorXf>(values.data(), static_cast<Eigen::Index>(values.size()));
}
void ProdVectorLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    vimora::store_attribute(document, layerElement(*this, parent, document), "values",
                            floatsText(values_.data(), static_cast<std::size_t>(values_.size())));
}
std::shared_ptr<Minibatch> ProdVectorLayer::forward(const MinibatchList& inputs) const {
    // A copy of the content, since the rows are scaled in place and the input belongs to the
    // caller.
    Eigen::MatrixXf out = onlyInput(inputs, "speech_test_layers::ProdVectorLayer::forward").content;
    // The vector repeats down the rows: values {2, 3} on five rows multiply them by 2, 3, 2, 3, 2.
    for (Eigen::Index r = 0; r < out.rows(); ++r) out.row(r) *= values_[r % values_.size()];
    return std::make_shared<Minibatch>(std::move(out));
}
void ProdVectorLayer::set_bias(const Eigen::VectorXf& values) {
    // The size is fixed by construction or loading and can't change here. The message gives the
    // present size first and the offered one second.
    if (values.size() != values_.size())
        vimora::throw_runtime_error(kLayerSource, __LINE__,
                                    "speech_test_layers::ProdVectorLayer::set_bias", nullptr,
                                    "Bias size does not match. (%d , %d)",
                                    static_cast<int>(values_.size()),
                                    static_cast<int>(values.size()));
    values_ = values;
}

void registTestLayers() {
    using vimora::impl_host::kit::loading_factory;
    using Layers = vimora::Builder<vimora::NNLayerBuilder>;
    // These names must equal the type strings the constructors hand to NNLayer: a dump writes
    // get_type() into the "type" attribute, and a load has to find a factory under that same name.
    Layers::regist("TestWaveChannels", loading_factory<WaveChannelsLayer>());
    Layers::regist("TestEnergyLogits", loading_factory<EnergyLogitsLayer>());
    Layers::regist("TestProd", loading_factory<ProdVectorLayer>());
}

}  // namespace speech_test_layers
