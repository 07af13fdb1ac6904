/*
 * Runs a two-dimensional convolution over a matrix whose columns are frames and whose rows stack
 * the channels, and loads or stores the layer as binary or XML. A load builds a constant Kernel,
 * which checks its shapes and unrolls the weights once, then installs it with the pads. forward()
 * needs a loaded kernel and a state of this layer's own type: it copies the input, padded with
 * zeros, into that state and has the Kernel convolve it. The state keeps the padded input between
 * calls, so Kernel::get() can recompute single windows afterwards. The compressed variant reuses
 * this code with half-width binary records.
 */
#include "vimora/framescore/nnlayer/convolution2d.h"

#include "convolution_kit.h"
#include "vimora/base/vorn_time.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* conv2d_source = "vimora/src/lib/framescore/nnlayer/convolution2d";
constexpr const char* conv2d_kernel_fn = "vimora::impl_host::Convolution2DLayer::Kernel::Kernel";
constexpr const char* conv2d_execute_fn = "vimora::impl_host::Convolution2DLayer::Kernel::execute";
constexpr const char* conv2d_forward_fn = "vimora::impl_host::Convolution2DLayer::forward";
constexpr const char* conv2d_xml_fn = "vimora::impl_host::Convolution2DLayer::load_xml";

// The noreturn mark lets callers use this as the end of a path: load_xml() leaves p[k] unset when
// a conversion fails and must not go on from there.
[[noreturn]] void conv2d_fail(const kit::Where& where, const char* message) {
    throw_runtime_error(where.file, where.line, where.function, nullptr, "%s", message);
}

void conv2d_at_least(std::int64_t value, std::int64_t least, const char* what,
                     const kit::Where& where) {
    conv::at_least(value, least, what, "Convolution2D", where);
}

// The padded height, checked against the kernel: a window must fit at least once.
std::int64_t padded_height(const Convolution2DLayer::Kernel& k, std::int32_t ph,
                           const kit::Where& where) {
    // Widened to 64 bits before doubling, so a huge pad cannot wrap. An input height of 40 with a
    // pad of 1 gives 42, and a kernel of height 43 is refused. The frame axis has no such test
    // because forward() widens short inputs itself.
    const std::int64_t height = std::int64_t{k.input_dim} + 2 * std::int64_t{ph};
    if (k.size.first > height)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The kernel of layer Convolution2D is taller (%d) than its padded "
                            "input (%lld)",
                            k.size.first, static_cast<long long>(height));
    return height;
}

Convolution2DLayerState& own_state(const std::shared_ptr<NNLayerState>& state,
                                   const std::string& type, const kit::Where& where) {
    // A null state and a state of another layer type both end up as nullptr here and raise the
    // same error. The returned reference borrows from the caller's shared_ptr.
    auto* own = dynamic_cast<Convolution2DLayerState*>(state.get());
    if (own == nullptr)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "invalid state for layer %s", type.c_str());
    return *own;
}

}  // namespace

// ---- Convolution2DLayer::Kernel ------------------------------------------------------------------

