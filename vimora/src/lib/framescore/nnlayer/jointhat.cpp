/*
 * Combines encoder and decoder features as the joint layer does, but has two output layers and a
 * state that links successive calls. A full evaluation answers with the lin_out_blk weights and
 * keeps its hidden activation in the state. A following all-zero or empty input is then answered
 * from that activation with the lin_out weights, without evaluating the hidden layer again.
 * Decoder-only input goes straight to lin_out and leaves the state alone. Callers must therefore
 * obtain a state from create_state and pass it to each forward call in order.
 */
#include "vimora/framescore/nnlayer/jointhat.h"

#include "joint_net.h"
#include "layer_kit.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* jointhat_source = "vimora/src/lib/framescore/nnlayer/jointhat";
// Named as the source file in the error of the stateless forward; the other errors use
// jointhat_source.
constexpr const char* jointhat_header = "vimora/include/vimora/framescore/nnlayer/jointhat";
constexpr const char* jointhat_forward_name = "vimora::impl_host::JointHATLayer::forward";

// Both output layers read the same hidden activation, so their column counts must equal the hidden
// size, while their row counts may differ. With hidden size 640, lin_out_weight may be 1000 x 640
// and lin_out_blk_weight 1 x 640, with biases of 1000 and 1 entries.
void check_weights(const JointHATLayer& layer, const std::string& type, const kit::Where& where) {
    joint::check_hidden_sizes({layer.lin_enc_weight.rows(), layer.lin_dec_weight.rows(),
                               layer.lin_out_weight.cols(), layer.lin_out_blk_weight.cols()},
                              type, where);
    joint::check_bias_sizes({{layer.lin_bias.size(), layer.lin_enc_weight.rows()},
                             {layer.lin_out_bias.size(), layer.lin_out_weight.rows()},
                             {layer.lin_out_blk_bias.size(), layer.lin_out_blk_weight.rows()}},
                            type, where);
}

// Name and type stay with the target. A new weight member must be listed here as well as in the
// record and XML functions, or a load would lose it.
void take_weights(JointHATLayer& to, JointHATLayer&& from) {
    to.lin_enc_weight = std::move(from.lin_enc_weight);
    to.lin_dec_weight = std::move(from.lin_dec_weight);
    to.lin_out_weight = std::move(from.lin_out_weight);
    to.lin_out_blk_weight = std::move(from.lin_out_blk_weight);
    to.lin_bias = std::move(from.lin_bias);
    to.lin_out_bias = std::move(from.lin_out_bias);
    to.lin_out_blk_bias = std::move(from.lin_out_blk_bias);
}

}  // namespace

// The copy includes owner, so forward of the same layer accepts the clone, and a pending hidden
// activation goes with it.
std::shared_ptr<NNLayerState> JointHATLayerState::clone() const {
    return std::make_shared<JointHATLayerState>(*this);
}

JointHATLayer::JointHATLayer(std::string name) : NNLayer(std::move(name), "JointHAT") {}

JointHATLayer::JointHATLayer(std::string name, const XmlNode* element)
    : JointHATLayer(std::move(name)) {
    load_xml(element);
}

JointHATLayer::~JointHATLayer() = default;

// Records this layer's address as the owner. forward compares that address, so a state cannot be
// used with another layer object, not even with a copy of this one.
std::shared_ptr<NNLayerState> JointHATLayer::create_state() const {
    return std::make_shared<JointHATLayerState>(this);
}

// Reads by position in dump_record's order: four matrices, then three biases. The weights reach
// this layer only after the shape check, so a failure leaves the former ones in place; the stream
// position is not restored.
void JointHATLayer::load_record(std::istream& stream, bool half, const char* function) {
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    JointHATLayer loaded(get_name());
    loaded.lin_enc_weight = kit::read_matrix_record(stream, width);
    loaded.lin_dec_weight = kit::read_matrix_record(stream, width);
    loaded.lin_out_weight = kit::read_matrix_record(stream, width);
    loaded.lin_out_blk_weight = kit::read_matrix_record(stream, width);
    loaded.lin_bias = joint::read_bias(stream, width);
    loaded.lin_out_bias = joint::read_bias(stream, width);
    loaded.lin_out_blk_bias = joint::read_bias(stream, width);
    check_weights(loaded, get_type(), kit::Where(jointhat_source, function));
    take_weights(*this, std::move(loaded));
}

// Order and width define the stream format and must match load_record.
void JointHATLayer::dump_record(std::ostream& stream, bool half) const {
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    kit::write_matrix_record(stream, lin_enc_weight, width);
    kit::write_matrix_record(stream, lin_dec_weight, width);
    kit::write_matrix_record(stream, lin_out_weight, width);
    kit::write_matrix_record(stream, lin_out_blk_weight, width);
    kit::write_vector_record(stream, lin_bias, width);
    kit::write_vector_record(stream, lin_out_bias, width);
    kit::write_vector_record(stream, lin_out_blk_bias, width);
}

void JointHATLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::JointHATLayer::load_binary";
    kit::read_label(stream, "JointHAT", "Joint HAT Layer", kit::Where(jointhat_source, function));
    load_record(stream, false, function);
}

void JointHATLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "JointHAT");
    dump_record(stream, false);
}

