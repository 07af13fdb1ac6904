// The conformer block: a composite layer of 18 named sub-layers of any registered kind, run as a
// half-weighted feed-forward module, a relative self-attention module over the stream's cached
// left context, a convolution module, a second half-weighted feed-forward module and a final
// normalisation. And its form whose binary record carries its own label.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vimora/framescore/nnlayer/nnlayer.h"

namespace vimora::impl_host {

// What a conformer block keeps of one stream: the calls done, every listed sub-layer's own
// state (keyed by the sub-layer object), the latest positional block, the attention cache, and
// the block's work matrices, reused from call to call.
class ConformerLayerState : public NNLayerState {
public:
    // A deep copy: the matrices and every sub-layer state cloned.
    std::shared_ptr<NNLayerState> clone() const override;

    std::int32_t call_count = 0;
    std::map<std::shared_ptr<NNLayer>, std::shared_ptr<NNLayerState>> sublayer_states;
    Eigen::MatrixXf pos_block;
    Eigen::MatrixXf attention_cache;

    // Work space of one call; its contents mean nothing between calls.
    struct Work {
        Eigen::MatrixXf x, residual, attention, packed, next_pos, next_cache;
    } work;
};

class ConformerLayer : public NNLayer {
public:
    // The bound names, in binding order.
    static constexpr std::size_t component_count = 18;
    static const std::array<const char*, component_count> component_names;
    enum Component : std::size_t {
        norm1, fc1, act1, fc2, norm2, mha1, norm3, conv1, act2, conv2, norm4, act3, conv3, norm5,
        fc3, act4, fc4, norm6
    };
    // Conformer blocks inside conformer blocks: deeper nesting is refused by both readers.
    static constexpr int max_nesting = 4;

    explicit ConformerLayer(std::string name);
    ConformerLayer(std::string name, const XmlNode* element);
    // Shares every sub-layer with the source.
    ConformerLayer(const ConformerLayer& other) = default;
    ~ConformerLayer() override;

    using NNLayer::dump_binary;
    using NNLayer::dump_xml;
    using NNLayer::load_binary;
    using NNLayer::load_xml;

    std::shared_ptr<NNLayerState> create_state() const override;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
    void load_xml(const XmlNode* element) override;
    void dump_xml(XmlNode* parent, XmlAllocator& document) const override;
    // Rows [0, d) hold the T new frames in their first T columns, rows [d, 2d) the C positional
    // columns (d = rows / 2). T = (C + 1) / 2 on a state's first call, (C - 2 cache_frame + 1) / 2
    // after it. Gives norm6's d' x T result, or (last_layer false) that over the positional
    // block in the input's layout.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;
    // Refused ("NOT IMPLEMENTED").
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs) const override;
    bool is_variable_length() const override;
    std::shared_ptr<float[]> alloc_buffer(const std::string& field, std::size_t rows,
                                          std::size_t cols) const;

    // Binds each of the 18 names to the first listed sub-layer of exactly that name; the first
    // name without one is reported.
    void set_component();
    const std::shared_ptr<NNLayer>& component(Component which) const { return bound[which]; }

    static void regist_builder();
    static void regist_compressed_builder();

    std::int32_t cache_frame = 0;
    bool last_layer = false;
    std::array<std::shared_ptr<NNLayer>, component_count> bound;
    std::vector<std::shared_ptr<NNLayer>> sublayers;

protected:
    // The record after its label.
    void load_record(std::istream& stream, const char* function);
    void dump_record(std::ostream& stream) const;
    // Binds `read` and, when that succeeds, takes it with the settings.
    void adopt(std::int32_t cache, bool last, std::vector<std::shared_ptr<NNLayer>> read);
};

class CompressedConformerLayer : public ConformerLayer {
public:
    explicit CompressedConformerLayer(std::string name);
    // Shares the loaded block's sub-layers.
    explicit CompressedConformerLayer(const ConformerLayer& layer);
    using ConformerLayer::dump_binary;
    using ConformerLayer::load_binary;
    void load_binary(std::istream& stream) override;
    void dump_binary(std::ostream& stream) const override;
};

}  // namespace vimora::impl_host
