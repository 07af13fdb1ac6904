/*
 * Wraps the rapidxml tree for the rest of the library: it reads a stream into a bounded string,
 * parses it into a document, fetches text and attributes from elements, and builds, copies and
 * prints trees. rapidxml nodes hold bare pointers to their strings, so most functions that add
 * content first copy it into the document's own memory pool, where it lives as long as the nodes
 * do. Input passes read_stream and then the depth check in parse_xml before the recursive parser
 * sees it. The storage functions at the end pick XML or binary by content type.
 */
#include "vimora/io/xml.h"

#include <rapidxml_print.hpp>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cstring>

namespace vimora {
namespace {

constexpr const char* xml_source = "vimora/src/lib/io/xml";
constexpr const char* xml_header = "vimora/include/vimora/io/xml";

// Deeper nesting than this is refused before parsing: the parser recurses once per level.
constexpr std::size_t max_xml_depth = 1024;

// Cuts the value at its first NUL, so the result is the same as reading it as a C string, but
// without running past size.
std::string value_text(const char* value, std::size_t size) {
    const std::string_view text(value, size);
    return std::string(text.substr(0, text.find('\0')));
}

// The copy belongs to the document and goes away when the document is cleared. A null source makes
// the pool hand out raw space; the extra byte is for the terminator, which the sizes passed to
// rapidxml don't count.
char* pool_copy(XmlAllocator& document, std::string_view text) {
    char* copy = document.allocate_string(nullptr, text.size() + 1);
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// The element nesting depth of a text, counted the way the parser opens and closes elements;
// stops counting once `limit` is passed.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    // For "<a><b>x</b><c/></a>", depth goes 1, 2, 1, 0 and deepest ends at 2; the self-closing c
    // adds nothing.
    std::size_t depth = 0, deepest = 0;
    std::size_t i = 0;
    auto skip_past = [&](std::string_view end) {
        const auto at = text.find(end, i);
        // An unclosed construct moves i to the end of the text, which ends the scan.
        i = at == std::string_view::npos ? text.size() : at + end.size();
    };
    while (i < text.size() && deepest <= limit) {
        const auto open = text.find('<', i);
        if (open == std::string_view::npos) break;
        i = open + 1;
        const std::string_view rest = text.substr(open);
        // Comments and CDATA have to be tested before the plain "<!" case, which would stop at the
        // first '>' inside them and then count their content as tags.
        if (rest.starts_with("<!--")) {
            skip_past("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skip_past("]]>");
        } else if (rest.starts_with("<?")) {
            skip_past("?>");
        } else if (rest.starts_with("</")) {
            // A stray closing tag must not take the unsigned depth below zero, where it would wrap
            // to a huge value.
            if (depth > 0) --depth;
            skip_past(">");
        } else if (rest.starts_with("<!")) {
            skip_past(">");
        } else {
            // An element's start tag: find its end outside quoted attribute values.
            char quote = 0;
            while (i < text.size()) {
                const char c = text[i++];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    // i already stands past the '>', so i - 2 is the character before it; a '/'
                    // there marks an element that closes itself and opens no level.
                    if (text[i - 2] != '/') deepest = std::max(deepest, ++depth);
                    break;
                }
            }
        }
    }
    return deepest;
}

}  // namespace

// Joins the data and CDATA children in document order. Text inside nested elements is not
// included.
std::string fetch_text(const XmlNode* element) {
    std::string text;
    for (const XmlNode* child = element->first_node(); child != nullptr;
         child = child->next_sibling()) {
        if (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata)
            text.append(child->value(), child->value_size());
    }
    return text;
}

// A null name selects the element's first attribute, whatever it is called. Names are compared
// with case.
std::string fetch_attribute(const XmlNode* element, const char* name) {
    const XmlAttribute* attribute =
        name != nullptr ? element->first_attribute(name, std::strlen(name), true)
                        : element->first_attribute();
    if (attribute == nullptr) {
        const std::string element_name(element->name(), element->name_size());
        throw_runtime_error(xml_source, 26, "vimora::fetch_attribute", nullptr,
                            "\"%s\" i mandatory in %s", name != nullptr ? name : "",
                            element_name.c_str());
    }
    return value_text(attribute->value(), attribute->value_size());
}

