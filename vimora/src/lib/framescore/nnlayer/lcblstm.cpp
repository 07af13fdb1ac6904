/*
 * Runs a bidirectional LSTM over a stream in blocks of chunk_size frames plus future_chunk_size
 * look-ahead frames, so the backward direction needs only a bounded piece of the future. The
 * stream state holds one state per direction and the look-ahead frames kept for the next block.
 * forward cuts the input and passes each piece to forward_chunk, which leaves blocks of any other
 * width to forward_unsplit. The stream and XML loaders parse into locals before they change the
 * layer. The other variants reuse this block logic and differ in how weights are stored and
 * directions are built.
 */
#include "vimora/framescore/nnlayer/lcblstm.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <typeinfo>
#include <vector>

#include "blstm_kit.h"
#include "layer_kit.h"
#include "lstm_cell.h"
#include "sm_kit.h"
#include "vimora/base/vorn_time.h"

namespace vimora::impl_host {
namespace {

constexpr const char* lcblstm_source = "vimora/src/lib/framescore/nnlayer/lcblstm";

using Blocks = LCBLSTMLayer::Blocks;

// C >= 1 (a smaller one never ends the block loop) and F >= 0.
void check_blocks(const Blocks& blocks, const kit::Where& where) {
    if (blocks.chunk_size < 1)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "chunk_size must be 1 or more, not %d", blocks.chunk_size);
    // A negative look-ahead would ask W.rightCols(F) in forward_chunk for a negative width. Zero
    // is allowed: a block is then just its chunk and no frames are held.
    if (blocks.future_chunk_size < 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "future_chunk_size must be 0 or more, not %d",
                            blocks.future_chunk_size);
}

// Reads the settings in the order write_blocks writes them: two signed 32-bit values, then an
// unsigned one in which nonzero means on. They are checked before they are returned, so callers
// can pass them straight to set_blocks.
Blocks read_blocks(std::istream& stream, const kit::Where& where) {
    Blocks blocks;
    blocks.chunk_size = kit::read_field<std::int32_t>(stream, "chunk_size", where);
    blocks.future_chunk_size = kit::read_field<std::int32_t>(stream, "future_chunk_size", where);
    blocks.store_buffer = kit::read_field<std::uint32_t>(stream, "store_buffer", where) != 0;
    check_blocks(blocks, where);
    return blocks;
}

void write_blocks(std::ostream& stream, const LCBLSTMLayer& layer) {
    kit::write_field<std::int32_t>(stream, layer.chunk_size);
    kit::write_field<std::int32_t>(stream, layer.future_chunk_size);
    kit::write_field<std::uint32_t>(stream, layer.store_buffer ? 1 : 0);
}

// "chunk_size" and "future_chunk_size" required (whole 32-bit integer texts), "store_buffer"
// optional: "on", "true" and "1" are on.
Blocks blocks_attributes(const XmlNode* element, const kit::Where& where) {
    Blocks blocks;
    // lexical_cast takes the whole text or throws boost::bad_lexical_cast: "20" gives 20, while
    // "20 ms", "1.5" or a number beyond 32 bits fails before check_blocks sees it.
    blocks.chunk_size = boost::lexical_cast<std::int32_t>(fetch_attribute(element, "chunk_size"));
    blocks.future_chunk_size =
        boost::lexical_cast<std::int32_t>(fetch_attribute(element, "future_chunk_size"));
    const std::string store = fetch_attribute_or_default(element, "store_buffer", "off");
    // Any other text, such as "yes" or "ON", counts as off without an error. layer_element writes
    // "on" or "off", so a dumped setting reads back unchanged.
    blocks.store_buffer = store == "on" || store == "true" || store == "1";
    check_blocks(blocks, where);
    return blocks;
}

// A "layer" element with type, id and the three block settings, in that order.
XmlNode* layer_element(XmlAllocator& document, const char* type, const LCBLSTMLayer& layer) {
    XmlNode* element = document.allocate_node(rapidxml::node_element, "layer");
    store_attribute(document, element, "type", type);
    store_attribute(document, element, "id", layer.get_name());
    store_attribute(document, element, "chunk_size", std::to_string(layer.chunk_size));
    store_attribute(document, element, "future_chunk_size",
                    std::to_string(layer.future_chunk_size));
    store_attribute(document, element, "store_buffer", layer.store_buffer ? "on" : "off");
    return element;
}

// Takes the frames by value, so a block expression such as W.leftCols(C) becomes a matrix of its
// own and the list does not refer back to W, which forward_chunk still needs afterwards.
MinibatchList one_input(Eigen::MatrixXf frames) {
    return MinibatchList{std::make_shared<Minibatch>(std::move(frames))};
}

}  // namespace

