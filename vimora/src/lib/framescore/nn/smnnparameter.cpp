/*
 * Puts a network into named shared-memory objects and rebuilds it from them. load_binary_stream is
 * the writing side: it reads the network from a stream, stores the id and type of layer i under
 * child "layer" i, lets the layer's factory work on that same child, then stores the link ends and
 * the counts. load_shared_memory is the reading side and walks the same children by index, so
 * object names and indexing have to agree in both. Each ends by handing the finished network to
 * replace_network.
 */
#include "vimora/framescore/nn/smnnparameter.h"

#include "nn_binary.h"
#include "vimora/builder.h"
#include "vimora/error.h"

namespace vimora::impl_host {
namespace {

constexpr const char* smnnparameter_source = "vimora/src/lib/framescore/nn";
constexpr const char* smnnparameter_fill_function = "vimora::impl_host::SMNNParameter::load_binary_stream";
constexpr const char* smnnparameter_find_function = "vimora::impl_host::SMNNParameter::load_shared_memory";

// A count object of the parameter; raises "SMNNParameter::<field> data does not exist in
// shared memory." when it is missing or is not a single number.
std::uint64_t find_count(const SMManager& manager, const char* field) {
    const auto found = manager.find<std::uint64_t>(field);
    if (found.first == nullptr || found.second != 1)
        throw_runtime_error(smnnparameter_source, __LINE__, smnnparameter_find_function, nullptr,
                            "SMNNParameter::%s data does not exist in shared memory.", field);
    return *found.first;
}

// A text of layer or link `index` (`part` is "layer" or "link").
std::string find_text(const SMManager& part, const char* kind, std::uint64_t index,
                      const char* field) {
    const auto found = part.find<SMString>(field);
    if (found.first == nullptr || found.second != 1)
        throw_runtime_error(smnnparameter_source, __LINE__, smnnparameter_find_function, nullptr,
                            "SMNNParameter::%s[%llu]::%s data does not exist in shared memory.",
                            kind, static_cast<unsigned long long>(index), field);
    return sm_string_text(*found.first);
}

}  // namespace

SMNNParameter::SMNNParameter(std::uint32_t build_mode, SMManager manager)
    : NNParameter(build_mode), manager_(std::move(manager)) {}

void SMNNParameter::load_binary_stream(std::istream& stream) {
    const auto& segment = manager_.segment();
    Network network = read_nn_binary(
        stream, smnnparameter_fill_function,
        [&](std::uint64_t index, const std::string& name, const std::string& type,
            std::istream& data) {
            // load_shared_memory asks for children 0 to nlayers - 1, so a layer has to be stored
            // under the index it has in the network.
            const SMManager layer = manager_.child("layer", index);
            layer.construct<SMString>("id")(name, segment);
            layer.construct<SMString>("type")(type, segment);
            // The null is the XML node: a factory such as the one in regist_sm_builder takes a
            // null node as the sign to read from the stream.
            return std::shared_ptr<NNLayer>(
                Builder<SMNNLayerBuilder>::get_factory(type)(name, layer, nullptr, data));
        });
    // The link texts go in before the counts, and the counts last, so that a reader never
    // rebuilds a parameter that is still being written.
    for (std::size_t j = 0; j < network.links.size(); ++j) {
        const SMManager link = manager_.child("link", j);
        link.construct<SMString>("from")(network.links[j].first, segment);
        link.construct<SMString>("to")(network.links[j].second, segment);
    }
    manager_.construct<std::uint64_t>("ninput")(network.ninput);
    manager_.construct<std::uint64_t>("noutput")(network.noutput);
    manager_.construct<std::uint64_t>("nlayers")(static_cast<std::uint64_t>(network.layers.size()));
    manager_.construct<std::uint64_t>("nlinks")(static_cast<std::uint64_t>(network.links.size()));
    // The move comes last because the sizes above are still read from network.
    replace_network(std::move(network));
}

void SMNNParameter::load_shared_memory() {
    NNNetworkLoader loader(smnnparameter_find_function);
    // All four counts are looked up before any child, so a parameter whose counts are incomplete
    // raises here and no layer is attached.
    const std::uint64_t ninput = find_count(manager_, "ninput");
    const std::uint64_t noutput = find_count(manager_, "noutput");
    const std::uint64_t nlayers = find_count(manager_, "nlayers");
    const std::uint64_t nlinks = find_count(manager_, "nlinks");
    loader.set_dimensions(ninput, noutput);
    for (std::uint64_t i = 0; i < nlayers; ++i) {
        const SMManager layer = manager_.child("layer", i);
        const std::string type = find_text(layer, "layer", i, "type");
        const std::string id = find_text(layer, "layer", i, "id");
        // The finder gets no stream, just the id and the child with the layer's objects; the type
        // text stored by the writer picks the factory.
        loader.add_built_layer(
            std::shared_ptr<NNLayer>(Builder<SMNNLayerFinder>::get_factory(type)(id, layer)));
    }
    for (std::uint64_t j = 0; j < nlinks; ++j) {
        const SMManager link = manager_.child("link", j);
        const std::string from = find_text(link, "link", j, "from");
        const std::string to = find_text(link, "link", j, "to");
        loader.add_link(from, to);
    }
    // A missing object raises before this line, so the network held until now stays in place.
    replace_network(loader.finish());
}

}  // namespace vimora::impl_host
