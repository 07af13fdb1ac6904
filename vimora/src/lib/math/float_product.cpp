/*
 * Computes single-precision products, column scalings, tap sums and weighted distances with
 * AVX-512, AVX2 with FMA, or Eigen and plain loops. The caller names a unit, and the public
 * functions check that the processor supports it before entering a vector kernel; otherwise they
 * take the plain path. add_product cuts out into blocks of rows and six columns for the kernels
 * and leaves the remaining rows to Eigen, or to masked kernels in add_product_every_row. The
 * row-by-column products at the end take w stored by rows and build whole dot products instead.
 * Units may differ in the last bits, since fused multiply-adds round once.
 */
#include "float_product.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vimora::detail {
namespace {

using Index = Eigen::Index;

#if defined(__x86_64__)

// These attributes allow the instructions inside the marked functions while the rest of the file
// keeps the build's baseline. Calling such a function on a processor without them is an illegal
// instruction, hence the support checks in the public functions.
#define VIMORA_AVX512 __attribute__((target("avx512f")))
#define VIMORA_AVX2_FMA __attribute__((target("avx2,fma")))

// One block of 32 rows (two registers a column) and NC columns of out, summed over the depth.
template <int NC>
VIMORA_AVX512 void block_avx512(const float* w, Index ldw, Index depth, const float* x, Index xk,
                                Index xj, float* out, Index ldo) {
    // lo[j] holds rows 0 to 15 of column j and hi[j] rows 16 to 31. With six columns that makes 12
    // sums, two registers for w and one for x: 15 of the 32 registers.
    __m512 lo[NC], hi[NC];
#pragma GCC unroll 8
    for (int j = 0; j < NC; ++j) {
        // The sums start from the present content of out, so the block adds to it, and a depth of
        // 0 writes back what was there.
        lo[j] = _mm512_loadu_ps(out + j * ldo);
        hi[j] = _mm512_loadu_ps(out + j * ldo + 16);
    }
    // Each step takes one column slice of w and adds it to the output columns, scaled by one
    // element of x per column. out is not touched in memory until the last step is done.
    for (Index k = 0; k < depth; ++k) {
        const __m512 w0 = _mm512_loadu_ps(w + k * ldw);
        const __m512 w1 = _mm512_loadu_ps(w + k * ldw + 16);
#pragma GCC unroll 8
        for (int j = 0; j < NC; ++j) {
            // Two strides reach element (k, j) of x, so x may be stored either way: with xk = 1
            // and xj = 4, element (3, 2) is x[11]; with xk = 4 and xj = 1 it is x[14].
            const __m512 b = _mm512_set1_ps(x[j * xj + k * xk]);
            lo[j] = _mm512_fmadd_ps(w0, b, lo[j]);
            hi[j] = _mm512_fmadd_ps(w1, b, hi[j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < NC; ++j) {
        _mm512_storeu_ps(out + j * ldo, lo[j]);
        _mm512_storeu_ps(out + j * ldo + 16, hi[j]);
    }
}

// A block of fewer than 32 rows: the same with masked loads and stores, two registers a column
// when Two, else one.
template <int NC, bool Two>
VIMORA_AVX512 void masked_block_avx512(const float* w, Index ldw, Index depth, const float* x,
                                       Index xk, Index xj, float* out, Index ldo, __mmask16 m0,
                                       __mmask16 m1) {
    __m512 lo[NC], hi[NC];
#pragma GCC unroll 8
    for (int j = 0; j < NC; ++j) {
        // Lanes outside the mask load as zero without touching memory, so nothing past the last
        // row is read. m0 covers the first 16 rows and m1 the ones after them.
        lo[j] = _mm512_maskz_loadu_ps(m0, out + j * ldo);
        if constexpr (Two) hi[j] = _mm512_maskz_loadu_ps(m1, out + j * ldo + 16);
    }
    for (Index k = 0; k < depth; ++k) {
        const __m512 w0 = _mm512_maskz_loadu_ps(m0, w + k * ldw);
        // Left unset when the block needs one register a column; the uses below are compiled out
        // in that case.
        __m512 w1;
        if constexpr (Two) w1 = _mm512_maskz_loadu_ps(m1, w + k * ldw + 16);
#pragma GCC unroll 8
        for (int j = 0; j < NC; ++j) {
            const __m512 b = _mm512_set1_ps(x[j * xj + k * xk]);
            lo[j] = _mm512_fmadd_ps(w0, b, lo[j]);
            if constexpr (Two) hi[j] = _mm512_fmadd_ps(w1, b, hi[j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < NC; ++j) {
        // Writes just the rows in the mask. The floats after them may belong to the next column or
        // to the caller, and stay as they are.
        _mm512_mask_storeu_ps(out + j * ldo, m0, lo[j]);
        if constexpr (Two) _mm512_mask_storeu_ps(out + j * ldo + 16, m1, hi[j]);
    }
}

// out[:, j] += w .* x[:, j] for every column j, `rows` floats a column.
VIMORA_AVX512 void scaled_columns_avx512(const float* w, Index rows, const float* x, Index ldx,
                                         Index cols, float* out, Index ldo) {
    // With 37 rows, whole is 32 and the 5 left give the tail mask 0x1F. With a multiple of 16 the
    // mask is 0 and the masked step is skipped.
    const Index whole = rows / 16 * 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << (rows - whole)) - 1u);
    for (Index j = 0; j < cols; ++j) {
        const float* xj = x + j * ldx;
        float* oj = out + j * ldo;
        for (Index r = 0; r < whole; r += 16)
            _mm512_storeu_ps(oj + r, _mm512_fmadd_ps(_mm512_loadu_ps(w + r), _mm512_loadu_ps(xj + r),
                                                     _mm512_loadu_ps(oj + r)));
        if (tail != 0)
            _mm512_mask_storeu_ps(
                oj + whole, tail,
                _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, w + whole),
                                _mm512_maskz_loadu_ps(tail, xj + whole),
                                _mm512_maskz_loadu_ps(tail, oj + whole)));
    }
}

VIMORA_AVX2_FMA void scaled_columns_avx2(const float* w, Index rows, const float* x, Index ldx,
                                         Index cols, float* out, Index ldo) {
    const Index whole = rows / 8 * 8;
    for (Index j = 0; j < cols; ++j) {
        const float* xj = x + j * ldx;
        float* oj = out + j * ldo;
        for (Index r = 0; r < whole; r += 8)
            _mm256_storeu_ps(oj + r, _mm256_fmadd_ps(_mm256_loadu_ps(w + r), _mm256_loadu_ps(xj + r),
                                                     _mm256_loadu_ps(oj + r)));
        // The last rows, at most 7, go one at a time.
        for (Index r = whole; r < rows; ++r) oj[r] += w[r] * xj[r];
    }
}

// out[:, t] += sum over k of w[k] .* x[:, k tap_step + t frame_step], the taps in order. Four
// accumulators of 16 rows at a time keep the multiply-add units busy despite their latency.
VIMORA_AVX512 void tap_columns_avx512(const float* const* w, int taps, Index rows, const float* x,
                                      Index tap_step, Index frame_step, Index frames, float* out,
                                      Index ldo) {
    // With 100 rows, one round of 64 runs here; the masked loop below then takes 16, 16 and 4
    // rows.
    const Index whole = rows / 64 * 64;
    for (Index t = 0; t < frames; ++t) {
        const float* xt = x + t * frame_step;
        float* ot = out + t * ldo;
        for (Index r = 0; r < whole; r += 64) {
            __m512 acc[4];
#pragma GCC unroll 4
            // The sums begin with out and stay in registers through all taps, so out is read and
            // written once per 64 rows however many taps there are.
            for (int v = 0; v < 4; ++v) acc[v] = _mm512_loadu_ps(ot + r + 16 * v);
            for (int k = 0; k < taps; ++k) {
                const float* wk = w[k] + r;
                const float* xk = xt + k * tap_step + r;
#pragma GCC unroll 4
                for (int v = 0; v < 4; ++v)
                    acc[v] = _mm512_fmadd_ps(_mm512_loadu_ps(wk + 16 * v),
                                             _mm512_loadu_ps(xk + 16 * v), acc[v]);
            }
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) _mm512_storeu_ps(ot + r + 16 * v, acc[v]);
        }
        for (Index r = whole; r < rows; r += 16) {
            // The shift is evaluated for fewer than 16 rows alone; a full step takes the constant
            // mask. With 4 rows left the mask is 0xF.
            const __mmask16 m = static_cast<__mmask16>(
                rows - r >= 16 ? 0xFFFFu : (1u << (rows - r)) - 1u);
            __m512 acc = _mm512_maskz_loadu_ps(m, ot + r);
            for (int k = 0; k < taps; ++k)
                acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, w[k] + r),
                                      _mm512_maskz_loadu_ps(m, xt + k * tap_step + r), acc);
            _mm512_mask_storeu_ps(ot + r, m, acc);
        }
    }
}