// ---- LCBLSTMLayerState ---------------------------------------------------------------------------

std::shared_ptr<NNLayerState> LCBLSTMLayerState::clone() const {
    // The direction states are cloned, not shared, because the runs change them in place. A
    // missing state stays null in the copy.
    return std::make_shared<LCBLSTMLayerState>(forward_state ? forward_state->clone() : nullptr,
                                               backward_state ? backward_state->clone() : nullptr,
                                               buffer);
}

// ---- LCBLSTMLayer --------------------------------------------------------------------------------

LCBLSTMLayer::LCBLSTMLayer(std::string name) : BLSTMLayer(std::move(name)) { set_type("LCBLSTM"); }

LCBLSTMLayer::LCBLSTMLayer(std::string name, const XmlNode* element)
    : LCBLSTMLayer(std::move(name)) {
    load_xml(element);
}

LCBLSTMLayer::~LCBLSTMLayer() = default;

void LCBLSTMLayer::set_blocks(const Blocks& blocks) {
    chunk_size = blocks.chunk_size;
    future_chunk_size = blocks.future_chunk_size;
    store_buffer = blocks.store_buffer;
}

bool LCBLSTMLayer::is_variable_length() const { return true; }

std::shared_ptr<NNLayerState> LCBLSTMLayer::create_state() const {
    check_impl();
    return std::make_shared<LCBLSTMLayerState>(forward_direction->create_state(),
                                               backward_direction->create_state(),
                                               Eigen::MatrixXf());
}

void LCBLSTMLayer::load_binary(std::istream& stream) {
    const kit::Where where(lcblstm_source, "vimora::impl_host::LCBLSTMLayer::load_binary");
    kit::read_label(stream, "LCBLSTM", "LCBLSTM Layer", where);
    // Everything is read and checked before install touches the layer, so a truncated or invalid
    // record throws while the old model is still in place. The settings follow install because
    // plain assignments cannot fail, and a throw from install leaves them as they were.
    const bidi::FloatModel model = bidi::read_records(stream, kit::Width::single, get_type(), where);
    const Blocks blocks = read_blocks(stream, where);
    const std::uint32_t format = bidi::read_output_format(stream, where);
    bidi::install(*this, model, where);
    set_blocks(blocks);
    output_format = format;
}

void LCBLSTMLayer::dump_binary(std::ostream& stream) const {
    check_impl();
    kit::write_label(stream, "LCBLSTM");
    bidi::write_records(stream, *this, kit::Width::single);
    write_blocks(stream, *this);
    kit::write_field<std::uint32_t>(stream, output_format);
}

void LCBLSTMLayer::load_xml(const XmlNode* element) {
    const kit::Where where(lcblstm_source, "vimora::impl_host::LCBLSTMLayer::load_xml");
    kit::check_xml_type(element, "LCBLSTM", "BLSTMLayer::load_xml()", where);
    const Blocks blocks = blocks_attributes(element, where);
    const std::uint32_t format = bidi::output_format_attribute(element, where);
    const bidi::FloatModel model = bidi::read_children(element, get_type(), where);
    bidi::install(*this, model, where);
    set_blocks(blocks);
    output_format = format;
}

void LCBLSTMLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    check_impl();
    XmlNode* element = layer_element(document, "LCBLSTM", *this);
    store_attribute(document, element, "output_format", bidi::output_format_text(output_format));
    bidi::append_children(element, document, *this);
    // Attached last, so an exception while the weights are written leaves the parent without a
    // half-filled layer element.
    parent->append_node(element);
}

