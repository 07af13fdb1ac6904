/*
 * Runs eighteen named sub-layers as one block over a stream that arrives in chunks, and loads and
 * stores that block in binary and XML. Both readers build the sub-layers through the shared
 * builder and pass them to adopt, which binds them by name before the block itself changes.
 * forward uses only the bound slots, so a load must come first, and it needs a state from
 * create_state, which carries the attention cache, the call count and the sub-layers' own states
 * from one call to the next. The compressed form shares the record layout and differs in its type
 * and label.
 */
#include "vimora/framescore/nnlayer/conformer.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {

constexpr const char* conformer_source = "vimora/src/lib/framescore/nnlayer/conformer";
constexpr const char* conformer_forward_name = "vimora::impl_host::ConformerLayer::forward";
constexpr const char* expected_label = "Conformer Layer";

// The depth of the conformer readers running on this thread; a crafted file of blocks inside
// blocks stops at max_nesting instead of exhausting the stack.
thread_local int reading_depth = 0;
// The constructor throws before it counts, and a destructor does not run for an object whose
// constructor threw, so the depth stays balanced on a refusal as well as on a normal exit.
struct NestingGuard {
    explicit NestingGuard(const kit::Where& where) {
        if (reading_depth >= ConformerLayer::max_nesting)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "Conformer blocks nest more than %d deep",
                                ConformerLayer::max_nesting);
        ++reading_depth;
    }
    ~NestingGuard() { --reading_depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// forward uses cache_frame as a column count, so a negative value must not get past a loader. Zero
// is allowed and means that no frames are carried over.
void refuse_negative_cache(std::int32_t cache_frame, const std::string& type,
                           const kit::Where& where) {
    if (cache_frame < 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s cannot keep a negative cache_frame (%d)", type.c_str(),
                            static_cast<int>(cache_frame));
}

// What a seekable stream still holds, or -1 when it cannot tell.
std::int64_t bytes_left(std::istream& stream) {
    const std::istream::pos_type here = stream.tellg();
    if (here == std::istream::pos_type(-1)) return -1;
    stream.seekg(0, std::ios::end);
    const std::istream::pos_type end = stream.tellg();
    stream.seekg(here);
    return end == std::istream::pos_type(-1) ? -1 : static_cast<std::int64_t>(end - here);
}

// Both readers share this call: the binary one passes a null element and the live stream, the XML
// one passes the element and an empty stream. A sub-layer may itself be a conformer block, which
// brings control back to the loaders here and is why they count their depth.
std::shared_ptr<NNLayer> build_sublayer(const std::string& kind, const std::string& name,
                                        const XmlNode* element, std::istream& stream) {
    return std::shared_ptr<NNLayer>(
        Builder<NNLayerBuilder>::get_factory(kind)(name, element, stream));
}

// States are keyed by the layer pointer, not by name, so a state fits only a block that holds the
// very same sub-layer objects.
const std::shared_ptr<NNLayerState>& state_of(const ConformerLayerState& state,
                                              const std::shared_ptr<NNLayer>& layer) {
    const auto found = state.sublayer_states.find(layer);
    if (found == state.sublayer_states.end()) throw std::out_of_range("invalid map<K, T> key");
    return found->second;
}

[[noreturn]] void refuse_shape(const std::string& type, const char* what, const char* name,
                               Eigen::Index rows, Eigen::Index cols, Eigen::Index want_rows,
                               Eigen::Index want_cols) {
    throw_runtime_error(conformer_source, __LINE__, conformer_forward_name, nullptr,
                        "Layer %s: %s %s gave %lld x %lld, not %lld x %lld", type.c_str(), what,
                        name, static_cast<long long>(rows), static_cast<long long>(cols),
                        static_cast<long long>(want_rows), static_cast<long long>(want_cols));
}

}  // namespace

// The order is a contract: set_component stores the layer called component_names[i] in bound[i],
// and forward indexes bound by Component. Moving a name without its enumerator would run the wrong
// layer. The names also stand in the order in which forward runs them.
const std::array<const char*, ConformerLayer::component_count> ConformerLayer::component_names = {
    "norm1", "fc1",   "act1", "fc2",   "norm2", "mha1", "norm3", "conv1", "act2",
    "conv2", "norm4", "act3", "conv3", "norm5", "fc3",  "act4",  "fc4",   "norm6"};

