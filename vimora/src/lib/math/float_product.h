// The single-precision matrix product of the statistical models, in the calling thread.
#pragma once

#include <Eigen/Core>

namespace vimora::detail {

enum class ProductUnit { plain, avx2, avx512 };

bool product_unit_supported(ProductUnit unit);
// The widest supported unit.
ProductUnit best_product_unit();

// out += w x x for column-major matrices (w rows x depth, x depth x cols, out rows x cols).
void add_product(const Eigen::MatrixXf& w, const Eigen::MatrixXf& x, Eigen::MatrixXf& out,
                 ProductUnit unit = best_product_unit());

}  // namespace vimora::detail
