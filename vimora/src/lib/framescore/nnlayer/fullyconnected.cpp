/*
 * Computes weight times input plus bias for each input column. The readers return weight and bias
 * together after checking that their lengths agree, take installs them, and affine does the work
 * of both forward functions: it fills the result with the bias and lets add_product add the matrix
 * product. The compressed variant stores half-width values, and the shared-memory variant places
 * both parts in a segment that a layer of the same name can find. The quantized variant multiplies
 * with qweight instead of the float matrix, and is filled either by quantizing float weights or
 * from an already quantized record.
 */
#include "vimora/framescore/nnlayer/fullyconnected.h"

#include "../../math/blas_product.h"
#include "layer_kit.h"
#include "sm_kit.h"
#include "vimora/base/vorn_time.h"
#include "vimora/io/quantized.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* fullyconnected_source = "vimora/src/lib/framescore/nnlayer/fullyconnected";
constexpr const char* fullyconnected_header = "vimora/include/vimora/framescore/nnlayer/fullyconnected";
constexpr const char* fullyconnected_sm_owner = "SMFullyConnectedLayer";

// One bias value belongs to each weight row, that is, to each output. This check guards every way
// in which a weight or a bias enters the layer here.
void check_bias(Eigen::Index rows, Eigen::Index bias, const kit::Where& where) {
    if (bias != rows) kit::bias_size_mismatch(rows, bias, where);
}

}  // namespace

// ---- FullyConnectedLayer -------------------------------------------------------------------------

FullyConnectedLayer::FullyConnectedLayer(std::string name)
    : FullyConnectedLayer(std::move(name), "FullyConnected") {}

// The delegated constructor has finished by the time load_xml runs, so if loading throws, the
// destructor still runs and releases the members.
FullyConnectedLayer::FullyConnectedLayer(std::string name, const XmlNode* element)
    : FullyConnectedLayer(std::move(name)) {
    load_xml(element);
}

FullyConnectedLayer::FullyConnectedLayer(std::string name, std::string type)
    : BiasLayer(std::move(name), std::move(type)) {}

FullyConnectedLayer::~FullyConnectedLayer() = default;

// Reads label, weight and bias in the order write_record writes them. The caller's label also
// gives the expected text, for example "FullyConnected" and "FullyConnected Layer".
FullyConnectedLayer::Loaded FullyConnectedLayer::read_record(std::istream& stream, bool half,
                                                            const std::string& label,
                                                            const char* function) {
    const kit::Where where(fullyconnected_source, function);
    kit::read_label(stream, label, label + " Layer", where);
    const auto width = half ? kit::Width::half : kit::Width::single;
    Loaded loaded;
    loaded.weight = kit::read_matrix_record(stream, width);
    // The bias is stored as a matrix record too, so it has to be turned into a vector before its
    // length can be compared with the weight rows.
    loaded.bias = kit::column_or_first_row(kit::read_matrix_record(stream, width));
    // Checked before anything is returned, so a record whose parts disagree never reaches take and
    // the layer keeps its present values.
    check_bias(loaded.weight.rows(), loaded.bias.size(), where);
    return loaded;
}

// The XML counterpart of read_record, with the same length check, so take can rely on matching
// parts from either source.
FullyConnectedLayer::Loaded FullyConnectedLayer::read_element(const XmlNode* element,
                                                             const char* function) {
    const kit::Where where(fullyconnected_source, function);
    kit::check_xml_type(element, "FullyConnected", "FullyConnectedLayer::load_xml()", where);
    Loaded loaded;
    loaded.weight =
        load_row_major_matrix_xml(kit::required_child(element, "weight", "FullyConnected", where));
    loaded.bias = load_vector_xml(kit::required_child(element, "bias", "FullyConnected", where));
    check_bias(loaded.weight.rows(), loaded.bias.size(), where);
    return loaded;
}

// Both copies are made before the first member changes, so a failed copy leaves the old weight and
// bias usable. One store holds the room of both parts, which is why the views and buffers must be
// replaced as a set.
void FullyConnectedLayer::take(Loaded loaded) {
    WeightStore store;
    auto w = store.copy_matrix(loaded.weight);
    auto b = store.copy_vector(loaded.bias);
    buffers = std::move(store.storage);
    weight = std::move(w);
    bias = std::move(b);
}

