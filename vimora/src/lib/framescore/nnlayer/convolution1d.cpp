/*
 * Computes one-dimensional convolutions as matrix products. The two float variants copy the
 * input's windows into one matrix and multiply it by the filters in conv1d_product, sharing
 * per-thread scratch buffers; they differ in how they gather windows and order their unfolded
 * matrices. Unfolding writes the filters out as one dense matrix for a fixed input length, and
 * folding takes them back from a single copy. The quantized variant multiplies the input by such
 * an expanded matrix, which prepare_for builds or take_quantized installs, so one of them has to
 * run before forward_impl.
 */
#include "vimora/framescore/nnlayer/convolution1d.h"

#include <algorithm>
#include <vector>

#include "../../math/blas_product.h"
#include "tmplimp/convolution1d.h"
#include "vimora/io/quantized.h"

namespace vimora::impl_host {

namespace conv1d {

// Throws unless the dense matrix of F (L - K + 1) rows by C L columns is defined and within
// expansion_limit bytes. Callers rely on it before they allocate or do unchecked arithmetic on the
// same sizes.
void check_expansion(std::uint64_t F, std::uint64_t K, std::uint64_t C, std::uint64_t L,
                     const std::string& type, const kit::Where& where) {
    std::uint64_t rows = 0, cols = 0, cells = 0;
    // The order of the tests matters: L >= K has to hold before L - K + 1 is formed, since the
    // unsigned difference would wrap. The limit is divided by sizeof(float) instead of multiplying
    // cells, so the last comparison cannot overflow either. For F = 4, K = 3, C = 2, L = 10 this
    // gives 32 rows, 20 columns and 640 cells.
    const bool fits = K >= 1 && L >= K && !__builtin_mul_overflow(F, L - K + 1, &rows) &&
                      !__builtin_mul_overflow(C, L, &cols) &&
                      !__builtin_mul_overflow(rows, cols, &cells) &&
                      cells <= expansion_limit / sizeof(float);
    if (!fits)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The expansion of layer %s for filters of %llu taps over %llu "
                            "positions of %llu channels exceeds 256 MiB or is undefined",
                            type.c_str(), static_cast<unsigned long long>(K),
                            static_cast<unsigned long long>(L), static_cast<unsigned long long>(C));
}

}  // namespace conv1d