VIMORA_AVX2_FMA void tap_columns_avx2(const float* const* w, int taps, Index rows, const float* x,
                                      Index tap_step, Index frame_step, Index frames, float* out,
                                      Index ldo) {
    // The same scheme with 8-float registers: four of them cover 32 rows.
    const Index whole = rows / 32 * 32;
    for (Index t = 0; t < frames; ++t) {
        const float* xt = x + t * frame_step;
        float* ot = out + t * ldo;
        for (Index r = 0; r < whole; r += 32) {
            __m256 acc[4];
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) acc[v] = _mm256_loadu_ps(ot + r + 8 * v);
            for (int k = 0; k < taps; ++k) {
                const float* wk = w[k] + r;
                const float* xk = xt + k * tap_step + r;
#pragma GCC unroll 4
                for (int v = 0; v < 4; ++v)
                    acc[v] = _mm256_fmadd_ps(_mm256_loadu_ps(wk + 8 * v),
                                             _mm256_loadu_ps(xk + 8 * v), acc[v]);
            }
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) _mm256_storeu_ps(ot + r + 8 * v, acc[v]);
        }
        // std::fma rounds once, as the vector lanes do, and the taps run in the same order, so a
        // row's result doesn't depend on whether it falls in the vector part or in the rest.
        for (Index r = whole; r < rows; ++r)
            for (int k = 0; k < taps; ++k) ot[r] = std::fma(w[k][r], xt[k * tap_step + r], ot[r]);
    }
}

