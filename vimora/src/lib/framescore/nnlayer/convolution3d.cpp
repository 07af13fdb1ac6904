/*
 * Runs a three-dimensional convolution over depth, height and time, with the kernel weights held
 * either on the heap or in shared memory. The loaders read the shape and weights and get their
 * kernel from create_kernel(), for which SMConvolution3DLayer has its own version. Both kernel
 * kinds pass check(), set their shape fields and then call attach(), which maps the raw arrays and
 * builds the unrolled copy used for computing. forward() copies the input into the caller's state
 * and runs the kernel on it; no padding is added. A second process can attach to weights already
 * placed in shared memory.
 */
#include "vimora/framescore/nnlayer/convolution3d.h"

#include <algorithm>

#include "convolution_kit.h"
#include "sm_kit.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* conv3d_source = "vimora/src/lib/framescore/nnlayer/convolution3d";
constexpr const char* conv3d_forward_fn = "vimora::impl_host::Convolution3DLayer::forward";
constexpr const char* conv3d_sm_fn = "vimora::impl_host::SMKernel::SMKernel";
constexpr const char* conv3d_owner = "SMKernel";

void conv3d_at_least(std::int64_t value, std::int64_t least, const char* what,
                     const kit::Where& where) {
    conv::at_least(value, least, what, "Convolution3D", where);
}

// The array deleter is needed because the memory comes from new[], which a plain shared_ptr<float>
// would release with the wrong form of delete. An empty array still allocates one element, so the
// pointer is never null.
WeightBuffer heap_copy(const float* values, Eigen::Index count) {
    std::shared_ptr<float> buffer(new float[static_cast<std::size_t>(std::max<Eigen::Index>(count, 1))],
                                  std::default_delete<float[]>());
    std::copy(values, values + count, buffer.get());
    return buffer;
}

// The empty deleter makes this a borrowed pointer: dropping the last reference frees nothing. The
// segment must therefore stay mapped for as long as a kernel uses the buffer.
WeightBuffer in_segment(const float* values) {
    return WeightBuffer(values, [](const float*) {});
}

}  // namespace

// ---- Convolution3DLayer::Kernel ------------------------------------------------------------------

void Convolution3DLayer::Kernel::check(std::int32_t C, std::int32_t D, std::int32_t H,
                                       std::int32_t F, Eigen::Index weight_rows,
                                       Eigen::Index weight_cols, Size3D size, Size3D stride,
                                       Eigen::Index bias_size, const char* function) {
    // Both constructors of SMKernel and the one of Kernel come through here before attach(), whose
    // loops index the weights without any test of their own.
    const kit::Where where(conv3d_source, function);
    conv3d_at_least(C, 1, "input channel count", where);
    conv3d_at_least(D, 1, "input depth", where);
    conv3d_at_least(H, 1, "input height", where);
    conv3d_at_least(F, 1, "output channel count", where);
    conv3d_at_least(size.d, 1, "kernel depth", where);
    conv3d_at_least(size.h, 1, "kernel height", where);
    conv3d_at_least(size.t, 1, "kernel length", where);
    conv3d_at_least(stride.d, 1, "depth stride", where);
    conv3d_at_least(stride.h, 1, "height stride", where);
    conv3d_at_least(stride.t, 1, "time stride", where);
    // There is no padding on these two axes, so a larger kernel could never fit. Time is left out
    // because the number of frames is not known until execute().
    if (size.d > D || size.h > H)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The kernel of layer Convolution3D (%d x %d) exceeds its input (%d x %d)",
                            size.d, size.h, D, H);
    // Depth and height offsets of every channel pair are stacked in rows, and time runs along the
    // columns. With C = 2, F = 4 and a kernel of depth 2, height 3 and length 5, the matrix must
    // be 48 by 5.
    const std::int64_t rows = std::int64_t{C} * F * size.d * size.h;
    if (weight_rows != rows)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Weight matrix size is not %d * N.", static_cast<int>(rows));
    if (bias_size != F)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Bias vector size is not %d.", F);
    if (weight_cols != size.t)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The weight of layer Convolution3D has %lld columns, not the kernel "
                            "length %d",
                            static_cast<long long>(weight_cols), size.t);
}

