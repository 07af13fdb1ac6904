// Banks of triangular filters spaced evenly on the mel scale, optionally bent by a piecewise-
// linear vocal-tract-length warp, built from the feature options.
#pragma once

#include <span>
#include <vector>

#include "e2easr_model/feature_options.h"

float hzToMel(float hz);
float melToHz(float mel);

// Piecewise-linear warp: identity outside [lowFreq, highFreq], f/warp in the middle band,
// continuous at the inflection points.
float warpHz(float vtlnLow, float vtlnHigh, float lowFreq, float highFreq, float warp, float hz);
float warpMel(float vtlnLow, float vtlnHigh, float lowFreq, float highFreq, float warp, float mel);

class MelBank {
public:
    struct Bin {
        int firstIndex;               // FFT index of the first non-zero weight
        std::vector<float> weights;  // from there to the last non-zero weight
    };

    // Raises a std::runtime_error for fewer than 3 bins, frequency limits that do not fit the
    // Nyquist frequency, warp cutoffs that do not fit (only with a warp other than 1), and a
    // bin into which no FFT bin falls.
    explicit MelBank(const FeatureOptions& options);

    // out[b] ← the weighted sum of `power` over bin b, for every bin (at least 1.0 in HTK mode).
    // `power` needs the bank's FFT bin count, `out` one value per bin.
    void computeEnergies(std::span<const float> power, std::span<float> out) const;

    const std::vector<float>& centreFrequencies() const { return centreFrequencies_; }
    const std::vector<Bin>& bins() const { return bins_; }
    bool htkMode() const { return htkMode_; }
    int fftBins() const { return fftBins_; }

private:
    std::vector<float> centreFrequencies_;
    std::vector<Bin> bins_;
    bool htkMode_ = false;
    int fftBins_ = 0;
};
