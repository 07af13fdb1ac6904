// The capture chain of one 10 ms block, 48 kHz, 2 channels, 16-bit: the echo-cancel filter's
// period (the output-level detector over 480 frames, in its 192-frame blocks) and then the
// capture object's block processing with CKeyCancel, and again with CBeamFormingKeyCancel. The
// engines' own costs are timed in the same run: the detector over 480 frames plus the engine's
// Execute on 480 frames. Each chain case reports `budget_share` (of 10 ms) and `times_engines`
// (its time over the sum of the two own-cost cases of its engine); `us_per_10ms` is thread CPU
// time per block.
//
// The AI notebook (generation 5, the built-in models as `ai_enhance install-models` writes them, the
// front end's keyboard cancel and beamforming on): the chain runs the filter's period and the
// block processing with the AI front end's Execute (which runs behind its own beamformer). Its
// blocks come every 10 ms of wall time, so that the model thread keeps up; a block after such a
// pause finds cold caches and costs about twice what it costs back to back. So its engines'
// own costs are timed in the same paced periods, on the same microphone block: the filter's
// period alone and a beamformer opened and switched as the front end's (`times_filter_bf`,
// `filter_us`, `bf_us`); which of the chain and its engines goes first alternates, so both meet
// the caches alike. `times_engines` sets the chain against that filter's period and the front
// end's own Execute (`ai_execute_480`, paced as well).
// `make_model_20s` makes a personal model from a 20 s speech-like recording while a capture
// stream goes on every 10 ms beside it: `times_length` is the making's wall time over 20 s and
// `blocks_over_budget` the capture blocks that took longer than 10 ms of wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "aec/output_level_detector.h"
#include "ai_test_support.h"
#include "common/effect_keys.h"
#include "sim/audio.h"
#include "sim/factory.h"
#include "soundry/audio/capture_interface.h"
#include "soundry/audio/sample_convert.h"

namespace {

constexpr unsigned kRate = 48000, kChannels = 2, kFrames = 480, kDetectorBlock = 192;

// A machine root of its own with the factory notebook, so that the detector finds its
// parameters; made once.
void Machine() {
    static const bool made = [] {
        char path[] = "/tmp/capture_bench.XXXXXX";
        if (!mkdtemp(path)) std::abort();
        setenv("SOUNDRY_ROOT", path, 1);
        // On a thread of its own: the detector joins an apartment of its choice on this one.
        std::thread([] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            sim::create_factory_notebook(true, sim::MicMachine::ai);
            CoUninitialize();
        }).join();
        // The AI microphone's notebook comes with the nine built-in models.
        return true;
    }();
    (void)made;
}

// A microphone signal: a 300 Hz sine with noise, 16-bit stereo, one second.
const std::vector<BYTE>& Microphone() {
    static const std::vector<BYTE> bytes = [] {
        std::vector<BYTE> out(kRate * kChannels * 2);
        unsigned seed = 1;
        for (std::size_t n = 0; n < kRate; ++n) {
            seed = seed * 1664525u + 1013904223u;
            const double v = 0.1 * std::sin(2 * M_PI * 300.0 * n / kRate) + 0.01 * ((seed >> 8) / 16777216.0 - 0.5);
            const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
            for (unsigned c = 0; c < kChannels; ++c) std::memcpy(&out[(n * kChannels + c) * 2], &s, 2);
        }
        return out;
    }();
    return bytes;
}

std::vector<BYTE> Stored(const PROPERTYKEY& key) {
    const auto* value = sim::find_factory_value(eCapture, key);
    if (!value) std::abort();
    return std::get<std::vector<BYTE>>(value->value);
}