Convolution3DLayer::Kernel::Kernel(std::int32_t C, std::int32_t D, std::int32_t H, std::int32_t F,
                                   const Eigen::MatrixXf& w, Size3D size_in, Size3D stride_in,
                                   const Eigen::VectorXf& b) {
    check(C, D, H, F, w.rows(), w.cols(), size_in, stride_in, b.size(),
          "vimora::impl_host::Kernel::Kernel");
    input_channels = C;
    input_depth = D;
    input_dim = H;
    output_channels = F;
    size = size_in;
    stride = stride_in;
    // The values are copied, so the caller's matrices may go away. The shape fields above must be
    // set before attach(), which reads them to size and fill packed_.
    buffers = {heap_copy(w.data(), w.size()), heap_copy(b.data(), b.size())};
    attach(buffers[0].get(), w.rows(), w.cols(), buffers[1].get(), b.size());
}

Convolution3DLayer::Kernel::~Kernel() = default;

// The maps point straight at the given arrays and own nothing; the entries in buffers keep heap
// arrays alive. packed_, by contrast, is a real copy that each kernel holds for itself, even when
// the weights lie in shared memory.
void Convolution3DLayer::Kernel::attach(const float* weight_data, Eigen::Index rows,
                                        Eigen::Index cols, const float* bias_data,
                                        Eigen::Index bias_size) {
    weight = std::make_shared<const Eigen::Map<const Eigen::MatrixXf>>(weight_data, rows, cols);
    bias = std::make_shared<const Eigen::Map<const Eigen::VectorXf>>(bias_data, bias_size);
    const std::int64_t C = input_channels, F = output_channels;
    const std::int64_t kd = size.d, kh = size.h, kt = size.t;
    const auto& W = *weight;
    // Unrolled order ((k C + c) kd + i) kh + j: time offset, channel, depth and row offset.
    packed_.resize(F, C * kd * kt * kh);
    // Time moves from the columns of W to the outermost place in the row of packed_. With C = 2, a
    // kernel of depth 2, height 3 and length 2, and f = 0, c = 1, i = 1, j = 2, k = 1, the target
    // column is ((1 * 2 + 1) * 2 + 1) * 3 + 2 = 23, the last of 24, and the source is W(11, 1).
    for (std::int64_t f = 0; f < F; ++f)
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t i = 0; i < kd; ++i)
                for (std::int64_t k = 0; k < kt; ++k)
                    for (std::int64_t j = 0; j < kh; ++j)
                        packed_(f, ((k * C + c) * kd + i) * kh + j) =
                            W((f * C + c) * kd * kh + i * kh + j, k);
}

// Expects forward() to have filled the buffer. The row count is checked here and not in forward(),
// so this is where an input of the wrong height is refused.
Eigen::MatrixXf Convolution3DLayer::Kernel::execute(Convolution3DLayerState& state) const {
    const kit::Where where(conv3d_source, "vimora::impl_host::Kernel::execute");
    const std::int64_t rows = std::int64_t{input_depth} * input_channels * input_dim;
    if (state.buffer.rows() != rows)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Input matrix size is not %d * N.", static_cast<int>(rows));
    // An input with fewer frames than the kernel length is an error, as no frames are added to
    // make up a window.
    if (state.buffer.cols() < size.t)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Input of %d frames is shorter than the kernel (%d) of layer "
                            "Convolution3D",
                            static_cast<int>(state.buffer.cols()), size.t);
    const conv::Geometry g{input_channels, input_depth, input_dim, output_channels, size.d, size.h,
                           size.t,         stride.d,    stride.h,  stride.t};
    // Kept in the state after the first call, so the kernel itself can stay constant and be used
    // with several states.
    if (!state.work) state.work = std::make_unique<conv::Work>();
    return conv::convolve(g, packed_.data(), bias->data(), state.buffer, *state.work);
}

