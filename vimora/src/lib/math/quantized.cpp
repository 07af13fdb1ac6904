/*
 * Stores float matrices and vectors as bytes, with a scale, an integer offset and a byte sum for
 * each vector, and computes approximate products from those bytes. Quantizing finds a vector's
 * range, derives the scale and offset from it, then writes the bytes and their sum. A product
 * checks the weights, quantizes the float input in the same way, takes integer dot products over
 * groups of four weight rows, and uses the stored offsets, sums and scales to turn them back into
 * floats. Vectors are padded with zero bytes to a multiple of 16, and left-side matrices also to a
 * multiple of 4 rows. The inner loops run in a kernel table chosen by instruction set.
 */
#include "vimora/math/quantized.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "quantized_kernels.h"
#include "vimora/error.h"

namespace vimora {
namespace {

constexpr const char* math_quantized_source = "vimora/src/lib/math/quantized";
constexpr std::int64_t max_size = std::numeric_limits<std::int32_t>::max();

// Needs a value of at least 0 and a positive step: round_up(17, 16) is 32, while 16 and 0 stay as
// they are.
constexpr std::int64_t round_up(std::int64_t value, std::int64_t step) {
    return (value + step - 1) / step * step;
}

// A float converted to a 32-bit integer, saturating at the ends of the range; NaN gives 0.
std::int32_t saturated_int32(float v) {
    // Only NaN differs from itself. It has to be caught here because both comparisons below are
    // false for it, and converting it to an integer is undefined.
    if (v != v) return 0;
    // The bound is 2^31 because the largest int32, 2^31 - 1, has no exact float. Every float below
    // it converts without overflow.
    if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Scale s and offset z of a vector with the given minimum and maximum.
void scale_and_offset(float lo, float hi, float& scale, std::int32_t& offset) {
    // Spreads the range over the 256 byte values, where byte q stands for (q + offset) / scale.
    // With lo = -1 and hi = 4 the scale is 51 and the offset -51, so byte 0 gives -1 and byte 255
    // gives 4. A constant vector would divide by zero here, so it takes scale 1 / lo, which makes
    // the offset 1 and lets byte 0 stand for lo. An all-zero vector takes 255 and offset 0, which
    // keeps the scale nonzero for the division in product.
    if (hi != lo)
        scale = 255.0f / (hi - lo);
    else if (lo != 0.0f)
        scale = 1.0f / lo;
    else
        scale = 255.0f;
    offset = saturated_int32(detail::round_half_away(scale * lo));
}

// Every kernel table used here is fetched through this check, since running instructions the
// processor lacks would end the program instead of raising an error.
const detail::QuantizedKernels& kernels_for(QuantizedIsa isa) {
    if (!quantized_isa_supported(isa))
        throw_runtime_error(math_quantized_source, __LINE__, "vimora::quantized_kernels", nullptr,
                            "The %s kernels do not run on this processor",
                            quantized_isa_name(isa));
    return detail::quantized_kernels(isa);
}

// Multiplies two sizes that must not be negative. The division tests for overflow before the
// multiplication, so a product that does not fit is reported as a failed allocation rather than
// wrapping to a small block.
std::size_t block_size(std::int64_t major, std::int64_t minor) {
    const auto rows = static_cast<std::uint64_t>(major), cols = static_cast<std::uint64_t>(minor);
    if (rows != 0 && cols > std::numeric_limits<std::size_t>::max() / rows) throw std::bad_alloc();
    return static_cast<std::size_t>(major) * static_cast<std::size_t>(minor);
}

// The weights of a product: a consistent left-side matrix the kernels can use.
void check_weights(const QuantizedMatrix& W, const char* function) {
    // The layout comes first: it rules out negative sizes, which block_size below could not
    // handle.
    if (const char* fault = quantized_layout_fault(W.size_major, W.size_minor,
                                                   W.align_size_major, W.align_size_minor))
        throw_runtime_error(math_quantized_source, __LINE__, function, nullptr, "Unusable QuantizedMatrix: %s",
                            fault);
    // A matrix quantized by columns keeps its exact count, so 5 vectors stay 5 and are refused
    // here, where the left side would have 8. The kernels read rows in fours and would run past
    // the end of such a block.
    if (W.align_size_major != round_up(W.size_major, 4))
        throw_runtime_error(math_quantized_source, __LINE__, function, nullptr,
                            "QuantizedMatrix is not quantized for the left side of a product");
    if (W.qvector.size() != W.size_major || W.rqpmin.size() != W.size_major ||
        W.sumqp.size() != W.size_major ||
        W.quantized_param.size() != block_size(W.align_size_major, W.align_size_minor))
        throw_runtime_error(math_quantized_source, __LINE__, function, nullptr,
                            "QuantizedMatrix parameters do not match its sizes");
}

// Input vectors quantized like the weights' rows: one scale, offset and sum per vector, the
// bytes of vector j at inputs + j * W.align_size_minor.
struct QuantizedInputs {
    // All four pointers are borrowed and must stay valid for the whole call to product. The scale,
    // offset and sum arrays hold `count` entries each.
    const std::uint8_t* bytes;
    const float* scale;
    const std::int32_t* offset;
    const std::int32_t* sum;
    std::int64_t count;
};

// out[i + j * W.size_major] for every weight row i and input vector j: the byte dot products,
// four weight rows at a time, corrected by both sides' offsets and sums and rescaled.
void product(const QuantizedMatrix& W, const QuantizedInputs& in, float* out,
             const detail::QuantizedKernels& kernels, std::vector<std::int32_t>& acc) {
    const std::int64_t stride = W.align_size_minor;
    // The true length, not the padded one: padding bytes are zero and add nothing to the dot
    // products or sums, so the offset term must not count them either.
    const std::uint32_t n = static_cast<std::uint32_t>(W.size_minor);
    // Sized by the padded row count, because the last group of four may include padding rows. The
    // buffer only grows, so a caller's scratch can serve matrices of different sizes.
    if (acc.size() < static_cast<std::size_t>(W.align_size_major))
        acc.resize(static_cast<std::size_t>(W.align_size_major));
    for (std::int64_t j = 0; j < in.count; ++j) {
        const std::uint8_t* x = in.bytes + j * stride;
        if (stride != 0) {
            for (std::int64_t r = 0; r < W.align_size_major; r += 4)
                kernels.dot4(W.quantized_param.data() + r * stride, stride, x, stride, &acc[r]);
        }
        // Unsigned arithmetic is used because its wraparound is defined, while signed overflow is
        // not. Intermediate terms may wrap and the sum is still right if the final value fits in
        // int32.
        const auto y = static_cast<std::uint32_t>(in.offset[j]);
        const auto T = static_cast<std::uint32_t>(in.sum[j]);
        const float t = in.scale[j];
        float* column = out + j * W.size_major;
        // Stops at the true row count, so results for padding rows never reach `out`, which has no
        // room for them.
        for (std::int64_t i = 0; i < W.size_major; ++i) {
            // The expansion of sum_k (q_k + z) / s * (p_k + y) / t, wrapping like the integers
            // it stands for.
            const auto z = static_cast<std::uint32_t>(W.rqpmin[i]);
            const auto S = static_cast<std::uint32_t>(W.sumqp[i]);
            // For example, q = {1, 2} with z = 3 and p = {4, 5} with y = -1 give 14 + 3 * 9 + 3 *
            // (-1) + 3 * (-1) * 2 = 32, the same as 4 * 3 + 5 * 4.
            const std::uint32_t A =
                static_cast<std::uint32_t>(acc[i]) + z * T + S * y + z * y * n;
            column[i] = static_cast<float>(static_cast<std::int32_t>(A)) / (t * W.qvector[i]);
        }
    }
}

// Kept apart from product_vector so that callers can refuse bad operands before they resize or
// write the output.
void check_vector_operands(const QuantizedMatrix& W, std::int64_t n) {
    constexpr const char* function = "vimora::quantized_product_vector";
    check_weights(W, function);
    if (n != W.size_minor)
        throw DimensionMismatchError(math_quantized_source, __LINE__, function, "weight columns",
                                     "input length", W.size_minor, n);
}

// The vector product on a caller's scratch, on operands that check_vector_operands accepted: the
// input is quantized into scratch.bytes (grown when too small, its padding cleared) exactly as
// quantize_vector would.
void product_vector(const QuantizedMatrix& W, const float* x, std::int64_t n, float* out,
                    QuantizedProductScratch& scratch, QuantizedIsa isa) {
    const detail::QuantizedKernels& kernels = kernels_for(isa);
    const auto aligned = static_cast<std::size_t>(W.align_size_minor);
    if (scratch.bytes.size() < aligned) scratch.bytes = AlignedBytes(aligned);
    std::uint8_t* bytes = scratch.bytes.data();
    // A reused buffer may still hold bytes of an earlier, longer input. With n = 20 the kernels
    // work on 32 bytes, so bytes 20 to 31 must be cleared or they would enter the dot products.
    if (aligned > static_cast<std::size_t>(n))
        std::memset(bytes + n, 0, aligned - static_cast<std::size_t>(n));
    float lo = 0, hi = 0, scale = 0;
    std::int32_t offset = 0;
    kernels.range(x, n, &lo, &hi);
    scale_and_offset(lo, hi, scale, offset);
    const std::int32_t sum = kernels.quantize(x, n, scale, static_cast<float>(offset), bytes);
    // The input counts as a batch of one, with the addresses of the locals as its one-element
    // arrays. From here on only the bytes are read, not x.
    product(W, {bytes, &scale, &offset, &sum, 1}, out, kernels, scratch.acc);
}

}  // namespace

// ---- AlignedBytes --------------------------------------------------------------------------------

AlignedBytes::AlignedBytes(std::size_t size) : size_(size) {
    // An empty block owns no memory and its pointer stays null. Any other block is 16-byte aligned
    // and zeroed, which is what makes the padding zero without further work.
    if (size == 0) return;
    bytes_.reset(static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{16})));
    std::memset(bytes_.get(), 0, size);
}

