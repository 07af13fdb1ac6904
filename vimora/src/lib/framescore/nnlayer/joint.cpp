/*
 * Combines encoder and decoder features, stacked in one input matrix, through a tanh hidden layer
 * and an affine output layer, and moves the weights to and from binary streams and XML. Both
 * loaders fill a temporary layer, check its shapes and only then move the weights into the real
 * one. forward relies on those checks and tests only the input's row count. The compressed variant
 * shares the record code and differs in its label, its type and the half-width numbers in the
 * stream.
 */
#include "vimora/framescore/nnlayer/joint.h"

#include "joint_net.h"
#include "layer_kit.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* joint_source = "vimora/src/lib/framescore/nnlayer/joint";

// Example of shapes that pass: encoder weight 640 x 512, decoder weight 640 x 256 and output
// weight 1000 x 640 share the hidden size 640, so lin_bias needs 640 entries and lin_out_bias
// 1000.
void check_weights(const JointLayer& layer, const std::string& type, const kit::Where& where) {
    joint::check_hidden_sizes({layer.lin_enc_weight.rows(), layer.lin_dec_weight.rows(),
                               layer.lin_out_weight.cols()},
                              type, where);
    joint::check_bias_sizes({{layer.lin_bias.size(), layer.lin_enc_weight.rows()},
                             {layer.lin_out_bias.size(), layer.lin_out_weight.rows()}},
                            type, where);
}

// Moves the weights alone, so the target keeps its own name and type. A weight member added to the
// layer has to be added here too, or loading would drop it.
void take_weights(JointLayer& to, JointLayer&& from) {
    to.lin_enc_weight = std::move(from.lin_enc_weight);
    to.lin_dec_weight = std::move(from.lin_dec_weight);
    to.lin_out_weight = std::move(from.lin_out_weight);
    to.lin_bias = std::move(from.lin_bias);
    to.lin_out_bias = std::move(from.lin_out_bias);
}

}  // namespace

JointLayer::JointLayer(std::string name) : NNLayer(std::move(name), "Joint") {}

JointLayer::JointLayer(std::string name, const XmlNode* element) : JointLayer(std::move(name)) {
    load_xml(element);
}

JointLayer::~JointLayer() = default;

// Reads the fields by position, in the order dump_record writes them. If a read or the shape check
// throws, this layer still has its former weights, though the stream has already advanced. Errors
// carry this object's type, not that of the temporary, so a compressed layer is reported under its
// own name.
void JointLayer::load_record(std::istream& stream, bool half, const char* function) {
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    JointLayer loaded(get_name());
    loaded.lin_enc_weight = kit::read_matrix_record(stream, width);
    loaded.lin_dec_weight = kit::read_matrix_record(stream, width);
    loaded.lin_out_weight = kit::read_matrix_record(stream, width);
    loaded.lin_bias = joint::read_bias(stream, width);
    loaded.lin_out_bias = joint::read_bias(stream, width);
    check_weights(loaded, get_type(), kit::Where(joint_source, function));
    take_weights(*this, std::move(loaded));
}

// The field order is the stream format: load_record must read the same sequence at the same width.
void JointLayer::dump_record(std::ostream& stream, bool half) const {
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    kit::write_matrix_record(stream, lin_enc_weight, width);
    kit::write_matrix_record(stream, lin_dec_weight, width);
    kit::write_matrix_record(stream, lin_out_weight, width);
    kit::write_vector_record(stream, lin_bias, width);
    kit::write_vector_record(stream, lin_out_bias, width);
}

void JointLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::JointLayer::load_binary";
    kit::read_label(stream, "Joint", "Joint Layer", kit::Where(joint_source, function));
    load_record(stream, false, function);
}

void JointLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "Joint");
    dump_record(stream, false);
}

