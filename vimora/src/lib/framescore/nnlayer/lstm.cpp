/*
 * Implements an LSTM layer whose weights are shared views over heap memory or a shared-memory
 * segment. Loaders read a record or an XML element into locals, check the shapes, place the
 * weights and hand them to commit, which swaps them into the layer. Running goes through
 * cell::forward with the caller's stream state, and gate_preactivation gives the sum of both
 * weighted inputs and the bias for one frame. The half-width variant changes the stored record,
 * the quantized one multiplies with quantized matrices, and the shared-memory one changes where
 * the weights live.
 */
#include "vimora/framescore/nnlayer/lstm.h"

#include <typeinfo>

#include "layer_kit.h"
#include "lstm_cell.h"
#include "sm_kit.h"
#include "vimora/io/quantized.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* lstm_source = "vimora/src/lib/framescore/nnlayer/lstm";
constexpr const char* lstm_header = "vimora/include/vimora/framescore/nnlayer/lstm";

// The three float weights as read, before they go to the heap or a segment.
struct FloatWeights {
    RowMajorMatrixXf upward_weight;
    Eigen::VectorXf upward_bias;
    RowMajorMatrixXf lateral_weight;

    // For N cells and M input features the shapes are 4N x M, 4N and 4N x N; 3 cells and 40
    // features need 12 x 40, 12 and 12 x 3. M is not tested, since the upward weight itself
    // defines the input width.
    void check(const kit::Where& where) const {
        cell::check_shapes(upward_weight.rows(), upward_bias.size(), lateral_weight.rows(),
                           lateral_weight.cols(), "LSTM", where);
    }
};

// The record after its label: upward weight, bias, lateral weight.
FloatWeights read_record(std::istream& stream, kit::Width width, const kit::Where& where) {
    FloatWeights w;
    w.upward_weight = kit::read_matrix_record(stream, width);
    w.upward_bias = kit::read_vector_record(stream, width);
    w.lateral_weight = kit::read_matrix_record(stream, width);
    // Checked before the weights leave this function, as in read_element, because commit takes
    // what it gets without a test.
    w.check(where);
    return w;
}

// The "LSTM" element's three children, in any order.
FloatWeights read_element(const XmlNode* element, const kit::Where& where) {
    kit::check_xml_type(element, "LSTM", "LSTMLayer::load_xml()", where);
    FloatWeights w;
    w.upward_weight =
        load_row_major_matrix_xml(kit::required_child(element, "upward_weight", "LSTM", where));
    w.upward_bias = load_vector_xml(kit::required_child(element, "upward_bias", "LSTM", where));
    w.lateral_weight =
        load_row_major_matrix_xml(kit::required_child(element, "lateral_weight", "LSTM", where));
    w.check(where);
    return w;
}

// Must keep the order in which read_record reads: the record carries no field names, so a swapped
// pair would be read into the wrong weight.
void write_record(std::ostream& stream, const LSTMLayer& layer, kit::Width width) {
    kit::write_matrix_record(stream, layer.upward_weight->map(), width);
    kit::write_vector_record(stream, layer.upward_bias->map(), width);
    kit::write_matrix_record(stream, layer.lateral_weight->map(), width);
}

// Gives a layer without weights a view to point at instead of null, because cells() and the dump
// methods dereference upward_bias without a test.
std::shared_ptr<const VectorView> empty_bias_view() { return std::make_shared<const VectorView>(); }

}  // namespace

// ---- State and reversed run ----------------------------------------------------------------------

std::shared_ptr<NNLayerState> LSTMLayerState::clone() const {
    // The copy must stay independent of the original: LCBLSTMLayer::forward runs its blocks on
    // clones and drops them if a block throws.
    return std::make_shared<LSTMLayerState>(hidden, cell);
}

