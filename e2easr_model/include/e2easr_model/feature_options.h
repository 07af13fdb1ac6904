// The feature front end's settings as one plain record, and the frame geometry every part of the
// front end derives from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The values of the front-end options (all but feature-extractor-type), each defaulted as its
// option is. Frame shift stands before frame length.
struct FeatureOptions {
    float sampleFrequency = 16000.0f;
    float frameShift = 10.0f;
    float frameLength = 25.0f;
    float dither = 1.0f;
    float preemphasisCoefficient = 0.97f;
    bool removeDcOffset = true;
    std::string windowType = "povey";
    bool roundToPowerOfTwo = true;
    float blackmanCoeff = 0.42f;
    bool snipEdges = true;
    bool allowDownsample = false;
    bool allowUpsample = false;
    std::int32_t maxFeatureVectors = -1;
    std::int32_t numMelBins = 23;
    float lowFreq = 20.0f;
    float highFreq = 0.0f;
    float vtlnLow = 100.0f;
    float vtlnHigh = -500.0f;
    bool debugMel = false;
    bool htkMode = false;
    bool useEnergy = false;
    float energyFloor = 0.0f;
    bool rawEnergy = true;
    bool htkCompat = false;
    bool useLogFbank = true;
    bool usePower = true;
    // Pitch settings: carried, computed with by nothing.
    float minF0 = 50.0f;
    float maxF0 = 400.0f;
    float softMinF0 = 10.0f;
    float penaltyFactor = 0.1f;
    float lowpassCutoff = 1000.0f;
    float resampleFrequency = 4000.0f;
    float deltaPitch = 0.005f;
    float nccfBallast = 7000.0f;
    std::int32_t lowpassFilterWidth = 1;
    std::int32_t upsampleFilterWidth = 5;
    std::int32_t maxFramesLatency = 0;
    std::int32_t framesPerChunk = 0;
    bool simulateFirstPassOnline = false;
    std::int32_t recomputeFrame = 500;
    bool nccfBallastOnline = false;
    bool subtractMean = false;
    float vtlnWarp = 1.0f;
    float minDuration = 0.0f;
};

// trunc(sampleFrequency × 0.001 × milliseconds), formed in double precision. Empty when the
// product is no number or does not fit a 32-bit integer.
std::optional<std::int32_t> samplesFor(float sampleFrequency, float milliseconds);

// The frame length and shift in samples; a std::runtime_error when they do not fit 32 bits.
std::int32_t frameLengthSamples(const FeatureOptions& options);
std::int32_t frameShiftSamples(const FeatureOptions& options);

// The smallest power of two not below n, for 0 <= n <= 2^30 (0 gives 0).
std::int32_t nextPowerOfTwo(std::int32_t n);

// The FFT length: the frame length, rounded up to a power of two when round-to-power-of-two is
// set (a std::runtime_error when that power does not fit 32 bits).
std::int32_t fftLength(const FeatureOptions& options);
