/*
 * Turns one window of samples into a vector of mel energies, by default through free functions
 * that work on a single buffer in place. FeatureExtractor::compute fetches the frame, has
 * prepareFrame condition it, pads it with zeros and hands it to FbankExtractor, which transforms
 * it and sums the power into mel bins. The log energy is taken during preparation and travels
 * beside the frame, since later steps overwrite the samples. Dither draws from one generator per
 * thread, so with dither on a result depends on the draws made earlier in that thread.
 */
#include "feature_extractor/fbank.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

#include "common/vector_ops.h"
#include "e2easr_model/messages.h"

namespace {

// Digital silence gives ln(FLT_EPSILON), about -15.9, instead of minus infinity.
float logFloored(float value) { return std::log(std::max(value, FLT_EPSILON)); }

// Each thread starts from the same state and so draws the same sequence, without locking.
thread_local std::uint32_t ditherState = 1;

}  // namespace

int ditherDraw() {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. From state 1 the next
    // state is 2745024, and the draw is 2745024 >> 16 = 41.
    ditherState = ditherState * 214013u + 2531011u;
    return static_cast<int>((ditherState >> 16) & 0x7FFFu);
}

// Adding 1 keeps 0 out of the range, so the logarithm in gaussSample stays finite.
float uniformSample() { return static_cast<float>((ditherDraw() + 1.0) / 32769.0); }

float gaussSample() {
    // Two separate statements fix the order of the draws; inside one expression it would be
    // unspecified. The smallest u1, 1/32769, limits the result to about ±4.56.
    const float u1 = uniformSample();
    const float u2 = uniformSample();
    const auto turn = static_cast<float>(2.0 * std::numbers::pi * u2);
    return std::sqrt(-2.0f * std::log(u1)) * std::cos(turn);
}

void addDither(std::vector<float>& frame, float amount) {
    // A frame of n samples uses 1 + 2n draws; dropping this one would shift every later dither
    // value.
    ditherDraw();
    for (float& sample : frame) sample = gaussSample() * amount + sample;
}

void applyPreemphasis(std::vector<float>& frame, float coefficient) {
    if (frame.empty()) return;
    // Running from the end keeps frame[i - 1] unmodified until it has been used. With 0.97, {10,
    // 20, 30} becomes {0.3, 10.3, 10.6}.
    for (std::size_t i = frame.size() - 1; i > 0; --i) frame[i] = frame[i] - coefficient * frame[i - 1];
    frame[0] = frame[0] - coefficient * frame[0];
}

void powerSpectrumInPlace(std::vector<float>& spectrum) {
    const std::size_t half = spectrum.size() / 2;
    if (half == 0) return;
    // Both are saved first because the loop overwrites slot 1, where the packed layout keeps the
    // Nyquist value.
    const float dc = spectrum[0] * spectrum[0];
    const float nyquist = spectrum[1] * spectrum[1];
    // Writing slot i after reading 2i and 2i + 1 never destroys a value still needed. Slot `half`
    // is itself read here, so the Nyquist power goes in only afterwards. Slots above `half` keep
    // stale values.
    for (std::size_t i = 1; i < half; ++i)
        spectrum[i] = spectrum[2 * i] * spectrum[2 * i] + spectrum[2 * i + 1] * spectrum[2 * i + 1];
    spectrum[0] = dc;
    spectrum[half] = nyquist;
}

void prepareFrame(const FrameData& frames, std::vector<float>& frame, float* logEnergy) {
    const FeatureOptions& options = frames.options();
    const std::int32_t size = frames.windowSize();
    if (static_cast<std::int64_t>(frame.size()) != size)
        raiseSpeechError(speech_messages::kFrameSizeMismatch,
                         {std::to_string(frame.size()), std::to_string(size)});
    if (options.dither != 0.0f) addDither(frame, options.dither);
    if (options.removeDcOffset) subtractOwnMean(frame);
    // Taken before pre-emphasis and window, which is what makes this the raw energy.
    if (logEnergy != nullptr) {
        float energy = 0.0f;
        for (const float sample : frame) energy += sample * sample;
        *logEnergy = logFloored(energy);
    }
    if (options.preemphasisCoefficient != 0.0f)
        applyPreemphasis(frame, options.preemphasisCoefficient);
    const std::vector<float>& window = frames.window();
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] *= window[i];
}

void FrameData::getPreparedFrame(std::vector<float>& frame, float* logEnergy) const {
    getFrame(frame);
    float energy = 0.0f;
    prepareFrame(*this, frame, &energy);
    if (logEnergy != nullptr) *logEnergy = energy;
    // Padding comes last, so the mean, the energy and the window cover only real samples.
    frame.resize(static_cast<std::size_t>(fftLength(options_)), 0.0f);
}

