// What a layer class defined outside the library needs to take part in the registries: the
// factory that makes and loads it, and the number text its XML form writes.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <utility>

#include "vimora/builder.h"
#include "vimora/framescore/nnlayer/nnlayer.h"
#include "vimora/io/xml.h"

namespace vimora::impl_host::kit {

// The factory of a layer class: new Layer(name), then from_xml(layer, element) when an element
// is given, else from_binary(layer, stream).
template <class Layer, class FromXml, class FromBinary>
NNLayerBuilder::Factory loading_factory(FromXml from_xml, FromBinary from_binary) {
    return [from_xml, from_binary](const std::string& name, const XmlNode* element,
                                   std::istream& stream) {
        auto layer = std::make_unique<Layer>(name);
        if (element != nullptr)
            from_xml(*layer, element);
        else
            from_binary(*layer, stream);
        return std::unique_ptr<NNLayer>(std::move(layer));
    };
}
// With the class's own load_xml and load_binary.
template <class Layer>
NNLayerBuilder::Factory loading_factory() {
    return loading_factory<Layer>([](Layer& layer, const XmlNode* e) { layer.load_xml(e); },
                                  [](Layer& layer, std::istream& s) { layer.load_binary(s); });
}

// The "%.9g" text of a float (which reads back to the identical float; "nan" and "inf" with a
// minus sign when the sign bit is set), as the layers write their scalar XML children.
std::string float_text(float value);

}  // namespace vimora::impl_host::kit
