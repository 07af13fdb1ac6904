/*
 * Implements what the layer classes share: storing weights, reading and writing binary records and
 * XML elements, checking inputs, parsing numbers and computing softmax. Weight copies are owned by
 * the store's list, while the views handed out carry bare pointers into them. Readers and writers
 * come in pairs that must agree on field order and width. Checks take a Where, so that an error
 * names the calling layer's file, function and line instead of this one. The number parsers are
 * layered: stoi32 and stoul32 turn the errno and end-pointer results of strtol32 and strtoul32
 * into exceptions.
 */
#include "layer_kit.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "vimora/base/fp16.h"
#include "vimora/io/matrix.h"

namespace vimora::impl_host {

// ---- Weight store ------------------------------------------------------------------------------

namespace {
// The view holds the bare pointer and the sizes; its shared_ptr owns the view alone, not the
// floats. The memory must be kept alive elsewhere, which is what the store's storage list is for.
template <class View, class... Sizes>
std::shared_ptr<const View> view_on(const float* data, Sizes... sizes) {
    return std::make_shared<const View>(View{data, sizes...});
}
}  // namespace

std::shared_ptr<const MatrixView> WeightStore::copy_matrix(
    const Eigen::Ref<const RowMajorMatrixXf>& matrix) {
    // The array deleter is required: a shared_ptr<float> would otherwise release the block with
    // plain delete, which is undefined for memory from new[].
    std::shared_ptr<float> buffer(new float[static_cast<std::size_t>(matrix.size())],
                                 std::default_delete<float[]>());
    // Mapping the buffer as row-major packs the rows without gaps, even when the source is a block
    // with a wider stride. A 2 x 3 matrix fills floats 0 to 2 with its first row and 3 to 5 with
    // its second.
    Eigen::Map<RowMajorMatrixXf>(buffer.get(), matrix.rows(), matrix.cols()) = matrix;
    // Sharing ownership with the list keeps the floats alive after the local pointer goes; the
    // view returned next would dangle without it.
    storage.push_back(buffer);
    return view_on<MatrixView>(buffer.get(), matrix.rows(), matrix.cols());
}

std::shared_ptr<const VectorView> WeightStore::copy_vector(
    const Eigen::Ref<const Eigen::VectorXf>& vector) {
    std::shared_ptr<float> buffer(new float[static_cast<std::size_t>(vector.size())],
                                 std::default_delete<float[]>());
    Eigen::Map<Eigen::VectorXf>(buffer.get(), vector.size()) = vector;
    storage.push_back(buffer);
    return view_on<VectorView>(buffer.get(), vector.size());
}

std::shared_ptr<const MatrixView> WeightStore::in_segment(const float* data, Eigen::Index rows,
                                                          Eigen::Index cols) {
    // The deleter does nothing because the floats belong to the segment, which must stay mapped
    // for as long as the view is used. The entry is still added, so storage gains one element per
    // weight whether it was copied or not.
    storage.push_back(WeightBuffer(data, [](const float*) {}));
    return view_on<MatrixView>(data, rows, cols);
}

std::shared_ptr<const VectorView> WeightStore::in_segment(const float* data, Eigen::Index size) {
    storage.push_back(WeightBuffer(data, [](const float*) {}));
    return view_on<VectorView>(data, size);
}

std::shared_ptr<const MatrixView> empty_matrix_view() {
    // A default-constructed view behind a non-null pointer, so callers can dereference it without
    // a null test.
    return std::make_shared<const MatrixView>();
}

}  // namespace vimora::impl_host

