// The pieces every layer unit builds its loaders, writers and checks from: exact type labels,
// fixed-width fields, texts, weight records in float and half precision, scalar XML children,
// the shared message texts, the registrations, the 32-bit number readers and the softmax.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <istream>
#include <memory>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/framescore/nnlayer/layer_factory.h"
#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/framescore/nnlayer/weight_store.h"
#include "vimora/io/xml.h"

namespace vimora::impl_host::kit {

// Where an error is raised: the source file and function a Part's message names, and the line
// of the caller.
struct Where {
    Where(const char* file, const char* function,
          std::source_location location = std::source_location::current())
        : file(file), function(function), line(location.line()) {}
    const char* file;
    const char* function;
    std::uint32_t line;
};

// ---- Binary records ----------------------------------------------------------------------------

// Reads exactly label.size() bytes; a short read or other bytes raise InvalidFormat(expected).
void read_label(std::istream& stream, std::string_view label, const std::string& expected,
                const Where& where);
// Reads label.size() bytes and tells whether they were all there and equal the label, for
// records that read their fields before they compare the label.
bool label_matches(std::istream& stream, std::string_view label);
void write_label(std::ostream& stream, std::string_view label);

// Raises "Failed to read <what>" (a stream that ended inside a field).
[[noreturn]] void short_read(const char* what, const Where& where);

// One little-endian fixed-width field; a short read raises short_read(what).
template <class T>
T read_field(std::istream& stream, const char* what, const Where& where) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    stream.read(reinterpret_cast<char*>(&value), sizeof value);
    if (stream.gcount() != static_cast<std::streamsize>(sizeof value)) short_read(what, where);
    return value;
}
template <class T>
void write_field(std::ostream& stream, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    stream.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// One field of a record labelled `expected`: a stream that ends inside it raises
// InvalidFormat(expected) (for records whose every damage reports as their label).
template <class T>
T read_labelled_field(std::istream& stream, const std::string& expected, const Where& where) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    stream.read(reinterpret_cast<char*>(&value), sizeof value);
    if (stream.gcount() != static_cast<std::streamsize>(sizeof value))
        throw InvalidFormat(where.file, where.line, where.function, expected);
    return value;
}

// The longest text read_text accepts.
inline constexpr std::uint64_t text_limit = std::uint64_t{64} << 10;

// A text stored as an unsigned 64-bit length and its bytes, cut at its first NUL byte. A length
// above text_limit or above what a seekable stream still holds is refused before anything is
// allocated; that, and a stream that ends early, raise InvalidFormat(expected).
std::string read_text(std::istream& stream, const std::string& expected, const Where& where);
// Writes the byte length as an unsigned 64-bit value, then the bytes.
void write_text(std::ostream& stream, std::string_view text);

// The element width of a weight record: 32-bit floats or 16-bit halves.
enum class Width { single, half };

// A matrix record of the given width as a float matrix stored row by row (the reader's errors
// pass through).
RowMajorMatrixXf read_matrix_record(std::istream& stream, Width width);
// A record made into a vector: a record of exactly one row gives that row, any other its first
// column.
Eigen::VectorXf read_vector_record(std::istream& stream, Width width);
// A bias record made into a vector: a record of exactly one column gives that column, any other
// its first row.
Eigen::VectorXf column_or_first_row(const Eigen::Ref<const RowMajorMatrixXf>& record);
// Writes a matrix record (a vector as N x 1); half width truncates toward zero.
void write_matrix_record(std::ostream& stream, const Eigen::Ref<const RowMajorMatrixXf>& matrix,
                         Width width);
void write_vector_record(std::ostream& stream, const Eigen::Ref<const Eigen::VectorXf>& vector,
                         Width width);

// ---- Shared texts ------------------------------------------------------------------------------

// The only input: "Layer %s does not accept multiple input streams" for several, "No data is
// being provided to layer %s" for none (or a null one), with the layer's type text.
const Minibatch& single_input(const MinibatchList& inputs, const std::string& type,
                              const Where& where);
// The same, reading the layer's type text only for the message (a forward that is given its
// one input allocates nothing here).
const Minibatch& single_input(const MinibatchList& inputs, const NNLayer& layer, const Where& where);
// One input or more, every one present: else "No data is being provided to layer %s" with the
// layer's type text.
void require_inputs(const MinibatchList& inputs, const std::string& type, const Where& where);
// The element's "type" attribute must be `type`, else "<method> has been called for a wrong
// layer type - indicating an implementation error" (method as "LSTMLayer::load_xml()").
void check_xml_type(const XmlNode* element, const char* type, const char* method,
                    const Where& where);
// The first child element of that exact name, else "\"<name>\" not found in a layer of type
// \"<type>\" ".
const XmlNode* required_child(const XmlNode* element, const char* name, const char* type,
                              const Where& where);
