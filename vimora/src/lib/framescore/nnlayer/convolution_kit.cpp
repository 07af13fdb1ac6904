#include "convolution_kit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "../../math/blas_product.h"
#include "vimora/io/xml_matrix.h"

namespace vimora::impl_host::conv {

std::optional<std::int32_t> strict_int32(const std::string& text) {
    std::size_t k = 0;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (k == text.size()) return std::nullopt;
    for (std::size_t i = k; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::vector<std::int32_t>> strict_list(const XmlNode* element, const char* name,
                                                     std::size_t count) {
    const auto items = fetch_attribute_list(element, name, ",", "");
    if (items.size() != count) return std::nullopt;
    std::vector<std::int32_t> values;
    for (const std::string& item : items) {
        const auto value = strict_int32(item);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

namespace {

const char* count_word(std::size_t count) { return count == 2 ? "two" : "three"; }

}  // namespace

std::vector<std::int32_t> read_input_size(const XmlNode* element, const char* kind,
                                          std::size_t count, const kit::Where& where) {
    auto values = strict_list(element, "input_size", count);
    if (!values)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The input_size attribute must have %s numbers layers of type \"%s\" ",
                            count_word(count), kind);
    return *values;
}

ElementParts read_element_parts(const XmlNode* element, const char* kind, std::size_t count,
                                const kit::Where& where) {
    ElementParts parts;
    parts.weight = load_matrix_xml<float>(kit::required_child(element, "weight", kind, where),
                                          ScriptEnv::get_instance());
    parts.bias = load_vector_xml(kit::required_child(element, "bias", kind, where));
    const XmlNode* shape = kit::required_child(element, "kernel", kind, where);
    for (const char* name : {"size", "stride"}) {
        auto values = strict_list(shape, name, count);
        if (!values)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "The %s attribute must have %s numbers nodes of type \"%s<kernel>\" ",
                                name, count_word(count), kind);
        (std::string_view(name) == "size" ? parts.size : parts.stride) = std::move(*values);
    }
    return parts;
}

std::string joined(std::initializer_list<std::int32_t> values) {
    std::string text;
    for (const std::int32_t v : values) {
        if (!text.empty()) text += ',';
        text += std::to_string(v);
    }
    return text;
}

void at_least(std::int64_t value, std::int64_t least, const char* what, const char* kind,
              const kit::Where& where) {
    if (value < least)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The %s of layer %s must be at least %d, not %lld", what, kind,
                            static_cast<int>(least), static_cast<long long>(value));
}

std::int64_t checked_product(std::int64_t a, std::int64_t b, const std::string& type,
                             const kit::Where& where) {
    std::int64_t result = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &result))
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The sizes of layer %s are too large", type.c_str());
    return result;
}