// The echo-cancel filter's period: what its module does with 480 frames (whole detector blocks
// with the rest carried, as the filter keeps it).
struct FilterPeriod {
    std::vector<float> input, far, block;
    std::size_t carried = 0;
    FilterPeriod() : input((kFrames + kDetectorBlock) * kChannels), far(kFrames + kDetectorBlock), block(kDetectorBlock * kChannels) {
        if (OutputLevelDetectorInit() != 0) std::abort();
    }
    ~FilterPeriod() { OutputLevelDetectorClose(); }
    void Run(float* frames) {
        std::memcpy(input.data() + carried * kChannels, frames, kFrames * kChannels * sizeof(float));
        const std::size_t have = carried + kFrames;
        std::size_t done = 0, out = 0;
        for (; have - done >= kDetectorBlock; done += kDetectorBlock) {
            float detection = 1.0f;
            OutputLevelDetector(input.data() + done * kChannels, block.data(), far.data(), kChannels, kRate, &detection);
            const std::size_t n = std::min<std::size_t>(kDetectorBlock * kChannels, kFrames * kChannels - out);
            std::memcpy(frames + out, block.data(), n * sizeof(float));
            out += n;
        }
        carried = have - done;
        std::memmove(input.data(), input.data() + done * kChannels, carried * kChannels * sizeof(float));
    }
};

// The stream's format: 16-bit PCM, 48 kHz, 2 channels.
WAVEFORMATEX Pcm16() {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = kChannels;
    f.nSamplesPerSec = kRate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = kChannels * 2;
    f.nAvgBytesPerSec = kRate * kChannels * 2;
    return f;
}

[[noreturn]] void Fail(const char* what, int code = 0) {
    std::fprintf(stderr, "capture_bench: %s (%d)\n", what, code);
    std::abort();
}

// The capture object fed straight through its PRE buffer and ring as the stream thread does.
struct FedCapture : CCaptureInterface {
    // One block: microphone bytes in, processed bytes out.
    void Block(const BYTE* in, BYTE* out) {
        const UINT32 size = MsToBytes(10);
        m_preBuffer.Write(in, size);
        if (const LONG r = Process(); r != 1) Fail("Process failed", static_cast<int>(r));
        m_ringBuffer.Read(out, size);
    }
};

// The capture object with an engine opened on the factory block.
struct BenchCapture : FedCapture {
    explicit BenchCapture(bool beamforming) {
        m_format.Format = Pcm16();
        SetGenAndFunction(8, 0xA, beamforming ? 3 : 2, beamforming ? 0x2 : 0x1);
        const UINT16 frames = SizeBlockBuffers();
        m_preBuffer.Init(MsToBytes(30));
        m_ringBuffer.Init(MsToBytes(100));
        if (beamforming) {
            block = Stored(PKEY_KWT_MTGMIC_BF_KC_Param);
            if (m_BeamFormingKeyCancel.Open(block.data() + 3, float(kRate), kChannels, frames) != 0) std::abort();
            m_BeamFormingKeyCancelIsOpen = true;
        } else {
            block = Stored(PKEY_KWT_MTGMIC_KC_Param);
            if (m_KeyCancel.Open(block.data() + 2, float(kRate), kChannels, frames) != 0) std::abort();
            m_KeyCancel.SetKeyReductionActive(1);
            m_KeyCancel.SetNoiseReductionActive(1);
            m_KeyCancelIsOpen = true;
        }
    }
    std::vector<BYTE> block;
};