namespace {

// Reported as the file in the errors raised here; the function name is passed separately at each
// place.
constexpr const char* conv1d_source = "vimora/src/lib/framescore/nnlayer/convolution1d";

// Sizes of one product: F filters of K taps over L positions of C channels, N columns.
struct Conv1DShape {
    // T is the number of window positions, L - K + 1: 3 taps over 10 positions give T = 8.
    Eigen::Index F, K, C, L, T, N;
};

Conv1DShape conv1d_shape(const RowMajorMatrixXf& W, std::uint64_t K, std::uint64_t L,
                         const Eigen::MatrixXf& X) {
    // Needs K >= 1, because C is found by dividing W's columns by it, and L >= K, or T would not
    // be positive. Neither is tested here.
    const auto k = static_cast<Eigen::Index>(K), l = static_cast<Eigen::Index>(L);
    return {W.rows(), k, W.cols() / k, l, l - k + 1, X.cols()};
}

// The room of one thread's products; it grows to the largest input and stays.
struct Conv1DScratch {
    std::vector<float> windows;    // T N x K C: row t + T n is the window at t of column n
    std::vector<float> reordered;  // a position-major copy of one input column (ImplA)
    std::vector<float> product;    // T N x F
};
// One instance per thread, so threads running forward passes at the same time do not write into
// each other's buffers. The contents last between calls and belong to whichever layer ran last on
// the thread.
thread_local Conv1DScratch conv1d_scratch;

void conv1d_grow(std::vector<float>& v, Eigen::Index size) {
    // Growing may move the storage, so a pointer into v has to be taken after this call. Old
    // values are kept and not cleared; users must overwrite what they read.
    if (v.size() < static_cast<std::size_t>(size)) v.resize(static_cast<std::size_t>(size));
}

// Y(t + T f, n) = b(f) + sum over k, c of W(f, k C + c) X(t + k + L c, n), from the unrolled
// windows that `gather` writes (column k C + c of a T N x K C column-major matrix).
template <class Gather>
Eigen::MatrixXf conv1d_product(const RowMajorMatrixXf& W, const Eigen::VectorXf& b,
                               const Conv1DShape& s, Gather gather) {
    Eigen::MatrixXf Y(s.T * s.F, s.N);
    // An empty batch still returns T F rows and zero columns, and touches neither the scratch nor
    // the product.
    if (s.N == 0) return Y;
    const Eigen::Index KC = s.K * s.C, windows = s.T * s.N;
    Conv1DScratch& scratch = conv1d_scratch;
    conv1d_grow(scratch.windows, KC * windows);
    // The pointer is taken after the buffer has grown. `gather` has to write all K C times T N
    // values, because whatever it skips would be left over from an earlier product.
    gather(scratch.windows.data());
    // W's rows are the columns of W^T (K C x F, leading dimension K C).
    if (s.N == 1) {
        // One column: the product's T x F layout is the output's.
        for (Eigen::Index f = 0; f < s.F; ++f) Y.col(0).segment(f * s.T, s.T).setConstant(b(f));
        // With N = 1, windows equals T, so column f of the product lands exactly on rows f T to f
        // T + T - 1 of Y. The final 1.0f adds the product to the bias already placed there, which
        // saves both the scratch product and the copy below.
        detail::sgemm_column_major(scratch.windows.data(), windows, windows, KC, W.data(), KC, s.F,
                                   Y.data(), windows, 1.0f);
        return Y;
    }
    conv1d_grow(scratch.product, windows * s.F);
    float* q = scratch.product.data();
    // The final 0.0f makes the product replace the scratch contents, which may be stale from an
    // earlier call. The bias is therefore added during the copy.
    detail::sgemm_column_major(scratch.windows.data(), windows, windows, KC, W.data(), KC, s.F, q,
                               windows, 0.0f);
    // Column f of the product holds filter f for all inputs in turn, while Y wants all filters of
    // one input together. With T = 8, N = 2, F = 3, the 16 x 3 product becomes a 24 x 2 output:
    // the run at rows 8 to 15 of column 2 (n = 1, f = 2) moves to rows 16 to 23 of Y's column 1.
    for (Eigen::Index n = 0; n < s.N; ++n)
        for (Eigen::Index f = 0; f < s.F; ++f) {
            const float* from = q + f * windows + n * s.T;
            float* to = Y.data() + n * Y.rows() + f * s.T;
            const float bf = b(f);
            for (Eigen::Index t = 0; t < s.T; ++t) to[t] = from[t] + bf;
        }
    return Y;
}

}  // namespace

// ---- Convolution1DLayerImplB ---------------------------------------------------------------------

RowMajorMatrixXf Convolution1DLayerImplB::unfold_weight(const RowMajorMatrixXf& W, std::uint64_t K,
                                                        std::uint64_t L) {
    const kit::Where where(conv1d_source, "vimora::impl_host::Convolution1DLayerImplB::unfold_weight");
    // C is derived from the column count, and K = 0 is caught here so that the division is never
    // made with it.
    const std::uint64_t C = K == 0 ? 0 : static_cast<std::uint64_t>(W.cols()) / K;
    // Columns that are not a whole number of channels have no valid expansion. All-zero sizes fail
    // the K >= 1 test, so this call always throws and its message shows zeros rather than the real
    // sizes.
    if (K == 0 || C * K != static_cast<std::uint64_t>(W.cols()))
        conv1d::check_expansion(0, 0, 0, 0, "Convolution1D", where);
    conv1d::check_expansion(static_cast<std::uint64_t>(W.rows()), K, C, L, "Convolution1D", where);
    const auto F = W.rows(), k_ = static_cast<Eigen::Index>(K), c_ = static_cast<Eigen::Index>(C),
               l_ = static_cast<Eigen::Index>(L), T = l_ - k_ + 1;
    // Starts from zero because each row fills only the K C entries its window covers. Rows run
    // filter by filter and columns channel by channel. With F = 1, C = 1, K = 2, L = 3 the two
    // rows are (w0, w1, 0) and (0, w0, w1).
    RowMajorMatrixXf U = RowMajorMatrixXf::Zero(F * T, c_ * l_);
    for (Eigen::Index f = 0; f < F; ++f)
        for (Eigen::Index t = 0; t < T; ++t)
            for (Eigen::Index k = 0; k < k_; ++k)
                for (Eigen::Index c = 0; c < c_; ++c) U(f * T + t, c * l_ + t + k) = W(f, k * c_ + c);
    return U;
}

