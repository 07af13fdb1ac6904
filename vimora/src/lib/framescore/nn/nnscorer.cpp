/*
 * Runs a network's layers over a block of frames and serves the result as scores. set_data stores
 * the frames and marks the output as stale, the first request for scores runs execute(), and later
 * requests reuse its output. A run thins the frames by the skip, follows the forward path, and
 * repeats computed columns to make up for the thinning; the derived scorers differ in how many
 * columns they accept and return. Layer states carry over between runs until reset() or
 * set_layer_states() replaces them.
 */
#include "vimora/framescore/nn/nnscorer.h"

#include "vimora/error.h"

namespace vimora::impl_host {
namespace {
constexpr const char* nnscorer_source = "vimora/src/lib/framescore/nn";
}

NNScorer::NNScorer(const NNParameter& param) : param(param) { NNScorer::reset(); }

NNScorer::~NNScorer() = default;

void NNScorer::set_data(FrameList frames) {
    executed = false;
    if (!frames)
        throw_runtime_error(nnscorer_source, __LINE__, "vimora::impl_host::NNScorer::set_data", nullptr,
                            "didn't set input data");
    input = std::make_shared<Minibatch>(frames);
}

// Leaves `executed` as it is: output already computed stays, and a new skip counts from the next
// run.
void NNScorer::set_frame_skip(std::int32_t k) { frame_skip = k; }

void NNScorer::reset() {
    for (const auto& layer : param.forward_path()) layer_states[layer->get_name()] = layer->create_state();
}

float NNScorer::get_score(std::uint64_t frame, std::uint64_t dimension) {
    if (!executed) execute();
    // Rows are dimensions and columns are frames, the reverse of the argument order: a 40 x 100
    // result takes frames 0 to 99 and dimensions 0 to 39.
    if (frame >= static_cast<std::uint64_t>(output->content.cols()) ||
        dimension >= static_cast<std::uint64_t>(output->content.rows()))
        throw_runtime_error(nnscorer_source, __LINE__, "vimora::impl_host::NNScorer::get_score", nullptr,
                            "score (%llu, %llu) is outside the %lld x %lld scores",
                            static_cast<unsigned long long>(frame),
                            static_cast<unsigned long long>(dimension),
                            static_cast<long long>(output->content.cols()),
                            static_cast<long long>(output->content.rows()));
    return output->content(static_cast<Eigen::Index>(dimension), static_cast<Eigen::Index>(frame));
}

std::uint64_t NNScorer::get_score_dim() const { return param.noutput(); }

Eigen::MatrixXf NNScorer::get_scores() {
    if (!executed) execute();
    return output->content;
}

// Gives the layer's own result, so with a frame skip its columns stand for the thinned frames, not
// the repeated ones. Do not hold the reference across another run, which replaces that output.
const Minibatch& NNScorer::get_layer_output(const std::string& name) const {
    constexpr const char* function = "vimora::impl_host::NNScorer::get_layer_output";
    if (!executed)
        throw_runtime_error(nnscorer_source, __LINE__, function, nullptr, "not executed (get_layer_output)");
    const auto found = layer_outputs.find(name);
    if (found == layer_outputs.end() || !found->second)
        throw_runtime_error(nnscorer_source, __LINE__, function, nullptr, "couldn't find \"%s\" layer",
                            name.c_str());
    return *found->second;
}

// Shares the caller's state objects without cloning them, while get_layer_states hands out clones
// that later runs leave alone.
void NNScorer::set_layer_states(const LayerStates& states) { layer_states = states; }

LayerStates NNScorer::get_layer_states() const {
    LayerStates copies;
    for (const auto& [name, state] : layer_states) copies[name] = state ? state->clone() : nullptr;
    return copies;
}

std::shared_ptr<Minibatch> NNScorer::sampled_input(const char* function) const {
    if (!input || input->minibatch_size == 0)
        throw_runtime_error(nnscorer_source, __LINE__, function, nullptr, "didn't set input data");
    // A network declared with 0 input dimensions takes frames of any length (waveform blocks).
    if (param.ninput() != 0 && static_cast<std::uint64_t>(input->content.rows()) != param.ninput())
        throw_runtime_error(nnscorer_source, __LINE__, function, nullptr,
                            "number of dimensions of input data does not accord to the network");
    const std::int32_t k = skip();
    if (k == 1) return input;
    // Rounds up so that a last partial group counts: 10 frames with k = 3 give 9 / 3 + 1 = 4
    // columns, taken from 0, 3, 6 and 9. The check for zero frames above keeps the subtraction
    // from going below zero.
    const Eigen::Index frames = (static_cast<Eigen::Index>(input->minibatch_size) - 1) / k + 1;
    Eigen::MatrixXf sampled(input->content.rows(), frames);
    for (Eigen::Index j = 0; j < frames; ++j) sampled.col(j) = input->content.col(j * k);
    return std::make_shared<Minibatch>(std::move(sampled));
}

std::shared_ptr<Minibatch> NNScorer::run_layers(std::shared_ptr<Minibatch> current,
                                                bool check_frames, std::uint64_t expected,
                                                const char* function) {
    bool first = true;
    // The first layer gets the network input; the others get the stored outputs of their
    // predecessors, which finish() has checked to run earlier.
    for (const auto& layer : param.forward_path()) {
        const std::string name = layer->get_name();
        MinibatchList inputs;
        if (first) {
            inputs.push_back(current);
            first = false;
        } else {
            for (auto p = param.prec_layers_begin(layer); p != param.prec_layers_end(layer); ++p)
                inputs.push_back(layer_outputs[(*p)->get_name()]);
        }
        current = layer->forward(inputs, layer_states[name]);
        layer_outputs[name] = current;
        if (check_frames && (!current || current->minibatch_size != expected))
            throw_runtime_error(nnscorer_source, __LINE__, function, nullptr,
                                "Minibatch size was changed through forward-propagation in %s",
                                name.c_str());
    }
    return current;
}

std::shared_ptr<Minibatch> NNScorer::repeated(const std::shared_ptr<Minibatch>& computed,
                                              std::uint64_t columns) const {
    const std::int32_t k = skip();
    Eigen::MatrixXf frames(computed->content.rows(), static_cast<Eigen::Index>(columns));
    // Undoes the thinning: with k = 3 and 10 columns, computed columns 0 to 3 are used 3, 3, 3 and
    // 1 times. `computed` needs at least (columns - 1) / k + 1 columns.
    for (Eigen::Index t = 0; t < frames.cols(); ++t) frames.col(t) = computed->content.col(t / k);
    return std::make_shared<Minibatch>(std::move(frames));
}

void NNScorer::finish_run(std::shared_ptr<Minibatch> result) {
    output = std::move(result);
    executed = true;
}

void NNScorer::execute() {
    constexpr const char* function = "vimora::impl_host::NNScorer::execute";
    auto current = sampled_input(function);
    current = run_layers(current, true, current->minibatch_size, function);
    if (skip() > 1) current = repeated(current, input->minibatch_size);
    finish_run(std::move(current));
}

void NNScorerVariableLength::execute() {
    constexpr const char* function = "vimora::impl_host::NNScorerVariableLength::execute";
    auto current = sampled_input(function);
    const std::uint64_t sampled = current->minibatch_size;
    current = run_layers(current, false, 0, function);
    if (!current)
        throw_runtime_error(nnscorer_source, __LINE__, function, nullptr, "the network returned no data");
    const std::uint64_t computed = current->minibatch_size;
    // With 10 frames and k = 3, 4 are sampled: 4 computed columns are spread over the original 10,
    // whereas 2 give 2 * 3 = 6. A single column is left alone.
    if (skip() > 1 && computed >= 2)
        current = repeated(current, computed == sampled ? input->minibatch_size
                                                        : computed * static_cast<std::uint64_t>(skip()));
    finish_run(std::move(current));
}

void NNScorerForLCBLSTM::set_data(FrameList frames) {
    executed = false;
    // Having no frames is a valid request here: execute() then runs the layers on a 0 x 0 batch
    // and bypasses sampled_input, which would raise an error.
    if (!frames || frames->empty()) {
        input.reset();
        return;
    }
    input = std::make_shared<Minibatch>(frames);
}

void NNScorerForLCBLSTM::execute() {
    constexpr const char* function = "vimora::impl_host::NNScorerForLCBLSTM::execute";
    auto current = input ? sampled_input(function)
                         : std::make_shared<Minibatch>(Eigen::MatrixXf(0, 0));
    current = run_layers(current, false, 0, function);
    if (!current)
        throw_runtime_error(nnscorer_source, __LINE__, function, nullptr, "the network returned no data");
    const std::uint64_t computed = current->minibatch_size;
    // Not cut to the input length: 4 computed columns with k = 3 give 12, even for 10 input
    // frames.
    if (skip() > 1 && computed >= 2)
        current = repeated(current, computed * static_cast<std::uint64_t>(skip()));
    finish_run(std::move(current));
}

}  // namespace vimora::impl_host
