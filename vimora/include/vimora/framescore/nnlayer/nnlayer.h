// The base of every neural-network layer and of the layers' per-stream states.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "vimora/base/fp16.h"
#include "vimora/io/xml.h"
#include "vimora/variable/minibatch.h"

namespace vimora::impl_host {

// What a stateful layer keeps of one stream between forward calls.
class NNLayerState {
public:
    virtual ~NNLayerState();
    // A new, independent deep copy.
    virtual std::shared_ptr<NNLayerState> clone() const = 0;
};

using MinibatchList = std::vector<std::shared_ptr<Minibatch>>;

class NNLayer : public virtual BinaryStreamableImpl<NNLayer>,
                public virtual XmlStorableImpl<NNLayer> {
public:
    NNLayer(std::string name, std::string type);
    NNLayer(const NNLayer& other) = default;
    virtual ~NNLayer();

    // The resource-level faces stay reachable beside the stream-level operations below.
    using BinaryStreamable::dump_binary;
    using BinaryStreamable::load_binary;
    using XmlStorable::dump_xml;
    using XmlStorable::load_xml;

    // A new per-stream state; empty for a layer that keeps none.
    virtual std::shared_ptr<NNLayerState> create_state() const;
    // Reads exactly the bytes that dump_binary writes.
    virtual void load_binary(std::istream& stream) = 0;
    virtual void dump_binary(std::ostream& stream) const = 0;
    // Reads the layer's own `layer` element.
    virtual void load_xml(const XmlNode* element) = 0;
    // Appends the layer's own `layer` element (attributes `type`, `id` first) to `parent`.
    virtual void dump_xml(XmlNode* parent, XmlAllocator& document) const = 0;
    // Runs the layer with its stream state; the base ignores the state.
    virtual std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                               std::shared_ptr<NNLayerState> state) const;
    virtual std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const = 0;
    virtual void backward();
    virtual void update();
    // Whether the output may hold another number of frames than the input.
    virtual bool is_variable_length() const;
    virtual void set_bias(const Eigen::VectorXf& bias);

    std::string get_type() const { return type_; }
    std::string get_name() const { return name_; }

protected:
    // The compressed and quantized classes report their own type text.
    void set_type(std::string type) { type_ = std::move(type); }

private:
    std::string name_;
    std::string type_;
};

// The key/value block that closes some layers' binary records: a 32-bit count, then per entry a
// 32-bit key length, the key's bytes, a 32-bit tag and the value (0: 32-bit integer, 1: float,
// 2: one byte bool, 3: a 32-bit length and the text's bytes). Keys are ordered byte by byte.
class OptionalData {
public:
    using Value = std::variant<std::int32_t, float, bool, std::string>;  // index = tag

    // Adds the entries of one block; a key already present keeps its first value. Every failure
    // (a stream that ends early, a negative length, an unknown tag) is raised as the library's
    // failed-to-read error around the cause's text; entries read before it stay.
    void read(std::istream& stream);
    void write(std::ostream& stream) const;

    std::map<std::string, Value> entries;
};

}  // namespace vimora::impl_host

namespace vimora {

template <>
struct BinaryStreamTraits<impl_host::NNLayer> {
    static void load(impl_host::NNLayer& layer, std::istream& stream) { layer.load_binary(stream); }
    static void dump(std::ostream& stream, const impl_host::NNLayer& layer) {
        layer.dump_binary(stream);
    }
};

template <>
struct XmlStoreTraits<impl_host::NNLayer> {
    // Hands the layer the first child of `root` (where dump put the layer's element); a missing
    // root or child is refused.
    static void load(impl_host::NNLayer& layer, const XmlNode* root);
    // Replaces the children of `element` by the layer's own element.
    static void dump(XmlNode* element, const impl_host::NNLayer& layer, XmlAllocator& document);
    // The same with the allocator of the document that owns `element`.
    static void dump(XmlNode* element, const impl_host::NNLayer& layer);
};

}  // namespace vimora
