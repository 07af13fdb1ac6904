/*
 * Turns a stored neural network, binary or XML, into layers plus the graph that links them, and
 * writes it back in either form. Both loaders drive an NNNetworkLoader in one order: dimensions,
 * layers, links, then finish(), which gets the running order from the graph and checks it. The
 * finished network enters the parameter through replace_network as the last step, so a load that
 * throws before it leaves the old network in place. Scorers then walk the forward path and use the
 * predecessor accessors to find a layer's inputs.
 */
#include "vimora/framescore/nn/nnparameter.h"

#include <boost/lexical_cast.hpp>

#include <cstring>
#include <fstream>
#include <sstream>
#include <set>

#include "../../io/stream_read.h"
#include "nn_binary.h"
#include "vimora/builder.h"
#include "vimora/error.h"
#include "vimora/io/opener.h"
#include "vimora/framescore/nn/nnscorer.h"

namespace vimora::impl_host {
namespace {

constexpr const char* nnparameter_source = "vimora/src/lib/framescore/nn";
constexpr const char* nnparameter_binary_load = "vimora::BinaryStreamTraits<class vimora::impl_host::NNParameter>::load";
constexpr const char* nnparameter_xml_load = "vimora::XmlStoreTraits<class vimora::impl_host::NNParameter>::load";
constexpr const char* nnparameter_magic = "VimNNpar";

[[noreturn]] void invalid_binary(const char* function) {
    throw InvalidFormat(nnparameter_source, __LINE__, function, "NN parameter");
}

// Takes the eight bytes as they lie in memory, without swapping, so the form has the byte order of
// the machine that wrote it; write_u64 is the counterpart.
std::uint64_t read_u64(std::istream& stream, const char* function) {
    std::uint64_t value = 0;
    stream.read(reinterpret_cast<char*>(&value), sizeof value);
    if (stream.gcount() != static_cast<std::streamsize>(sizeof value)) invalid_binary(function);
    return value;
}

// A stored text: its length, then its bytes; used up to its first zero byte.
std::string read_text(std::istream& stream, const char* function) {
    const std::uint64_t length = read_u64(stream, function);
    std::string text;
    if (!detail::read_exact(stream, length, [&] {
            text.resize(length);
            return text.data();
        }))
        invalid_binary(function);
    // A stored length of 5 holding `abc` and two zero bytes gives a text of 3. Without a zero
    // byte, strlen stops at the terminator of c_str() and the length stays.
    text.resize(std::strlen(text.c_str()));
    return text;
}

void write_u64(std::ostream& stream, std::uint64_t value) {
    stream.write(reinterpret_cast<const char*>(&value), sizeof value);
}

void write_text(std::ostream& stream, const std::string& text) {
    write_u64(stream, text.size());
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A decimal dimension; a sign or any other text raises the conversion error.
std::uint64_t read_dimension(const XmlNode* element, const char* name) {
    const std::string text = fetch_attribute(element, name);
    // lexical_cast to an unsigned type accepts a minus sign and wraps, so `-1` would become
    // 18446744073709551615. Empty text goes on to lexical_cast, which throws the same exception
    // type.
    if (!text.empty() && text.front() == '-') throw boost::bad_lexical_cast(typeid(std::string), typeid(std::uint64_t));
    return boost::lexical_cast<std::uint64_t>(text);
}

// Calls `visit` for every `item` child of every `group` child of the element, in document order;
// a missing group, or a group without items, raises "couldn't find "<name>" tag".
template <class Visit>
void for_each_item(const XmlNode* element, const char* group, const char* item, Visit visit) {
    const XmlNode* groups = element->first_node(group);
    if (groups == nullptr)
        throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr, "couldn't find \"%s\" tag", group);
    // Siblings with other names are skipped. An item is visited as soon as it is reached, so when
    // a later group turns out empty, the items of earlier groups have already been through
    // `visit`.
    for (; groups != nullptr; groups = groups->next_sibling(group)) {
        const XmlNode* entry = groups->first_node(item);
        if (entry == nullptr)
            throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr, "couldn't find \"%s\" tag", item);
        for (; entry != nullptr; entry = entry->next_sibling(item)) visit(entry);
    }
}

}  // namespace

