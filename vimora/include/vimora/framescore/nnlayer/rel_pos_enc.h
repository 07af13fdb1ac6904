// Prepares a block of frames for attention with relative positions: the frames scaled by the
// square root of their size, above the sinusoidal encodings of every relative position between
// them (column c encodes position L - 1 - c). From the second call of a stream on, the block
// length L also counts the `cache_frame` history frames its consumer keeps.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

class RelPositionalEncodingLayerState : public NNLayerState {
public:
    std::shared_ptr<NNLayerState> clone() const override;

    std::int32_t call_count = 0;
    Eigen::MatrixXf positive_table;  // d x R: column p encodes +p
    Eigen::MatrixXf negative_table;  // d x R: column p encodes -p
};

class RelPositionalEncodingLayer : public NNLayer {
public:
    explicit RelPositionalEncodingLayer(std::string name);
    RelPositionalEncodingLayer(std::string name, const XmlNode* element);

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    std::shared_ptr<NNLayerState> create_state() const override;
    // A negative cache_frame or reserve is refused; a failed load leaves the layer as it was.
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // d x T frames give 2d x (2L - 1). Refused: an odd d, a block of no position (L = 0) and L
    // beyond 32 bits. The tables are rebuilt when d changes within the stream.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    // Refused: the layer cannot run without its state.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;

    // The encodings of positions +p and -p, p = 0 .. R - 1, each d x R, sine and cosine rows
    // interleaved (rows 2k and 2k + 1 at the frequency 10000^(-2k/d)).
    static std::pair<Eigen::MatrixXf, Eigen::MatrixXf> make_position_tables(std::int64_t d,
                                                                           std::int64_t R);

    static void regist_builder();

    std::int32_t cache_frame = 0;
    std::int32_t reserve = 0;
};

}  // namespace vimora::impl_host