// Start plus kernel size must stay within each axis. With a depth of 8, kernel depth 3 and stride
// 2, d = 2 ends at 7 and passes, while d = 3 would need 9 and fails. The products are widened
// first so a large index cannot wrap into range.
bool Convolution3DLayer::Kernel::is_in_range(const Convolution3DLayerState& state, std::int32_t d,
                                             std::int32_t h, std::int32_t t) const {
    return d >= 0 && h >= 0 && t >= 0 &&
           std::int64_t{d} * stride.d + size.d <= input_depth &&
           std::int64_t{h} * stride.h + size.h <= input_dim &&
           std::int64_t{t} * stride.t + size.t <= state.buffer.cols() &&
           state.buffer.rows() == std::int64_t{input_depth} * input_channels * input_dim;
}

bool Convolution3DLayer::Kernel::is_in_range(const Convolution3DLayerState& state) const {
    return is_in_range(state, state.position[0], state.position[1], state.position[2]);
}

// Recomputes one output from the cursor fields of the state with the original weights. The bias is
// not added, so the result is the sum of products alone.
float Convolution3DLayer::Kernel::get(const Convolution3DLayerState& state) const {
    const std::int32_t d = state.position[0], h = state.position[1], t = state.position[2];
    const std::int32_t c = state.input_channel, f = state.output_channel;
    if (!is_in_range(state) || c < 0 || c >= input_channels || f < 0 || f >= output_channels)
        throw_runtime_error(conv3d_source, __LINE__, "vimora::impl_host::Kernel::get", nullptr,
                            "This position(%d,%d%d) is out of range.", d, h, t);
    const std::int64_t D = input_depth, H = input_dim, C = input_channels;
    float sum = 0.0f;
    // One depth offset at a time, because the kernel's depth slices lie size.h rows apart in the
    // weights but H rows apart in the buffer, so no single block covers them all.
    for (std::int64_t i = 0; i < size.d; ++i) {
        const Eigen::MatrixXf w = weight->block((f * C + c) * size.d * size.h + i * size.h, 0,
                                                size.h, size.t);
        // Rows run over channel, then depth, then height. With D = 4, H = 5, c = 1, d = 1, a depth
        // stride of 2, i = 1, h = 1 and a height stride of 1, the block starts at row 20 + 3 * 5 +
        // 1 = 36.
        const Eigen::MatrixXf x = state.buffer.block(c * D * H + (d * std::int64_t{stride.d} + i) * H +
                                                         h * std::int64_t{stride.h},
                                                     t * std::int64_t{stride.t}, size.h, size.t);
        sum += (w.array() * x.array()).sum();
    }
    return sum;
}

// ---- Convolution3DLayer::SMKernel ----------------------------------------------------------------

Convolution3DLayer::SMKernel::SMKernel(const SMManager& manager, std::int32_t C, std::int32_t D,
                                       std::int32_t H, std::int32_t F, const Eigen::MatrixXf& w,
                                       Size3D size_in, Size3D stride_in, const Eigen::VectorXf& b) {
    // Tested before anything is placed in the segment, so a bad shape leaves no objects behind.
    check(C, D, H, F, w.rows(), w.cols(), size_in, stride_in, b.size(), conv3d_sm_fn);
    kit::SMBuild build(manager);
    // The returned pointer refers to the copy inside the segment, and it is this copy that
    // attach() maps below. The names used here are the ones the attaching constructor looks up, so
    // a renamed entry has to change in both.
    const float* weight_data = build.put_array("weight", w.data(), static_cast<std::size_t>(w.size()));
    build.put_scalar("weight_rows", static_cast<std::int32_t>(w.rows()));
    build.put_scalar("weight_cols", static_cast<std::int32_t>(w.cols()));
    const VectorView bias_view = build.put_vector("bias", b);
    build.put_scalar("input_channels", C);
    build.put_scalar("input_depth", D);
    build.put_scalar("input_dim", H);
    build.put_scalar("output_channels", F);
    // The two shape objects are constructed through the manager and not through build, so this
    // constructor has to undo the first by hand if the second throws.
    Size3D* made_size = manager.construct<Size3D>("size")(size_in);
    try {
        manager.construct<Size3D>("stride")(stride_in);
    } catch (...) {
        (void)made_size;
        // destroy() is called on the segment itself, so it is given the full name and not the
        // short one the manager takes.
        manager.segment()->destroy<Size3D>(manager.full_name("size").c_str());
        throw;
    }
    // Committed after the last named object is in place, so a failure before this point leaves the
    // build uncommitted.
    build.commit();
    input_channels = C;
    input_depth = D;
    input_dim = H;
    output_channels = F;
    size = size_in;
    stride = stride_in;
    buffers = {in_segment(weight_data), in_segment(bias_view.data)};
    attach(weight_data, w.rows(), w.cols(), bias_view.data, b.size());
}