// Runs a layer from the last frame to the first and turns the output back, so that output column t
// still belongs to input frame t. Frames 1 2 3 are fed as 3 2 1, and outputs r3 r2 r1 are returned
// as r1 r2 r3. The state ends up after frame 1, the earliest one, so it is no starting point for
// frames that come later.
std::shared_ptr<Minibatch> forward_reversed(const NNLayer& layer, const MinibatchList& inputs,
                                            std::shared_ptr<NNLayerState> state) {
    if (inputs.empty() || !inputs.front())
        throw_runtime_error(lstm_source, __LINE__, "vimora::impl_host::forward_reversed", nullptr,
                            "No data is being provided to layer %s", layer.get_type().c_str());
    const Eigen::MatrixXf reversed = inputs.front()->content.rowwise().reverse();
    const auto result =
        layer.forward(MinibatchList{std::make_shared<Minibatch>(reversed)}, std::move(state));
    // A layer may answer with null, as the overloads without a state do here; that is passed on,
    // not dereferenced.
    if (!result) return result;
    return std::make_shared<Minibatch>(Eigen::MatrixXf(result->content.rowwise().reverse()));
}

namespace cell {

// Turns the caller's state into the LSTM type and checks that it fits the layer. The reference
// points into the object that the caller's pointer owns, so changes made through it are changes to
// the stream. A state of another class makes the cast throw std::bad_cast.
LSTMLayerState& stream_state(const std::shared_ptr<NNLayerState>& state, Eigen::Index cells,
                             const std::string& type, const kit::Where& where) {
    if (!state)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s needs its stream state", type.c_str());
    auto& lstm = dynamic_cast<LSTMLayerState&>(*state);
    // Catches a state made by a layer of another size. The later arithmetic works on raw pointers,
    // where a vector that is too short would be read past its end.
    if (lstm.hidden.size() != cells || lstm.cell.size() != cells)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s got a state of %lld and %lld values for %lld cells",
                            type.c_str(), static_cast<long long>(lstm.hidden.size()),
                            static_cast<long long>(lstm.cell.size()),
                            static_cast<long long>(cells));
    return lstm;
}

void check_input_width(const Minibatch& input, Eigen::Index width, const std::string& type,
                       const kit::Where& where) {
    // A frame is a column, so the row count is the feature count. gate_preactivation maps its x
    // pointer to the full weight width without a test of its own, so a narrower input has to be
    // stopped before it gets there.
    if (input.content.rows() != width)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Dimension mismatch in layer %s", type.c_str());
}

void check_shapes(Eigen::Index upward_rows, Eigen::Index bias, Eigen::Index lateral_rows,
                  Eigen::Index lateral_cols, const char* type, const kit::Where& where,
                  const char* lateral_name) {
    // The lateral weight fixes the cell count: its N columns take the previous hidden values and
    // its rows are four groups of N. 12 x 3 passes as 3 cells, while 12 x 4 fails because 16 rows
    // would be needed. The type and lateral_name arguments serve the message alone.
    if (lateral_rows != 4 * lateral_cols)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "\"<%s>\" is not 4N x N matrix a layer of type \"%s\" ",
                            lateral_name, type);
    // All three results are added row by row, so their row counts must be equal. The test above
    // makes that count a multiple of four, which cells() relies on when it divides.
    if (upward_rows != bias || lateral_rows != bias)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Numbers of rows of upward_weight [%d], upward_bias [%d] and "
                            "lateral_weight [%d] do not match ",
                            static_cast<int>(upward_rows), static_cast<int>(bias),
                            static_cast<int>(lateral_rows));
}

// For layers that keep a second bias for the lateral product. The shared rules run first, so once
// the upward bias is known to fit, comparing the two biases is enough.
void check_shapes(Eigen::Index upward_rows, Eigen::Index bias, Eigen::Index lateral_rows,
                  Eigen::Index lateral_cols, Eigen::Index lateral_bias, const char* type,
                  const kit::Where& where, const char* lateral_name) {
    check_shapes(upward_rows, bias, lateral_rows, lateral_cols, type, where, lateral_name);
    if (lateral_bias != bias)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Size of upward_bias [%d] and lateral_bias [%d] do not match ",
                            static_cast<int>(bias), static_cast<int>(lateral_bias));
}

