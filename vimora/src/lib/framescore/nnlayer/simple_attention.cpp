/*
 * Condenses a stream of frames into one column by attention over the frames received so far. The
 * stateful forward appends its input to the history in the state, scores the whole history against
 * a context vector through a tanh projection, and returns the softmax-weighted sum, so its work
 * grows with the stream. Loaders gather the parameters in a temporary SimpleAttentionWeights,
 * check the shapes and only then commit them to the layer. The compressed variant shares this code
 * and differs in its type text and in storing binary records at half width.
 */
#include "vimora/framescore/nnlayer/simple_attention.h"

#include <algorithm>
#include <cstdint>

#include "layer_kit.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* simple_attention_source = "vimora/src/lib/framescore/nnlayer/simple_attention";
constexpr const char* simple_attention_header = "vimora/include/vimora/framescore/nnlayer/simple_attention";
constexpr const char* simple_attention_type_text = "SimpleAttention";
constexpr const char* simple_forward = "vimora::impl_host::SimpleAttentionLayer::forward";

// History frames projected and scored at a time, so that the projection stays in the cache.
constexpr Eigen::Index score_chunk = 256;

// Holds parameters while they are being loaded, so that a failed read or shape check leaves the
// layer untouched.
struct SimpleAttentionWeights {
    Eigen::VectorXf bias;
    RowMajorMatrixXf weight;
    Eigen::VectorXf context;

    // The projection must be square, which keeps its output as long as a frame. load_xml passes
    // the declared input_size, while load_record passes the weight's own row count, so there the
    // first test checks squareness.
    void check_projection(std::int64_t n, const kit::Where& where) const {
        if (weight.rows() != n || weight.cols() != n)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "<weight> is not %lld x %lld matrix a layer of type "
                                "\"SimpleAttention\" ",
                                static_cast<long long>(n), static_cast<long long>(n));
        if (bias.size() != n)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "<bias> size is not %lld vector a layer of type "
                                "\"SimpleAttention\" ",
                                static_cast<long long>(n));
    }
    void check_context(std::int64_t n, const kit::Where& where) const {
        if (context.size() != n)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "<context> is not %lld vector a layer of type "
                                "\"SimpleAttention\" ",
                                static_cast<long long>(n));
    }
    // Call this last and once: the context is moved out. The new Linear is built completely before
    // the layer's own is replaced.
    void commit(SimpleAttentionLayer& layer) {
        Linear linear;
        linear.set(weight, bias, true);
        layer.linear = std::move(linear);
        layer.context = std::move(context);
    }
};

Eigen::VectorXf read_simple_column(std::istream& stream, kit::Width width) {
    // Returning a VectorXf copies the column out before the temporary matrix is destroyed.
    return kit::read_matrix_record(stream, width).col(0);
}

// The long long parameters turn Eigen::Index arguments into what %lld expects. They default to
// zero for messages that only print the type.
[[noreturn]] void refuse(const char* format, const std::string& type, long long a = 0,
                         long long b = 0) {
    throw_runtime_error(simple_attention_source, __LINE__, simple_forward, nullptr, format, type.c_str(), a, b);
}

}  // namespace

// ---- SimpleAttentionLayerState -------------------------------------------------------------------

std::shared_ptr<NNLayerState> SimpleAttentionLayerState::clone() const {
    // The history is copied as well, so the original and the clone can continue with different
    // frames.
    return std::make_shared<SimpleAttentionLayerState>(*this);
}

// The view points straight into history, one frame per column. A later append may reallocate that
// storage, so take the view afresh after appending, as forward does.
Eigen::Map<const Eigen::MatrixXf> SimpleAttentionLayerState::frames() const {
    return Eigen::Map<const Eigen::MatrixXf>(history.data(), features, count);
}

// Frames lie one after another in a flat column-major buffer. Blocks of 80 x 3 and then 80 x 2 put
// the second at offset 240 and bring count to 5. Later blocks must have the same number of rows as
// the first, which forward checks beforehand.
void SimpleAttentionLayerState::append(const Eigen::Ref<const Eigen::MatrixXf>& columns) {
    // Leaving early keeps an empty block from fixing the feature count of a new stream.
    if (columns.cols() == 0) return;
    if (count == 0) features = columns.rows();
    const auto old_size = history.size();
    history.resize(old_size + static_cast<std::size_t>(columns.size()));
    Eigen::Map<Eigen::MatrixXf>(history.data() + old_size, columns.rows(), columns.cols()) = columns;
    count += columns.cols();
}