AlignedBytes::AlignedBytes(const AlignedBytes& other) : AlignedBytes(other.size_) {
    if (size_ != 0) std::memcpy(bytes_.get(), other.bytes_.get(), size_);
}

// The copy is completed before the old block is given up, so a failed allocation leaves this
// object unchanged.
AlignedBytes& AlignedBytes::operator=(const AlignedBytes& other) {
    if (this != &other) *this = AlignedBytes(other);
    return *this;
}

// Memory from the aligned operator new must be released by the matching aligned delete with the
// same alignment, 16.
void AlignedBytes::Free::operator()(std::uint8_t* bytes) const noexcept {
    ::operator delete(bytes, std::align_val_t{16});
}

void QuantizedMatrix::clear() { *this = QuantizedMatrix(); }

void QuantizedVector::clear() { *this = QuantizedVector(); }

// ---- Instruction sets ------------------------------------------------------------------------------

bool quantized_isa_supported(QuantizedIsa isa) {
    switch (isa) {
        case QuantizedIsa::scalar:
            return true;
#if defined(__x86_64__)
        // SSE2 is part of the x86-64 baseline and needs no test, whereas AVX2 must be asked of the
        // processor. On other platforms both fall through to the default.
        case QuantizedIsa::sse2:
            return true;
        case QuantizedIsa::avx2:
            return __builtin_cpu_supports("avx2");
#endif
        default:
            return false;
    }
}

