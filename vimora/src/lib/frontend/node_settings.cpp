/*
 * Helpers that node classes share for reading settings and checking start records. Those that
 * raise errors take the caller's file and function names, and the source location defaults to the
 * place of the call, so a message points at the node and not at this code.
 */
#include "node_settings.h"

#include <limits>
#include <stdexcept>

#include "../framescore/nnlayer/layer_kit.h"
#include "vimora/error.h"
#include "vimora/variable/script_env.h"

namespace vimora::frontend_detail {

// Accepts a null element, so a node copy made without settings can look for a child and simply
// find none.
const XmlNode* child_element(const XmlNode* element, const char* name) {
    return element != nullptr ? element->first_node(name) : nullptr;
}

std::uint64_t parse_count(const std::string& text) {
    std::size_t at = 0;
    if (at < text.size() && text[at] == '+') ++at;
    if (at == text.size()) throw std::invalid_argument("not a count: \"" + text + "\"");
    std::uint64_t value = 0;
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') throw std::invalid_argument("not a count: \"" + text + "\"");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. For 18446744073709551616 the last step
        // has value 1844674407370955161 and digit 6; the limit is then 1844674407370955160 and the
        // text is refused. With a final 5 the limit is one higher and the text passes.
        if (value > (most - digit) / 10)
            throw std::invalid_argument("count out of range: \"" + text + "\"");
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t read_count(ScriptEnv& env, const std::string& text, const char* setting,
                         const char* file, const char* function, std::source_location at) {
    const std::string expanded = env.expand(text);
    try {
        return parse_count(expanded);
    } catch (const std::invalid_argument& error) {
        throw_runtime_error(file, at.line(), function, &error, "%s tag is not well formed",
                            setting);
    }
}

XmlNode* append_node_element(XmlNode* parent, XmlAllocator& document, const char* type,
                             const std::string& id) {
    XmlNode* element = impl_host::kit::append_child(parent, document, "node");
    store_attribute(document, element, "type", type);
    store_attribute(document, element, "id", id);
    return element;
}

void check_float_start(const PackInfo& record, std::int64_t expected, const char* expected_name,
                       const char* file, const char* function, std::source_location at) {
    // The kind is tested first, so a record that is wrong in both respects raises the type error.
    if (record.data_kind != FloatVector)
        throw TypeMismatchError(file, at.line(), function, data_kind_names[FloatVector],
                                data_kind_name(record.data_kind));
    if (record.dimension != static_cast<std::uint64_t>(expected))
        throw DimensionMismatchError(file, at.line(), function, expected_name, "input", expected,
                                     static_cast<std::int64_t>(record.dimension));
}

void illegal(const char* what, const char* file, const char* function, std::source_location at) {
    throw_runtime_error(file, at.line(), function, nullptr, "%s is illegal", what);
}

}  // namespace vimora::frontend_detail
