/*
 * Computes multi-head attention in which the score of a query and a key also depends on their
 * relative position. One input matrix carries everything: queries, keys and values side by side in
 * the upper half, position encodings in the lower half. forward projects these, adds a content and
 * a position score for each head, and hands the scores to attend for softmax, weighting and output
 * projection. Both loaders fill a Loaded, check it and commit it as a whole, so a failed check
 * leaves the layer unchanged. The temporaries are shared by the calls on one thread.
 */
#include "vimora/framescore/nnlayer/rel_mha.h"

#include <cmath>

#include "../../math/float_product.h"
#include "layer_kit.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host {
namespace {

constexpr const char* rel_mha_source = "vimora/src/lib/framescore/nnlayer/rel_mha";
constexpr const char* rel_mha_forward_name = "vimora::impl_host::RelMHALayer::forward";

using MatrixPtr = std::shared_ptr<const MatrixView>;
using VectorPtr = std::shared_ptr<const VectorView>;

[[noreturn]] void refuse(const kit::Where& where, const char* format, const std::string& type) {
    throw_runtime_error(where.file, where.line, where.function, nullptr, format, type.c_str());
}

// The weights of one load, checked before the layer takes them over.
struct Loaded {
    std::int32_t nhead = 0;
    MatrixPtr q, k, v, pos, out;
    VectorPtr q_bias, k_bias, v_bias, out_bias, u, bias_v;
    WeightStore store;

    // The rows of the query weight set d, against which the rest is measured. The four input
    // weights are d x d; out has d columns but its own number of rows, which is the output size
    // and the length of out_bias.
    void check(const std::string& type, const kit::Where& where) const {
        const Eigen::Index d = q->rows;
        // nhead < 1 is tested first, since d % 0 is undefined. With d = 256, 4 heads get 64
        // features each, while 3 heads are refused.
        if (nhead < 1 || d % nhead != 0)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "Layer %s cannot split %lld features into %d heads", type.c_str(),
                                static_cast<long long>(d), static_cast<int>(nhead));
        for (const MatrixPtr& square : {q, k, v, pos})
            if (square->rows != d || square->cols != d)
                refuse(where, "The shape of the weight matrix for layer %s is incorrect", type);
        if (out->cols != d)
            refuse(where, "The shape of the weight matrix for layer %s is incorrect", type);
        for (const VectorPtr& vector : {q_bias, k_bias, v_bias, u, bias_v})
            if (vector->size != d)
                refuse(where, "The number of dimensions of the bias vector for layer %s is incorrect",
                       type);
        if (out_bias->size != out->rows)
            refuse(where, "The number of dimensions of the bias vector for layer %s is incorrect",
                   type);
    }

    // Callable only on an rvalue, because it empties the struct. All pointers are set together,
    // which is why require_loaded and forward test just one of them.
    void commit(RelMHALayer& layer) && {
        layer.nhead = nhead;
        layer.linear_q_weight = std::move(q);
        layer.linear_k_weight = std::move(k);
        layer.linear_v_weight = std::move(v);
        layer.linear_pos_weight = std::move(pos);
        layer.linear_out_weight = std::move(out);
        layer.linear_q_bias = std::move(q_bias);
        layer.linear_k_bias = std::move(k_bias);
        layer.linear_v_bias = std::move(v_bias);
        layer.linear_out_bias = std::move(out_bias);
        layer.pos_bias_u = std::move(u);
        layer.pos_bias_v = std::move(bias_v);
        // The storage goes to the layer together with the views that the store made.
        layer.storage = std::move(store.storage);
    }
};

// A stored vector: one column or one row, nothing else.
VectorPtr read_vector(std::istream& stream, kit::Width width, WeightStore& store,
                      const std::string& type, const kit::Where& where) {
    const RowMajorMatrixXf record = kit::read_matrix_record(stream, width);
    if (record.rows() != 1 && record.cols() != 1)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "A vector of layer %s is stored as a %lld x %lld matrix", type.c_str(),
                            static_cast<long long>(record.rows()),
                            static_cast<long long>(record.cols()));
    return store.copy_vector(kit::column_or_first_row(record));
}