QuantizedIsa best_quantized_isa() {
    // Determined once, on the first call. The list is ordered from narrowest to widest, so its
    // last entry is the best, and it is never empty because scalar is always supported.
    static const QuantizedIsa best = supported_quantized_isas().back();
    return best;
}

std::vector<QuantizedIsa> supported_quantized_isas() {
    std::vector<QuantizedIsa> isas;
    for (QuantizedIsa isa : {QuantizedIsa::scalar, QuantizedIsa::sse2, QuantizedIsa::avx2})
        if (quantized_isa_supported(isa)) isas.push_back(isa);
    return isas;
}

const char* quantized_isa_name(QuantizedIsa isa) {
    switch (isa) {
        case QuantizedIsa::scalar:
            return "scalar";
        case QuantizedIsa::sse2:
            return "SSE2";
        case QuantizedIsa::avx2:
            return "AVX2";
    }
    return "unknown";
}

// Returns null for a usable layout, otherwise a static string describing the first fault found.
// Either vector count is accepted, exact or rounded up to 4, so callers that need a left-side
// matrix must test that themselves.
const char* quantized_layout_fault(std::int64_t size_major, std::int64_t size_minor,
                                   std::int64_t align_size_major, std::int64_t align_size_minor) {
    if (size_major < 0 || size_minor < 0) return "negative size";
    // 33025 products of at most 255 * 255 add up to 2147450625, which still fits in int32; one
    // more could exceed it.
    if (size_minor > quantized_max_length) return "vectors longer than 33025 values";
    if (size_major > max_size - 3) return "too many vectors";
    if (align_size_minor != round_up(size_minor, 16))
        return "stored vector length is not the length rounded up to 16";
    if (align_size_major != size_major && align_size_major != round_up(size_major, 4))
        return "stored vector count is neither the count nor the count rounded up to 4";
    return nullptr;
}