void FullyConnectedLayer::load_binary(std::istream& stream) {
    take(read_record(stream, false, "FullyConnected",
                     "vimora::impl_host::FullyConnectedLayer::load_binary"));
}

// The label and the width have to agree with what the matching load_binary passes to read_record.
// Both parts are tested before the label is written, so an unloaded layer leaves the stream
// untouched.
void FullyConnectedLayer::write_record(std::ostream& stream, const char* kind, bool half,
                                       const char* function) const {
    if (!weight || !bias) kit::not_loaded(get_type(), kit::Where(fullyconnected_source, function));
    const auto width = half ? kit::Width::half : kit::Width::single;
    kit::write_label(stream, kind);
    kit::write_matrix_record(stream, weight->map(), width);
    kit::write_vector_record(stream, bias->map(), width);
}

void FullyConnectedLayer::dump_binary(std::ostream& stream) const {
    write_record(stream, "FullyConnected", false, "vimora::impl_host::FullyConnectedLayer::dump_binary");
}

void FullyConnectedLayer::load_xml(const XmlNode* element) {
    take(read_element(element, "vimora::impl_host::FullyConnectedLayer::load_xml"));
}

void FullyConnectedLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    if (!weight || !bias)
        kit::not_loaded(get_type(), kit::Where(fullyconnected_source, "vimora::impl_host::FullyConnectedLayer::dump_xml"));
    // The type is fixed rather than taken from get_type(), because read_element accepts only
    // "FullyConnected".
    XmlNode* element = kit::append_layer_element(parent, document, "FullyConnected", get_name());
    dump_matrix_xml(kit::append_child(element, document, "weight"), weight->map(), document);
    dump_vector_xml(kit::append_child(element, document, "bias"), bias->map(), document);
}

// The value -1 means not loaded and cannot be mistaken for a size, as 0 could be for an empty
// matrix. affine and set_bias test the output size for a negative value.
Eigen::Index FullyConnectedLayer::input_size() const { return weight ? weight->cols : -1; }
Eigen::Index FullyConnectedLayer::output_size() const { return weight ? weight->rows : -1; }

void FullyConnectedLayer::add_product(const Eigen::MatrixXf& x, Eigen::MatrixXf& out) const {
    detail::sgemm_rows_by_columns(weight->data, weight->cols, weight->rows, weight->cols, x.data(),
                                  x.rows(), x.cols(), out.data(), out.rows(), 1.0f);
}

// Works only through input_size, output_size and add_product, so the quantized layer can reuse it
// with its own versions. With weight rows (1, 2) and (3, 4), bias (10, 20) and an input column (1,
// 1), the result starts as (10, 20), the product adds (3, 7), and the column becomes (13, 27).
std::shared_ptr<Minibatch> FullyConnectedLayer::affine(const MinibatchList& inputs,
                                                       const char* function) const {
    const kit::Where where(fullyconnected_source, function);
    const Minibatch& input = kit::single_input(inputs, *this, where);
    const Eigen::Index rows = output_size();
    // Must come before the length check, which reads the bias and would otherwise compare it with
    // -1 rows.
    if (!bias || rows < 0) kit::not_loaded(get_type(), where);
    // A bias replaced past the length check (through the base class) cannot reach the product.
    check_bias(rows, bias->size, where);
    const Eigen::MatrixXf& x = input.content;
    // The product is handed raw pointers and sizes, so an input of the wrong height has to be
    // stopped here.
    if (x.rows() != input_size()) kit::dimension_mismatch(get_type(), where);
    Eigen::MatrixXf result(rows, x.cols());
    // Writes every element of the freshly made, uninitialized result, which add_product needs
    // because it adds to the values it finds.
    result.colwise() = bias->map();
    add_product(x, result);
    return std::make_shared<Minibatch>(std::move(result));
}