// h must hold lateral.size_minor values and x upward.size_minor. Both products use
// scratch.quantized as working space, so they have to run one after the other; their results go to
// separate vectors and remain available to the caller.
void quantized_products(const QuantizedMatrix& upward, const QuantizedMatrix& lateral,
                        const float* h, const float* x, LSTMScratch& scratch) {
    quantized_product_vector(lateral, h, lateral.size_minor, scratch.lateral.data(),
                             scratch.quantized);
    quantized_product_vector(upward, x, upward.size_minor, scratch.upward.data(),
                             scratch.quantized);
}

}  // namespace cell

// ---- LSTMLayer -----------------------------------------------------------------------------------

LSTMLayer::LSTMLayer(std::string name)
    : NNLayer(std::move(name), "LSTM"),
      upward_weight(empty_matrix_view()),
      upward_bias(empty_bias_view()),
      lateral_weight(empty_matrix_view()) {}

LSTMLayer::LSTMLayer(std::string name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                     const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                     const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight)
    : LSTMLayer(std::move(name)) {
    // The weights are copied, so the arguments need not outlive the call. No shape check is made
    // on this path: the caller has to pass matching matrices, as read_record and read_element do
    // for the loaders.
    WeightStore store;
    Weights w;
    w.upward_weight = store.copy_matrix(upward_weight);
    w.upward_bias = store.copy_vector(upward_bias);
    w.lateral_weight = store.copy_matrix(lateral_weight);
    w.storage = std::move(store.storage);
    commit(std::move(w));
}

LSTMLayer::LSTMLayer(std::string name, const XmlNode* element) : LSTMLayer(std::move(name)) {
    load_xml(element);
}

LSTMLayer::~LSTMLayer() = default;

// Replaces the views and the storage behind them in one go. It does nothing but move, so reading,
// checking and copying belong before it, where a failure still leaves the old weights in use. The
// old storage is released last, after the views that referred to it have been replaced.
void LSTMLayer::commit(Weights weights) {
    upward_weight = std::move(weights.upward_weight);
    upward_bias = std::move(weights.upward_bias);
    lateral_weight = std::move(weights.lateral_weight);
    weight_storage = std::move(weights.storage);
}

namespace {
LSTMLayer::Weights on_heap(const FloatWeights& f) {
    WeightStore store;
    LSTMLayer::Weights w;
    w.upward_weight = store.copy_matrix(f.upward_weight);
    w.upward_bias = store.copy_vector(f.upward_bias);
    w.lateral_weight = store.copy_matrix(f.lateral_weight);
    // Taken after the last copy, so that it covers all three weights, and kept beside the views
    // because they need that memory for as long as the layer uses them.
    w.storage = std::move(store.storage);
    return w;
}
}  // namespace

// The bias has four values per cell, so a size of 12 means 3 cells. The bias is used because it is
// present in every loaded form, while a layer filled by QuantizedLSTMLayer::commit_loaded has
// empty float matrices.
Eigen::Index LSTMLayer::cells() const { return upward_bias->size / 4; }

std::shared_ptr<NNLayerState> LSTMLayer::create_state() const {
    const Eigen::Index n = cells();
    // Zeros mark the start of a stream. Both vectors get exactly cells() values, the size that
    // cell::stream_state insists on.
    return std::make_shared<LSTMLayerState>(Eigen::VectorXf::Zero(n), Eigen::VectorXf::Zero(n));
}

void LSTMLayer::load_binary(std::istream& stream) {
    const kit::Where where(lstm_source, "vimora::impl_host::LSTMLayer::load_binary");
    kit::read_label(stream, "LSTM", "LSTM Layer", where);
    // commit runs last in this chain, so a short record or a shape mismatch throws before the
    // layer has changed.
    commit(on_heap(read_record(stream, kit::Width::single, where)));
}

void LSTMLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "LSTM");
    write_record(stream, *this, kit::Width::single);
}

void LSTMLayer::load_xml(const XmlNode* element) {
    commit(on_heap(read_element(element, kit::Where(lstm_source, "vimora::impl_host::LSTMLayer::load_xml"))));
}

void LSTMLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "LSTM", get_name());
    dump_matrix_xml(kit::append_child(element, document, "upward_weight"), upward_weight->map(),
                    document);
    dump_vector_xml(kit::append_child(element, document, "upward_bias"), upward_bias->map(),
                    document);
    dump_matrix_xml(kit::append_child(element, document, "lateral_weight"),
                    lateral_weight->map(), document);
}

std::shared_ptr<Minibatch> LSTMLayer::forward(const MinibatchList& inputs,
                                              std::shared_ptr<NNLayerState> state) const {
    // The input width comes from the weight's columns and is passed in, because QuantizedLSTMLayer
    // has to take it from its quantized matrix instead.
    return cell::forward(*this, inputs, state, upward_weight->cols, cells(),
                         kit::Where(lstm_source, "vimora::impl_host::LSTMLayer::forward"));
}

// There is no state to run on, so the result is null and not an empty minibatch.
std::shared_ptr<Minibatch> LSTMLayer::forward(const MinibatchList&) const { return nullptr; }

// This layer has one bias for the whole sum and none for the lateral product alone, so asking for
// it is an error.
Eigen::VectorXf LSTMLayer::get_lateral_bias() const {
    throw_runtime_error(lstm_header, __LINE__, "vimora::impl_host::LSTMLayer::get_lateral_bias", nullptr,
                        "lateral_bias is not implemented");
}

std::shared_ptr<Minibatch> LSTMLayer::forward_reverse(const MinibatchList& inputs,
                                                      std::shared_ptr<NNLayerState> state) const {
    // The layer is passed as an NNLayer and run through that interface, so a derived class gets
    // its own forward in reversed order too.
    return forward_reversed(*this, inputs, std::move(state));
}

// Computes z = lateral_weight * h + upward_weight * x + upward_bias for one frame. h needs cells()
// values, x the input width and z 4 * cells(). Both scratch vectors must already hold that many
// values as z, because they are mapped here and not resized.
void LSTMLayer::gate_preactivation(const float* h, const float* x, float* z,
                                   LSTMScratch& scratch) const {
    const Eigen::Index rows = upward_bias->size;
    Eigen::Map<Eigen::VectorXf> lateral(scratch.lateral.data(), rows);
    Eigen::Map<Eigen::VectorXf> upward(scratch.upward.data(), rows);
    // noalias writes the product straight into the scratch memory without a temporary, which is
    // right only while that memory does not overlap h or x.
    lateral.noalias() = lateral_weight->map() * ConstVectorMap(h, lateral_weight->cols);
    upward.noalias() = upward_weight->map() * ConstVectorMap(x, upward_weight->cols);
    Eigen::Map<Eigen::VectorXf>(z, rows) = lateral + upward + upward_bias->map();
}

// Convenience form for a single frame: it sizes its own scratch and then calls the pointer form.
// It allocates on every call, so code that runs many frames should use the pointer form with one
// scratch. The lengths of h and x are not tested.
Eigen::VectorXf LSTMLayer::gate_preactivation(const Eigen::VectorXf& h,
                                              const Eigen::VectorXf& x) const {
    LSTMScratch scratch;
    scratch.lateral.resize(upward_bias->size);
    scratch.upward.resize(upward_bias->size);
    Eigen::VectorXf z(upward_bias->size);
    gate_preactivation(h.data(), x.data(), z.data(), scratch);
    return z;
}

void LSTMLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("LSTM", kit::loading_factory<LSTMLayer>());
}

void LSTMLayer::regist_compressed_builder() {
    kit::regist_compressed<LSTMLayer, CompressedLSTMLayer>("LSTM", "CompressedLSTM");
}

void LSTMLayer::regist_quantized_builder() {
    kit::regist_quantized<QuantizedLSTMLayer>("LSTM", "QuantizedLSTM");
}

// ---- CompressedLSTMLayer -------------------------------------------------------------------------

CompressedLSTMLayer::CompressedLSTMLayer(std::string name) : LSTMLayer(std::move(name)) {
    set_type("CompressedLSTM");
}