// Returns the block outputs side by side and carries the stream on in state. A call of at most C +
// F frames runs as one block and may leave look-ahead frames held for the next call. A longer call
// loops over its blocks and puts out any held frames before it returns, so it leaves the buffer
// empty.
std::shared_ptr<Minibatch> LCBLSTMLayer::forward(const MinibatchList& inputs,
                                                 std::shared_ptr<NNLayerState> state) const {
    const VornTimeGuard timed("vimora::LCBLSTMLayer::forward");
    const kit::Where where(lcblstm_source, "vimora::impl_host::LCBLSTMLayer::forward");
    check_impl();
    const Minibatch& input = kit::single_input(inputs, get_type(), where);
    if (!state)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s needs its stream state", get_type().c_str());
    auto& stream = dynamic_cast<LCBLSTMLayerState&>(*state);
    // The call works on a copy, which the stream takes over only when every block has run.
    LCBLSTMLayerState work(stream.forward_state ? stream.forward_state->clone() : nullptr,
                           stream.backward_state ? stream.backward_state->clone() : nullptr,
                           stream.buffer);

    const Eigen::MatrixXf& X = input.content;
    const Eigen::Index T = X.cols();
    const Eigen::Index C = chunk_size, block = C + future_chunk_size;
    Eigen::MatrixXf Y;
    // With C = 4, F = 2 and store_buffer on, a first call of 6 frames gives 6 columns and holds
    // the last 2; a second call of 4 frames is joined to them and fills a block of 6 again.
    if (T <= block) {
        forward_chunk(Y, X, work);
    } else {
        std::vector<Eigen::MatrixXf> parts;
        for (Eigen::Index pos = 0; pos < T;) {
            // While frames are held only C new ones are taken, since forward_chunk puts the held
            // ones in front. With C = 4, F = 2, 14 frames and an empty buffer, store_buffer on
            // takes 6, 4 and 4 and runs a block of 6 each time; off takes 6, 6 and 2, and the last
            // 2 go through forward_unsplit.
            const Eigen::Index len =
                std::min(T - pos, store_buffer && work.buffer.cols() > 0 ? C : block);
            parts.emplace_back();
            forward_chunk(parts.back(), X.middleCols(pos, len), work);
            pos += len;
        }
        if (work.buffer.cols() > 0) {
            // The held look-ahead frames once more, then a fresh backward state as after every
            // block.
            const Eigen::MatrixXf held = std::move(work.buffer);
            // A moved-from matrix has no promised content, so the buffer is emptied explicitly: it
            // goes back into the stream below and must say that nothing is held.
            work.buffer.resize(0, 0);
            parts.emplace_back();
            forward_unsplit(parts.back(), held, work);
            work.backward_state = backward_direction->create_state();
        }
        // Counted from the parts because held frames appear in two blocks, so the total can exceed
        // T. The 14 frames with store_buffer on give parts of 6, 6, 6 and 2 columns, 20 in all.
        Eigen::Index columns = 0;
        for (const auto& part : parts) columns += part.cols();
        Y.resize(parts.front().rows(), columns);
        Eigen::Index at = 0;
        for (const auto& part : parts) {
            Y.middleCols(at, part.cols()) = part;
            at += part.cols();
        }
    }
    stream.forward_state = std::move(work.forward_state);
    stream.backward_state = std::move(work.backward_state);
    stream.buffer = std::move(work.buffer);
    return std::make_shared<Minibatch>(std::move(Y));
}

// Running needs a stream state, so this overload does no work and hands back a null pointer, which
// the caller has to expect.
std::shared_ptr<Minibatch> LCBLSTMLayer::forward(const MinibatchList&) const { return nullptr; }