// Reads the fields in the order in which BinaryStreamTraits::dump writes them; the form carries no
// field names, so the two must change together.
NNParameter::Network read_nn_binary(std::istream& stream, const char* function,
                                    const LayerMaker& make_layer) {
    if (!check_magic(stream, nnparameter_magic)) invalid_binary(function);
    NNNetworkLoader loader(function);
    const std::uint64_t ninput = read_u64(stream, function);
    const std::uint64_t noutput = read_u64(stream, function);
    loader.set_dimensions(ninput, noutput);
    // The counts allocate nothing: a count beyond the data ends at the first missing record.
    const std::uint64_t nlayers = read_u64(stream, function);
    const std::uint64_t nlinks = read_u64(stream, function);
    for (std::uint64_t k = 0; k < nlayers; ++k) {
        const std::string name = read_text(stream, function);
        const std::string type = read_text(stream, function);
        // No length is stored for a layer's own data: the next record begins wherever the layer
        // stopped reading, so a layer must consume exactly what its dump_binary wrote.
        loader.add_built_layer(make_layer(k, name, type, stream));
    }
    for (std::uint64_t k = 0; k < nlinks; ++k) {
        const std::string from = read_text(stream, function);
        const std::string to = read_text(stream, function);
        loader.add_link(from, to);
    }
    return loader.finish();
}

// ---- NNNetworkLoader --------------------------------------------------------------------------

NNNetworkLoader::NNNetworkLoader(const char* function) : function_(function) {}

void NNNetworkLoader::set_dimensions(std::uint64_t ninput, std::uint64_t noutput) {
    network_.ninput = ninput;
    network_.noutput = noutput;
}

// The factory is chosen by `type` and gets both sources of data: an XML element, null for the
// binary form, and a stream, which is empty when the element describes the layer.
void NNNetworkLoader::add_layer(const std::string& id, const std::string& type,
                                const XmlNode* element, std::istream& stream) {
    const auto factory = Builder<NNLayerBuilder>::get_factory(type);
    add_built_layer(std::shared_ptr<NNLayer>(factory(id, element, stream)));
}

void NNNetworkLoader::add_built_layer(std::shared_ptr<NNLayer> layer) {
    // The node is named by the layer itself, not by the id passed to add_layer. The graph must be
    // served first, as the move on the next line empties `layer`.
    network_.graph.add_node(layer->get_name(), layer);
    network_.layers.push_back(std::move(layer));
}

// `_output` is no layer but a marker: its link names the layer whose result is the network's
// result, and a second such link raises an error. With the links _input to a, a to b and b to
// _output, the first two go to the graph as links and the third makes b the terminal node.
void NNNetworkLoader::add_link(const std::string& from, const std::string& to) {
    if (to == "_output") {
        if (has_output_)
            throw_runtime_error(nnparameter_source, __LINE__, function_, nullptr,
                                "duplicate attribute \"_output\"");
        network_.graph.set_terminal_node(from);
        has_output_ = true;
    } else {
        network_.graph.add_link(from, to);
    }
    // The `_output` link is recorded too, because both dumps write from this list and the terminal
    // node would otherwise be lost on reloading.
    network_.links.emplace_back(from, to);
}

NNParameter::Network NNNetworkLoader::finish() {
    network_.forward_path = network_.graph.get_forward_path();
    // Every layer on the path must take its inputs from layers that run before it.
    std::set<const NNLayer*> ran;
    // The first layer is exempt, since run_layers feeds it the network input instead of other
    // layers' outputs. For a path a, b, c with a link from c to b, the check at b finds just a in
    // `ran` and raises the error; without it the scorer would use an output of c not yet computed
    // in that run.
    for (const auto& layer : network_.forward_path) {
        if (!ran.empty()) {
            for (const auto& input : network_.graph.get_prec_layers(layer->get_name()))
                if (ran.count(input.get()) == 0)
                    throw_runtime_error(nnparameter_source, __LINE__, function_, nullptr,
                                        "Layer %s takes input from %s, which does not run before it",
                                        layer->get_name().c_str(), input->get_name().c_str());
        }
        ran.insert(layer.get());
    }
    // A plain return would copy a member, so the move is spelled out. The loader has given up its
    // network after this and must not be used again.
    return std::move(network_);
}

// ---- NNParameter ------------------------------------------------------------------------------

NNParameter::NNParameter(std::uint32_t build_mode) : build_mode_(build_mode) {}

// The layers are shared with the source, since copying the list copies shared pointers. An empty
// path is left alone, so a parameter that holds no network is copied without asking the graph for
// a path.
NNParameter::NNParameter(const NNParameter& other)
    : XmlStorableImpl<NNParameter>(other),
      FrameScoreParameter(other),
      BinaryStreamableImpl<NNParameter>(other),
      network_(other.network_),
      build_mode_(other.build_mode_) {
    // The copied graph starts unfixed; fixing it again gives the same path.
    if (!network_.forward_path.empty()) network_.forward_path = network_.graph.get_forward_path();
}

NNParameter& NNParameter::operator=(const NNParameter& other) {
    if (this != &other) {
        network_ = other.network_;
        build_mode_ = other.build_mode_;
        if (!network_.forward_path.empty())
            network_.forward_path = network_.graph.get_forward_path();
    }
    return *this;
}

NNParameter::~NNParameter() = default;