// ---- State -------------------------------------------------------------------------------------

std::shared_ptr<NNLayerState> ConformerLayerState::clone() const {
    // The work matrices are left out because forward fills them afresh before reading them.
    // Sub-layer states are cloned deeply while their keys stay the same layer pointers, so the
    // copy works with the same block and then advances on its own.
    auto copy = std::make_shared<ConformerLayerState>();
    copy->call_count = call_count;
    copy->pos_block = pos_block;
    copy->attention_cache = attention_cache;
    for (const auto& [layer, state] : sublayer_states)
        copy->sublayer_states.emplace(layer, state ? state->clone() : nullptr);
    return copy;
}

// ---- ConformerLayer ----------------------------------------------------------------------------

ConformerLayer::ConformerLayer(std::string name) : NNLayer(std::move(name), "Conformer") {}

ConformerLayer::ConformerLayer(std::string name, const XmlNode* element)
    : ConformerLayer(std::move(name)) {
    load_xml(element);
}

ConformerLayer::~ConformerLayer() = default;

void ConformerLayer::set_component() {
    for (std::size_t i = 0; i < component_count; ++i) {
        const std::string_view name = component_names[i];
        // The search takes the first match, so when two sub-layers share a name the earlier one in
        // the list is bound. Sub-layers with other names stay in the list and are still stored,
        // but forward does not run them.
        const auto found = std::find_if(sublayers.begin(), sublayers.end(),
                                        [&](const auto& layer) { return layer->get_name() == name; });
        if (found == sublayers.end())
            throw_runtime_error(conformer_source, __LINE__, "vimora::impl_host::ConformerLayer::set_component",
                                nullptr, "\"%s\" sublayer not found in ConformerLayer",
                                component_names[i]);
        bound[i] = *found;
    }
}

void ConformerLayer::load_record(std::istream& stream, const char* function) {
    const kit::Where where(conformer_source, function);
    const NestingGuard nesting(where);
    const auto cache = kit::read_labelled_field<std::int32_t>(stream, expected_label, where);
    const auto last = kit::read_labelled_field<std::int32_t>(stream, expected_label, where);
    refuse_negative_cache(cache, get_type(), where);
    const auto count = kit::read_labelled_field<std::uint64_t>(stream, expected_label, where);
    // Every entry takes two lengths at least.
    const std::int64_t left = bytes_left(stream);
    // Dividing the bytes left, instead of multiplying count by 16, keeps a huge count from
    // overflowing. With 100 bytes left, 100 / 16 = 6 entries is the most accepted. A stream that
    // cannot tell its size skips this test.
    if (left >= 0 && count > static_cast<std::uint64_t>(left) / 16)
        throw InvalidFormat(where.file, where.line, where.function, expected_label);
    // Nothing is reserved from count, so on a stream of unknown size memory grows only with
    // entries that were really read.
    std::vector<std::shared_ptr<NNLayer>> read;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string name = kit::read_text(stream, expected_label, where);
        const std::string kind = kit::read_text(stream, expected_label, where);
        read.push_back(build_sublayer(kind, name, nullptr, stream));
    }
    // The trailing optional data is not kept, but it has to be consumed: after a nested block, the
    // enclosing record goes on reading from this position.
    OptionalData dropped;
    dropped.read(stream);
    adopt(cache, last != 0, std::move(read));
}

void ConformerLayer::adopt(std::int32_t cache, bool last,
                           std::vector<std::shared_ptr<NNLayer>> read) {
    // The block takes what was read only once all of it binds.
    ConformerLayer loaded(*this);
    loaded.sublayers = std::move(read);
    // A missing name throws here, while only the copy has changed. The assignments below just copy
    // scalars and move containers, so the block is never left half loaded.
    loaded.set_component();
    cache_frame = cache;
    last_layer = last;
    sublayers = std::move(loaded.sublayers);
    bound = std::move(loaded.bound);
}

