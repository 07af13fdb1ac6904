/*
 * Stores and restores QuantizedMatrix and QuantizedVector, each as a raw binary record and as an
 * XML element. A loader clears its target, reads the sizes, has quantized_layout_fault check them,
 * and only then uses them to size and fill the arrays. Binary fields carry no tags, so dump and
 * load must keep the same order. In XML, sizes and single values are attributes, while arrays are
 * child elements holding tab-separated text. A loader that throws can leave its target partly
 * filled.
 */
#include "vimora/io/quantized.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "stream_read.h"
#include "vimora/error.h"
#include "vimora/io/matrix.h"

namespace vimora {
namespace {

constexpr const char* io_quantized_source = "vimora/src/lib/io/quantized";
constexpr const char* matrix_type = "QuantizedMatrix";
constexpr const char* vector_type = "QuantizedVector";

// ---- Binary ----------------------------------------------------------------------------------

template <class T>
void write_value(std::ostream& stream, T value) {
    // Raw bytes in the host's own byte order and width, so the type of the argument decides the
    // record layout: an std::int32_t takes 4 bytes, an std::int64_t takes 8.
    stream.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// Writes no count of its own; where the reader needs one, the caller writes it first.
template <class T>
void write_values(std::ostream& stream, const T* values, std::size_t count) {
    stream.write(reinterpret_cast<const char*>(values),
                 static_cast<std::streamsize>(count * sizeof(T)));
}

// Reads the fields of one record, raising `function`'s error for every fault it meets.
class BinaryReader {
public:
    // Keeps the reference and both pointers without copying, so the stream and the two texts must
    // outlive the reader.
    BinaryReader(std::istream& stream, const char* function, const char* type)
        : stream_(stream), function_(function), type_(type) {}

    // __LINE__ expands here, so each fault found by the reader reports this same line; the
    // function name, type and reason tell them apart.
    [[noreturn]] void fail(const char* reason) const {
        throw_runtime_error(io_quantized_source, __LINE__, function_, nullptr, "Failed to read %s binary: %s",
                            type_, reason);
    }

    template <class T>
    T value() {
        T value;
        stream_.read(reinterpret_cast<char*>(&value), sizeof value);
        // Checked before the return because a short read would leave part of the value
        // uninitialized.
        if (stream_.gcount() != static_cast<std::streamsize>(sizeof value))
            fail("the stream ends early");
        return value;
    }

    void check_layout(std::int64_t size_major, std::int64_t size_minor,
                      std::int64_t align_size_major, std::int64_t align_size_minor) const {
        // quantized_layout_fault returns null for a usable layout and otherwise the reason, which
        // becomes the end of the error message.
        if (const char* fault = quantized_layout_fault(size_major, size_minor, align_size_major,
                                                       align_size_minor))
            fail(fault);
    }

    // A 64-bit count that must equal `expected`, then that many values into `vector`.
    template <class Vector>
    void counted(Vector& vector, std::int64_t expected) {
        // The stored count is compared before anything is allocated, so the vector is sized by the
        // already checked expected value.
        if (value<std::int64_t>() != expected) fail("a count differs from size_major");
        values(vector, expected);
    }

    // The count must not be negative: it is cast to unsigned for the byte size. The callers pass a
    // size that has been through check_layout.
    template <class Vector>
    void values(Vector& vector, std::int64_t count) {
        using T = typename Vector::Scalar;
        const bool complete =
            detail::read_exact(stream_, static_cast<std::uint64_t>(count) * sizeof(T), [&] {
                vector.resize(count);
                return reinterpret_cast<char*>(vector.data());
            });
        if (!complete) fail("the stream ends early");
        // For a count of 0, read_exact can succeed without calling the callback, and this resize
        // then sets the size. Otherwise the size is already right and the values just read are
        // kept.
        vector.resize(count);
    }

    // The block is created inside the callback, so its memory is not claimed before read_exact
    // asks for it. A size of 0 may return the default-constructed block.
    AlignedBytes bytes(std::size_t size) {
        AlignedBytes block;
        const bool complete = detail::read_exact(stream_, size, [&] {
            block = AlignedBytes(size);
            return reinterpret_cast<char*>(block.data());
        });
        if (!complete) fail("the stream ends early");
        return block;
    }

private:
    std::istream& stream_;
    const char* function_;
    const char* type_;
};

// Both factors are 64 bits wide before they are multiplied, so 32-bit sizes such as 70000 x 70000
// give 4900000000 and do not wrap. Negative sizes must have been refused beforehand.
std::size_t stored_block_size(std::int64_t major, std::int64_t minor) {
    return static_cast<std::size_t>(major) * static_cast<std::size_t>(minor);
}

// ---- XML ---------------------------------------------------------------------------------------

[[noreturn]] void not_found(const char* name, const char* type) {
    // Serves missing attributes as well as missing children, so an absent attribute is also
    // reported in angle brackets.
    throw std::runtime_error("\"<" + std::string(name) + ">\" not found in \"" + type + "\" ");
}

// A decimal integer as the C library reads one: leading white space skipped, the number ends
// at its first foreign character, no digits give 0; values beyond 32 bits saturate.
std::int32_t integer_of(const char* text) {
    const long long value = std::strtoll(text, nullptr, 10);
    // "3000000000" gives 2147483647. strtoll itself saturates at the 64-bit limits, so even longer
    // numbers end at the same 32-bit bounds.
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

// As lenient as integer_of: text after the number is ignored and a text without a number gives 0.
float float_of(const char* text) { return std::strtof(text, nullptr); }

std::string attribute_text(const XmlNode* element, const char* name, const char* type) {
    const XmlAttribute* attribute = element->first_attribute(name);
    if (attribute == nullptr) not_found(name, type);
    // Copied by length because a rapidxml value need not be NUL-terminated; the string supplies
    // the terminator that the number parsers rely on.
    return std::string(attribute->value(), attribute->value_size());
}

std::int32_t integer_attribute(const XmlNode* element, const char* name, const char* type) {
    // The temporary string lives until the end of the full expression, so the pointer stays valid
    // while integer_of reads it.
    return integer_of(attribute_text(element, name, type).c_str());
}

float float_attribute(const XmlNode* element, const char* name, const char* type) {
    return float_of(attribute_text(element, name, type).c_str());
}

std::string child_text(const XmlNode* element, const char* name, const char* type) {
    const XmlNode* child = element->first_node(name);
    if (child == nullptr) not_found(name, type);
    return fetch_text(child);
}

// Raises `function`'s error when the four sizes read for a `type` cannot describe one.
void check_layout(std::int64_t size_major, std::int64_t size_minor, std::int64_t align_size_major,
                  std::int64_t align_size_minor, const char* function, const char* type) {
    // Does for the XML loaders what the BinaryReader member does for the binary ones, with the
    // function and type passed in on each call.
    if (const char* fault =
            quantized_layout_fault(size_major, size_minor, align_size_major, align_size_minor))
        throw_runtime_error(io_quantized_source, __LINE__, function, nullptr, "Unusable %s: %s", type, fault);
}

// The fields of a text cut at its tabs, a run of tabs counting as one separator: calls
// each(field) for every field (a leading or trailing tab gives an empty first or last field)
// and returns their number. An empty text holds no fields, so that it stands for no values.
template <class Each>
std::size_t for_each_field(std::string_view text, Each&& each) {
    if (text.empty()) return 0;
    std::size_t count = 0, start = 0;
    for (;;) {
        // When no tab is left, find returns npos and the minimum turns that into the end of the
        // text, which marks the last field.
        const std::size_t tab = std::min(text.find('\t', start), text.size());
        each(text.substr(start, tab - start));
        ++count;
        if (tab == text.size()) return count;
        start = text.find_first_not_of('\t', tab);
        // For "a\t\tb\t" the fields are "a", "b" and "": after the final tab nothing but the end
        // is left, so start moves to 5, the text's size, and one more round delivers the empty
        // field.
        if (start == std::string_view::npos) start = text.size();
    }
}

// Counts by running the same splitter with a callback that does nothing, so the number agrees with
// what a later conversion pass will visit.
std::size_t field_count(std::string_view text) {
    return for_each_field(text, [](std::string_view) {});
}

// Converts every field of `text` with `convert` (given a NUL-terminated copy of the field) into
// `vector`, which must end up `expected` values long.
template <class Vector, class Convert>
void read_fields(const std::string& text, Vector& vector, std::int64_t expected,
                 const char* name, const char* function, Convert convert) {
    // Counting in a separate pass refuses a wrong number before the vector is resized, and
    // guarantees that k below stays within the vector.
    if (field_count(text) != static_cast<std::size_t>(expected))
        throw_runtime_error(io_quantized_source, __LINE__, function, nullptr,
                            "\"%s\" holds a number of values other than %lld", name,
                            static_cast<long long>(expected));
    vector.resize(expected);
    std::string field;
    Eigen::Index k = 0;
    for_each_field(text, [&](std::string_view view) {
        // The copy ends the text where the field ends. Without it, the empty first field of "\t5"
        // would be parsed from the tab onwards, and since strtoll skips white space it would give
        // 5 instead of 0.
        field.assign(view);
        vector[k++] = convert(field.c_str());
    });
}

// The bytes of `text`, the low eight bits of each field's integer, into a zero-filled block of `size`.
AlignedBytes read_byte_fields(const std::string& text, std::size_t size, const char* function) {
    // Only an excess is an error. With fewer fields than size, the rest of the block keeps its
    // zeros.
    if (field_count(text) > size)
        throw_runtime_error(io_quantized_source, __LINE__, function, nullptr,
                            "\"quantized_param\" holds more than %zu values", size);
    AlignedBytes block(size);
    std::string field;
    std::size_t k = 0;
    for_each_field(text, [&](std::string_view view) {
        field.assign(view);
        // The cast keeps the value modulo 256: "300" is stored as 44 and "-1" as 255.
        block.data()[k++] = static_cast<std::uint8_t>(std::strtoll(field.c_str(), nullptr, 10));
    });
    return block;
}

// Writes one value at `first` and returns its length: an integer in decimal, a float in general
// notation with 9 significant digits, enough to give back every float exactly.
template <class T>
std::size_t value_chars(char* first, char* last, T value) {
    // 0.1f is written as 0.100000001. Bytes take the other branch, where to_chars treats
    // std::uint8_t as a number, so 65 becomes "65" and not "A".
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<std::size_t>(
            std::to_chars(first, last, value, std::chars_format::general, 9).ptr - first);
    else
        return static_cast<std::size_t>(std::to_chars(first, last, value).ptr - first);
}

// Joins values with single tabs.
template <class T>
std::string joined(const T* values, std::size_t count) {
    std::string text;
    // A float takes at most 15 characters here, as in -1.17549435e-38, and a 32-bit integer at
    // most 11, so value_chars does not run out of room and its error code need not be examined.
    char buffer[32];
    for (std::size_t k = 0; k < count; ++k) {
        if (k != 0) text += '\t';
        text.append(buffer, value_chars(buffer, buffer + sizeof buffer, values[k]));
    }
    return text;
}

// The same for a whole vector or block.
template <class Values>
std::string joined(const Values& values) {
    // Zero values give an empty text, which for_each_field reads back as no fields.
    return joined(values.data(), static_cast<std::size_t>(values.size()));
}

// Uses the 9-digit form of the lists, so a float stored as an attribute also reads back exactly.
std::string float_text(float value) { return joined(&value, 1); }

// The pool to write into, after the element's children have been removed.
XmlAllocator& cleared_element(XmlNode* element, XmlAllocator* document, const char* function) {
    // A null document means the one the element already belongs to. Both checks come before the
    // removal, so a refused call leaves the element's children in place.
    if (document == nullptr) document = element->document();
    if (document == nullptr)
        throw_runtime_error(io_quantized_source, __LINE__, function, nullptr,
                            "The element belongs to no document");
    element->remove_all_nodes();
    return *document;
}

void append_text_child(XmlAllocator& document, XmlNode* element, const char* name,
                       const std::string& text) {
    // rapidxml stores the name pointer without copying, so the name must live as long as the
    // document; the callers pass string literals.
    XmlNode* child = document.allocate_node(rapidxml::node_element, name);
    // The text is copied into the pool because the caller's string is a temporary. The copy
    // includes the terminating NUL, while the node's value size leaves it out.
    child->append_node(document.allocate_node(
        rapidxml::node_data, nullptr, document.allocate_string(text.c_str(), text.size() + 1),
        0, text.size()));
    element->append_node(child);
}

}  // namespace

// ---- QuantizedMatrix ---------------------------------------------------------------------------------

void dump_quantized_matrix_bin(std::ostream& stream, const QuantizedMatrix& matrix) {
    write_value(stream, matrix.size_major);
    write_value(stream, matrix.size_minor);
    write_value(stream, matrix.align_size_major);
    write_value(stream, matrix.align_size_minor);
    // The reader takes this part as two 64-bit counts, size_major and 1, followed by the scales.
    dump_matrix_bin(stream, matrix.qvector);
    write_value(stream, static_cast<std::int64_t>(matrix.rqpmin.size()));
    write_values(stream, matrix.rqpmin.data(), static_cast<std::size_t>(matrix.rqpmin.size()));
    write_value(stream, static_cast<std::int64_t>(matrix.sumqp.size()));
    write_values(stream, matrix.sumqp.data(), static_cast<std::size_t>(matrix.sumqp.size()));
    // No count precedes the block: the loader computes its length from the two aligned sizes, so
    // the block must hold exactly align_size_major * align_size_minor bytes.
    write_values(stream, matrix.quantized_param.data(), matrix.quantized_param.size());
}

void load_quantized_matrix_bin(std::istream& stream, QuantizedMatrix& matrix) {
    matrix.clear();
    BinaryReader in(stream, "vimora::load_quantized_matrix_bin", matrix_type);
    const auto size_major = in.value<std::int32_t>();
    const auto size_minor = in.value<std::int32_t>();
    const auto align_size_major = in.value<std::int32_t>();
    const auto align_size_minor = in.value<std::int32_t>();
    // The sizes stay in locals until they pass, so a bad layout never reaches the matrix fields or
    // the reads below.
    in.check_layout(size_major, size_minor, align_size_major, align_size_minor);
    matrix.size_major = size_major;
    matrix.size_minor = size_minor;
    matrix.align_size_major = align_size_major;
    matrix.align_size_minor = align_size_minor;

    if (in.value<std::int64_t>() != size_major) in.fail("the scale count differs from size_major");
    if (in.value<std::int64_t>() != 1) in.fail("the scales are not one column");
    // With a single column, row order and column order are the same, so the scales go straight
    // into the vector without the transposing that load_matrix_bin does.
    in.values(matrix.qvector, size_major);
    in.counted(matrix.rqpmin, size_major);
    in.counted(matrix.sumqp, size_major);
    matrix.quantized_param = in.bytes(stored_block_size(align_size_major, align_size_minor));
}

void dump_quantized_matrix_xml(XmlNode* element, const QuantizedMatrix& matrix,
                               XmlAllocator* document) {
    // Comes first because it can throw and because it removes old children; otherwise the appended
    // ones would follow them as duplicates.
    XmlAllocator& pool =
        cleared_element(element, document, "vimora::dump_quantized_matrix_xml");
    store_attribute(pool, element, "size_major", std::to_string(matrix.size_major));
    store_attribute(pool, element, "size_minor", std::to_string(matrix.size_minor));
    store_attribute(pool, element, "align_size_major", std::to_string(matrix.align_size_major));
    store_attribute(pool, element, "align_size_minor", std::to_string(matrix.align_size_minor));
    append_text_child(pool, element, "qvector", joined(matrix.qvector));
    append_text_child(pool, element, "rqpmin", joined(matrix.rqpmin));
    append_text_child(pool, element, "sumqp", joined(matrix.sumqp));
    append_text_child(pool, element, "quantized_param", joined(matrix.quantized_param));
}

void load_quantized_matrix_xml(const XmlNode* element, QuantizedMatrix& matrix) {
    constexpr const char* function = "vimora::load_quantized_matrix_xml";
    matrix.clear();
    matrix.size_major = integer_attribute(element, "size_major", matrix_type);
    matrix.size_minor = integer_attribute(element, "size_minor", matrix_type);
    matrix.align_size_major = integer_attribute(element, "align_size_major", matrix_type);
    matrix.align_size_minor = integer_attribute(element, "align_size_minor", matrix_type);
    // Must precede the reads below, which cast these sizes to unsigned and allocate from them.
    // Unlike in the binary loader, the sizes are already in the matrix when this throws.
    check_layout(matrix.size_major, matrix.size_minor, matrix.align_size_major,
                 matrix.align_size_minor, function, matrix_type);
    read_fields(child_text(element, "qvector", matrix_type), matrix.qvector, matrix.size_major,
                "qvector", function, float_of);
    read_fields(child_text(element, "rqpmin", matrix_type), matrix.rqpmin, matrix.size_major,
                "rqpmin", function, integer_of);
    read_fields(child_text(element, "sumqp", matrix_type), matrix.sumqp, matrix.size_major,
                "sumqp", function, integer_of);
    // Unlike the three lists above, this text may hold fewer values than the block has bytes.
    matrix.quantized_param =
        read_byte_fields(child_text(element, "quantized_param", matrix_type),
                         stored_block_size(matrix.align_size_major, matrix.align_size_minor), function);
}

// ---- QuantizedVector ---------------------------------------------------------------------------------

void dump_quantized_vector_bin(std::ostream& stream, const QuantizedVector& vector) {
    write_value(stream, vector.size_minor);
    write_value(stream, vector.align_size_minor);
    // A vector has one scale, one rqpmin and one sumqp, so they are written as bare values with no
    // counts.
    write_value(stream, vector.qparam);
    write_value(stream, vector.rqpmin);
    write_value(stream, vector.sumqp);
    write_values(stream, vector.quantized_param.data(), vector.quantized_param.size());
}

void load_quantized_vector_bin(std::istream& stream, QuantizedVector& vector) {
    vector.clear();
    BinaryReader in(stream, "vimora::load_quantized_vector_bin", vector_type);
    const auto size_minor = in.value<std::int32_t>();
    const auto align_size_minor = in.value<std::int32_t>();
    // A vector is checked as a layout with one major row, so both major sizes are 1 and the block
    // length is align_size_minor alone.
    in.check_layout(1, size_minor, 1, align_size_minor);
    vector.size_minor = size_minor;
    vector.align_size_minor = align_size_minor;
    vector.qparam = in.value<float>();
    vector.rqpmin = in.value<std::int32_t>();
    vector.sumqp = in.value<std::int32_t>();
    vector.quantized_param = in.bytes(static_cast<std::size_t>(align_size_minor));
}

void dump_quantized_vector_xml(XmlNode* element, const QuantizedVector& vector,
                               XmlAllocator* document) {
    XmlAllocator& pool =
        cleared_element(element, document, "vimora::dump_quantized_vector_xml");
    store_attribute(pool, element, "size_minor", std::to_string(vector.size_minor));
    store_attribute(pool, element, "align_size_minor", std::to_string(vector.align_size_minor));
    store_attribute(pool, element, "qparam", float_text(vector.qparam));
    store_attribute(pool, element, "rqpmin", std::to_string(vector.rqpmin));
    store_attribute(pool, element, "sumqp", std::to_string(vector.sumqp));
    append_text_child(pool, element, "quantized_param", joined(vector.quantized_param));
}

void load_quantized_vector_xml(const XmlNode* element, QuantizedVector& vector) {
    constexpr const char* function = "vimora::load_quantized_vector_xml";
    vector.clear();
    vector.size_minor = integer_attribute(element, "size_minor", vector_type);
    vector.align_size_minor = integer_attribute(element, "align_size_minor", vector_type);
    vector.qparam = float_attribute(element, "qparam", vector_type);
    vector.rqpmin = integer_attribute(element, "rqpmin", vector_type);
    vector.sumqp = integer_attribute(element, "sumqp", vector_type);
    // The three single values above do not depend on the sizes; what has to wait for this check is
    // the block allocation below.
    check_layout(1, vector.size_minor, 1, vector.align_size_minor, function, vector_type);
    vector.quantized_param =
        read_byte_fields(child_text(element, "quantized_param", vector_type),
                         static_cast<std::size_t>(vector.align_size_minor), function);
}

}  // namespace vimora