std::string NNParameter::get_type() const { return "NN"; }

// The order decides for networks that match both tests: LCBLSTM wins over variable length. The
// plain scorer is for the rest, as it raises an error when a layer changes the number of frames.
std::shared_ptr<FrameScorer> NNParameter::create_scorer() const {
    if (has_lcblstm_layer()) return std::make_shared<NNScorerForLCBLSTM>(*this);
    if (has_variable_length_layer()) return std::make_shared<NNScorerVariableLength>(*this);
    return std::make_shared<NNScorer>(*this);
}

void NNParameter::load_storage(const std::string& resource, const std::string& content_type) {
    vimora::load_storage(*this, *this, resource, content_type);
}

void NNParameter::dump_storage(const std::string& resource, const std::string& content_type) const {
    vimora::dump_storage(*this, *this, resource, content_type, "NN");
}

std::unique_ptr<FrameScoreParameter> NNParameter::from_storage(const std::string& resource,
                                                               const std::string& content_type) {
    auto parameter = std::make_unique<NNParameter>(0);
    parameter->load_storage(resource, content_type);
    return parameter;
}

// The key is the text that also opens the binary form and stands in the `magic` attribute of the
// XML form.
std::int32_t NNParameter::regist_builder() {
    return Builder<FrameScoreParameterBuilder>::regist(nnparameter_magic, &NNParameter::from_storage);
}

std::shared_ptr<NNLayer> NNParameter::get_layer(const std::string& name) const {
    for (const auto& layer : network_.layers)
        if (layer->get_name() == name) return layer;
    return nullptr;
}

// A substring test: `LCBLSTM` anywhere in the type text counts, in exactly this case.
bool NNParameter::has_lcblstm_layer() const {
    for (const auto& layer : network_.layers)
        if (layer->get_type().find("LCBLSTM") != std::string::npos) return true;
    return false;
}

bool NNParameter::has_variable_length_layer() const {
    for (const auto& layer : network_.layers)
        if (layer->is_variable_length()) return true;
    return false;
}

// The graph is asked by the layer's name, not by its address. Begin and end come from two separate
// lookups and form a range while the network is unchanged, so do not keep them across
// replace_network.
LayerList::const_iterator NNParameter::prec_layers_begin(const std::shared_ptr<NNLayer>& layer) const {
    return network_.graph.get_prec_layers(layer->get_name()).begin();
}
LayerList::const_iterator NNParameter::prec_layers_end(const std::shared_ptr<NNLayer>& layer) const {
    return network_.graph.get_prec_layers(layer->get_name()).end();
}
std::size_t NNParameter::num_prec_layers(const std::shared_ptr<NNLayer>& layer) const {
    return network_.graph.get_prec_layers(layer->get_name()).size();
}
LayerList::const_iterator NNParameter::succ_layers_begin(const std::shared_ptr<NNLayer>& layer) const {
    return network_.graph.get_succ_layers(layer->get_name()).begin();
}
LayerList::const_iterator NNParameter::succ_layers_end(const std::shared_ptr<NNLayer>& layer) const {
    return network_.graph.get_succ_layers(layer->get_name()).end();
}
std::size_t NNParameter::num_succ_layers(const std::shared_ptr<NNLayer>& layer) const {
    return network_.graph.get_succ_layers(layer->get_name()).size();
}

}  // namespace vimora::impl_host

