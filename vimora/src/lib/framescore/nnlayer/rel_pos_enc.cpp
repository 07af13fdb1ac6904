/*
 * Scales a block of feature columns by the square root of the feature count and stacks sinusoidal
 * encodings of relative positions under it. The stateful forward does the work, while the state
 * made by create_state keeps the sine and cosine tables and a call count between calls.
 * make_position_tables fills the tables on demand, and they are reused until a longer block or
 * another feature count arrives. From the second call on, cache_frame extra positions are encoded.
 * The loaders and dumpers carry cache_frame and reserve through binary records and XML.
 */
#include "vimora/framescore/nnlayer/rel_pos_enc.h"

#include <cmath>
#include <limits>

#include "layer_kit.h"

namespace vimora::impl_host {
namespace {

constexpr const char* rel_pos_enc_source = "vimora/src/lib/framescore/nnlayer/rel_pos_enc";
constexpr const char* rel_pos_enc_forward_name = "vimora::impl_host::RelPositionalEncodingLayer::forward";

// Zero is accepted for both counts: no cached frames, and tables built without rounding up. Both
// loaders call this before they store anything, so a rejected pair never reaches forward.
void check_counts(std::int32_t cache_frame, std::int32_t reserve, const std::string& type,
                  const kit::Where& where) {
    if (cache_frame < 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The cache_frame of layer %s must not be negative (%d)", type.c_str(),
                            static_cast<int>(cache_frame));
    if (reserve < 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The reserve of layer %s must not be negative (%d)", type.c_str(),
                            static_cast<int>(reserve));
}

}  // namespace

std::shared_ptr<NNLayerState> RelPositionalEncodingLayerState::clone() const {
    // The call count is copied too, so a clone made after the first block also encodes the cached
    // positions.
    return std::make_shared<RelPositionalEncodingLayerState>(*this);
}

RelPositionalEncodingLayer::RelPositionalEncodingLayer(std::string name)
    : NNLayer(std::move(name), "RelPosEnc") {}

RelPositionalEncodingLayer::RelPositionalEncodingLayer(std::string name, const XmlNode* element)
    : RelPositionalEncodingLayer(std::move(name)) {
    load_xml(element);
}

std::shared_ptr<NNLayerState> RelPositionalEncodingLayer::create_state() const {
    return std::make_shared<RelPositionalEncodingLayerState>();
}

void RelPositionalEncodingLayer::load_binary(std::istream& stream) {
    const kit::Where where(rel_pos_enc_source, "vimora::impl_host::RelPositionalEncodingLayer::load_binary");
    kit::read_label(stream, "RelPosEnc", "RelPositionalEncoding Layer", where);
    // The read order must match dump_binary. Both values stay in locals until check_counts accepts
    // them, so a throw leaves the layer as it was.
    const auto cache = kit::read_field<std::int32_t>(stream, "cache_frame", where);
    const auto grain = kit::read_field<std::int32_t>(stream, "reserve", where);
    check_counts(cache, grain, get_type(), where);
    cache_frame = cache;
    reserve = grain;
}

void RelPositionalEncodingLayer::dump_binary(std::ostream& stream) const {
    kit::write_label(stream, "RelPosEnc");
    kit::write_field(stream, cache_frame);
    kit::write_field(stream, reserve);
}

void RelPositionalEncodingLayer::load_xml(const XmlNode* element) {
    const kit::Where where(rel_pos_enc_source, "vimora::impl_host::RelPositionalEncodingLayer::load_xml");
    kit::check_xml_type(element, "RelPosEnc", "RelPositionalEncodingLayer::load_xml()", where);
    const std::int32_t cache = kit::stoi32(fetch_attribute(element, "cache_frame"));
    // Without a reserve attribute the layer keeps its current value.
    std::int32_t grain = reserve;
    if (const XmlAttribute* attribute = element->first_attribute("reserve", 0, true))
        grain = kit::stoi32(std::string(attribute->value(), attribute->value_size()));
    check_counts(cache, grain, get_type(), where);
    cache_frame = cache;
    reserve = grain;
}

void RelPositionalEncodingLayer::dump_xml(XmlNode* parent, XmlAllocator& document) const {
    XmlNode* element = kit::append_layer_element(parent, document, "RelPosEnc", get_name());
    store_attribute(document, element, "cache_frame", std::to_string(cache_frame));
    store_attribute(document, element, "reserve", std::to_string(reserve));
}

// Column p stands for position p in the positive table and -p in the negative one, with sines in
// even rows and cosines in odd rows. Row pair k has the frequency 10000^(-2k/d), so d = 4 gives 1
// and 0.01. d must be even: the matrices start uninitialised, and the last row of an odd d would
// never be written.
std::pair<Eigen::MatrixXf, Eigen::MatrixXf> RelPositionalEncodingLayer::make_position_tables(
    std::int64_t d, std::int64_t R) {
    const std::int64_t half = d / 2;
    const auto scale = static_cast<float>(-std::log(10000.0) / static_cast<double>(d));
    Eigen::MatrixXf positive(d, R), negative(d, R);
    for (std::int64_t k = 0; k < half; ++k) {
        const float frequency = std::exp(static_cast<float>(2 * k) * scale);
        for (std::int64_t p = 0; p < R; ++p) {
            const float angle = frequency * static_cast<float>(p);
            positive(2 * k, p) = std::sin(angle);
            positive(2 * k + 1, p) = std::cos(angle);
            negative(2 * k, p) = std::sin(-angle);
            negative(2 * k + 1, p) = std::cos(-angle);
        }
    }
    return {std::move(positive), std::move(negative)};
}

std::shared_ptr<Minibatch> RelPositionalEncodingLayer::forward(
    const MinibatchList& inputs, std::shared_ptr<NNLayerState> state) const {
    const kit::Where where(rel_pos_enc_source, rel_pos_enc_forward_name);
    const Eigen::MatrixXf& x = kit::single_input(inputs, get_type(), where).content;
    // The cast also yields null for a null state, so a missing state and one of another kind end
    // in the same error.
    auto* own = dynamic_cast<RelPositionalEncodingLayerState*>(state.get());
    if (own == nullptr)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s needs the state made by its own create_state",
                            get_type().c_str());
    const Eigen::Index d = x.rows();
    if (d % 2 != 0)
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s needs an even number of features, not %lld",
                            get_type().c_str(), static_cast<long long>(d));
    // With cache_frame 4, blocks of 8 columns give L = 8 on the first call and 12 on later ones.
    const std::int64_t L = x.cols() + (own->call_count != 0 ? std::int64_t{cache_frame} : 0);
    if (L < 1 || L > std::numeric_limits<std::int32_t>::max())
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Layer %s cannot encode a block of %lld positions", get_type().c_str(),
                            static_cast<long long>(L));

    if (own->positive_table.cols() < L || own->positive_table.rows() != d) {
        std::int64_t R = L;
        // Rounds up to a multiple of reserve so that slightly longer blocks need no rebuild: L =
        // 10 with reserve 8 gives 16 columns.
        if (reserve > 0) R = std::max<std::int64_t>(1, (L + reserve - 1) / reserve) * reserve;
        auto [positive, negative] = make_position_tables(d, R);
        own->positive_table = std::move(positive);
        own->negative_table = std::move(negative);
    }

    // The zero fill matters, because the upper half is written only in its first x.cols() columns.
    Eigen::MatrixXf out = Eigen::MatrixXf::Zero(2 * d, 2 * L - 1);
    const auto s = static_cast<float>(std::sqrt(static_cast<double>(d)));
    out.topLeftCorner(d, x.cols()) = s * x;
    // Reversing puts the highest position first and position 0 in column L - 1. The negative part
    // then starts at table column 1 so that 0 is not repeated: L = 3 gives 2, 1, 0, -1, -2.
    out.bottomLeftCorner(d, L) = own->positive_table.leftCols(L).rowwise().reverse();
    out.bottomRightCorner(d, L - 1) = own->negative_table.middleCols(1, L - 1);
    // Only zero or non-zero matters to forward, so the count stops at the maximum instead of
    // overflowing.
    if (own->call_count < std::numeric_limits<std::int32_t>::max()) ++own->call_count;
    return std::make_shared<Minibatch>(std::move(out));
}

std::shared_ptr<Minibatch> RelPositionalEncodingLayer::forward(const MinibatchList&) const {
    throw_runtime_error(rel_pos_enc_source, __LINE__, rel_pos_enc_forward_name, nullptr, "NOT IMPLEMENTED");
}

void RelPositionalEncodingLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("RelPosEnc", kit::loading_factory<RelPositionalEncodingLayer>());
}

}  // namespace vimora::impl_host