CompressedLSTMLayer::CompressedLSTMLayer(const LSTMLayer& layer) : LSTMLayer(layer) {
    // The copied base part brings the type of its source with it, so the type is set again.
    set_type("CompressedLSTM");
}

void CompressedLSTMLayer::load_binary(std::istream& stream) {
    const kit::Where where(lstm_source, "vimora::impl_host::CompressedLSTMLayer::load_binary");
    kit::read_label(stream, "CompressedLSTM", "CompressedLSTM Layer", where);
    // The layout is that of LSTMLayer::load_binary with half-width values. They go into the same
    // float weights, so running the layer needs no separate code.
    commit(on_heap(read_record(stream, kit::Width::half, where)));
}

void CompressedLSTMLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "CompressedLSTM");
    write_record(stream, *this, kit::Width::half);
}

// ---- QuantizedLSTMLayer --------------------------------------------------------------------------

QuantizedLSTMLayer::QuantizedLSTMLayer(std::string name) : LSTMLayer(std::move(name)) {
    set_type("QuantizedLSTM");
}

QuantizedLSTMLayer::QuantizedLSTMLayer(std::string name,
                                       const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                                       const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                                       const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight)
    : LSTMLayer(std::move(name), upward_weight, upward_bias, lateral_weight) {
    set_type("QuantizedLSTM");
    quantize();
}

QuantizedLSTMLayer::QuantizedLSTMLayer(std::string name, const XmlNode* element)
    : QuantizedLSTMLayer(std::move(name)) {
    // Loading happens here and not in the LSTMLayer constructor that takes an element: a virtual
    // call inside a base constructor stays with the base, which would fill the float weights and
    // leave the quantized ones empty.
    load_xml(element);
}

QuantizedLSTMLayer::~QuantizedLSTMLayer() = default;

// The braces follow the member order of Weights, where the lateral weight comes second and the
// bias third, unlike the record order. The layer's own views are passed in and committed again, so
// only the quantized matrices change.
void QuantizedLSTMLayer::quantize() { commit_quantized(Weights{upward_weight, lateral_weight, upward_bias, weight_storage}); }

// Quantizes into locals first, because the weights are moved away by commit and because a failure
// then leaves the layer with its old float and quantized matrices, which must belong together. The
// float weights are kept as well, so the inherited fields stay usable.
void QuantizedLSTMLayer::commit_quantized(Weights weights) {
    QuantizedMatrix upward, lateral;
    quantize_matrix(upward, weights.upward_weight->map(), 'l');
    quantize_matrix(lateral, weights.lateral_weight->map(), 'l');
    commit(std::move(weights));
    upward_qweight = std::move(upward);
    lateral_qweight = std::move(lateral);
}

void QuantizedLSTMLayer::load_binary(std::istream& stream) {
    const kit::Where where(lstm_source, "vimora::impl_host::QuantizedLSTMLayer::load_binary");
    // Expects the plain "LSTM" label: this path reads a float record and quantizes it while
    // loading. Records that are already quantized go through load_binary2.
    kit::read_label(stream, "LSTM", "LSTM Layer", where);
    commit_quantized(on_heap(read_record(stream, kit::Width::single, where)));
}

void QuantizedLSTMLayer::load_xml(const XmlNode* element) {
    commit_quantized(on_heap(
        read_element(element, kit::Where(lstm_source, "vimora::impl_host::QuantizedLSTMLayer::load_xml"))));
}

void QuantizedLSTMLayer::check_quantized(const QuantizedMatrix& upward,
                                         const QuantizedMatrix& lateral, Eigen::Index bias,
                                         const char* function) const {
    // size_major takes the place of the rows and size_minor that of the columns, so quantized
    // matrices follow the same 4N x N rule as float ones.
    cell::check_shapes(upward.size_major, bias, lateral.size_major, lateral.size_minor,
                       "QuantizedLSTM", kit::Where(lstm_source, function));
}