Eigen::MatrixXf convolve(const Geometry& g, const float* packed, const float* bias,
                         const Eigen::MatrixXf& input, Work& work) {
    const std::int64_t T = input.cols();
    const std::int64_t out_d = Geometry::positions(g.D, g.kd, g.sd);
    const std::int64_t out_h = Geometry::positions(g.H, g.kh, g.sh);
    const std::int64_t out_t = Geometry::positions(T, g.kt, g.st);
    const std::int64_t plane = out_d * out_h;  // output rows per output channel
    const std::int64_t depth = g.depth();
    const std::int64_t taps = g.C * g.kd * g.kh;  // unrolled columns per time offset
    const std::int64_t in_rows = input.rows();

    // Each frame of windows takes `frame_rows` rows of the unrolled matrix and of the product;
    // window (d, h) is row d slice_rows + h of them. With unit depth and row steps the rows under
    // weight offset (c, i, j) are one block of the input, span rows from (c D + i) H + j on: the
    // kh - 1 rows between two depth slices' runs come along, and their products are left unread.
    // Otherwise each frame holds the out_h-value runs of its out_d depth positions. A block
    // replaces out_d runs (a copy call each); the rows it adds cost about (kh - 1) kt F
    // multiply-adds per run saved, worth it below ~64 (measured): small filter banks.
    const bool unit_steps = g.sh == 1 && (g.sd == 1 || out_d == 1);
    const bool blocks = unit_steps && (out_d == 1 || (g.kh - 1) * g.kt * g.F * out_t <= 64 * T);
    const std::int64_t frame_rows = blocks ? (out_d - 1) * g.H + out_h : plane;
    const std::int64_t slice_rows = blocks ? g.H : out_h;
    // Writes the `taps` columns (leading dimension ld) under time offset 0 of `frames` frames,
    // frame t read from input column first + t step.
    const auto unroll = [&](float* to, std::int64_t ld, std::int64_t frames, std::int64_t first,
                            std::int64_t step) {
        const float* x = input.data() + first * in_rows;
        const std::int64_t frame_step = step * in_rows, row_step = g.sh, slice_step = g.sd * g.H;
        for (std::int64_t c = 0, tap = 0; c < g.C; ++c)
            for (std::int64_t i = 0; i < g.kd; ++i)
                for (std::int64_t j = 0; j < g.kh; ++j, ++tap) {
                    const float* top = x + (c * g.D + i) * g.H + j;
                    float* column = to + tap * ld;
                    if (blocks) {
                        // Runs of frame_rows values: the C library's copy beats an element loop.
                        for (std::int64_t t = 0; t < frames; ++t)
                            std::copy_n(top + t * frame_step, frame_rows, column + t * frame_rows);
                        continue;
                    }
                    for (std::int64_t t = 0; t < frames; ++t)
                        for (std::int64_t d = 0; d < out_d; ++d) {
                            const float* from = top + t * frame_step + d * slice_step;
                            if (row_step == 1)
                                std::copy_n(from, out_h, column);
                            else
                                for (std::int64_t h = 0; h < out_h; ++h) column[h] = from[h * row_step];
                            column += out_h;
                        }
                }
    };

    const std::int64_t products = frame_rows * out_t;
    if (work.product.rows() != products || work.product.cols() != g.F)
        work.product.resize(products, g.F);
    if (g.st == 1) {
        // With a unit time step, time offset k reads the windows of offset 0 k frames later: one
        // unrolling over all T frames serves every offset, each a product over rows shifted by
        // k frames.
        const std::int64_t rows = frame_rows * T;
        if (work.columns.rows() != rows || work.columns.cols() != taps) work.columns.resize(rows, taps);
        unroll(work.columns.data(), rows, T, 0, 1);
        for (std::int64_t k = 0; k < g.kt; ++k)
            detail::sgemm_column_major(work.columns.data() + k * frame_rows, rows, products, taps,
                                       packed + k * taps, depth, g.F, work.product.data(), products,
                                       k == 0 ? 0.0f : 1.0f);
    } else {
        // Column k taps + (c kd + i) kh + j holds the values under weight offset (i, j, k).
        if (work.columns.rows() != products || work.columns.cols() != depth)
            work.columns.resize(products, depth);
        for (std::int64_t k = 0; k < g.kt; ++k)
            unroll(work.columns.data() + k * taps * products, products, out_t, k, g.st);
        // products x F = unrolled (products x depth) by packed^T (depth x F).
        detail::sgemm_column_major(work.columns.data(), products, products, depth, packed, depth,
                                   g.F, work.product.data(), products, 0.0f);
    }

    Eigen::MatrixXf Y(g.F * plane, out_t);
    const float* z = work.product.data();
    for (std::int64_t t = 0; t < out_t; ++t)
        for (std::int64_t f = 0; f < g.F; ++f) {
            const float b = bias[f];
            const float* frame = z + f * products + t * frame_rows;
            float* to = Y.data() + (t * g.F + f) * plane;
            // Without rows between the depth slices the frame's windows are one run.
            const std::int64_t run = slice_rows == out_h ? plane : out_h;
            for (std::int64_t r = 0; r < plane; r += run) {
                const float* from = frame + r / out_h * slice_rows;
                for (std::int64_t h = 0; h < run; ++h) to[r + h] = from[h] + b;
            }
        }
    return Y;
}

}  // namespace vimora::impl_host::conv