Convolution2DLayer::Kernel::Kernel(std::int32_t input_channels, std::int32_t input_dim,
                                   std::int32_t output_channels,
                                   std::pair<std::int32_t, std::int32_t> size,
                                   std::pair<std::int32_t, std::int32_t> stride,
                                   Eigen::MatrixXf weight_in, Eigen::VectorXf bias_in)
    : input_channels(input_channels), input_dim(input_dim), output_channels(output_channels),
      size(size), stride(stride), weight(std::move(weight_in)), bias(std::move(bias_in)) {
    // The arguments weight_in and bias_in are already moved from, so the checks below read the
    // members weight and bias. Kernel height against input height is not tested here, since the
    // pads are unknown to the Kernel; the loaders do that with padded_height().
    const kit::Where where(conv2d_source, conv2d_kernel_fn);
    conv2d_at_least(input_channels, 1, "input channel count", where);
    conv2d_at_least(input_dim, 1, "input height", where);
    conv2d_at_least(output_channels, 1, "output channel count", where);
    conv2d_at_least(size.first, 1, "kernel height", where);
    conv2d_at_least(size.second, 1, "kernel width", where);
    conv2d_at_least(stride.first, 1, "row stride", where);
    conv2d_at_least(stride.second, 1, "frame stride", where);
    const std::int64_t C = input_channels, F = output_channels, kh = size.first, kw = size.second;
    // The weights form a grid of blocks, one row of blocks per input channel and one column of
    // blocks per output channel. With C = 2, F = 4 and a 3 by 2 kernel the matrix must be 6 by 8.
    // The products are taken in 64 bits so they cannot wrap into a false match.
    if (weight.rows() != C * kh || weight.cols() != F * kw)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Weight matrix size is not %d * %d.", static_cast<int>(C * kh),
                            static_cast<int>(kw * F));
    if (bias.size() != F)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Bias vector size is not %d.", static_cast<int>(weight.cols() / kw));
    // Unrolled order ((j C + c) kh + i): frame offset, channel, row offset.
    packed_.resize(F, C * kw * kh);
    // Each row of packed_ holds one output channel's whole window in the order in which
    // consecutive buffer columns are walked. With C = 2 and a 3 by 2 kernel, f = 1, c = 1, j = 1,
    // i = 2 goes to column (1 * 2 + 1) * 3 + 2 = 11 and comes from weight(5, 3).
    for (std::int64_t f = 0; f < F; ++f)
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t j = 0; j < kw; ++j)
                for (std::int64_t i = 0; i < kh; ++i)
                    packed_(f, (j * C + c) * kh + i) = weight(c * kh + i, f * kw + j);
}

Convolution2DLayer::Kernel::~Kernel() = default;

// Expects forward() to have filled the buffer and the pads of the state first. The Kernel itself
// stays unchanged; what varies from call to call lives in the state.
Eigen::MatrixXf Convolution2DLayer::Kernel::execute(Convolution2DLayerState& state) const {
    const VornTimeGuard timed("vimora::Convolution2DLayer::forward::Kernel::execute");
    const kit::Where where(conv2d_source, conv2d_execute_fn);
    // pads[0] and pads[1] are the rows added above and below each channel, so this is the height
    // of one channel inside the buffer, not of the raw input.
    const std::int64_t height = std::int64_t{state.pads[0]} + input_dim + state.pads[1];
    if (state.buffer.rows() != std::int64_t{input_channels} * height ||
        state.buffer.cols() < size.second)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Input matrix size is not %d * N.", input_channels * input_dim);
    // The shared routine works in three dimensions, so depth, kernel depth and depth stride are
    // all 1 here. The height passed is the padded one, because the zeros are already part of the
    // buffer.
    const conv::Geometry g{input_channels, 1, height, output_channels, 1, size.first,
                           size.second, 1, stride.first, stride.second};
    // Made on first use and then kept in the state, so later calls with the same state reuse it.
    if (!state.work) state.work = std::make_unique<conv::Work>();
    return conv::convolve(g, packed_.data(), bias.data(), state.buffer, *state.work);
}

// A window must lie wholly inside the padded buffer. With height 10, kernel height 3 and stride 2,
// y = 3 ends at row 9 and passes, while y = 4 would need 11 rows and fails. A state that has not
// been through forward() has no columns, so every position is out of range.
bool Convolution2DLayer::Kernel::is_in_range(const Convolution2DLayerState& state, std::int32_t y,
                                             std::int32_t x) const {
    const std::int64_t height = std::int64_t{state.pads[0]} + input_dim + state.pads[1];
    return y >= 0 && x >= 0 && std::int64_t{y} * stride.first + size.first <= height &&
           std::int64_t{x} * stride.second + size.second <= state.buffer.cols() &&
           state.buffer.rows() >= std::int64_t{input_channels} * height;
}

bool Convolution2DLayer::Kernel::is_in_range(const Convolution2DLayerState& state) const {
    return is_in_range(state, state.position[0], state.position[1]);
}

