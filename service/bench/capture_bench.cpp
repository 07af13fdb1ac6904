// The capture chain of one 10 ms block, 48 kHz, 2 channels, 16-bit: the echo-cancel filter's
// period (the output-level detector over 480 frames, in its 192-frame blocks) and then the
// capture object's block processing with CKeyCancel, and again with CBeamFormingKeyCancel. The
// engines' own costs are timed in the same run: the detector over 480 frames plus the engine's
// Execute on 480 frames. Each chain case reports `budget_share` (of 10 ms) and `times_engines`
// (its time over the sum of the two own-cost cases of its engine); `us_per_10ms` is thread CPU
// time per block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "aec/output_level_detector.h"
#include "common/effect_keys.h"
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
            sim::create_factory_notebook(true);
            CoUninitialize();
        }).join();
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

// The capture object with an engine opened on the factory block, fed straight through its
// PRE buffer and ring as the stream thread does.
struct BenchCapture : CCaptureInterface {
    explicit BenchCapture(bool beamforming) {
        m_format.Format.wFormatTag = WAVE_FORMAT_PCM;
        m_format.Format.nChannels = kChannels;
        m_format.Format.nSamplesPerSec = kRate;
        m_format.Format.wBitsPerSample = 16;
        m_format.Format.nBlockAlign = kChannels * 2;
        m_format.Format.nAvgBytesPerSec = kRate * kChannels * 2;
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
    // One block: microphone bytes in, processed bytes out.
    void Block(const BYTE* in, BYTE* out) {
        const UINT32 size = MsToBytes(10);
        m_preBuffer.Write(in, size);
        if (Process() != 1) std::abort();
        m_ringBuffer.Read(out, size);
    }
    std::vector<BYTE> block;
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

// The filter's float period back to 16-bit (the audio engine converts for the client), then the
// capture object's block processing.
template <bool kBeamforming>
void BM_Chain(benchmark::State& state) {
    Machine();
    FilterPeriod filter;
    BenchCapture capture(kBeamforming);
    std::vector<float> frames(kFrames * kChannels);
    std::vector<BYTE> pcm(kFrames * kChannels * 2), out(pcm.size());
    const auto& mic = Microphone();
    Time(state, kBeamforming ? "bf_chain" : "kc_chain", [&](std::size_t i) {
        const std::size_t at = (i % 100) * kFrames * kChannels;
        SamplesToFloat(mic.data() + at * 2, 16, frames.size(), frames.data());
        filter.Run(frames.data());
        FloatToSamples(frames.data(), frames.size(), 16, pcm.data());
        capture.Block(pcm.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    });
    const double engines = Means()["detector"] + Means()[kBeamforming ? "bf_engine" : "kc_engine"];
    state.counters["budget_share"] = Means()[kBeamforming ? "bf_chain" : "kc_chain"] / 10000.0;
    if (engines > 0) state.counters["times_engines"] = Means()[kBeamforming ? "bf_chain" : "kc_chain"] / engines;
}

}  // namespace

BENCHMARK(BM_Detector480)->Name("detector_480");
BENCHMARK(BM_Engine480<false>)->Name("kc_execute_480");
BENCHMARK(BM_Chain<false>)->Name("capture_chain_kc");
BENCHMARK(BM_Engine480<true>)->Name("bf_execute_480");
BENCHMARK(BM_Chain<true>)->Name("capture_chain_bf");
