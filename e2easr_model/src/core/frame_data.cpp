/*
 * Computes the analysis window and slides a frame over a stream of samples. advance pulls in what
 * the next position needs and drops the samples that have been passed; getFrame then copies the
 * front of the buffer. A successful advance therefore has to come before getFrame. The copied
 * samples are raw: neither method applies the window weights.
 */
#include "e2easr_model/frame_data.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "e2easr_model/messages.h"

std::vector<float> makeAnalysisWindow(const FeatureOptions& options) {
    const std::int32_t size = frameLengthSamples(options);
    // A negative size gives an empty window here; cast directly to size_t it would ask for a huge
    // allocation.
    std::vector<float> window(static_cast<std::size_t>(std::max(size, 0)), 0.0f);
    // The step makes the last sample land on a full period: with 400 samples, index 399 gives x =
    // 2 pi.
    const double a = 2.0 * std::numbers::pi / (static_cast<double>(size) - 1.0);
    const double blackman = options.blackmanCoeff;
    const std::string& type = options.windowType;
    for (std::int32_t i = 0; i < size; ++i) {
        const double x = a * i;
        double value;
        if (type == "hanning") {
            value = 0.5 - 0.5 * std::cos(x);
        } else if (type == "sine") {
            value = std::sin(0.5 * x);
        } else if (type == "hamming") {
            value = 0.54 - 0.46 * std::cos(x);
        } else if (type == "povey") {
            value = std::pow(0.5 - 0.5 * std::cos(x), 0.85);
        } else if (type == "rectangle" || type == "rectangular") {
            // "rectangle" is the name the option accepts.
            value = 1.0;
        } else if (type == "blackman") {
            // The weights make the ends 0 and the middle 1 for any coefficient: at x = 0 the sum
            // is blackman - 0.5 + 0.5 - blackman.
            value = blackman - 0.5 * std::cos(x) + (0.5 - blackman) * std::cos(2.0 * x);
        } else {
            raiseSpeechError(speech_messages::kWindowTypeUnknown, {type});
        }
        window[static_cast<std::size_t>(i)] = static_cast<float>(value);
    }
    return window;
}

// The window is built from options_, so options_ has to be declared before window_ in the class.
FrameData::FrameData(const FeatureOptions& options, Input<short>* input)
    : options_(options), input_(input), window_(makeAnalysisWindow(options_)) {
    windowSize_ = frameLengthSamples(options_);
    windowShift_ = frameShiftSamples(options_);
}

// With a window of 400 and a shift of 160, the first call needs 400 samples. Later calls need 560,
// request the missing 160 and erase 160, which leaves 400 again. When the source runs short,
// nothing is erased or counted and the samples it did append stay, so a later call asks only for
// the rest.
bool FrameData::advance() {
    if (!options_.snipEdges) raiseSpeechError(speech_messages::kSnipEdgesFalse);
    const bool first = framesRead_ == 0;
    // 64 bits: a window and a shift near the 32-bit limit still add up.
    const std::int64_t needed =
        first ? std::int64_t{windowSize_} : std::int64_t{windowSize_} + windowShift_;
    const std::int64_t discard = first ? 0 : windowShift_;
    const auto held = static_cast<std::int64_t>(samples_.size());
    if (held < needed) {
        const auto request = static_cast<std::size_t>(needed - held);
        if (input_->data(samples_, request, 0) < request) return false;
    }
    // The clamp keeps the iterator arithmetic inside the buffer, also for a negative shift.
    const auto erased = static_cast<std::ptrdiff_t>(
        std::clamp<std::int64_t>(discard, 0, static_cast<std::int64_t>(samples_.size())));
    samples_.erase(samples_.begin(), samples_.begin() + erased);
    ++framesRead_;
    return true;
}

// Nothing is consumed, so repeated calls return the same frame until advance succeeds. Values are
// converted to float without scaling.
void FrameData::getFrame(std::vector<float>& frame) const {
    if (windowSize_ < 0 || samples_.size() < static_cast<std::size_t>(windowSize_))
        raiseSpeechError(speech_messages::kFrameNotRead);
    frame.clear();
    frame.insert(frame.end(), samples_.begin(), samples_.begin() + windowSize_);
}
