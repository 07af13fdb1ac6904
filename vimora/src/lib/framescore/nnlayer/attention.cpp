/*
 * Pools a whole input of T frames with D features into one output column. AttentionLayer::forward
 * builds a query from the first and last frames, passes it through in_linear, scores the frames
 * against the result, averages them by softmax weights, and sends that average joined with the
 * query through out_linear. The XML and stream loaders gather the arrays in an AttentionWeights,
 * check them against one D and then commit them, so refused input leaves the layer's matrices as
 * they were. CompressedAttentionLayer uses the same steps but has its own label and stores its
 * numbers at half width.
 */
#include "vimora/framescore/nnlayer/attention.h"

#include <cstdint>
#include <string>

#include "../../math/float_product.h"
#include "layer_kit.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* attention_source = "vimora/src/lib/framescore/nnlayer/attention";
constexpr const char* attention_type_text = "Attention";

// Linear's constructor uses this so that bias points at a view from the start and can be
// dereferenced before set has run.
std::shared_ptr<const VectorView> empty_vector_view() {
    return std::make_shared<const VectorView>();
}

// The four arrays of an attention layer as read, before the layer takes them over.
struct AttentionWeights {
    Eigen::VectorXf in_bias;
    // False leaves in_bias empty; check then skips its size and in_linear adds nothing.
    bool use_bias = false;
    RowMajorMatrixXf in_weight;
    Eigen::VectorXf out_bias;
    RowMajorMatrixXf out_weight;

    // n is the feature count D the arrays must agree with.
    void check(std::int64_t n, const kit::Where& where) const {
        const auto fail = [&](const char* format, auto... values) {
            throw_runtime_error(where.file, where.line, where.function, nullptr, format, values...);
        };
        if (n < 1)
            fail("input_size %lld is not a positive size in a layer of type \"Attention\" ",
                 static_cast<long long>(n));
        // load_record passes in_weight.rows() itself as n, so there this test comes down to asking
        // for a square matrix. load_xml passes the input_size attribute, and both sides are really
        // compared.
        if (in_weight.rows() != n || in_weight.cols() != n)
            fail("<in_weight> is not %lld x %lld matrix a layer of type \"Attention\" ",
                 static_cast<long long>(n), static_cast<long long>(n));
        if (use_bias && in_bias.size() != n)
            fail("<in_bias> size is not %lld matrix a layer of type \"Attention\" ",
                 static_cast<long long>(n));
        // out_linear takes the averaged frame and the query, D values each, hence 2n columns. The
        // row count is free and sets the output size: with D = 4, a 3 x 8 out_weight and 3 bias
        // values pass and give 3 outputs.
        if (out_weight.cols() != 2 * n)
            fail("<out_weight> is not %lld x %lld matrix a layer of type \"Attention\" ",
                 static_cast<long long>(n), static_cast<long long>(2 * n));
        if (out_bias.size() != out_weight.rows())
            fail("Numbers of rows of out_weight[%lld] and size of out_bias[%lld] do not match",
                 static_cast<long long>(out_weight.rows()), static_cast<long long>(out_bias.size()));
    }

    // Both products are built in locals before either member is replaced, so a failure while the
    // weights are copied leaves the former pair in place. Call it after check, since Linear::set
    // compares no sizes.
    void commit(AttentionLayer& layer) const {
        Linear in, out;
        in.set(in_weight, in_bias, use_bias);
        out.set(out_weight, out_bias, true);
        layer.in_linear = std::move(in);
        layer.out_linear = std::move(out);
    }
};

// A stored vector: the first column of its record.
Eigen::VectorXf read_column(std::istream& stream, kit::Width width) {
    return kit::read_matrix_record(stream, width).col(0);
}

}  // namespace

// ---- Linear --------------------------------------------------------------------------------------

Linear::Linear() : weight(std::make_shared<const MatrixView>()), bias(empty_vector_view()) {}

Linear::~Linear() = default;

// Copies the arrays, so the caller's matrices may go away afterwards. The views point into the
// copied buffers, which is why storage has to keep those for as long as the views are used.
void Linear::set(const Eigen::Ref<const RowMajorMatrixXf>& weight,
                 const Eigen::Ref<const Eigen::VectorXf>& bias, bool use_bias) {
    WeightStore store;
    this->weight = store.copy_matrix(weight);
    this->bias = store.copy_vector(bias);
    for (auto& buffer : store.storage) storage.push_back(std::move(buffer));
    this->use_bias = use_bias;
}

// The products work on raw pointers and take their sizes from weight, so an x with too few rows
// would be read past its end; apply and apply_transposed call this first. The bias is compared
// only when it is used, as it may be empty otherwise.
void Linear::check_input(Eigen::Index rows) const {
    constexpr const char* function = "vimora::impl_host::Linear::operator ()";
    if (rows != weight->cols)
        throw_runtime_error(attention_source, __LINE__, function, nullptr,
                            "Dimension mismatch in layer Attention::Linear");
    if (use_bias && bias->size != weight->rows)
        throw_runtime_error(attention_source, __LINE__, function, nullptr,
                            "The bias of layer Attention::Linear holds %lld values for %lld outputs",
                            static_cast<long long>(bias->size),
                            static_cast<long long>(weight->rows));
}

