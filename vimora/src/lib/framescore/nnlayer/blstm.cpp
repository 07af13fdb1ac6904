/*
 * Runs an LSTM over the input in both directions and joins the results frame by frame, stacked or
 * summed. Loaders read the float arrays into locals, then bidi::install calls the virtual
 * create_direction, so the same loading code yields float, quantized or shared-memory directions
 * depending on the object's class. LSTMLayer2 and SMLSTMLayer2 extend a one-way layer with a
 * second bias on the gate inputs. set_directions takes both directions at once and demands equal
 * sizes. A layer has to be loaded, and given a state from create_state, before forward can run.
 */
#include "vimora/framescore/nnlayer/blstm.h"

#include <typeinfo>

#include "blstm_kit.h"
#include "layer_kit.h"
#include "lstm_cell.h"
#include "sm_kit.h"
#include "vimora/base/vorn_time.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* blstm_source = "vimora/src/lib/framescore/nnlayer/blstm";
constexpr const char* blstm_header = "vimora/include/vimora/framescore/nnlayer/blstm";

// D of a direction: a quantized one loaded from its own form keeps no float weights.
Eigen::Index inputs_of(const LSTMLayer& direction) {
    // The quantized matrix is in upward_qweight, where size_minor plays the part that cols plays
    // in the float view.
    if (const auto* quantized = dynamic_cast<const QuantizedLSTMLayer*>(&direction))
        return quantized->upward_qweight.size_minor;
    return direction.upward_weight->cols;
}

// The upward bias holds four values per cell, so 2048 values mean 512 cells. Quantized directions
// fill this field too, so no cast is needed.
Eigen::Index cells_of(const LSTMLayer& direction) { return direction.upward_bias->size / 4; }

}  // namespace

// ---- LSTMLayer2 ----------------------------------------------------------------------------------

template <class T>
LSTMLayer2<T>::LSTMLayer2(std::string name)
    : T(std::move(name)), lateral_bias(std::make_shared<const VectorView>()) {}

// T's constructor takes the other three arrays, and the lateral bias is copied in afterwards.
// Nothing here compares sizes; bidi::read_direction has done that before install gets this far.
template <class T>
LSTMLayer2<T>::LSTMLayer2(std::string name,
                          const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                          const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                          const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
                          const Eigen::Ref<const Eigen::VectorXf>& lateral_bias)
    : T(std::move(name), upward_weight, upward_bias, lateral_weight) {
    set_lateral_bias(lateral_bias);
}

template <class T>
LSTMLayer2<T>::~LSTMLayer2() = default;

// Copies the values, so the caller's vector may go away. The new view is in place before the old
// buffer is released, and the new buffer must be kept beside the view that points into it.
template <class T>
void LSTMLayer2<T>::set_lateral_bias(const Eigen::Ref<const Eigen::VectorXf>& values) {
    WeightStore store;
    lateral_bias = store.copy_vector(values);
    lateral_bias_storage = std::move(store.storage.front());
}

// Returns a copy, which stays valid when the bias is replaced later.
template <class T>
Eigen::VectorXf LSTMLayer2<T>::get_lateral_bias() const {
    return lateral_bias->map();
}

// Adds the second bias to the sums that the base method leaves in z, so the base call has to come
// first. If it leaves 0.5 in z[0] and the lateral bias there is 0.2, the result is 0.7. z must
// have room for lateral_bias->size floats, which is why the loaders insist on 4N values.
template <class T>
void LSTMLayer2<T>::gate_preactivation(const float* h, const float* x, float* z,
                                       LSTMScratch& scratch) const {
    T::gate_preactivation(h, x, z, scratch);
    Eigen::Map<Eigen::VectorXf>(z, lateral_bias->size) += lateral_bias->map();
}

// The template bodies are in this source file, so other sources can link only against the forms
// instantiated here. Another base class needs its own line.
template class LSTMLayer2<LSTMLayer>;
template class LSTMLayer2<QuantizedLSTMLayer>;

// ---- SMLSTMLayer2 --------------------------------------------------------------------------------

SMLSTMLayer2::SMLSTMLayer2(std::string name, const SMManager& manager)
    : SMLSTMLayer(name, manager.child(name)), lateral_bias(std::make_shared<const VectorView>()) {}