Eigen::VectorXf Convolution1DLayerImplB::unfold_bias(const Eigen::VectorXf& b, std::uint64_t K,
                                                     std::uint64_t L) {
    // Needs L >= K, which is not tested here; unfold_weight with the same sizes does test it.
    const auto T = static_cast<Eigen::Index>(L - K + 1);
    Eigen::VectorXf u(b.size() * T);
    // Repeats each bias value T times in a row, matching the row order f T + t of unfold_weight.
    for (Eigen::Index f = 0; f < b.size(); ++f) u.segment(f * T, T).setConstant(b(f));
    return u;
}

RowMajorMatrixXf Convolution1DLayerImplB::fold_weight(const RowMajorMatrixXf& U, std::uint64_t K,
                                                      std::uint64_t L, std::uint64_t F,
                                                      std::uint64_t KC) {
    // K must not be zero and has to divide KC, as it did when the matrix was unfolded.
    const auto T = static_cast<Eigen::Index>(L - K + 1), C = static_cast<Eigen::Index>(KC / K);
    RowMajorMatrixXf W(static_cast<Eigen::Index>(F), static_cast<Eigen::Index>(KC));
    for (Eigen::Index f = 0; f < W.rows(); ++f)
        for (Eigen::Index k = 0; k < static_cast<Eigen::Index>(K); ++k)
            for (Eigen::Index c = 0; c < C; ++c)
                W(f, k * C + c) = U(f * T, c * static_cast<Eigen::Index>(L) + k);
    return W;
}

Eigen::VectorXf Convolution1DLayerImplB::fold_bias(const Eigen::VectorXf& u, std::uint64_t K,
                                                   std::uint64_t L, std::uint64_t F) {
    const auto T = static_cast<Eigen::Index>(L - K + 1);
    Eigen::VectorXf b(static_cast<Eigen::Index>(F));
    // Takes the first of the T equal values of each filter, the same row that fold_weight reads.
    for (Eigen::Index f = 0; f < b.size(); ++f) b(f) = u(f * T);
    return b;
}

std::shared_ptr<Minibatch> Convolution1DLayerImplB::forward_impl(const Minibatch& input) const {
    const Eigen::MatrixXf& X = input.content;
    const Conv1DShape s = conv1d_shape(weight, filter_size, input_len(), X);
    Eigen::MatrixXf Y = conv1d_product(weight, bias, s, [&](float* windows) {
        // Tap k of channel c over the window positions of column n: T values in a row.
        const Eigen::Index TN = s.T * s.N;
        // The input stores each channel as a run of L positions, so one tap over all windows is a
        // contiguous run that can be copied whole. With L = 5 and K = 2, T is 4, and tap 1 of
        // channel 1 copies input rows 6 to 9.
        for (Eigen::Index k = 0; k < s.K; ++k)
            for (Eigen::Index c = 0; c < s.C; ++c)
                for (Eigen::Index n = 0; n < s.N; ++n)
                    std::copy_n(X.data() + n * X.rows() + c * s.L + k, s.T,
                                windows + (k * s.C + c) * TN + n * s.T);
    });
    // The axes name T first because the positions of one filter lie next to each other in a column
    // of Y.
    return std::make_shared<Minibatch>(std::move(Y), Minibatch::Axes{static_cast<std::uint64_t>(s.T),
                                                                     org_rows});
}

void Convolution1DLayerImplB::regist_builder() {
    // Both type names are served by the same class and loader, so a layer stored as Convolution2D
    // is also run by this one-dimensional code.
    Builder<NNLayerBuilder>::regist("Convolution1D", kit::loading_factory<Convolution1DLayerImplB>());
    Builder<NNLayerBuilder>::regist("Convolution2D", kit::loading_factory<Convolution1DLayerImplB>());
}

