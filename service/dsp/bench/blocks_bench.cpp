// Cost per frame of the suppressors and the beamformer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "soundry/dsp/beamformer.h"
#include "soundry/dsp/noise_suppress.h"
#include "soundry/dsp/param_block.h"
#include "soundry/dsp/pulse_suppress.h"

namespace soundry::dsp {
namespace {

// Times one frame of each processing block on its own, with no engine around it. Each benchmark
// fills its inputs from fixed seeds, so every run sees the same data, then binds local buffers to
// the object, resets it and enters the loop, which leaves setup out of the timing. The objects
// work through raw pointers into those buffers, so the buffers must stay in place and unresized
// until the loop ends. Inputs are not refilled between iterations, while the object's state
// carries on from frame to frame.
std::vector<float> noise(std::size_t n, float scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// Main-path noise suppression of the built-in block: 512 transform bins, 55 working bins,
// 12 bands.
void BM_NoiseSuppressFrame(benchmark::State& state) {
    const KncBlock& block = builtin_block();
    const NsRecord& rec = block.ns_nr;
    constexpr int K = 512, n = 55;
    // Both index tables are read in place from the parameter block as 16-bit values. No copy is
    // made, so they stay the block's own storage.
    const std::int16_t* bands = reinterpret_cast<const std::int16_t*>(block.head.nbin_param_tbl);
    const std::int16_t* bins = reinterpret_cast<const std::int16_t*>(block.head.syk2.f);
    const std::vector<float> X = noise(n, 1000.0f, 1), N = noise(n, 100.0f, 2);
    std::vector<float> eq(n, 1.0f), Gs(n), S(n), M(n), NM(n), D(n), W(n), gbin(K);
    std::vector<cf32> in(K, {1.0f, 1.0f}), out(K), delay(K);
    NoiseSuppressor s;
    const float* xs[] = {X.data()};
    const float* ns[] = {N.data()};
    ns_set_gain_refs(s, bands, xs, ns, 1);
    ns_set_apply_refs(s, eq.data(), bins, in.data(), out.data());
    s.Gs = Gs.data();
    s.S = S.data();
    s.M = M.data();
    s.NM = NM.data();
    s.D = D.data();
    s.W = W.data();
    s.gbin = gbin.data();
    s.delay = delay.data();
    // The reset comes after every work pointer is set and before timing starts, so a buffer added
    // to the suppressor should be bound above this line.
    ns_reset(s, rec);
    for (auto _ : state) {
        ns_gain(s, rec);
        ns_apply(s, rec);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_NoiseSuppressFrame);

// Keystroke-path pulse suppression of the built-in block: 24 pulse bins, 3 bands.
void BM_PulseSuppressFrame(benchmark::State& state) {
    const PulseSuppressRecord& r = builtin_block().pulse.pulse_sup;
    // Four edges bound three bands: bins 0 to 3, 4 to 11 and 12 to 23. The last edge equals the
    // length of the vectors below, so a larger one needs longer vectors.
    const std::int16_t bands[] = {0, 4, 12, 24};
    std::vector<float> input = noise(24, 1000.0f, 3), ratio = noise(24, 6.0f, 4);
    std::vector<float> P(24), Gs(24), S(24), M(24), PN(24), T(24);
    PulseSuppressor s;
    pulse_set_refs(s, &r, bands, bands, input.data(), ratio.data());
    pulse_set_work(s, P.data(), Gs.data(), S.data(), M.data(), PN.data(), T.data());
    pulse_reset(s);
    for (auto _ : state) {
        pulse_update(s);
        benchmark::DoNotOptimize(Gs.data());
    }
}
BENCHMARK(BM_PulseSuppressFrame);

// Two channels into two beams with 384-tap filters, one 192-sample frame.
void BM_BeamformerFrame(benchmark::State& state) {
    std::vector<std::int32_t> bitrev(kBfTransform);
    std::vector<cf32> twiddle(kBfTransform), data(kBfTransform);
    fft_context fft;
    fft_bind(fft, bitrev.data(), twiddle.data(), data.data());
    fft_init(fft, kBfTransform);
    // Static storage keeps the large arrays off the stack, but it is shared by every call of this
    // function, so the case can't be run with several threads.
    static float taps[kBfFilters][kBfTaps];
    const std::vector<float> t = noise(kBfFilters * kBfTaps, 0.01f, 5);
    for (int f = 0; f < kBfFilters; ++f) {
        // The flat noise vector is cut into one run per filter: with 384 taps, filter 1 starts at
        // index 384 and its tap 2 is element 386.
        for (int j = 0; j < kBfTaps; ++j) taps[f][j] = t[f * kBfTaps + j];
    }
    BeamformerConfig config;
    bf_config_init(config);
    static BeamformerSpectra spectra;
    // Needs the transform context initialised above. The same context is later handed to the
    // beamformer.
    bf_prepare_spectra(taps, spectra, fft);
    static cf32 history[kBfChannels][kBfPartitions][kBfBins];
    static cf32 accum[kBfBeams * kBfBins];
    static float overlap[kBfBeams][kBfFrame];
    std::vector<float> in0 = noise(kBfFrame, 1000.0f, 6), in1 = noise(kBfFrame, 1000.0f, 7);
    std::vector<float> out0(kBfFrame), out1(kBfFrame);
    const float* ins[] = {in0.data(), in1.data()};
    float* outs[] = {out0.data(), out1.data()};
    Beamformer s;
    bf_set_config(s, &config, &spectra);
    bf_set_io(s, ins, outs);
    bf_set_work(s, history, &fft, accum, overlap);
    bf_reset(s);
    for (auto _ : state) {
        bf_process(s);
        benchmark::DoNotOptimize(out0.data());
    }
}
BENCHMARK(BM_BeamformerFrame);

}  // namespace
}  // namespace soundry::dsp