using detail::add_product;
using detail::StridedProduct;

// The projection of frames laid out one a row: out (n x rows(weight)) = in (n x cols(weight))
// weight^T, plus the bias (when given) in every row. A weight stored row by row is its
// transpose by columns.
void project_rows(const Eigen::MatrixXf& in, const MatrixView& weight, const VectorView* bias,
                  Eigen::MatrixXf& out) {
    const Eigen::Index n = in.rows();
    out.resize(n, weight.rows);
    // add_product adds to what out holds, so out must start as the bias or as zero; otherwise
    // values of an earlier call would end up in the result.
    if (bias != nullptr)
        out.rowwise() = bias->map().transpose();
    else
        out.setZero();
    // The steps 1 and weight.cols read the row-major weight as its transpose: element (k, j) of
    // weight^T is data[k + j * weight.cols].
    add_product(StridedProduct{n, weight.cols, weight.rows, in.data(), n, weight.data, 1,
                               weight.cols, out.data(), n});
}

// The temporaries of one call, kept by each thread from call to call so that a call of the
// same size allocates nothing but its result.
struct Scratch {
    Eigen::MatrixXf frames, encodings, Q, K, V, P, Qu, Qv, scores, positions, values, O, Y;
};
Scratch& scratch() {
    // One set for each thread lets threads run layers at the same time without a lock. Layers on
    // one thread share it, so nothing in it may be relied on after another call.
    thread_local Scratch kept;
    return kept;
}

// Softmax of every head's segment of S (in place), the heads' values times their attention
// blocks, the output projection: d_out x queries.
Eigen::MatrixXf attend(const RelMHALayer& layer, const Eigen::MatrixXf& V, Eigen::MatrixXf& S,
                       Scratch& work) {
    // S has nhead * N rows, one segment of N keys for each head, and one column for each query; e
    // is the number of features of a head. V and S may lie in work, as they do in forward, but
    // must not be frames, O or Y, which are overwritten here.
    const Eigen::Index N = V.cols(), e = V.rows() / layer.nhead, queries = S.cols();
    for (std::int32_t h = 0; h < layer.nhead; ++h) kit::softmax_segments(S, h * N, N);
    work.O.setZero(V.rows(), queries);
    // Head h fills e rows of O from row h * e on: with 8 features and 2 heads, head 1 fills rows 4
    // to 7.
    for (std::int32_t h = 0; h < layer.nhead; ++h)
        add_product(StridedProduct{e, N, queries, V.data() + h * e, V.rows(), S.data() + h * N, 1,
                                   S.rows(), work.O.data() + h * e, work.O.rows()});
    // project_rows takes one frame a row, so O is transposed before it and Y after it.
    work.frames = work.O.transpose();
    project_rows(work.frames, *layer.linear_out_weight, layer.linear_out_bias.get(), work.Y);
    return work.Y.transpose();
}

}  // namespace

RelMHALayer::RelMHALayer(std::string name) : NNLayer(std::move(name), "RelMHA") {}

RelMHALayer::RelMHALayer(std::string name, const XmlNode* element) : RelMHALayer(std::move(name)) {
    load_xml(element);
}

RelMHALayer::~RelMHALayer() = default;

void RelMHALayer::load_record(std::istream& stream, bool half, const char* function) {
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    const kit::Where where(rel_mha_source, function);
    Loaded loaded;
    // The order of the reads is the record format: nhead, five matrices, six vectors, optional
    // data. dump_record writes the same order, and the two must change together.
    loaded.nhead = kit::read_field<std::int32_t>(stream, "nhead", where);
    for (MatrixPtr* weight : {&loaded.q, &loaded.k, &loaded.v, &loaded.pos, &loaded.out})
        *weight = loaded.store.copy_matrix(kit::read_matrix_record(stream, width));
    for (VectorPtr* vector : {&loaded.q_bias, &loaded.k_bias, &loaded.v_bias, &loaded.out_bias,
                              &loaded.u, &loaded.bias_v})
        *vector = read_vector(stream, width, loaded.store, get_type(), where);
    // The optional data is dropped, but it must still be consumed so that the stream stands behind
    // the record.
    OptionalData extension;
    extension.read(stream);
    loaded.check(get_type(), where);
    std::move(loaded).commit(*this);
}