std::string fetch_attribute(const XmlNode* element, const std::string& name) {
    return fetch_attribute(element, name.c_str());
}

std::string fetch_attribute_or_default(const XmlNode* element, const std::string& name,
                                       const std::string& default_text) {
    const XmlAttribute* attribute = element->first_attribute(name.c_str(), name.size(), true);
    if (attribute == nullptr) return default_text;
    return value_text(attribute->value(), attribute->value_size());
}

std::vector<std::string> fetch_attribute_list(const XmlNode* element, const std::string& name,
                                              const std::string& separators,
                                              const std::string& default_text) {
    const std::string text = fetch_attribute_or_default(element, name, default_text);
    // Text equal to the default comes back as one unsplit item, even when the attribute is
    // present: with default "a,b" and separator ",", the result is the single item "a,b".
    if (text == default_text) return {default_text};
    std::vector<std::string> items;
    // Without compression, neighbouring separators give empty items: "a,,b" becomes "a", "" and
    // "b".
    boost::algorithm::split(items, text, boost::algorithm::is_any_of(separators),
                            boost::algorithm::token_compress_off);
    return items;
}

// Appends without looking for an attribute of the same name, so a second call with that name adds
// a second attribute.
void store_attribute(XmlAllocator& document, XmlNode* element, const std::string& name,
                     const std::string& value) {
    element->append_attribute(document.allocate_attribute(
        pool_copy(document, name), pool_copy(document, value), name.size(), value.size()));
}

// The name is stored as a bare pointer, not copied: it must outlive the document, as a string
// literal does.
XmlNode* append_element(XmlNode* parent, const char* name, XmlAllocator& document) {
    XmlNode* node = document.allocate_node(rapidxml::node_element, name);
    parent->append_node(node);
    return node;
}

// Copies a subtree recursively, with its strings, so that the result doesn't depend on the
// source's document. The copy has no parent yet; the caller attaches it.
XmlNode* copy_node(XmlAllocator& document, const XmlNode* source) {
    XmlNode* copy = document.allocate_node(source->type());
    copy->name(pool_copy(document, {source->name(), source->name_size()}), source->name_size());
    copy->value(pool_copy(document, {source->value(), source->value_size()}),
                source->value_size());
    for (const XmlNode* child = source->first_node(); child != nullptr;
         child = child->next_sibling())
        copy->append_node(copy_node(document, child));
    for (const XmlAttribute* attribute = source->first_attribute(); attribute != nullptr;
         attribute = attribute->next_attribute()) {
        copy->append_attribute(document.allocate_attribute(
            pool_copy(document, {attribute->name(), attribute->name_size()}),
            pool_copy(document, {attribute->value(), attribute->value_size()}),
            attribute->name_size(), attribute->value_size()));
    }
    return copy;
}

// The node is returned unattached; the caller appends it.
XmlNode* make_cdata(XmlAllocator& document, const std::string& text) {
    return document.allocate_node(rapidxml::node_cdata, nullptr, pool_copy(document, text), 0,
                                  text.size());
}

std::string read_stream(std::istream& stream, std::size_t limit) {
    std::string text;
    std::streambuf* buffer = stream.rdbuf();
    // A stream that has already failed or ended gives empty text, not an error.
    if (stream.fail() || stream.eof() || buffer == nullptr) return text;
    char chunk[4095];
    for (;;) {
        const std::streamsize got = buffer->sgetn(chunk, sizeof chunk);
        if (got <= 0) break;
        const auto size = static_cast<std::size_t>(got);
        // The parser takes a NUL as the end of its input, so one in the middle would silently drop
        // the rest.
        if (std::memchr(chunk, '\0', size) != nullptr)
            throw_runtime_error(xml_source, __LINE__, "vimora::read_stream", nullptr,
                                "Failed to parse xml");
        // text.size() never exceeds limit here, so the subtraction can't wrap, while adding the
        // sizes could. With limit 5000, a first chunk of 4095 leaves 905, and a second chunk of
        // 906 is refused.
        if (size > limit - text.size())
            throw_runtime_error(xml_source, __LINE__, "vimora::read_stream", nullptr,
                                "Input stream exceeds %zu bytes", limit);
        text.append(chunk, size);
    }
    // Reading from the buffer directly leaves the stream's state untouched, so the end is recorded
    // by hand.
    stream.setstate(std::ios::eofbit);
    return text;
}