// Field order and widths must mirror load_record: cache_frame and the last_layer flag as 32-bit
// values, a 64-bit count, the entries, then the optional data.
void ConformerLayer::dump_record(std::ostream& stream) const {
    kit::write_field(stream, cache_frame);
    kit::write_field<std::int32_t>(stream, last_layer ? 1 : 0);
    kit::write_field<std::uint64_t>(stream, sublayers.size());
    for (const auto& layer : sublayers) {
        kit::write_text(stream, layer->get_name());
        // The type goes ahead of the body because the reader needs it to pick the factory that
        // will parse that body.
        kit::write_text(stream, layer->get_type());
        layer->dump_binary(stream);
    }
    OptionalData().write(stream);
}

void ConformerLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::ConformerLayer::load_binary";
    kit::read_label(stream, "Conformer", expected_label, kit::Where(conformer_source, function));
    load_record(stream, function);
}

void ConformerLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "Conformer");
    dump_record(stream);
}

void ConformerLayer::load_xml(const XmlNode* element) {
    const kit::Where where(conformer_source, "vimora::impl_host::ConformerLayer::load_xml");
    const NestingGuard nesting(where);
    kit::check_xml_type(element, "Conformer", "ConformerLayer::load_xml()", where);
    const std::int32_t cache = kit::stoi32(fetch_attribute(element, "cache_frame"));
    refuse_negative_cache(cache, get_type(), where);
    // After lower-casing, only "false" and "0" mean false and other text means true: "False" gives
    // false, while "no" gives true.
    std::string last = fetch_attribute_or_default(element, "last_layer", "false");
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(last.begin(), last.end(), last.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const XmlNode* group = element->first_node("sublayers", 0, true);
    if (group == nullptr)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "couldn't find \"layers\" tag");
    // The list starts with the sub-layers already held, so an XML load adds to them, whereas
    // load_record replaces them.
    std::vector<std::shared_ptr<NNLayer>> read = sublayers;
    // Several "sublayers" groups are accepted and joined in document order, but each must hold at
    // least one "layer".
    for (; group != nullptr; group = group->next_sibling("sublayers", 0, true)) {
        const XmlNode* child = group->first_node("layer", 0, true);
        if (child == nullptr)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "couldn't find \"layer\" tag");
        for (; child != nullptr; child = child->next_sibling("layer", 0, true)) {
            const std::string kind = fetch_attribute(child, "type");
            const std::string id = fetch_attribute(child, "id");
            // Every sub-layer is built from its element, whatever form it names.
            (void)fetch_attribute_or_default(child, "format", "text/xml");
            std::istringstream none;
            read.push_back(build_sublayer(kind, id, child, none));
        }
    }
    adopt(cache, !(last == "false" || last == "0"), std::move(read));
}

void ConformerLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "Conformer", get_name());
    store_attribute(document, element, "cache_frame", std::to_string(cache_frame));
    store_attribute(document, element, "last_layer", last_layer ? "true" : "false");
    XmlNode* group = kit::append_child(element, document, "sublayers");
    for (const auto& layer : sublayers) layer->dump_xml(group, document);
}

std::shared_ptr<NNLayerState> ConformerLayer::create_state() const {
    auto state = std::make_shared<ConformerLayerState>();
    // States are made for the whole list, not just the bound slots. A layer object listed twice
    // gets a single state.
    for (const auto& layer : sublayers)
        if (state->sublayer_states.count(layer) == 0)
            state->sublayer_states.emplace(layer, layer->create_state());
    return state;
}