// The same with 16 rows (two 8-float registers a column).
template <int NC>
VIMORA_AVX2_FMA void block_avx2(const float* w, Index ldw, Index depth, const float* x, Index xk,
                              Index xj, float* out, Index ldo) {
    // Six columns fill the register file here: 12 sums, two registers for w and one for x make 15
    // of the 16 that AVX2 has. A seventh column would force sums out to memory.
    __m256 lo[NC], hi[NC];
#pragma GCC unroll 8
    for (int j = 0; j < NC; ++j) {
        lo[j] = _mm256_loadu_ps(out + j * ldo);
        hi[j] = _mm256_loadu_ps(out + j * ldo + 8);
    }
    for (Index k = 0; k < depth; ++k) {
        const __m256 w0 = _mm256_loadu_ps(w + k * ldw);
        const __m256 w1 = _mm256_loadu_ps(w + k * ldw + 8);
#pragma GCC unroll 8
        for (int j = 0; j < NC; ++j) {
            const __m256 b = _mm256_set1_ps(x[j * xj + k * xk]);
            lo[j] = _mm256_fmadd_ps(w0, b, lo[j]);
            hi[j] = _mm256_fmadd_ps(w1, b, hi[j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < NC; ++j) {
        _mm256_storeu_ps(out + j * ldo, lo[j]);
        _mm256_storeu_ps(out + j * ldo + 8, hi[j]);
    }
}

// Halves the vector three times: 8 lanes to 4, to 2, to 1. For 1 to 8, half is 6, 8, 10, 12, the
// low lanes of pair are 16 and 20, and the result is 36.
VIMORA_AVX2_FMA inline float horizontal_sum(__m256 v) {
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

// Sums ((x - m) * c) squared over n elements. c is applied before the squaring, so it weighs in as
// its square: x = 3, m = 1, c = 2 gives 4 and adds 16.
VIMORA_AVX512 float distance_avx512(const float* x, const float* m, const float* c, Index n) {
    __m512 acc = _mm512_setzero_ps();
    Index i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 y = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(m + i)),
                                       _mm512_loadu_ps(c + i));
        acc = _mm512_fmadd_ps(y, y, acc);
    }
    // The rest, 1 to 15 elements, goes through a mask: n = 20 leaves 4 and the mask 0xF. Masked
    // lanes load as zero in all three inputs and so add zero to the sum.
    if (i < n) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m512 y = _mm512_mul_ps(
            _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, x + i), _mm512_maskz_loadu_ps(mask, m + i)),
            _mm512_maskz_loadu_ps(mask, c + i));
        acc = _mm512_fmadd_ps(y, y, acc);
    }
    // The aligned store and loads need this alignment. The 16 lanes are folded to 8 and then
    // summed as in the AVX2 version.
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, acc);
    return horizontal_sum(_mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8)));
}