// Recomputes one output value from the cursor fields of the state, using the original weight
// matrix instead of packed_. The bias is not added, so the result is the bare sum of products.
float Convolution2DLayer::Kernel::get(const Convolution2DLayerState& state) const {
    const std::int32_t y = state.position[0], x = state.position[1];
    const std::int32_t c = state.input_channel, f = state.output_channel;
    if (!is_in_range(state) || c < 0 || c >= input_channels || f < 0 || f >= output_channels)
        throw_runtime_error(conv2d_source, __LINE__,
                            "vimora::impl_host::Convolution2DLayer::Kernel::get", nullptr,
                            "This position(%d,%d) is out of range.", y, x);
    const std::int64_t height = std::int64_t{state.pads[0]} + input_dim + state.pads[1];
    // Channels are stacked by padded height in the buffer but by kernel height in the weights,
    // hence the different row factors. With height 10, c = 1, y = 2 and a row stride of 2, the
    // window starts at buffer row 14.
    return (weight.block(std::int64_t{c} * size.first, std::int64_t{f} * size.second, size.first,
                         size.second)
                .array() *
            state.buffer
                .block(c * height + std::int64_t{y} * stride.first, std::int64_t{x} * stride.second,
                       size.first, size.second)
                .array())
        .sum();
}

// ---- Convolution2DLayerState ---------------------------------------------------------------------

Convolution2DLayerState::Convolution2DLayerState() = default;
// The scratch work is deliberately not among the copied members: a clone starts without it and
// execute() makes a new one, so two states never write to the same scratch memory.
Convolution2DLayerState::Convolution2DLayerState(const Convolution2DLayerState& other)
    : input_channel(other.input_channel), output_channel(other.output_channel),
      position{other.position[0], other.position[1]},
      pads{other.pads[0], other.pads[1], other.pads[2], other.pads[3]}, buffer(other.buffer) {}
Convolution2DLayerState::~Convolution2DLayerState() = default;

std::shared_ptr<NNLayerState> Convolution2DLayerState::clone() const {
    return std::make_shared<Convolution2DLayerState>(*this);
}

// ---- Convolution2DLayer --------------------------------------------------------------------------

Convolution2DLayer::Convolution2DLayer(std::string name)
    : Convolution2DLayer(std::move(name), "Convolution2D") {}

// The delegated constructor has finished before the load starts, so if load_xml() throws, the
// destructor still runs.
Convolution2DLayer::Convolution2DLayer(std::string name, const XmlNode* element)
    : Convolution2DLayer(std::move(name)) {
    load_xml(element);
}

Convolution2DLayer::Convolution2DLayer(std::string name, std::string type)
    : NNLayer(std::move(name), std::move(type)) {}

Convolution2DLayer::~Convolution2DLayer() = default;

std::shared_ptr<NNLayerState> Convolution2DLayer::create_state() const {
    return std::make_shared<Convolution2DLayerState>();
}

// Shared by the plain and compressed loaders. The nine fields come in the order channels, input
// height, output channels, two pads, kernel size, stride, and must match write_record(). Both
// weight records are read before the counts are checked, so a rejected count leaves the stream
// past the bias.
void Convolution2DLayer::read_record(std::istream& stream, bool half, const char* kind,
                                     const char* function) {
    const kit::Where where(conv2d_source, function);
    kit::read_label(stream, kind, std::string(kind) + " Layer", where);
    std::int32_t v[9];
    for (std::int32_t& value : v) value = kit::read_field<std::int32_t>(stream, "Convolution2D", where);
    const auto width = half ? kit::Width::half : kit::Width::single;
    Eigen::MatrixXf weight = kit::read_matrix_record(stream, width);
    Eigen::VectorXf bias = kit::read_vector_record(stream, width);
    auto made = std::make_shared<const Kernel>(v[0], v[1], v[2], std::pair{v[5], v[6]},
                                               std::pair{v[7], v[8]}, std::move(weight),
                                               std::move(bias));
    conv2d_at_least(v[3], 0, "row pad", where);
    conv2d_at_least(v[4], 0, "frame pad", where);
    padded_height(*made, v[3], where);
    // Assigned last, so a failed read or check leaves the previous kernel and pads together as
    // they were.
    pad[0] = v[3];
    pad[1] = v[4];
    kernel = std::move(made);
}

