// The single-precision kernels of the statistical models, in the calling thread.
#pragma once

#include <Eigen/Core>

namespace vimora::detail {

enum class ProductUnit { plain, avx2, avx512 };

bool product_unit_supported(ProductUnit unit);
// The widest supported unit.
ProductUnit best_product_unit();

// out += w x over raw storage: w (rows x depth) column-major with leading dimension ldw; x
// (depth x cols) with element (k, j) at x[k * xk + j * xj], so either layout of x serves; out
// (rows x cols) column-major with leading dimension ldo.
struct StridedProduct {
    Eigen::Index rows, depth, cols;
    const float* w;
    Eigen::Index ldw;
    const float* x;
    Eigen::Index xk, xj;
    float* out;
    Eigen::Index ldo;
};
void add_product(const StridedProduct& product, ProductUnit unit = best_product_unit());

// The same, with the rows a whole block does not cover on masked blocks where the unit has them,
// so that a few rows more than a multiple of the block cost no more than a block.
void add_product_every_row(const StridedProduct& product, ProductUnit unit = best_product_unit());

// out[:, j] += w .* x[:, j] for each of `cols` columns of `rows` floats (x and out column-major
// with leading dimensions ldx and ldo).
void add_scaled_columns(const float* w, Eigen::Index rows, const float* x, Eigen::Index ldx,
                        Eigen::Index cols, float* out, Eigen::Index ldo,
                        ProductUnit unit = best_product_unit());

// out[:, t] += the sum over k < taps, in order, of w[k] .* x[:, k tap_step + t frame_step] (the
// steps in floats) for t < frames, each w[k] and column `rows` floats; out column-major (ldo).
void add_tap_columns(const float* const* w, int taps, Eigen::Index rows, const float* x,
                     Eigen::Index tap_step, Eigen::Index frame_step, Eigen::Index frames,
                     float* out, Eigen::Index ldo, ProductUnit unit = best_product_unit());

// out += w x x for column-major matrices (w rows x depth, x depth x cols, out rows x cols).
void add_product(const Eigen::MatrixXf& w, const Eigen::MatrixXf& x, Eigen::MatrixXf& out,
                 ProductUnit unit = best_product_unit());

// out = w x as dot products of w's rows with x's columns: w is rows x depth stored row by row
// (leading dimension ldw), x depth x cols stored column by column (leading dimension ldx), out
// rows x cols stored column by column (leading dimension ldo). out is overwritten.
void row_column_product(const float* w, Eigen::Index ldw, Eigen::Index rows, Eigen::Index depth,
                        const float* x, Eigen::Index ldx, Eigen::Index cols, float* out,
                        Eigen::Index ldo, ProductUnit unit = best_product_unit());
// The same, adding the products to out.
void add_row_column_product(const float* w, Eigen::Index ldw, Eigen::Index rows,
                            Eigen::Index depth, const float* x, Eigen::Index ldx,
                            Eigen::Index cols, float* out, Eigen::Index ldo,
                            ProductUnit unit = best_product_unit());

// The same on column-major arrays without gaps: w rows x depth, x depth x cols, out rows x cols.
void add_product(const float* w, Eigen::Index rows, Eigen::Index depth, const float* x,
                 Eigen::Index cols, float* out, ProductUnit unit = best_product_unit());

// The sum over i < n of ((x[i] - m[i]) c[i])^2, for a supported unit.
using WeightedSquaredDistance = float (*)(const float* x, const float* m, const float* c,
                                          Eigen::Index n);
WeightedSquaredDistance weighted_squared_distance(ProductUnit unit = best_product_unit());

}  // namespace vimora::detail