VIMORA_AVX2_FMA float distance_avx2(const float* x, const float* m, const float* c, Index n) {
    __m256 acc = _mm256_setzero_ps();
    Index i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 y = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(m + i)),
                                       _mm256_loadu_ps(c + i));
        acc = _mm256_fmadd_ps(y, y, acc);
    }
    float sum = horizontal_sum(acc);
    // The elements after the last whole group of 8 are added one by one to the reduced sum.
    for (; i < n; ++i) {
        const float y = (x[i] - m[i]) * c[i];
        sum += y * y;
    }
    return sum;
}

using Block = void (*)(const float*, Index, Index, const float*, Index, Index, float*, Index);

// Every whole block of `height` rows, six columns at a time; returns the number of rows done.
Index blocked_product(const Block (&blocks)[7], Index height, const StridedProduct& p) {
    // Rounds down to whole blocks: 70 rows with height 32 give 64, and the caller has to deal with
    // the other 6.
    const Index done = p.rows / height * height;
    for (Index r = 0; r < done; r += height) {
        Index c = 0;
        // 14 columns run as 6, 6 and then 2. The table is indexed by the column count, so
        // blocks[2] takes the last two.
        for (; c + 6 <= p.cols; c += 6)
            blocks[6](p.w + r, p.ldw, p.depth, p.x + c * p.xj, p.xk, p.xj, p.out + c * p.ldo + r, p.ldo);
        // The test keeps the null entry 0 from being called when the columns divide evenly by six.
        if (c < p.cols)
            blocks[p.cols - c](p.w + r, p.ldw, p.depth, p.x + c * p.xj, p.xk, p.xj,
                               p.out + c * p.ldo + r, p.ldo);
    }
    return done;
}

using MaskedBlock = void (*)(const float*, Index, Index, const float*, Index, Index, float*, Index,
                             __mmask16, __mmask16);
// Indexed by the number of columns, 1 to 6. This table serves up to 16 leftover rows with one
// register a column, the next one 17 to 31 rows with two.
constexpr MaskedBlock masked_one[7] = {
    nullptr, masked_block_avx512<1, false>, masked_block_avx512<2, false>,
    masked_block_avx512<3, false>, masked_block_avx512<4, false>, masked_block_avx512<5, false>,
    masked_block_avx512<6, false>};
constexpr MaskedBlock masked_two[7] = {
    nullptr, masked_block_avx512<1, true>, masked_block_avx512<2, true>,
    masked_block_avx512<3, true>, masked_block_avx512<4, true>, masked_block_avx512<5, true>,
    masked_block_avx512<6, true>};

// The rows from `first` on (fewer than 32) on masked blocks, six columns at a time.
void masked_rows_avx512(const StridedProduct& p, Index first) {
    const Index rest = p.rows - first;
    if (rest <= 0) return;
    // A full register gets the constant mask; smaller counts get that many low bits, and 0 gives
    // an empty mask.
    const auto bits = [](Index n) { return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1u); };
    // 20 leftover rows give m0 = 0xFFFF and m1 = 0xF. With 16 or fewer, m1 is 0 and the
    // one-register table ignores it.
    const __mmask16 m0 = bits(rest), m1 = bits(std::max<Index>(0, rest - 16));
    const MaskedBlock(&blocks)[7] = rest > 16 ? masked_two : masked_one;
    for (Index c = 0; c < p.cols; c += 6) {
        // Inside the loop c is below cols, so n is 1 to 6 and the null entry isn't reached.
        const Index n = std::min<Index>(6, p.cols - c);
        blocks[n](p.w + first, p.ldw, p.depth, p.x + c * p.xj, p.xk, p.xj,
                  p.out + c * p.ldo + first, p.ldo, m0, m1);
    }
}

// Indexed by the column count like the masked tables; entry 0 is a placeholder that
// blocked_product doesn't call.
constexpr Block avx512_blocks[7] = {nullptr,         block_avx512<1>, block_avx512<2>, block_avx512<3>,
                                    block_avx512<4>, block_avx512<5>, block_avx512<6>};
constexpr Block avx2_blocks[7] = {nullptr,       block_avx2<1>, block_avx2<2>, block_avx2<3>,
                                  block_avx2<4>, block_avx2<5>, block_avx2<6>};

