/*
 * Implements an LSTM layer whose gate values are the sum of two affine maps, one of the input and
 * one of the recurrent vector, each with its own weight and bias. The stepping through frames is
 * left to cell::forward, which receives the layer together with its input width and unit count.
 * Loaders read into local objects and check the shapes before they replace anything, so a failed
 * load keeps the old arrays. The compressed variant differs in its half-width binary records, the
 * quantized one in the matrices it multiplies with. Dumps and their loaders must keep the same
 * field order.
 */
#include "vimora/framescore/nnlayer/ulstm.h"

#include "layer_kit.h"
#include "lstm_cell.h"
#include "vimora/io/quantized.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* ulstm_source = "vimora/src/lib/framescore/nnlayer/ulstm";

// Hands the shapes to the check shared with the quantized layer. The column count of upward_weight
// is not among them, as it sets the input width and has nothing here to agree with.
void check_arrays(const ULSTMLayer& layer, const kit::Where& where) {
    cell::check_shapes(layer.upward_weight.rows(), layer.upward_bias.size(),
                       layer.lateral_weight.rows(), layer.lateral_weight.cols(),
                       layer.lateral_bias.size(), "ULSTM", where);
}

// Takes the four arrays of `from` over.
void take_arrays(ULSTMLayer& to, ULSTMLayer&& from) {
    // Only the arrays move. The name and type of the target stay, which lets a plain temporary
    // fill a quantized layer.
    to.upward_weight = std::move(from.upward_weight);
    to.upward_bias = std::move(from.upward_bias);
    to.lateral_weight = std::move(from.lateral_weight);
    to.lateral_bias = std::move(from.lateral_bias);
}

}  // namespace

// ---- ULSTMLayer ----------------------------------------------------------------------------------

ULSTMLayer::ULSTMLayer(std::string name) : NNLayer(std::move(name), "ULSTM") {}

// The parameters have the names of the members: in each initialiser the outer name is the member
// and the inner one the parameter. No shape check runs here, so the caller must pass arrays that
// fit together.
ULSTMLayer::ULSTMLayer(std::string name, RowMajorMatrixXf upward_weight,
                       Eigen::VectorXf upward_bias, RowMajorMatrixXf lateral_weight,
                       Eigen::VectorXf lateral_bias)
    : NNLayer(std::move(name), "ULSTM"),
      upward_weight(std::move(upward_weight)),
      upward_bias(std::move(upward_bias)),
      lateral_weight(std::move(lateral_weight)),
      lateral_bias(std::move(lateral_bias)) {}

ULSTMLayer::ULSTMLayer(std::string name, const XmlNode* element) : ULSTMLayer(std::move(name)) {
    load_xml(element);
}

ULSTMLayer::~ULSTMLayer() = default;

// Each unit has four rows in the gate arrays, so 2048 bias values make 512 units. Both state
// vectors start at zero with one value per unit.
std::shared_ptr<NNLayerState> ULSTMLayer::create_state() const {
    const Eigen::Index n = upward_bias.size() / 4;
    return std::make_shared<LSTMLayerState>(Eigen::VectorXf::Zero(n), Eigen::VectorXf::Zero(n));
}

// Reads the part after the label, which the caller has already consumed. half picks the width of
// the stored numbers for all four arrays. function is the caller's name, so a shape error points
// to the public method.
void ULSTMLayer::load_record(std::istream& stream, bool half, const char* function) {
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    // A plain layer as a holding place: if a read or the shape check throws, this layer still has
    // its former arrays.
    ULSTMLayer loaded(get_name());
    loaded.upward_weight = kit::read_matrix_record(stream, width);
    loaded.upward_bias = kit::read_vector_record(stream, width);
    loaded.lateral_weight = kit::read_matrix_record(stream, width);
    loaded.lateral_bias = kit::read_vector_record(stream, width);
    check_arrays(loaded, kit::Where(ulstm_source, function));
    take_arrays(*this, std::move(loaded));
}

// Counterpart of load_record: same order, same width, no label.
void ULSTMLayer::dump_record(std::ostream& stream, bool half) const {
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    kit::write_matrix_record(stream, upward_weight, width);
    kit::write_vector_record(stream, upward_bias, width);
    kit::write_matrix_record(stream, lateral_weight, width);
    kit::write_vector_record(stream, lateral_bias, width);
}

void ULSTMLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::ULSTMLayer::load_binary";
    kit::read_label(stream, "ULSTM", "ULSTM Layer", kit::Where(ulstm_source, function));
    // false selects single width. The compressed layer runs the same routine with true after its
    // own label.
    load_record(stream, false, function);
}

void ULSTMLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "ULSTM");
    dump_record(stream, false);
}

// The same steps as load_record, with the arrays found by child name instead of by position. A
// missing child or a wrong shape is met before this layer changes.
void ULSTMLayer::load_xml(const XmlNode* element) {
    const kit::Where where(ulstm_source, "vimora::impl_host::ULSTMLayer::load_xml");
    kit::check_xml_type(element, "ULSTM", "ULSTMLayer::load_xml()", where);
    ULSTMLayer loaded(get_name());
    loaded.upward_weight =
        load_row_major_matrix_xml(kit::required_child(element, "upward_weight", "ULSTM", where));
    loaded.upward_bias = load_vector_xml(kit::required_child(element, "upward_bias", "ULSTM", where));
    loaded.lateral_weight =
        load_row_major_matrix_xml(kit::required_child(element, "lateral_weight", "ULSTM", where));
    loaded.lateral_bias =
        load_vector_xml(kit::required_child(element, "lateral_bias", "ULSTM", where));
    check_arrays(loaded, where);
    take_arrays(*this, std::move(loaded));
}

void ULSTMLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "ULSTM", get_name());
    dump_matrix_xml(kit::append_child(element, document, "upward_weight"), upward_weight, document);
    dump_vector_xml(kit::append_child(element, document, "upward_bias"), upward_bias, document);
    dump_matrix_xml(kit::append_child(element, document, "lateral_weight"), lateral_weight,
                    document);
    dump_vector_xml(kit::append_child(element, document, "lateral_bias"), lateral_bias, document);
}

// The input width comes from the columns of upward_weight and the unit count from the bias, a
// quarter of its length as in create_state.
std::shared_ptr<Minibatch> ULSTMLayer::forward(const MinibatchList& inputs,
                                               std::shared_ptr<NNLayerState> state) const {
    return cell::forward(*this, inputs, state, upward_weight.cols(), upward_bias.size() / 4,
                         kit::Where(ulstm_source, "vimora::impl_host::ULSTMLayer::forward"));
}

// The layer cannot run without a state, so this overload computes nothing. It returns a null
// pointer and does not throw; callers must use the overload with a state.
std::shared_ptr<Minibatch> ULSTMLayer::forward(const MinibatchList&) const { return nullptr; }

std::shared_ptr<Minibatch> ULSTMLayer::forward_reverse(const MinibatchList& inputs,
                                                       std::shared_ptr<NNLayerState> state) const {
    return forward_reversed(*this, inputs, std::move(state));
}

// Writes lateral_bias.size() values to z, four per unit. The pointers carry no sizes: h must hold
// as many values as lateral_weight has columns, x as many as upward_weight has. Both scratch
// vectors must already have at least that many rows as z, since the maps do not resize them.
void ULSTMLayer::gate_preactivation(const float* h, const float* x, float* z,
                                    LSTMScratch& scratch) const {
    const Eigen::Index rows = lateral_bias.size();
    Eigen::Map<Eigen::VectorXf> lateral(scratch.lateral.data(), rows);
    Eigen::Map<Eigen::VectorXf> upward(scratch.upward.data(), rows);
    // noalias writes the product straight into the scratch memory without a temporary, which is
    // right only as long as h and x do not overlap it.
    lateral.noalias() = lateral_weight * ConstVectorMap(h, lateral_weight.cols());
    upward.noalias() = upward_weight * ConstVectorMap(x, upward_weight.cols());
    Eigen::Map<Eigen::VectorXf>(z, rows) = lateral + upward + upward_bias + lateral_bias;
}

// Convenience form that allocates its scratch and result on each call. The pointer form lets a
// caller reuse one scratch over many frames.
Eigen::VectorXf ULSTMLayer::gate_preactivation(const Eigen::VectorXf& h,
                                               const Eigen::VectorXf& x) const {
    LSTMScratch scratch;
    scratch.lateral.resize(lateral_bias.size());
    scratch.upward.resize(lateral_bias.size());
    Eigen::VectorXf z(lateral_bias.size());
    gate_preactivation(h.data(), x.data(), z.data(), scratch);
    return z;
}

void ULSTMLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("ULSTM", kit::loading_factory<ULSTMLayer>());
}

void ULSTMLayer::regist_compressed_builder() {
    kit::regist_compressed<ULSTMLayer, CompressedULSTMLayer>("ULSTM", "CompressedULSTM");
}