// Puts the four arrays into shared memory and reads them from there. The delegated constructor has
// opened the child manager named after the direction. The build must use that child, hence
// this->manager(): the plain name manager is the parent that was passed in.
SMLSTMLayer2::SMLSTMLayer2(std::string name, const SMManager& manager,
                           const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
                           const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
                           const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
                           const Eigen::Ref<const Eigen::VectorXf>& lateral_bias,
                           kit::SMBuild* outer)
    : SMLSTMLayer2(std::move(name), manager) {
    kit::SMBuild build(this->manager());
    put(build, upward_weight, upward_bias, lateral_weight);
    const VectorView bias = build.put_vector("lateral_bias", lateral_bias);
    WeightStore store;
    // The view refers to the bias where the build has put it. The store's buffer goes into
    // weight_storage so that it lasts as long as the view.
    this->lateral_bias = store.in_segment(bias.data, bias.size);
    weight_storage.push_back(store.storage.front());
    // A direction that is part of a pair hands its build to outer and leaves the commit to the
    // owner of that build. A direction built on its own commits at once.
    if (outer != nullptr)
        outer->adopt(build);
    else
        build.commit();
}

SMLSTMLayer2::~SMLSTMLayer2() = default;

Eigen::VectorXf SMLSTMLayer2::get_lateral_bias() const { return lateral_bias->map(); }

void SMLSTMLayer2::gate_preactivation(const float* h, const float* x, float* z,
                                      LSTMScratch& scratch) const {
    SMLSTMLayer::gate_preactivation(h, x, z, scratch);
    Eigen::Map<Eigen::VectorXf>(z, lateral_bias->size) += lateral_bias->map();
}

// Attaches to arrays that are already in shared memory. The base call must come first, since it
// sets the upward and lateral views whose shapes are compared with the bias below.
void SMLSTMLayer2::load_shared_memory() {
    const kit::Where where(blstm_source, "vimora::impl_host::SMLSTMLayer2::load_shared_memory");
    SMLSTMLayer::load_shared_memory();
    const VectorView bias = kit::find_vector(manager(), "lateral_bias", "SMLSTMLayer2", where);
    // Checked before the view is taken: gate_preactivation adds bias.size values to z, and a bias
    // longer than 4N would write past the end.
    cell::check_shapes(upward_weight->rows, upward_bias->size, lateral_weight->rows,
                       lateral_weight->cols, bias.size, "LSTM", where);
    WeightStore store;
    lateral_bias = store.in_segment(bias.data, bias.size);
    weight_storage.push_back(store.storage.front());
}

// ---- BLSTMLayerState -----------------------------------------------------------------------------

std::shared_ptr<NNLayerState> BLSTMLayerState::clone() const {
    // Both halves are cloned, so the copy can run on without touching this state. A missing half
    // stays null.
    return std::make_shared<BLSTMLayerState>(forward_state ? forward_state->clone() : nullptr,
                                             backward_state ? backward_state->clone() : nullptr);
}

// ---- BLSTMLayer ----------------------------------------------------------------------------------

BLSTMLayer::BLSTMLayer(std::string name) : NNLayer(std::move(name), "BLSTM") {}

// While this constructor runs, the virtual create_direction resolves to BLSTMLayer's own version,
// so float directions are built whatever class is being constructed.
BLSTMLayer::BLSTMLayer(std::string name, const XmlNode* element) : BLSTMLayer(std::move(name)) {
    load_xml(element);
}

BLSTMLayer::~BLSTMLayer() = default;

// Guards the methods that dereference the directions, which are null until set_directions has
// succeeded.
void BLSTMLayer::check_impl() const {
    if (!forward_direction || !backward_direction)
        throw_runtime_error(blstm_header, __LINE__, "vimora::impl_host::BLSTMLayer::check_impl", nullptr,
                            "%s not ready", get_type().c_str());
}

// One direction is enough, since set_directions keeps the cell counts equal. Before a load the
// answer is 0.
Eigen::Index BLSTMLayer::cells() const {
    return forward_direction ? cells_of(*forward_direction) : 0;
}

// Takes over both directions or neither: the sizes are compared before either pointer moves, so a
// mismatch throws with the old pair still in place. Both pointers must be non-null, as they are
// dereferenced at once. run_both relies on the equal cell counts when it adds or stacks the
// results, and equal input counts let one input feed both.
void BLSTMLayer::set_directions(std::unique_ptr<LSTMLayer> forward,
                                std::unique_ptr<LSTMLayer> backward, const kit::Where& where) {
    const Eigen::Index fn = cells_of(*forward), bn = cells_of(*backward);
    const Eigen::Index fd = inputs_of(*forward), bd = inputs_of(*backward);
    if (fn != bn || fd != bd)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s has directions of different sizes: %lld cells of %lld "
                            "inputs forward, %lld cells of %lld inputs backward",
                            get_type().c_str(), static_cast<long long>(fn),
                            static_cast<long long>(fd), static_cast<long long>(bn),
                            static_cast<long long>(bd));
    forward_direction = std::move(forward);
    backward_direction = std::move(backward);
}