// Writes the same order that read_record() expects; a change to one must be made in the other. The
// weights are narrowed on the way out when half is set, while those in memory keep their
// precision.
void Convolution2DLayer::write_record(std::ostream& stream, bool half, const char* kind,
                                      const char* function) const {
    if (!kernel) kit::not_loaded(get_type(), kit::Where(conv2d_source, function));
    const Kernel& k = *kernel;
    kit::write_label(stream, kind);
    for (const std::int32_t value : {k.input_channels, k.input_dim, k.output_channels, pad[0],
                                     pad[1], k.size.first, k.size.second, k.stride.first,
                                     k.stride.second})
        kit::write_field(stream, value);
    const auto width = half ? kit::Width::half : kit::Width::single;
    kit::write_matrix_record(stream, k.weight, width);
    kit::write_vector_record(stream, k.bias, width);
}

void Convolution2DLayer::load_binary(std::istream& stream) {
    read_record(stream, false, "Convolution2D", "vimora::impl_host::Convolution2DLayer::load_binary");
}

void Convolution2DLayer::dump_binary(std::ostream& stream) const {
    write_record(stream, false, "Convolution2D", "vimora::impl_host::Convolution2DLayer::dump_binary");
}

void Convolution2DLayer::load_xml(const XmlNode* element) {
    const kit::Where where(conv2d_source, conv2d_xml_fn);
    kit::check_xml_type(element, "Convolution2D", "Convolution2DLayer::load_xml()", where);
    const auto input_size = conv::read_input_size(element, "Convolution2D", 2, where);
    const std::string channels = fetch_attribute_or_default(element, "output_channel", "1");
    const std::int32_t F = kit::strtol32(channels.c_str(), nullptr, 10);
    const auto pads = fetch_attribute_list(element, "pad", ",", "");
    constexpr const char* pad_error =
        "The pad attribute must have two numbers nodes of type \"Convolution2D\" ";
    if (pads.size() != 2) conv2d_fail(where, pad_error);
    std::int32_t p[2];
    for (int k = 0; k < 2; ++k) {
        // A conversion error is turned into the same message as a wrong number of entries, so
        // callers see one kind of failure for a bad pad.
        try {
            p[k] = kit::stoi32(pads[k]);
        } catch (const std::exception&) {
            conv2d_fail(where, pad_error);
        }
    }
    conv::ElementParts parts = conv::read_element_parts(element, "Convolution2D", 2, where);
    auto made = std::make_shared<const Kernel>(
        input_size[0], input_size[1], F, std::pair{parts.size[0], parts.size[1]},
        std::pair{parts.stride[0], parts.stride[1]}, std::move(parts.weight), std::move(parts.bias));
    conv2d_at_least(p[0], 0, "row pad", where);
    conv2d_at_least(p[1], 0, "frame pad", where);
    // Called for its check alone. It needs the finished kernel, yet must come before the members
    // below are replaced.
    padded_height(*made, p[0], where);
    pad[0] = p[0];
    pad[1] = p[1];
    kernel = std::move(made);
}

void Convolution2DLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    if (!kernel)
        kit::not_loaded(get_type(), kit::Where(conv2d_source,
                                               "vimora::impl_host::Convolution2DLayer::dump_xml"));
    const Kernel& k = *kernel;
    // The type written is the literal that load_xml() checks for, not get_type().
    XmlNode* element = kit::append_layer_element(
        parent, document, "Convolution2D", get_name(),
        {{"input_size", conv::joined({k.input_channels, k.input_dim})},
         {"output_channel", std::to_string(k.output_channels)},
         {"pad", conv::joined({pad[0], pad[1]})}});
    XmlNode* shape = kit::append_child(element, document, "kernel");
    store_attribute(document, shape, "size", conv::joined({k.size.first, k.size.second}));
    store_attribute(document, shape, "stride", conv::joined({k.stride.first, k.stride.second}));
    dump_matrix_xml(kit::append_child(element, document, "weight"), k.weight, document);
    dump_vector_xml(kit::append_child(element, document, "bias"), k.bias, document);
}