#endif

}  // namespace

bool product_unit_supported(ProductUnit unit) {
    switch (unit) {
        case ProductUnit::plain:
            return true;
#if defined(__x86_64__)
        case ProductUnit::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case ProductUnit::avx512:
            return __builtin_cpu_supports("avx512f");
#endif
        // On other processors than x86-64 the vector units end up here, so callers fall back to
        // the plain path.
        default:
            return false;
    }
}

// The processor is asked once, on the first call; the initialisation of a local static is
// thread-safe. The widest supported unit wins.
ProductUnit best_product_unit() {
    static const ProductUnit best = product_unit_supported(ProductUnit::avx512) ? ProductUnit::avx512
                                    : product_unit_supported(ProductUnit::avx2) ? ProductUnit::avx2
                                                                                : ProductUnit::plain;
    return best;
}

// Adds w x to out. The memory of out must not overlap w or x, because the kernels and Eigen's
// noalias both write while the inputs are still needed.
void add_product(const StridedProduct& p, ProductUnit unit) {
    // Stays 0 when the unit is plain or unsupported, so that Eigen then handles every row.
    Index done = 0;
#if defined(__x86_64__)
    if (unit == ProductUnit::avx512 && product_unit_supported(unit))
        done = blocked_product(avx512_blocks, 32, p);
    else if (unit == ProductUnit::avx2 && product_unit_supported(unit))
        done = blocked_product(avx2_blocks, 16, p);
#endif
    // With 70 rows, the AVX-512 blocks do 64 and leave 6, while the AVX2 blocks also do 64, as
    // four blocks of 16.
    const Index rest = p.rows - done;
    if (rest == 0 || p.cols == 0) return;
    using Stride = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
    const Eigen::Map<const Eigen::MatrixXf, 0, Eigen::OuterStride<>> w(p.w + done, rest, p.depth,
                                                                       Eigen::OuterStride<>(p.ldw));
    // Eigen's Stride takes the outer step first: xj leads from column to column, xk from one depth
    // element to the next.
    const Eigen::Map<const Eigen::MatrixXf, 0, Stride> x(p.x, p.depth, p.cols, Stride(p.xj, p.xk));
    Eigen::Map<Eigen::MatrixXf, 0, Eigen::OuterStride<>> out(p.out + done, rest, p.cols,
                                                            Eigen::OuterStride<>(p.ldo));
    out.noalias() += w * x;
}

// On AVX-512 the leftover rows go to masked blocks instead of Eigen. Every row is then summed in
// depth order with fused steps, so its result doesn't depend on where it falls among the blocks.
// For the other units this is the same as add_product.
void add_product_every_row(const StridedProduct& p, ProductUnit unit) {
#if defined(__x86_64__)
    if (unit == ProductUnit::avx512 && product_unit_supported(unit)) {
        masked_rows_avx512(p, blocked_product(avx512_blocks, 32, p));
        return;
    }
#endif
    add_product(p, unit);
}

void add_scaled_columns(const float* w, Index rows, const float* x, Index ldx, Index cols,
                        float* out, Index ldo, ProductUnit unit) {
#if defined(__x86_64__)
    if (unit == ProductUnit::avx512 && product_unit_supported(unit))
        return scaled_columns_avx512(w, rows, x, ldx, cols, out, ldo);
    if (unit == ProductUnit::avx2 && product_unit_supported(unit))
        return scaled_columns_avx2(w, rows, x, ldx, cols, out, ldo);
#endif
    using Cols = Eigen::Map<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;
    // Multiplies each column of x element by element with w, broadcast over the columns, and adds
    // the result to out.
    Eigen::Map<Eigen::MatrixXf, 0, Eigen::OuterStride<>>(out, rows, cols, Eigen::OuterStride<>(ldo))
        .array() += Cols(x, rows, cols, Eigen::OuterStride<>(ldx)).array().colwise() *
                    Eigen::Map<const Eigen::ArrayXf>(w, rows);
}

