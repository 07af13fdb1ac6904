/*
 * Builds triangular filters spaced evenly on the mel scale and applies them to a power or
 * magnitude spectrum. The constructor validates the frequency limits, optionally warps the
 * triangle edges, and stores for each filter only its run of nonzero weights with the index where
 * that run begins. computeEnergies then takes one dot product per filter and changes no state, so
 * all checks on the options happen once, at construction.
 */
#include "feature_extractor/mel_bank.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "common/vector_ops.h"
#include "e2easr_model/messages.h"

namespace {

std::string number(float value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

// Close to the identity at 1000 Hz, which maps to about 1000 mel, and logarithmic well above 700
// Hz.
float hzToMel(float hz) { return 1127.0f * std::log(hz / 700.0f + 1.0f); }

float melToHz(float mel) { return 700.0f * (std::exp(mel / 1127.0f) - 1.0f); }

// A piecewise linear map that divides by warp in the middle and bends at both ends so that lowFreq
// and highFreq stay fixed. With limits 20 and 8000, cutoffs 100 and 7500 and warp 1.25, 1000 Hz
// becomes 800, 7500 becomes 6000, and 7750 becomes 7000 on the steeper last segment. The cutoffs
// must lie strictly inside the limits, or an end segment would divide by zero; the constructor
// checks this.
float warpHz(float vtlnLow, float vtlnHigh, float lowFreq, float highFreq, float warp, float hz) {
    if (hz < lowFreq || hz > highFreq) return hz;
    const float l = vtlnLow * std::max(1.0f, warp);
    const float h = vtlnHigh * std::min(1.0f, warp);
    const auto scale = static_cast<float>(1.0 / warp);
    if (hz < l) return lowFreq + ((scale * l - lowFreq) / (l - lowFreq)) * (hz - lowFreq);
    if (hz >= h) return highFreq + ((highFreq - scale * h) / (highFreq - h)) * (hz - highFreq);
    return hz * scale;
}

float warpMel(float vtlnLow, float vtlnHigh, float lowFreq, float highFreq, float warp,
              float mel) {
    return hzToMel(warpHz(vtlnLow, vtlnHigh, lowFreq, highFreq, warp, melToHz(mel)));
}

MelBank::MelBank(const FeatureOptions& options) : htkMode_(options.htkMode) {
    const int bins = options.numMelBins;
    if (bins < 3) raiseSpeechError(speech_messages::kMelTooFewBins);

    const float warp = options.vtlnWarp;
    const float rate = options.sampleFrequency;
    const int length = fftLength(options);
    // Leaves out the Nyquist bin: at length 512 the filters see bins 0 to 255.
    fftBins_ = length / 2;
    const auto nyquist = static_cast<float>(rate * 0.5);

    const float low = options.lowFreq;
    float high = options.highFreq;
    // Zero or a negative limit counts back from Nyquist: at 16000 Hz, 0 means 8000 and -200 means
    // 7800.
    if (high <= 0.0f) high += nyquist;
    // Writing the valid range and negating it also refuses NaN, for which every comparison is
    // false.
    if (!(low >= 0.0f && low < nyquist && high > 0.0f && high <= nyquist && low < high))
        raiseSpeechError(speech_messages::kMelBadLowHigh,
                         {number(low), number(high), number(nyquist)});

    const float binWidth = rate / static_cast<float>(length);
    const float melLow = hzToMel(low);
    const float melHigh = hzToMel(high);
    // The filters need bins + 2 edge points, hence bins + 1 steps. Each triangle's right edge is
    // two steps from its left, so neighbours overlap by half.
    const float delta = (melHigh - melLow) / static_cast<float>(bins + 1);

    const float vl = options.vtlnLow;
    float vh = options.vtlnHigh;
    if (vh < 0.0f) vh += nyquist;
    if (warp != 1.0f &&
        !(vl >= 0.0f && low < vl && vl < high && vh > 0.0f && vh < high && vl < vh))
        raiseSpeechError(speech_messages::kMelBadVtln,
                         {number(vl), number(vh), number(low), number(high)});

    bins_.resize(static_cast<std::size_t>(bins));
    centreFrequencies_.resize(static_cast<std::size_t>(bins));
    std::vector<float> weights(static_cast<std::size_t>(std::max(fftBins_, 0)));
    for (int b = 0; b < bins; ++b) {
        float left = static_cast<float>(b) * delta + melLow;
        float centre = static_cast<float>(b + 1) * delta + melLow;
        float right = static_cast<float>(b + 2) * delta + melLow;
        if (warp != 1.0f) {
            left = warpMel(vl, vh, low, high, warp, left);
            centre = warpMel(vl, vh, low, high, warp, centre);
            right = warpMel(vl, vh, low, high, warp, right);
        }
        centreFrequencies_[static_cast<std::size_t>(b)] = melToHz(centre);

        int first = -1, last = -1;
        for (int i = 0; i < fftBins_; ++i) {
            const float mel = hzToMel(static_cast<float>(i) * binWidth);
            float weight = 0.0f;
            // Strict comparisons keep weights of zero out of the run. The mel value grows with i,
            // so the accepted bins are contiguous and first and last describe them fully.
            if (left < mel && mel < right) {
                weight = mel <= centre ? (mel - left) / (centre - left)
                                       : (right - mel) / (right - centre);
                if (first < 0) first = i;
                last = i;
            }
            weights[static_cast<std::size_t>(i)] = weight;
        }
        // A triangle narrower than the bin spacing can fall between two FFT bins; it is refused
        // here because the assignment below needs a valid first.
        if (first < 0) raiseSpeechError(speech_messages::kMelEmptyBin, {std::to_string(b)});

        Bin& bin = bins_[static_cast<std::size_t>(b)];
        bin.firstIndex = first;
        bin.weights.assign(weights.begin() + first, weights.begin() + last + 1);
        if (htkMode_ && b == 0 && melLow != 0.0f) bin.weights[0] = 0.0f;
    }
}

void MelBank::computeEnergies(std::span<const float> power, std::span<float> out) const {
    // Longer spans are accepted: extra spectrum values, such as a trailing Nyquist bin, are
    // ignored, and extra output slots stay untouched.
    if (power.size() < static_cast<std::size_t>(fftBins_) || out.size() < bins_.size())
        raiseSpeechError(speech_messages::kMelEnergiesSize,
                         {std::to_string(fftBins_), std::to_string(bins_.size()),
                          std::to_string(power.size()), std::to_string(out.size())});
    for (std::size_t b = 0; b < bins_.size(); ++b) {
        const Bin& bin = bins_[b];
        float energy =
            vec_dot(bin.weights, power.subspan(static_cast<std::size_t>(bin.firstIndex),
                                               bin.weights.size()));
        // The floor of 1 keeps a later logarithm from going below zero in this mode.
        if (htkMode_ && energy < 1.0f) energy = 1.0f;
        out[b] = energy;
    }
}