// Attaches to weights that are already in the segment instead of writing any. Each entry has to
// exist, and the counts must match the array lengths: 48 rows by 5 columns need 240 floats.
// Negative counts are refused separately, since two of them would multiply to a positive number
// that could match.
Convolution3DLayer::SMKernel::SMKernel(const SMManager& manager) {
    const kit::Where where(conv3d_source, conv3d_sm_fn);
    const auto w = manager.find<float>("weight");
    if (w.first == nullptr) kit::missing_object("weight", conv3d_owner, where);
    const auto rows = kit::find_scalar<std::int32_t>(manager, "weight_rows", conv3d_owner, where);
    const auto cols = kit::find_scalar<std::int32_t>(manager, "weight_cols", conv3d_owner, where);
    const auto b = manager.find<float>("bias");
    if (b.first == nullptr) kit::missing_object("bias", conv3d_owner, where);
    const auto bias_size = kit::find_scalar<std::int32_t>(manager, "bias_size", conv3d_owner, where);
    const auto C = kit::find_scalar<std::int32_t>(manager, "input_channels", conv3d_owner, where);
    const auto D = kit::find_scalar<std::int32_t>(manager, "input_depth", conv3d_owner, where);
    const auto H = kit::find_scalar<std::int32_t>(manager, "input_dim", conv3d_owner, where);
    const auto F = kit::find_scalar<std::int32_t>(manager, "output_channels", conv3d_owner, where);
    const auto s = manager.find<Size3D>("size");
    if (s.first == nullptr) kit::missing_object("size", conv3d_owner, where);
    const auto t = manager.find<Size3D>("stride");
    if (t.first == nullptr) kit::missing_object("stride", conv3d_owner, where);
    // What another process left must fit together before anything is read through it.
    if (rows < 0 || cols < 0 || std::uint64_t(std::int64_t{rows} * cols) != w.second ||
        bias_size < 0 || std::uint64_t(bias_size) != b.second)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "SMKernel data in shared memory do not fit together.");
    // The counts now agree with the arrays; this tests them against the kernel shape, so that the
    // loops in attach() stay inside the mapped weights.
    check(C, D, H, F, rows, cols, *s.first, *t.first, bias_size, conv3d_sm_fn);
    input_channels = C;
    input_depth = D;
    input_dim = H;
    output_channels = F;
    size = *s.first;
    stride = *t.first;
    // Borrowed pointers: destroying this kernel leaves the arrays in the segment for other users.
    buffers = {in_segment(w.first), in_segment(b.first)};
    attach(w.first, rows, cols, b.first, bias_size);
}

Convolution3DLayer::SMKernel::~SMKernel() = default;

// ---- Convolution3DLayerState ---------------------------------------------------------------------

Convolution3DLayerState::Convolution3DLayerState() = default;
// Leaves out the scratch work, so a clone gets its own on its first execute() and does not share
// it with the source.
Convolution3DLayerState::Convolution3DLayerState(const Convolution3DLayerState& other)
    : input_channel(other.input_channel), output_channel(other.output_channel),
      position{other.position[0], other.position[1], other.position[2]}, buffer(other.buffer) {}
Convolution3DLayerState::~Convolution3DLayerState() = default;

std::shared_ptr<NNLayerState> Convolution3DLayerState::clone() const {
    return std::make_shared<Convolution3DLayerState>(*this);
}

// ---- Convolution3DLayer --------------------------------------------------------------------------

Convolution3DLayer::Convolution3DLayer(std::string name) : NNLayer(std::move(name), "Convolution3D") {}

// During construction a call to create_kernel() resolves to this class's version, so a layer built
// from XML this way has its weights on the heap.
Convolution3DLayer::Convolution3DLayer(std::string name, const XmlNode* element)
    : Convolution3DLayer(std::move(name)) {
    load_xml(element);
}