// Writes to the state but not to the layer, so one loaded layer can serve several states, while a
// single state can serve one call at a time.
std::shared_ptr<Minibatch> Convolution2DLayer::forward(const MinibatchList& inputs,
                                                       std::shared_ptr<NNLayerState> state) const {
    const VornTimeGuard timed("vimora::Convolution2DLayer::forward");
    const kit::Where where(conv2d_source, conv2d_forward_fn);
    const Minibatch& input = kit::single_input(inputs, *this, where);
    if (!kernel) kit::not_loaded(get_type(), where);
    Convolution2DLayerState& own = own_state(state, get_type(), where);
    const Kernel& k = *kernel;
    // Puts the cursor read by Kernel::get() back to the first output, since an old position may
    // lie outside the new input.
    own.input_channel = own.output_channel = 0;
    own.position[0] = own.position[1] = 0;
    const Eigen::MatrixXf& x = input.content;
    const std::int64_t C = k.input_channels, H = k.input_dim, T = x.cols();
    if (x.rows() != C * H)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Input matrix size is not %d * N.", static_cast<int>(C * H));
    const std::int64_t top = pad[0], left = pad[1];
    std::int64_t right = pad[1];
    // An input too short for one window gets extra zeros on the right until exactly one fits. With
    // T = 3, a pad of 1 and a kernel width of 7, 3 + 2 < 7, so right becomes 7 - 3 - 1 = 3 and the
    // width is 7.
    if (T + 2 * left < k.size.second) right = k.size.second - T - left;
    const std::int64_t height = H + 2 * top;
    const std::int64_t width = T + left + right;
    const std::int64_t rows = conv::checked_product(C, height, get_type(), where);
    // The result is dropped; the call is there to check the total size before the buffer is
    // allocated.
    conv::checked_product(rows, width, get_type(), where);
    own.pads[0] = own.pads[1] = static_cast<std::int32_t>(top);
    own.pads[2] = static_cast<std::int32_t>(left);
    own.pads[3] = static_cast<std::int32_t>(right);
    if (own.buffer.rows() != rows || own.buffer.cols() != width) own.buffer.resize(rows, width);
    if (top == 0 && left == 0 && right == 0) {
        own.buffer = x;
    } else {
        // A reused or freshly resized buffer holds old or undefined values, and the copy below
        // fills just the inner part. With H = 4 and top = 1 the padded height is 6, so channel 1
        // moves from input rows 4 to 7 to buffer rows 7 to 10.
        own.buffer.setZero();
        for (std::int64_t c = 0; c < C; ++c)
            own.buffer.block(c * height + top, left, H, T) = x.middleRows(c * H, H);
    }
    return std::make_shared<Minibatch>(k.execute(own));
}

// Without a state there is nowhere to put the padded input, so this overload throws on every call.
std::shared_ptr<Minibatch> Convolution2DLayer::forward(const MinibatchList&) const {
    throw_runtime_error(conv2d_source, __LINE__, conv2d_forward_fn, nullptr, "NOT IMPLEMENTED");
}

void Convolution2DLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Convolution2D", kit::loading_factory<Convolution2DLayer>());
}

void Convolution2DLayer::regist_compressed_builder() {
    kit::regist_compressed<Convolution2DLayer, CompressedConvolution2DLayer>(
        "Convolution2D", "CompressedConvolution2D");
}

// ---- CompressedConvolution2DLayer ----------------------------------------------------------------

CompressedConvolution2DLayer::CompressedConvolution2DLayer(std::string name)
    : Convolution2DLayer(std::move(name), "CompressedConvolution2D") {}

// Starts as a copy of a loaded layer and changes the type name. No weight is converted here;
// narrowing happens in dump_binary().
CompressedConvolution2DLayer::CompressedConvolution2DLayer(const Convolution2DLayer& loaded)
    : Convolution2DLayer(loaded) {
    set_type("CompressedConvolution2D");
}

// The label differs from the plain one, so read_label() is given the compressed name along with
// the half width.
void CompressedConvolution2DLayer::load_binary(std::istream& stream) {
    read_record(stream, true, "CompressedConvolution2D",
                "vimora::impl_host::CompressedConvolution2DLayer::load_binary");
}

void CompressedConvolution2DLayer::dump_binary(std::ostream& stream) const {
    write_record(stream, true, "CompressedConvolution2D",
                 "vimora::impl_host::CompressedConvolution2DLayer::dump_binary");
}

}  // namespace vimora::impl_host