// install calls this once for each direction. Subclasses override it to change how the weights are
// held, while the code that reads them stays the same.
std::unique_ptr<LSTMLayer> BLSTMLayer::create_direction(
    const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
    const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
    const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
    const Eigen::Ref<const Eigen::VectorXf>& lateral_bias) {
    return std::make_unique<LSTMLayer2<LSTMLayer>>(name, upward_weight, upward_bias,
                                                   lateral_weight, lateral_bias);
}

// Holds one part for each direction, which run_both passes on separately. The parts are made by
// the loaded directions, so a load has to come first.
std::shared_ptr<NNLayerState> BLSTMLayer::create_state() const {
    check_impl();
    return std::make_shared<BLSTMLayerState>(forward_direction->create_state(),
                                             backward_direction->create_state());
}

// Reads label, forward arrays, backward arrays and output format, in the order dump_binary writes
// them. The members change only after all of it has been read and checked, so a short or refused
// stream leaves the former directions and format in place.
void BLSTMLayer::load_binary(std::istream& stream) {
    const kit::Where where(blstm_source, "vimora::impl_host::BLSTMLayer::load_binary");
    kit::read_label(stream, "BLSTM", "BLSTM Layer", where);
    const bidi::FloatModel model = bidi::read_records(stream, kit::Width::single, get_type(), where);
    const std::uint32_t format = bidi::read_output_format(stream, where);
    bidi::install(*this, model, where);
    output_format = format;
}

void BLSTMLayer::dump_binary(std::ostream& stream) const {
    check_impl();
    kit::write_label(stream, "BLSTM");
    bidi::write_records(stream, *this, kit::Width::single);
    kit::write_field<std::uint32_t>(stream, output_format);
}

void BLSTMLayer::load_xml(const XmlNode* element) {
    const kit::Where where(blstm_source, "vimora::impl_host::BLSTMLayer::load_xml");
    kit::check_xml_type(element, "BLSTM", "BLSTMLayer::load_xml()", where);
    // A bad attribute throws here, before the large arrays are parsed. As in load_binary, the
    // members change last.
    const std::uint32_t format = bidi::output_format_attribute(element, where);
    const bidi::FloatModel model = bidi::read_children(element, get_type(), where);
    bidi::install(*this, model, where);
    output_format = format;
}

void BLSTMLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    check_impl();
    XmlNode* element = document.allocate_node(rapidxml::node_element, "layer");
    store_attribute(document, element, "type", "BLSTM");
    store_attribute(document, element, "output_format", bidi::output_format_text(output_format));
    store_attribute(document, element, "id", get_name());
    bidi::append_children(element, document, *this);
    // Appended last, so an exception while the children are written leaves no half-filled element
    // in the parent.
    parent->append_node(element);
}

Eigen::MatrixXf BLSTMLayer::run_both(const MinibatchList& input,
                                     const std::shared_ptr<NNLayerState>& fs,
                                     const std::shared_ptr<NNLayerState>& bs,
                                     bool tanh_sum) const {
    const auto F = forward_direction->forward(input, fs);
    const auto B = backward_direction->forward_reverse(input, bs);
    const Eigen::Index R = F->content.rows(), T = F->content.cols();
    if (output_format == sum) {
        if (tanh_sum) return (F->content + B->content).array().tanh().matrix();
        // The sum is an Eigen expression that still refers to F and B; the MatrixXf return type
        // evaluates it before they are released.
        return F->content + B->content;
    }
    Eigen::MatrixXf Y(2 * R, T);
    Y.topRows(R) = F->content;
    Y.bottomRows(R) = B->content;
    return Y;
}

std::shared_ptr<Minibatch> BLSTMLayer::forward(const MinibatchList& inputs,
                                               std::shared_ptr<NNLayerState> state) const {
    const VornTimeGuard timed("vimora::BLSTMLayer::forward");
    const kit::Where where(blstm_source, "vimora::impl_host::BLSTMLayer::forward");
    check_impl();
    // Called for its checks alone; the directions take the whole input list themselves.
    kit::single_input(inputs, get_type(), where);
    if (!state)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s needs its stream state", get_type().c_str());
    // A state of another class makes this reference cast throw std::bad_cast. The state must come
    // from create_state of a bidirectional layer.
    auto& stream = dynamic_cast<BLSTMLayerState&>(*state);
    return std::make_shared<Minibatch>(
        run_both(inputs, stream.forward_state, stream.backward_state, false));
}