// ---- Convolution1DLayerImplA ---------------------------------------------------------------------

RowMajorMatrixXf Convolution1DLayerImplA::unfold_weight(const RowMajorMatrixXf& W, std::uint64_t K,
                                                        std::uint64_t L) {
    const kit::Where where(conv1d_source, "vimora::impl_host::Convolution1DLayerImplA::unfold_weight");
    const std::uint64_t C = K == 0 ? 0 : static_cast<std::uint64_t>(W.cols()) / K;
    // Same device as in ImplB: zero sizes make the check throw when K is zero or does not divide
    // the column count.
    if (K == 0 || C * K != static_cast<std::uint64_t>(W.cols()))
        conv1d::check_expansion(0, 0, 0, 0, "Convolution1D", where);
    conv1d::check_expansion(static_cast<std::uint64_t>(W.rows()), K, C, L, "Convolution1D", where);
    const auto F = W.rows(), c_ = static_cast<Eigen::Index>(C),
               T = static_cast<Eigen::Index>(L - K + 1);
    RowMajorMatrixXf U = RowMajorMatrixXf::Zero(F * T, c_ * static_cast<Eigen::Index>(L));
    // Here rows run position by position and columns hold all channels of a position together, so
    // W fits in unbroken as one block per window. Each step moves F rows down and C columns right:
    // with F = 2, K = 2, C = 3, L = 4 the matrix is 6 x 12, and the block for t = 2 covers rows 4
    // to 5 and columns 6 to 11.
    for (Eigen::Index t = 0; t < T; ++t) U.block(t * F, t * c_, F, W.cols()) = W;
    return U;
}

Eigen::VectorXf Convolution1DLayerImplA::unfold_bias(const Eigen::VectorXf& b, std::uint64_t K,
                                                     std::uint64_t L) {
    const auto T = static_cast<Eigen::Index>(L - K + 1);
    Eigen::VectorXf u(b.size() * T);
    // The whole bias vector is repeated once per position, matching the row order t F + f of this
    // class's unfold_weight.
    for (Eigen::Index t = 0; t < T; ++t) u.segment(t * b.size(), b.size()) = b;
    return u;
}

RowMajorMatrixXf Convolution1DLayerImplA::fold_weight(const RowMajorMatrixXf& U, std::uint64_t,
                                                      std::uint64_t, std::uint64_t F,
                                                      std::uint64_t KC) {
    const auto f = static_cast<Eigen::Index>(F), kc = static_cast<Eigen::Index>(KC);
    // The last window, t = T - 1, ends in the bottom right corner, so its F x K C block is W
    // itself. This needs neither K nor L, but like ImplB it ignores the other copies.
    return U.bottomRightCorner(f, kc);
}

Eigen::VectorXf Convolution1DLayerImplA::fold_bias(const Eigen::VectorXf& u, std::uint64_t,
                                                   std::uint64_t, std::uint64_t F) {
    // The last F values belong to the last position, the same window fold_weight reads.
    return u.tail(static_cast<Eigen::Index>(F));
}

std::shared_ptr<Minibatch> Convolution1DLayerImplA::forward_impl(const Minibatch& input) const {
    const Eigen::MatrixXf& X = input.content;
    const Conv1DShape s = conv1d_shape(weight, filter_size, input_len(), X);
    Eigen::MatrixXf Y = conv1d_product(weight, bias, s, [&](float* windows) {
        // Every column position-major (row l C + c), whose windows are runs of K C values.
        const Eigen::Index CL = s.C * s.L, KC = s.K * s.C, TN = s.T * s.N;
        // `windows` points into a different vector of the same scratch, so growing this one leaves
        // that pointer valid.
        conv1d_grow(conv1d_scratch.reordered, CL);
        float* column = conv1d_scratch.reordered.data();
        for (Eigen::Index n = 0; n < s.N; ++n) {
            const float* from = X.data() + n * X.rows();
            // Turns the input's channel runs into position runs. With L = 3 and C = 2, the values
            // at 0 to 5 are read in the order 0, 3, 1, 4, 2, 5.
            for (Eigen::Index c = 0; c < s.C; ++c)
                for (Eigen::Index l = 0; l < s.L; ++l) column[l * s.C + c] = from[l + s.L * c];
            // The window at t is the run of K C values from position t on.
            for (Eigen::Index t = 0; t < s.T; ++t)
                for (Eigen::Index j = 0; j < KC; ++j)
                    windows[j * TN + n * s.T + t] = column[t * s.C + j];
        }
    });
    return std::make_shared<Minibatch>(std::move(Y), Minibatch::Axes{static_cast<std::uint64_t>(s.T),
                                                                     org_rows});
}

