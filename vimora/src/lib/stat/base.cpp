/*
 * Builds the type names of statistic sets and raises the errors their code shares.
 */
#include "vimora/stat/base.h"

namespace vimora::detail {

std::string stat_set_name(const char* member) {
    return std::string("vimora::StatSet<unsigned int,") + member + ",class std::allocator<" +
           member + "> >";
}

std::string stat_set_text(const char* member) { return "class " + stat_set_name(member); }

void stat_not_implemented(const char* function) {
    throw_runtime_error("vimora/include/vimora/stat/base", __LINE__, function, nullptr,
                        "Not implemented");
}

// Does not return null: a missing child throws, reported under the file and function the caller
// passes in. The element itself is used unchecked, so it must not be null.
const XmlNode* required_child(const XmlNode* element, const char* name, const char* file,
                              const char* function) {
    const XmlNode* child = element->first_node(name);
    if (child == nullptr)
        throw_runtime_error(file, __LINE__, function, nullptr, "%s element not found", name);
    return child;
}

}  // namespace vimora::detail
