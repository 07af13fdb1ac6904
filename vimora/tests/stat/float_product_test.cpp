#include <gtest/gtest.h>

#include "../../src/lib/math/float_product.h"
#include "test_util.h"

using vimora::detail::ProductUnit;

TEST(FloatProduct, EveryUnitAgainstDoublePrecision) {
    // Shapes around the blocks: 32 or 16 rows, 6 columns.
    const struct {
        Eigen::Index rows, depth, cols;
    } shapes[] = {{1, 1, 1}, {15, 3, 5}, {16, 7, 6}, {33, 20, 13}, {70, 37, 1}, {256, 256, 100}, {64, 0, 3}};
    std::mt19937 rng(41);
    for (const ProductUnit unit : {ProductUnit::plain, ProductUnit::avx2, ProductUnit::avx512}) {
        if (!vimora::detail::product_unit_supported(unit)) continue;
        for (const auto& s : shapes) {
            const Eigen::MatrixXf w = vimora_test::random_matrix(rng, s.rows, s.depth);
            const Eigen::MatrixXf x = vimora_test::random_matrix(rng, s.depth, s.cols);
            const Eigen::MatrixXf start = vimora_test::random_matrix(rng, s.rows, s.cols);
            Eigen::MatrixXf out = start;
            vimora::detail::add_product(w, x, out, unit);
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
        Eigen::Index rows, depth, cols;
    } shapes[] = {{1, 1, 1},  {3, 7, 2},     {4, 16, 3},  {5, 17, 4},  {13, 9, 7},
                  {128, 256, 100}, {70, 300, 1}, {1, 128, 100}, {8, 0, 3}, {65, 33, 97}};
    std::mt19937 rng(43);
    for (const ProductUnit unit : {ProductUnit::plain, ProductUnit::avx2, ProductUnit::avx512}) {
        if (!vimora::detail::product_unit_supported(unit)) continue;
        for (const auto& s : shapes) {
            const Eigen::MatrixXf w = vimora_test::random_matrix(rng, s.depth + 2, s.rows);  // w' with room
            const Eigen::MatrixXf x = vimora_test::random_matrix(rng, s.depth + 3, s.cols);
            Eigen::MatrixXf out = Eigen::MatrixXf::Constant(s.rows + 1, s.cols, 7.0f);
            vimora::detail::row_column_product(w.data(), w.rows(), s.rows, s.depth, x.data(), x.rows(),
                                               s.cols, out.data(), out.rows(), unit);
            const Eigen::MatrixXd expected = w.topRows(s.depth).transpose().cast<double>() *
                                             x.topRows(s.depth).cast<double>();
            const Eigen::MatrixXd got = out.topRows(s.rows).cast<double>();
            EXPECT_LT((got - expected).cwiseAbs().maxCoeff(), 1e-4)
                << static_cast<int>(unit) << " " << s.rows << "x" << s.depth << "x" << s.cols;
            EXPECT_TRUE((out.bottomRows(1).array() == 7.0f).all());
        }
    }
}

TEST(FloatProduct, WeightedSquaredDistanceOfEveryUnit) {
    std::mt19937 rng(42);
    for (const ProductUnit unit : {ProductUnit::plain, ProductUnit::avx2, ProductUnit::avx512}) {
        if (!vimora::detail::product_unit_supported(unit)) continue;
        const auto distance = vimora::detail::weighted_squared_distance(unit);
        for (const Eigen::Index n : {0, 1, 7, 8, 15, 16, 17, 40}) {
            const Eigen::MatrixXf v = vimora_test::random_matrix(rng, n, 3);
            double expected = 0;
            for (Eigen::Index i = 0; i < n; ++i) {
                const double y = (double(v(i, 0)) - v(i, 1)) * v(i, 2);
                expected += y * y;
            }
            EXPECT_NEAR(distance(v.col(0).data(), v.col(1).data(), v.col(2).data(), n), expected, 1e-5)
                << static_cast<int>(unit) << " " << n;
        }
    }
}