// Compares the next 8 bytes and consumes them either way. magic must point to at least 8 bytes; a
// shorter stream gives false.
bool check_magic(std::istream& stream, const char* magic) {
    char bytes[8];
    stream.read(bytes, sizeof bytes);
    if (stream.gcount() != static_cast<std::streamsize>(sizeof bytes)) return false;
    return std::memcmp(bytes, magic, sizeof bytes) == 0;
}

// "text/xml; charset=utf-8" returns "text/xml" and sets params["charset"] to "utf-8". Entries
// already in params stay unless a key repeats, in which case the last value wins.
std::string parse_content_type(const std::string& content_type,
                               std::map<std::string, std::string>& params) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, content_type, boost::algorithm::is_any_of(";"),
                            boost::algorithm::token_compress_off);
    for (std::size_t k = 1; k < parts.size(); ++k) {
        // Splits at the first '=', so a value may contain more of them. Without one, the whole
        // part becomes a key with an empty value.
        const auto equals = parts[k].find('=');
        std::string key = parts[k].substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : parts[k].substr(equals + 1);
        boost::algorithm::trim(key);
        boost::algorithm::trim(value);
        params[key] = value;
    }
    // split yields at least one part even for empty input, so front() exists.
    return boost::algorithm::trim_copy(parts.front());
}

bool is_xml_content_type(const std::string& content_type) {
    std::map<std::string, std::string> params;
    return parse_content_type(content_type, params) == "text/xml";
}

namespace detail {

void parse_xml(XmlDocument& document, const std::string& text, const char* function) {
    bool parsed = false;
    try {
        if (nesting_depth(text, max_xml_depth) <= max_xml_depth) {
            // rapidxml parses in place, writing into the text and keeping pointers to it. The copy
            // therefore lives in the document's pool, not in the caller's const string.
            document.parse<rapidxml::parse_default>(document.allocate_string(text.c_str()));
            parsed = true;
        }
    } catch (const std::exception&) {
    }
    if (!parsed) {
        // Drops whatever part of the tree was built before the failure, so the caller isn't left
        // with half a document.
        document.clear();
        throw_runtime_error(xml_header, 178, function, nullptr, "Failed to parse xml");
    }
}

// The declaration is appended before the root because nodes are printed in order. Its literals
// need no copy, but root_tag may be gone before the document is printed.
XmlNode* begin_xml_document(XmlDocument& document, const std::string& root_tag) {
    XmlNode* declaration = document.allocate_node(rapidxml::node_declaration);
    declaration->append_attribute(document.allocate_attribute("version", "1.0"));
    document.append_node(declaration);
    XmlNode* root =
        document.allocate_node(rapidxml::node_element, pool_copy(document, root_tag), nullptr,
                               root_tag.size(), 0);
    document.append_node(root);
    return root;
}

void print_xml(std::ostream& stream, const XmlDocument& document) {
    rapidxml::print(std::ostreambuf_iterator<char>(stream), document, 0);
}

}  // namespace detail

void load_storage(BinaryStreamable& binary, XmlStorable& xml, const std::string& resource,
                  const std::string& content_type) {
    // Anything but "text/xml", parameters aside, goes to the binary side; the comparison is
    // case-sensitive.
    if (is_xml_content_type(content_type))
        xml.load_xml(resource);
    else
        binary.load_binary(resource);
}

void dump_storage(const BinaryStreamable& binary, const XmlStorable& xml,
                  const std::string& resource, const std::string& content_type,
                  const std::string& root_tag) {
    if (is_xml_content_type(content_type))
        xml.dump_xml(resource, root_tag);
    else
        binary.dump_binary(resource);
}

}  // namespace vimora
