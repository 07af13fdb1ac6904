/*
 * Computes each output frame as a weighted sum of input columns, with one weight matrix per tap,
 * taps `dilation` columns apart and output frames `stride` columns apart. Both loaders read the
 * settings first and then call build, which checks the sizes and copies weights and bias into
 * buffers that the taps point into. Forward needs a state from create_state, made after the layer
 * is loaded. In causal mode that state carries unread columns from block to block, so the blocks
 * of one stream must pass through one state in order.
 */
#include "vimora/framescore/nnlayer/tdnn.h"

#include <algorithm>
#include <cstring>

#include "layer_kit.h"
#include "../../math/float_product.h"

namespace vimora::impl_host {
namespace {

// Whether the attribute holds one of the six flag texts; sets value when it does.
bool read_flag(const XmlNode* element, const char* name, bool& value) {
    const std::string text = fetch_attribute(element, name);
    const bool yes = text == "true" || text == "True" || text == "1";
    const bool no = text == "false" || text == "False" || text == "0";
    if (yes || no) value = yes;
    return yes || no;
}

std::int32_t read_int(const XmlNode* element, const char* name) {
    return kit::stoi32(fetch_attribute(element, name));
}

}  // namespace

// ---- Taps ----------------------------------------------------------------------------------------

void TimeDelayLayer::Kernel::apply(
    const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& x,
    Eigen::Ref<Eigen::MatrixXf> y) const {
    // The product is added to y, so the caller clears y before the first tap.
    detail::add_row_column_product(data_, cols_, rows_, cols_, x.data(), x.outerStride(), x.cols(),
                                   y.data(), y.outerStride());
}

void TimeDelayLayer::GKernel::apply(
    const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& x,
    Eigen::Ref<Eigen::MatrixXf> y) const {
    // The weight here is a single row with one factor per channel, so no channel mixes with
    // another. The result is added to y as well.
    detail::add_scaled_columns(data_, cols_, x.data(), x.outerStride(), x.cols(), y.data(),
                               y.outerStride());
}

// ---- Fields and forms ------------------------------------------------------------------------------

TimeDelayLayer::TimeDelayLayer(std::string name, std::string type, const char* kind,
                               const char* source)
    : NNLayer(std::move(name), std::move(type)), kind_(kind), source_(source) {}
TimeDelayLayer::~TimeDelayLayer() = default;

// For type "TDNN" and name "load_xml" this gives "vimora::impl_host::TDNNLayer::load_xml". Callers
// that build a Where keep the string in a local, because Where is given its character pointer.
std::string TimeDelayLayer::method(const std::string& type, const char* name) const {
    return "vimora::impl_host::" + type + "Layer::" + name;
}

void TimeDelayLayer::incorrect(const char* what, const char* function) const {
    throw_runtime_error(source_, __LINE__, function, nullptr, "Incorrect \"%s\" for \"%s\"", what,
                        kind_);
}

std::shared_ptr<float[]> TimeDelayLayer::alloc_buffer(const std::string&, Eigen::Index rows,
                                                      Eigen::Index cols) const {
    // The floats are uninitialised, and build fills each block right after asking for it. The name
    // is not used here.
    return std::shared_ptr<float[]>(new float[static_cast<std::size_t>(rows * cols)]);
}

Eigen::Index TimeDelayLayer::output_size() const {
    if (kernels.empty()) return 0;
    // A grouped tap is one row with a column per channel, so its outputs are counted by columns. A
    // full tap has a row per output.
    return groups ? kernels[0]->weight().cols() : kernels[0]->weight().rows();
}

std::int64_t TimeDelayLayer::kernel_width() const {
    // Columns from the first to the last tap, both included: 3 taps with dilation 2 span (3 - 1) *
    // 2 + 1 = 5.
    return (static_cast<std::int64_t>(kernels.size()) - 1) * dilation + 1;
}

void TimeDelayLayer::build(const RowMajorMatrixXf& weight, std::int32_t kernel,
                           const RowMajorMatrixXf& bias_matrix, const char* function) {
    // Everything is judged before anything is sized from it.
    if (kernel < 1) incorrect("kernel", function);
    // Computed in 64 bits, since the product of two large 32-bit settings could overflow. Two taps
    // with dilation -1 give width 0 and are refused below.
    const std::int64_t width = (std::int64_t{kernel} - 1) * dilation + 1;
    // A tap spacing that makes the window narrower than one frame (a negative dilation with two
    // or more taps) would have the taps read before the start of the padded working input.
    if (width < 1) incorrect("dilation", function);
    // A causal forward carries width - frames * stride columns over, which could drop below zero
    // with a stride wider than the window. With a window of 3, stride 5 and 3 columns, one frame
    // would use 5 and leave -2.
    if (causal && stride > width) incorrect("stride", function);
    // The weight matrix stacks the taps on top of each other. Ungrouped, 6 rows with kernel 3 make
    // 2 output rows per tap, and fewer rows than taps make 0, which is refused. Grouped taps take
    // one row each.
    const Eigen::Index rows_per_tap = groups ? 1 : weight.rows() / kernel;
    if (rows_per_tap < 1 || weight.rows() < rows_per_tap * kernel) incorrect("weight", function);
    const Eigen::Index c = weight.cols();
    const Eigen::Index out_rows = groups ? c : rows_per_tap;
    if ((bias_matrix.rows() != 1 && bias_matrix.cols() != 1) || bias_matrix.size() != out_rows)
        incorrect("bias", function);
    // The old weights are dropped after all the checks above, so refused matrices do not replace
    // them.
    buffers.clear();
    kernels.clear();
    for (std::int32_t k = 0; k < kernel; ++k) {
        auto buffer = alloc_buffer("weight" + std::to_string(k), rows_per_tap, c);
        // With 2 rows per tap, tap 1 takes rows 2 and 3 of the stack. The copy lets the caller's
        // matrix go away after build.
        Eigen::Map<RowMajorMatrixXf>(buffer.get(), rows_per_tap, c) =
            weight.middleRows(k * rows_per_tap, rows_per_tap);
        if (groups)
            kernels.push_back(std::make_shared<const GKernel>(buffer.get(), 1, c));
        else
            kernels.push_back(std::make_shared<const Kernel>(buffer.get(), rows_per_tap, c));
        // The tap holds a bare pointer into this block, so the shared pointer must be kept as long
        // as the tap is used.
        buffers.push_back(std::move(buffer));
    }
    auto bias_buffer = alloc_buffer("bias", out_rows, 1);
    // A one-row and a one-column bias hold their values in the same order.
    std::memcpy(bias_buffer.get(), bias_matrix.data(), sizeof(float) * out_rows);
    // Also a bare pointer, kept valid by the entry added to buffers below.
    bias_ = bias_buffer.get();
    bias_size_ = out_rows;
    buffers.push_back(std::move(bias_buffer));
}

RowMajorMatrixXf TimeDelayLayer::stacked_weight() const {
    const Eigen::Index rows = kernels.empty() ? 0 : kernels[0]->weight().rows();
    // Undoes the split made in build: tap k goes back to rows k * rows onwards, so a dumped layer
    // loads with its taps in the same order.
    RowMajorMatrixXf stacked(rows * static_cast<Eigen::Index>(kernels.size()), input_size());
    for (std::size_t k = 0; k < kernels.size(); ++k)
        stacked.middleRows(static_cast<Eigen::Index>(k) * rows, rows) = kernels[k]->weight();
    return stacked;
}

void TimeDelayLayer::load_xml(const XmlNode* element) {
    const std::string function = method(kind_, "load_xml");
    const kit::Where where(source_, function.c_str());
    // Compared with the kind and not with get_type(), so a compressed layer also expects the plain
    // type text in XML, which is what dump_xml writes.
    if (fetch_attribute(element, "type") != kind_)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "%s::load_xml() has been called for a wrong layer type - "
                            "indicating an implementation error",
                            kind_);
    if (!read_flag(element, "groups", groups)) incorrect("groups", where.function);
    if (!read_flag(element, "causal", causal)) incorrect("causal", where.function);
    pad = read_int(element, "pad");
    if (pad < 0) incorrect("pad", where.function);
    const std::int32_t kernel = read_int(element, "kernel");
    dilation = read_int(element, "dilation");
    stride = read_int(element, "stride");
    if (stride < 0) incorrect("stride", where.function);
    // Build tests this again, but here a bad kernel is reported before the matrices are parsed.
    if (kernel < 1) incorrect("kernel", where.function);
    const RowMajorMatrixXf weight =
        load_row_major_matrix_xml(kit::required_child(element, "weight", kind_, where));
    const RowMajorMatrixXf bias_matrix =
        load_row_major_matrix_xml(kit::required_child(element, "bias", kind_, where));
    build(weight, kernel, bias_matrix, where.function);
}

