/*
 * Max pooling in two forms built on one shared routine. pool_max_rows shrinks the rows of a matrix
 * block by block: MaxPooling1DLayer calls it with one block per channel and keeps the number of
 * columns, while MaxPooling2DLayer calls it with a single block and then pools neighbouring
 * columns as well. A layer takes its window from load_xml or load_binary before forward can use
 * it, and dump_binary writes the fields in the order load_binary reads them.
 */
#include "vimora/framescore/nnlayer/maxpooling.h"

#include <boost/lexical_cast.hpp>

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {

constexpr const char* maxpooling_source = "vimora/src/lib/framescore/nnlayer/maxpooling";

// Takes the caller's Where, so the error names the method that found the zero window and not this
// helper.
[[noreturn]] void not_positive(const kit::Where& where) {
    throw_runtime_error(where.file, where.line, where.function, nullptr,
                        "Pooling size must be a positive integer");
}

// Division rounded up; b must not be 0. Adding the remainder test avoids a + b - 1, which could
// wrap for a huge window. ceil_div(5, 2) is 2 + 1 = 3 and ceil_div(4, 2) is 2 + 0 = 2.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

// Splits the rows of X into G equal blocks and replaces each run of P rows inside a block by its
// maximum, column by column. Windows never cross from one block into the next; the last one of a
// block is shorter when P does not divide the block. With 10 rows, G = 2 and P = 2, M is 5 and T
// is 3, so the result has 6 rows.
Eigen::MatrixXf pool_max_rows(const Eigen::MatrixXf& X, std::uint64_t P, std::uint64_t G) {
    const std::uint64_t rows = static_cast<std::uint64_t>(X.rows());
    // The zero tests must come first, since rows % G and the divisions below are undefined for a
    // zero divisor.
    if (P == 0 || G == 0 || rows % G != 0)
        throw_runtime_error(maxpooling_source, __LINE__, "vimora::impl_host::pool_max_rows", nullptr,
                            "Cannot pool %llu rows in %llu blocks with windows of %llu",
                            static_cast<unsigned long long>(rows),
                            static_cast<unsigned long long>(G), static_cast<unsigned long long>(P));
    const std::uint64_t M = rows / G, T = ceil_div(M, P);
    Eigen::MatrixXf result(static_cast<Eigen::Index>(T * G), X.cols());
    for (std::uint64_t g = 0; g < G; ++g)
        for (std::uint64_t t = 0; t < T; ++t) {
            // t < T keeps first below M, so the unsigned M - first cannot wrap and no window is
            // empty. For M = 5 and P = 2 the windows start at 0, 2 and 4 with widths 2, 2 and 1;
            // in block g = 1 the last one reads row 9 and fills result row 5.
            const std::uint64_t first = P * t, width = std::min(P, M - first);
            result.row(static_cast<Eigen::Index>(t + T * g)) =
                X.middleRows(static_cast<Eigen::Index>(g * M + first),
                             static_cast<Eigen::Index>(width))
                    .colwise()
                    .maxCoeff();
        }
    return result;
}

// ---- MaxPooling1DLayer ---------------------------------------------------------------------------

MaxPooling1DLayer::MaxPooling1DLayer(std::string name) : NNLayer(std::move(name), "MaxPooling1D") {}

MaxPooling1DLayer::MaxPooling1DLayer(std::string name, const XmlNode* element)
    : MaxPooling1DLayer(std::move(name)) {
    load_xml(element);
}

MaxPooling1DLayer::~MaxPooling1DLayer() = default;

void MaxPooling1DLayer::load_binary(std::istream& stream) {
    const kit::Where where(maxpooling_source, "vimora::impl_host::MaxPooling1DLayer::load_binary");
    kit::read_label(stream, "MaxPooling1D", "MaxPooling1D Layer", where);
    pool_size = kit::read_field<std::uint64_t>(stream, "pool_size", where);
}

void MaxPooling1DLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "MaxPooling1D");
    kit::write_field(stream, pool_size);
}

// Accepts a MaxPooling2D element too and then keeps only the last number of its pool_size: "3,2"
// and "2" both give 2. Text that is no number makes lexical_cast throw. A size of 0 is not refused
// here but in forward.
void MaxPooling1DLayer::load_xml(const XmlNode* element) {
    const kit::Where where(maxpooling_source, "vimora::impl_host::MaxPooling1DLayer::load_xml");
    const std::string type = fetch_attribute(element, "type");
    if (type == "MaxPooling1D") {
        pool_size = boost::lexical_cast<std::uint64_t>(fetch_attribute(element, "pool_size"));
        return;
    }
    if (type != "MaxPooling2D")
        kit::check_xml_type(element, "MaxPooling1D", "MaxPooling1DLayer::load_xml()", where);
    const auto items = fetch_attribute_list(element, "pool_size", ",", "");
    if (items.size() != 1 && items.size() != 2)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "pool_size must have one or two numbers on MaxPooling2D");
    pool_size = boost::lexical_cast<std::uint64_t>(items.back());
}

// Writes the MaxPooling1D type with one number even when the layer was read from a MaxPooling2D
// element, so "3,2" comes back out as "2".
void MaxPooling1DLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "MaxPooling1D", get_name());
    store_attribute(document, element, "pool_size", std::to_string(pool_size));
}