// The quantized layer can be filled from two forms: load_binary and load_xml take a plain ULSTM
// and quantize it, load_binary2 and load_xml2 take matrices that are already quantized.
void ULSTMLayer::regist_quantized_builder() {
    kit::regist_quantized<QuantizedULSTMLayer>("ULSTM", "QuantizedULSTM");
}

// ---- CompressedULSTMLayer ------------------------------------------------------------------------

CompressedULSTMLayer::CompressedULSTMLayer(std::string name) : ULSTMLayer(std::move(name)) {
    // The base constructor has set the type to ULSTM, so it is replaced afterwards.
    set_type("CompressedULSTM");
}

// Copies the arrays at full precision. Values are narrowed only when dump_binary writes them.
CompressedULSTMLayer::CompressedULSTMLayer(const ULSTMLayer& layer) : ULSTMLayer(layer) {
    set_type("CompressedULSTM");
}

void CompressedULSTMLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::CompressedULSTMLayer::load_binary";
    kit::read_label(stream, "CompressedULSTM", "CompressedULSTM Layer", kit::Where(ulstm_source, function));
    // true selects half width, matching dump_binary below. The numbers are held as floats after
    // loading.
    load_record(stream, true, function);
}

void CompressedULSTMLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "CompressedULSTM");
    dump_record(stream, true);
}

// ---- QuantizedULSTMLayer -------------------------------------------------------------------------

QuantizedULSTMLayer::QuantizedULSTMLayer(std::string name) : ULSTMLayer(std::move(name)) {
    set_type("QuantizedULSTM");
}

QuantizedULSTMLayer::QuantizedULSTMLayer(std::string name, RowMajorMatrixXf upward_weight,
                                         Eigen::VectorXf upward_bias,
                                         RowMajorMatrixXf lateral_weight,
                                         Eigen::VectorXf lateral_bias)
    : QuantizedULSTMLayer(std::move(name)) {
    // Wraps the arrays in a plain layer so that construction and loading share one quantizing
    // path. get_name() is used because the parameter name has already been moved from.
    take_quantized(ULSTMLayer(get_name(), std::move(upward_weight), std::move(upward_bias),
                              std::move(lateral_weight), std::move(lateral_bias)));
}

QuantizedULSTMLayer::QuantizedULSTMLayer(std::string name, const XmlNode* element)
    : QuantizedULSTMLayer(std::move(name)) {
    load_xml(element);
}

QuantizedULSTMLayer::~QuantizedULSTMLayer() = default;

// Builds the quantized matrices from the float weights of loaded, then takes everything over. The
// float weights stay in this layer beside the quantized ones.
void QuantizedULSTMLayer::take_quantized(ULSTMLayer&& loaded) {
    QuantizedMatrix upward, lateral;
    quantize_matrix(upward, loaded.upward_weight, 'l');
    quantize_matrix(lateral, loaded.lateral_weight, 'l');
    // Must follow the two quantize calls, since it moves the float weights out of loaded. Coming
    // after them, it also leaves this layer untouched if quantizing throws.
    take_arrays(*this, std::move(loaded));
    upward_qweight = std::move(upward);
    lateral_qweight = std::move(lateral);
}

// Takes over matrices that were stored quantized. Their size_major is checked as the row count and
// size_minor as the column count, before any member changes.
void QuantizedULSTMLayer::take_loaded(Eigen::VectorXf upward_bias, Eigen::VectorXf lateral_bias,
                                      QuantizedMatrix upward, QuantizedMatrix lateral,
                                      const char* function) {
    cell::check_shapes(upward.size_major, upward_bias.size(), lateral.size_major,
                       lateral.size_minor, lateral_bias.size(), "QuantizedULSTM",
                       kit::Where(ulstm_source, function));
    // This form brings no float weights. Emptying the members keeps weights of an earlier load
    // from standing beside quantized matrices they do not belong to.
    this->upward_weight.resize(0, 0);
    this->lateral_weight.resize(0, 0);
    // this-> is needed, as the parameters hide the members of the same name.
    this->upward_bias = std::move(upward_bias);
    this->lateral_bias = std::move(lateral_bias);
    upward_qweight = std::move(upward);
    lateral_qweight = std::move(lateral);
}

// The temporary is a plain ULSTMLayer, so the stream must carry the ULSTM label and single-width
// records. What this class dumps itself is read by load_binary2.
void QuantizedULSTMLayer::load_binary(std::istream& stream) {
    ULSTMLayer loaded(get_name());
    loaded.load_binary(stream);
    take_quantized(std::move(loaded));
}