// ---- Convolution1DLayerImplQ ---------------------------------------------------------------------

Convolution1DLayerImplQ::Convolution1DLayerImplQ(std::string name)
    : Convolution1DLayerBase(std::move(name)) {
    set_type("QuantizedConvolution1D");
}

// Delegates first, so the quantized type name is already set when load_xml runs.
Convolution1DLayerImplQ::Convolution1DLayerImplQ(std::string name, const XmlNode* element)
    : Convolution1DLayerImplQ(std::move(name)) {
    load_xml(element);
}

Convolution1DLayerImplQ::~Convolution1DLayerImplQ() = default;

// Shares ImplB's ordering, so the expanded product reads the input channel by channel and yields T
// values per filter in a row. unfold_bias has to use the same ordering to stay aligned.
RowMajorMatrixXf Convolution1DLayerImplQ::unfold_weight(const RowMajorMatrixXf& W, std::uint64_t K,
                                                        std::uint64_t L) {
    return Convolution1DLayerImplB::unfold_weight(W, K, L);
}

Eigen::VectorXf Convolution1DLayerImplQ::unfold_bias(const Eigen::VectorXf& b, std::uint64_t K,
                                                     std::uint64_t L) {
    return Convolution1DLayerImplB::unfold_bias(b, K, L);
}

// Recovering the filters from an expansion is not offered for this class; the call always ends in
// an exception, as does fold_bias.
RowMajorMatrixXf Convolution1DLayerImplQ::fold_weight(const RowMajorMatrixXf&, std::uint64_t,
                                                      std::uint64_t, std::uint64_t, std::uint64_t) {
    throw_runtime_error(conv1d_source, __LINE__, "vimora::impl_host::Convolution1DLayerImplQ::fold_weight",
                        nullptr, "Convolution1DLayerImplQ::fold_weight is not implemeted.");
}

Eigen::VectorXf Convolution1DLayerImplQ::fold_bias(const Eigen::VectorXf&, std::uint64_t,
                                                   std::uint64_t, std::uint64_t) {
    throw_runtime_error(conv1d_source, __LINE__, "vimora::impl_host::Convolution1DLayerImplQ::fold_bias",
                        nullptr, "Convolution1DLayerImplQ::fold_bias is not implemeted.");
}

// Expands the float weight and bias for length L and stores the quantized result. It is const but
// assigns the mutable qbias and qweight, so it must not overlap a forward_impl on the same object.
// The result fits only inputs of this L.
void Convolution1DLayerImplQ::prepare_for(std::uint64_t L, const char* function) const {
    const kit::Where where(conv1d_source, function);
    const std::uint64_t C = channels();
    conv1d::check_expansion(org_rows, filter_size, C, L, get_type(), where);
    // C * L cannot overflow here, because check_expansion has already multiplied the same two
    // values with an overflow test. Its place after that call matters.
    if (C * L > static_cast<std::uint64_t>(quantized_max_length))
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The expansion of layer %s has %llu columns, more than the quantized "
                            "kernels take (%d)",
                            get_type().c_str(), static_cast<unsigned long long>(C * L),
                            quantized_max_length);
    // Quantizes into a local, so if expansion or quantization throws, the previous qweight and
    // qbias are still a matching pair.
    QuantizedMatrix quantized;
    // The unfolded matrix is row-major; the explicit MatrixXf makes a column-major copy of it for
    // quantize_matrix.
    quantize_matrix(quantized, Eigen::MatrixXf(unfold_weight(weight, filter_size, L)), 'l');
    qbias = unfold_bias(bias, filter_size, L);
    qweight = std::move(quantized);
}