void add_tap_columns(const float* const* w, int taps, Index rows, const float* x, Index tap_step,
                     Index frame_step, Index frames, float* out, Index ldo, ProductUnit unit) {
#if defined(__x86_64__)
    if (unit == ProductUnit::avx512 && product_unit_supported(unit))
        return tap_columns_avx512(w, taps, rows, x, tap_step, frame_step, frames, out, ldo);
    if (unit == ProductUnit::avx2 && product_unit_supported(unit))
        return tap_columns_avx2(w, taps, rows, x, tap_step, frame_step, frames, out, ldo);
#endif
    // The sums are the same as in the vector versions, with the taps in the same order: frame t
    // and tap k read x from t * frame_step + k * tap_step.
    for (Index t = 0; t < frames; ++t)
        for (Index r = 0; r < rows; ++r) {
            float& o = out[t * ldo + r];
            for (int k = 0; k < taps; ++k) o += w[k][r] * x[t * frame_step + k * tap_step + r];
        }
}

// The shape comes from out and w, so out must already have its final size: w.rows() by x.cols().
// It is added to, not overwritten.
void add_product(const Eigen::MatrixXf& w, const Eigen::MatrixXf& x, Eigen::MatrixXf& out,
                 ProductUnit unit) {
    add_product(StridedProduct{out.rows(), w.cols(), out.cols(), w.data(), w.rows(), x.data(), 1,
                               x.rows(), out.data(), out.rows()},
                unit);
}

// For tightly packed data stored column by column: w and out step by rows between columns, x by
// depth.
void add_product(const float* w, Index rows, Index depth, const float* x, Index cols, float* out,
                 ProductUnit unit) {
    add_product(StridedProduct{rows, depth, cols, w, rows, x, 1, depth, out, rows}, unit);
}

namespace {

float distance_plain(const float* x, const float* m, const float* c, Index n) {
    using Vector = Eigen::Map<const Eigen::VectorXf>;
    // The same formula as the vector versions: the difference is scaled by c first and squared
    // afterwards.
    return (Vector(x, n) - Vector(m, n)).cwiseProduct(Vector(c, n)).squaredNorm();
}

}  // namespace

// Hands back a function so that a caller with many vectors pays for the support check once. An
// unsupported unit gets the plain version.
WeightedSquaredDistance weighted_squared_distance(ProductUnit unit) {
#if defined(__x86_64__)
    if (unit == ProductUnit::avx512 && product_unit_supported(unit)) return distance_avx512;
    if (unit == ProductUnit::avx2 && product_unit_supported(unit)) return distance_avx2;
#endif
    return distance_plain;
}

}  // namespace vimora::detail

// ---- Row-by-column products ----------------------------------------------------------------------

namespace vimora::detail {
namespace {

using Index = Eigen::Index;

// RB rows of w against CB columns of x, each element a whole dot product over the depth.
using DotBlock = void (*)(const float* w, Index ldw, Index depth, const float* x, Index ldx,
                          float* out, Index ldo);

#if defined(__x86_64__)

VIMORA_AVX512 inline float horizontal_sum_512(__m512 v) {
    // The two halves swapped and added: the low half holds the sums.
    const __m512 halves = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, 0x4E));
    return horizontal_sum(_mm512_castps512_ps256(halves));
}

// Computes RB by CB dot products at once. acc[r][c] gathers 16 partial sums of row r of w times
// column c of x, which are folded into one number at the end. At the largest size, 4 by 3, that is
// 12 sums, 3 registers for x and 1 for w.
template <int RB, int CB, bool Add>
VIMORA_AVX512 void dot_block_avx512(const float* w, Index ldw, Index depth, const float* x,
                                    Index ldx, float* out, Index ldo) {
    __m512 acc[RB][CB];
#pragma GCC unroll 4
    for (int r = 0; r < RB; ++r)
#pragma GCC unroll 3
        for (int c = 0; c < CB; ++c) acc[r][c] = _mm512_setzero_ps();
    Index k = 0;
    for (; k + 16 <= depth; k += 16) {
        __m512 xv[CB];
#pragma GCC unroll 3
        // The x columns are loaded once per step and shared by the RB rows of w.
        for (int c = 0; c < CB; ++c) xv[c] = _mm512_loadu_ps(x + c * ldx + k);
#pragma GCC unroll 4
        for (int r = 0; r < RB; ++r) {
            const __m512 wv = _mm512_loadu_ps(w + r * ldw + k);
#pragma GCC unroll 3
            for (int c = 0; c < CB; ++c) acc[r][c] = _mm512_fmadd_ps(wv, xv[c], acc[r][c]);
        }
    }
    // A depth of 20 leaves 4 elements and the mask 0xF. The other lanes load as zero and add
    // nothing, and memory past the end of a row or column isn't read.
    if (k < depth) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (depth - k)) - 1u);
        __m512 xv[CB];