std::shared_ptr<Minibatch> FullyConnectedLayer::forward(const MinibatchList& inputs) const {
    const VornTimeGuard timed("vimora::FullyConnectedLayer::forward");
    return affine(inputs, "vimora::impl_host::FullyConnectedLayer::forward");
}

// Refuses a bias of the wrong length before the base class stores it, so a failed call leaves the
// old bias. Without a loaded weight there is no length to compare with, and the call is refused as
// well.
void FullyConnectedLayer::set_bias(const Eigen::VectorXf& values) {
    const kit::Where where(fullyconnected_source, "vimora::impl_host::FullyConnectedLayer::set_bias");
    const Eigen::Index rows = output_size();
    if (rows < 0) kit::not_loaded(get_type(), where);
    check_bias(rows, values.size(), where);
    BiasLayer::set_bias(values);
}

void FullyConnectedLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("FullyConnected", kit::loading_factory<FullyConnectedLayer>());
}

void FullyConnectedLayer::regist_compressed_builder() {
    kit::regist_compressed<FullyConnectedLayer, CompressedFullyConnectedLayer>(
        "FullyConnected", "CompressedFullyConnected");
}

// One class is registered under two names with different readers. "FullyConnected" uses the
// default readers, which take float weights and quantize them while loading.
void FullyConnectedLayer::regist_quantized_builder() {
    Builder<QuantizedNNLayerBuilder>::regist("FullyConnected",
                                             kit::loading_factory<QuantizedFullyConnectedLayer>());
    // This name stands for data that is already quantized, so the factory is given load_xml2 and
    // load_binary2 in place of the default readers. The default ones would reject it, as they
    // expect the type or label "FullyConnected".
    Builder<QuantizedNNLayerBuilder>::regist(
        "QuantizedFullyConnected",
        kit::loading_factory<QuantizedFullyConnectedLayer>(
            [](QuantizedFullyConnectedLayer& layer, const XmlNode* e) { layer.load_xml2(e); },
            [](QuantizedFullyConnectedLayer& layer, std::istream& s) { layer.load_binary2(s); }));
}

// The builder and the finder share the key "FullyConnected" but live in separate registries, one
// for loading a layer and one for finding it in shared memory.
void FullyConnectedLayer::regist_sm_builder() {
    Builder<SMNNLayerBuilder>::regist("FullyConnected", kit::sm_loading_factory<SMFullyConnectedLayer>());
}

void FullyConnectedLayer::regist_sm_finder() {
    Builder<SMNNLayerFinder>::regist("FullyConnected", kit::sm_finding_factory<SMFullyConnectedLayer>());
}

// ---- CompressedFullyConnectedLayer ---------------------------------------------------------------

CompressedFullyConnectedLayer::CompressedFullyConnectedLayer(std::string name)
    : FullyConnectedLayer(std::move(name), "CompressedFullyConnected") {}

CompressedFullyConnectedLayer::CompressedFullyConnectedLayer(const FullyConnectedLayer& loaded)
    : FullyConnectedLayer(loaded) {
    // The copied base part still carries the source's type name, which must be replaced for
    // messages to name this layer correctly.
    set_type("CompressedFullyConnected");
}

void CompressedFullyConnectedLayer::load_binary(std::istream& stream) {
    // Half width matters only in the stream: take receives ordinary float values, and forward is
    // the plain layer's.
    take(read_record(stream, true, "CompressedFullyConnected",
                     "vimora::impl_host::CompressedFullyConnectedLayer::load_binary"));
}

void CompressedFullyConnectedLayer::dump_binary(std::ostream& stream) const {
    write_record(stream, "CompressedFullyConnected", true,
                 "vimora::impl_host::CompressedFullyConnectedLayer::dump_binary");
}

// ---- SMFullyConnectedLayer -----------------------------------------------------------------------

SMFullyConnectedLayer::SMFullyConnectedLayer(std::string name, const SMManager& manager)
    : FullyConnectedLayer(name), manager_(std::make_unique<SMManager>(manager.child(name))) {}

SMFullyConnectedLayer::~SMFullyConnectedLayer() = default;

