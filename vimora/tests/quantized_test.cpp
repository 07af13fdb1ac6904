/*
 * Checks the 8-bit quantization of float matrices and vectors and the products computed from it. A
 * quantized vector is a run of bytes with a scale, an integer offset and the sum of its bytes, and
 * a value reads back as about (byte + offset) / scale. The tests go from the padded layout,
 * through a table of worked vectors, to products, refused operands and the choice of kernel. The
 * scalar kernel is the reference for the other instruction sets, so expect_same and
 * expect_same_bits compare bit patterns and allow no tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "vimora/error.h"
#include "vimora/math/quantized.h"
#include "test_util.h"

namespace quantized_test {

using namespace vimora;
using vimora_test::random_matrix;

namespace {

Eigen::MatrixXf row_matrix(const std::vector<float>& values) {
    Eigen::MatrixXf m(1, static_cast<Eigen::Index>(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k) m(0, static_cast<Eigen::Index>(k)) = values[k];
    return m;
}

// Reads count bytes of one stored vector. Vectors lie align_size_minor bytes apart, not
// size_minor, so first + count may run past size_minor into the padding. Widening to int makes a
// failure print numbers instead of characters.
std::vector<int> bytes_of(const QuantizedMatrix& q, int vector, int first, int count) {
    const std::uint8_t* p = q.quantized_param.data() + vector * q.align_size_minor + first;
    return std::vector<int>(p, p + count);
}

// Comparing the pattern instead of the float tells 0.0 from -0.0 and lets a NaN equal an identical
// NaN, which == would not. memcpy does this without breaking the aliasing rules.
std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Every field of two matrices, floats compared bit for bit.
void expect_same(const QuantizedMatrix& a, const QuantizedMatrix& b) {
    ASSERT_EQ(a.size_major, b.size_major);
    ASSERT_EQ(a.size_minor, b.size_minor);
    ASSERT_EQ(a.align_size_major, b.align_size_major);
    ASSERT_EQ(a.align_size_minor, b.align_size_minor);
    ASSERT_EQ(a.qvector.size(), b.qvector.size());
    for (Eigen::Index v = 0; v < a.qvector.size(); ++v)
        ASSERT_EQ(bits(a.qvector[v]), bits(b.qvector[v])) << "scale of vector " << v;
    ASSERT_EQ(a.rqpmin, b.rqpmin);
    ASSERT_EQ(a.sumqp, b.sumqp);
    ASSERT_EQ(a.quantized_param.size(), b.quantized_param.size());
    // Compares the whole block, padding included, so a kernel that leaves stray bytes after a
    // vector fails too. The size check above keeps memcmp inside both blocks.
    ASSERT_EQ(0, std::memcmp(a.quantized_param.data(), b.quantized_param.data(),
                             a.quantized_param.size()));
}

void expect_same_bits(const float* a, const float* b, Eigen::Index count) {
    for (Eigen::Index k = 0; k < count; ++k)
        ASSERT_EQ(bits(a[k]), bits(b[k])) << "element " << k << ": " << a[k] << " vs " << b[k];
}

}  // namespace

// ---- Layout ------------------------------------------------------------------------------------

TEST(QuantizedMatrix, LeftSidePadsRowsToFourAndVectorsToSixteenBytes) {
    std::mt19937 rng(7);
    QuantizedMatrix q;
    // The 3 rows are padded to 4 and the 20 bytes of each to 32, which gives the 4 x 32 = 128
    // bytes expected below.
    quantize_matrix(q, random_matrix(rng, 3, 20), 'l');
    EXPECT_EQ(q.size_major, 3);
    EXPECT_EQ(q.size_minor, 20);
    EXPECT_EQ(q.align_size_major, 4);
    EXPECT_EQ(q.align_size_minor, 32);
    ASSERT_EQ(q.quantized_param.size(), 128u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q.quantized_param.data()) % 16, 0u);
    // Bytes 20 to 31 of each real row are padding and must be zero, as must the whole fourth row,
    // checked next.
    for (int v = 0; v < 3; ++v) EXPECT_EQ(bytes_of(q, v, 20, 12), std::vector<int>(12)) << v;
    EXPECT_EQ(bytes_of(q, 3, 0, 32), std::vector<int>(32));
    // Scales, offsets and sums exist only for the 3 real rows; the padding row has none.
    EXPECT_EQ(q.qvector.size(), 3);
    EXPECT_EQ(q.rqpmin.size(), 3);
    EXPECT_EQ(q.sumqp.size(), 3);
}

TEST(QuantizedMatrix, RightSideMakesOneVectorPerColumn) {
    std::mt19937 rng(8);
    const Eigen::MatrixXf m = random_matrix(rng, 3, 20);
    QuantizedMatrix q;
    quantize_matrix(q, m, 'r');
    EXPECT_EQ(q.size_major, 20);
    EXPECT_EQ(q.size_minor, 3);
    EXPECT_EQ(q.align_size_major, 20);
    EXPECT_EQ(q.align_size_minor, 16);
    // 20 columns of 3 values, each padded to 16 bytes: 20 x 16 = 320.
    EXPECT_EQ(q.quantized_param.size(), 320u);

    // Column v of m is the same vector as row v of its transpose.
    QuantizedMatrix rows;
    quantize_matrix(rows, m.transpose(), 'l');
    for (int v = 0; v < 20; ++v) {
        EXPECT_EQ(bits(q.qvector[v]), bits(rows.qvector[v]));
        EXPECT_EQ(q.rqpmin[v], rows.rqpmin[v]);
        EXPECT_EQ(q.sumqp[v], rows.sumqp[v]);
        // Both layouts use 16 bytes per vector here, so this compares the 3 value bytes and the 13
        // padding bytes.
        EXPECT_EQ(bytes_of(q, v, 0, 16), bytes_of(rows, v, 0, 16));
    }
}

TEST(QuantizedMatrix, ClearAndCopies) {
    QuantizedMatrix q;
    quantize_matrix(q, row_matrix({0, 1}), 'l');
    const QuantizedMatrix copy = q;
    // The copy must own a block of its own; equal contents alone would also hold for a shared one.
    EXPECT_NE(copy.quantized_param.data(), q.quantized_param.data());
    expect_same(copy, q);
    q.clear();
    EXPECT_EQ(q.size_major + q.size_minor + q.align_size_major + q.align_size_minor, 0);
    EXPECT_FALSE(q.quantized_param);
    EXPECT_EQ(q.qvector.size() + q.rqpmin.size() + q.sumqp.size(), 0);
}

// ---- Quantizing one vector -----------------------------------------------------------------------

struct VectorCase {
    std::vector<float> values;
    // 255 / (max - min) when the values differ: -1 to 3 gives 255 / 4 = 63.75. A constant vector
    // has no range and uses 1 / value instead, so -2 gives -0.5, a negative scale. All zeros give
    // 255.
    float scale;
    // The smallest scaled value, rounded: -1 x 63.75 = -63.75 becomes -64. It is subtracted from
    // each rounded scaled value to get the byte and added back when reading.
    std::int32_t offset;
    std::vector<int> bytes;
    // Sum of the stored bytes, without the offset: 0 + 255 + 64 = 319 for {-1, 3, 0}.
    std::int32_t sum;
};

class QuantizedVectorCases : public testing::TestWithParam<VectorCase> {};

TEST_P(QuantizedVectorCases, EveryKernelGivesTheScaleOffsetBytesAndSum) {
    const VectorCase& c = GetParam();
    const auto n = static_cast<int>(c.values.size());
    // The kernels are looped inside the test, so each table row runs on whatever this processor
    // supports and the trace names the kernel that failed.
    for (QuantizedIsa isa : supported_quantized_isas()) {
        SCOPED_TRACE(quantized_isa_name(isa));
        QuantizedMatrix q;
        quantize_matrix(q, row_matrix(c.values), 'l', isa);
        EXPECT_EQ(q.qvector[0], c.scale);
        EXPECT_EQ(q.rqpmin[0], c.offset);
        EXPECT_EQ(bytes_of(q, 0, 0, n), c.bytes);
        EXPECT_EQ(q.sumqp[0], c.sum);

        QuantizedVector v;
        // The single-vector form must agree with the one-row matrix above. The Map only views
        // c.values, so nothing is copied to make the argument.
        quantize_vector(v, Eigen::Map<const Eigen::VectorXf>(c.values.data(), n), isa);
        EXPECT_EQ(v.size_minor, n);
        EXPECT_EQ(v.align_size_minor, 16);
        EXPECT_EQ(v.qparam, c.scale);
        EXPECT_EQ(v.rqpmin, c.offset);
        // Compares all 16 bytes: the lambda extends the expected bytes with zeros, so the padding
        // after the values is checked as well.
        EXPECT_EQ(std::vector<int>(v.quantized_param.data(), v.quantized_param.data() + 16),
                  [&] {
                      std::vector<int> padded = c.bytes;
                      padded.resize(16);
                      return padded;
                  }());
        EXPECT_EQ(v.sumqp, c.sum);
    }
}

// Worked row {-1, 3, 0}: scaled by 63.75 and rounded the values are -64, 191 and 0; taking away
// the offset -64 leaves 0, 255 and 64. In the constant rows the scaled value is 1, which goes
// entirely into the offset and leaves every byte 0.
INSTANTIATE_TEST_SUITE_P(
    Table, QuantizedVectorCases,
    testing::Values(VectorCase{{0, 1}, 255, 0, {0, 255}, 255},
                    VectorCase{{1, 1}, 1, 1, {0, 0}, 0},
                    VectorCase{{0.5f, 0.5f, 0.5f}, 2, 1, {0, 0, 0}, 0},
                    VectorCase{{0, 0}, 255, 0, {0, 0}, 0},
                    VectorCase{{-2, -2}, -0.5f, 1, {0, 0}, 0},
                    VectorCase{{-1, 3, 0}, 63.75f, -64, {0, 255, 64}, 319},
                    VectorCase{{-0.5f, 1.5f}, 127.5f, -64, {0, 255}, 255},
                    // s x max lands on a half and rounds to 256: kept at 255, not wrapped to 0.
                    VectorCase{{-1, 0, 1}, 127.5f, -128, {0, 128, 255}, 383}));

TEST(QuantizedVector, ClearLeavesNoBlock) {
    QuantizedVector v;
    // Three ones give offset 1 and sizes 3 and 16, so the zero sum after clear() is not true
    // beforehand.
    quantize_vector(v, Eigen::VectorXf::Ones(3));
    ASSERT_TRUE(v.quantized_param);
    v.clear();
    EXPECT_FALSE(v.quantized_param);
    EXPECT_EQ(v.size_minor + v.align_size_minor + v.rqpmin + v.sumqp, 0);
    EXPECT_EQ(v.qparam, 0.0f);
}

// ---- Products ----------------------------------------------------------------------------------------

TEST(QuantizedProduct, ExactForRepresentableOperands) {
    QuantizedMatrix w;
    quantize_matrix(w, row_matrix({0, 1}), 'l');
    Eigen::VectorXf out;
    // Comes out exact because nothing is rounded: the weights read back as 0 / 255 and 255 / 255,
    // and each input one as (0 + 1) / 1, so the row gives 0 x 1 + 1 x 1 = 1.
    quantized_product_vector(w, Eigen::VectorXf::Ones(2), out);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0], 1.0f);

    Eigen::MatrixXf product;
    quantized_product(w, Eigen::MatrixXf::Ones(2, 3), product);
    ASSERT_EQ(product.rows(), 1);
    ASSERT_EQ(product.cols(), 3);
    EXPECT_EQ(product, Eigen::MatrixXf::Ones(1, 3));
}

TEST(QuantizedProduct, ZeroInputGivesZeroInEveryRow) {
    std::mt19937 rng(3);
    QuantizedMatrix w;
    quantize_matrix(w, random_matrix(rng, 5, 37), 'l');
    Eigen::VectorXf out;
    // A zero input has offset 0 and only zero bytes, so every term vanishes however the weights
    // were rounded. The result has 5 entries; the rows added as padding must not show up in it.
    quantized_product_vector(w, Eigen::VectorXf::Zero(37), out);
    EXPECT_EQ(out, Eigen::VectorXf::Zero(5));
}

TEST(QuantizedProduct, VectorAndOneColumnMatrixAgree) {
    std::mt19937 rng(4);
    QuantizedMatrix w;
    quantize_matrix(w, random_matrix(rng, 9, 45), 'l');
    const Eigen::MatrixXf x = random_matrix(rng, 45, 1, -3.0f, 2.0f);
    Eigen::MatrixXf by_matrix;
    Eigen::VectorXf by_vector;
    quantized_product(w, x, by_matrix);
    quantized_product_vector(w, x.col(0), by_vector);
    ASSERT_EQ(by_matrix.rows(), 9);
    // Both entry points must round identically, so the 9 results are compared by bits and not
    // within a tolerance.
    expect_same_bits(by_matrix.data(), by_vector.data(), 9);
}

// The error of a quantized product stays within what the two roundings allow: each operand is
// off by at most half a quantization step, 0.5 / s, per value.
TEST(QuantizedProduct, StaysWithinTheQuantizationErrorOfTheFloatProduct) {
    std::mt19937 rng(11);
    const Eigen::MatrixXf W = random_matrix(rng, 64, 200);
    const Eigen::MatrixXf X = random_matrix(rng, 200, 6, -4.0f, 3.0f);
    QuantizedMatrix w, x;
    quantize_matrix(w, W, 'l');
    // Quantized only to read the scale of each column for the bound; the product below gets the
    // float X.
    quantize_matrix(x, X, 'r');
    Eigen::MatrixXf product;
    quantized_product(w, X, product);
    // Computed in double so that the reference adds no float rounding of its own worth counting.
    const Eigen::MatrixXd exact = W.cast<double>() * X.cast<double>();
    double worst = 0;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        for (Eigen::Index i = 0; i < W.rows(); ++i) {
            // Half a step on each side: a column spanning 7 has scale 255 / 7 = 36.4, so its
            // values are off by at most about 0.0137. With errors ew and ex, (w + ew)(x + ex) - w
            // x leaves ew x + ex w + ew ex, the three terms summed below.
            const double ew = 0.5 / w.qvector[i], ex = 0.5 / x.qvector[j];
            double bound = 0;
            for (Eigen::Index k = 0; k < W.cols(); ++k)
                bound += ew * std::abs(X(k, j)) + ex * std::abs(W(i, k)) + ew * ex;
            bound = bound * 1.001 + 1e-4;  // the float rescaling
            const double error = std::abs(product(i, j) - exact(i, j));
            EXPECT_LE(error, bound) << i << ", " << j;
            // Largest share of the bound used by any entry. The 1e-4 added above also keeps this
            // division away from zero.
            worst = std::max(worst, error / bound);
        }
    }
    // Rounding errors mostly cancel: far inside the worst case.
    EXPECT_LT(worst, 0.5);
    EXPECT_LT((product.cast<double>() - exact).norm() / exact.norm(), 0.02);
}

TEST(QuantizedProduct, LargeOffsetsWrapInsteadOfOverflowing) {
    // Values far from zero with a small range give offsets whose products leave 32 bits; the
    // correction wraps as unsigned arithmetic (sanitized builds would stop on signed overflow).
    Eigen::MatrixXf W = Eigen::MatrixXf::Constant(4, 64, 1000.0f);
    // Row 0 now spans 0.5, so its scale is 255 / 0.5 = 510 and its offset 510 x 1000 = 510000. The
    // other rows stay constant and have offset 1.
    W(0, 0) = 1000.5f;
    QuantizedMatrix w;
    quantize_matrix(w, W, 'l');
    Eigen::MatrixXf X = Eigen::MatrixXf::Constant(64, 2, 900.0f);
    // Column 1 spans 1, so its scale is 255 and its offset 255 x 900 = 229500. Multiplied by
    // 510000 that is about 1.17e11, far beyond 32 bits.
    X(3, 1) = 901.0f;
    Eigen::MatrixXf reference;
    quantized_product(w, X, reference, QuantizedIsa::scalar);
    for (QuantizedIsa isa : supported_quantized_isas()) {
        Eigen::MatrixXf out;
        quantized_product(w, X, out, isa);
        // Asks only that every kernel wraps to the same bits as the scalar one, not that the value
        // is close to the float product.
        expect_same_bits(out.data(), reference.data(), out.size());
    }
}

// ---- Refused operands ----------------------------------------------------------------------------

TEST(QuantizedProduct, RefusesMismatchedOperands) {
    std::mt19937 rng(5);
    QuantizedMatrix w;
    quantize_matrix(w, random_matrix(rng, 6, 10), 'l');
    Eigen::MatrixXf out;
    Eigen::VectorXf vout;
    // Rows of 10 are stored in 16 bytes, so 11 inputs would still fit the padded row; the length
    // has to be judged by size_minor.
    EXPECT_THROW(quantized_product(w, Eigen::MatrixXf::Ones(11, 2), out), DimensionMismatchError);
    EXPECT_THROW(quantized_product(w, Eigen::MatrixXf::Ones(9, 2), out), DimensionMismatchError);
    EXPECT_THROW(quantized_product_vector(w, Eigen::VectorXf::Ones(11), vout),
                 DimensionMismatchError);
    try {
        quantized_product_vector(w, Eigen::VectorXf::Ones(3), vout);
        ADD_FAILURE() << "no error";
    } catch (const DimensionMismatchError& e) {
        EXPECT_STREQ(e.what(), "Dimensionalities are mismatched (weight columns vs input "
                               "length;expected=10, actual=3)");
    }
}

TEST(QuantizedProduct, RefusesWeightsThatAreNotALeftSideMatrix) {
    std::mt19937 rng(6);
    // The input always has w.size_minor entries, so the length check passes and the error must
    // come from the weights themselves. A different message fails the test as much as no error.
    const auto refused = [](const QuantizedMatrix& w, const char* text) {
        Eigen::VectorXf out;
        try {
            quantized_product_vector(w, Eigen::VectorXf::Ones(w.size_minor), out);
            ADD_FAILURE() << "no error for " << text;
        } catch (const BaseRuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    };
    QuantizedMatrix right;  // 5 columns: 5 vectors, not padded to 8
    quantize_matrix(right, random_matrix(rng, 10, 5), 'r');
    refused(right, "not quantized for the left side");

    QuantizedMatrix short_scales;
    quantize_matrix(short_scales, random_matrix(rng, 6, 10), 'l');
    // Five scales for six rows: the last row would have no scale to read.
    short_scales.qvector.resize(5);
    refused(short_scales, "parameters do not match");

    QuantizedMatrix no_block;
    quantize_matrix(no_block, random_matrix(rng, 6, 10), 'l');
    no_block.quantized_param = AlignedBytes();
    refused(no_block, "parameters do not match");

    QuantizedMatrix misaligned;
    quantize_matrix(misaligned, random_matrix(rng, 6, 10), 'l');
    // The value count itself, 10, is not a multiple of 16, so it is refused as a row stride.
    misaligned.align_size_minor = 10;
    refused(misaligned, "rounded up to 16");
}

TEST(QuantizedProduct, RefusesVectorsLongerThanTheAccumulatorSumsExactly) {
    QuantizedMatrix w;
    // Constant ones quantize to zero bytes, so no sum would overflow here; the refusal rests on
    // the length alone.
    quantize_matrix(w, Eigen::MatrixXf::Ones(1, quantized_max_length + 1), 'l');
    Eigen::VectorXf out;
    EXPECT_THROW(quantized_product_vector(w, Eigen::VectorXf::Ones(quantized_max_length + 1), out),
                 BaseRuntimeError);

    // At the limit every byte product is 255 x 255 and the sum still fits.
    Eigen::MatrixXf W = Eigen::MatrixXf::Ones(1, quantized_max_length);
    // The single zero gives the row a range of 1, so the other weights become byte 255. A constant
    // row would store zeros and never load the accumulator. x gets the same treatment below.
    W(0, 0) = 0;
    quantize_matrix(w, W, 'l');
    Eigen::VectorXf x = Eigen::VectorXf::Ones(quantized_max_length);
    x[0] = 0;
    quantized_product_vector(w, x, out);
    EXPECT_FLOAT_EQ(out[0], quantized_max_length - 1);
}

// ---- Every kernel gives the scalar bits -----------------------------------------------------------

class QuantizedKernelsMatchScalar : public testing::TestWithParam<QuantizedIsa> {
protected:
    // Skipping in SetUp keeps the test body from running, so unsupported instructions are never
    // executed.
    void SetUp() override {
        if (!quantized_isa_supported(GetParam()))
            GTEST_SKIP() << "skipped the " << quantized_isa_name(GetParam())
                         << " kernels: this processor does not run them";
    }
};

// Shapes around the vector widths, with values that hit every rounding case: uniform values,
// values on exact halves of the scale, constant rows, zeros, and far-off or non-finite values.
TEST_P(QuantizedKernelsMatchScalar, OnRandomShapes) {
    const QuantizedIsa isa = GetParam();
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> rows_of(1, 41), cols_of(1, 70), kind_of(0, 5);
    for (int round = 0; round < 60; ++round) {
        // Frames cycle through 1 to 4, so products with one input column and with several both
        // occur.
        const int rows = rows_of(rng), cols = cols_of(rng), frames = 1 + round % 4;
        Eigen::MatrixXf W = random_matrix(rng, rows, cols, -1.5f, 2.5f);
        Eigen::MatrixXf X = random_matrix(rng, cols, frames, -8.0f, 8.0f);
        switch (kind_of(rng)) {
            case 0:  // halves: integer multiples of 1/255 of the range put s x on .5 often
                // Leaves multiples of 1/8. When a row spans 2, its scale is 127.5 and the value 1
                // lands exactly on 127.5, where kernels with different tie rules would part.
                W = (W * 4).array().round() / 8;
                X = (X * 2).array().round() / 4;
                break;
            case 1:
                W.row(0).setConstant(0.75f);
                X.col(0).setZero();
                break;
            case 2:
                W.row(rows - 1).setZero();
                X.col(frames - 1).setConstant(-3.0f);
                break;
            case 3:
                // One huge value stretches the range of its row and column so far that ordinary
                // values there scale to almost nothing.
                W(0, 0) = 1e30f;
                X(0, 0) = -1e-30f;
                break;
            case 4:
                // NaN makes the result of min and max depend on operand order, so the kernels must
                // agree on that order too. The halved indices stay valid down to a 1 x 1 matrix.
                W(rows / 2, cols / 2) = std::numeric_limits<float>::quiet_NaN();
                X(cols - 1, 0) = std::numeric_limits<float>::infinity();
                break;
            default:
                break;
        }
        SCOPED_TRACE(testing::Message() << rows << " x " << cols << ", " << frames << " frames");
        for (char side : {'l', 'r'}) {
            QuantizedMatrix reference, fast;
            quantize_matrix(reference, W, side, QuantizedIsa::scalar);
            quantize_matrix(fast, W, side, isa);
            expect_same(fast, reference);
        }
        QuantizedVector reference_vector, fast_vector;
        quantize_vector(reference_vector, X.col(0), QuantizedIsa::scalar);
        quantize_vector(fast_vector, X.col(0), isa);
        EXPECT_EQ(bits(fast_vector.qparam), bits(reference_vector.qparam));
        EXPECT_EQ(fast_vector.rqpmin, reference_vector.rqpmin);
        EXPECT_EQ(fast_vector.sumqp, reference_vector.sumqp);
        EXPECT_EQ(0, std::memcmp(fast_vector.quantized_param.data(),
                                 reference_vector.quantized_param.data(),
                                 fast_vector.quantized_param.size()));

        QuantizedMatrix w;
        // Both products take the same scalar-quantized weights, so a difference between them
        // cannot come from how the weights were quantized.
        quantize_matrix(w, W, 'l', QuantizedIsa::scalar);
        Eigen::MatrixXf product_reference, product_fast;
        quantized_product(w, X, product_reference, QuantizedIsa::scalar);
        quantized_product(w, X, product_fast, isa);
        expect_same_bits(product_fast.data(), product_reference.data(), product_fast.size());
        Eigen::VectorXf vector_reference, vector_fast;
        quantized_product_vector(w, X.col(0), vector_reference, QuantizedIsa::scalar);
        quantized_product_vector(w, X.col(0), vector_fast, isa);
        expect_same_bits(vector_fast.data(), vector_reference.data(), vector_fast.size());
        // An ASSERT inside a helper leaves only that helper. Without this check the remaining
        // rounds would go on and bury the first mismatch.
        if (HasFatalFailure()) return;
    }
}

// The list is fixed rather than taken from supported_quantized_isas(), so an instruction set this
// processor lacks is reported as skipped instead of silently missing.
INSTANTIATE_TEST_SUITE_P(Isa, QuantizedKernelsMatchScalar,
                         testing::Values(QuantizedIsa::sse2, QuantizedIsa::avx2),
                         [](const testing::TestParamInfo<QuantizedIsa>& info) {
                             return std::string(quantized_isa_name(info.param));
                         });

TEST(QuantizedIsa, TheBestSupportedOneIsChosen) {
    const std::vector<QuantizedIsa> isas = supported_quantized_isas();
    // Fatal, because front() and back() of an empty vector are undefined.
    ASSERT_FALSE(isas.empty());
    // The list must start with scalar and end with the best choice, so its order carries meaning.
    EXPECT_EQ(isas.front(), QuantizedIsa::scalar);
    EXPECT_EQ(best_quantized_isa(), isas.back());
}

}  // namespace quantized_test