std::shared_ptr<Minibatch> Convolution1DLayerImplQ::forward_impl(const Minibatch& input) const {
    // Valid only if input_len() is the length that qweight was expanded for, and at least
    // filter_size.
    const std::uint64_t T = input_len() - filter_size + 1;
    Eigen::MatrixXf Y;
    quantized_product(qweight, input.content, Y);
    // Adds the bias to every input's column. qbias has one entry per row of Y, F T in all, because
    // it was unfolded in the same order as the weight.
    Y.colwise() += qbias;
    return std::make_shared<Minibatch>(std::move(Y), Minibatch::Axes{T, org_rows});
}

void Convolution1DLayerImplQ::dump_binary(std::ostream& stream) const {
    const kit::Where where(conv1d_source, "vimora::impl_host::Convolution1DLayerImplQ::dump_binary");
    // The stored form is an expansion for one length, and with length zero there is none to write.
    // The test comes before the first write, so the stream is untouched when it throws.
    if (input_len() == 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "If input_len is 0, dumping in quantization mode is not possible.");
    kit::write_label(stream, "QuantizedConvolution1D");
    // The order is part of the format: load_binary2 reads four values into an array that
    // take_quantized addresses by index, followed by the bias and then the weight.
    for (const std::uint64_t value : {filter_size, input_len(), org_rows, org_cols})
        kit::write_field(stream, value);
    kit::write_vector_record(stream, qbias, kit::Width::single);
    dump_quantized_matrix_bin(stream, qweight);
}

void Convolution1DLayerImplQ::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    const kit::Where where(conv1d_source, "vimora::impl_host::Convolution1DLayerImplQ::dump_xml");
    if (input_len() == 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "If input_len is 0, dumping in quantization mode is not possible.");
    XmlNode* element =
        kit::append_layer_element(parent, document, "QuantizedConvolution1D", get_name());
    // These four names have to agree with the list in load_xml2, which looks them up by name. The
    // float weight is not written, so only the quantized form can be restored.
    store_attribute(document, element, "filter_size", std::to_string(filter_size));
    store_attribute(document, element, "input_len", std::to_string(input_len()));
    store_attribute(document, element, "org_rows", std::to_string(org_rows));
    store_attribute(document, element, "org_cols", std::to_string(org_cols));
    dump_vector_xml(kit::append_child(element, document, "bias"), qbias, document);
    dump_quantized_matrix_xml(kit::append_child(element, document, "qweight"), qweight, &document);
}

namespace {

// The stored quantized form must fit its sizes: F T rows of C L values and F T bias values.
void conv1d_check_quantized(std::uint64_t K, std::uint64_t L, std::uint64_t F, std::uint64_t KC,
                            const QuantizedMatrix& q, const Eigen::VectorXf& u,
                            const std::string& type, const kit::Where& where) {
    // Shape is settled first, since the later steps divide by K and subtract it from L. KC is the
    // width of a folded filter, K times C, and so has to be a multiple of K.
    const bool shape = K >= 1 && F >= 1 && KC >= K && KC % K == 0 && L >= K;
    std::uint64_t rows = 0, cols = 0;
    // For K = 3, L = 10, F = 4, KC = 6 the matrix has to be 32 x 20 and the bias 32 long.
    // Overflowing products are refused, so a wrapped size cannot happen to match the stored one.
    const bool sizes = shape && !__builtin_mul_overflow(F, L - K + 1, &rows) &&
                       !__builtin_mul_overflow(KC / K, L, &cols) &&
                       rows == static_cast<std::uint64_t>(q.size_major) &&
                       cols == static_cast<std::uint64_t>(q.size_minor) &&
                       rows == static_cast<std::uint64_t>(u.size());
    if (!sizes)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The quantized kernel of layer %s (%d x %d, bias %lld) does not fit "
                            "filters of %llu taps over %llu positions",
                            type.c_str(), q.size_major, q.size_minor,
                            static_cast<long long>(u.size()), static_cast<unsigned long long>(K),
                            static_cast<unsigned long long>(L));
}

}  // namespace