namespace vimora::impl_host::kit {

// ---- Binary records ----------------------------------------------------------------------------

void read_label(std::istream& stream, std::string_view label, const std::string& expected,
                const Where& where) {
    if (!label_matches(stream, label))
        throw InvalidFormat(where.file, where.line, where.function, expected);
}

// Compares by content after reading in pieces of at most 64 bytes: a 13-byte label takes one read,
// a 100-byte label reads of 64 and 36. The bytes stay consumed on a mismatch too, so a caller that
// wants to try another label must seek back itself. An empty label reads nothing and matches.
bool label_matches(std::istream& stream, std::string_view label) {
    char bytes[64];
    std::string read;
    for (std::size_t done = 0; done < label.size();) {
        const std::size_t step = std::min(label.size() - done, sizeof bytes);
        stream.read(bytes, static_cast<std::streamsize>(step));
        const auto got = static_cast<std::size_t>(stream.gcount());
        read.append(bytes, got);
        // A short read leaves the collected text shorter than the label, so the comparison below
        // fails without a separate flag.
        if (got != step) break;
        done += step;
    }
    return read == label;
}

void write_label(std::ostream& stream, std::string_view label) {
    stream.write(label.data(), static_cast<std::streamsize>(label.size()));
}

void short_read(const char* what, const Where& where) {
    throw_runtime_error(where.file, where.line, where.function, nullptr, "Failed to read %s", what);
}

std::string read_text(std::istream& stream, const std::string& expected, const Where& where) {
    const auto length = read_labelled_field<std::uint64_t>(stream, expected, where);
    // Tested before the length is used for anything, which also keeps the later casts to size_t
    // and streamsize in range. A length of 65536 is accepted, 65537 is refused.
    if (length > text_limit)
        throw InvalidFormat(where.file, where.line, where.function, expected);
    // A seekable stream tells what it still holds; others end the read below.
    const std::istream::pos_type here = stream.tellg();
    // tellg gives -1 when the position is unknown, and the size test is then skipped. Otherwise
    // the position is restored before the comparison so the read starts at the text. With here =
    // 8, end = 20 and length = 13, only 12 bytes remain and the record is refused.
    if (here != std::istream::pos_type(-1)) {
        stream.seekg(0, std::ios::end);
        const std::istream::pos_type end = stream.tellg();
        stream.seekg(here);
        if (end != std::istream::pos_type(-1) &&
            static_cast<std::uint64_t>(end - here) < length)
            throw InvalidFormat(where.file, where.line, where.function, expected);
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    stream.read(text.data(), static_cast<std::streamsize>(length));
    if (static_cast<std::uint64_t>(stream.gcount()) != length)
        throw InvalidFormat(where.file, where.line, where.function, expected);
    // strlen stops at the first NUL, so four stored bytes "ab", NUL, "c" give "ab". The stream has
    // still advanced by all four, leaving the next field aligned.
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The length is written as uint64_t because read_text reads that exact width. No limit is applied
// here, so a text has to stay within text_limit and free of NUL bytes to come back unchanged.
void write_text(std::ostream& stream, std::string_view text) {
    write_field<std::uint64_t>(stream, text.size());
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

RowMajorMatrixXf read_matrix_record(std::istream& stream, Width width) {
    // Half records are loaded as raw 16-bit words and widened at once, so callers work with floats
    // whatever the stored width.
    if (width == Width::half) return fp16_to_float_matrix(load_matrix_bin<std::uint16_t>(stream));
    return load_matrix_bin<float>(stream);
}

// Accepts a vector stored either way round: 1 x 5 and 5 x 1 both give five values. It differs from
// column_or_first_row only when a record has several rows and several columns: from 3 x 4 this
// takes the first column, three values.
Eigen::VectorXf read_vector_record(std::istream& stream, Width width) {
    const RowMajorMatrixXf record = read_matrix_record(stream, width);
    if (record.rows() == 1) return record.row(0).transpose();
    return record.col(0);
}

// The row is the fallback here, so a 3 x 4 record gives its first row, four values, where
// read_vector_record would give three. The two are not interchangeable for such records.
Eigen::VectorXf column_or_first_row(const Eigen::Ref<const RowMajorMatrixXf>& record) {
    if (record.cols() == 1) return record.col(0);
    return record.row(0).transpose();
}

void write_matrix_record(std::ostream& stream, const Eigen::Ref<const RowMajorMatrixXf>& matrix,
                         Width width) {
    if (width == Width::half)
        dump_matrix_bin(stream, float_to_fp16_matrix(matrix));
    else
        dump_matrix_bin(stream, matrix);
}

void write_vector_record(std::ostream& stream, const Eigen::Ref<const Eigen::VectorXf>& vector,
                         Width width) {
    if (width == Width::half)
        dump_matrix_bin(stream, float_to_fp16_vector(vector));
    else
        dump_matrix_bin(stream, vector);
}

// ---- Shared texts ------------------------------------------------------------------------------

const Minibatch& single_input(const MinibatchList& inputs, const std::string& type,
                              const Where& where) {
    // Tested before the null check, so two inputs report multiple streams even when the first is
    // null.
    if (inputs.size() > 1)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s does not accept multiple input streams", type.c_str());
    if (inputs.empty() || !inputs.front())
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "No data is being provided to layer %s", type.c_str());
    // The reference points into the object held by the list, so it must not be used after the
    // caller's inputs are released.
    return *inputs.front();
}

const Minibatch& single_input(const MinibatchList& inputs, const NNLayer& layer,
                              const Where& where) {
    if (inputs.size() == 1 && inputs.front()) return *inputs.front();
    // Reached only for an empty list, a null input or several inputs, each of which the other
    // overload rejects by throwing; it serves to build the message.
    return single_input(inputs, layer.get_type(), where);
}

void require_inputs(const MinibatchList& inputs, const std::string& type, const Where& where) {
    // One null among valid inputs is treated like an empty list, so code after this check may
    // dereference every entry.
    if (inputs.empty() || std::find(inputs.begin(), inputs.end(), nullptr) != inputs.end())
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "No data is being provided to layer %s", type.c_str());
}

void dimension_mismatch(const std::string& type, const Where& where) {
    throw_runtime_error(where.file, where.line, where.function, nullptr,
                        "Dimension mismatch in layer %s", type.c_str());
}

void not_loaded(const std::string& type, const Where& where) {
    throw_runtime_error(where.file, where.line, where.function, nullptr,
                        "Layer %s holds no parameters", type.c_str());
}

void bias_size_mismatch(std::int64_t layer, std::int64_t given, const Where& where) {
    throw_runtime_error(where.file, where.line, where.function, nullptr,
                        "Bias size does not match. (%d , %d)", static_cast<int>(layer),
                        static_cast<int>(given));
}

void check_xml_type(const XmlNode* element, const char* type, const char* method,
                    const Where& where) {
    if (fetch_attribute(element, "type") != type)
        throw_runtime_error(
            where.file, where.line, where.function, nullptr,
            "%s has been called for a wrong layer type - indicating an implementation error",
            method);
}

const XmlNode* required_child(const XmlNode* element, const char* name, const char* type,
                              const Where& where) {
    // In rapidxml a name size of 0 means the name is measured up to its terminator, and true makes
    // the match case-sensitive. Only direct children are searched, not deeper descendants.
    const XmlNode* child = element->first_node(name, 0, true);
    if (child == nullptr)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "\"<%s>\" not found in a layer of type \"%s\" ", name, type);
    return child;
}

XmlNode* append_layer_element(XmlNode* parent, XmlAllocator& document, const std::string& type,
                              const std::string& name) {
    return append_layer_element(parent, document, type, name, {});
}

XmlNode* append_layer_element(
    XmlNode* parent, XmlAllocator& document, const std::string& type, const std::string& name,
    std::initializer_list<std::pair<const char*, std::string>> attributes) {
    // The node comes from the document's memory pool, so it lives as long as the document and must
    // not be deleted by the caller.
    XmlNode* element = document.allocate_node(rapidxml::node_element, "layer");
    store_attribute(document, element, "type", type);
    for (const auto& [attribute, value] : attributes)
        store_attribute(document, element, attribute, value);
    store_attribute(document, element, "id", name);
    parent->append_node(element);
    return element;
}

XmlNode* append_child(XmlNode* parent, XmlAllocator& document, const char* name) {
    // rapidxml keeps the name pointer without copying the characters, so a temporary string's
    // buffer would dangle once the document is printed.
    XmlNode* child = document.allocate_node(rapidxml::node_element, name);
    parent->append_node(child);
    return child;
}

// ---- Scalar XML children -----------------------------------------------------------------------

template <class T>
T read_scalar_child(const XmlNode* element, const char* name, T fallback) {
    const XmlNode* child = element->first_node(name, 0, true);
    // The fallback covers an absent child only; a child whose text does not convert throws instead
    // of quietly taking the default.
    if (child == nullptr) return fallback;
    return boost::lexical_cast<T>(fetch_text(child));
}

// Nine significant digits are enough to tell any two 32-bit floats apart, so 0.1f is written as
// 0.100000001 and reads back to the same bits. NaN and infinity are spelled out by hand because
// printf's text for them can vary by platform. The sign comes from signbit, since comparing a NaN
// with zero is false either way.
std::string float_text(float value) {
    const char* sign = std::signbit(value) ? "-" : "";
    if (std::isnan(value)) return std::string(sign) + "nan";
    if (std::isinf(value)) return std::string(sign) + "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", 9, static_cast<double>(value));
    return text;
}

