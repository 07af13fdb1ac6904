/*
 * Compares the float matrix kernels of each ProductUnit with the same computation done in double
 * precision. Every test walks the three units, skips those reported as unsupported and tries sizes
 * below, at and above the block sizes, so that the code for leftover rows and columns runs too.
 * The generators have fixed seeds and keep running from one unit to the next, so units see
 * different numbers. Where a matrix has spare rows, these show whether a kernel writes outside the
 * part it was given.
 */
#include <gtest/gtest.h>

#include "../../src/lib/math/float_product.h"
#include "test_util.h"

using vimora::detail::ProductUnit;

TEST(FloatProduct, EveryUnitAgainstDoublePrecision) {
    // Shapes around the blocks: 32 or 16 rows, 6 columns.
    const struct {
        // The last shape has depth 0: the product is empty and out must keep its start values.
        Eigen::Index rows, depth, cols;
    } shapes[] = {{1, 1, 1}, {15, 3, 5}, {16, 7, 6}, {33, 20, 13}, {70, 37, 1}, {256, 256, 100}, {64, 0, 3}};
    std::mt19937 rng(41);
    for (const ProductUnit unit : {ProductUnit::plain, ProductUnit::avx2, ProductUnit::avx512}) {
        // Skipped rather than failed, since running a unit the processor lacks could stop the
        // whole test program.
        if (!vimora::detail::product_unit_supported(unit)) continue;
        for (const auto& s : shapes) {
            const Eigen::MatrixXf w = vimora_test::random_matrix(rng, s.rows, s.depth);
            const Eigen::MatrixXf x = vimora_test::random_matrix(rng, s.depth, s.cols);
            const Eigen::MatrixXf start = vimora_test::random_matrix(rng, s.rows, s.cols);
            Eigen::MatrixXf out = start;
            // Adds to out instead of overwriting it, so the random start is part of the expected
            // value.
            vimora::detail::add_product(w, x, out, unit);
            // Each operand is widened before the multiplication, so the rounding measured is that
            // of the kernel and not of the reference.
            const Eigen::MatrixXd expected = start.cast<double>() + w.cast<double>() * x.cast<double>();
            EXPECT_LT((out.cast<double>() - expected).cwiseAbs().maxCoeff(), 1e-4)
                << static_cast<int>(unit) << " " << s.rows << "x" << s.depth << "x" << s.cols;
        }
    }
}

TEST(FloatProduct, RowColumnProductOfEveryUnit) {
    // Shapes around the blocks (4 rows, 2 or 3 columns, 8 or 16 deep) and their panels, inside
    // larger matrices so that every leading dimension differs from its size.
    const struct {
        // With depth 0, as in {8, 0, 3}, the result must be all zeros, not the sevens that out is
        // filled with.
        Eigen::Index rows, depth, cols;
    } shapes[] = {{1, 1, 1},  {3, 7, 2},     {4, 16, 3},  {5, 17, 4},  {13, 9, 7},
                  {128, 256, 100}, {70, 300, 1}, {1, 128, 100}, {8, 0, 3}, {65, 33, 97}};
    std::mt19937 rng(43);
    for (const ProductUnit unit : {ProductUnit::plain, ProductUnit::avx2, ProductUnit::avx512}) {
        if (!vimora::detail::product_unit_supported(unit)) continue;
        for (const auto& s : shapes) {
            // Each column of w holds one row of the left factor, so an entry of the result is the
            // dot product of two contiguous columns. The spare rows hold random numbers as well,
            // so reading past depth would spoil the sums.
            const Eigen::MatrixXf w = vimora_test::random_matrix(rng, s.depth + 2, s.rows);  // w' with room
            const Eigen::MatrixXf x = vimora_test::random_matrix(rng, s.depth + 3, s.cols);
            // This kernel overwrites: the expected value has no start term, and a seven left in
            // the first s.rows rows would show up as an error.
            Eigen::MatrixXf out = Eigen::MatrixXf::Constant(s.rows + 1, s.cols, 7.0f);
            vimora::detail::row_column_product(w.data(), w.rows(), s.rows, s.depth, x.data(), x.rows(),
                                               s.cols, out.data(), out.rows(), unit);
            const Eigen::MatrixXd expected = w.topRows(s.depth).transpose().cast<double>() *
                                             x.topRows(s.depth).cast<double>();
            const Eigen::MatrixXd got = out.topRows(s.rows).cast<double>();
            EXPECT_LT((got - expected).cwiseAbs().maxCoeff(), 1e-4)
                << static_cast<int>(unit) << " " << s.rows << "x" << s.depth << "x" << s.cols;
            // The spare last row lies between the columns being written and must keep its sevens
            // exactly.
            EXPECT_TRUE((out.bottomRows(1).array() == 7.0f).all());
        }
    }
}

