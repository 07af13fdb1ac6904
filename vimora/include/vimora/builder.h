// Name-to-factory registries, one per product kind (selected by a tag). Factories return a new
// product owned by the caller; registering a name again replaces its factory.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vimora/error.h"
#include "vimora/io/logging.h"
#include "vimora/io/xml.h"

class SMManager;

namespace vimora {

namespace impl_host {
class NNLayer;
}
class FlowNode;
class FrameScoreParameter;

// Tags: each names its product and the factory's arguments.
struct NNLayerBuilder {
    using Product = impl_host::NNLayer;
    // (layer name, XML element or null, binary stream): loads from the element when one is given.
    using Factory = std::function<std::unique_ptr<Product>(const std::string&, const XmlNode*,
                                                           std::istream&)>;
};
struct QuantizedNNLayerBuilder {
    using Product = impl_host::NNLayer;
    using Factory = NNLayerBuilder::Factory;
};
struct SMNNLayerBuilder {
    using Product = impl_host::NNLayer;
    using Factory = std::function<std::unique_ptr<Product>(const std::string&, SMManager,
                                                           const XmlNode*, std::istream&)>;
};
struct SMNNLayerFinder {
    using Product = impl_host::NNLayer;
    using Factory = std::function<std::unique_ptr<Product>(const std::string&, SMManager)>;
};
struct NodeBuilder {
    using Product = FlowNode;
    using Factory = std::function<std::unique_ptr<Product>(const std::string&, const XmlNode*)>;
};
struct SMNodeBuilder {
    using Product = FlowNode;
    using Factory =
        std::function<std::unique_ptr<Product>(const std::string&, SMManager, const XmlNode*)>;
};
struct SMNodeFinder {
    using Product = FlowNode;
    using Factory = std::function<std::unique_ptr<Product>(const std::string&, SMManager)>;
};
struct FrameScoreParameterBuilder {
    using Product = FrameScoreParameter;
    // (resource name, content type)
    using Factory =
        std::function<std::unique_ptr<Product>(const std::string&, const std::string&)>;
};

// The registries hold no lock: they are filled once, before any lookup, and only read after.
// A factory may look up the registry it was found in.
template <class Tag>
class Builder {
public:
    using Product = typename Tag::Product;
    using Factory = typename Tag::Factory;

    // Stores the factory under the name, replacing an earlier one; returns the number of names.
    static std::int32_t regist(const std::string& name, Factory factory) {
        auto& map = table();
        map.insert_or_assign(name, std::move(factory));
        write_log(format_log(1, "Factory for \"%s\" is registered", name.c_str()), 1,
                  "vimora/include/vimora/builder", 86, function_text("regist"));
        return static_cast<std::int32_t>(map.size());
    }

    // A copy of the factory; an unknown name raises BuilderNotFound.
    static Factory get_factory(const std::string& name) {
        const auto& map = table();
        const auto found = map.find(name);
        if (found == map.end())
            throw BuilderNotFound("vimora/include/vimora/builder", 46,
                                  function_text("get_factory"), name);
        return found->second;
    }

    static bool has_factory(const std::string& name) { return table().count(name) != 0; }

    // The registered names in order, and their number.
    static std::vector<std::string> names() {
        std::vector<std::string> keys;
        for (const auto& entry : table()) keys.push_back(entry.first);
        return keys;
    }
    static std::size_t size() { return table().size(); }

private:
    static std::map<std::string, Factory>& table() {
        static std::map<std::string, Factory> map;
        return map;
    }

    // "vimora::Builder<vimora::NNLayerBuilder>::<operation>", built once per operation.
    static const char* function_text(const char* operation) {
        static const std::string regist_text = text_for("regist");
        static const std::string get_factory_text = text_for("get_factory");
        return std::string_view(operation) == "regist" ? regist_text.c_str()
                                                       : get_factory_text.c_str();
    }
    static std::string text_for(const char* operation) {
        return "vimora::Builder<" + std::string(detail::type_name<Tag>()) + ">::" + operation;
    }
};

}  // namespace vimora
