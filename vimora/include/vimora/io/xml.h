// XML and stream utilities, and the two storage faces (binary, XML) of every stored object.
#pragma once

#include <rapidxml.hpp>

#include <cstddef>
#include <exception>
#include <istream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vimora/error.h"
#include "vimora/io/opener.h"

namespace vimora {

using XmlNode = rapidxml::xml_node<char>;
using XmlAttribute = rapidxml::xml_attribute<char>;
using XmlDocument = rapidxml::xml_document<char>;
// The memory pool that owns a document's texts (a document is one).
using XmlAllocator = rapidxml::memory_pool<char>;

// ---- XML functions ----------------------------------------------------------------------------

// The element's data and CDATA children joined in document order.
std::string fetch_text(const XmlNode* element);
// The first attribute named exactly `name` (the first attribute at all for a null name);
// raises "\"<name>\" i mandatory in <element>" when it is missing.
std::string fetch_attribute(const XmlNode* element, const char* name);
std::string fetch_attribute(const XmlNode* element, const std::string& name);
std::string fetch_attribute_or_default(const XmlNode* element, const std::string& name,
                                       const std::string& default_text);
// The attribute (or the default) split at any of `separators`: neighbouring separators give
// empty items; a text equal to the default gives the default alone, unsplit.
std::vector<std::string> fetch_attribute_list(const XmlNode* element, const std::string& name,
                                              const std::string& separators,
                                              const std::string& default_text);
// Appends an attribute whose name and value are copied into the document's pool.
void store_attribute(XmlAllocator& document, XmlNode* element, const std::string& name,
                     const std::string& value);
// A deep copy of `source` (type, name, value, children, attributes) in the document's pool.
XmlNode* copy_node(XmlAllocator& document, const XmlNode* source);
XmlNode* make_cdata(XmlAllocator& document, const std::string& text);
// Appends an empty element named `name` (not copied: a literal or pooled text) to `parent`.
XmlNode* append_element(XmlNode* parent, const char* name, XmlAllocator& document);

// ---- Stream functions -------------------------------------------------------------------------

// The largest text read_stream accepts by default.
inline constexpr std::size_t read_stream_limit = std::size_t{1} << 30;

// The whole remaining content; empty when the stream is failed or at its end. Text with a NUL
// byte raises "Failed to parse xml"; text beyond `limit` bytes raises as well.
std::string read_stream(std::istream& stream, std::size_t limit = read_stream_limit);
// Reads the next 8 bytes and tells whether they equal `magic`; false when fewer remain.
bool check_magic(std::istream& stream, const char* magic);
// The trimmed type before the first ";"; the key=value parameters after it go into `params`.
std::string parse_content_type(const std::string& content_type,
                               std::map<std::string, std::string>& params);
// Whether a content type selects the XML form (its type is exactly "text/xml").
bool is_xml_content_type(const std::string& content_type);

// ---- Storage faces ----------------------------------------------------------------------------

class BinaryStreamable {
public:
    virtual void load_binary(const std::string& resource) {
        auto stream = ref_input_open(resource);
        load_binary_stream(*stream);
    }
    virtual void load_binary_stream(std::istream& stream) = 0;
    virtual void dump_binary(const std::string& resource) const {
        auto stream = ref_output_open(resource);
        dump_binary_stream(*stream);
    }
    virtual void dump_binary_stream(std::ostream& stream) const = 0;

protected:
    BinaryStreamable() = default;
    BinaryStreamable(const BinaryStreamable&) = default;
    BinaryStreamable& operator=(const BinaryStreamable&) = default;
    ~BinaryStreamable() = default;
};

class XmlStorable {
public:
    virtual void load_xml(const std::string& resource) {
        auto stream = ref_input_open(resource);
        load_xml_stream(*stream);
    }
    virtual void load_xml_stream(std::istream& stream) = 0;
    virtual void dump_xml(const std::string& resource, const std::string& root_tag) const {
        auto stream = ref_output_open(resource);
        dump_xml_stream(*stream, root_tag);
    }
    virtual void dump_xml_stream(std::ostream& stream, const std::string& root_tag) const = 0;

protected:
    XmlStorable() = default;
    XmlStorable(const XmlStorable&) = default;
    XmlStorable& operator=(const XmlStorable&) = default;
    ~XmlStorable() = default;
};

// Per-type binary and XML forms. Each stored type T specialises them with
//   static void load(T& object, std::istream& stream);
//   static void dump(std::ostream& stream, const T& object);
// and
//   static void load(T& object, const XmlNode* root);      // root is null for an empty text
//   static void dump(XmlNode* root, const T& object, XmlAllocator& document);
template <class T>
struct BinaryStreamTraits;
template <class T>
struct XmlStoreTraits;

template <class T>
class BinaryStreamableImpl : public BinaryStreamable {
public:
    void load_binary_stream(std::istream& stream) override {
        BinaryStreamTraits<T>::load(dynamic_cast<T&>(*this), stream);
    }
    void dump_binary_stream(std::ostream& stream) const override {
        BinaryStreamTraits<T>::dump(stream, dynamic_cast<const T&>(*this));
    }

protected:
    ~BinaryStreamableImpl() = default;
};

namespace detail {

// The qualified name of T as the compiler spells it ("vimora::impl_host::NNParameter").
template <class T>
std::string_view type_name() {
    std::string_view text = __PRETTY_FUNCTION__;
    const auto start = text.find("T = ") + 4;
    const auto end = text.find_first_of(";]", start);
    return text.substr(start, end - start);
}

// The function text of XmlStorableImpl<T>::load_xml_stream's parse error, built once per T.
template <class T>
const char* load_xml_stream_function() {
    static const std::string name =
        "vimora::XmlStorableImpl<class " + std::string(type_name<T>()) + ">::load_xml_stream";
    return name.c_str();
}

// Parses `text` (copied into the document's pool) with the default flags; raises "Failed to
// parse xml" with the given function text.
void parse_xml(XmlDocument& document, const std::string& text, const char* function);
// Appends the XML 1.0 declaration and the root element named `root_tag`; returns the root.
XmlNode* begin_xml_document(XmlDocument& document, const std::string& root_tag);
// Prints with the default flags (tab indentation, a line break after each node).
void print_xml(std::ostream& stream, const XmlDocument& document);

}  // namespace detail

template <class T>
class XmlStorableImpl : public XmlStorable {
public:
    void load_xml_stream(std::istream& stream) override {
        XmlDocument document;
        detail::parse_xml(document, read_stream(stream), detail::load_xml_stream_function<T>());
        XmlStoreTraits<T>::load(dynamic_cast<T&>(*this), document.first_node());
    }
    void dump_xml_stream(std::ostream& stream, const std::string& root_tag) const override {
        XmlDocument document;
        XmlNode* root = detail::begin_xml_document(document, root_tag);
        XmlStoreTraits<T>::dump(root, dynamic_cast<const T&>(*this), document);
        detail::print_xml(stream, document);
    }

protected:
    ~XmlStorableImpl() = default;
};

// load_storage / dump_storage of a class with both forms: "text/xml" selects the XML form, any
// other content type the binary form.
void load_storage(BinaryStreamable& binary, XmlStorable& xml, const std::string& resource,
                  const std::string& content_type);
void dump_storage(const BinaryStreamable& binary, const XmlStorable& xml,
                  const std::string& resource, const std::string& content_type,
                  const std::string& root_tag);

}  // namespace vimora
