/*
 * Runs a transposed time-delay convolution: each input frame is spread over output columns that
 * lie a stride apart from those of the next frame, and overlapping parts add up. create_state
 * sizes the buffers for one stream, and forward refuses a state that does not match the layer. A
 * causal layer keeps its unfinished last columns in the state for the next block, so blocks must
 * arrive in order; otherwise each call stands alone and is trimmed at both ends. The compressed
 * variant inherits this computation.
 */
#include "vimora/framescore/nnlayer/transposetdnn.h"

#include <algorithm>

#include "layer_kit.h"

namespace vimora::impl_host {

TransposeTDNNLayer::TransposeTDNNLayer(std::string name)
    : TransposeTDNNLayer(std::move(name), "TransposeTDNN") {}
TransposeTDNNLayer::TransposeTDNNLayer(std::string name, std::string type)
    : TimeDelayLayer(std::move(name), std::move(type), "TransposeTDNN", "transposetdnn") {}
TransposeTDNNLayer::~TransposeTDNNLayer() = default;

std::shared_ptr<NNLayerState> TransposeTDNNLayerState::clone() const {
    return std::make_shared<TransposeTDNNLayerState>(*this);
}

std::shared_ptr<NNLayerState> TransposeTDNNLayer::create_state() const {
    auto state = std::make_shared<TransposeTDNNLayerState>();
    state->taps = kernels.size();
    state->step = stride;
    // A causal layer's stride never exceeds its kernel width (refused at load).
    const Eigen::Index keep = causal ? static_cast<Eigen::Index>(kernel_width() - stride) : 0;
    // The carry starts as zeros, so the first block needs no special case. Kernel width 5 and
    // stride 2 give 3 columns.
    state->carry = Eigen::MatrixXf::Zero(output_size(), keep);
    // Output columns still to be dropped at the start of a causal stream. forward counts this down
    // across blocks.
    state->lead = causal ? pad : 0;
    return state;
}

std::shared_ptr<Minibatch> TransposeTDNNLayer::forward(
    const MinibatchList& inputs, std::shared_ptr<NNLayerState> state_ptr) const {
    const kit::Where where(source(), "vimora::impl_host::TransposeTDNNLayer::forward");
    const Minibatch& input = kit::single_input(inputs, get_type(), where);
    const Eigen::MatrixXf& x = input.content;
    if (x.rows() != input_size())
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "Dimension mismatch in layer %s", get_type().c_str());
    auto* state = dynamic_cast<TransposeTDNNLayerState*>(state_ptr.get());
    const Eigen::Index out_rows = output_size();
    const std::int64_t keep = kernel_width() - stride;
    if (state == nullptr || kernels.empty() || state->taps != kernels.size() ||
        state->step != stride || state->carry.rows() != out_rows ||
        state->carry.cols() != (causal ? keep : 0))
        throw_runtime_error(where.file, where.line, where.function, nullptr,
                            "The state does not fit layer %s", get_type().c_str());
    if (stride < 1) incorrect("stride", where.function);

    // The untrimmed output: input frame t reaches columns t stride + k dilation. A causal block
    // starts from the withheld frames of the previous one.
    const Eigen::Index frames = x.cols();
    // Four frames with stride 2 and kernel width 5 need 11 columns either way: 4 * 2 + 3 or 3 * 2
    // + 5.
    const Eigen::Index width = causal ? frames * stride + keep
                               : frames > 0 ? (frames - 1) * stride + kernel_width()
                                            : 0;
    // A short block may not cover the whole lead. With pad 3, stride 2 and one frame, this block
    // drops 2 columns and returns none, and the next drops the last one.
    const Eigen::Index first = causal ? std::min<std::int64_t>(state->lead, frames * stride) : pad;
    const Eigen::Index length = causal ? frames * stride - first : width - 2 * Eigen::Index{pad};
    // A causal block goes on even when it returns no columns, because its carry and lead must
    // still be updated.
    if (length <= 0 && !causal) return std::make_shared<Minibatch>(Eigen::MatrixXf(out_rows, 0));

    Eigen::MatrixXf& work = state->work;
    // The buffer is reused and never narrowed, so it may hold old columns. That is why the used
    // part is overwritten below.
    if (work.rows() != out_rows || work.cols() < width) work.resize(out_rows, width);
    const Eigen::Index carried = causal ? keep : 0;
    work.leftCols(carried) = state->carry;
    work.middleCols(carried, width - carried).setZero();
    for (std::size_t k = 0; k < kernels.size() && frames > 0; ++k) {
        // A view that starts at column k dilation and steps by stride. With stride 2 and dilation
        // 1, tap 1 of frame 3 lands in column 7.
        Eigen::Map<Eigen::MatrixXf, 0, Eigen::OuterStride<>> columns(
            work.data() + static_cast<Eigen::Index>(k) * dilation * out_rows, out_rows, frames,
            Eigen::OuterStride<>(stride * out_rows));
        kernels[k]->apply(x, columns);
    }
    Eigen::MatrixXf y = work.middleCols(first, length);
    // Added to the copy only. In work it would enter the carry and be added again in the next
    // block.
    y.colwise() += bias();
    if (causal) {
        state->carry = work.middleCols(frames * stride, keep);
        state->lead -= first;
        state->last_input_frames = static_cast<std::int32_t>(frames);
    }
    return std::make_shared<Minibatch>(std::move(y));
}

// ---- Registrations ---------------------------------------------------------------------------------

void TransposeTDNNLayer::regist_builder() {
    Builder<NNLayerBuilder>::regist("TransposeTDNN", kit::loading_factory<TransposeTDNNLayer>());
}

void TransposeTDNNLayer::regist_compressed_builder() {
    kit::regist_compressed<TransposeTDNNLayer, CompressedTransposeTDNNLayer>(
        "TransposeTDNN", "CompressedTransposeTDNN");
}

CompressedTransposeTDNNLayer::CompressedTransposeTDNNLayer(std::string name)
    : TransposeTDNNLayer(std::move(name), "CompressedTransposeTDNN") {}

CompressedTransposeTDNNLayer::CompressedTransposeTDNNLayer(const TransposeTDNNLayer& plain)
    : TransposeTDNNLayer(plain) {
    // The copied base part still bears the type of the plain layer.
    set_type("CompressedTransposeTDNN");
}

}  // namespace vimora::impl_host