// "Dimension mismatch in layer %s" with the layer's type text.
[[noreturn]] void dimension_mismatch(const std::string& type, const Where& where);
// "Layer %s holds no parameters": an operation that needs what a load gives, on a layer that was
// never loaded.
[[noreturn]] void not_loaded(const std::string& type, const Where& where);
// "Bias size does not match. (%d , %d)": the layer's length first, then the one given.
[[noreturn]] void bias_size_mismatch(std::int64_t layer, std::int64_t given, const Where& where);
// Appends to `parent` a "layer" element with the attributes "type" and "id" and returns it.
XmlNode* append_layer_element(XmlNode* parent, XmlAllocator& document, const std::string& type,
                              const std::string& name);
// The same with further attributes, in the order given, between "type" and "id".
XmlNode* append_layer_element(
    XmlNode* parent, XmlAllocator& document, const std::string& type, const std::string& name,
    std::initializer_list<std::pair<const char*, std::string>> attributes);
// Appends an empty child element named `name` (the name is static text).
XmlNode* append_child(XmlNode* parent, XmlAllocator& document, const char* name);

// ---- Scalar XML children -------------------------------------------------------------------------

// The text of the first child element of that exact name converted by boost::lexical_cast to T
// (its bad_lexical_cast passes through), or `fallback` when there is no such child. Defined for
// float and the 32- and 64-bit integers.
template <class T>
T read_scalar_child(const XmlNode* element, const char* name, T fallback);
// Appends a child element of that name holding the value as text: floats as "%.9g" (which reads
// back to the identical float; "nan" and "inf" with a minus sign when the sign bit is set),
// integers in decimal. The text is copied into the document.
template <class T>
XmlNode* append_scalar_child(XmlNode* parent, XmlAllocator& document, const char* name, T value);
// float_text, the "%.9g" text of a float as append_scalar_child writes it, is in
// layer_factory.h.

// ---- Registrations -----------------------------------------------------------------------------

// loading_factory (a layer class's registry factory) is in layer_factory.h.

// Binds `plain_key` to load-then-compress (the plain layer is loaded, a Compressed made from it,
// the plain one deleted) and `compressed_key` to the compressed class's own loaders.
template <class Plain, class Compressed>
void regist_compressed(const std::string& plain_key, const std::string& compressed_key) {
    Builder<NNLayerBuilder>::regist(
        plain_key, [](const std::string& name, const XmlNode* element, std::istream& stream) {
            std::unique_ptr<NNLayer> plain = loading_factory<Plain>()(name, element, stream);
            auto compressed = std::make_unique<Compressed>(static_cast<const Plain&>(*plain));
            plain.reset();
            return std::unique_ptr<NNLayer>(std::move(compressed));
        });
    Builder<NNLayerBuilder>::regist(compressed_key, loading_factory<Compressed>());
}

// Binds `float_key` in the quantized registry to the class's float loaders (which quantize) and
// `quantized_key` to its load_xml2 and load_binary2.
template <class Quantized>
void regist_quantized(const std::string& float_key, const std::string& quantized_key) {
    Builder<QuantizedNNLayerBuilder>::regist(float_key, loading_factory<Quantized>());
    Builder<QuantizedNNLayerBuilder>::regist(
        quantized_key,
        loading_factory<Quantized>([](Quantized& layer, const XmlNode* e) { layer.load_xml2(e); },
                                   [](Quantized& layer, std::istream& s) { layer.load_binary2(s); }));
}

// ---- Number readers ------------------------------------------------------------------------------

// strtol and strtoul with a 32-bit result, as on a platform whose long is 32 bits: a value out
// of range saturates and sets errno to ERANGE; strtoul32 negates a value with a minus sign.
std::int32_t strtol32(const char* text, char** end, int base);
std::uint32_t strtoul32(const char* text, char** end, int base);
// The leading number of the text; no number raises std::invalid_argument "invalid stoi
// argument" ("invalid stoul argument"), a value out of range std::out_of_range "stoi argument
// out of range" ("stoul argument out of range").
std::int32_t stoi32(const std::string& text, std::size_t* used = nullptr, int base = 10);
std::uint32_t stoul32(const std::string& text, std::size_t* used = nullptr, int base = 10);

// ---- Softmax -----------------------------------------------------------------------------------

// exp(v - max v) normalised to sum 1, in place.
void softmax(Eigen::Ref<Eigen::VectorXf> values);
// The same over rows [start, start + count) of every column.
void softmax_segments(Eigen::Ref<Eigen::MatrixXf> values, Eigen::Index start, Eigen::Index count);

}  // namespace vimora::impl_host::kit
