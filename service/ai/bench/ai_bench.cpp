// Speed of the AI front end's capture path against its 10 ms block budget.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "soundry/ai/builtin_models.h"
#include "soundry/ai/ai_speech_enhance.h"
#include "soundry/ai/ai_speech_enhance_a.h"
#include "soundry/ai/fifo.h"
#include "soundry/dsp/engine.h"
#include "soundry/dsp/param_block.h"
#include "win32/file.h"
#include "win32/unicode.h"

namespace {

using namespace soundry;
constexpr double kBudgetSeconds = 0.010;

const dsp::BfKncBlock& bf_block() {
    static const auto block = [] {
        auto b = std::make_unique<dsp::BfKncBlock>();
        dsp::build_block(*b, SOUNDRY_DSP_DATA_DIR "/bf_knc.par");
        return b;
    }();
    return *block;
}

// The wall time per iteration since `started` as a share of `seconds`.
double share(const benchmark::State& state, std::chrono::steady_clock::time_point started,
             double seconds) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return state.iterations() ? elapsed / static_cast<double>(state.iterations()) / seconds : 0.0;
}

std::vector<float> stereo_tone(std::size_t frames, std::size_t offset) {
    std::vector<float> x(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
        x[2 * i] = x[2 * i + 1] =
            0.3f * static_cast<float>(std::sin(2.0 * 3.14159265 * 1000.0 * (offset + i) / 48000.0));
    return x;
}

// The built-in enhancement model in a temporary folder; its Windows path.
std::string model_path() {
    static const std::string path = [] {
        const auto dir = std::filesystem::temp_directory_path() / "ai_bench_models";
        std::filesystem::create_directories(dir);
        const auto file = dir / "model_se.bin";
        soundry::ai::WriteModelFile(file, soundry::ai::BuiltInModelArguments(0));
        return win32::utf16_to_utf8(win32::to_windows_path(file));
    }();
    return path;
}

// Execute on one 10 ms 48 kHz stereo block, with the model thread running, and the live
// engine's Execute alone on the same blocks in the same run: "ratio" is the first over the
// second, "budget" the front end's share of 10 ms.
void BM_ExecuteAgainstEngine(benchmark::State& state) {
    ai::CAISpeechEnhance front_end;
    if (front_end.Open(reinterpret_cast<const std::uint16_t*>(&bf_block()), model_path().c_str(),
                       48000.0f, 2, 480, 20.0f, 20.0f) != 0 ||
        front_end.SetAISpeechEnhanceActive(1) != 0 || front_end.Run() != 0) {
        state.SkipWithError("the front end does not open");
        return;
    }
    dsp::CBeamFormingKeyCancel engine;
    engine.Open(&bf_block(), 48000.0f, 2, 480);
    double front_seconds = 0.0, engine_seconds = 0.0;
    std::size_t n = 0;
    for (auto _ : state) {
        std::vector<float> a = stereo_tone(480, n * 480), b = a;
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(front_end.Execute(a.data()));
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(engine.Execute(b.data()));
        const auto t2 = std::chrono::steady_clock::now();
        front_seconds += std::chrono::duration<double>(t1 - t0).count();
        engine_seconds += std::chrono::duration<double>(t2 - t1).count();
        ++n;
        // Give the model thread its share, as the 10 ms capture period would.
        state.PauseTiming();
        auto& e = front_end.Engine();
        while (e.InputQueue()->GetDataLength() >= 2400) std::this_thread::yield();
        state.ResumeTiming();
    }
    state.counters["ratio"] = front_seconds / engine_seconds;
    state.counters["budget"] = front_seconds / n / kBudgetSeconds;
    front_end.Stop();
}
BENCHMARK(BM_ExecuteAgainstEngine)->Unit(benchmark::kMicrosecond);

// One block through both converters and filter A: 480 samples in, 160 to the model's side,
// 160 back and 480 out.
void BM_ConvertersAndFilter(benchmark::State& state) {
    ai::FifoInput in;
    ai::FifoOutput out;
    in.BuffInit(4800, 48000, 5);
    out.BuffInit(0, 480, 48000);
    in.Start();
    std::vector<float> block(480, 0.0f), back(480);
    std::vector<short> model;
    out.PopData(back.data(), 480);
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        in.PushData(block.data(), 480);
        model.clear();
        in.data(model, 160, 0);
        out.PushData(model.data(), 160);
        benchmark::DoNotOptimize(out.PopData(back.data(), 480));
    }
    state.counters["budget"] = share(state, started, kBudgetSeconds);
}
BENCHMARK(BM_ConvertersAndFilter)->Unit(benchmark::kMicrosecond);

// Setting up both queues (four converter designs through the 32768-point FFT).
void BM_BuffInit(benchmark::State& state) {
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ai::FifoInput in;
        ai::FifoOutput out;
        benchmark::DoNotOptimize(in.BuffInit(3360, 48000, 5));
        benchmark::DoNotOptimize(out.BuffInit(3360, 2400, 48000));
    }
    state.counters["budget"] = share(state, started, kBudgetSeconds);
}
BENCHMARK(BM_BuffInit)->Unit(benchmark::kMillisecond);

// A source that always has samples.
class Endless : public Input<short> {
public:
    std::size_t data(std::vector<short>& out, std::size_t require, std::size_t) override {
        out.insert(out.end(), require, 1000);
        return require;
    }
    bool end() override { return false; }
};

// One model step against its length (chunk-size x frame-shift ms): "realtime" is the share.
void BM_ModelStep(benchmark::State& state) {
    const auto host = win32::to_host_path(win32::utf8_to_utf16(model_path()));
    soundry::ai::startSpeechModels();
    soundry::ai::SEModel model;
    model.load(host->string(), false);
    model.set<bool>("offline", false);
    model.set<int>("chunk-size", 5);
    model.startEnhancement(std::make_shared<Endless>());
    const double step = model.get<int>("chunk-size") * model.get<float>("frame-shift") / 1000.0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int s = 0;
        benchmark::DoNotOptimize(model.enhance(&s));
    }
    state.counters["realtime"] = share(state, started, step);
    model.stopEnhancement();
}
BENCHMARK(BM_ModelStep)->Unit(benchmark::kMicrosecond);

}  // namespace
