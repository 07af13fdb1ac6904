// The LSTM cell shared by the layers of the LSTM family: the frame loop, the state and shape
// checks and their texts.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>

#include "layer_kit.h"
#include "vimora/framescore/nnlayer/lstm.h"

namespace vimora::impl_host::cell {

// The state as the stream state of a layer of `cells` cells: a null state is refused ("Layer %s
// needs its stream state"), another kind raises std::bad_cast, vectors of another length
// "Layer %s got a state of %d and %d values for %d cells".
LSTMLayerState& stream_state(const std::shared_ptr<NNLayerState>& state, Eigen::Index cells,
                             const std::string& type, const kit::Where& where);

// The frame's input must have `width` rows, else "Dimension mismatch in layer %s".
void check_input_width(const Minibatch& input, Eigen::Index width, const std::string& type,
                       const kit::Where& where);

// Weights whose shapes agree: lateral rows = 4 x lateral columns, and upward rows, bias length
// and lateral rows all equal; the texts name the layer type ("LSTM") and the lateral weight as
// its element is called.
void check_shapes(Eigen::Index upward_rows, Eigen::Index bias, Eigen::Index lateral_rows,
                  Eigen::Index lateral_cols, const char* type, const kit::Where& where,
                  const char* lateral_name = "lateral_weight");
// The same, then a lateral bias as long as the upward bias: else "Size of upward_bias [%d] and
// lateral_bias [%d] do not match ".
void check_shapes(Eigen::Index upward_rows, Eigen::Index bias, Eigen::Index lateral_rows,
                  Eigen::Index lateral_cols, Eigen::Index lateral_bias, const char* type,
                  const kit::Where& where, const char* lateral_name = "lateral_weight");

// Runs every frame of X from (h, c) of the state, frame by frame, with preactivation(h, x, z,
// scratch) writing the 4N gate inputs of one frame; the state takes the last frame's h and c
// only when every frame has run. Allocates nothing per frame.
template <class Preactivation>
Eigen::MatrixXf run_frames(const Eigen::MatrixXf& X, LSTMLayerState& state,
                           Preactivation&& preactivation) {
    const Eigen::Index N = state.hidden.size(), T = X.cols();
    Eigen::MatrixXf Y(N, T);
    Eigen::VectorXf h = state.hidden, c = state.cell, z(4 * N);
    LSTMScratch scratch;
    scratch.lateral.resize(4 * N);
    scratch.upward.resize(4 * N);
    for (Eigen::Index t = 0; t < T; ++t) {
        preactivation(h.data(), X.col(t).data(), z.data(), scratch);
        auto g = z.head(N).array();
        auto gates = z.tail(3 * N).array();
        g = g.tanh();
        gates = ((-gates).exp() + 1.0f).inverse();
        c.array() = z.head(N).array() * z.segment(N, N).array() +
                    z.segment(2 * N, N).array() * c.array();
        h.array() = z.tail(N).array() * c.array().tanh();
        Y.col(t) = h;
    }
    state.hidden = std::move(h);
    state.cell = std::move(c);
    return Y;
}

// A layer's forward with a state: the one input of `input_width` rows, the state of `cells`
// cells, then the frames through the layer's own (virtual) gate_preactivation.
template <class Layer>
std::shared_ptr<Minibatch> forward(const Layer& layer, const MinibatchList& inputs,
                                   const std::shared_ptr<NNLayerState>& state,
                                   Eigen::Index input_width, Eigen::Index cells,
                                   const kit::Where& where) {
    const Minibatch& input = kit::single_input(inputs, layer.get_type(), where);
    check_input_width(input, input_width, layer.get_type(), where);
    LSTMLayerState& stream = stream_state(state, cells, layer.get_type(), where);
    return std::make_shared<Minibatch>(run_frames(
        input.content, stream,
        [&layer](const float* h, const float* x, float* z, LSTMScratch& scratch) {
            layer.gate_preactivation(h, x, z, scratch);
        }));
}

// The two quantized products of a frame into scratch.lateral and scratch.upward.
void quantized_products(const QuantizedMatrix& upward, const QuantizedMatrix& lateral,
                        const float* h, const float* x, LSTMScratch& scratch);

}  // namespace vimora::impl_host::cell