void TimeDelayLayer::load_binary(std::istream& stream) {
    const std::string type = get_type();
    const std::string function = method(type, "load_binary");
    const kit::Where where(source_, function.c_str());
    kit::read_label(stream, type, type + " Layer", where);
    const auto width = is_compressed() ? kit::Width::half : kit::Width::single;
    // The fields have no tags for their order, so this sequence must match dump_binary: groups,
    // causal, pad, dilation, stride, kernel, weight, bias. Any nonzero flag counts as true.
    groups = kit::read_field<std::int32_t>(stream, "groups", where) != 0;
    causal = kit::read_field<std::int32_t>(stream, "causal", where) != 0;
    pad = kit::read_field<std::int32_t>(stream, "pad", where);
    dilation = kit::read_field<std::int32_t>(stream, "dilation", where);
    stride = kit::read_field<std::int32_t>(stream, "stride", where);
    const auto kernel = kit::read_field<std::int32_t>(stream, "kernel", where);
    const RowMajorMatrixXf weight = kit::read_matrix_record(stream, width);
    const RowMajorMatrixXf bias_matrix = kit::read_matrix_record(stream, width);
    // Checked after the whole record is read, so the stream already stands behind the record when
    // a setting is refused.
    if (pad < 0) incorrect("pad", where.function);
    if (stride < 0) incorrect("stride", where.function);
    build(weight, kernel, bias_matrix, where.function);
}