// Gives a null pointer and no output, so a caller that wants a result has to pass a state to the
// other overload.
std::shared_ptr<Minibatch> BLSTMLayer::forward(const MinibatchList&) const { return nullptr; }

void BLSTMLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("BLSTM", kit::loading_factory<BLSTMLayer>());
}

// The compressed layer's constructors, reader and writer use exactly this spelling of the label.
// It is part of the stored form, so changing it in one place alone would break loading.
void BLSTMLayer::regist_compressed_builder() {
    kit::regist_compressed<BLSTMLayer, CompressedBLSTMLayer>("BLSTM", "CompresserdBLSTM");
}

void BLSTMLayer::regist_quantized_builder() {
    kit::regist_quantized<QuantizedBLSTMLayer>("BLSTM", "QuantizedBLSTM");
}

void BLSTMLayer::regist_sm_builder() {
    Builder<SMNNLayerBuilder>::regist("BLSTM", kit::sm_loading_factory<SMBLSTMLayer>());
}

void BLSTMLayer::regist_sm_finder() {
    Builder<SMNNLayerFinder>::regist("BLSTM", kit::sm_finding_factory<SMBLSTMLayer>());
}

// ---- CompressedBLSTMLayer ------------------------------------------------------------------------

CompressedBLSTMLayer::CompressedBLSTMLayer(std::string name) : BLSTMLayer(std::move(name)) {
    set_type("CompresserdBLSTM");
}

CompressedBLSTMLayer::CompressedBLSTMLayer(const BLSTMLayer& layer) : BLSTMLayer(layer) {
    set_type("CompresserdBLSTM");
}

// Same order as BLSTMLayer::load_binary, with the array records at half width. The model in memory
// is float either way.
void CompressedBLSTMLayer::load_binary(std::istream& stream) {
    const kit::Where where(blstm_source, "vimora::impl_host::CompressedBLSTMLayer::load_binary");
    kit::read_label(stream, "CompresserdBLSTM", "CompressedBLSTM Layer", where);
    const bidi::FloatModel model = bidi::read_records(stream, kit::Width::half, get_type(), where);
    const std::uint32_t format = bidi::read_output_format(stream, where);
    bidi::install(*this, model, where);
    output_format = format;
}

void CompressedBLSTMLayer::dump_binary(std::ostream& stream) const {
    check_impl();
    kit::write_label(stream, "CompresserdBLSTM");
    bidi::write_records(stream, *this, kit::Width::half);
    // The width applies to the array records; the output format is the same 32-bit field as in the
    // plain layer.
    kit::write_field<std::uint32_t>(stream, output_format);
}

// ---- QuantizedBLSTMLayer -------------------------------------------------------------------------

QuantizedBLSTMLayer::QuantizedBLSTMLayer(std::string name) : BLSTMLayer(std::move(name)) {
    set_type("QuantizedBLSTM");
}

// The element is loaded in the body and not through the base constructor. By now the object is a
// QuantizedBLSTMLayer, so create_direction gives quantized directions. BLSTMLayer::load_xml
// expects a float BLSTM element, whose weights are converted on installation.
QuantizedBLSTMLayer::QuantizedBLSTMLayer(std::string name, const XmlNode* element)
    : QuantizedBLSTMLayer(std::move(name)) {
    BLSTMLayer::load_xml(element);
}

std::unique_ptr<LSTMLayer> QuantizedBLSTMLayer::create_direction(
    const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
    const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
    const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
    const Eigen::Ref<const Eigen::VectorXf>& lateral_bias) {
    return bidi::quantized_direction(name, upward_weight, upward_bias, lateral_weight,
                                     lateral_bias);
}

// Reads weights that were quantized before they were stored, whereas BLSTMLayer::load_binary reads
// float records and goes through create_direction. The directions arrive complete, so they go to
// set_directions without install.
void QuantizedBLSTMLayer::load_binary2(std::istream& stream) {
    const kit::Where where(blstm_source, "vimora::impl_host::QuantizedBLSTMLayer::load_binary2");
    kit::read_label(stream, "QuantizedBLSTM", "QuantizedBLSTM Layer", where);
    bidi::Directions read = bidi::read_quantized_records(stream, where);
    set_directions(std::move(read.forward), std::move(read.backward), where);
    // This form stores no output format, and its writers refuse a sum layer, so concat is the one
    // value it can stand for.
    output_format = concat;
}