// ---- SimpleAttentionLayer ------------------------------------------------------------------------

SimpleAttentionLayer::SimpleAttentionLayer(std::string name) : NNLayer(std::move(name), simple_attention_type_text) {}

SimpleAttentionLayer::SimpleAttentionLayer(std::string name, const XmlNode* node)
    : SimpleAttentionLayer(std::move(name)) {
    load_xml(node);
}

SimpleAttentionLayer::~SimpleAttentionLayer() = default;

std::shared_ptr<NNLayerState> SimpleAttentionLayer::create_state() const {
    return std::make_shared<SimpleAttentionLayerState>();
}

// Input of any width ends as a single output column.
bool SimpleAttentionLayer::is_variable_length() const { return true; }

std::shared_ptr<Minibatch> SimpleAttentionLayer::forward(const MinibatchList&) const {
    throw_runtime_error(simple_attention_header, __LINE__, simple_forward, nullptr, "Not implemented");
}

std::shared_ptr<Minibatch> SimpleAttentionLayer::forward(const MinibatchList& inputs,
                                                         std::shared_ptr<NNLayerState> state) const {
    const std::string type = get_type();
    const Eigen::MatrixXf& X =
        kit::single_input(inputs, type, kit::Where(simple_attention_source, simple_forward)).content;
    // A null state is refused separately, since the cast below would otherwise report it as a
    // state of another kind.
    if (!state) refuse("Layer %s needs its stream state", type);
    auto* stream = dynamic_cast<SimpleAttentionLayerState*>(state.get());
    if (stream == nullptr) refuse("Layer %s got the state of another layer kind", type);
    const Eigen::Index D = X.rows();
    // Everything that can fail is checked before the history grows.
    linear.check_input(D);
    // Each projected frame is multiplied by the context, so their lengths must agree.
    if (context.size() != linear.rows())
        refuse("Layer %s holds a context of %lld values for %lld outputs", type, context.size(),
               linear.rows());
    if (stream->count > 0 && X.cols() > 0 && stream->features != D)
        refuse("Layer %s got frames of %lld features in a stream of %lld", type, D,
               stream->features);
    stream->append(X);

    const Eigen::Index N = stream->count;
    Eigen::MatrixXf summary = Eigen::MatrixXf::Zero(D, 1);
    // With no frames yet there is nothing to normalise, so the summary is a zero column of the
    // usual height.
    if (N == 0) return std::make_shared<Minibatch>(std::move(summary));
    const auto H = stream->frames();
    Eigen::VectorXf scores(N);
    Eigen::MatrixXf projected;  // n frames x D outputs
    // The last chunk may be shorter: 600 frames are handled as 256, 256 and 88.
    for (Eigen::Index first = 0; first < N; first += score_chunk) {
        const Eigen::Index n = std::min(score_chunk, N - first);
        linear.apply_transposed(H.middleCols(first, n), projected);
        projected = projected.array().tanh().matrix();
        // The score of a frame is the dot product of its tanh-projected row with the context.
        scores.segment(first, n).noalias() = projected * context;
    }
    // Shifted by the largest score: the same weights, and no inf / inf for a score above the
    // single-precision range of exp.
    kit::softmax(scores);
    // The weights sum to 1, so two frames with equal scores contribute half each. The sum uses the
    // original frames, not their projections.
    summary.col(0).noalias() = H * scores;
    return std::make_shared<Minibatch>(std::move(summary));
}