#pragma GCC unroll 3
        for (int c = 0; c < CB; ++c) xv[c] = _mm512_maskz_loadu_ps(mask, x + c * ldx + k);
#pragma GCC unroll 4
        for (int r = 0; r < RB; ++r) {
            const __m512 wv = _mm512_maskz_loadu_ps(mask, w + r * ldw + k);
#pragma GCC unroll 3
            for (int c = 0; c < CB; ++c) acc[r][c] = _mm512_fmadd_ps(wv, xv[c], acc[r][c]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < RB; ++r)
#pragma GCC unroll 3
        for (int c = 0; c < CB; ++c) {
            // Without Add the old content of out is not read, so it may be uninitialised. A depth
            // of 0 then writes zeros.
            const float sum = horizontal_sum_512(acc[r][c]);
            if constexpr (Add)
                out[c * ldo + r] += sum;
            else
                out[c * ldo + r] = sum;
        }
}

// The AVX2 version takes at most two columns: 4 by 2 needs 8 sums, 2 registers for x and 1 for w,
// which fits in 16, whereas 4 by 3 with its 12 sums would leave no spare register.
template <int RB, int CB, bool Add>
VIMORA_AVX2_FMA void dot_block_avx2(const float* w, Index ldw, Index depth, const float* x,
                                    Index ldx, float* out, Index ldo) {
    __m256 acc[RB][CB];
#pragma GCC unroll 4
    for (int r = 0; r < RB; ++r)
#pragma GCC unroll 2
        for (int c = 0; c < CB; ++c) acc[r][c] = _mm256_setzero_ps();
    Index k = 0;
    for (; k + 8 <= depth; k += 8) {
        __m256 xv[CB];
#pragma GCC unroll 2
        for (int c = 0; c < CB; ++c) xv[c] = _mm256_loadu_ps(x + c * ldx + k);
#pragma GCC unroll 4
        for (int r = 0; r < RB; ++r) {
            const __m256 wv = _mm256_loadu_ps(w + r * ldw + k);
#pragma GCC unroll 2
            for (int c = 0; c < CB; ++c) acc[r][c] = _mm256_fmadd_ps(wv, xv[c], acc[r][c]);
        }
    }
    if (k < depth) {
        // A window of 8 slides over this table to form the mask. With 3 elements left it starts at
        // index 5 and reads three -1 and five 0; maskload takes lanes whose sign bit is set and
        // gives zero for the others without reading them.
        alignas(32) static constexpr std::int32_t lanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                               0,  0,  0,  0,  0,  0,  0,  0};
        const __m256i mask =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 8 - (depth - k)));
        __m256 xv[CB];
#pragma GCC unroll 2
        for (int c = 0; c < CB; ++c) xv[c] = _mm256_maskload_ps(x + c * ldx + k, mask);
#pragma GCC unroll 4
        for (int r = 0; r < RB; ++r) {
            const __m256 wv = _mm256_maskload_ps(w + r * ldw + k, mask);
#pragma GCC unroll 2
            for (int c = 0; c < CB; ++c) acc[r][c] = _mm256_fmadd_ps(wv, xv[c], acc[r][c]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < RB; ++r)
#pragma GCC unroll 2
        for (int c = 0; c < CB; ++c) {
            const float sum = horizontal_sum(acc[r][c]);
            if constexpr (Add)
                out[c * ldo + r] += sum;
            else
                out[c * ldo + r] = sum;
        }
}

// [rows - 1][cols - 1] of a block; Add sums into out instead of overwriting it.
template <bool Add>
constexpr DotBlock avx512_dots[4][3] = {
    {dot_block_avx512<1, 1, Add>, dot_block_avx512<1, 2, Add>, dot_block_avx512<1, 3, Add>},
    {dot_block_avx512<2, 1, Add>, dot_block_avx512<2, 2, Add>, dot_block_avx512<2, 3, Add>},
    {dot_block_avx512<3, 1, Add>, dot_block_avx512<3, 2, Add>, dot_block_avx512<3, 3, Add>},
    {dot_block_avx512<4, 1, Add>, dot_block_avx512<4, 2, Add>, dot_block_avx512<4, 3, Add>}};
