/*
 * Converts frame settings given in milliseconds into sample counts and derives the FFT length from
 * them. samplesFor does the arithmetic and returns an empty result when the count does not fit 32
 * bits; the callers below turn that into an error naming the option.
 */
#include "e2easr_model/feature_options.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "e2easr_model/messages.h"

// The product is formed in double and cut toward zero: 11025 Hz and 25 ms give 275.625, hence 275.
// The range test comes before the cast because converting an out-of-range value or NaN to an
// integer is undefined.
std::optional<std::int32_t> samplesFor(float sampleFrequency, float milliseconds) {
    const double product =
        static_cast<double>(sampleFrequency) * 0.001 * static_cast<double>(milliseconds);
    const double truncated = std::trunc(product);
    // A NaN fails both comparisons.
    if (!(truncated >= std::numeric_limits<std::int32_t>::min() &&
          truncated <= std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::int32_t>(truncated);
}

namespace {

std::int32_t checkedSamples(float sampleFrequency, float milliseconds, const char* option) {
    const auto samples = samplesFor(sampleFrequency, milliseconds);
    if (!samples) raiseSpeechError(speech_messages::kSamplesOutOfRange, {option});
    return *samples;
}

}  // namespace

std::int32_t frameLengthSamples(const FeatureOptions& options) {
    return checkedSamples(options.sampleFrequency, options.frameLength, "frame-length");
}

std::int32_t frameShiftSamples(const FeatureOptions& options) {
    return checkedSamples(options.sampleFrequency, options.frameShift, "frame-shift");
}

// Copies the highest set bit into all lower ones, then adds one: 400 becomes 399, 511 and finally
// 512. Subtracting one first keeps exact powers unchanged, and 0 wraps round to 0.
std::int32_t nextPowerOfTwo(std::int32_t n) {
    std::uint32_t v = static_cast<std::uint32_t>(n) - 1u;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    return static_cast<std::int32_t>(v + 1u);
}

std::int32_t fftLength(const FeatureOptions& options) {
    const std::int32_t samples = frameLengthSamples(options);
    if (!options.roundToPowerOfTwo) return samples;
    // Above 2^30 the next power is 2^31, which a signed 32-bit value cannot hold.
    if (samples > (std::int32_t{1} << 30))
        raiseSpeechError(speech_messages::kSamplesOutOfRange, {"frame-length"});
    return nextPowerOfTwo(samples);
}
