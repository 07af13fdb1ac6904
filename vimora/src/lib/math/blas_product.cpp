#include "blas_product.h"

#include <cblas.h>

#include <climits>
#include <initializer_list>
#include <stdexcept>

namespace vimora::detail {
namespace {

// The library's own threads would only contend with the model threads: every product runs in
// the thread that asks for it.
void single_thread() {
    static const bool once = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)once;
}

}  // namespace

void sgemm_rows_by_columns(const float* w, Eigen::Index ldw, Eigen::Index rows, Eigen::Index depth,
                           const float* x, Eigen::Index ldx, Eigen::Index cols, float* out,
                           Eigen::Index ldo, float beta) {
    if (rows == 0 || cols == 0) return;
    for (const Eigen::Index n : {ldw, rows, depth, ldx, cols, ldo})
        if (n < 0 || n > INT_MAX) throw std::length_error("matrix too large for sgemm");
    if (depth == 0) {
        for (Eigen::Index c = 0; c < cols; ++c)
            for (Eigen::Index r = 0; r < rows; ++r) out[c * ldo + r] *= beta;
        return;
    }
    single_thread();
    if (cols == 1) {
        // One frame: the matrix-vector product, which packs nothing.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(rows), static_cast<int>(depth),
                    1.0f, w, static_cast<int>(ldw), x, 1, beta, out, 1);
        return;
    }
    // Column-major: w's storage is the depth x rows matrix w^T.
    cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, static_cast<int>(rows),
                static_cast<int>(cols), static_cast<int>(depth), 1.0f, w, static_cast<int>(ldw), x,
                static_cast<int>(ldx), beta, out, static_cast<int>(ldo));
}

}  // namespace vimora::detail