// Takes an element of type QuantizedBLSTM, while load_xml is the way in for a float BLSTM element.
// check_agreement is not run on this path, so the comparison in set_directions is what catches
// directions of different sizes.
void QuantizedBLSTMLayer::load_xml2(const XmlNode* element) {
    const kit::Where where(blstm_source, "vimora::impl_host::QuantizedBLSTMLayer::load_xml2");
    kit::check_xml_type(element, "QuantizedBLSTM", "BLSTMLayer::load_xml()", where);
    bidi::Directions read = bidi::read_quantized_children(element, where);
    set_directions(std::move(read.forward), std::move(read.backward), where);
    output_format = concat;
}

void QuantizedBLSTMLayer::dump_binary(std::ostream& stream) const {
    const kit::Where where(blstm_source, "vimora::impl_host::QuantizedBLSTMLayer::dump_binary");
    check_impl();
    kit::write_label(stream, "QuantizedBLSTM");
    bidi::write_quantized_records(stream, *this, where);
}

void QuantizedBLSTMLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    const kit::Where where(blstm_source, "vimora::impl_host::QuantizedBLSTMLayer::dump_xml");
    check_impl();
    XmlNode* element = document.allocate_node(rapidxml::node_element, "layer");
    store_attribute(document, element, "type", "QuantizedBLSTM");
    store_attribute(document, element, "id", get_name());
    // Throws for a sum layer, since the element has no output_format attribute to record it. The
    // parent has not been touched at that point.
    bidi::append_quantized_children(element, document, *this, where);
    parent->append_node(element);
}

// ---- SMBLSTMLayer --------------------------------------------------------------------------------

SMBLSTMLayer::SMBLSTMLayer(std::string name, const SMManager& manager)
    : BLSTMLayer(name), sm_(std::make_shared<bidi::SMDirections>(manager, name)) {}

SMBLSTMLayer::~SMBLSTMLayer() = default;

const SMManager& SMBLSTMLayer::manager() const { return sm_->manager(); }

// install ends up here during a load. sm_ adds the build in progress, so both directions join the
// same one.
std::unique_ptr<LSTMLayer> SMBLSTMLayer::create_direction(
    const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
    const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
    const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
    const Eigen::Ref<const Eigen::VectorXf>& lateral_bias) {
    return sm_->direction(name, upward_weight, upward_bias, lateral_weight, lateral_bias);
}

namespace {
// Stored as a signed 32-bit value because find_output_format looks it up as std::int32_t; the two
// types must agree.
void put_output_format(kit::SMBuild& build, std::uint32_t format) {
    build.put_scalar<std::int32_t>("output_format", static_cast<std::int32_t>(format));
}
}  // namespace

// The base loader does the reading, and its create_direction calls place the arrays in shared
// memory. The second function stores output_format, so it depends on the base loader having set
// it. The qualified call keeps this method from calling itself.
void SMBLSTMLayer::load_binary(std::istream& stream) {
    sm_->build(
        static_cast<BLSTMLayer&>(*this), [&] { BLSTMLayer::load_binary(stream); },
        [&](kit::SMBuild& build) { put_output_format(build, output_format); });
}

// The same two steps as in load_binary, with an XML element as the source.
void SMBLSTMLayer::load_xml(const XmlNode* element) {
    sm_->build(
        static_cast<BLSTMLayer&>(*this), [&] { BLSTMLayer::load_xml(element); },
        [&](kit::SMBuild& build) { put_output_format(build, output_format); });
}

// Takes a model that is already in shared memory. The format is looked up first, so an invalid one
// throws before the directions are replaced, and it is assigned once attach has succeeded.
void SMBLSTMLayer::load_shared_memory() {
    const kit::Where where(blstm_source, "vimora::impl_host::SMBLSTMLayer::load_shared_memory");
    const std::uint32_t format = sm_->find_output_format(where);
    sm_->attach(*this, where);
    output_format = format;
}

// ---- Shared pieces -------------------------------------------------------------------------------