// ---------------------------------------------------------------- FbankExtractor

FbankExtractor::FbankExtractor(const FeatureOptions* options) : options_(options) {
    if (options_->energyFloor > 0.0f) logEnergyFloor_ = std::log(options_->energyFloor);
    const std::int32_t length = fftLength(*options_);
    // n & (n - 1) clears the lowest set bit: 512 & 511 is 0, while 400 & 399 is 384. Other even
    // lengths leave realFft_ null, which sends computeFeatures to the any-length transform.
    if ((static_cast<std::uint32_t>(length) & (static_cast<std::uint32_t>(length) - 1u)) == 0)
        realFft_ = std::make_shared<SplitRadixRealFft<float>>(length);
    else if (length % 2 != 0)
        raiseSpeechError(speech_messages::kFftOddLength,
                         {"realFftAnyLength", std::to_string(length)});
    // Building a bank now makes unusable mel options fail at construction, not at the first frame.
    melBankFor(1.0f);
}

std::shared_ptr<const MelBank> FbankExtractor::melBankFor(float warp) {
    const auto found = melBanks_.find(warp);
    if (found != melBanks_.end()) return found->second;
    auto bank = std::make_shared<const MelBank>(*options_);
    // Reached only if the bank was built, so a failed construction caches nothing.
    melBanks_.emplace(warp, bank);
    return bank;
}

void FbankExtractor::computeFeatures(std::vector<float>& features, std::vector<float>& frame,
                                     float rawLogEnergy) {
    const FeatureOptions& options = *options_;
    const std::shared_ptr<const MelBank> bank = melBankFor(options.vtlnWarp);
    const std::int32_t length = fftLength(options);
    if (static_cast<std::int64_t>(frame.size()) != length)
        raiseSpeechError(speech_messages::kPaddedFrameSizeMismatch,
                         {std::to_string(frame.size()), std::to_string(length)});

    float energy = rawLogEnergy;
    // Must precede the transform, which overwrites the frame. This energy includes pre-emphasis
    // and window; the zero padding adds nothing to it.
    if (options.useEnergy && !options.rawEnergy) energy = logFloored(vec_dot(frame, frame));

    if (realFft_)
        realFft_->transform(frame.data(), true);
    else
        realFftAnyLength(frame, true);
    powerSpectrumInPlace(frame);

    const std::size_t half = frame.size() / 2;
    std::vector<float> power(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half + 1));
    // The square root turns power into magnitude.
    if (!options.usePower)
        for (float& value : power) value = static_cast<float>(std::pow(static_cast<double>(value), 0.5));

    const auto bins = static_cast<std::size_t>(options.numMelBins);
    features.assign(bins + (options.useEnergy ? 1 : 0), 0.0f);
    // With 80 bins and energy on, the vector has 81 values: energy at 0 and mel bins at 1 to 80,
    // or in HTK layout mel bins at 0 to 79 and energy at 80.
    const std::size_t first = options.useEnergy && !options.htkCompat ? 1 : 0;
    const std::span<float> energies(features.data() + first, bins);
    bank->computeEnergies(power, energies);
    if (options.useLogFbank)
        for (float& value : energies) value = logFloored(value);

    if (options.useEnergy) {
        // Both sides are logarithms, so the floor applies to the energy itself.
        if (options.energyFloor > 0.0f) energy = std::max(logEnergyFloor_, energy);
        features[options.htkCompat ? bins : 0] = energy;
    }
}

// ---------------------------------------------------------------- FeatureExtractor

FeatureExtractor::FeatureExtractor() : FeatureExtractor(FeatureOptions{}) {}

// options_ is declared before fbank_ and so is ready when the core reads it through the pointer.
FeatureExtractor::FeatureExtractor(const FeatureOptions& options)
    : options_(options), fbank_(std::make_shared<FbankExtractor>(&options_)) {}

std::vector<float> FeatureExtractor::compute(const FrameData& frames) {
    std::vector<float> features;
    std::vector<float> frame;
    frames.getFrame(frame);
    prepareFrame(frames, frame, &rawLogEnergy_);
    const auto length = static_cast<std::size_t>(fftLength(frames.options()));
    // Only grows the frame; one longer than the FFT is refused by computeFeatures rather than cut.
    if (frame.size() < length) frame.resize(length, 0.0f);
    fbank_->computeFeatures(features, frame, rawLogEnergy_);
    // The mean is taken across this one vector, energy term included, not over time.
    if (options_.subtractMean) subtractOwnMean(features);
    return features;
}
