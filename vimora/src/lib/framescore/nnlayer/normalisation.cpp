/*
 * Loads, checks and saves what normalisation layers have in common: a weight vector, a bias vector
 * and the scalar eps. One list of names and addresses drives the binary and XML forms, so its
 * order is the order of the records. Both loaders read into locals, compare the sizes and only
 * then assign, so a failed read or check leaves the layer as it was. The binary form goes by
 * get_type() and may hold half-width values, while the XML form goes by plain_type_.
 */
#include "vimora/framescore/nnlayer/normalisation.h"

#include "layer_kit.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {
constexpr const char* normalisation_source = "vimora/src/lib/framescore/nnlayer/normalisation";

// The qualified name of a method of the layer class whose type text is `type`.
std::string method_of(const std::string& type, const char* method) {
    return "vimora::impl_host::" + type + "Layer::" + method;
}

// A binary record as a vector: a record of exactly one column gives that column, any other its
// first row (the XML reader takes a single row, else the first column).
Eigen::VectorXf read_binary_vector(std::istream& stream, kit::Width width) {
    const RowMajorMatrixXf record = kit::read_matrix_record(stream, width);
    // A 5 x 1 record and a 1 x 5 record both give their five values; a 3 x 4 record gives the four
    // values of row 0.
    if (record.cols() == 1) return record.col(0);
    return record.row(0).transpose();
}
}  // namespace

NormalisationLayer::NormalisationLayer(std::string name, std::string plain_type)
    : NNLayer(std::move(name), plain_type), plain_type_(std::move(plain_type)) {}

NormalisationLayer::~NormalisationLayer() = default;

std::vector<std::pair<const char*, Eigen::VectorXf*>> NormalisationLayer::stored_vectors() {
    // weight has to stay first, since the loaders measure the other vectors against the first one
    // read. A vector added here is loaded, checked and written with no other change, but it alters
    // the record layout.
    return {{"weight", &weight}, {"bias", &bias}};
}

std::vector<std::pair<const char*, const Eigen::VectorXf*>> NormalisationLayer::stored_vectors()
    const {
    std::vector<std::pair<const char*, const Eigen::VectorXf*>> out;
    // The list is kept in one place: the non-const version only takes addresses, and they leave
    // here as pointers to const.
    for (const auto& [name, vector] : const_cast<NormalisationLayer*>(this)->stored_vectors())
        out.emplace_back(name, vector);
    return out;
}

void NormalisationLayer::load_binary(std::istream& stream) {
    const std::string type = get_type();
    // function is a named local because where is given a pointer into it and is used until the
    // last check.
    const std::string function = method_of(type, "load_binary");
    const kit::Where where(normalisation_source, function.c_str());
    kit::read_label(stream, type, type + " Layer", where);
    const auto width = is_compressed() ? kit::Width::half : kit::Width::single;
    auto targets = stored_vectors();
    std::vector<Eigen::VectorXf> read;
    for (std::size_t k = 0; k < targets.size(); ++k) read.push_back(read_binary_vector(stream, width));
    // eps follows the vectors, as dump_binary writes it, and has no default in this form.
    const auto new_eps = kit::read_field<float>(stream, "eps", where);
    // Every vector describes the same features as `weight`.
    for (const Eigen::VectorXf& v : read)
        if (v.size() != read.front().size())
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "The shape of the weight and bias vectors for layer %s is incorrect",
                                type.c_str());
    for (std::size_t k = 0; k < targets.size(); ++k) *targets[k].second = std::move(read[k]);
    eps = new_eps;
}

void NormalisationLayer::dump_binary(std::ostream& stream) const {
    const auto vectors = stored_vectors();
    // An empty weight counts as a layer without values. The test comes before the label, so
    // nothing reaches the stream when it fails.
    if (weight.size() == 0) {
        const std::string function = method_of(get_type(), "dump_binary");
        throw_runtime_error(normalisation_source, __LINE__, function.c_str(), nullptr,
                            "Layer %s holds no values to write", get_type().c_str());
    }
    kit::write_label(stream, get_type());
    const auto width = is_compressed() ? kit::Width::half : kit::Width::single;
    for (const auto& [name, vector] : vectors) kit::write_vector_record(stream, *vector, width);
    kit::write_field(stream, eps);
}

void NormalisationLayer::load_xml(const XmlNode* element) {
    const std::string function = method_of(plain_type_, "load_xml");
    const kit::Where where(normalisation_source, function.c_str());
    const std::string method = plain_type_ + "Layer::load_xml()";
    kit::check_xml_type(element, plain_type_.c_str(), method.c_str(), where);
    auto targets = stored_vectors();
    std::vector<Eigen::VectorXf> read;
    for (const auto& [name, vector] : targets)
        read.push_back(
            load_vector_xml(kit::required_child(element, name, plain_type_.c_str(), where)));
    // A missing eps falls back to 1e-5, while a missing vector is an error.
    const float new_eps = kit::read_scalar_child(element, "eps", 1e-5f);
    for (const Eigen::VectorXf& v : read)
        if (v.size() != read.front().size())
            throw_runtime_error(
                where.file, where.line, where.function, nullptr,
                "The number of dimensions of the weight and bias vectors for layer %s is incorrect",
                get_type().c_str());
    for (std::size_t k = 0; k < targets.size(); ++k) *targets[k].second = std::move(read[k]);
    eps = new_eps;
}

void NormalisationLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    // Tested before the element is appended, so that a failure adds nothing to parent.
    if (weight.size() == 0) {
        const std::string function = method_of(plain_type_, "dump_xml");
        throw_runtime_error(normalisation_source, __LINE__, function.c_str(), nullptr,
                            "Layer %s holds no values to write", get_type().c_str());
    }
    XmlNode* element = kit::append_layer_element(parent, document, plain_type_, get_name());
    for (const auto& [name, vector] : stored_vectors())
        dump_vector_xml(kit::append_child(element, document, name), *vector, document);
    kit::append_scalar_child(element, document, "eps", eps);
}

// Returns the reference that single_input gives, without a copy, so the batch in inputs must
// outlive its use. Errors name forward, the method on whose behalf this runs.
const Minibatch& NormalisationLayer::checked_input(const MinibatchList& inputs) const {
    const std::string function = method_of(plain_type_, "forward");
    const kit::Where where(normalisation_source, function.c_str());
    const Minibatch& input = kit::single_input(inputs, get_type(), where);
    if (input.content.rows() != weight.size() && input.content.rows() != bias.size())
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Dimension mismatch in layer %s", get_type().c_str());
    return input;
}

}  // namespace vimora::impl_host