void TimeDelayLayer::dump_binary(std::ostream& stream) const {
    const std::string function = method(get_type(), "dump_binary");
    if (kernels.empty())
        throw_runtime_error(source_, __LINE__, function.c_str(), nullptr,
                            "Layer %s holds no values to write", get_type().c_str());
    const auto width = is_compressed() ? kit::Width::half : kit::Width::single;
    kit::write_label(stream, get_type());
    kit::write_field<std::int32_t>(stream, groups ? 1 : 0);
    kit::write_field<std::int32_t>(stream, causal ? 1 : 0);
    kit::write_field(stream, pad);
    kit::write_field(stream, dilation);
    kit::write_field(stream, stride);
    // The number of taps must be written because the stacked weight does not show it: 6 rows could
    // be 3 taps of 2 rows or 2 taps of 3.
    kit::write_field(stream, static_cast<std::int32_t>(kernels.size()));
    kit::write_matrix_record(stream, stacked_weight(), width);
    // load_binary reads this back as a matrix, and build accepts a bias of one row or one column.
    kit::write_vector_record(stream, bias(), width);
}

void TimeDelayLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    if (kernels.empty())
        throw_runtime_error(source_, __LINE__, method(kind_, "dump_xml").c_str(), nullptr,
                            "Layer %s holds no values to write", get_type().c_str());
    XmlNode* element = kit::append_layer_element(parent, document, kind_, get_name());
    store_attribute(document, element, "groups", groups ? "true" : "false");
    store_attribute(document, element, "causal", causal ? "true" : "false");
    store_attribute(document, element, "pad", std::to_string(pad));
    store_attribute(document, element, "kernel", std::to_string(kernels.size()));
    store_attribute(document, element, "dilation", std::to_string(dilation));
    store_attribute(document, element, "stride", std::to_string(stride));
    // load_xml does not read this attribute; it takes the input size from the columns of the
    // weight.
    store_attribute(document, element, "input_size", std::to_string(input_size()));
    dump_matrix_xml(kit::append_child(element, document, "weight"), stacked_weight(), document);
    dump_vector_xml(kit::append_child(element, document, "bias"), Eigen::VectorXf(bias()),
                    document);
}

std::shared_ptr<Minibatch> TimeDelayLayer::forward(const MinibatchList&) const {
    // Taps need a state, so this overload without one throws; TDNNLayer computes its frames in the
    // overload that takes a state.
    throw_runtime_error(source_, __LINE__, method(kind_, "forward").c_str(), nullptr,
                        "NOT IMPLEMENTED");
}

// ---- Time-delay forward ------------------------------------------------------------------------------