// Installs weights that exist only in quantized form. The float matrices become empty views, so
// code for this class must take widths from the quantized matrices; the bias stays in float and
// still gives the cell count.
void QuantizedLSTMLayer::commit_loaded(const Eigen::VectorXf& bias, QuantizedMatrix upward,
                                       QuantizedMatrix lateral) {
    WeightStore store;
    // The storage is left empty in the braces and filled on the next line, since the bias copy has
    // to be in the store before its storage is moved out.
    Weights w{empty_matrix_view(), empty_matrix_view(), store.copy_vector(bias), {}};
    w.storage = std::move(store.storage);
    commit(std::move(w));
    upward_qweight = std::move(upward);
    lateral_qweight = std::move(lateral);
}

void QuantizedLSTMLayer::load_binary2(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::QuantizedLSTMLayer::load_binary2";
    kit::read_label(stream, "QuantizedLSTM", "QuantizedLSTM Layer", kit::Where(lstm_source, function));
    // Read into locals in the order dump_binary writes them: upward matrix, bias, lateral matrix.
    // The layer changes only after all three have arrived and their shapes agree.
    QuantizedMatrix upward, lateral;
    load_quantized_matrix_bin(stream, upward);
    const Eigen::VectorXf bias = kit::read_vector_record(stream, kit::Width::single);
    load_quantized_matrix_bin(stream, lateral);
    check_quantized(upward, lateral, bias.size(), function);
    commit_loaded(bias, std::move(upward), std::move(lateral));
}

void QuantizedLSTMLayer::load_xml2(const XmlNode* element) {
    constexpr const char* function = "vimora::impl_host::QuantizedLSTMLayer::load_xml2";
    const kit::Where where(lstm_source, function);
    kit::check_xml_type(element, "QuantizedLSTM", "QuantizedLSTMLayer::load_xml2()", where);
    QuantizedMatrix upward, lateral;
    load_quantized_matrix_xml(kit::required_child(element, "upward_qweight", "QuantizedLSTM", where),
                              upward);
    const Eigen::VectorXf bias =
        load_vector_xml(kit::required_child(element, "upward_bias", "QuantizedLSTM", where));
    load_quantized_matrix_xml(
        kit::required_child(element, "lateral_qweight", "QuantizedLSTM", where), lateral);
    check_quantized(upward, lateral, bias.size(), function);
    commit_loaded(bias, std::move(upward), std::move(lateral));
}

void QuantizedLSTMLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "QuantizedLSTM");
    // Writes the quantized matrices and not the float views, so the dump works whether the layer
    // was quantized while loading or read by load_binary2.
    dump_quantized_matrix_bin(stream, upward_qweight);
    kit::write_vector_record(stream, upward_bias->map(), kit::Width::single);
    dump_quantized_matrix_bin(stream, lateral_qweight);
}

void QuantizedLSTMLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "QuantizedLSTM", get_name());
    dump_quantized_matrix_xml(kit::append_child(element, document, "upward_qweight"),
                              upward_qweight, &document);
    dump_vector_xml(kit::append_child(element, document, "upward_bias"), upward_bias->map(),
                    document);
    dump_quantized_matrix_xml(kit::append_child(element, document, "lateral_qweight"),
                              lateral_qweight, &document);
}

std::shared_ptr<Minibatch> QuantizedLSTMLayer::forward(const MinibatchList& inputs,
                                                       std::shared_ptr<NNLayerState> state) const {
    // The quantized weights decide the input width, whichever form the layer was loaded from.
    return cell::forward(*this, inputs, state, upward_qweight.size_minor, cells(),
                         kit::Where(lstm_source, "vimora::impl_host::QuantizedLSTMLayer::forward"));
}

void QuantizedLSTMLayer::gate_preactivation(const float* h, const float* x, float* z,
                                            LSTMScratch& scratch) const {
    const Eigen::Index rows = upward_bias->size;
    cell::quantized_products(upward_qweight, lateral_qweight, h, x, scratch);
    // Only the matrix products are quantized; the bias is added in float. head(rows) limits the
    // sum to the 4 * cells() values of this layer, so the scratch vectors may be longer than that.
    Eigen::Map<Eigen::VectorXf>(z, rows) =
        upward_bias->map() + (scratch.lateral.head(rows) + scratch.upward.head(rows));
}