std::shared_ptr<Minibatch> ConformerLayer::forward(const MinibatchList& inputs,
                                                   std::shared_ptr<NNLayerState> state) const {
    const kit::Where where(conformer_source, conformer_forward_name);
    const std::string type = get_type();
    const Eigen::MatrixXf& X = kit::single_input(inputs, type, where).content;
    // The cast also yields null for a null state, so a missing state and one of another layer kind
    // are refused alike.
    auto* own = dynamic_cast<ConformerLayerState*>(state.get());
    if (own == nullptr)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s needs a state made by a conformer block", type.c_str());
    ConformerLayerState& s = *own;
    // All slots and their states are checked before the first sub-layer runs, so an unloaded block
    // or a foreign state is refused before any sub-layer state can advance.
    for (const auto& layer : bound) {
        if (!layer)
            throw_runtime_error(where.file, where.line, where.function, nullptr,
                                "Layer %s has no sub-layers loaded", type.c_str());
        (void)state_of(s, layer);
    }

    // The top d rows of X hold the frames in their first T columns, and the next d rows hold a
    // positional block that fills all C columns.
    const Eigen::Index C = X.cols(), d = X.rows() / 2;
    // T, the number of new frames, is derived from the width. On the first call C = 7 gives T = 4.
    // Later calls also count the cached frames: with cache_frame 10, C = 27 gives (27 - 20 + 1) /
    // 2 = 4.
    const Eigen::Index T = s.call_count == 0 ? (C + 1) / 2 : (C - 2 * Eigen::Index{cache_frame} + 1) / 2;
    // The division rounds down, so later calls verify the width backwards: with cache_frame 10, C
    // = 28 also gives T = 4, but 2 * (10 + 4) - 1 = 27 and the block is refused. A width too small
    // for the cache shows up as T < 1.
    if (d < 1 || T < 1 || (s.call_count > 0 && C != 2 * (cache_frame + T) - 1))
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s cannot take a %lld x %lld block on call %d (cache_frame %d)",
                            type.c_str(), static_cast<long long>(X.rows()),
                            static_cast<long long>(C), static_cast<int>(s.call_count),
                            static_cast<int>(cache_frame));
    ConformerLayerState::Work& w = s.work;
    w.x = X.topLeftCorner(d, T);
    w.next_pos = X.middleRows(d, d);

    // The sub-layers of one module, the first fed the module input, each next one the previous
    // result as returned.
    const auto chain = [&](std::initializer_list<Component> steps, const Eigen::MatrixXf& input) {
        std::shared_ptr<Minibatch> value = std::make_shared<Minibatch>(input);
        for (const Component step : steps)
            value = bound[step]->forward(MinibatchList{value}, state_of(s, bound[step]));
        return value;
    };
    // x := x + weight * result, the result of the input's shape.
    const auto add = [&](const std::shared_ptr<Minibatch>& result, float weight, const char* last) {
        const Eigen::MatrixXf& y = result->content;
        // Eigen checks matching sizes only by assertion, so without this test a build with
        // assertions off could read past the smaller matrix.
        if (y.rows() != w.x.rows() || y.cols() != w.x.cols())
            refuse_shape(type, "module result of", last, y.rows(), y.cols(), w.x.rows(),
                         w.x.cols());
        if (weight == 1.0f)
            w.x += y;
        else
            w.x += weight * y;
    };

    // The first and the last feed-forward module each add half of their result to x, while
    // attention and convolution add theirs in full.
    add(chain({norm1, fc1, act1, fc2}, w.x), 0.5f, "fc2");

    // Self-attention over the cached frames followed by this call's.
    {
        // normed has to outlive n, which is a reference into it.
        const std::shared_ptr<Minibatch> normed = chain({norm2}, w.x);
        const Eigen::MatrixXf& n = normed->content;
        const Eigen::Index a = n.rows(), cached = s.attention_cache.cols();
        if (cached > 0 && s.attention_cache.rows() != a)
            refuse_shape(type, "attention input of", "norm2", a, n.cols(),
                         s.attention_cache.rows(), n.cols());
        w.attention.resize(a, cached + n.cols());
        w.attention.leftCols(cached) = s.attention_cache;
        w.attention.rightCols(n.cols()) = n;
        // The next cache is the newest cache_frame columns of the joined frames, built in the work
        // area so that the current cache survives if a later step throws.
        const Eigen::Index L = w.attention.cols(), keep = cache_frame;
        if (keep <= L) {
            w.next_cache = w.attention.rightCols(keep);
        } else {
            // With fewer frames than cache_frame, zeros fill the older side, because the width
            // formula for later calls counts on exactly cache_frame cached columns. With
            // cache_frame 10 and 4 first frames, the cache gets 6 zero columns and then the 4
            // frames.
            w.next_cache.setZero(a, keep);
            w.next_cache.rightCols(L) = w.attention;
        }
        // The attention layer takes one matrix: three copies of the frames side by side in the top
        // a rows, and the positional block at the left of the bottom d rows. With 10 cached and 4
        // new frames, L = 14, the matrix is 42 wide, the positions fill 27 columns and the last 15
        // stay zero there.
        w.packed.setZero(a + d, 3 * L);
        for (Eigen::Index k = 0; k < 3; ++k) w.packed.middleCols(k * L, L).topRows(a) = w.attention;
        // While norm2 keeps the frame count at T, C never exceeds 3 * L and the whole block fits.
        // The minimum matters only if norm2 returns fewer columns.
        const Eigen::Index positions = std::min(C, 3 * L);
        w.packed.bottomLeftCorner(d, positions) = w.next_pos.leftCols(positions);
        const std::shared_ptr<Minibatch> attended = chain({mha1}, w.packed);
        const Eigen::MatrixXf& y = attended->content;
        if (y.rows() != w.x.rows() || y.cols() < T)
            refuse_shape(type, "attention result of", "mha1", y.rows(), y.cols(), w.x.rows(), T);
        // Cached frames come first in the attention input, so the last T columns belong to this
        // call's frames and the rest are dropped.
        w.x += y.rightCols(T);
    }

    add(chain({norm3, conv1, act2, conv2, norm4, act3, conv3}, w.x), 1.0f, "conv3");
    add(chain({norm5, fc3, act4, fc4}, w.x), 0.5f, "fc4");
    std::shared_ptr<Minibatch> out = chain({norm6}, w.x);

    // A following block expects the input layout again, so the result goes to the top left and the
    // positional block below it, at the full width C. With T = 4 and C = 27, the upper part has 23
    // zero columns. The last block returns the norm6 result alone.
    if (!last_layer) {
        const Eigen::MatrixXf& y = out->content;
        Eigen::MatrixXf stacked = Eigen::MatrixXf::Zero(y.rows() + d, C);
        stacked.topLeftCorner(y.rows(), std::min(y.cols(), C)) = y.leftCols(std::min(y.cols(), C));
        stacked.bottomRows(d) = w.next_pos;
        out = std::make_shared<Minibatch>(std::move(stacked));
    }
    // The call went through: the stream takes its new positional block and cache.
    s.pos_block.swap(w.next_pos);
    // Swapping hands the old cache's storage to the work area, where the next call can reuse it.
    s.attention_cache.swap(w.next_cache);
    // A count above zero makes the next call include the cached frames in its width formula, so it
    // must advance together with the cache.
    ++s.call_count;
    return out;
}