// Fetches each field by element name instead of by position, then follows the same check-then-move
// order as load_record, so a failed load changes no weights.
void JointLayer::load_xml(const XmlNode* element) {
    const kit::Where where(joint_source, "vimora::impl_host::JointLayer::load_xml");
    kit::check_xml_type(element, "Joint", "JointLayer::load_xml()", where);
    const auto matrix = [&](const char* name) {
        return load_row_major_matrix_xml(kit::required_child(element, name, "Joint", where));
    };
    const auto vector = [&](const char* name) {
        return load_vector_xml(kit::required_child(element, name, "Joint", where));
    };
    JointLayer loaded(get_name());
    loaded.lin_enc_weight = matrix("lin_enc_weight");
    loaded.lin_dec_weight = matrix("lin_dec_weight");
    loaded.lin_out_weight = matrix("lin_out_weight");
    loaded.lin_bias = vector("lin_bias");
    loaded.lin_out_bias = vector("lin_out_bias");
    check_weights(loaded, get_type(), where);
    take_weights(*this, std::move(loaded));
}

void JointLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "Joint", get_name());
    dump_matrix_xml(kit::append_child(element, document, "lin_enc_weight"), lin_enc_weight, document);
    dump_matrix_xml(kit::append_child(element, document, "lin_dec_weight"), lin_dec_weight, document);
    dump_matrix_xml(kit::append_child(element, document, "lin_out_weight"), lin_out_weight, document);
    dump_vector_xml(kit::append_child(element, document, "lin_bias"), lin_bias, document);
    dump_vector_xml(kit::append_child(element, document, "lin_out_bias"), lin_out_bias, document);
}

std::shared_ptr<Minibatch> JointLayer::forward(const MinibatchList& inputs) const {
    const kit::Where where(joint_source, "vimora::impl_host::JointLayer::forward");
    const Eigen::MatrixXf& X = kit::single_input(inputs, get_type(), where).content;
    // Encoder rows lie above decoder rows: with 512 encoder and 256 decoder columns in the
    // weights, X needs 768 rows. joint::hidden splits X by these counts without checking them
    // again.
    if (X.rows() != lin_enc_weight.cols() + lin_dec_weight.cols())
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Dimension mismatch in layer %s", get_type().c_str());
    // hidden.decoder_only is not consulted here, because one pair of output weights serves both
    // cases.
    const joint::Hidden hidden = joint::hidden(lin_enc_weight, lin_dec_weight, lin_bias, X);
    return std::make_shared<Minibatch>(joint::affine(lin_out_weight, lin_out_bias, hidden.h));
}

std::shared_ptr<float> JointLayer::alloc_buffer(const std::string&, std::int64_t rows,
                                                std::int64_t cols) const {
    return joint::alloc_buffer(rows, cols);
}

// The registered name is the same string that the binary label and the XML type use; keep them
// equal.
void JointLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Joint", kit::loading_factory<JointLayer>());
}

void JointLayer::regist_compressed_builder() {
    kit::regist_compressed<JointLayer, CompressedJointLayer>("Joint", "CompressedJoint");
}

// ---- CompressedJointLayer ----------------------------------------------------------------------

CompressedJointLayer::CompressedJointLayer(std::string name) : JointLayer(std::move(name)) {
    // The base constructor has passed "Joint" as the type, so it is replaced afterwards; messages
    // built from get_type() then name the compressed kind.
    set_type("CompressedJoint");
}

CompressedJointLayer::CompressedJointLayer(const JointLayer& layer) : JointLayer(layer) {
    set_type("CompressedJoint");
}

void CompressedJointLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::CompressedJointLayer::load_binary";
    kit::read_label(stream, "CompressedJoint", "CompressedJoint Layer", kit::Where(joint_source, function));
    // true selects half width for the stream only; the values end up in the same weight members as
    // in the plain layer. dump_binary has to pass the same flag.
    load_record(stream, true, function);
}

void CompressedJointLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "CompressedJoint");
    dump_record(stream, true);
}

}  // namespace vimora::impl_host