TDNNLayer::TDNNLayer(std::string name) : TDNNLayer(std::move(name), "TDNN") {}
// The type may differ in a derived layer while the kind stays "TDNN", so such layers share the XML
// form and the message texts.
TDNNLayer::TDNNLayer(std::string name, std::string type)
    : TimeDelayLayer(std::move(name), std::move(type), "TDNN", "tdnn") {}
TDNNLayer::~TDNNLayer() = default;

std::shared_ptr<NNLayerState> TDNNLayerState::clone() const {
    // Copies the buffered columns and the counters, so the clone can continue the stream apart
    // from the original.
    return std::make_shared<TDNNLayerState>(*this);
}

std::shared_ptr<NNLayerState> TDNNLayer::create_state() const {
    auto state = std::make_shared<TDNNLayerState>();
    // Forward compares the tap count, the stride and the row count of the buffer with the layer,
    // so a state made before a load that changes them is refused. The buffer starts without
    // columns and grows in forward.
    state->taps = kernels.size();
    state->step = stride;
    state->work.resize(input_size(), 0);
    return state;
}

std::shared_ptr<Minibatch> TDNNLayer::forward(const MinibatchList& inputs,
                                              std::shared_ptr<NNLayerState> state_ptr) const {
    const kit::Where where(source(), "vimora::impl_host::TDNNLayer::forward");
    const Minibatch& input = kit::single_input(inputs, get_type(), where);
    const Eigen::MatrixXf& x = input.content;
    const Eigen::Index c = input_size();
    if (x.rows() != c)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Dimension mismatch in layer %s: %d vs %d", get_type().c_str(),
                            static_cast<int>(x.rows()), static_cast<int>(c));
    // A null state and a state of another class both give null here and end in the same error.
    auto* state = dynamic_cast<TDNNLayerState*>(state_ptr.get());
    if (state == nullptr || state->taps != kernels.size() || state->step != stride ||
        kernels.empty() || state->work.rows() != c)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The state does not fit layer %s", get_type().c_str());
    // The loaders let a stride of 0 through, so it is stopped here before it divides the frame
    // count.
    if (stride < 1) incorrect("stride", where.function);
    const std::int64_t kw = kernel_width();
    const std::int64_t overlap = causal ? state->carried : 0;
    if (x.cols() + pad + overlap < kw)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Input data size is less than kernel width in layer %s: (input:%d + "
                            "overlap:%d + pad:%d) vs kernel_width:%d",
                            get_type().c_str(), static_cast<int>(x.cols()),
                            static_cast<int>(overlap), pad, static_cast<int>(kw));

    // The padded working input z: output frame t reads its columns t stride + k dilation.
    const Eigen::Index lead = (!causal || !state->started) ? pad : 0;
    // A causal layer pads in front of the first block alone, while any other layer pads both ends
    // of each input.
    const Eigen::Index trail = causal ? 0 : pad;
    const Eigen::Index carried = causal ? state->carried : 0;
    const Eigen::Index width = lead + carried + x.cols() + trail;
    // Width 10, window 5 and stride 2 give 5 / 2 + 1 = 3 frames, starting at columns 0, 2 and 4. A
    // later causal block can fall short of the window, because the check above counts pad although
    // no padding is added then; it yields 0 frames and its columns are all carried on.
    const Eigen::Index frames = width >= kw ? (width - kw) / stride + 1 : 0;
    Eigen::MatrixXf& work = state->work;
    if (state->begin + width > work.cols()) {
        // Out of room: the context moves to the front, and the buffer grows with room for
        // further blocks of this length.
        if (carried > 0)
            std::memmove(work.data(), work.data() + state->begin * c,
                         sizeof(float) * static_cast<std::size_t>(carried * c));
        state->begin = 0;
        // conservativeResize keeps the context that was just moved to the front, which a plain
        // resize could lose. Doubling leaves room for later blocks before the next move.
        if (width > work.cols()) work.conservativeResize(Eigen::NoChange, 2 * width);
    }
    // Taken after any resize, because that can move the memory. Carried columns already lie at the
    // start of this range, so just the padding and the new input are written.
    auto z = work.middleCols(state->begin, width);
    // Leading padding comes only without context (a stream's first block, or not causal).
    z.leftCols(lead).setZero();
    z.middleCols(lead + carried, x.cols()) = x;
    z.rightCols(trail).setZero();

    const Eigen::Index out_rows = output_size();
    Eigen::MatrixXf y;
    if (!groups && stride == 1 && frames >= 16) {
        // Stored feature by feature, the input gives each tap's product runs of consecutive
        // frames against broadcast weights; the result is the transposed output.
        RowMajorMatrixXf& rows = state->work_rows;
        // These buffers grow but do not shrink, so they may be wider than this block. The product
        // below therefore gets cols() as row stride and not the block's width.
        if (rows.rows() != c || rows.cols() < width) rows.resize(c, width);
        rows.leftCols(width) = z;
        RowMajorMatrixXf& out = state->out_rows;
        if (out.rows() != out_rows || out.cols() < frames) out.resize(out_rows, frames);
        out.leftCols(frames).setZero();
        // In this layout neighbouring floats of a row are neighbouring frames, so tap k starts k *
        // dilation floats further on. That holds for stride 1, which the branch requires.
        for (std::size_t k = 0; k < kernels.size(); ++k)
            detail::add_product_every_row(
                {frames, c, out_rows, rows.data() + static_cast<Eigen::Index>(k) * dilation,
                 rows.cols(), kernels[k]->weight().data(), 1, c, out.data(), out.cols()});
        // The shape stays out_rows x frames, and the assignment converts the row-by-row storage to
        // the column order of y.
        y = out.leftCols(frames);
    } else if (groups) {
        // Per-channel taps: every output column sums its taps in registers, up to 16 at a time.
        y = Eigen::MatrixXf::Zero(out_rows, frames);
        const float* taps[16];
        // 20 taps run as a batch of 16 and a batch of 4. Both add into the same y, which is why it
        // starts at zero.
        for (std::size_t k0 = 0; k0 < kernels.size() && frames > 0; k0 += 16) {
            const int n = static_cast<int>(std::min<std::size_t>(16, kernels.size() - k0));
            for (int k = 0; k < n; ++k) taps[k] = kernels[k0 + k]->weight().data();
            // The first tap of the batch reads k0 * dilation columns into z. Offsets and strides
            // are counted in floats, hence the factor c.
            detail::add_tap_columns(taps, n, c, z.data() + static_cast<Eigen::Index>(k0) * dilation * c,
                                    dilation * c, stride * c, frames, y.data(), out_rows);
        }
    } else {
        // Each tap over all output frames at once: its columns are `stride` frames apart.
        y = Eigen::MatrixXf::Zero(out_rows, frames);
        for (std::size_t k = 0; k < kernels.size() && frames > 0; ++k) {
            const Eigen::Index first = static_cast<Eigen::Index>(k) * dilation;
            // Column t of this map is column t * stride + k * dilation of z, without a copy. With
            // width 10, stride 2 and 3 taps of dilation 2, the last column read is 2 * 2 + 2 * 2 =
            // 8, inside z.
            const Eigen::Map<const Eigen::MatrixXf, 0, Eigen::OuterStride<>> columns(
                z.data() + first * c, c, frames, Eigen::OuterStride<>(stride * c));
            kernels[k]->apply(columns, y);
        }
    }
    if (causal) {
        // Keep every frame from the first one the next output frame reads.
        const Eigen::Index used = frames * stride;
        state->begin += used;
        state->carried = width - used;
        // Turns the leading padding off for later blocks, so a new stream needs a fresh state.
        state->started = true;
    } else {
        // No context is kept, so the next input can overwrite the buffer from its start.
        state->begin = 0;
    }
    // Added once per output frame, after all taps are summed.
    y.colwise() += bias();
    return std::make_shared<Minibatch>(std::move(y));
}

// ---- Registrations ---------------------------------------------------------------------------------

void TDNNLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("TDNN", kit::loading_factory<TDNNLayer>());
}

void TDNNLayer::regist_compressed_builder() {
    kit::regist_compressed<TDNNLayer, CompressedTDNNLayer>("TDNN", "CompressedTDNN");
}

// The label of the binary record becomes "CompressedTDNN", while the kind stays "TDNN" for XML.
CompressedTDNNLayer::CompressedTDNNLayer(std::string name)
    : TDNNLayer(std::move(name), "CompressedTDNN") {}

CompressedTDNNLayer::CompressedTDNNLayer(const TDNNLayer& plain) : TDNNLayer(plain) {
    // The base copy brings the plain layer's type along, so it is replaced here; otherwise
    // dump_binary would write the plain label.
    set_type("CompressedTDNN");
}

}  // namespace vimora::impl_host
