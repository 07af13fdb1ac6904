// The "parameter" setting of the nodes that load a statistical model: a resource named by the
// expanded "ref" attribute (read with the "type" content type), or the model's element as the
// first child of "parameter".
#pragma once

#include <memory>
#include <string>

#include "node_settings.h"
#include "vimora/error.h"
#include "vimora/io/opener.h"
#include "vimora/io/xml.h"
#include "vimora/variable/script_env.h"

namespace vimora::frontend_detail {

// A new parameter set when the settings name one other than the one loaded last (`loaded_ref`,
// `loaded_element`, which are updated), else null (no
// "parameter" element, the same reference or the same element). An inline setting whose first
// child is not an element named `tag` raises MissingTagError(node_kind, "parameter").
template <class Parameter>
std::shared_ptr<Parameter> load_parameter_setting(const XmlNode* settings, ScriptEnv& env,
                                                  const char* tag, const char* node_kind,
                                                  const char* file, const char* function,
                                                  std::string& loaded_ref,
                                                  const XmlNode*& loaded_element) {
    const XmlNode* element = child_element(settings, "parameter");
    if (element == nullptr) return nullptr;
    const std::string content_type = fetch_attribute_or_default(element, "type", "text/xml");
    if (element->first_attribute("ref") != nullptr) {
        const std::string ref = env.expand(fetch_attribute(element, "ref"));
        refuse_standard_input(ref, "parameter", file, __LINE__, function);
        if (ref == loaded_ref) return nullptr;
        auto parameter = std::make_shared<Parameter>();
        parameter->load_storage(ref, content_type);
        loaded_ref = ref;
        return parameter;
    }
    const XmlNode* first = element->first_node();
    if (first == nullptr || first->type() != rapidxml::node_element ||
        std::string_view(first->name(), first->name_size()) != tag)
        throw MissingTagError(file, __LINE__, function, node_kind, "parameter");
    if (first == loaded_element) return nullptr;
    auto parameter = std::make_shared<Parameter>();
    XmlStoreTraits<Parameter>::load(*parameter, first);
    loaded_element = first;
    return parameter;
}

}  // namespace vimora::frontend_detail