// ---- SMLSTMLayer ---------------------------------------------------------------------------------

namespace {
constexpr const char* lstm_sm_owner = "SMLSTMLayer";
}

// The name is copied to the base and not moved, because the child manager is then made from the
// same name.
SMLSTMLayer::SMLSTMLayer(std::string name, const SMManager& manager)
    : LSTMLayer(name), manager_(std::make_unique<SMManager>(manager.child(name))) {}

SMLSTMLayer::SMLSTMLayer(std::string name, const SMManager& manager,
                         const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                         const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                         const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight)
    : SMLSTMLayer(std::move(name), manager) {
    put_committed(upward_weight, upward_bias, lateral_weight);
}

SMLSTMLayer::~SMLSTMLayer() = default;

// Puts the three weights in a build of its own and commits it once all of them are in. put leaves
// that commit to its caller, so it can also take part in a larger build.
void SMLSTMLayer::put_committed(const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                                const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                                const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight) {
    kit::SMBuild build(*manager_);
    put(build, upward_weight, upward_bias, lateral_weight);
    build.commit();
}

void SMLSTMLayer::put(kit::SMBuild& build, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                      const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                      const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight) {
    // put_matrix and put_vector return views of the stored data. The layer is pointed at those
    // views and not at the arguments, so the arguments may be temporaries, such as the
    // FloatWeights of the loaders below.
    const MatrixView up = build.put_matrix("upward_weight", upward_weight);
    const VectorView bias = build.put_vector("upward_bias", upward_bias);
    const MatrixView lat = build.put_matrix("lateral_weight", lateral_weight);
    WeightStore store;
    Weights w;
    w.upward_weight = store.in_segment(up.data, up.rows, up.cols);
    w.upward_bias = store.in_segment(bias.data, bias.size);
    w.lateral_weight = store.in_segment(lat.data, lat.rows, lat.cols);
    w.storage = std::move(store.storage);
    commit(std::move(w));
}

void SMLSTMLayer::load_binary(std::istream& stream) {
    const kit::Where where(lstm_source, "vimora::impl_host::SMLSTMLayer::load_binary");
    kit::read_label(stream, "LSTM", "LSTM Layer", where);
    // The record is first read and checked in ordinary memory, so a bad one throws before a build
    // on the segment is started.
    const FloatWeights w = read_record(stream, kit::Width::single, where);
    put_committed(w.upward_weight, w.upward_bias, w.lateral_weight);
}

void SMLSTMLayer::load_xml(const XmlNode* element) {
    const FloatWeights w =
        read_element(element, kit::Where(lstm_source, "vimora::impl_host::SMLSTMLayer::load_xml"));
    put_committed(w.upward_weight, w.upward_bias, w.lateral_weight);
}

void SMLSTMLayer::load_shared_memory() {
    const kit::Where where(lstm_source, "vimora::impl_host::SMLSTMLayer::load_shared_memory");
    // The names must match those used in put. Nothing is read from a stream here: the layer takes
    // the dimensions and data pointers that it finds in the segment.
    const MatrixView up = kit::find_matrix(*manager_, "upward_weight", lstm_sm_owner, where);
    const VectorView bias = kit::find_vector(*manager_, "upward_bias", lstm_sm_owner, where);
    const MatrixView lat = kit::find_matrix(*manager_, "lateral_weight", lstm_sm_owner, where);
    // These arrays have not passed through read_record or read_element, so the shape check is
    // repeated before the layer relies on them.
    cell::check_shapes(up.rows, bias.size, lat.rows, lat.cols, "LSTM", where);
    WeightStore store;
    Weights w;
    w.upward_weight = store.in_segment(up.data, up.rows, up.cols);
    w.upward_bias = store.in_segment(bias.data, bias.size);
    w.lateral_weight = store.in_segment(lat.data, lat.rows, lat.cols);
    w.storage = std::move(store.storage);
    commit(std::move(w));
}

}  // namespace vimora::impl_host