namespace bidi {
namespace {

// The first index is 0 for forward and 1 for backward; the second follows the order in which the
// arrays are read and written. The texts are also the XML child names, so changing one changes the
// stored form.
const char* const record_names[2][4] = {
    {"forward_upward_weight", "forward_upward_bias", "forward_lateral_weight",
     "forward_lateral_bias"},
    {"backward_upward_weight", "backward_upward_bias", "backward_lateral_weight",
     "backward_lateral_bias"},
};

// Looks at one direction by itself; check_agreement then compares the two. Index 2 is the name of
// this direction's lateral weight.
void check_direction(const DirectionWeights& w, int which, const kit::Where& where) {
    cell::check_shapes(w.upward_weight.rows(), w.upward_bias.size(), w.lateral_weight.rows(),
                       w.lateral_weight.cols(), w.lateral_bias.size(), "LSTM", where,
                       record_names[which][2]);
}

// Refuses an unequal pair before a layer is built from it. The lateral weight has one column per
// cell and the upward weight one per input. Each direction can be sound by itself and still not
// fit the other, say 512 cells forward and 256 backward.
void check_agreement(const FloatModel& model, const std::string& type, const kit::Where& where) {
    const DirectionWeights &f = model.forward, &b = model.backward;
    if (f.lateral_weight.cols() != b.lateral_weight.cols() ||
        f.upward_weight.cols() != b.upward_weight.cols())
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s has directions of different sizes: %lld cells of %lld "
                            "inputs forward, %lld cells of %lld inputs backward",
                            type.c_str(), static_cast<long long>(f.lateral_weight.cols()),
                            static_cast<long long>(f.upward_weight.cols()),
                            static_cast<long long>(b.lateral_weight.cols()),
                            static_cast<long long>(b.upward_weight.cols()));
}

// Vectors are stored as matrix records with their values in the first column. The result is a
// copy, so the record may be a temporary.
Eigen::VectorXf first_column(const RowMajorMatrixXf& record) { return record.col(0); }

// The four records are told apart by position alone, so this order and the one in write_direction
// must stay the same.
DirectionWeights read_direction(std::istream& stream, kit::Width width, int which,
                                const kit::Where& where) {
    DirectionWeights w;
    w.upward_weight = kit::read_matrix_record(stream, width);
    w.upward_bias = first_column(kit::read_matrix_record(stream, width));
    w.lateral_weight = kit::read_matrix_record(stream, width);
    w.lateral_bias = first_column(kit::read_matrix_record(stream, width));
    check_direction(w, which, where);
    return w;
}

// The children are found by name here, so their order in the element does not matter.
DirectionWeights read_direction(const XmlNode* element, int which, const kit::Where& where) {
    const char* const* names = record_names[which];
    DirectionWeights w;
    w.upward_weight =
        load_row_major_matrix_xml(kit::required_child(element, names[0], "LSTM", where));
    w.upward_bias = load_vector_xml(kit::required_child(element, names[1], "LSTM", where));
    w.lateral_weight =
        load_row_major_matrix_xml(kit::required_child(element, names[2], "LSTM", where));
    w.lateral_bias = load_vector_xml(kit::required_child(element, names[3], "LSTM", where));
    check_direction(w, which, where);
    return w;
}

void write_direction(std::ostream& stream, const LSTMLayer& d, kit::Width width) {
    kit::write_matrix_record(stream, d.upward_weight->map(), width);
    kit::write_vector_record(stream, d.upward_bias->map(), width);
    kit::write_matrix_record(stream, d.lateral_weight->map(), width);
    // The second bias belongs to LSTMLayer2 or SMLSTMLayer2 and is no field of LSTMLayer, so it is
    // fetched through the method.
    kit::write_vector_record(stream, d.get_lateral_bias(), width);
}

void append_direction(XmlNode* element, XmlAllocator& document, const LSTMLayer& d, int which) {
    const char* const* names = record_names[which];
    dump_matrix_xml(kit::append_child(element, document, names[0]), d.upward_weight->map(),
                    document);
    dump_vector_xml(kit::append_child(element, document, names[1]), d.upward_bias->map(),
                    document);
    dump_matrix_xml(kit::append_child(element, document, names[2]), d.lateral_weight->map(),
                    document);
    dump_vector_xml(kit::append_child(element, document, names[3]), d.get_lateral_bias(),
                    document);
}

}  // namespace

// Forward comes first in the stream, so the two reads must stay in this order. The returned model
// has passed the shape check of each direction and the comparison between them.
FloatModel read_records(std::istream& stream, kit::Width width, const std::string& type,
                        const kit::Where& where) {
    FloatModel model;
    model.forward = read_direction(stream, width, 0, where);
    model.backward = read_direction(stream, width, 1, where);
    check_agreement(model, type, where);
    return model;
}

