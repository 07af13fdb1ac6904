// Single-precision matrix products through OpenBLAS (sgemm; sgemv for one column), run in the
// calling thread.
#pragma once

#include <Eigen/Core>

namespace vimora::detail {

// out = w x + beta out. w is rows x depth stored row by row (leading dimension ldw), x is
// depth x cols stored column by column (leading dimension ldx), out is rows x cols stored column
// by column (leading dimension ldo). Empty shapes are allowed; a size beyond the 32-bit
// interface of the library is refused with std::length_error.
void sgemm_rows_by_columns(const float* w, Eigen::Index ldw, Eigen::Index rows, Eigen::Index depth,
                           const float* x, Eigen::Index ldx, Eigen::Index cols, float* out,
                           Eigen::Index ldo, float beta);

// out = a b + beta out, every matrix stored column by column: a is rows x depth (leading
// dimension lda), b depth x cols (ldb), out rows x cols (ldo). Same rules as above.
void sgemm_column_major(const float* a, Eigen::Index lda, Eigen::Index rows, Eigen::Index depth,
                        const float* b, Eigen::Index ldb, Eigen::Index cols, float* out,
                        Eigen::Index ldo, float beta);

}  // namespace vimora::detail