// Expects an element of type ULSTM with float weights, for the same reason as load_binary.
void QuantizedULSTMLayer::load_xml(const XmlNode* element) {
    ULSTMLayer loaded(get_name());
    loaded.load_xml(element);
    take_quantized(std::move(loaded));
}

// Reads what dump_binary of this class writes. Each matrix is followed at once by its bias: upward
// pair first, then lateral pair.
void QuantizedULSTMLayer::load_binary2(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::QuantizedULSTMLayer::load_binary2";
    kit::read_label(stream, "QuantizedULSTM", "QuantizedULSTM Layer", kit::Where(ulstm_source, function));
    QuantizedMatrix upward, lateral;
    load_quantized_matrix_bin(stream, upward);
    Eigen::VectorXf upward_bias = kit::read_vector_record(stream, kit::Width::single);
    load_quantized_matrix_bin(stream, lateral);
    Eigen::VectorXf lateral_bias = kit::read_vector_record(stream, kit::Width::single);
    take_loaded(std::move(upward_bias), std::move(lateral_bias), std::move(upward),
                std::move(lateral), function);
}

// XML counterpart of load_binary2. The weights are looked up as upward_qweight and
// lateral_qweight, not under the names of the float form, while the bias names are the same in
// both.
void QuantizedULSTMLayer::load_xml2(const XmlNode* element) {
    constexpr const char* function = "vimora::impl_host::QuantizedULSTMLayer::load_xml2";
    const kit::Where where(ulstm_source, function);
    constexpr const char* type = "QuantizedULSTM";
    kit::check_xml_type(element, type, "QuantizedULSTMLayer::load_xml2()", where);
    QuantizedMatrix upward, lateral;
    load_quantized_matrix_xml(kit::required_child(element, "upward_qweight", type, where), upward);
    Eigen::VectorXf upward_bias =
        load_vector_xml(kit::required_child(element, "upward_bias", type, where));
    load_quantized_matrix_xml(kit::required_child(element, "lateral_qweight", type, where),
                              lateral);
    Eigen::VectorXf lateral_bias =
        load_vector_xml(kit::required_child(element, "lateral_bias", type, where));
    take_loaded(std::move(upward_bias), std::move(lateral_bias), std::move(upward),
                std::move(lateral), function);
}

// Writes the quantized matrices and float biases only. Float weights that take_quantized may have
// kept are not stored, so a layer restored from this has them empty.
void QuantizedULSTMLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "QuantizedULSTM");
    dump_quantized_matrix_bin(stream, upward_qweight);
    kit::write_vector_record(stream, upward_bias, kit::Width::single);
    dump_quantized_matrix_bin(stream, lateral_qweight);
    kit::write_vector_record(stream, lateral_bias, kit::Width::single);
}

// The child names must agree with those load_xml2 asks for.
void QuantizedULSTMLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "QuantizedULSTM", get_name());
    dump_quantized_matrix_xml(kit::append_child(element, document, "upward_qweight"),
                              upward_qweight, &document);
    dump_vector_xml(kit::append_child(element, document, "upward_bias"), upward_bias, document);
    dump_quantized_matrix_xml(kit::append_child(element, document, "lateral_qweight"),
                              lateral_qweight, &document);
    dump_vector_xml(kit::append_child(element, document, "lateral_bias"), lateral_bias, document);
}

std::shared_ptr<Minibatch> QuantizedULSTMLayer::forward(const MinibatchList& inputs,
                                                        std::shared_ptr<NNLayerState> state) const {
    // The input width is taken from the quantized matrix, because upward_weight is 0 x 0 after
    // take_loaded and would give a width of 0.
    return cell::forward(*this, inputs, state, upward_qweight.size_minor, upward_bias.size() / 4,
                         kit::Where(ulstm_source, "vimora::impl_host::QuantizedULSTMLayer::forward"));
}

// Same result layout as the float version, but the products come from the quantized matrices and
// are left in scratch.
void QuantizedULSTMLayer::gate_preactivation(const float* h, const float* x, float* z,
                                             LSTMScratch& scratch) const {
    const Eigen::Index rows = lateral_bias.size();
    cell::quantized_products(upward_qweight, lateral_qweight, h, x, scratch);
    // Only the first rows entries of each scratch vector are read, so the vectors may be longer.
    // The additions run as in the float version: both products, then the upward bias, then the
    // lateral bias.
    Eigen::Map<Eigen::VectorXf>(z, rows) =
        upward_bias + (scratch.lateral.head(rows) + scratch.upward.head(rows)) + lateral_bias;
}

}  // namespace vimora::impl_host