TEST(FloatProduct, WeightedSquaredDistanceOfEveryUnit) {
    std::mt19937 rng(42);
    for (const ProductUnit unit : {ProductUnit::plain, ProductUnit::avx2, ProductUnit::avx512}) {
        if (!vimora::detail::product_unit_supported(unit)) continue;
        // The function is chosen once per unit and then called for every length.
        const auto distance = vimora::detail::weighted_squared_distance(unit);
        // The lengths lie on both sides of 8 and 16, and 40 is two sixteens and an eight. Length 0
        // must give 0.
        for (const Eigen::Index n : {0, 1, 7, 8, 15, 16, 17, 40}) {
            const Eigen::MatrixXf v = vimora_test::random_matrix(rng, n, 3);
            double expected = 0;
            for (Eigen::Index i = 0; i < n; ++i) {
                // The third column scales the difference before squaring, so it enters the sum
                // squared: values 3 and 1 with factor 0.5 give (2 * 0.5)^2 = 1. The cast makes the
                // subtraction itself run in double.
                const double y = (double(v(i, 0)) - v(i, 1)) * v(i, 2);
                expected += y * y;
            }
            EXPECT_NEAR(distance(v.col(0).data(), v.col(1).data(), v.col(2).data(), n), expected, 1e-5)
                << static_cast<int>(unit) << " " << n;
        }
    }
}

TEST(FloatProduct, AddingProductsOfEveryUnit) {
    // Rows around the blocks (32 or 16 rows, masked below), inside larger matrices; the sums
    // land on what out held.
    const struct {
        Eigen::Index rows, depth, cols;
    } shapes[] = {{1, 1, 1}, {5, 7, 2}, {17, 16, 7}, {31, 9, 6}, {33, 20, 13}, {100, 256, 13}};
    std::mt19937 rng(44);
    for (const ProductUnit unit : {ProductUnit::plain, ProductUnit::avx2, ProductUnit::avx512}) {
        if (!vimora::detail::product_unit_supported(unit)) continue;
        for (const auto& s : shapes) {
            SCOPED_TRACE(std::to_string(static_cast<int>(unit)) + " " + std::to_string(s.rows) +
                         "x" + std::to_string(s.depth) + "x" + std::to_string(s.cols));
            const Eigen::MatrixXf w = vimora_test::random_matrix(rng, s.rows + 2, s.depth);
            const Eigen::MatrixXf x = vimora_test::random_matrix(rng, s.depth + 3, s.cols);
            const Eigen::MatrixXf start = vimora_test::random_matrix(rng, s.rows + 1, s.cols);
            // One reference serves both kernels below, as they compute the same sum from
            // differently stored left factors.
            const Eigen::MatrixXd want =
                start.topRows(s.rows).cast<double>() +
                w.topRows(s.rows).cast<double>() * x.topRows(s.depth).cast<double>();
            // Every row, w column-major.
            Eigen::MatrixXf out = start;
            vimora::detail::add_product_every_row({s.rows, s.depth, s.cols, w.data(), w.rows(),
                                                   x.data(), 1, x.rows(), out.data(), out.rows()},
                                                  unit);
            EXPECT_LT((out.topRows(s.rows).cast<double>() - want).cwiseAbs().maxCoeff(), 1e-4);
            EXPECT_EQ(out.bottomRows(1), start.bottomRows(1));
            // Row by column, w stored row by row.
            const Eigen::MatrixXf wt = w.transpose();
            // Starts afresh, since out already contains the product from the first kernel and
            // would otherwise receive it twice. In wt the two spare rows of w have become spare
            // columns at the end, which s.rows keeps out of use.
            out = start;
            vimora::detail::add_row_column_product(wt.data(), wt.rows(), s.rows, s.depth, x.data(),
                                                   x.rows(), s.cols, out.data(), out.rows(), unit);
            EXPECT_LT((out.topRows(s.rows).cast<double>() - want).cwiseAbs().maxCoeff(), 1e-4);
            EXPECT_EQ(out.bottomRows(1), start.bottomRows(1));
        }
    }
}

