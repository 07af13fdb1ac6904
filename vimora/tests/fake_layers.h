// Small layers for the tests of the graph, the registries and the scorers.
#pragma once

#include <atomic>
#include <string>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora_test {

using vimora::impl_host::Minibatch;
using vimora::impl_host::MinibatchList;
using vimora::impl_host::NNLayer;
using vimora::impl_host::NNLayerState;

// Counts live fake layers, so tests can see that nothing leaked or was kept.
inline std::atomic<int> live_fake_layers{0};

// A stateless layer that returns its first input unchanged; stores nothing but its type text.
class FakeLayer : public NNLayer {
public:
    FakeLayer(std::string name, std::string type) : NNLayer(std::move(name), std::move(type)) {
        ++live_fake_layers;
    }
    FakeLayer(const FakeLayer& other) : NNLayer(other) { ++live_fake_layers; }
    ~FakeLayer() override { --live_fake_layers; }

    using NNLayer::forward;
    void load_binary(std::istream&) override {}
    void dump_binary(std::ostream&) const override {}
    void load_xml(const vimora::XmlNode* element) override {
        loaded_id = vimora::fetch_attribute(element, "id");
    }
    void dump_xml(vimora::XmlNode* parent, vimora::XmlAllocator& document) const override {
        vimora::XmlNode* element = document.allocate_node(rapidxml::node_element, "layer");
        vimora::store_attribute(document, element, "type", get_type());
        vimora::store_attribute(document, element, "id", get_name());
        parent->append_node(element);
    }
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override {
        return inputs.empty() ? nullptr : inputs.front();
    }
    void retype(std::string type) { set_type(std::move(type)); }

    std::string loaded_id;
};

}  // namespace vimora_test