// Runs one block: the held frames, if there are any and store_buffer is on, followed by in.
// Exactly C + F frames are treated as a chunk with its look-ahead; any other width, such as the
// short end of a stream, runs straight through in both directions. result gets one column for each
// frame of the joined block, held frames included.
Eigen::MatrixXf& LCBLSTMLayer::forward_chunk(Eigen::MatrixXf& result, const Eigen::MatrixXf& in,
                                             LCBLSTMLayerState& state) const {
    const kit::Where where(lcblstm_source, "vimora::impl_host::LCBLSTMLayer::forward_chunk");
    Eigen::MatrixXf W;
    if (store_buffer && state.buffer.cols() > 0) {
        // Held and new frames share one matrix, so their feature counts must agree. An input
        // without columns is exempt: the block is then the held frames alone.
        if (in.cols() > 0 && in.rows() != state.buffer.rows())
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "Layer %s got frames of %lld features after frames of %lld in "
                                "one stream",
                                get_type().c_str(), static_cast<long long>(in.rows()),
                                static_cast<long long>(state.buffer.rows()));
        W.resize(state.buffer.rows(), state.buffer.cols() + in.cols());
        W.leftCols(state.buffer.cols()) = state.buffer;
        W.rightCols(in.cols()) = in;
    } else {
        W = in;
    }
    result.resize(0, 0);
    const Eigen::Index C = chunk_size, F = future_chunk_size;
    if (W.cols() == C + F) {
        LSTMLayerState& fs = cell::stream_state(state.forward_state, cells(), get_type(), where);
        const auto chunk = forward_direction->forward(one_input(W.leftCols(C)), state.forward_state);
        // Copies of the state at the end of the chunk. The look-ahead run starts there and moves
        // the state F frames further, but with store_buffer on those same frames open the next
        // block. Without the restore below, the forward direction would run them twice in a row.
        const Eigen::VectorXf hidden = fs.hidden, cell = fs.cell;
        const auto ahead =
            forward_direction->forward(one_input(W.rightCols(F)), state.forward_state);
        fs.hidden = hidden;
        fs.cell = cell;
        // This run starts at the block's last frame and moves towards the first, so its outputs
        // for the chunk have already seen the F look-ahead frames.
        const auto back = backward_direction->forward_reverse(one_input(W), state.backward_state);
        const Eigen::MatrixXf& Bk = back->content;
        const Eigen::Index R = chunk->content.rows();
        // sum adds the two directions, squashes the result with tanh and keeps the row count of
        // one direction; otherwise the forward outputs are stacked above the backward ones. With 3
        // cells per direction that is 3 rows or 6.
        if (output_format == sum) {
            result.resize(Bk.rows(), Bk.cols());
            result.leftCols(C) = (chunk->content + Bk.leftCols(C)).array().tanh().matrix();
            result.rightCols(F) = (ahead->content + Bk.rightCols(F)).array().tanh().matrix();
        } else {
            result.resize(R + Bk.rows(), Bk.cols());
            result.topLeftCorner(R, C) = chunk->content;
            result.topRightCorner(R, F) = ahead->content;
            result.bottomRows(Bk.rows()) = Bk;
        }
        if (store_buffer) state.buffer = W.rightCols(F);
    } else {
        forward_unsplit(result, W, state);
        // The held frames were part of this run, so keeping them would feed them in again.
        if (store_buffer) state.buffer.resize(0, 0);
    }
    // A backward run ends at its block's first frame, and that state says nothing about the frames
    // after the next block, so each block starts afresh. Only the forward state and the buffer
    // carry over.
    state.backward_state = backward_direction->create_state();
    return result;
}

Eigen::MatrixXf& LCBLSTMLayer::forward_unsplit(Eigen::MatrixXf& result,
                                               const Eigen::MatrixXf& in,
                                               LCBLSTMLayerState& state) const {
    if (in.cols() == 0) {
        // No frames, whatever their feature count: nothing runs and no state changes.
        result.resize(output_format == sum ? cells() : 2 * cells(), 0);
        return result;
    }
    result = run_both(one_input(in), state.forward_state, state.backward_state, true);
    return result;
}

void LCBLSTMLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("LCBLSTM", kit::loading_factory<LCBLSTMLayer>());
}

void LCBLSTMLayer::regist_compressed_builder() {
    kit::regist_compressed<LCBLSTMLayer, CompressedLCBLSTMLayer>("LCBLSTM", "CompressedLCBLSTM");
}

void LCBLSTMLayer::regist_quantized_builder() {
    kit::regist_quantized<QuantizedLCBLSTMLayer>("LCBLSTM", "QuantizedLCBLSTM");
}

