// The filter-bank feature extractor: per-frame preparation (dither, DC removal, energy,
// pre-emphasis, window), zero padding to the FFT length, power spectrum, mel energies and their
// logarithm, and the optional energy term.
//
// A feature vector holds num-mel-bins values; with use-energy one more: the energy first, or
// last when htk-compat is set.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "e2easr_model/feature_options.h"
#include "e2easr_model/frame_data.h"
#include "feature_extractor/fft.h"
#include "feature_extractor/mel_bank.h"

class FeatureExtractorBase {
public:
    virtual ~FeatureExtractorBase() = default;
    // The feature vector of the frame that `frames` holds now.
    virtual std::vector<float> compute(const FrameData& frames) = 0;
};

// The computing core; reads the options of its owner, which must outlive it.
class FbankExtractor {
public:
    // Builds the FFT (for a power-of-two length) and the first mel bank; their errors propagate.
    // An odd FFT length is refused.
    explicit FbankExtractor(const FeatureOptions* options);

    // Spectrum, mel energies and energy term of one prepared frame padded to the FFT length;
    // `frame` is transformed in place.
    void computeFeatures(std::vector<float>& features, std::vector<float>& frame,
                         float rawLogEnergy);

    // The bank cached under `warp`, built from the options on first use.
    std::shared_ptr<const MelBank> melBankFor(float warp);

private:
    const FeatureOptions* options_;
    std::map<float, std::shared_ptr<const MelBank>> melBanks_;
    float logEnergyFloor_ = 0.0f;
    std::shared_ptr<SplitRadixRealFft<float>> realFft_;
};

class FeatureExtractor final : public FeatureExtractorBase {
public:
    FeatureExtractor();
    explicit FeatureExtractor(const FeatureOptions& options);
    // The core points at this object's options: it stays where it was made.
    FeatureExtractor(const FeatureExtractor&) = delete;
    FeatureExtractor& operator=(const FeatureExtractor&) = delete;

    // Raises a std::runtime_error when fewer than a window of samples is buffered; the
    // extractor stays usable.
    std::vector<float> compute(const FrameData& frames) override;

    // The log energy of the last prepared frame, after dither and DC removal.
    float rawLogEnergy() const { return rawLogEnergy_; }
    const FeatureOptions& options() const { return options_; }

private:
    FeatureOptions options_;
    std::shared_ptr<FbankExtractor> fbank_;
    float rawLogEnergy_ = 0.0f;
};

// Dither, DC removal, log energy (through `logEnergy` when not null), pre-emphasis and window on
// the windowSize samples of one frame, in place, with the options and window of `frames`.
void prepareFrame(const FrameData& frames, std::vector<float>& frame, float* logEnergy);

// One discarded draw, then sample ← gaussSample()·amount + sample for every sample.
void addDither(std::vector<float>& frame, float amount);
// x[i] ← x[i] − c·x[i−1] from the end, then x[0] ← x[0] − c·x[0].
void applyPreemphasis(std::vector<float>& frame, float coefficient);
// A packed spectrum of L values: its first L/2 + 1 values become the power from DC to Nyquist.
void powerSpectrumInPlace(std::vector<float>& spectrum);

// The dither's random numbers: a 15-bit linear-congruential generator per thread, starting
// from state 1 and used by nothing else. uniformSample is in (0, 1]; gaussSample is Box–Muller.
int ditherDraw();
float uniformSample();
float gaussSample();