FloatModel read_children(const XmlNode* element, const std::string& type,
                         const kit::Where& where) {
    FloatModel model;
    model.forward = read_direction(element, 0, where);
    model.backward = read_direction(element, 1, where);
    check_agreement(model, type, where);
    return model;
}

// Dereferences both directions, so callers run check_impl first.
void write_records(std::ostream& stream, const BLSTMLayer& layer, kit::Width width) {
    write_direction(stream, *layer.forward_direction, width);
    write_direction(stream, *layer.backward_direction, width);
}

void append_children(XmlNode* element, XmlAllocator& document, const BLSTMLayer& layer) {
    append_direction(element, document, *layer.forward_direction, 0);
    append_direction(element, document, *layer.backward_direction, 1);
}

// Builds both directions before the layer changes, then hands them over together. The names
// forward and backward also select the child managers in shared memory, and SMDirections::attach
// opens the same names, so the two places must agree.
void install(BLSTMLayer& layer, const FloatModel& model, const kit::Where& where) {
    const DirectionWeights &f = model.forward, &b = model.backward;
    auto forward = layer.create_direction("forward", f.upward_weight, f.upward_bias,
                                          f.lateral_weight, f.lateral_bias);
    auto backward = layer.create_direction("backward", b.upward_weight, b.upward_bias,
                                           b.lateral_weight, b.lateral_bias);
    layer.set_directions(std::move(forward), std::move(backward), where);
}

namespace {
[[noreturn]] void invalid_output_format(const kit::Where& where) {
    throw_runtime_error(where.file, where.line, where.function, nullptr,
                        "Invalid value for attribute output_format.");
}
}  // namespace

std::uint32_t read_output_format(std::istream& stream, const kit::Where& where) {
    const auto format = kit::read_field<std::uint32_t>(stream, "output_format", where);
    // sum is the higher of the two valid codes and the value is unsigned, so one comparison covers
    // the range.
    if (format > BLSTMLayer::sum) invalid_output_format(where);
    return format;
}

// An element without the attribute counts as concat. Text other than the two known words throws.
std::uint32_t output_format_attribute(const XmlNode* element, const kit::Where& where) {
    const std::string text = fetch_attribute_or_default(element, "output_format", "concat");
    if (text == "concat") return BLSTMLayer::concat;
    if (text == "sum") return BLSTMLayer::sum;
    invalid_output_format(where);
}

// Any value but sum is written as concat. output_format_attribute reads both words back.
const char* output_format_text(std::uint32_t format) {
    return format == BLSTMLayer::sum ? "sum" : "concat";
}

// ---- Quantized forms ---------------------------------------------------------------------------

std::unique_ptr<LSTMLayer> quantized_direction(
    const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
    const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
    const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
    const Eigen::Ref<const Eigen::VectorXf>& lateral_bias) {
    // The lateral bias stays float even here: LSTMLayer2 copies it and adds it to the gate inputs
    // as it is.
    return std::make_unique<LSTMLayer2<QuantizedLSTMLayer>>(name, upward_weight, upward_bias,
                                                            lateral_weight, lateral_bias);
}

namespace {

using QuantizedDirection = LSTMLayer2<QuantizedLSTMLayer>;

// The lateral bias must give the direction's 4N values.
void take_lateral_bias(QuantizedDirection& direction, const Eigen::VectorXf& bias,
                       const kit::Where& where) {
    // load_binary2 or load_xml2 must have run before, as they fill upward_bias. With 2048 values
    // there, the lateral bias needs 2048 too; a shorter one would leave some gate inputs without
    // their bias, and a longer one would write past z.
    if (bias.size() != direction.upward_bias->size)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Size of upward_bias [%d] and lateral_bias [%d] do not match ",
                            static_cast<int>(direction.upward_bias->size),
                            static_cast<int>(bias.size()));
    direction.set_lateral_bias(bias);
}

std::unique_ptr<QuantizedDirection> read_quantized_direction(std::istream& stream,
                                                             const char* name,
                                                             const kit::Where& where) {
    auto direction = std::make_unique<QuantizedDirection>(name);
    // This reads the one-way quantized layer without a lateral bias, which follows as a record of
    // its own at single width.
    direction->load_binary2(stream);
    take_lateral_bias(*direction, first_column(kit::read_matrix_record(stream, kit::Width::single)),
                      where);
    return direction;
}