void LCBLSTMLayer::regist_sm_builder() {
    Builder<SMNNLayerBuilder>::regist("LCBLSTM", kit::sm_loading_factory<SMLCBLSTMLayer>());
}

void LCBLSTMLayer::regist_sm_finder() {
    Builder<SMNNLayerFinder>::regist("LCBLSTM", kit::sm_finding_factory<SMLCBLSTMLayer>());
}

// ---- CompressedLCBLSTMLayer ----------------------------------------------------------------------

CompressedLCBLSTMLayer::CompressedLCBLSTMLayer(std::string name) : LCBLSTMLayer(std::move(name)) {
    set_type("CompressedLCBLSTM");
}

CompressedLCBLSTMLayer::CompressedLCBLSTMLayer(const LCBLSTMLayer& layer) : LCBLSTMLayer(layer) {
    set_type("CompressedLCBLSTM");
}

void CompressedLCBLSTMLayer::load_binary(std::istream& stream) {
    const kit::Where where(lcblstm_source, "vimora::impl_host::CompressedLCBLSTMLayer::load_binary");
    kit::read_label(stream, "CompressedLCBLSTM", "CompressedLCBLSTM Layer", where);
    // Same field order as LCBLSTMLayer::load_binary; the label and the width of the weights
    // differ.
    const bidi::FloatModel model = bidi::read_records(stream, kit::Width::half, get_type(), where);
    const Blocks blocks = read_blocks(stream, where);
    const std::uint32_t format = bidi::read_output_format(stream, where);
    bidi::install(*this, model, where);
    set_blocks(blocks);
    output_format = format;
}

void CompressedLCBLSTMLayer::dump_binary(std::ostream& stream) const {
    check_impl();
    kit::write_label(stream, "CompressedLCBLSTM");
    bidi::write_records(stream, *this, kit::Width::half);
    write_blocks(stream, *this);
    kit::write_field<std::uint32_t>(stream, output_format);
}

// ---- QuantizedLCBLSTMLayer -----------------------------------------------------------------------

QuantizedLCBLSTMLayer::QuantizedLCBLSTMLayer(std::string name) : LCBLSTMLayer(std::move(name)) {
    set_type("QuantizedLCBLSTM");
}

QuantizedLCBLSTMLayer::QuantizedLCBLSTMLayer(std::string name, const XmlNode* element)
    : QuantizedLCBLSTMLayer(std::move(name)) {
    // Called from this body because virtual calls made while loading then resolve to this class,
    // which a base constructor could not give them. The element must be of type "LCBLSTM", with
    // float weights; load_xml2 takes the quantized form.
    LCBLSTMLayer::load_xml(element);
}

std::unique_ptr<LSTMLayer> QuantizedLCBLSTMLayer::create_direction(
    const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
    const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
    const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
    const Eigen::Ref<const Eigen::VectorXf>& lateral_bias) {
    return bidi::quantized_direction(name, upward_weight, upward_bias, lateral_weight,
                                     lateral_bias);
}

void QuantizedLCBLSTMLayer::load_binary2(std::istream& stream) {
    const kit::Where where(lcblstm_source, "vimora::impl_host::QuantizedLCBLSTMLayer::load_binary2");
    kit::read_label(stream, "QuantizedLCBLSTM", "QuantizedBLSTM Layer", where);
    bidi::Directions read = bidi::read_quantized_records(stream, where);
    const Blocks blocks = read_blocks(stream, where);
    set_directions(std::move(read.forward), std::move(read.backward), where);
    set_blocks(blocks);
    // This record has no output format after its block settings, so a layer read from it is set to
    // concat. load_xml2 does the same.
    output_format = concat;
}

void QuantizedLCBLSTMLayer::load_xml2(const XmlNode* element) {
    const kit::Where where(lcblstm_source, "vimora::impl_host::QuantizedLCBLSTMLayer::load_xml2");
    kit::check_xml_type(element, "QuantizedLCBLSTM", "QuantizedLCBLSTMLayer::load_xml()", where);
    const Blocks blocks = blocks_attributes(element, where);
    bidi::Directions read = bidi::read_quantized_children(element, where);
    set_directions(std::move(read.forward), std::move(read.backward), where);
    set_blocks(blocks);
    output_format = concat;
}