void SMFullyConnectedLayer::load_binary(std::istream& stream) {
    take(read_record(stream, false, "FullyConnected",
                     "vimora::impl_host::SMFullyConnectedLayer::load_binary"));
}

// Always throws; the weights of this layer come from load_binary or from load_shared_memory.
void SMFullyConnectedLayer::load_xml(const XmlNode*) {
    throw_runtime_error(fullyconnected_header, __LINE__, "vimora::impl_host::SMFullyConnectedLayer::load_xml",
                        nullptr, "NOT IMPLEMENTED");
}

// Weight and bias go into one build with a single commit, and the layer's views change only after
// it. An exception on the way leaves the members as they were.
void SMFullyConnectedLayer::take(Loaded loaded) {
    kit::SMBuild build(*manager_);
    const MatrixView w = build.put_matrix("weight", loaded.weight);
    const VectorView b = build.put_vector("bias", loaded.bias);
    build.commit();
    attach(w, b);
}

// The values already lie in the segment, so views are made from their pointers and sizes. Both
// views are ready before any member is replaced.
void SMFullyConnectedLayer::attach(const MatrixView& w, const VectorView& b) {
    WeightStore store;
    auto wv = store.in_segment(w.data, w.rows, w.cols);
    auto bv = store.in_segment(b.data, b.size);
    buffers = std::move(store.storage);
    weight = std::move(wv);
    bias = std::move(bv);
}

// Finds what take stored, so the names "weight" and "bias" and the layer name behind manager_ must
// be the same on both sides.
void SMFullyConnectedLayer::load_shared_memory() {
    const kit::Where where(fullyconnected_source, "vimora::impl_host::SMFullyConnectedLayer::load_shared_memory");
    const MatrixView w = kit::find_matrix(*manager_, "weight", fullyconnected_sm_owner, where);
    const VectorView b = kit::find_vector(*manager_, "bias", fullyconnected_sm_owner, where);
    // The two parts were looked up separately and did not pass through read_record, so their
    // lengths are compared again before either is used.
    check_bias(w.rows, b.size, where);
    attach(w, b);
}

// ---- QuantizedFullyConnectedLayer ----------------------------------------------------------------

QuantizedFullyConnectedLayer::QuantizedFullyConnectedLayer(std::string name)
    : FullyConnectedLayer(std::move(name), "QuantizedFullyConnected") {}

QuantizedFullyConnectedLayer::QuantizedFullyConnectedLayer(std::string name,
                                                           const XmlNode* element)
    : QuantizedFullyConnectedLayer(std::move(name)) {
    load_xml(element);
}

QuantizedFullyConnectedLayer::~QuantizedFullyConnectedLayer() = default;

// Keeps the float weight and the quantized one side by side. Products use qweight, and the dumps
// write it under the label "QuantizedFullyConnected", so what was loaded as float values is read
// back through load_binary2 or load_xml2.
void QuantizedFullyConnectedLayer::take(Loaded loaded) {
    // Quantized first: a matrix the kernels refuse leaves the layer as it was.
    QuantizedMatrix quantized;
    quantize_matrix(quantized, loaded.weight, 'l');
    // Moves the loaded parts away, so the quantization above could not come after it. qweight is
    // replaced last, once the float parts are in place.
    FullyConnectedLayer::take(std::move(loaded));
    qweight = std::move(quantized);
}

// Installs a matrix for which no float values exist. The bias length is compared with size_major,
// the number of outputs, before any member changes, so a mismatch leaves the layer as it was.
void QuantizedFullyConnectedLayer::take_quantized(QuantizedMatrix quantized,
                                                  const Eigen::VectorXf& values,
                                                  const char* function) {
    check_bias(quantized.size_major, values.size(), kit::Where(fullyconnected_source, function));
    weight = empty_matrix_view();
    // After an earlier take the old bias has its room in these buffers as well, so a new bias must
    // follow right away.
    buffers.clear();
    take_bias(values);
    qweight = std::move(quantized);
}

void QuantizedFullyConnectedLayer::load_binary(std::istream& stream) {
    take(read_record(stream, false, "FullyConnected",
                     "vimora::impl_host::QuantizedFullyConnectedLayer::load_binary"));
}

