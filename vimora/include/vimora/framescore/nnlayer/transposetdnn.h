// "TransposeTDNN": the transposed time-delay layer. Every input frame is spread through the K
// taps into the output, `stride` output frames per input frame and taps `dilation` frames apart,
// and the overlapping contributions add up; `pad` frames are trimmed from each end (from the
// stream's start only when causal). A causal layer withholds the last Kw - `stride` output
// frames of a block, which still lack the next block's contributions, and finishes them with
// the next block, so a stream fed in blocks yields the frames one call on the whole stream
// yields.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

#include "vimora/framescore/nnlayer/tdnn.h"

namespace vimora::impl_host {

class TransposeTDNNLayerState : public NNLayerState {
public:
    std::shared_ptr<NNLayerState> clone() const override;

    // The number of taps and the stride of the layer that made the state.
    std::size_t taps = 0;
    int step = 0;
    // Causal layers: the withheld output frames (Kw - stride of them), without the bias.
    Eigen::MatrixXf carry;
    // The frame count of the previous causal block.
    std::int32_t last_input_frames = 0;
    // Causal layers: the output frames still to be trimmed from the stream's start.
    std::int64_t lead = 0;
    // The call's untrimmed output, reused from call to call.
    Eigen::MatrixXf work;
};

class TransposeTDNNLayer : public TimeDelayLayer {
public:
    explicit TransposeTDNNLayer(std::string name);
    TransposeTDNNLayer(std::string name, std::string type);
    TransposeTDNNLayer(const TransposeTDNNLayer& other) = default;
    ~TransposeTDNNLayer() override;

    using TimeDelayLayer::forward;

    std::shared_ptr<NNLayerState> create_state() const override;
    // Refuses a `stride` below 1 and a state this layer did not make before anything changes.
    // A block that yields no frame returns an empty minibatch.
    std::shared_ptr<Minibatch> forward(const MinibatchList& inputs,
                                       std::shared_ptr<NNLayerState> state) const override;

    static void regist_builder();
    static void regist_compressed_builder();
};

class CompressedTransposeTDNNLayer : public TransposeTDNNLayer {
public:
    explicit CompressedTransposeTDNNLayer(std::string name);
    // Shares the loaded layer's taps and buffers; nothing is copied or rounded.
    explicit CompressedTransposeTDNNLayer(const TransposeTDNNLayer& plain);
};

}  // namespace vimora::impl_host