// ---- Quantization ------------------------------------------------------------------------------------

void quantize_matrix(QuantizedMatrix& out, Eigen::MatrixXf M, char side) {
    quantize_matrix(out, std::move(M), side, best_quantized_isa());
}

void quantize_matrix(QuantizedMatrix& out, Eigen::MatrixXf M, char side, QuantizedIsa isa) {
    const detail::QuantizedKernels& kernels = kernels_for(isa);
    // With 'l' the vectors are the rows of M; any other character means columns.
    const bool left = side == 'l';
    const std::int64_t major = left ? M.rows() : M.cols();
    const std::int64_t minor = left ? M.cols() : M.rows();
    // These limits are the largest multiples of 4 and 16 that fit in int32, so the rounded sizes
    // below cannot overflow. Vectors longer than a product allows are still accepted here and
    // refused later by check_weights.
    if (major > max_size - 3 || minor > max_size - 15)
        throw_runtime_error(math_quantized_source, __LINE__, "vimora::quantize_matrix", nullptr,
                            "Matrix of %lld x %lld is too large to quantize",
                            static_cast<long long>(M.rows()), static_cast<long long>(M.cols()));

    // Everything is built in a local and moved to `out` at the end, so an exception leaves the
    // caller's matrix as it was.
    QuantizedMatrix q;
    q.size_major = static_cast<std::int32_t>(major);
    q.size_minor = static_cast<std::int32_t>(minor);
    q.align_size_major = static_cast<std::int32_t>(left ? round_up(major, 4) : major);
    q.align_size_minor = static_cast<std::int32_t>(round_up(minor, 16));
    q.quantized_param = AlignedBytes(block_size(q.align_size_major, q.align_size_minor));

    Eigen::VectorXf lo(major), hi(major);
    // M is column-major, so a row's values lie M.rows() floats apart and the row kernels take the
    // whole matrix at once. Columns are contiguous and go one by one through the same kernels that
    // quantize_vector uses.
    if (left) {
        kernels.row_range(M.data(), M.rows(), M.cols(), lo.data(), hi.data());
    } else {
        for (std::int64_t v = 0; v < major; ++v)
            kernels.range(M.col(v).data(), minor, &lo[v], &hi[v]);
    }
    q.qvector.resize(major);
    q.rqpmin.resize(major);
    Eigen::VectorXf offset(major);
    for (std::int64_t v = 0; v < major; ++v) {
        scale_and_offset(lo[v], hi[v], q.qvector[v], q.rqpmin[v]);
        // The kernels take the offset as a float, while the integer in rqpmin is kept for the
        // correction in product.
        offset[v] = static_cast<float>(q.rqpmin[v]);
    }
    q.sumqp = QuantizedIntVector::Zero(major);
    std::uint8_t* bytes = q.quantized_param.data();
    if (left) {
        kernels.quantize_rows(M.data(), M.rows(), M.cols(), q.qvector.data(), offset.data(),
                              bytes, q.align_size_minor, q.sumqp.data());
    } else {
        for (std::int64_t v = 0; v < major; ++v)
            q.sumqp[v] = kernels.quantize(M.col(v).data(), minor, q.qvector[v], offset[v],
                                          bytes + v * q.align_size_minor);
    }
    out = std::move(q);
}

