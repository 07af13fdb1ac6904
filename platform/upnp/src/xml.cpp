/*
 * Reads XML into a RapidXml tree under fixed limits, finds nodes by local name and writes a tree
 * back as text. Document::parse checks size, NUL characters and nesting on the raw text before
 * RapidXml parses a private copy in place. Names and values in the tree are pointers into that
 * copy or into the document's pool, so nodes and views from the lookups end with the Document or
 * its next parse. Lookups such as child, text and attribute accept a null node, which lets calls
 * be chained through absent elements.
 */
#include "xml.h"

#include <cstring>

namespace soundry::upnp::xml {
namespace {

// Without data nodes an element's text sits only in its value, so print_to can take the presence
// of child nodes to mean child elements. Without the closing tag check RapidXml would accept
// <a></b>.
constexpr int kFlags = rapidxml::parse_no_data_nodes | rapidxml::parse_trim_whitespace |
                       rapidxml::parse_validate_closing_tags;

// Checks the nesting of elements before RapidXml, which descends recursively, sees the text.
// Comments, CDATA sections and processing instructions are skipped as units and quoted
// attribute values inside tags are stepped over, so no '<' or '/>' inside them counts.
bool nesting_ok(std::string_view t, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    std::size_t depth = 0;
    std::size_t i = 0;
    auto skip_to = [&](std::string_view end) {
        const std::size_t at = t.find(end, i);
        if (at == std::string_view::npos) return false;
        i = at + end.size();
        return true;
    };
    while ((i = t.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = t.substr(i);
        // Comments and CDATA also begin with "<!", so they must be tested before the branch that
        // refuses document types.
        if (rest.starts_with("<!--")) {
            if (!skip_to("-->")) return fail("an unterminated comment");
        } else if (rest.starts_with("<![CDATA[")) {
            if (!skip_to("]]>")) return fail("an unterminated CDATA section");
        } else if (rest.starts_with("<?")) {
            if (!skip_to("?>")) return fail("an unterminated processing instruction");
        } else if (rest.starts_with("<!")) {
            return fail("a document type declaration");
        } else if (rest.starts_with("</")) {
            // Tested before the decrement because depth is unsigned and would wrap at zero.
            if (depth == 0) return fail("an unbalanced closing tag");
            --depth;
            if (!skip_to(">")) return fail("an unterminated tag");
        } else {
            // A start tag: to its '>', over quoted values.
            char quote = 0;
            std::size_t j = i + 1;
            for (; j < t.size(); ++j) {
                const char c = t[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= t.size()) return fail("an unterminated tag");
            // A tag ending in "/>" opens no level. With kMaxDepth at 32, the 33rd element left
            // open is refused. Since j starts at i + 1, t[j - 1] is at worst the '<' itself.
            if (t[j - 1] != '/' && ++depth > kMaxDepth) return fail("elements nested too deeply");
            i = j + 1;
        }
    }
    // Neither tag names nor elements still open are checked here: <a><b></a> passes with depth 1
    // and is left for RapidXml to refuse.
    return true;
}

// Appends one element to `out`, calling itself once per child element. An element is written with
// either its child elements or its text, and with neither it becomes a single self-closed tag, so
// <y></y> comes back as <y/>.
void print_to(const Node* node, std::string& out) {
    out += '<';
    out.append(node->name(), node->name_size());
    for (auto* a = node->first_attribute(); a; a = a->next_attribute()) {
        out += ' ';
        out.append(a->name(), a->name_size());
        out += "=\"";
        // The parser has decoded the value ("1&amp;2" is held as 1&2), so it must be escaped
        // again.
        out += escape(std::string_view(a->value(), a->value_size()));
        out += '"';
    }
    const bool has_children = node->first_node() != nullptr;
    if (!has_children && node->value_size() == 0) {
        out += "/>";
        return;
    }
    out += '>';
    if (has_children) {
        for (auto* c = node->first_node(); c; c = c->next_sibling())
            if (c->type() == rapidxml::node_element) print_to(c, out);
    } else {
        out += escape(std::string_view(node->value(), node->value_size()));
    }
    out += "</";
    out.append(node->name(), node->name_size());
    out += '>';
}

}  // namespace

bool Document::parse(std::string_view text, std::size_t limit, std::string* error) {
    // The old tree points into buffer_, which is overwritten below, so it goes first. It also
    // means that root() is null after a failed parse.
    doc_.reset();
    if (text.size() > limit) {
        if (error) *error = "the document is too large";
        return false;
    }
    // RapidXml reads up to the first NUL, so an embedded one would silently cut the text short.
    if (text.find('\0') != std::string_view::npos) {
        if (error) *error = "the document holds a NUL character";
        return false;
    }
    if (!nesting_ok(text, error)) return false;
    buffer_.assign(text.begin(), text.end());
    buffer_.push_back('\0');
    auto doc = std::make_unique<rapidxml::xml_document<char>>();
    try {
        doc->parse<kFlags>(buffer_.data());
    } catch (const rapidxml::parse_error& e) {
        if (error) *error = std::string("not well-formed XML: ") + e.what();
        return false;
    }
    // Empty text parses without an exception but yields no node. With these flags a leading
    // declaration or comment makes no node either, so the first node is the root element.
    if (!doc->first_node() || doc->first_node()->type() != rapidxml::node_element) {
        if (error) *error = "no root element";
        return false;
    }
    doc_ = std::move(doc);
    return true;
}

// Needs a successful parse() before it, since it allocates from doc_. The copy has no terminating
// NUL, so its length must travel with it, as in set_text.
const char* Document::keep(std::string_view text) {
    return doc_->allocate_string(text.data(), text.size());
}

std::string_view local_name(const Node* node) {
    const std::string_view name(node->name(), node->name_size());
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view prefix(const Node* node) {
    const std::string_view name(node->name(), node->name_size());
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

Node* child(const Node* node, std::string_view local) {
    if (!node) return nullptr;
    for (auto* c = node->first_node(); c; c = c->next_sibling())
        if (c->type() == rapidxml::node_element && local_name(c) == local) return c;
    return nullptr;
}

std::vector<Node*> children(const Node* node) {
    std::vector<Node*> out;
    if (!node) return out;
    for (auto* c = node->first_node(); c; c = c->next_sibling())
        if (c->type() == rapidxml::node_element) out.push_back(c);
    return out;
}

std::string_view text(const Node* node) {
    if (!node) return {};
    return std::string_view(node->value(), node->value_size());
}

std::string_view child_text(const Node* node, std::string_view local) { return text(child(node, local)); }

// The result is NUL-terminated, because kFlags leaves RapidXml's string termination on.
const char* attribute(const Node* node, std::string_view name) {
    if (!node) return nullptr;
    for (auto* a = node->first_attribute(); a; a = a->next_attribute())
        if (std::string_view(a->name(), a->name_size()) == name) return a->value();
    return nullptr;
}

// The nearest declaration wins, starting at the element itself: prefix "s" looks for xmlns:s, an
// empty prefix for xmlns. The walk ends at the document node, which is not an element.
std::string_view namespace_of(const Node* node, std::string_view ns_prefix) {
    const std::string attr = ns_prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(ns_prefix);
    for (const Node* n = node; n && n->type() == rapidxml::node_element; n = n->parent())
        for (auto* a = n->first_attribute(); a; a = a->next_attribute())
            if (std::string_view(a->name(), a->name_size()) == attr) return {a->value(), a->value_size()};
    return {};
}

void set_text(Document& doc, Node* node, std::string_view value) {
    // Children left in place would make print_to write them instead of the new value.
    node->remove_all_nodes();
    // RapidXml's allocate_string takes size 0 as a request to measure a NUL-terminated string,
    // which a view need not be, so empty text bypasses keep().
    if (value.empty()) node->value("", 0);
    else node->value(doc.keep(value), value.size());
}

std::string print(const Node* node) {
    std::string out;
    print_to(node, out);
    return out;
}

// Expects raw text: input that is already escaped is escaped again, "&lt;" becoming "&amp;lt;".
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace soundry::upnp::xml