// Same indexing as the table above, with two columns at most.
template <bool Add>
constexpr DotBlock avx2_dots[4][2] = {{dot_block_avx2<1, 1, Add>, dot_block_avx2<1, 2, Add>},
                                      {dot_block_avx2<2, 1, Add>, dot_block_avx2<2, 2, Add>},
                                      {dot_block_avx2<3, 1, Add>, dot_block_avx2<3, 2, Add>},
                                      {dot_block_avx2<4, 1, Add>, dot_block_avx2<4, 2, Add>}};

// Blocks of at most 4 rows and `width` columns. A panel of w rows stays in the first-level cache
// while a panel of x columns, in the second-level cache, passes it.
template <int Width>
void blocked_dots(const DotBlock (&blocks)[4][Width], const float* w, Index ldw, Index rows,
                  Index depth, const float* x, Index ldx, Index cols, float* out, Index ldo) {
    // As many rows as fit in 16384 floats of w, rounded down to a multiple of 4: depth 300 gives
    // 54 and then 52 rows. A very deep matrix would give 0, so 4 is the least, and the inner
    // maximum prevents a division by zero.
    const Index row_panel = std::max<Index>(4, (16384 / std::max<Index>(depth, 1)) / 4 * 4);
    // A multiple of Width, which gives 96 for both 2 and 3, so narrower blocks can occur only at
    // the last columns.
    const Index col_panel = 96 / Width * Width;
    for (Index c0 = 0; c0 < cols; c0 += col_panel) {
        const Index c_end = std::min(cols, c0 + col_panel);
        for (Index r0 = 0; r0 < rows; r0 += row_panel) {
            const Index r_end = std::min(rows, r0 + row_panel);
            for (Index c = c0; c < c_end; c += Width) {
                const Index cb = std::min<Index>(Width, c_end - c);
                // The rows run innermost: one group of x columns meets the whole row panel before
                // the next group is loaded.
                for (Index r = r0; r < r_end; r += 4) {
                    // rb is 1 to 4 and cb 1 to Width, which matches the tables' index of count
                    // minus one. 10 rows run as 4, 4 and 2.
                    const Index rb = std::min<Index>(4, r_end - r);
                    blocks[rb - 1][cb - 1](w + r * ldw, ldw, depth, x + c * ldx, ldx,
                                           out + c * ldo + r, ldo);
                }
            }
        }
    }
}

#endif

}  // namespace

// Shared body of the two functions below. w is stored row by row with ldw between rows, x and out
// column by column; out must not overlap the inputs.
template <bool Add>
void row_column(const float* w, Index ldw, Index rows, Index depth, const float* x, Index ldx,
                Index cols, float* out, Index ldo, ProductUnit unit) {
    if (rows == 0 || cols == 0) return;
#if defined(__x86_64__)
    if (unit == ProductUnit::avx512 && product_unit_supported(unit))
        return blocked_dots(avx512_dots<Add>, w, ldw, rows, depth, x, ldx, cols, out, ldo);
    if (unit == ProductUnit::avx2 && product_unit_supported(unit))
        return blocked_dots(avx2_dots<Add>, w, ldw, rows, depth, x, ldx, cols, out, ldo);
#endif
    using Rows = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>,
                            0, Eigen::OuterStride<>>;
    using Cols = Eigen::Map<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;
    // The plain path maps the same memory for Eigen, with w as a row-major matrix, and gives the
    // same meaning to Add.
    Eigen::Map<Eigen::MatrixXf, 0, Eigen::OuterStride<>> result(out, rows, cols,
                                                                Eigen::OuterStride<>(ldo));
    const Rows lhs(w, rows, depth, Eigen::OuterStride<>(ldw));
    const Cols rhs(x, depth, cols, Eigen::OuterStride<>(ldx));
    if constexpr (Add)
        result.noalias() += lhs * rhs;
    else
        result.noalias() = lhs * rhs;
}

// Overwrites out, whose earlier content doesn't matter.
void row_column_product(const float* w, Index ldw, Index rows, Index depth, const float* x,
                        Index ldx, Index cols, float* out, Index ldo, ProductUnit unit) {
    row_column<false>(w, ldw, rows, depth, x, ldx, cols, out, ldo, unit);
}

// Adds to out, which must therefore hold valid numbers beforehand.
void add_row_column_product(const float* w, Index ldw, Index rows, Index depth, const float* x,
                            Index ldx, Index cols, float* out, Index ldo, ProductUnit unit) {
    row_column<true>(w, ldw, rows, depth, x, ldx, cols, out, ldo, unit);
}

}  // namespace vimora::detail