void Convolution1DLayerImplQ::take_quantized(const std::uint64_t (&sizes)[4], Eigen::VectorXf u,
                                             QuantizedMatrix quantized, const kit::Where& where) {
    // The check precedes every assignment, so a mismatch throws with the layer unchanged. The
    // sizes arrive as filter_size, input_len, org_rows, org_cols.
    conv1d_check_quantized(sizes[0], sizes[1], sizes[2], sizes[3], quantized, u, get_type(), where);
    filter_size = sizes[0];
    org_rows = sizes[2];
    org_cols = sizes[3];
    // The float weight and bias are emptied because only the quantized form was loaded. Nothing
    // remains from which prepare_for could expand the layer for another length.
    weight.resize(0, 0);
    bias.resize(0);
    qbias = std::move(u);
    qweight = std::move(quantized);
    set_input_len(sizes[1]);
    set_unfolded(true);
}

void Convolution1DLayerImplQ::load_binary2(std::istream& stream) {
    const kit::Where where(conv1d_source, "vimora::impl_host::Convolution1DLayerImplQ::load_binary2");
    kit::read_label(stream, "QuantizedConvolution1D", "QuantizedConvolution1D Layer", where);
    std::uint64_t v[4];
    for (std::uint64_t& value : v)
        value = kit::read_field<std::uint64_t>(stream, "QuantizedConvolution1D", where);
    // The bias is stored as a matrix record, of which the first column is taken. Its length is
    // compared with F T later, in take_quantized.
    Eigen::VectorXf u = kit::read_matrix_record(stream, kit::Width::single).col(0);
    // Everything is read into locals first, so a read that throws midway leaves the layer's own
    // fields as they were.
    QuantizedMatrix quantized;
    load_quantized_matrix_bin(stream, quantized);
    take_quantized(v, std::move(u), std::move(quantized), where);
}

void Convolution1DLayerImplQ::load_xml2(const XmlNode* element) {
    const kit::Where where(conv1d_source, "vimora::impl_host::Convolution1DLayerImplQ::load_xml2");
    // Accepts only the quantized type name; the plain convolution types hold float weights and
    // take another loading path.
    if (fetch_attribute(element, "type") != "QuantizedConvolution1D")
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "QuantizedConvolution1DLayer::load_xml2() has been called for a wrong "
                            "layer type - indicating an implementation error");
    std::uint64_t v[4];
    // The order has to match the indices used by take_quantized, although the attributes
    // themselves may stand in any order in the element.
    const char* names[] = {"filter_size", "input_len", "org_rows", "org_cols"};
    // lexical_cast throws bad_lexical_cast for text that is not a number, so a malformed size ends
    // the load here.
    for (int k = 0; k < 4; ++k)
        v[k] = boost::lexical_cast<std::uint64_t>(fetch_attribute(element, names[k]));
    Eigen::VectorXf u =
        load_vector_xml(kit::required_child(element, "bias", "QuantizedConvolution1D", where));
    QuantizedMatrix quantized;
    load_quantized_matrix_xml(
        kit::required_child(element, "qweight", "QuantizedConvolution1D", where), quantized);
    take_quantized(v, std::move(u), std::move(quantized), where);
}

void Convolution1DLayerImplQ::regist_quantized_builder() {
    // The plain type names use the factory's default loading, whereas the already quantized type
    // needs its own two loaders, because its record holds the expanded matrix and an input length
    // in place of float filters.
    Builder<QuantizedNNLayerBuilder>::regist("Convolution1D",
                                             kit::loading_factory<Convolution1DLayerImplQ>());
    Builder<QuantizedNNLayerBuilder>::regist("Convolution2D",
                                             kit::loading_factory<Convolution1DLayerImplQ>());
    Builder<QuantizedNNLayerBuilder>::regist(
        "QuantizedConvolution1D",
        kit::loading_factory<Convolution1DLayerImplQ>(
            [](Convolution1DLayerImplQ& layer, const XmlNode* e) { layer.load_xml2(e); },
            [](Convolution1DLayerImplQ& layer, std::istream& s) { layer.load_binary2(s); }));
}

// Explicit instantiation emits the base class's members for these three variants in this
// translation unit, from the definitions in the included tmplimp header.
template class Convolution1DLayerBase<Convolution1DLayerImplB>;
template class Convolution1DLayerBase<Convolution1DLayerImplA>;
template class Convolution1DLayerBase<Convolution1DLayerImplQ>;

}  // namespace vimora::impl_host
