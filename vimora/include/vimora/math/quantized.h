// 8-bit quantized operands and their integer products.
//
// A vector x_0 .. x_(n-1) is kept as bytes q_k with a scale s and an offset z such that
// x_k ~ (q_k + z) / s, together with the sum of its bytes. A product of a quantized weight
// matrix with a float input quantizes the input on the fly, forms the byte dot products in
// 32-bit integers, four weight rows and 16 bytes at a time, and corrects and rescales each
// result to a float.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vimora {

// The longest vector whose byte products (at most 255 x 255 each) a signed 32-bit accumulator
// sums exactly. Products over longer vectors are refused.
inline constexpr std::int32_t quantized_max_length = 33025;

using QuantizedIntVector = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>;

// An owned block of bytes aligned to 16, zero-filled when made. Copies are deep.
class AlignedBytes {
public:
    AlignedBytes() = default;
    // Raises std::bad_alloc when the block cannot be had.
    explicit AlignedBytes(std::size_t size);
    AlignedBytes(const AlignedBytes& other);
    AlignedBytes& operator=(const AlignedBytes& other);
    AlignedBytes(AlignedBytes&& other) noexcept = default;
    AlignedBytes& operator=(AlignedBytes&& other) noexcept = default;

    std::uint8_t* data() noexcept { return bytes_.get(); }
    const std::uint8_t* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return bytes_ != nullptr; }

private:
    struct Free {
        void operator()(std::uint8_t* bytes) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Free> bytes_;
    std::size_t size_ = 0;
};

// A set of quantized vectors of one length: the rows of a weight matrix (the left operand of a
// product) or the columns of an input (the right operand).
struct QuantizedMatrix {
    // align_size_major x align_size_minor bytes; vector v starts at v x align_size_minor. The
    // bytes of a vector from size_minor on, and the vectors from size_major on, are 0.
    AlignedBytes quantized_param;
    Eigen::VectorXf qvector;    // scale of each vector
    QuantizedIntVector rqpmin;  // offset of each vector
    QuantizedIntVector sumqp;   // sum of each vector's bytes
    std::int32_t size_major = 0;        // number of vectors
    std::int32_t size_minor = 0;        // values per vector
    std::int32_t align_size_major = 0;  // stored vectors (left side: size_major rounded up to 4)
    std::int32_t align_size_minor = 0;  // stored bytes per vector (size_minor rounded up to 16)

    // Frees the block and the parameters and sets the sizes to 0.
    void clear();
};

// One quantized vector.
struct QuantizedVector {
    AlignedBytes quantized_param;  // align_size_minor bytes, 0 from size_minor on
    float qparam = 0;              // scale
    std::int32_t rqpmin = 0;       // offset
    std::int32_t sumqp = 0;        // sum of the bytes
    std::int32_t size_minor = 0;
    std::int32_t align_size_minor = 0;

    void clear();
};

// The instruction sets the kernels come in. Every one gives the same bits.
enum class QuantizedIsa { scalar, sse2, avx2 };

// Whether this processor runs the kernels of `isa`.
bool quantized_isa_supported(QuantizedIsa isa);
// The fastest supported kernels, chosen once; the operations below use them.
QuantizedIsa best_quantized_isa();
// Every supported instruction set, scalar first.
std::vector<QuantizedIsa> supported_quantized_isas();
const char* quantized_isa_name(QuantizedIsa isa);

// Quantizes M for one side of a product: 'l' (the weights) makes one vector per row and pads
// the row count to a multiple of 4; any other side makes one vector per column.
void quantize_matrix(QuantizedMatrix& out, Eigen::MatrixXf M, char side);
void quantize_vector(QuantizedVector& out, Eigen::VectorXf x);

// out = W X approximately, W quantized for the left side, X with W.size_minor rows; out gets
// W.size_major rows and X's columns. Raises a BaseRuntimeError when the operands do not match or
// W is not a left-side matrix of at most quantized_max_length columns.
void quantized_product(const QuantizedMatrix& W, Eigen::MatrixXf X, Eigen::MatrixXf& out);
// out = W x approximately, as above for one vector of W.size_minor values.
void quantized_product_vector(const QuantizedMatrix& W, Eigen::VectorXf x, Eigen::VectorXf& out);

// Room for quantizing one input vector and for the integer sums of one product, kept by a caller
// that runs many products (one per frame, say) so that none of them allocates once the scratch
// has grown to the largest operands.
struct QuantizedProductScratch {
    AlignedBytes bytes;
    std::vector<std::int32_t> acc;
};

// out[0 .. W.size_major) = W x for the n values at x, with the same bits as
// quantized_product_vector; raises the same errors.
void quantized_product_vector(const QuantizedMatrix& W, const float* x, std::int64_t n, float* out,
                              QuantizedProductScratch& scratch);

// The same operations on the kernels of a chosen instruction set, which must be supported.
void quantize_matrix(QuantizedMatrix& out, Eigen::MatrixXf M, char side, QuantizedIsa isa);
void quantize_vector(QuantizedVector& out, Eigen::VectorXf x, QuantizedIsa isa);
void quantized_product(const QuantizedMatrix& W, Eigen::MatrixXf X, Eigen::MatrixXf& out,
                       QuantizedIsa isa);
void quantized_product_vector(const QuantizedMatrix& W, Eigen::VectorXf x, Eigen::VectorXf& out,
                              QuantizedIsa isa);

// Why four sizes cannot describe a stored quantized matrix, or null when they can: negative
// sizes, a minor alignment other than the size rounded up to 16, a major alignment other than
// the size itself or rounded up to 4, or vectors longer than quantized_max_length.
const char* quantized_layout_fault(std::int64_t size_major, std::int64_t size_minor,
                                   std::int64_t align_size_major, std::int64_t align_size_minor);

}  // namespace vimora