// Writes weight * x, plus the bias if used, into out. The caller must have sized out to
// weight->rows by x.cols(), because a Ref cannot be resized and the product writes straight
// through its data pointer.
void Linear::apply(const Eigen::Ref<const Eigen::MatrixXf>& x,
                   Eigen::Ref<Eigen::MatrixXf> out) const {
    check_input(x.rows());
    // The weight is row-major, so the step between its rows is the column count. x and out are
    // column-major and may be blocks of larger matrices, so they pass their outer strides.
    detail::row_column_product(weight->data, weight->cols, weight->rows, weight->cols, x.data(),
                               x.outerStride(), x.cols(), out.data(), out.outerStride());
    if (use_bias) out.colwise() += bias->map();
}

// Gives the transpose of what operator() returns and sizes out itself: 40 inputs, 3 outputs and
// 100 frames make out 100 x 3.
void Linear::apply_transposed(const Eigen::Ref<const Eigen::MatrixXf>& x,
                              Eigen::MatrixXf& out) const {
    check_input(x.rows());
    const Eigen::Index n = x.cols();
    // Frames as rows: the product then runs down columns of frames, one weight row at a time.
    const Eigen::MatrixXf frames = x.transpose();
    out.resize(n, weight->rows);
    // add_product adds onto out, and resize leaves the values undefined, so out has to start as
    // the bias repeated in each row, or as zeros.
    if (use_bias)
        out.rowwise() = bias->map().transpose();
    else
        out.setZero();
    detail::add_product(frames.data(), n, weight->cols, weight->data, weight->rows, out.data());
}

Eigen::MatrixXf Linear::operator()(const Eigen::Ref<const Eigen::MatrixXf>& x) const {
    check_input(x.rows());
    Eigen::MatrixXf out(weight->rows, x.cols());
    apply(x, out);
    return out;
}

// ---- AttentionLayer ------------------------------------------------------------------------------

AttentionLayer::AttentionLayer(std::string name) : NNLayer(std::move(name), attention_type_text) {}

AttentionLayer::AttentionLayer(std::string name, const XmlNode* node)
    : AttentionLayer(std::move(name)) {
    load_xml(node);
}

AttentionLayer::~AttentionLayer() = default;

// The result is a single column, however many frames come in. With D = 4 and T = 100, there are
// 100 scores that sum to 1 after the softmax, X * a has 4 values, and z has 8.
std::shared_ptr<Minibatch> AttentionLayer::forward(const MinibatchList& inputs) const {
    const kit::Where where(attention_source, "vimora::impl_host::AttentionLayer::forward");
    const Eigen::MatrixXf& X = kit::single_input(inputs, get_type(), where).content;
    const Eigen::Index D = X.rows(), T = X.cols();
    // The query reads columns 0 and T - 1, which exist only if there is at least one frame.
    if (T == 0)
        throw_runtime_error(attention_source, __LINE__, where.function, nullptr,
                            "Layer %s got an input of no frames", get_type().c_str());
    in_linear.check_input(D);
    // p below has room for D values, so in_weight needs D rows as well as the D columns checked
    // above.
    if (in_linear.rows() != D)
        throw_runtime_error(attention_source, __LINE__, where.function, nullptr,
                            "Layer %s holds an in_weight of %lld rows for %lld features",
                            get_type().c_str(), static_cast<long long>(in_linear.rows()),
                            static_cast<long long>(D));
    // z = [c; q]: the query goes to the second half straight away.
    const Eigen::Index h = D / 2;
    // The zeros matter for an odd D: with D = 5, h is 2, the two assignments below fill q[0] to
    // q[3], and q[4] stays 0.
    Eigen::VectorXf z = Eigen::VectorXf::Zero(2 * D);
    auto q = z.tail(D);
    // For D = 4 the query is rows 2 and 3 of the first frame, then rows 0 and 1 of the last. In a
    // concatenated BLSTMLayer output, these are the backward values of the first frame and the
    // forward values of the last.
    q.head(h) = X.col(0).segment(h, h);
    q.segment(h, h) = X.col(T - 1).head(h);
    Eigen::VectorXf p(D);
    in_linear.apply(q, p);
    Eigen::VectorXf a(T);
    // Computes X transposed times p without copying X: column-major memory read as row-major is a
    // T x D matrix with the frames as its rows. Each a[t] is the dot product of frame t and p.
    detail::row_column_product(X.data(), D, T, D, p.data(), D, 1, a.data(), T);
    kit::softmax(a);
    z.head(D).noalias() = X * a;
    Eigen::MatrixXf y(out_linear.rows(), 1);
    out_linear.apply(z, y);
    return std::make_shared<Minibatch>(std::move(y));
}

