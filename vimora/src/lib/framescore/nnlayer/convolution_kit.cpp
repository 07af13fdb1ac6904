#include "convolution_kit.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    const std::int64_t windows = plane * out_t;
    const std::int64_t depth = g.depth();
    const std::int64_t in_rows = input.rows();
    if (work.product.rows() != windows || work.product.cols() != g.F)
        work.product.resize(windows, g.F);

    const float* x = input.data();
    const std::int64_t taps = g.C * g.kd * g.kh;  // unrolled columns per time offset
    // Writes, for every (c, i, j), the runs of out_h values under weight offset (i, j) of the
    // windows at (d, h) over `frames` frames, frame t' read from input column first(t').
    const auto unroll = [&](float* run, std::int64_t frames, auto first) {
        for (std::int64_t c = 0; c < g.C; ++c)
            for (std::int64_t i = 0; i < g.kd; ++i)
                for (std::int64_t j = 0; j < g.kh; ++j)
                    for (std::int64_t t = 0; t < frames; ++t)
                        for (std::int64_t d = 0; d < out_d; ++d) {
                            const float* from = x + first(t) * in_rows + c * g.D * g.H +
                                                (d * g.sd + i) * g.H + j;
                            if (g.sh == 1) {
                                std::memcpy(run, from, sizeof(float) * out_h);
                            } else {
                                for (std::int64_t h = 0; h < out_h; ++h) run[h] = from[h * g.sh];
                            }
                            run += out_h;
                        }
    };
    if (g.st == 1) {
        // With a unit time step, time offset k reads the windows of offset 0 k frames later: one
        // unrolling over all T frames serves every offset, each a product over rows shifted by
        // k planes.
        const std::int64_t rows = plane * T;
        if (work.columns.rows() != rows || work.columns.cols() != taps) work.columns.resize(rows, taps);
        unroll(work.columns.data(), T, [](std::int64_t t) { return t; });
        for (std::int64_t k = 0; k < g.kt; ++k)
            detail::sgemm_column_major(work.columns.data() + k * plane, rows, windows, taps,
                                       packed + k * taps, depth, g.F, work.product.data(), windows,
                                       k == 0 ? 0.0f : 1.0f);
    } else {
        // Column k taps + (c kd + i) kh + j holds, at row d out_h + h + plane t, the value under
        // weight offset (i, j, k) of the window at (d, h, t).
        if (work.columns.rows() != windows || work.columns.cols() != depth)
            work.columns.resize(windows, depth);
        for (std::int64_t k = 0; k < g.kt; ++k)
            unroll(work.columns.data() + k * taps * windows, out_t,
                   [&](std::int64_t t) { return t * g.st + k; });
        // windows x F = unrolled (windows x depth) by packed^T (depth x F).
        detail::sgemm_column_major(work.columns.data(), windows, windows, depth, packed, depth,
                                   g.F, work.product.data(), windows, 0.0f);
    }

    Eigen::MatrixXf Y(g.F * plane, out_t);
    const float* z = work.product.data();
    for (std::int64_t t = 0; t < out_t; ++t)
        for (std::int64_t f = 0; f < g.F; ++f) {
            const float* from = z + f * windows + t * plane;
            float* to = Y.data() + t * g.F * plane + f * plane;
            const float b = bias[f];
            for (std::int64_t p = 0; p < plane; ++p) to[p] = from[p] + b;
        }
    return Y;
}

}  // namespace vimora::impl_host::conv