void RelMHALayer::dump_record(std::ostream& stream, bool half) const {
    const kit::Width width = half ? kit::Width::half : kit::Width::single;
    kit::write_field(stream, nhead);
    for (const MatrixPtr& weight :
         {linear_q_weight, linear_k_weight, linear_v_weight, linear_pos_weight, linear_out_weight})
        kit::write_matrix_record(stream, weight->map(), width);
    for (const VectorPtr& vector :
         {linear_q_bias, linear_k_bias, linear_v_bias, linear_out_bias, pos_bias_u, pos_bias_v})
        kit::write_vector_record(stream, vector->map(), width);
    // An empty block has to be written, since load_record expects one.
    OptionalData().write(stream);
}

void RelMHALayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::RelMHALayer::load_binary";
    kit::read_label(stream, "RelMHA", "RelMHA Layer", kit::Where(rel_mha_source, function));
    load_record(stream, false, function);
}

void RelMHALayer::require_loaded(const char* function) const {
    if (!linear_q_weight) kit::not_loaded(get_type(), kit::Where(rel_mha_source, function));
}

void RelMHALayer::dump_binary(std::ostream& stream) const {
    require_loaded("vimora::impl_host::RelMHALayer::dump_binary");
    kit::write_label(stream, "RelMHA");
    dump_record(stream, false);
}

void RelMHALayer::load_xml(const XmlNode* element) {
    const kit::Where where(rel_mha_source, "vimora::impl_host::RelMHALayer::load_xml");
    kit::check_xml_type(element, "RelMHA", "RelMHALayer::load_xml()", where);
    Loaded loaded;
    loaded.nhead = kit::stoi32(fetch_attribute(element, "nhead"));
    const auto matrix = [&](const char* name) {
        return loaded.store.copy_matrix(
            load_row_major_matrix_xml(kit::required_child(element, name, "RelMHA", where)));
    };
    loaded.q = matrix("linear_q_weight");
    loaded.k = matrix("linear_k_weight");
    loaded.v = matrix("linear_v_weight");
    loaded.pos = matrix("linear_pos_weight");
    loaded.out = matrix("linear_out_weight");
    // A missing projection bias is zero.
    const auto bias = [&](const char* name, const MatrixPtr& weight) {
        // The zero vector takes its length from the rows of the weight, so the weights must be
        // loaded first; for out that is the output size, not d. The position biases below have no
        // such default.
        const XmlNode* child = element->first_node(name, 0, true);
        return loaded.store.copy_vector(child != nullptr ? load_vector_xml(child)
                                                         : Eigen::VectorXf::Zero(weight->rows));
    };
    loaded.q_bias = bias("linear_q_bias", loaded.q);
    loaded.k_bias = bias("linear_k_bias", loaded.k);
    loaded.v_bias = bias("linear_v_bias", loaded.v);
    loaded.out_bias = bias("linear_out_bias", loaded.out);
    loaded.u = loaded.store.copy_vector(
        load_vector_xml(kit::required_child(element, "pos_bias_u", "RelMHA", where)));
    loaded.bias_v = loaded.store.copy_vector(
        load_vector_xml(kit::required_child(element, "pos_bias_v", "RelMHA", where)));
    loaded.check(get_type(), where);
    std::move(loaded).commit(*this);
}

void RelMHALayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    require_loaded("vimora::impl_host::RelMHALayer::dump_xml");
    XmlNode* element = kit::append_layer_element(parent, document, "RelMHA", get_name());
    store_attribute(document, element, "nhead", std::to_string(nhead));
    const auto matrix = [&](const char* name, const MatrixPtr& weight) {
        dump_matrix_xml(kit::append_child(element, document, name), weight->map(), document);
    };
    const auto vector = [&](const char* name, const VectorPtr& v) {
        dump_vector_xml(kit::append_child(element, document, name), Eigen::VectorXf(v->map()),
                        document);
    };
    matrix("linear_q_weight", linear_q_weight);
    matrix("linear_k_weight", linear_k_weight);
    matrix("linear_v_weight", linear_v_weight);
    matrix("linear_pos_weight", linear_pos_weight);
    matrix("linear_out_weight", linear_out_weight);
    vector("linear_q_bias", linear_q_bias);
    vector("linear_k_bias", linear_k_bias);
    vector("linear_v_bias", linear_v_bias);
    vector("linear_out_bias", linear_out_bias);
    vector("pos_bias_u", pos_bias_u);
    vector("pos_bias_v", pos_bias_v);
}

Eigen::MatrixXf RelMHALayer::rel_shift(const Eigen::MatrixXf& B) {
    const Eigen::Index n = B.rows(), m = B.cols(), kept = m / 2 + 1;
    // Element (i, c) is number n + i * m + c of [0 | B] read row by row.
    Eigen::MatrixXf result(n, kept);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index c = 0; c < kept; ++c) {
            // For n = 2 and m = 3, element (0, 0) is number 2, which is row 0, column 2 of [0 |
            // B], so B(0, 1); element (1, 0) is number 5, which is row 1, column 1, so B(1, 0).
            // For m = 2n - 1 the result is B(i, c + n - 1 - i), the same entries that forward
            // reads without building this matrix, and the zero column is not reached.
            const Eigen::Index at = n + i * m + c, row = at / (m + 1), col = at % (m + 1);
            result(i, c) = col == 0 ? 0.0f : B(row, col - 1);
        }
    return result;
}

// S is taken by value because attend runs the softmax in place; the caller's scores stay as they
// are.
Eigen::MatrixXf RelMHALayer::apply_attention(const Eigen::MatrixXf& V, Eigen::MatrixXf S) const {
    return attend(*this, V, S, scratch());
}