// Looks up each field by element name and, like load_record, replaces the weights only once all of
// them have been read and checked.
void JointHATLayer::load_xml(const XmlNode* element) {
    const kit::Where where(jointhat_source, "vimora::impl_host::JointHATLayer::load_xml");
    kit::check_xml_type(element, "JointHAT", "JointHATLayer::load_xml()", where);
    const auto matrix = [&](const char* name) {
        return load_row_major_matrix_xml(kit::required_child(element, name, "JointHAT", where));
    };
    const auto vector = [&](const char* name) {
        return load_vector_xml(kit::required_child(element, name, "JointHAT", where));
    };
    JointHATLayer loaded(get_name());
    loaded.lin_enc_weight = matrix("lin_enc_weight");
    loaded.lin_dec_weight = matrix("lin_dec_weight");
    loaded.lin_out_weight = matrix("lin_out_weight");
    loaded.lin_out_blk_weight = matrix("lin_out_blk_weight");
    loaded.lin_bias = vector("lin_bias");
    loaded.lin_out_bias = vector("lin_out_bias");
    loaded.lin_out_blk_bias = vector("lin_out_blk_bias");
    check_weights(loaded, get_type(), where);
    take_weights(*this, std::move(loaded));
}

void JointHATLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "JointHAT", get_name());
    const auto matrix = [&](const char* name, const RowMajorMatrixXf& m) {
        dump_matrix_xml(kit::append_child(element, document, name), m, document);
    };
    const auto vector = [&](const char* name, const Eigen::VectorXf& v) {
        dump_vector_xml(kit::append_child(element, document, name), v, document);
    };
    matrix("lin_enc_weight", lin_enc_weight);
    matrix("lin_dec_weight", lin_dec_weight);
    matrix("lin_out_weight", lin_out_weight);
    matrix("lin_out_blk_weight", lin_out_blk_weight);
    vector("lin_bias", lin_bias);
    vector("lin_out_bias", lin_out_bias);
    vector("lin_out_blk_bias", lin_out_blk_bias);
}

std::shared_ptr<Minibatch> JointHATLayer::forward(const MinibatchList& inputs,
                                                  std::shared_ptr<NNLayerState> state) const {
    const kit::Where where(jointhat_source, jointhat_forward_name);
    const Eigen::MatrixXf& X = kit::single_input(inputs, get_type(), where).content;
    if (X.rows() != lin_enc_weight.cols() + lin_dec_weight.cols())
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Dimension mismatch in layer %s", get_type().c_str());
    // The cast gives null both for a missing state and for a state of another type, so the one
    // test below covers these cases and a foreign owner. It runs before the cache is touched.
    auto* own = dynamic_cast<JointHATLayerState*>(state.get());
    if (own == nullptr || own->owner != this)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s needs the state made by its own create_state",
                            get_type().c_str());
    // The layer is const here, yet each call may change the state through this reference, so a
    // state must not be shared by calls that run at the same time.
    Eigen::MatrixXf& cache = own->hidden_cache;

    // Example: a call with encoder and decoder frames returns lin_out_blk scores and fills the
    // cache; a zero input next returns lin_out scores for those same frames. The output has as
    // many columns as the cache, whatever the column count of X. A zero input that finds no cache
    // falls through to the normal evaluation.
    if ((X.size() == 0 || X.sum() == 0.0f) && cache.size() > 0) {
        auto out = std::make_shared<Minibatch>(joint::affine(lin_out_weight, lin_out_bias, cache));
        // The activation serves one call only. Without this reset, the next zero input would be
        // answered from the same old frames again.
        cache.resize(0, 0);
        return out;
    }
    joint::Hidden hidden = joint::hidden(lin_enc_weight, lin_dec_weight, lin_bias, X);
    // Returns without touching the cache, so an activation kept by an earlier call is still there
    // for a later zero input.
    if (hidden.decoder_only)
        return std::make_shared<Minibatch>(joint::affine(lin_out_weight, lin_out_bias, hidden.h));
    auto out =
        std::make_shared<Minibatch>(joint::affine(lin_out_blk_weight, lin_out_blk_bias, hidden.h));
    // Moved only after the output is computed, since affine reads hidden.h. It overwrites an
    // activation that no zero input has picked up.
    cache = std::move(hidden.h);
    return out;
}

// Without a state there is nowhere to keep the hidden activation between calls, so this overload
// throws on every call.
std::shared_ptr<Minibatch> JointHATLayer::forward(const MinibatchList&) const {
    throw_runtime_error(jointhat_header, __LINE__, jointhat_forward_name, nullptr, "NOT IMPLEMENTED");
}

bool JointHATLayer::is_variable_length() const { return true; }

std::shared_ptr<float> JointHATLayer::alloc_buffer(const std::string&, std::int64_t rows,
                                                   std::int64_t cols) const {
    return joint::alloc_buffer(rows, cols);
}

// Uses the same name as the binary label and the XML type, which have to stay equal.
void JointHATLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("JointHAT", kit::loading_factory<JointHATLayer>());
}

void JointHATLayer::regist_compressed_builder() {
    kit::regist_compressed<JointHATLayer, CompressedJointHATLayer>("JointHAT", "CompressedJointHAT");
}

// ---- CompressedJointHATLayer -------------------------------------------------------------------

CompressedJointHATLayer::CompressedJointHATLayer(std::string name) : JointHATLayer(std::move(name)) {
    // Overrides the "JointHAT" type passed by the base constructor, so that messages built from
    // get_type() tell the two kinds apart.
    set_type("CompressedJointHAT");
}

CompressedJointHATLayer::CompressedJointHATLayer(const JointHATLayer& layer) : JointHATLayer(layer) {
    set_type("CompressedJointHAT");
}

// Differs from the plain loader in the label it expects and in reading half-width numbers; the
// fields, their order and the shape checks are shared through load_record.
void CompressedJointHATLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::CompressedJointHATLayer::load_binary";
    kit::read_label(stream, "CompressedJointHAT", "CompressedJointHAT Layer",
                    kit::Where(jointhat_source, function));
    load_record(stream, true, function);
}

void CompressedJointHATLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "CompressedJointHAT");
    dump_record(stream, true);
}

}  // namespace vimora::impl_host
