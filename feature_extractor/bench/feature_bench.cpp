// Speed of the filter-bank front end: one frame of features against the 10 ms a frame shift
// lasts in real time, and the FFTs the front end runs, beside Eigen's FFT module.
#include <benchmark/benchmark.h>

#include <unsupported/Eigen/FFT>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "e2easr_model/frame_data.h"
#include "e2easr_model/input.h"
#include "feature_extractor/fbank.h"
#include "feature_extractor/fft.h"

namespace {

// The fixed seed gives the same values on every run, so timings compare like with like.
std::vector<float> noise(std::size_t count, float scale) {
    std::mt19937 generator(17);
    std::uniform_real_distribution<float> value(-scale, scale);
    std::vector<float> values(count);
    for (float& v : values) v = value(generator);
    return values;
}

// budget_% is the time of one frame as a share of the 10 ms between frames.
void FbankFrame(benchmark::State& state) {
    FeatureOptions options;
    options.dither = static_cast<float>(state.range(0));
    BufferMemory input;
    // The 400 samples must fill one analysis window, or advance() fails and the benchmark is
    // skipped.
    for (const float v : noise(400, 8000.0f)) input.samples.push_back(static_cast<short>(v));
    FrameData frames(options, &input);
    if (!frames.advance()) state.SkipWithError("no frame");
    FeatureExtractor extractor(options);
    for (auto _ : state) benchmark::DoNotOptimize(extractor.compute(frames));
    // The inverted rate is seconds per iteration divided by 1e-4, which is the percentage of 10
    // ms: a frame taking 50 µs shows 5e-5 / 1e-4 = 0.5.
    state.counters["budget_%"] = benchmark::Counter(
        1e-4, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// With 0 prepareFrame skips the dither; with 1 each sample costs two random draws, a logarithm, a
// square root and a cosine.
BENCHMARK(FbankFrame)->ArgName("dither")->Arg(0)->Arg(1);

void SplitRadixReal512(benchmark::State& state) {
    SplitRadixRealFft<float> fft(512);
    const auto signal = noise(512, 1.0f);
    auto data = signal;
    for (auto _ : state) {
        // The transform overwrites its input and is unnormalised, so without a fresh copy the
        // values would grow from pass to pass. The copy is part of the measured time.
        data = signal;
        fft.transform(data.data(), true);
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(SplitRadixReal512);

void EigenReal512(benchmark::State& state) {
    Eigen::FFT<float> fft;
    const auto signal = noise(512, 1.0f);
    auto data = signal;
    std::vector<std::complex<float>> spectrum;
    // One transform ahead of the loop sizes the spectrum and builds Eigen's plan, keeping both out
    // of the timing.
    fft.fwd(spectrum, data);
    for (auto _ : state) {
        data = signal;
        fft.fwd(spectrum, data);
        benchmark::DoNotOptimize(spectrum.data());
    }
}
BENCHMARK(EigenReal512);

// 400 = 2^4 · 5^2 is no power of two, so the split-radix transform cannot take it.
void MixedRadixReal400(benchmark::State& state) {
    const auto signal = noise(400, 1.0f);
    auto data = signal;
    for (auto _ : state) {
        data = signal;
        realFftAnyLength(data, true);
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(MixedRadixReal400);

void MixedRadixComplex400(benchmark::State& state) {
    // 800 floats are 400 interleaved complex points.
    const auto signal = noise(800, 1.0f);
    auto data = signal;
    // Declared outside the loop so that the transform need not make a local scratch on each call.
    std::vector<float> scratch;
    for (auto _ : state) {
        data = signal;
        mixedRadixFft(data, true, &scratch);
        benchmark::DoNotOptimize(data.data());
    }
}
BENCHMARK(MixedRadixComplex400);

}  // namespace
