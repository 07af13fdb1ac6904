// A stored neural network: its dimensions, layers, links, layer graph and forward path, with a
// binary form (magic "VimNNpar") and an XML form (element "NN").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vimora/framescore/framescorer.h"
#include "vimora/framescore/nngraph.h"
#include "vimora/io/xml.h"

namespace vimora::impl_host {

class NNParameter;

}  // namespace vimora::impl_host

namespace vimora {

template <>
struct BinaryStreamTraits<impl_host::NNParameter> {
    static void load(impl_host::NNParameter& parameter, std::istream& stream);
    static void dump(std::ostream& stream, const impl_host::NNParameter& parameter);
};

template <>
struct XmlStoreTraits<impl_host::NNParameter> {
    // Also called directly with an "NN" element inside a model container's XML.
    static void load(impl_host::NNParameter& parameter, const XmlNode* element);
    static void dump(XmlNode* element, const impl_host::NNParameter& parameter,
                     XmlAllocator& document);
};

}  // namespace vimora

namespace vimora::impl_host {

using LinkList = std::vector<std::pair<std::string, std::string>>;

class NNParameter : public FrameScoreParameter,
                    public BinaryStreamableImpl<NNParameter>,
                    public virtual XmlStorableImpl<NNParameter> {
public:
    // Everything a load fills in. A load builds a new network and puts it in place only once it
    // is complete, so a failed load leaves the parameter as it was.
    struct Network {
        std::uint64_t ninput = 0;
        std::uint64_t noutput = 0;
        LayerList layers;  // in stored order
        LinkList links;    // in stored order, the link to "_output" included
        NNGraph graph;
        LayerList forward_path;
    };

    explicit NNParameter(std::uint32_t build_mode);
    // A copy shares the layers and the graph's nodes.
    NNParameter(const NNParameter& other);
    NNParameter& operator=(const NNParameter& other);
    ~NNParameter() override;

    std::string get_type() const override;
    std::shared_ptr<FrameScorer> create_scorer() const override;
    // "text/xml" selects the XML form, any other content type the binary form.
    virtual void load_storage(const std::string& resource, const std::string& content_type);
    virtual void dump_storage(const std::string& resource, const std::string& content_type) const;

    // A new parameter loaded from the resource (the registry's factory).
    static std::unique_ptr<FrameScoreParameter> from_storage(const std::string& resource,
                                                             const std::string& content_type);
    // Registers from_storage under "VimNNpar"; returns the registry's size.
    static std::int32_t regist_builder();

    // The first layer named exactly `name`; empty when there is none.
    std::shared_ptr<NNLayer> get_layer(const std::string& name) const;
    bool has_lcblstm_layer() const;
    bool has_variable_length_layer() const;
    bool has_build_mode() const { return build_mode_ != 0; }
    std::uint32_t build_mode() const { return build_mode_; }

    std::uint64_t ninput() const { return network_.ninput; }
    std::uint64_t noutput() const { return network_.noutput; }
    const LayerList& layers() const { return network_.layers; }
    const LinkList& links() const { return network_.links; }
    const NNGraph& graph() const { return network_.graph; }
    const LayerList& forward_path() const { return network_.forward_path; }

    LayerList::const_iterator prec_layers_begin(const std::shared_ptr<NNLayer>& layer) const;
    LayerList::const_iterator prec_layers_end(const std::shared_ptr<NNLayer>& layer) const;
    std::size_t num_prec_layers(const std::shared_ptr<NNLayer>& layer) const;
    LayerList::const_iterator succ_layers_begin(const std::shared_ptr<NNLayer>& layer) const;
    LayerList::const_iterator succ_layers_end(const std::shared_ptr<NNLayer>& layer) const;
    std::size_t num_succ_layers(const std::shared_ptr<NNLayer>& layer) const;
    LayerList::const_iterator forward_path_begin() const { return network_.forward_path.begin(); }
    LayerList::const_iterator forward_path_end() const { return network_.forward_path.end(); }

protected:
    // Puts a completely loaded network in place.
    void replace_network(Network network) { network_ = std::move(network); }

private:
    friend struct vimora::BinaryStreamTraits<NNParameter>;
    friend struct vimora::XmlStoreTraits<NNParameter>;

    Network network_;
    std::uint32_t build_mode_;
};

// Builds a network record by record the way both file forms do, with their checks.
class NNNetworkLoader {
public:
    // `function` names the loader in the errors it raises.
    explicit NNNetworkLoader(const char* function);

    void set_dimensions(std::uint64_t ninput, std::uint64_t noutput);
    // Creates the layer through the NNLayerBuilder registry under its type, from the element
    // when one is given, else from the stream.
    void add_layer(const std::string& id, const std::string& type, const XmlNode* element,
                   std::istream& stream);
    // Adds a layer that is already built (the shared-memory form).
    void add_built_layer(std::shared_ptr<NNLayer> layer);
    // The link to "_output" sets the terminal node (once only); any other joins two nodes.
    void add_link(const std::string& source, const std::string& target);
    // Computes the forward path and refuses a path on which a layer would take input from a
    // layer that does not run; returns the finished network.
    NNParameter::Network finish();

private:
    const char* function_;
    NNParameter::Network network_;
    bool has_output_ = false;
};

}  // namespace vimora::impl_host