void quantize_vector(QuantizedVector& out, Eigen::VectorXf x) {
    quantize_vector(out, std::move(x), best_quantized_isa());
}

void quantize_vector(QuantizedVector& out, Eigen::VectorXf x, QuantizedIsa isa) {
    const detail::QuantizedKernels& kernels = kernels_for(isa);
    // The length rounded up to 16 must still fit in int32.
    if (x.size() > max_size - 15)
        throw_runtime_error(math_quantized_source, __LINE__, "vimora::quantize_vector", nullptr,
                            "Vector of %lld values is too long to quantize",
                            static_cast<long long>(x.size()));
    QuantizedVector q;
    q.size_minor = static_cast<std::int32_t>(x.size());
    q.align_size_minor = static_cast<std::int32_t>(round_up(x.size(), 16));
    q.quantized_param = AlignedBytes(static_cast<std::size_t>(q.align_size_minor));
    float lo = 0, hi = 0;
    kernels.range(x.data(), x.size(), &lo, &hi);
    scale_and_offset(lo, hi, q.qparam, q.rqpmin);
    q.sumqp = kernels.quantize(x.data(), x.size(), q.qparam, static_cast<float>(q.rqpmin),
                               q.quantized_param.data());
    out = std::move(q);
}

// ---- Products ------------------------------------------------------------------------------------------

void quantized_product(const QuantizedMatrix& W, Eigen::MatrixXf X, Eigen::MatrixXf& out) {
    quantized_product(W, std::move(X), out, best_quantized_isa());
}

void quantized_product(const QuantizedMatrix& W, Eigen::MatrixXf X, Eigen::MatrixXf& out,
                       QuantizedIsa isa) {
    constexpr const char* function = "vimora::quantized_product";
    const detail::QuantizedKernels& kernels = kernels_for(isa);
    check_weights(W, function);
    // Together with check_weights this also bounds the length of the input vectors, which
    // quantize_matrix does not do itself.
    if (X.rows() != W.size_minor)
        throw DimensionMismatchError(math_quantized_source, __LINE__, function, "weight columns", "input rows",
                                     W.size_minor, X.rows());
    QuantizedMatrix Q;
    // Each column of X becomes one vector, so Q.size_major is the number of columns. X is moved
    // from here and must not be read afterwards.
    quantize_matrix(Q, std::move(X), 'r', isa);
    out.resize(W.size_major, Q.size_major);
    std::vector<std::int32_t> acc;
    product(W, {Q.quantized_param.data(), Q.qvector.data(), Q.rqpmin.data(), Q.sumqp.data(),
                Q.size_major},
            out.data(), kernels, acc);
}

void quantized_product_vector(const QuantizedMatrix& W, Eigen::VectorXf x, Eigen::VectorXf& out) {
    quantized_product_vector(W, std::move(x), out, best_quantized_isa());
}

void quantized_product_vector(const QuantizedMatrix& W, Eigen::VectorXf x, Eigen::VectorXf& out,
                              QuantizedIsa isa) {
    // Runs before the resize, so mismatched operands leave `out` untouched. As x is the function's
    // own copy, a caller may pass the same vector as input and output.
    check_vector_operands(W, x.size());
    QuantizedProductScratch scratch;
    out.resize(W.size_major);
    product_vector(W, x.data(), x.size(), out.data(), scratch, isa);
}

// For repeated calls: the scratch keeps its buffers, so once they are large enough nothing more is
// allocated for them. `out` must have room for W.size_major floats, and concurrent calls each need
// their own scratch.
void quantized_product_vector(const QuantizedMatrix& W, const float* x, std::int64_t n, float* out,
                              QuantizedProductScratch& scratch) {
    check_vector_operands(W, n);
    product_vector(W, x, n, out, scratch, best_quantized_isa());
}

}  // namespace vimora
