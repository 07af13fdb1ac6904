// The keyboard-noise-cancel engines against two packaged noise suppressors, on one generated
// 48 kHz recording in 10 ms blocks, in one run: WebRTC's noise suppression at its highest level
// with its transient suppressor, and the SpeexDSP preprocessor's denoiser.
//
// Every case reports us_per_10ms (mean over the blocks) and worst_block_us. Our cases also carry
// ratio_to_webrtc and ratio_to_speex: their mean over the mean of the peer case measured earlier
// in the same run (the peers are registered first, so a plain run measures them first; with
// repetitions, over the median of the peer's repetitions).
#include <benchmark/benchmark.h>

#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soundry/dsp/engine.h"
#include "soundry/dsp/param_block.h"
#include "peer_figures.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;  // 10 ms
constexpr int kSeconds = 8;
constexpr int kBlocks = kSeconds * kRate / kBlock;

// A notebook microphone during typing and talk: room noise, voiced bursts with pauses, and key
// clicks (short decaying noise bursts) every 90 to 200 ms. Microphone 2 hears the same scene
// 3 samples later and a little quieter, with its own noise.
std::vector<float> recording(int channel) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_int_distribution<int> gap(4320, 9600);
    const int n = kSeconds * kRate + 8;
    std::vector<float> scene(n);
    double phase = 0.0;
    int next_click = 2000;
    float click = 0.0f;
    for (int t = 0; t < n; ++t) {
        const double sec = static_cast<double>(t) / kRate;
        const bool talking = std::fmod(sec, 1.6) < 1.0;
        phase += 2.0 * M_PI * (140.0 + 25.0 * std::sin(2.0 * M_PI * 3.0 * sec)) / kRate;
        float v = 0.0f;
        if (talking)
            for (int k = 1; k <= 14; ++k) v += static_cast<float>(std::sin(k * phase)) * 0.06f / k;
        if (t == next_click) {
            click = 0.4f;
            next_click += gap(rng);
        }
        v += click * noise(rng);
        click *= 0.93f;
        scene[t] = v;
    }
    std::mt19937 own(100 + channel);
    const int lag = channel == 0 ? 0 : 3;
    const float gain = channel == 0 ? 1.0f : 0.9f;
    std::vector<float> mic(kSeconds * kRate);
    for (std::size_t t = 0; t < mic.size(); ++t)
        mic[t] = gain * scene[t + 8 - lag] + 0.003f * noise(own);
    return mic;
}

// Interleaved blocks of C channels.
std::vector<float> interleaved(int C) {
    std::vector<std::vector<float>> mics;
    for (int c = 0; c < C; ++c) mics.push_back(recording(c));
    std::vector<float> x(mics[0].size() * C);
    for (std::size_t t = 0; t < mics[0].size(); ++t)
        for (int c = 0; c < C; ++c) x[t * C + c] = mics[c][t];
    return x;
}

// Runs process(block index) once per benchmark iteration over the recording and reports the
// figures; peer names the case whose mean others compare with (empty for our cases).
template <class Process>
void measure(benchmark::State& state, const std::string& peer, Process&& process) {
    double total = 0.0;
    double worst = 0.0;
    std::int64_t blocks = 0;
    int b = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        process(b);
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count();
        total += us;
        worst = std::max(worst, us);
        ++blocks;
        b = (b + 1) % kBlocks;
    }
    const double mean = blocks ? total / static_cast<double>(blocks) : 0.0;
    state.counters["us_per_10ms"] = mean;
    state.counters["worst_block_us"] = worst;
    if (!peer.empty()) {
        peer_figures::record(peer, blocks, mean);
        return;
    }
    peer_figures::set_ratios(state, mean);
}

// ---- peers ---------------------------------------------------------------------------------

void BM_WebRtcNoiseAndTransient(benchmark::State& state) {
    webrtc::Config config;
    config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(true));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh);
    apm->noise_suppression()->Enable(true);
    const webrtc::StreamConfig mono(kRate, 1);
    const std::vector<float> x = recording(0);
    std::vector<float> out(kBlock);
    measure(state, "webrtc", [&](int b) {
        const float* src = x.data() + static_cast<std::size_t>(b) * kBlock;
        float* dst = out.data();
        apm->ProcessStream(&src, mono, mono, &dst);
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_WebRtcNoiseAndTransient);

void BM_SpeexPreprocessDenoise(benchmark::State& state) {
    SpeexPreprocessState* st = speex_preprocess_state_init(kBlock, kRate);
    int on = 1;
    int off = 0;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    const std::vector<float> x = recording(0);
    std::vector<spx_int16_t> pcm(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        pcm[i] = static_cast<spx_int16_t>(std::clamp(x[i] * 32767.0f, -32768.0f, 32767.0f));
    std::vector<spx_int16_t> buf(kBlock);
    measure(state, "speex", [&](int b) {
        std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(b) * kBlock, kBlock, buf.begin());
        speex_preprocess_run(st, buf.data());
        benchmark::DoNotOptimize(buf.data());
    });
    speex_preprocess_state_destroy(st);
}
BENCHMARK(BM_SpeexPreprocessDenoise);

// ---- ours ----------------------------------------------------------------------------------

template <class Engine>
void run_ours(benchmark::State& state, Engine& e, const void* block, std::uint16_t C) {
    if (e.Open(block, kRate, C, kBlock) != soundry::dsp::kKncOk) {
        state.SkipWithError("open failed");
        return;
    }
    e.SetKeyReductionActive(1);
    e.SetNoiseReductionActive(1);
    if constexpr (requires { e.SetBeamFormingActive(1); }) e.SetBeamFormingActive(1);
    const std::vector<float> x = interleaved(C);
    std::vector<float> buf(static_cast<std::size_t>(kBlock) * C);
    measure(state, "", [&](int b) {
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(b) * kBlock * C, buf.size(),
                    buf.begin());
        e.Execute(buf.data());
        benchmark::DoNotOptimize(buf.data());
    });
}

// First form, one microphone, key and noise reduction on.
void BM_KeyCancelMono(benchmark::State& state) {
    soundry::dsp::CKeyCancel e;
    run_ours(state, e, &soundry::dsp::builtin_block(), 1);
}
BENCHMARK(BM_KeyCancelMono);

// Second form, two microphones, beamformer, key and noise reduction on (its ratios compare the
// two-microphone cost with the peers' mono figures).
void BM_BeamFormingKeyCancelStereo(benchmark::State& state) {
    static const std::unique_ptr<soundry::dsp::BfKncBlock> block = [] {
        auto b = std::make_unique<soundry::dsp::BfKncBlock>();
        soundry::dsp::build_block(*b, std::string(SOUNDRY_DSP_DATA_DIR) + "/bf_knc.par");
        return b;
    }();
    soundry::dsp::CBeamFormingKeyCancel e;
    run_ours(state, e, block.get(), 2);
}
BENCHMARK(BM_BeamFormingKeyCancelStereo);

}  // namespace
