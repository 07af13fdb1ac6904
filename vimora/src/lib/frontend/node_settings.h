// Reading node settings: expanded texts, counts, and the wrapping of their parse errors.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>

#include "vimora/frontend/flow_node.h"
#include "vimora/io/xml.h"

namespace vimora {
class ScriptEnv;
}

namespace vimora::frontend_detail {

// The first child element named exactly `name`, or null.
const XmlNode* child_element(const XmlNode* element, const char* name);

// Decimal digits with an optional leading "+": the count. Anything else (a "-" included, an
// empty text, blanks, a value above 2^64 - 1) raises std::invalid_argument.
std::uint64_t parse_count(const std::string& text);

// The expanded text read as a count; a parse error raises "<setting> tag is not well formed"
// with the parse error as its cause. Expansion errors pass unchanged.
std::uint64_t read_count(ScriptEnv& env, const std::string& text, const char* setting,
                         const char* file, const char* function,
                         std::source_location at = std::source_location::current());

// Appends to `parent` a "node" element with the attributes "type" and "id" and returns it.
XmlNode* append_node_element(XmlNode* parent, XmlAllocator& document, const char* type,
                             const std::string& id);

// The checks of a start record for a node that takes float vectors of `expected` values:
// TypeMismatchError for another data kind, DimensionMismatchError (`expected_name` vs "input")
// for another dimension.
void check_float_start(const PackInfo& record, std::int64_t expected, const char* expected_name,
                       const char* file, const char* function,
                       std::source_location at = std::source_location::current());

// Raises "<what> is illegal".
[[noreturn]] void illegal(const char* what, const char* file, const char* function,
                          std::source_location at = std::source_location::current());

}  // namespace vimora::frontend_detail