TEST(FloatProduct, PerChannelTapsOfEveryUnit) {
    // Rows around the four-register blocks (64 or 32) and their tails; taps a few columns apart.
    std::mt19937 rng(45);
    for (const ProductUnit unit : {ProductUnit::plain, ProductUnit::avx2, ProductUnit::avx512}) {
        if (!vimora::detail::product_unit_supported(unit)) continue;
        for (const Eigen::Index rows : {1, 7, 16, 33, 64, 70, 256}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(unit)) + " " + std::to_string(rows));
            constexpr int taps = 5, frames = 9, tap_step = 2, frame_step = 3;
            const Eigen::MatrixXf w = vimora_test::random_matrix(rng, rows, taps);
            // The last column read is (5 - 1) * 2 + (9 - 1) * 3 = 32, so x needs 33 columns.
            const Eigen::MatrixXf x =
                vimora_test::random_matrix(rng, rows, (taps - 1) * tap_step + (frames - 1) * frame_step + 1);
            const Eigen::MatrixXf start = vimora_test::random_matrix(rng, rows, frames);
            Eigen::MatrixXd want = start.cast<double>();
            // Frame t takes tap k from column 2k + 3t of x, for example column 8 for t = 2 and k =
            // 1. Each row is a channel of its own: no sum runs across rows.
            for (int t = 0; t < frames; ++t)
                for (int k = 0; k < taps; ++k)
                    want.col(t).array() += w.col(k).cast<double>().array() *
                                           x.col(k * tap_step + t * frame_step).cast<double>().array();
            // The kernel takes one pointer per tap, so the taps need not lie next to each other;
            // here they point into w, which has to stay alive.
            const float* tap[taps];
            for (int k = 0; k < taps; ++k) tap[k] = w.col(k).data();
            Eigen::MatrixXf out = start;
            // Both steps are passed in floats, not columns: 2 * rows between taps and 3 * rows
            // between frames.
            vimora::detail::add_tap_columns(tap, taps, rows, x.data(), tap_step * rows,
                                            frame_step * rows, frames, out.data(), rows, unit);
            // An entry adds just five products to its start value, so a tighter bound holds here
            // than for the deep matrix products above.
            EXPECT_LT((out.cast<double>() - want).cwiseAbs().maxCoeff(), 1e-5);
            // One tap at a time over all frames gives the same sums.
            out = start;
            // Tap k starts 2k columns into x and moves on by 3 columns per frame, which reaches
            // the same columns as the combined call.
            for (int k = 0; k < taps; ++k)
                vimora::detail::add_scaled_columns(tap[k], rows, x.data() + k * tap_step * rows,
                                                   frame_step * rows, frames, out.data(), rows,
                                                   unit);
            EXPECT_LT((out.cast<double>() - want).cwiseAbs().maxCoeff(), 1e-5);
        }
    }
}