// The AI notebook's capture object: bound to its microphone, the front end opened as the
// capture side opens it (model 3, column 1), the stream opened with AI enhancement on.
struct AiBenchCapture : FedCapture {
    AiBenchCapture() : com(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        const auto mic = sim::find_endpoint("Realtek Microphone");
        if (!mic) Fail("no microphone");
        SetGenAndFunction(8, 0xA, 5, 0xF);
        SetEndpointIdText(mic->c_str());
        if (BindPhysicalEndpoint() != S_OK) Fail("the microphone does not bind");
        const auto folder = std::filesystem::path(std::getenv("SOUNDRY_ROOT")) / "users" / "bench";
        std::filesystem::create_directories(folder);
        personal = folder / "EnhanceModel.bin";
        recording = folder / "voice.wav";
        SetAISpeechEnhancePmodel(soundry::ai::testing::windows_path(personal).c_str());
        ChangeAISpeechEnhanceState(true);
        ChangeAISpeechEnhanceBeamFormingKeyCancelState(true);
        ChangeAISpeechEnhanceBeamFormingState(true);
        m_format.Format = Pcm16();
        if (SetAISpeechEnhanceOpen() != S_OK) Fail("the front end does not open");
        if (PreparePhysicalEndpoint() != S_OK || PhysicalEndpointOpen() != S_OK) Fail("the stream does not open");
        m_ringBuffer.Init(MsToBytes(100));
    }
    ~AiBenchCapture() override {
        PhysicalEndpointClose();
        RestorePhysicalEndpoint();
        SetAISpeechEnhanceClose();
        if (com) CoUninitialize();  // the thread free again for the detector's apartment
    }
    const bool com;
    std::filesystem::path personal, recording;
};

std::map<std::string, double>& Means() {
    static std::map<std::string, double> means;
    return means;
}

void Report(benchmark::State& state, const std::string& name, double seconds, std::size_t blocks) {
    const double us = seconds * 1e6 / static_cast<double>(blocks ? blocks : 1);
    Means()[name] = us;
    state.counters["us_per_10ms"] = us;
}

// The thread's own CPU time: the machine is shared, and a block's cost is what it takes of a core.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Body>
void Time(benchmark::State& state, const std::string& name, Body body) {
    std::size_t blocks = 0;
    double seconds = 0;
    for (auto _ : state) {
        const double start = ThreadSeconds();
        body(blocks);
        seconds += ThreadSeconds() - start;
        ++blocks;
    }
    Report(state, name, seconds, blocks);
}

void BM_Detector480(benchmark::State& state) {
    Machine();
    FilterPeriod filter;
    std::vector<float> frames(kFrames * kChannels);
    const auto& mic = Microphone();
    Time(state, "detector", [&](std::size_t i) {
        const std::size_t at = (i % 100) * kFrames * kChannels;
        SamplesToFloat(mic.data() + at * 2, 16, frames.size(), frames.data());
        filter.Run(frames.data());
        benchmark::DoNotOptimize(frames.data());
    });
}

template <bool kBeamforming>
void BM_Engine480(benchmark::State& state) {
    Machine();
    BenchCapture capture(kBeamforming);
    std::vector<float> frames(kFrames * kChannels);
    const auto& mic = Microphone();
    soundry::dsp::CKeyCancel key;
    soundry::dsp::CBeamFormingKeyCancel beam;
    if (kBeamforming)
        beam.Open(capture.block.data() + 3, float(kRate), kChannels, kFrames);
    else
        key.Open(capture.block.data() + 2, float(kRate), kChannels, kFrames), key.SetKeyReductionActive(1),
            key.SetNoiseReductionActive(1);
    Time(state, kBeamforming ? "bf_engine" : "kc_engine", [&](std::size_t i) {
        const std::size_t at = (i % 100) * kFrames * kChannels;
        SamplesToFloat(mic.data() + at * 2, 16, frames.size(), frames.data());
        if ((kBeamforming ? beam.Execute(frames.data()) : key.Execute(frames.data())) != 0) std::abort();
        benchmark::DoNotOptimize(frames.data());
    });
}