std::unique_ptr<QuantizedDirection> read_quantized_direction(const XmlNode* element,
                                                             const char* name,
                                                             const kit::Where& where) {
    // Names the holder in error messages, for example QuantizedLSTM::forward. The holder must
    // contain a layer element and a lateral_bias element.
    const std::string inner = std::string("QuantizedLSTM::") + name;
    const XmlNode* holder = kit::required_child(element, name, "QuantizedLSTM", where);
    auto direction = std::make_unique<QuantizedDirection>(name);
    direction->load_xml2(kit::required_child(holder, "layer", inner.c_str(), where));
    take_lateral_bias(
        *direction,
        load_vector_xml(kit::required_child(holder, "lateral_bias", inner.c_str(), where)), where);
    return direction;
}

// The quantized form has no field for the format, and its readers set concat. A sum layer stored
// this way would come back with 2R output rows in place of R, so it is refused.
void refuse_sum(const BLSTMLayer& layer, const kit::Where& where) {
    if (layer.output_format == BLSTMLayer::sum)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s cannot store the output format sum in its quantized form",
                            layer.get_type().c_str());
}

}  // namespace

// Compares nothing between the two directions; the callers leave that to set_directions.
Directions read_quantized_records(std::istream& stream, const kit::Where& where) {
    Directions read;
    read.forward = read_quantized_direction(stream, "forward", where);
    read.backward = read_quantized_direction(stream, "backward", where);
    return read;
}

Directions read_quantized_children(const XmlNode* element, const kit::Where& where) {
    Directions read;
    read.forward = read_quantized_direction(element, "forward", where);
    read.backward = read_quantized_direction(element, "backward", where);
    return read;
}

void write_quantized_records(std::ostream& stream, const BLSTMLayer& layer,
                             const kit::Where& where) {
    refuse_sum(layer, where);
    // For each direction the one-way layer goes first and its lateral bias second, as
    // read_quantized_direction expects.
    for (const LSTMLayer* d : {layer.forward_direction.get(), layer.backward_direction.get()}) {
        d->dump_binary(stream);
        kit::write_vector_record(stream, d->get_lateral_bias(), kit::Width::single);
    }
}

void append_quantized_children(XmlNode* element, XmlAllocator& document, const BLSTMLayer& layer,
                               const kit::Where& where) {
    refuse_sum(layer, where);
    const std::pair<const char*, const LSTMLayer*> directions[] = {
        {"forward", layer.forward_direction.get()}, {"backward", layer.backward_direction.get()}};
    for (const auto& [name, d] : directions) {
        // Each direction gets a holder named after it, because the two inner layer elements share
        // one element name and could not be told apart side by side.
        XmlNode* holder = kit::append_child(element, document, name);
        d->dump_xml(holder, document);
        dump_vector_xml(kit::append_child(holder, document, "lateral_bias"), d->get_lateral_bias(),
                        document);
    }
}

// ---- Shared-memory forms -----------------------------------------------------------------------

std::unique_ptr<LSTMLayer> SMDirections::direction(
    const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
    const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
    const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
    const Eigen::Ref<const Eigen::VectorXf>& lateral_bias) {
    // build_ is passed as outer. When it is set, the direction joins that build and does not
    // commit; when it is null, the direction commits on its own.
    return std::make_unique<SMLSTMLayer2>(name, manager_, upward_weight, upward_bias,
                                          lateral_weight, lateral_bias, build_);
}

// Opens the directions under the names install gave them. Both must be loaded before
// set_directions, which reads their shapes and then takes over the pair.
void SMDirections::attach(BLSTMLayer& layer, const kit::Where& where) const {
    auto forward = std::make_unique<SMLSTMLayer2>("forward", manager_);
    auto backward = std::make_unique<SMLSTMLayer2>("backward", manager_);
    forward->load_shared_memory();
    backward->load_shared_memory();
    layer.set_directions(std::move(forward), std::move(backward), where);
}

// Shared memory without this entry counts as concat. The stored value is signed, so both valid
// codes are tested before the cast: -1 would otherwise turn into 4294967295.
std::uint32_t SMDirections::find_output_format(const kit::Where& where) const {
    const auto found = manager_.find<std::int32_t>("output_format");
    if (found.first == nullptr) return BLSTMLayer::concat;
    if (*found.first != 0 && *found.first != 1) invalid_output_format(where);
    return static_cast<std::uint32_t>(*found.first);
}

}  // namespace bidi

}  // namespace vimora::impl_host