std::shared_ptr<Minibatch> RelMHALayer::forward(const MinibatchList& inputs,
                                                std::shared_ptr<NNLayerState>) const {
    const kit::Where where(rel_mha_source, rel_mha_forward_name);
    const Eigen::MatrixXf& X = kit::single_input(inputs, get_type(), where).content;
    // 0 stands for a layer that is not loaded, so the test below can report it without touching a
    // null pointer.
    const Eigen::Index d = linear_q_weight ? linear_q_weight->rows : 0;
    if (!linear_q_weight || X.rows() % 2 != 0 || X.rows() / 2 != d || X.cols() < 3)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s needs 2 x %lld rows and at least 3 columns, not %lld x %lld",
                            get_type().c_str(), static_cast<long long>(d),
                            static_cast<long long>(X.rows()), static_cast<long long>(X.cols()));
    // Ten columns give N = 3: queries in 0 to 2, keys in 3 to 5, values in 6 to 8, and column 9 is
    // unused. The 2N - 1 = 5 encodings are columns 0 to 4 of the lower half. Loaded::check has
    // made sure that d / nhead leaves no remainder.
    const Eigen::Index dk = d / nhead, N = X.cols() / 3;
    Scratch& work = scratch();

    // The projections of frames laid out one a row (N x d); the encodings get one zero row more
    // so that their 2N rows split evenly into the product's blocks.
    const Eigen::Index R = 2 * N;
    work.encodings.resize(R, d);
    work.encodings.topRows(R - 1) = X.block(d, 0, d, R - 1).transpose();
    work.encodings.row(R - 1).setZero();
    project_rows(work.encodings, *linear_pos_weight, nullptr, work.P);
    const auto project = [&](Eigen::Index first, const MatrixView& weight, const VectorView& bias,
                             Eigen::MatrixXf& out) {
        work.frames = X.block(0, first, d, N).transpose();
        project_rows(work.frames, weight, &bias, out);
    };
    project(0, *linear_q_weight, *linear_q_bias, work.Q);
    project(N, *linear_k_weight, *linear_k_bias, work.K);
    project(2 * N, *linear_v_weight, *linear_v_bias, work.V);
    // The same queries get two offsets: Qu is scored against the keys, Qv against the encodings.
    work.Qu = work.Q.rowwise() + pos_bias_u->map().transpose();
    work.Qv = work.Q.rowwise() + pos_bias_v->map().transpose();

    // Keys down the rows, queries across the columns. The position term of key j for query i is
    // B_h(i, j + N - 1 - i); with B_h transposed (relative index down the rows) that is a
    // contiguous run of column i.
    const auto s = static_cast<float>(std::sqrt(static_cast<double>(dk)));
    Eigen::MatrixXf& scores = work.scores;
    scores.setZero(nhead * N, N);
    for (std::int32_t h = 0; h < nhead; ++h) {
        // K is N x d by columns, so the features of head h start h * dk * N floats in. The steps N
        // and 1 read Qu as its transpose, so score (j, i) is the sum over the head's features k of
        // K(j, k) * Qu(i, k).
        add_product(StridedProduct{N, dk, N, work.K.data() + h * dk * N, N,
                                   work.Qu.data() + h * dk * N, N, 1, scores.data() + h * N,
                                   scores.rows()});
        // Cleared for each head, because add_product would otherwise add to the position scores of
        // the head before.
        work.positions.setZero(R, N);
        add_product(StridedProduct{R, dk, N, work.P.data() + h * dk * R, R,
                                   work.Qv.data() + h * dk * N, N, 1, work.positions.data(), R});
        auto block = scores.middleRows(h * N, N);
        // For N = 3, query 0 takes rows 2 to 4 of positions, query 1 rows 1 to 3 and query 2 rows
        // 0 to 2. The last row used is 2N - 2, so the zero row added to the encodings never
        // reaches a score.
        for (Eigen::Index i = 0; i < N; ++i)
            block.col(i) = (block.col(i) + work.positions.col(i).segment(N - 1 - i, N)) / s;
    }
    // attend takes the features down the rows, while the projection left them across the columns.
    work.values = work.V.transpose();
    return std::make_shared<Minibatch>(attend(*this, work.values, scores, work));
}

// Callers must use the form with a state argument, although that form ignores the state.
std::shared_ptr<Minibatch> RelMHALayer::forward(const MinibatchList&) const {
    throw_runtime_error(rel_mha_source, __LINE__, rel_mha_forward_name, nullptr, "NOT IMPLEMENTED");
}

bool RelMHALayer::is_variable_length() const { return true; }

void RelMHALayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("RelMHA", kit::loading_factory<RelMHALayer>());
}

void RelMHALayer::regist_compressed_builder() {
    kit::regist_compressed<RelMHALayer, CompressedRelMHALayer>("RelMHA", "CompressedRelMHA");
}

// ---- CompressedRelMHALayer ---------------------------------------------------------------------

CompressedRelMHALayer::CompressedRelMHALayer(std::string name) : RelMHALayer(std::move(name)) {
    set_type("CompressedRelMHA");
}

// The copy shares the weights with layer, since they are held by shared pointers to const; just
// the type text has to be set anew.
CompressedRelMHALayer::CompressedRelMHALayer(const RelMHALayer& layer) : RelMHALayer(layer) {
    set_type("CompressedRelMHA");
}

void CompressedRelMHALayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::CompressedRelMHALayer::load_binary";
    kit::read_label(stream, "CompressedRelMHA", "CompressedRelMHA Layer",
                    kit::Where(rel_mha_source, function));
    // The record has the same fields and order as the plain one, with its matrices and vectors at
    // half width; the label tells the two apart.
    load_record(stream, true, function);
}

void CompressedRelMHALayer::dump_binary(std::ostream& stream) const {
    require_loaded("vimora::impl_host::CompressedRelMHALayer::dump_binary");
    kit::write_label(stream, "CompressedRelMHA");
    dump_record(stream, true);
}

}  // namespace vimora::impl_host
