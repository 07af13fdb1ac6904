// The frame buffer of one feature stream: pulls 16-bit samples from its input and keeps the
// samples of the current analysis window, plus the window's coefficients.
#pragma once

#include <cstdint>
#include <vector>

#include "e2easr_model/feature_options.h"
#include "e2easr_model/input.h"

// The W coefficients of options.windowType (W = the frame length in samples), formed in double
// precision and stored as float. "rectangle" and "rectangular" both name the flat window; any
// other unknown name raises a std::runtime_error (none is looked at when W is 0).
std::vector<float> makeAnalysisWindow(const FeatureOptions& options);

class FrameData {
public:
    // `input` is not owned; it must outlive this buffer. Errors of the window propagate.
    FrameData(const FeatureOptions& options, Input<short>* input);

    // Makes the next frame current: the first frame needs a window of samples, each later one a
    // shift more. False when the input delivers too few; what it did deliver is kept for the
    // next attempt. snip-edges false raises a std::runtime_error.
    bool advance();

    // The first windowSize samples as floats (no scaling); a std::runtime_error when fewer are
    // buffered.
    void getFrame(std::vector<float>& frame) const;

    // getFrame, then the filter-bank preparation (dither, DC removal, energy, pre-emphasis,
    // window) and zeros up to the FFT length. The log energy before pre-emphasis goes to
    // `logEnergy` when given. Defined with the filter-bank extractor (feature_extractor), so
    // only its users may call it.
    void getPreparedFrame(std::vector<float>& frame, float* logEnergy = nullptr) const;

    const FeatureOptions& options() const { return options_; }
    const std::vector<short>& samples() const { return samples_; }
    std::int32_t windowSize() const { return windowSize_; }
    std::int32_t windowShift() const { return windowShift_; }
    std::int32_t framesRead() const { return framesRead_; }
    const std::vector<float>& window() const { return window_; }

private:
    FeatureOptions options_;
    Input<short>* input_;
    std::vector<short> samples_;
    std::int32_t windowSize_ = 0;
    std::int32_t windowShift_ = 0;
    std::int32_t framesRead_ = 0;
    std::vector<float> window_;
};