// The axes are {positions, channels}, and each channel is a contiguous block of rows, so pooling
// runs along the positions and never mixes channels. Axes {5, 2} with pool_size 2 turn 10 rows
// into 6 and give axes {3, 2}; the columns stay as they are.
std::shared_ptr<Minibatch> MaxPooling1DLayer::forward(const MinibatchList& inputs) const {
    const kit::Where where(maxpooling_source, "vimora::impl_host::MaxPooling1DLayer::forward");
    const Minibatch& input = kit::single_input(inputs, *this, where);
    if (input.axes.size() != 2)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s requires 3D minibatches as input", get_type().c_str());
    if (pool_size == 0) not_positive(where);
    const std::uint64_t positions = input.axes[0], channels = input.axes[1];
    if (channels == 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s got an input without channels", get_type().c_str());
    // Windows of one row change nothing, so the input is copied whole, with its axes.
    if (pool_size == 1) return std::make_shared<Minibatch>(input);
    return std::make_shared<Minibatch>(pool_max_rows(input.content, pool_size, channels),
                                       Minibatch::Axes{ceil_div(positions, pool_size), channels});
}

// Both names are bound to this class, which is why load_xml handles both types.
// MaxPooling2DLayer::regist_builder registers "MaxPooling2D" as well, so take care when changing
// which of the two is called, or in what order.
void MaxPooling1DLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("MaxPooling1D", kit::loading_factory<MaxPooling1DLayer>());
    Builder<NNLayerBuilder>::regist("MaxPooling2D", kit::loading_factory<MaxPooling1DLayer>());
}

// ---- MaxPooling2DLayer ---------------------------------------------------------------------------

MaxPooling2DLayer::MaxPooling2DLayer(std::string name) : NNLayer(std::move(name), "MaxPooling2D") {}

MaxPooling2DLayer::MaxPooling2DLayer(std::string name, const XmlNode* element)
    : MaxPooling2DLayer(std::move(name)) {
    load_xml(element);
}

MaxPooling2DLayer::~MaxPooling2DLayer() = default;

void MaxPooling2DLayer::load_binary(std::istream& stream) {
    const kit::Where where(maxpooling_source, "vimora::impl_host::MaxPooling2DLayer::load_binary");
    kit::read_label(stream, "MaxPooling2D", "MaxPooling2D Layer", where);
    const auto rows = kit::read_field<std::uint64_t>(stream, "pool_rows", where);
    const auto cols = kit::read_field<std::uint64_t>(stream, "pool_cols", where);
    // Both fields are read and tested before either member is set, so a failed load leaves the old
    // window in place. load_xml keeps to the same order.
    if (rows == 0 || cols == 0) not_positive(where);
    pool_rows = rows;
    pool_cols = cols;
}

void MaxPooling2DLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "MaxPooling2D");
    kit::write_field(stream, pool_rows);
    kit::write_field(stream, pool_cols);
}

void MaxPooling2DLayer::load_xml(const XmlNode* element) {
    const kit::Where where(maxpooling_source, "vimora::impl_host::MaxPooling2DLayer::load_xml");
    kit::check_xml_type(element, "MaxPooling2D", "MaxPooling2DLayer::load_xml()", where);
    const auto items = fetch_attribute_list(element, "pool_size", ",", "");
    if (items.size() != 2)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "pool_size must have two numbers on MaxPooling2D");
    const std::uint64_t rows = kit::stoul32(items[0]), cols = kit::stoul32(items[1]);
    if (rows == 0 || cols == 0) not_positive(where);
    pool_rows = rows;
    pool_cols = cols;
}

void MaxPooling2DLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "MaxPooling2D", get_name());
    store_attribute(document, element, "pool_size",
                    std::to_string(pool_rows) + "," + std::to_string(pool_cols));
}

// Pools in two passes, which gives the same result as one pass because the maximum of the row
// maxima is the maximum of the whole window. A 5 x 7 input with pool_rows 2 and pool_cols 3
// becomes 3 x 7 and then 3 x 3. Unlike the 1D layer, this changes the number of columns.
std::shared_ptr<Minibatch> MaxPooling2DLayer::forward(const MinibatchList& inputs) const {
    const kit::Where where(maxpooling_source, "vimora::impl_host::MaxPooling2DLayer::forward");
    const Minibatch& input = kit::single_input(inputs, *this, where);
    // Only a layer that was never loaded has a window of 0.
    if (pool_rows == 0 || pool_cols == 0) not_positive(where);
    const Eigen::MatrixXf rows = pool_max_rows(input.content, pool_rows, 1);
    const std::uint64_t n = static_cast<std::uint64_t>(rows.cols());
    Eigen::MatrixXf result(rows.rows(), static_cast<Eigen::Index>(ceil_div(n, pool_cols)));
    for (Eigen::Index j = 0; j < result.cols(); ++j) {
        // j stays below the rounded-up quotient, so first < n and n - first cannot wrap. With n =
        // 7 and pool_cols = 3 the last window starts at 6 and is one column wide.
        const std::uint64_t first = pool_cols * static_cast<std::uint64_t>(j);
        result.col(j) = rows.middleCols(static_cast<Eigen::Index>(first),
                                        static_cast<Eigen::Index>(std::min(pool_cols, n - first)))
                            .rowwise()
                            .maxCoeff();
    }
    return std::make_shared<Minibatch>(std::move(result));
}

void MaxPooling2DLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("MaxPooling2D", kit::loading_factory<MaxPooling2DLayer>());
}

}  // namespace vimora::impl_host
