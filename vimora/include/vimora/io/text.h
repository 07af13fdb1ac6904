// Numbers as the texts of XML statistics: read by one formatted extraction without skipping
// leading white space, written in the default stream form (six significant digits for doubles).
#pragma once

#include <string>

#include "vimora/io/xml.h"

namespace vimora {

// Instances for int, unsigned int and double.
template <class T>
struct TextStoreTraits {
    // A text that does not begin with a number (a leading blank, "nan" and "inf" included)
    // gives 0 without an error; characters after a number are ignored ("12ab" gives 12).
    static void load(T& value, const std::string& text);
    // Replaces the element's children by one data node holding the value.
    static void dump(XmlNode* element, const T& value, XmlAllocator& document);
};

// The element's text content through TextStoreTraits.
template <>
struct XmlStoreTraits<int> {
    static void load(int& value, const XmlNode* element);
    static void dump(XmlNode* element, const int& value, XmlAllocator& document);
};
template <>
struct XmlStoreTraits<unsigned int> {
    static void load(unsigned int& value, const XmlNode* element);
    static void dump(XmlNode* element, const unsigned int& value, XmlAllocator& document);
};
template <>
struct XmlStoreTraits<double> {
    static void load(double& value, const XmlNode* element);
    static void dump(XmlNode* element, const double& value, XmlAllocator& document);
};

}  // namespace vimora
