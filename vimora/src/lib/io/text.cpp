/*
 * Turns int, unsigned int and double values into text and back, both as plain strings and as the
 * content of XML elements. For XML, the text of an element is gathered with fetch_text and handed
 * to the string parser; on the way out, the written string replaces the element's content through
 * detail::set_element_text. Both directions use the classic locale, so the decimal point stays a
 * dot whatever the global locale is.
 */
#include "vimora/io/text.h"

#include <cstdio>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "vimora/io/logging.h"
#include "vimora/io/xml_matrix.h"

namespace vimora {
namespace {

constexpr const char* text_source = "vimora/include/vimora/io/text";

// Declared without a definition, so a type that lacks a specialisation below fails to compile.
template <class T>
struct TypeText;
template <>
struct TypeText<int> {
    static constexpr const char* name = "int";
    static constexpr const char* load = "vimora::TextStoreTraits<int>::load";
};
template <>
struct TypeText<unsigned int> {
    static constexpr const char* name = "unsigned int";
    static constexpr const char* load = "vimora::TextStoreTraits<unsigned int>::load";
};
template <>
struct TypeText<double> {
    static constexpr const char* name = "double";
    static constexpr const char* load = "vimora::TextStoreTraits<double>::load";
};

}  // namespace

template <class T>
void TextStoreTraits<T>::load(T& value, const std::string& text) {
    try {
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        // With skipping off, a leading blank fails the extraction, so " 5" gives 0; empty text
        // still reaches the number parser and gives 0 as well. What follows the number is not
        // looked at: "12;" gives 12.
        in.unsetf(std::ios::skipws);
        in >> value;  // a failed extraction stores 0
    } catch (const std::exception&) {
        // Only the stream's own failures (memory exhaustion) get here.
        char message[512];
        // The cut at 400 characters leaves room in the 512 bytes for the type name at the end.
        std::snprintf(message, sizeof message, "Parse error \"%.400s\" -> %s", text.c_str(),
                      TypeText<T>::name);
        write_log(format_log(5, "%s", message), 5, text_source, __LINE__, TypeText<T>::load);
        throw std::runtime_error(message);
    }
}

template <class T>
void TextStoreTraits<T>::dump(XmlNode* element, const T& value, XmlAllocator& document) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    detail::set_element_text(element, out.str(), document);
}

template struct TextStoreTraits<int>;
template struct TextStoreTraits<unsigned int>;
template struct TextStoreTraits<double>;

#define VIMORA_TEXT_XML_TRAITS(T)                                                              \
    void XmlStoreTraits<T>::load(T& value, const XmlNode* element) {                           \
        TextStoreTraits<T>::load(value, fetch_text(element));                                   \
    }                                                                                          \
    void XmlStoreTraits<T>::dump(XmlNode* element, const T& value, XmlAllocator& document) {  \
        TextStoreTraits<T>::dump(element, value, document);                                     \
    }
VIMORA_TEXT_XML_TRAITS(int)
VIMORA_TEXT_XML_TRAITS(unsigned int)
VIMORA_TEXT_XML_TRAITS(double)
#undef VIMORA_TEXT_XML_TRAITS

}  // namespace vimora