Convolution3DLayer::~Convolution3DLayer() = default;

std::shared_ptr<NNLayerState> Convolution3DLayer::create_state() const {
    return std::make_shared<Convolution3DLayerState>();
}

// The Kernel copies both arrays into buffers of its own, so the arguments need not outlive this
// call.
std::shared_ptr<Convolution3DLayer::Kernel> Convolution3DLayer::create_kernel(
    std::int32_t C, std::int32_t D, std::int32_t H, std::int32_t F, Eigen::MatrixXf weight,
    Size3D size, Size3D stride, Eigen::VectorXf bias) {
    return std::make_shared<Kernel>(C, D, H, F, weight, size, stride, bias);
}

void Convolution3DLayer::load_binary(std::istream& stream) {
    const kit::Where where(conv3d_source, "vimora::impl_host::Convolution3DLayer::load_binary");
    kit::read_label(stream, "Convolution3D", "Convolution3D Layer", where);
    std::int32_t v[10];
    // The order is input channels, depth, height, output channels, then kernel size and stride,
    // each as depth, height, time. dump_binary() writes the same ten fields in the same order.
    for (std::int32_t& value : v) value = kit::read_field<std::int32_t>(stream, "Convolution3D", where);
    Eigen::MatrixXf weight = kit::read_matrix_record(stream, kit::Width::single);
    // The bias is read as a matrix and reduced to a vector; its length is compared with the output
    // channel count later, in check().
    Eigen::VectorXf bias = kit::column_or_first_row(kit::read_matrix_record(stream, kit::Width::single));
    // The member is replaced after create_kernel() has returned, so a kernel that fails its checks
    // leaves the previous one in place.
    kernel = create_kernel(v[0], v[1], v[2], v[3], std::move(weight), Size3D{v[4], v[5], v[6]},
                           Size3D{v[7], v[8], v[9]}, std::move(bias));
}

// Reads through the maps, so heap and shared-memory kernels are written alike.
void Convolution3DLayer::dump_binary(std::ostream& stream) const {
    if (!kernel)
        kit::not_loaded(get_type(), kit::Where(conv3d_source,
                                               "vimora::impl_host::Convolution3DLayer::dump_binary"));
    const Kernel& k = *kernel;
    kit::write_label(stream, "Convolution3D");
    for (const std::int32_t value :
         {k.input_channels, k.input_depth, k.input_dim, k.output_channels, k.size.d, k.size.h,
          k.size.t, k.stride.d, k.stride.h, k.stride.t})
        kit::write_field(stream, value);
    kit::write_matrix_record(stream, *k.weight, kit::Width::single);
    kit::write_vector_record(stream, *k.bias, kit::Width::single);
}

void Convolution3DLayer::load_xml(const XmlNode* element) {
    const kit::Where where(conv3d_source, "vimora::impl_host::Convolution3DLayer::load_xml");
    kit::check_xml_type(element, "Convolution3D", "Convolution3DLayer::load_xml()", where);
    const auto i = conv::read_input_size(element, "Convolution3D", 3, where);
    const std::string channels = fetch_attribute_or_default(element, "output_channel", "1");
    const std::int32_t F = kit::strtol32(channels.c_str(), nullptr, 10);
    conv::ElementParts parts = conv::read_element_parts(element, "Convolution3D", 3, where);
    const auto& z = parts.size;
    const auto& s = parts.stride;
    // The axes keep the order of the attributes: depth, height, time. output_channel falls back to
    // 1 when it is absent, and check() then compares it with the bias length and the weight rows.
    kernel = create_kernel(i[0], i[1], i[2], F, std::move(parts.weight), Size3D{z[0], z[1], z[2]},
                           Size3D{s[0], s[1], s[2]}, std::move(parts.bias));
}