template <class T>
XmlNode* append_scalar_child(XmlNode* parent, XmlAllocator& document, const char* name, T value) {
    std::string text;
    if constexpr (std::is_floating_point_v<T>)
        text = float_text(static_cast<float>(value));
    else
        text = boost::lexical_cast<std::string>(value);
    XmlNode* child = append_child(parent, document, name);
    // The local string dies on return while rapidxml stores only pointers, so the text is copied
    // into the document's pool. The copy includes the terminator but the node's size does not:
    // "12" takes three bytes and is given size 2.
    char* copy = document.allocate_string(text.c_str(), text.size() + 1);
    child->append_node(document.allocate_node(rapidxml::node_data, nullptr, copy, 0, text.size()));
    return child;
}

// The two templates are defined in this source file, so other units can link only to the types
// instantiated here. Supporting another type means adding a line to the list below.
#define VIMORA_KIT_SCALAR(T)                                                                 \
    template T read_scalar_child<T>(const XmlNode*, const char*, T);                         \
    template XmlNode* append_scalar_child<T>(XmlNode*, XmlAllocator&, const char*, T);
VIMORA_KIT_SCALAR(float)
VIMORA_KIT_SCALAR(std::int32_t)
VIMORA_KIT_SCALAR(std::uint32_t)
VIMORA_KIT_SCALAR(std::int64_t)
VIMORA_KIT_SCALAR(std::uint64_t)
#undef VIMORA_KIT_SCALAR