void QuantizedFullyConnectedLayer::load_xml(const XmlNode* element) {
    take(read_element(element, "vimora::impl_host::QuantizedFullyConnectedLayer::load_xml"));
}

// Reads what dump_binary writes: label, quantized matrix, then a bias in single width, since only
// the weight is quantized. All parts are read into locals, so a broken stream does not disturb the
// current weights.
void QuantizedFullyConnectedLayer::load_binary2(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::QuantizedFullyConnectedLayer::load_binary2";
    kit::read_label(stream, "QuantizedFullyConnected", "QuantizedFullyConnected Layer",
                    kit::Where(fullyconnected_source, function));
    QuantizedMatrix quantized;
    load_quantized_matrix_bin(stream, quantized);
    const Eigen::VectorXf values =
        kit::column_or_first_row(kit::read_matrix_record(stream, kit::Width::single));
    take_quantized(std::move(quantized), values, function);
}

void QuantizedFullyConnectedLayer::load_xml2(const XmlNode* element) {
    constexpr const char* function = "vimora::impl_host::QuantizedFullyConnectedLayer::load_xml2";
    const kit::Where where(fullyconnected_source, function);
    kit::check_xml_type(element, "QuantizedFullyConnected",
                        "QuantizedFullyConnectedLayer::load_xml2()", where);
    // The child is called "qweight", as dump_xml writes it, which keeps it apart from the float
    // "weight" child that load_xml reads.
    const XmlNode* stored = element->first_node("qweight", 0, true);
    // The message names the float weight's element, as the plain layer's does.
    if (stored == nullptr)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "\"<weight>\" not found in a layer of type \"QuantizedFullyConnected\" ");
    QuantizedMatrix quantized;
    load_quantized_matrix_xml(stored, quantized);
    const Eigen::VectorXf values =
        load_vector_xml(kit::required_child(element, "bias", "FullyConnected", where));
    take_quantized(std::move(quantized), values, function);
}

void QuantizedFullyConnectedLayer::dump_binary(std::ostream& stream) const {
    // The bias stands for the whole layer here: qweight is a plain member without a not-loaded
    // state, and both take functions set it together with a bias. The float weight cannot serve as
    // the test, as take_quantized empties it.
    require_bias("vimora::impl_host::QuantizedFullyConnectedLayer::dump_binary");
    kit::write_label(stream, "QuantizedFullyConnected");
    dump_quantized_matrix_bin(stream, qweight);
    kit::write_vector_record(stream, bias->map(), kit::Width::single);
}

void QuantizedFullyConnectedLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    require_bias("vimora::impl_host::QuantizedFullyConnectedLayer::dump_xml");
    XmlNode* element =
        kit::append_layer_element(parent, document, "QuantizedFullyConnected", get_name());
    dump_quantized_matrix_xml(kit::append_child(element, document, "qweight"), qweight, &document);
    dump_vector_xml(kit::append_child(element, document, "bias"), bias->map(), document);
}

// Must not ask the float weight, which is empty after take_quantized. size_minor counts the inputs
// and size_major the outputs, and the presence of a bias shows that qweight has been filled.
Eigen::Index QuantizedFullyConnectedLayer::input_size() const {
    return bias ? qweight.size_minor : -1;
}
Eigen::Index QuantizedFullyConnectedLayer::output_size() const {
    return bias ? qweight.size_major : -1;
}

// quantized_product delivers into a matrix of its own, so adding it to out is a separate step.
// Assigning the product instead would lose the bias that affine has already written there.
void QuantizedFullyConnectedLayer::add_product(const Eigen::MatrixXf& x, Eigen::MatrixXf& out) const {
    Eigen::MatrixXf product;
    quantized_product(qweight, x, product);
    out += product;
}

std::shared_ptr<Minibatch> QuantizedFullyConnectedLayer::forward(const MinibatchList& inputs) const {
    // The function name is passed on so that errors raised in the shared code name this layer's
    // forward.
    return affine(inputs, "vimora::impl_host::QuantizedFullyConnectedLayer::forward");
}

}  // namespace vimora::impl_host
