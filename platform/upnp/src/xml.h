// Bounded XML reading and writing over RapidXml: documents from the network and from resource
// files are parsed only after their size and nesting are checked, and printed back by our own
// writer (elements, attributes and text; comments and declarations are not kept).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <rapidxml/rapidxml.hpp>

namespace soundry::upnp::xml {

using Node = rapidxml::xml_node<char>;

inline constexpr std::size_t kMaxDepth = 32;

// A parsed document that owns its text. parse() answers false (with `error`) for a text over
// `limit` bytes, nested deeper than kMaxDepth, with a document type declaration, or not
// well-formed.
class Document {
public:
    bool parse(std::string_view text, std::size_t limit, std::string* error = nullptr);
    Node* root() const { return doc_ ? doc_->first_node() : nullptr; }
    // Text that lives as long as the document (for changed values).
    const char* keep(std::string_view text);
    // A new element (not yet in the tree) named `name`, which must outlive the document.
    Node* new_element(const char* name) { return doc_->allocate_node(rapidxml::node_element, name); }

private:
    std::vector<char> buffer_;
    std::unique_ptr<rapidxml::xml_document<char>> doc_;
};

// An element's or attribute's name without its namespace prefix.
std::string_view local_name(const Node* node);
// The namespace prefix of an element ("s" for "s:Envelope"), empty when it has none.
std::string_view prefix(const Node* node);
// The element's first child element of that local name (any prefix), or null.
Node* child(const Node* node, std::string_view local);
// The child elements of `node`.
std::vector<Node*> children(const Node* node);
// The element's text (entities decoded); empty when it has none.
std::string_view text(const Node* node);
// The text of the named child, or empty.
std::string_view child_text(const Node* node, std::string_view local);
// The value of the attribute `name` (exact name), or null when absent.
const char* attribute(const Node* node, std::string_view name);
// The namespace URI that `prefix` is bound to at `node` (looking up the ancestors), or empty.
std::string_view namespace_of(const Node* node, std::string_view prefix);

// Sets an element's text, dropping its children.
void set_text(Document& doc, Node* node, std::string_view value);

// The element and everything below it as text.
std::string print(const Node* node);

// Text with &, <, >, " and ' escaped for element text and attribute values.
std::string escape(std::string_view text);

}  // namespace soundry::upnp::xml
