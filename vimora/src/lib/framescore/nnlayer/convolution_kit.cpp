#include "convolution_kit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "../../math/blas_product.h"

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

std::string joined(std::initializer_list<std::int32_t> values) {
    std::string text;
    for (const std::int32_t v : values) {
        if (!text.empty()) text += ',';
        text += std::to_string(v);
    }
    return text;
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
    const std::int64_t windows = plane * out_t;
    const std::int64_t depth = g.depth();
    const std::int64_t in_rows = input.rows();
    if (work.columns.rows() != depth || work.columns.cols() != windows)
        work.columns.resize(depth, windows);
    if (work.product.rows() != g.F || work.product.cols() != windows)
        work.product.resize(g.F, windows);

    // Column d out_h + h + plane t holds the window at (d, h, t), kh values at a time.
    const float* x = input.data();
    float* col = work.columns.data();
    for (std::int64_t t = 0; t < out_t; ++t)
        for (std::int64_t d = 0; d < out_d; ++d)
            for (std::int64_t h = 0; h < out_h; ++h) {
                for (std::int64_t c = 0; c < g.C; ++c)
                    for (std::int64_t i = 0; i < g.kd; ++i) {
                        const float* row =
                            x + c * g.D * g.H + (d * g.sd + i) * g.H + h * g.sh + t * g.st * in_rows;
                        for (std::int64_t k = 0; k < g.kt; ++k) {
                            std::memcpy(col, row + k * in_rows, sizeof(float) * g.kh);
                            col += g.kh;
                        }
                    }
            }
    detail::sgemm_rows_by_columns(packed, depth, g.F, depth, work.columns.data(), depth, windows,
                                  work.product.data(), g.F, 0.0f);

    Eigen::MatrixXf Y(g.F * plane, out_t);
    const float* z = work.product.data();
    for (std::int64_t t = 0; t < out_t; ++t) {
        float* y = Y.data() + t * g.F * plane;
        const float* zt = z + t * plane * g.F;
        for (std::int64_t f = 0; f < g.F; ++f)
            for (std::int64_t p = 0; p < plane; ++p) y[f * plane + p] = bias[f] + zt[p * g.F + f];
    }
    return Y;
}

}  // namespace vimora::impl_host::conv