// The block cannot run without a stream state, so the stateless overload always throws.
std::shared_ptr<Minibatch> ConformerLayer::forward(const MinibatchList&) const {
    throw_runtime_error(conformer_source, __LINE__, conformer_forward_name, nullptr, "NOT IMPLEMENTED");
}

bool ConformerLayer::is_variable_length() const { return true; }

std::shared_ptr<float[]> ConformerLayer::alloc_buffer(const std::string&, std::size_t rows,
                                                      std::size_t cols) const {
    // The floats are not initialised, so a caller must write them before reading.
    return std::shared_ptr<float[]>(new float[rows * cols]);
}

// The sub-layer kinds are looked up in this same registry, so they must be registered as well
// before a block is loaded.
void ConformerLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("Conformer", kit::loading_factory<ConformerLayer>());
}

void ConformerLayer::regist_compressed_builder() {
    kit::regist_compressed<ConformerLayer, CompressedConformerLayer>("Conformer",
                                                                     "CompressedConformer");
}

// ---- CompressedConformerLayer ------------------------------------------------------------------

CompressedConformerLayer::CompressedConformerLayer(std::string name)
    : ConformerLayer(std::move(name)) {
    // The base constructor has already set "Conformer", so the type is replaced afterwards. An
    // enclosing block stores this type as the entry's kind, and it has to lead back to the reader
    // that expects the compressed label.
    set_type("CompressedConformer");
}

CompressedConformerLayer::CompressedConformerLayer(const ConformerLayer& layer)
    : ConformerLayer(layer) {
    set_type("CompressedConformer");
}

void CompressedConformerLayer::load_binary(std::istream& stream) {
    constexpr const char* function = "vimora::impl_host::CompressedConformerLayer::load_binary";
    // Only the label differs from the plain form. The body goes through the same load_record, with
    // this function's name passed along for its errors.
    kit::read_label(stream, "CompressedConformer", expected_label, kit::Where(conformer_source, function));
    load_record(stream, function);
}

void CompressedConformerLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "CompressedConformer");
    dump_record(stream);
}

}  // namespace vimora::impl_host
