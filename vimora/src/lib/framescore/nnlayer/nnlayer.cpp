#include "vimora/framescore/nnlayer/nnlayer.h"

#include "vimora/error.h"

namespace vimora::impl_host {
namespace {
constexpr const char* header = "vimora/include/vimora/framescore/nnlayer/nnlayer";
}

NNLayerState::~NNLayerState() = default;

NNLayer::NNLayer(std::string name, std::string type)
    : name_(std::move(name)), type_(std::move(type)) {}

NNLayer::~NNLayer() = default;

std::shared_ptr<NNLayerState> NNLayer::create_state() const { return nullptr; }

std::shared_ptr<Minibatch> NNLayer::forward(const MinibatchList& inputs,
                                            std::shared_ptr<NNLayerState>) const {
    return forward(inputs);
}

void NNLayer::backward() {
    throw_runtime_error(header, __LINE__, "vimora::impl_host::NNLayer::backward", nullptr,
                        "Not implemented");
}

void NNLayer::update() {
    throw_runtime_error(header, __LINE__, "vimora::impl_host::NNLayer::update", nullptr,
                        "Not implemented");
}

bool NNLayer::is_variable_length() const { return false; }

void NNLayer::set_bias(const Eigen::VectorXf&) {
    throw_runtime_error(header, __LINE__, "vimora::impl_host::NNLayer::set_bias", nullptr,
                        "Not implemented");
}

}  // namespace vimora::impl_host

namespace vimora {

void XmlStoreTraits<impl_host::NNLayer>::load(impl_host::NNLayer& layer, const XmlNode* root) {
    const XmlNode* element = root != nullptr ? root->first_node() : nullptr;
    if (element == nullptr || element->type() != rapidxml::node_element)
        throw_runtime_error(impl_host::header, __LINE__,
                            "vimora::XmlStoreTraits<class vimora::impl_host::NNLayer>::load",
                            nullptr, "No layer element is found in the XML document");
    layer.load_xml(element);
}

void XmlStoreTraits<impl_host::NNLayer>::dump(XmlNode* element, const impl_host::NNLayer& layer,
                                              XmlAllocator& document) {
    element->remove_all_nodes();
    layer.dump_xml(element, document);
}

void XmlStoreTraits<impl_host::NNLayer>::dump(XmlNode* element, const impl_host::NNLayer& layer) {
    XmlDocument* document = element->document();
    if (document == nullptr)
        throw_runtime_error(impl_host::header, __LINE__,
                            "vimora::XmlStoreTraits<class vimora::impl_host::NNLayer>::dump",
                            nullptr, "The element belongs to no XML document");
    dump(element, layer, *document);
}

}  // namespace vimora