void SimpleAttentionLayer::load_xml(const XmlNode* node) {
    const kit::Where where(simple_attention_source, "vimora::impl_host::SimpleAttentionLayer::load_xml");
    kit::check_xml_type(node, simple_attention_type_text, "SimpleAttentionLayer::load_xml()", where);
    // The declared size is the reference for all three shapes, so a matrix that is consistent in
    // itself but of another size is still rejected.
    const std::int32_t n = kit::strtol32(fetch_attribute(node, "input_size").c_str(), nullptr, 10);
    SimpleAttentionWeights w;
    w.bias = load_vector_xml(kit::required_child(node, "bias", simple_attention_type_text, where));
    w.weight = load_row_major_matrix_xml(kit::required_child(node, "weight", simple_attention_type_text, where));
    w.check_projection(n, where);
    w.context = load_vector_xml(kit::required_child(node, "context", simple_attention_type_text, where));
    w.check_context(n, where);
    w.commit(*this);
}

void SimpleAttentionLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    // Writing the row count as input_size is correct because the loaders accept only square
    // weights.
    XmlNode* element = kit::append_layer_element(parent, document, simple_attention_type_text, get_name(),
                                                 {{"input_size", std::to_string(linear.rows())}});
    dump_vector_xml(kit::append_child(element, document, "bias"), linear.bias->map(), document);
    dump_matrix_xml(kit::append_child(element, document, "weight"), linear.weight->map(), document);
    dump_vector_xml(kit::append_child(element, document, "context"), context, document);
}

// Shared by the plain and compressed loaders, which read their own label first. The order bias,
// weight, context must stay the same as in dump_record. No size is passed in, so the weight's row
// count sets the expected length of the two vectors.
void SimpleAttentionLayer::load_record(std::istream& stream, bool half, const char* function) {
    const kit::Where where(simple_attention_source, function);
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    SimpleAttentionWeights w;
    w.bias = read_simple_column(stream, width);
    w.weight = kit::read_matrix_record(stream, width);
    w.context = read_simple_column(stream, width);
    w.check_projection(w.weight.rows(), where);
    w.check_context(w.weight.rows(), where);
    w.commit(*this);
}

// The weights must be set before this is called, as the bias and weight pointers are dereferenced.
void SimpleAttentionLayer::dump_record(std::ostream& stream, bool half) const {
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    kit::write_vector_record(stream, linear.bias->map(), width);
    kit::write_matrix_record(stream, linear.weight->map(), width);
    kit::write_vector_record(stream, context, width);
}

void SimpleAttentionLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::SimpleAttentionLayer::load_binary";
    kit::read_label(stream, simple_attention_type_text, "Simple Attention Layer", kit::Where(simple_attention_source, function));
    load_record(stream, false, function);
}

void SimpleAttentionLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, simple_attention_type_text);
    dump_record(stream, false);
}

void SimpleAttentionLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist(simple_attention_type_text, kit::loading_factory<SimpleAttentionLayer>());
}

void SimpleAttentionLayer::regist_compressed_builder() {
    kit::regist_compressed<SimpleAttentionLayer, CompressedSimpleAttentionLayer>(
        simple_attention_type_text, "CompressedSimpleAttention");
}

// ---- CompressedSimpleAttentionLayer --------------------------------------------------------------

CompressedSimpleAttentionLayer::CompressedSimpleAttentionLayer(std::string name)
    : SimpleAttentionLayer(std::move(name)) {
    // The base constructor has already set the plain type text, so it is replaced here.
    set_type("CompressedSimpleAttention");
}

// Takes over the parameters of a plain layer. Nothing is narrowed at this point; half width comes
// into play when dump_binary writes the record.
CompressedSimpleAttentionLayer::CompressedSimpleAttentionLayer(const SimpleAttentionLayer& layer)
    : SimpleAttentionLayer(layer) {
    set_type("CompressedSimpleAttention");
}

void CompressedSimpleAttentionLayer::load_binary(std::istream& stream) {
    constexpr const char* function =
        "vimora::impl_host::CompressedSimpleAttentionLayer::load_binary";
    kit::read_label(stream, "CompressedSimpleAttention", "CompressedSimpleAttention Layer",
                    kit::Where(simple_attention_source, function));
    // The width must agree with dump_binary: the plain and compressed records hold the same
    // fields, but at different widths.
    load_record(stream, true, function);
}

void CompressedSimpleAttentionLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "CompressedSimpleAttention");
    dump_record(stream, true);
}

}  // namespace vimora::impl_host
