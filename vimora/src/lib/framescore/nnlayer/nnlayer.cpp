/*
 * Gives the layer base class its default behaviour, reads and writes the tagged key and value
 * block used as optional data in binary streams, and joins layers to the XML store. A layer that
 * overrides nothing has no state, has fixed length and throws when asked to train or to take a
 * bias. The block is a count followed by key, tag and value for each entry, and reader and writer
 * must agree on that order and on the tag numbers. The XML functions locate the element and leave
 * its content to the layer's load_xml and dump_xml.
 */
#include "vimora/framescore/nnlayer/nnlayer.h"

#include <cstring>
#include <stdexcept>

#include "../../io/stream_read.h"
#include "layer_kit.h"
#include "vimora/error.h"

namespace vimora::impl_host {
namespace {
constexpr const char* nnlayer_header = "vimora/include/vimora/framescore/nnlayer/nnlayer";
}

NNLayerState::~NNLayerState() = default;

NNLayer::NNLayer(std::string name, std::string type)
    : name_(std::move(name)), type_(std::move(type)) {}

NNLayer::~NNLayer() = default;

std::shared_ptr<NNLayerState> NNLayer::create_state() const { return nullptr; }

// The state is dropped here, so a stateless layer needs to override only the one-argument forward;
// a layer that uses the state overrides this one.
std::shared_ptr<Minibatch> NNLayer::forward(const MinibatchList& inputs,
                                            std::shared_ptr<NNLayerState>) const {
    return forward(inputs);
}

void NNLayer::backward() {
    throw_runtime_error(nnlayer_header, __LINE__, "vimora::impl_host::NNLayer::backward", nullptr,
                        "Not implemented");
}

void NNLayer::update() {
    throw_runtime_error(nnlayer_header, __LINE__, "vimora::impl_host::NNLayer::update", nullptr,
                        "Not implemented");
}

bool NNLayer::is_variable_length() const { return false; }

void NNLayer::set_bias(const Eigen::VectorXf&) {
    throw_runtime_error(nnlayer_header, __LINE__, "vimora::impl_host::NNLayer::set_bias", nullptr,
                        "Not implemented");
}

// ---- OptionalData ------------------------------------------------------------------------------
//
// The two message texts are kept in UTF-8 like every other text of this program.

namespace {

constexpr const char* optional_read = "vimora::impl_host::OptionalData::read";

// A counted text: the length must be 0 or more and held by the stream; the text ends at its
// first zero byte.
std::string read_counted_text(std::istream& stream, const char* what) {
    const kit::Where where(nnlayer_header, optional_read);
    const auto length = kit::read_field<std::int32_t>(stream, what, where);
    // The sign is tested before the cast to an unsigned size, where -1 would turn into a huge
    // length.
    if (length < 0)
        throw_runtime_error(nnlayer_header, __LINE__, optional_read, nullptr, "Negative length of %s",
                            what);
    std::string text;
    if (!detail::read_exact(stream, static_cast<std::uint64_t>(length), [&] {
            text.resize(static_cast<std::size_t>(length));
            return text.data();
        }))
        kit::short_read(what, where);
    // With length 5 and the bytes a, b, 0, c, d the text becomes ab, while the stream has still
    // moved past all five bytes.
    text.resize(std::strlen(text.c_str()));
    return text;
}

OptionalData::Value read_value(std::istream& stream, const std::string& key) {
    const kit::Where where(nnlayer_header, optional_read);
    // The tag is the index that write takes from the variant, so int32, float, bool and string
    // must stay alternatives 0 to 3. An unknown tag ends the read: the size of its value is
    // unknown, so the next entry could not be found.
    switch (kit::read_field<std::int32_t>(stream, "optional data tag", where)) {
        case 0:
            return kit::read_field<std::int32_t>(stream, "optional data value", where);
        case 1:
            return kit::read_field<float>(stream, "optional data value", where);
        case 2:
            return kit::read_field<std::uint8_t>(stream, "optional data value", where) != 0;
        case 3:
            return read_counted_text(stream, "optional data text");
        default:
            throw_runtime_error(nnlayer_header, __LINE__, optional_read, nullptr,
                                "拡張データ領域に格納されている\"%s\"の型が不明", key.c_str());
    }
}

}  // namespace

void OptionalData::read(std::istream& stream) {
    try {
        const auto count = kit::read_field<std::int32_t>(stream, "optional data count",
                                                         kit::Where(nnlayer_header, optional_read));
        // A count of 0 or less reads no entry. Entries already held are not cleared first, and
        // those read before a failure stay.
        for (std::int32_t k = 0; k < count; ++k) {
            std::string key = read_counted_text(stream, "optional data key");
            Value value = read_value(stream, key);
            // The first value of a repeated key wins, and a key held before the call keeps its
            // value. The later value has still been read, to reach the next entry.
            entries.try_emplace(std::move(key), std::move(value));
        }
    } catch (const std::exception& e) {
        throw_runtime_error(nnlayer_header, __LINE__, optional_read, nullptr, "拡張データの読み込みに失敗(%s)",
                            e.what());
    }
}

void OptionalData::write(std::ostream& stream) const {
    const auto write_text = [&](const std::string& text) {
        kit::write_field(stream, static_cast<std::int32_t>(text.size()));
        stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    kit::write_field(stream, static_cast<std::int32_t>(entries.size()));
    for (const auto& [key, value] : entries) {
        write_text(key);
        kit::write_field(stream, static_cast<std::int32_t>(value.index()));
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::string>)
                    write_text(v);
                else if constexpr (std::is_same_v<V, bool>)
                    kit::write_field(stream, static_cast<std::uint8_t>(v ? 1 : 0));
                else
                    kit::write_field(stream, v);
            },
            value);
    }
}

}  // namespace vimora::impl_host

namespace vimora {

void XmlStoreTraits<impl_host::NNLayer>::load(impl_host::NNLayer& layer, const XmlNode* root) {
    // Only the first child is looked at, so a comment node in front of the layer is refused, not
    // skipped. A null root gives the same error.
    const XmlNode* element = root != nullptr ? root->first_node() : nullptr;
    if (element == nullptr || element->type() != rapidxml::node_element)
        throw_runtime_error(impl_host::nnlayer_header, __LINE__,
                            "vimora::XmlStoreTraits<class vimora::impl_host::NNLayer>::load",
                            nullptr, "No layer element is found in the XML document");
    layer.load_xml(element);
}

void XmlStoreTraits<impl_host::NNLayer>::dump(XmlNode* element, const impl_host::NNLayer& layer,
                                              XmlAllocator& document) {
    // Old children go first, so that a repeated dump replaces the layer and load, which takes the
    // first child, finds the new one.
    element->remove_all_nodes();
    layer.dump_xml(element, document);
}

void XmlStoreTraits<impl_host::NNLayer>::dump(XmlNode* element, const impl_host::NNLayer& layer) {
    // New nodes come from the memory pool of the document that owns the element, so an element
    // outside a document cannot be filled.
    XmlDocument* document = element->document();
    if (document == nullptr)
        throw_runtime_error(impl_host::nnlayer_header, __LINE__,
                            "vimora::XmlStoreTraits<class vimora::impl_host::NNLayer>::dump",
                            nullptr, "The element belongs to no XML document");
    dump(element, layer, *document);
}

}  // namespace vimora