void QuantizedLCBLSTMLayer::dump_binary(std::ostream& stream) const {
    const kit::Where where(lcblstm_source, "vimora::impl_host::QuantizedLCBLSTMLayer::dump_binary");
    check_impl();
    kit::write_label(stream, "QuantizedLCBLSTM");
    bidi::write_quantized_records(stream, *this, where);
    write_blocks(stream, *this);
}

void QuantizedLCBLSTMLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    const kit::Where where(lcblstm_source, "vimora::impl_host::QuantizedLCBLSTMLayer::dump_xml");
    check_impl();
    XmlNode* element = layer_element(document, "QuantizedLCBLSTM", *this);
    bidi::append_quantized_children(element, document, *this, where);
    parent->append_node(element);
}

// ---- SMLCBLSTMLayer ------------------------------------------------------------------------------

SMLCBLSTMLayer::SMLCBLSTMLayer(std::string name, const SMManager& manager)
    : LCBLSTMLayer(name), sm_(std::make_shared<bidi::SMDirections>(manager, name)) {}

SMLCBLSTMLayer::~SMLCBLSTMLayer() = default;

const SMManager& SMLCBLSTMLayer::manager() const { return sm_->manager(); }

std::unique_ptr<LSTMLayer> SMLCBLSTMLayer::create_direction(
    const std::string& name, const Eigen::Ref<const RowMajorMatrixXf>& upward_weight,
    const Eigen::Ref<const Eigen::VectorXf>& upward_bias,
    const Eigen::Ref<const RowMajorMatrixXf>& lateral_weight,
    const Eigen::Ref<const Eigen::VectorXf>& lateral_bias) {
    return sm_->direction(name, upward_weight, upward_bias, lateral_weight, lateral_bias);
}

namespace {
// load_shared_memory looks up the three block settings by these names and types, so both places
// have to change together.
void put_fields(kit::SMBuild& build, const LCBLSTMLayer& layer) {
    build.put_scalar<std::int32_t>("chunk_size", layer.chunk_size);
    build.put_scalar<std::int32_t>("future_chunk_size", layer.future_chunk_size);
    build.put_scalar<bool>("store_buffer", layer.store_buffer);
    build.put_scalar<std::int32_t>("output_format", static_cast<std::int32_t>(layer.output_format));
}
}  // namespace

void SMLCBLSTMLayer::load_binary(std::istream& stream) {
    // The first step loads through the base class, named explicitly so that the call does not come
    // back to this override. The second stores members that the first has set, so it is of use
    // only after the load.
    sm_->build(
        static_cast<LCBLSTMLayer&>(*this), [&] { LCBLSTMLayer::load_binary(stream); },
        [&](kit::SMBuild& build) { put_fields(build, *this); });
}

void SMLCBLSTMLayer::load_xml(const XmlNode* element) {
    sm_->build(
        static_cast<LCBLSTMLayer&>(*this), [&] { LCBLSTMLayer::load_xml(element); },
        [&](kit::SMBuild& build) { put_fields(build, *this); });
}

void SMLCBLSTMLayer::load_shared_memory() {
    constexpr const char* owner = "SMLCBLSTMLayer";
    const kit::Where where(lcblstm_source, "vimora::impl_host::SMLCBLSTMLayer::load_shared_memory");
    const std::uint32_t format = sm_->find_output_format(where);
    sm_->attach(*this, where);
    output_format = format;
    // Values from the segment have not passed through read_blocks or blocks_attributes, so they
    // are gathered in a local and checked here before set_blocks takes them.
    Blocks blocks;
    blocks.chunk_size = kit::find_scalar<std::int32_t>(manager(), "chunk_size", owner, where);
    blocks.future_chunk_size =
        kit::find_scalar<std::int32_t>(manager(), "future_chunk_size", owner, where);
    blocks.store_buffer = kit::find_scalar<bool>(manager(), "store_buffer", owner, where);
    check_blocks(blocks, where);
    set_blocks(blocks);
}

}  // namespace vimora::impl_host