void Convolution3DLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    if (!kernel)
        kit::not_loaded(get_type(), kit::Where(conv3d_source,
                                               "vimora::impl_host::Convolution3DLayer::dump_xml"));
    const Kernel& k = *kernel;
    XmlNode* element = kit::append_layer_element(
        parent, document, "Convolution3D", get_name(),
        {{"input_size", conv::joined({k.input_channels, k.input_depth, k.input_dim})},
         {"output_channel", std::to_string(k.output_channels)}});
    XmlNode* shape = kit::append_child(element, document, "kernel");
    store_attribute(document, shape, "size", conv::joined({k.size.d, k.size.h, k.size.t}));
    store_attribute(document, shape, "stride", conv::joined({k.stride.d, k.stride.h, k.stride.t}));
    dump_matrix_xml(kit::append_child(element, document, "weight"), *k.weight, document);
    // The bias is a map over borrowed memory, so it is copied into a plain vector for this call.
    dump_vector_xml(kit::append_child(element, document, "bias"), Eigen::VectorXf(*k.bias), document);
}

std::shared_ptr<Minibatch> Convolution3DLayer::forward(const MinibatchList& inputs,
                                                       std::shared_ptr<NNLayerState> state) const {
    const kit::Where where(conv3d_source, conv3d_forward_fn);
    const Minibatch& input = kit::single_input(inputs, *this, where);
    if (!kernel) kit::not_loaded(get_type(), where);
    // The cast gives nullptr for a null state as well as for one of another layer type, so one
    // test covers both.
    auto* own = dynamic_cast<Convolution3DLayerState*>(state.get());
    if (own == nullptr)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "invalid state for layer %s", get_type().c_str());
    // An old cursor could lie outside the new input, so get() starts again from the first output.
    own->input_channel = own->output_channel = 0;
    own->position[0] = own->position[1] = own->position[2] = 0;
    const Eigen::MatrixXf& x = input.content;
    if (own->buffer.rows() != x.rows() || own->buffer.cols() != x.cols())
        own->buffer.resize(x.rows(), x.cols());
    // Both matrices have the same shape and store their columns one after another, so a flat copy
    // is enough. The state needs its own copy because get() may read it after the input is gone.
    std::copy_n(x.data(), x.size(), own->buffer.data());
    return std::make_shared<Minibatch>(kernel->execute(*own));
}

// This overload has no state to hold the input, so it throws on every call.
std::shared_ptr<Minibatch> Convolution3DLayer::forward(const MinibatchList&) const {
    throw_runtime_error(conv3d_source, __LINE__, conv3d_forward_fn, nullptr, "NOT IMPLEMENTED");
}

void Convolution3DLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Convolution3D", kit::loading_factory<Convolution3DLayer>());
}

// Registers the factory that loads a layer and places its weights in shared memory;
// regist_sm_finder() registers the one for layers whose weights are already there.
void Convolution3DLayer::regist_sm_builder() {
    Builder<SMNNLayerBuilder>::regist("Convolution3D", kit::sm_loading_factory<SMConvolution3DLayer>());
}

void Convolution3DLayer::regist_sm_finder() {
    Builder<SMNNLayerFinder>::regist("Convolution3D", kit::sm_finding_factory<SMConvolution3DLayer>());
}

// ---- SMConvolution3DLayer ------------------------------------------------------------------------

SMConvolution3DLayer::SMConvolution3DLayer(std::string name, const SMManager& manager)
    : Convolution3DLayer(name), manager_(std::make_unique<SMManager>(manager.child(name))) {}

SMConvolution3DLayer::~SMConvolution3DLayer() = default;

// Places the weights in the segment through manager_, a child manager made from the layer's name,
// so the same name leads load_shared_memory() back to them.
std::shared_ptr<Convolution3DLayer::Kernel> SMConvolution3DLayer::create_kernel(
    std::int32_t C, std::int32_t D, std::int32_t H, std::int32_t F, Eigen::MatrixXf weight,
    Size3D size, Size3D stride, Eigen::VectorXf bias) {
    return std::make_shared<SMKernel>(*manager_, C, D, H, F, weight, size, stride, bias);
}

// Uses the attaching constructor, so the weights must have been placed under this layer's name
// before the call. The old kernel stays if an entry is missing or does not fit.
void SMConvolution3DLayer::load_shared_memory() { kernel = std::make_shared<SMKernel>(*manager_); }

}  // namespace vimora::impl_host