namespace vimora {

using impl_host::NNNetworkLoader;
using impl_host::NNParameter;

void BinaryStreamTraits<NNParameter>::load(NNParameter& parameter, std::istream& stream) {
    parameter.replace_network(impl_host::read_nn_binary(
        stream, impl_host::nnparameter_binary_load,
        [](std::uint64_t, const std::string& name, const std::string& type, std::istream& data) {
            // The null element tells the factory that the layer's data are in the stream. The
            // index is not used by this loader.
            return std::shared_ptr<impl_host::NNLayer>(
                Builder<NNLayerBuilder>::get_factory(type)(name, nullptr, data));
        }));
}

void BinaryStreamTraits<NNParameter>::dump(std::ostream& stream, const NNParameter& parameter) {
    stream.write(impl_host::nnparameter_magic, 8);
    impl_host::write_u64(stream, parameter.ninput());
    impl_host::write_u64(stream, parameter.noutput());
    impl_host::write_u64(stream, parameter.layers().size());
    impl_host::write_u64(stream, parameter.links().size());
    for (const auto& layer : parameter.layers()) {
        impl_host::write_text(stream, layer->get_name());
        impl_host::write_text(stream, layer->get_type());
        layer->dump_binary(stream);
    }
    for (const auto& [from, to] : parameter.links()) {
        impl_host::write_text(stream, from);
        impl_host::write_text(stream, to);
    }
}

void XmlStoreTraits<NNParameter>::load(NNParameter& parameter, const XmlNode* element) {
    using impl_host::nnparameter_source;
    using impl_host::nnparameter_xml_load;
    if (element == nullptr)
        throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr, "couldn't find \"NN\" tag");
    const std::string magic_text = fetch_attribute(element, "magic");
    if (magic_text != impl_host::nnparameter_magic)
        throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr, "illegal magic number \"%s\"",
                            magic_text.c_str());
    NNNetworkLoader loader(nnparameter_xml_load);
    const std::uint64_t ninput = impl_host::read_dimension(element, "ninput");
    const std::uint64_t noutput = impl_host::read_dimension(element, "noutput");
    loader.set_dimensions(ninput, noutput);

    // A layer comes from one of three places: without `ref`, from this element; with `ref` in the
    // binary format, from the file's stream; with `ref` in the XML format, from the root element
    // of the file. `format` is ignored when there is no `ref`.
    impl_host::for_each_item(element, "layers", "layer", [&](const XmlNode* layer) {
        const std::string type = fetch_attribute(layer, "type");
        const std::string ref = fetch_attribute_or_default(layer, "ref", "");
        const std::string format = fetch_attribute_or_default(layer, "format", "text/xml");
        const std::string id = fetch_attribute(layer, "id");
        std::istringstream no_data;
        if (ref.empty()) {
            loader.add_layer(id, type, layer, no_data);
            return;
        }
        const bool xml = format == "text/xml";
        if (!xml && format != "application/vimora-bin")
            throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr,
                                "\"%s\" format does not support", format.c_str());
        // A referenced layer is a regular file, never standard input, a FIFO or a device.
        bool not_regular = false;
        const std::unique_ptr<std::istream> opened = open_regular_file(ref, not_regular);
        // Tested ahead of the null check so that a path of the wrong kind gets its own message
        // instead of the general one.
        if (not_regular)
            throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr, "couldn't open \"%s\": not a regular file",
                                ref.c_str());
        if (!opened)
            throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr, "couldn't open \"%s\"",
                                ref.c_str());
        std::istream& file = *opened;
        if (!xml) {
            loader.add_layer(id, type, nullptr, file);
            return;
        }
        // The parsed nodes belong to this local document and vanish with it when the visit ends,
        // so the factory has to take what it needs during the call.
        XmlDocument document;
        detail::parse_xml(document, read_stream(file), nnparameter_xml_load);
        if (document.first_node() == nullptr)
            throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr, "couldn't find \"layer\" tag");
        // Name and type are those of the referring element; the tag and attributes of the file's
        // root are not compared with them here.
        loader.add_layer(id, type, document.first_node(), no_data);
    });

    impl_host::for_each_item(element, "links", "link", [&](const XmlNode* link) {
        const std::string from = fetch_attribute(link, "from_id");
        const std::string to = fetch_attribute(link, "to_id");
        if (from.empty())
            throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr, "attribute \"from_id\" is empty");
        // The two markers have one direction each: data leave `_input` and arrive at `_output`. A
        // link from _input to a passes, one from a to _input is refused.
        if (from == "_output")
            throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr,
                                "couldn't set \"_output\" to attribute \"from_id\"");
        if (to.empty())
            throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr, "attribute \"to_id\" is empty");
        if (to == "_input")
            throw_runtime_error(nnparameter_source, __LINE__, nnparameter_xml_load, nullptr,
                                "couldn't set \"_input\" to attribute \"to_id\"");
        loader.add_link(from, to);
    });
    parameter.replace_network(loader.finish());
}

void XmlStoreTraits<NNParameter>::dump(XmlNode* element, const NNParameter& parameter,
                                       XmlAllocator& document) {
    // Clears earlier children first, so dumping twice into one element does not leave two `layers`
    // groups.
    element->remove_all_nodes();
    store_attribute(document, element, "magic", impl_host::nnparameter_magic);
    store_attribute(document, element, "ninput", std::to_string(parameter.ninput()));
    store_attribute(document, element, "noutput", std::to_string(parameter.noutput()));
    // Nodes come from the allocator's memory, so `document` must live as long as the tree is used.
    // Each layer is handed this group to write itself into.
    XmlNode* layers = document.allocate_node(rapidxml::node_element, "layers");
    element->append_node(layers);
    for (const auto& layer : parameter.layers()) layer->dump_xml(layers, document);
    XmlNode* links = document.allocate_node(rapidxml::node_element, "links");
    element->append_node(links);
    for (const auto& [from, to] : parameter.links()) {
        XmlNode* link = document.allocate_node(rapidxml::node_element, "link");
        store_attribute(document, link, "from_id", from);
        store_attribute(document, link, "to_id", to);
        links->append_node(link);
    }
}

}  // namespace vimora