void AttentionLayer::load_xml(const XmlNode* node) {
    const kit::Where where(attention_source, "vimora::impl_host::AttentionLayer::load_xml");
    kit::check_xml_type(node, attention_type_text, "AttentionLayer::load_xml()", where);
    // The size comes from the attribute and not from a matrix, so an element whose attribute
    // disagrees with its arrays is refused by check.
    const std::int32_t n = kit::strtol32(fetch_attribute(node, "input_size").c_str(), nullptr, 10);
    AttentionWeights w;
    // A missing in_bias is not an error. It means that in_linear runs without a bias, and dump_xml
    // leaves the element out in that case.
    if (const XmlNode* in_bias = node->first_node("in_bias", 0, true)) {
        w.in_bias = load_vector_xml(in_bias);
        w.use_bias = true;
    }
    w.in_weight = load_row_major_matrix_xml(kit::required_child(node, "in_weight", attention_type_text, where));
    w.out_bias = load_vector_xml(kit::required_child(node, "out_bias", attention_type_text, where));
    w.out_weight =
        load_row_major_matrix_xml(kit::required_child(node, "out_weight", attention_type_text, where));
    w.check(n, where);
    w.commit(*this);
}

void AttentionLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    // check has made in_weight square, so its row count is the input size. The type written is the
    // constant and not get_type().
    XmlNode* element = kit::append_layer_element(parent, document, attention_type_text, get_name(),
                                                 {{"input_size", std::to_string(in_linear.rows())}});
    if (in_linear.use_bias)
        dump_vector_xml(kit::append_child(element, document, "in_bias"), in_linear.bias->map(),
                        document);
    dump_matrix_xml(kit::append_child(element, document, "in_weight"), in_linear.weight->map(),
                    document);
    dump_vector_xml(kit::append_child(element, document, "out_bias"), out_linear.bias->map(),
                    document);
    dump_matrix_xml(kit::append_child(element, document, "out_weight"), out_linear.weight->map(),
                    document);
}

// Reads in the order dump_record writes: bias flag, in_bias if flagged, in_weight, out_bias,
// out_weight, optional data. Nothing is looked up by name, so the two methods must change
// together.
void AttentionLayer::load_record(std::istream& stream, bool half, const char* function) {
    const kit::Where where(attention_source, function);
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    AttentionWeights w;
    // A flag other than 1 counts as no bias, and then no in_bias record is expected.
    w.use_bias = kit::read_field<std::int32_t>(stream, "in_use_bias", where) == 1;
    if (w.use_bias) w.in_bias = read_column(stream, width);
    w.in_weight = kit::read_matrix_record(stream, width);
    w.out_bias = read_column(stream, width);
    w.out_weight = kit::read_matrix_record(stream, width);
    // The optional data is read to bring the stream past it, and is then dropped.
    OptionalData extension;
    extension.read(stream);
    // This form stores no input size, so the row count of in_weight serves as D.
    w.check(w.in_weight.rows(), where);
    w.commit(*this);
}

void AttentionLayer::dump_record(std::ostream& stream, bool half) const {
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    kit::write_field(stream, static_cast<std::int32_t>(in_linear.use_bias ? 1 : 0));
    if (in_linear.use_bias) kit::write_vector_record(stream, in_linear.bias->map(), width);
    kit::write_matrix_record(stream, in_linear.weight->map(), width);
    kit::write_vector_record(stream, out_linear.bias->map(), width);
    kit::write_matrix_record(stream, out_linear.weight->map(), width);
    // An empty block is written because load_record reads optional data at this point.
    OptionalData().write(stream);
}

void AttentionLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::AttentionLayer::load_binary";
    kit::read_label(stream, attention_type_text, "Attention Layer", kit::Where(attention_source, function));
    // The function name is passed on so that an error inside the shared reader names this method.
    load_record(stream, false, function);
}

void AttentionLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, attention_type_text);
    dump_record(stream, false);
}

void AttentionLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist(attention_type_text, kit::loading_factory<AttentionLayer>());
}

void AttentionLayer::regist_compressed_builder() {
    kit::regist_compressed<AttentionLayer, CompressedAttentionLayer>(attention_type_text,
                                                                     "CompressedAttention");
}

// ---- CompressedAttentionLayer --------------------------------------------------------------------

CompressedAttentionLayer::CompressedAttentionLayer(std::string name)
    : AttentionLayer(std::move(name)) {
    // Replaces the type text that the base constructor has set, so messages built with get_type()
    // name the compressed form.
    set_type("CompressedAttention");
}

CompressedAttentionLayer::CompressedAttentionLayer(const AttentionLayer& layer)
    : AttentionLayer(layer) {
    set_type("CompressedAttention");
}

void CompressedAttentionLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::CompressedAttentionLayer::load_binary";
    kit::read_label(stream, "CompressedAttention", "Attention Layer", kit::Where(attention_source, function));
    load_record(stream, true, function);
}

void CompressedAttentionLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "CompressedAttention");
    dump_record(stream, true);
}

}  // namespace vimora::impl_host