// ---- Number readers ----------------------------------------------------------------------------

std::int32_t strtol32(const char* text, char** end, int base) {
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would be mistaken for a
    // new one.
    errno = 0;
    const long long value = std::strtoll(text, end, base);
    // Catches overflow of 64 bits through errno and of 32 bits through the bounds. "3000000000"
    // fits a long long but exceeds 2147483647, so it gives that maximum with ERANGE.
    if (errno == ERANGE || value > std::numeric_limits<std::int32_t>::max() ||
        value < std::numeric_limits<std::int32_t>::min()) {
        errno = ERANGE;
        // strtoll saturates toward the side it overflowed, so the sign of the value still picks
        // the right bound.
        return value < 0 ? std::numeric_limits<std::int32_t>::min()
                         : std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

std::uint32_t strtoul32(const char* text, char** end, int base) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // The sign is taken off by hand so the range test sees the magnitude. Given "-1" directly,
    // strtoull would return a 64-bit value near its maximum, which the 32-bit test would reject.
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // The magnitude alone: a blank or another sign after the sign is no number.
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+') {
        if (end != nullptr) *end = const_cast<char*>(text);
        return 0;
    }
    char* stop = nullptr;
    errno = 0;
    const unsigned long long magnitude = std::strtoull(p, &stop, base);
    // When no digits follow, end goes back to the start of the text, not to p, so skipped blanks
    // and a sign do not count as a number.
    if (end != nullptr) *end = stop == p ? const_cast<char*>(text) : stop;
    if (stop == p) return 0;
    if (errno == ERANGE || magnitude > std::numeric_limits<std::uint32_t>::max()) {
        errno = ERANGE;
        return std::numeric_limits<std::uint32_t>::max();
    }
    const auto value = static_cast<std::uint32_t>(magnitude);
    // Unsigned subtraction wraps modulo 2^32: "-1" gives 4294967295 and "-5" gives 4294967291.
    return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

namespace {
// Turns a C-style reader into one that throws. The caller's errno is put back before either throw,
// so it is unchanged on every path. The missing-number test comes first because errno means
// nothing when no digits were read. Trailing text is accepted: "42abc" returns 42 and sets used to
// 2, and used is written only on success.
template <class T, class Reader>
T checked_number(const std::string& text, std::size_t* used, int base, Reader reader,
                 const char* invalid, const char* out_of_range) {
    const int saved = errno;
    char* end = nullptr;
    const T value = reader(text.c_str(), &end, base);
    const bool range = errno == ERANGE;
    errno = saved;
    if (end == text.c_str()) throw std::invalid_argument(invalid);
    if (range) throw std::out_of_range(out_of_range);
    if (used != nullptr) *used = static_cast<std::size_t>(end - text.c_str());
    return value;
}
}  // namespace

std::int32_t stoi32(const std::string& text, std::size_t* used, int base) {
    return checked_number<std::int32_t>(text, used, base, strtol32, "invalid stoi argument",
                                        "stoi argument out of range");
}

std::uint32_t stoul32(const std::string& text, std::size_t* used, int base) {
    return checked_number<std::uint32_t>(text, used, base, strtoul32, "invalid stoul argument",
                                         "stoul argument out of range");
}

// ---- Softmax -----------------------------------------------------------------------------------

void softmax(Eigen::Ref<Eigen::VectorXf> values) {
    // An empty vector has no maximum, and Eigen's maxCoeff requires at least one element.
    if (values.size() == 0) return;
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow for finite
    // input and the sum is at least 1. For {1000, 1000} this gives {0.5, 0.5}, where exp(1000)
    // would be infinite and the division NaN.
    const float shift = values.maxCoeff();
    values.array() = (values.array() - shift).exp();
    values /= values.sum();
}

// Each column is normalised on its own and in place. With four rows, start = 1 and count = 2, rows
// 1 and 2 sum to 1 in each column while rows 0 and 3 keep their values. start + count must not
// exceed the number of rows; a count of 0 changes nothing.
void softmax_segments(Eigen::Ref<Eigen::MatrixXf> values, Eigen::Index start, Eigen::Index count) {
    for (Eigen::Index c = 0; c < values.cols(); ++c) {
        auto segment = values.col(c).segment(start, count);
        softmax(segment);
    }
}

}  // namespace vimora::impl_host::kit