// Block i of the microphone through the filter's period, back to 16-bit and through the capture
// object.
struct ChainBlock {
    std::vector<float> frames = std::vector<float>(kFrames * kChannels);
    std::vector<BYTE> pcm = std::vector<BYTE>(kFrames * kChannels * 2), out = std::vector<BYTE>(pcm.size());
    void Run(FilterPeriod& filter, FedCapture& capture, std::size_t i) {
        const std::size_t at = (i % 100) * kFrames * kChannels;
        SamplesToFloat(Microphone().data() + at * 2, 16, frames.size(), frames.data());
        filter.Run(frames.data());
        FloatToSamples(frames.data(), frames.size(), 16, pcm.data());
        capture.Block(pcm.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
};

// The filter's float period back to 16-bit (the audio engine converts for the client), then the
// capture object's block processing.
template <bool kBeamforming>
void BM_Chain(benchmark::State& state) {
    Machine();
    FilterPeriod filter;
    BenchCapture capture(kBeamforming);
    ChainBlock chain;
    Time(state, kBeamforming ? "bf_chain" : "kc_chain", [&](std::size_t i) {
        chain.Run(filter, capture, i);
    });
    const double engines = Means()["detector"] + Means()[kBeamforming ? "bf_engine" : "kc_engine"];
    state.counters["budget_share"] = Means()[kBeamforming ? "bf_chain" : "kc_chain"] / 10000.0;
    if (engines > 0) state.counters["times_engines"] = Means()[kBeamforming ? "bf_chain" : "kc_chain"] / engines;
}

// The AI front end hands blocks to its model thread: its blocks come every 10 ms of wall time, as
// the stream's do, so that the thread keeps up (sleeping takes no CPU time of this thread).
struct Pace {
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
    void Wait() {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(10);
    }
};

// The answers of Execute that the block processing accepts: done, and the front end's warnings.
bool AiAccepted(int result) { return result == 0 || (result >= 101 && result <= 105); }

// The AI front end's own cost: its Execute on 480 frames, opened as the capture side opens it.
void BM_AiEngine480(benchmark::State& state) {
    Machine();
    AiBenchCapture capture;
    std::vector<float> frames(kFrames * kChannels);
    const auto& mic = Microphone();
    auto& ai = capture.AISpeechEnhance();
    Pace pace;
    std::size_t warnings = 0;
    Time(state, "ai_engine", [&](std::size_t i) {
        pace.Wait();
        const std::size_t at = (i % 100) * kFrames * kChannels;
        SamplesToFloat(mic.data() + at * 2, 16, frames.size(), frames.data());
        const auto r = ai.Execute(frames.data());
        if (!AiAccepted(r)) Fail("Execute failed", r);
        warnings += r != 0;
        benchmark::DoNotOptimize(frames.data());
    });
    state.counters["warnings"] = static_cast<double>(warnings);
}

void BM_AiChain(benchmark::State& state) {
    Machine();
    FilterPeriod filter;
    AiBenchCapture capture;
    ChainBlock chain;
    // The front end's beamformer on its own: the same block and switches.
    const auto block = Stored(PKEY_KWT_MTGMIC_BF_KC_Param);
    soundry::dsp::CBeamFormingKeyCancel beam;
    if (beam.Open(block.data() + CCaptureInterface::kBeamFormingLead, float(kRate), kChannels, kFrames) != 0 ||
        beam.SetKeyReductionActive(1) != 0 || beam.SetNoiseReductionActive(1) != 0 || beam.SetBeamFormingActive(1) != 0)
        Fail("the beamformer does not open");
    std::vector<float> frames(kFrames * kChannels);
    const auto& mic = Microphone();
    Pace pace;
    double chainSeconds = 0, filterSeconds = 0, bfSeconds = 0;
    std::size_t blocks = 0;
    for (auto _ : state) {
        pace.Wait();
        const auto runChain = [&] {
            const double start = ThreadSeconds();
            chain.Run(filter, capture, blocks);
            chainSeconds += ThreadSeconds() - start;
        };
        const auto runEngines = [&] {
            const BYTE* in = mic.data() + (blocks % 100) * kFrames * kChannels * 2;
            double start = ThreadSeconds();
            SamplesToFloat(in, 16, frames.size(), frames.data());
            filter.Run(frames.data());
            benchmark::DoNotOptimize(frames.data());
            filterSeconds += ThreadSeconds() - start;
            start = ThreadSeconds();
            SamplesToFloat(in, 16, frames.size(), frames.data());
            if (beam.Execute(frames.data()) != 0) Fail("the beamformer failed");
            benchmark::DoNotOptimize(frames.data());
            bfSeconds += ThreadSeconds() - start;
        };
        if (blocks % 2) runEngines(), runChain();
        else runChain(), runEngines();
        ++blocks;
    }
    const double n = static_cast<double>(blocks ? blocks : 1);
    Report(state, "ai_chain", chainSeconds, blocks);
    const double chainUs = chainSeconds * 1e6 / n, filterUs = filterSeconds * 1e6 / n, bfUs = bfSeconds * 1e6 / n;
    state.counters["filter_us"] = filterUs;
    state.counters["bf_us"] = bfUs;
    state.counters["budget_share"] = chainUs / 10000.0;
    if (filterUs + bfUs > 0) state.counters["times_filter_bf"] = chainUs / (filterUs + bfUs);
    if (const double engines = filterUs + Means()["ai_engine"]; engines > 0)
        state.counters["times_engines"] = chainUs / engines;
}

// A making from a 20 s recording while the capture stream goes on every 10 ms on this thread.
void BM_MakeModel20s(benchmark::State& state) {
    Machine();
    AiBenchCapture capture;
    constexpr double kSeconds = 20.0;
    const auto mono = soundry::ai::testing::speechlike(kSeconds, kRate);
    std::vector<float> stereo(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    soundry::ai::testing::write_pcm_wav(capture.recording, stereo, kChannels, kRate);
    capture.SetAISpeechEnhanceWavFile(soundry::ai::testing::windows_path(capture.recording).c_str());
    const auto& mic = Microphone();
    std::vector<BYTE> out(kFrames * kChannels * 2);
    using Clock = std::chrono::steady_clock;
    double making = 0;
    std::size_t over = 0, blocks = 0, runs = 0;
    for (auto _ : state) {
        std::filesystem::remove(capture.personal);
        const auto start = Clock::now();
        auto done = std::async(std::launch::async, [&] { return capture.MakeAISpeechEnhanceModel(); });
        auto next = start;
        for (std::size_t i = 0; done.wait_until(next) != std::future_status::ready; ++i) {
            const auto begin = Clock::now();
            capture.Block(mic.data() + (i % 100) * kFrames * kChannels * 2, out.data());
            if (Clock::now() - begin > std::chrono::milliseconds(10)) ++over;
            ++blocks;
            next += std::chrono::milliseconds(10);
        }
        if (const DWORD r = done.get(); r != 0) Fail("the making failed", static_cast<int>(r));
        making += std::chrono::duration<double>(Clock::now() - start).count();
        ++runs;
        // The built-in model back for the next run.
        capture.UpdateAISpeechEnhanceSetAiModelState(false);
    }
    state.counters["times_length"] = making / static_cast<double>(runs ? runs : 1) / kSeconds;
    state.counters["blocks_over_budget"] = static_cast<double>(over);
    state.counters["blocks"] = static_cast<double>(blocks);
}

}  // namespace

BENCHMARK(BM_Detector480)->Name("detector_480");
BENCHMARK(BM_Engine480<false>)->Name("kc_execute_480");
BENCHMARK(BM_Chain<false>)->Name("capture_chain_kc");
BENCHMARK(BM_Engine480<true>)->Name("bf_execute_480");
BENCHMARK(BM_Chain<true>)->Name("capture_chain_bf");
BENCHMARK(BM_AiEngine480)->Name("ai_execute_480")->Iterations(300);
BENCHMARK(BM_AiChain)->Name("capture_chain_ai")->Iterations(300);
BENCHMARK(BM_MakeModel20s)->Name("make_model_20s")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
