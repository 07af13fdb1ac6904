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

namespace {

// Refuses sizes beyond the library's int interface; scales out by beta for an empty depth.
bool sgemm_prologue(std::initializer_list<Eigen::Index> sizes, Eigen::Index rows,
                    Eigen::Index depth, Eigen::Index cols, float* out, Eigen::Index ldo,
                    float beta) {
    if (rows == 0 || cols == 0) return false;
    for (const Eigen::Index n : sizes)
        if (n < 0 || n > INT_MAX) throw std::length_error("matrix too large for sgemm");
    if (depth == 0) {
        for (Eigen::Index c = 0; c < cols; ++c)
            for (Eigen::Index r = 0; r < rows; ++r) out[c * ldo + r] *= beta;
        return false;
    }
    single_thread();
    return true;
}

}  // namespace

void sgemm_column_major(const float* a, Eigen::Index lda, Eigen::Index rows, Eigen::Index depth,
                        const float* b, Eigen::Index ldb, Eigen::Index cols, float* out,
                        Eigen::Index ldo, float beta) {
    if (!sgemm_prologue({lda, rows, depth, ldb, cols, ldo}, rows, depth, cols, out, ldo, beta))
        return;
    cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows),
                static_cast<int>(cols), static_cast<int>(depth), 1.0f, a, static_cast<int>(lda), b,
                static_cast<int>(ldb), beta, out, static_cast<int>(ldo));
}

void sgemm_rows_by_columns(const float* w, Eigen::Index ldw, Eigen::Index rows, Eigen::Index depth,
                           const float* x, Eigen::Index ldx, Eigen::Index cols, float* out,
                           Eigen::Index ldo, float beta) {
    if (!sgemm_prologue({ldw, rows, depth, ldx, cols, ldo}, rows, depth, cols, out, ldo, beta))
        return;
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
