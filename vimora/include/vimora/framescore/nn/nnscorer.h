// The frame scorers that run an NN parameter's forward path over blocks of frames, keeping every
// layer's per-stream state from one block to the next.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vimora/framescore/framescorer.h"
#include "vimora/framescore/nn/nnparameter.h"

namespace vimora::impl_host {

using LayerStates = std::map<std::string, std::shared_ptr<NNLayerState>>;

// Every layer must return as many frames as it received.
class NNScorer : public FrameScorer {
public:
    // The parameter must outlive the scorer.
    explicit NNScorer(const NNParameter& param);
    ~NNScorer() override;

    // An empty pointer is refused ("didn't set input data"), an empty list by the minibatch.
    void set_data(FrameList frames) override;
    // k of 2 or more runs the network on every k-th frame and repeats each result k times;
    // k of 1 or less runs every frame.
    void set_frame_skip(std::int32_t k) override;
    // New layer states: the next block starts a new stream.
    void reset() override;
    // Raises when the frame or the dimension lies outside the scores.
    float get_score(std::uint64_t frame, std::uint64_t dimension) override;
    std::uint64_t get_score_dim() const override;
    Eigen::MatrixXf get_scores() override;
    virtual void execute();

    const Minibatch& get_layer_output(const std::string& name) const;
    // The states are shared with the caller, not copied.
    void set_layer_states(const LayerStates& states);
    // Independent copies of the states.
    LayerStates get_layer_states() const;

protected:
    // Runs the forward path on `current`; with `check_frames`, every layer must return
    // `expected` frames. Returns the last layer's output.
    std::shared_ptr<Minibatch> run_layers(std::shared_ptr<Minibatch> current, bool check_frames,
                                          std::uint64_t expected, const char* function);
    // The input sampled at every k-th frame (the input itself when k <= 1), after the checks
    // for missing and mismatched input.
    std::shared_ptr<Minibatch> sampled_input(const char* function) const;
    // `columns` frames, frame t taken from computed frame t / k.
    std::shared_ptr<Minibatch> repeated(const std::shared_ptr<Minibatch>& computed,
                                        std::uint64_t columns) const;
    std::int32_t skip() const { return frame_skip > 1 ? frame_skip : 1; }
    void finish_run(std::shared_ptr<Minibatch> result);

    const NNParameter& param;
    std::int32_t frame_skip = 1;
    bool executed = false;
    std::shared_ptr<Minibatch> input;
    std::shared_ptr<Minibatch> output;
    std::map<std::string, std::shared_ptr<Minibatch>> layer_outputs;
    LayerStates layer_states;
};

// Layers may change the number of frames.
class NNScorerVariableLength : public NNScorer {
public:
    using NNScorer::NNScorer;
    // With frame skip k and T input frames: when the network returns (T - 1) / k + 1 frames,
    // the scores have T columns; otherwise every computed frame is repeated k times.
    void execute() override;
};

// For networks with latency-controlled layers that hold frames back between blocks: no data
// runs the network on zero frames, which collects what the layers still hold.
class NNScorerForLCBLSTM : public NNScorerVariableLength {
public:
    using NNScorerVariableLength::NNScorerVariableLength;
    // An empty pointer or an empty list leaves the scorer without input.
    void set_data(FrameList frames) override;
    // With frame skip k every computed frame is repeated k times.
    void execute() override;
};

}  // namespace vimora::impl_host
