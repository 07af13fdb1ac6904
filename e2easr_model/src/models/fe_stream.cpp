/*
 * Turns a source of 16-bit samples into a stream of frames, each read out as features or as plain
 * samples. Creating a stream fixes which of the two it gives: it holds either an extractor or an
 * input wrapper that records the samples passing through. A caller advances the stream first and
 * then reads the frame, until advancing fails.
 */
#include "e2easr_model/fe_stream.h"

#include <string>
#include <utility>

#include "e2easr_model/messages.h"

namespace {

// Frames of fewer than 2 samples, shifts of none and geometries beyond 32 bits would make
// finite audio give frames without end or no numbers at all.
void checkGeometry(const FeatureOptions& options) {
    // An empty result means the length does not fit the sample count's type; the error names the
    // frame length first when both fail.
    const auto window = samplesFor(options.sampleFrequency, options.frameLength);
    const auto shift = samplesFor(options.sampleFrequency, options.frameShift);
    if (!window || !shift)
        raiseSpeechError(speech_messages::kStreamSamplesOutOfRange,
                         {window ? "frame-shift" : "frame-length"});
    if (*window < 2) raiseSpeechError(speech_messages::kWindowBelowTwoSamples, {"frame-length"});
    if (*shift < 1) raiseSpeechError(speech_messages::kShiftBelowOneSample, {"frame-shift"});
}

}  // namespace

std::shared_ptr<FEStream> FEManager::createStream(std::shared_ptr<Input<short>> input) const {
    const std::string type = get<std::string>("feature-extractor-type");
    const FeatureOptions options = getOptions();
    const bool samplesOnly = type == "none";
    if (!samplesOnly && type != "default" && type != "lmfb")
        raiseSpeechError(speech_messages::kUnknownFeatureType, {type});
    checkGeometry(options);

    auto stream = std::make_shared<FEStream>();
    if (samplesOnly)
        input = std::make_shared<InputSampleWrapper>(std::move(input));
    else
        stream->extractor = std::make_shared<FeatureExtractor>(options);
    stream->input = std::move(input);
    // The frame data gets a bare pointer to the input, so the input must be in place first and the
    // stream has to keep it alive.
    stream->frames = std::make_shared<FrameData>(options, stream->input.get());
    return stream;
}

bool FEManager::nextFrame(std::shared_ptr<FEStream> stream) const {
    return stream->frames->advance();
}

std::vector<float> FEManager::getFeature(std::shared_ptr<FEStream> stream) const {
    if (stream->extractor) return stream->extractor->compute(*stream->frames);
    auto* record = dynamic_cast<InputSampleWrapper*>(stream->input.get());
    if (record == nullptr) raiseSpeechError(speech_messages::kStreamWithoutRecord);
    std::vector<float> samples(record->samples.begin(), record->samples.end());
    // Emptied after each reading, so that the next call returns only samples recorded since then.
    record->samples.clear();
    return samples;
}
