// Cost of one 10 ms block at 48 kHz through each engine form, per channel count.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soundry/dsp/engine.h"
#include "soundry/dsp/param_block.h"

namespace soundry::dsp {
namespace {

// Measures a whole engine on one block of Gaussian noise. A shared template opens the engine with
// a parameter block and a channel count taken from the benchmark argument, then times Execute, and
// the two cases differ only in engine class and block.
std::vector<float> block_of_noise(std::size_t n) {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.05f);
    std::vector<float> x(n);
    for (float& v : x) v = g(rng);
    return x;
}

template <class Engine, class Block>
void run(benchmark::State& state, const Block& block) {
    const auto C = static_cast<std::uint16_t>(state.range(0));
    Engine e;
    if (e.Open(&block, 48000, C, 480) != kKncOk) {
        state.SkipWithError("open failed");
        return;
    }
    const std::vector<float> x = block_of_noise(480u * C);
    std::vector<float> buf = x;
    for (auto _ : state) {
        // Execute gets a single buffer for input and output, so the input is restored first;
        // otherwise each pass would process the previous result. The copy is part of the measured
        // time.
        std::copy(x.begin(), x.end(), buf.begin());
        e.Execute(buf.data());
        benchmark::DoNotOptimize(buf.data());
    }
}

void BM_KeyCancelBlock(benchmark::State& state) { run<CKeyCancel>(state, builtin_block()); }
BENCHMARK(BM_KeyCancelBlock)->Arg(1)->Arg(2)->Arg(4);

void BM_BeamFormingKeyCancelBlock(benchmark::State& state) {
    // Built once on first use and shared by all channel counts, so loading the parameters is never
    // timed.
    static const std::unique_ptr<BfKncBlock> block = [] {
        auto b = std::make_unique<BfKncBlock>();
        build_block(*b, std::string(SOUNDRY_DSP_DATA_DIR) + "/bf_knc.par");
        return b;
    }();
    run<CBeamFormingKeyCancel>(state, *block);
}
BENCHMARK(BM_BeamFormingKeyCancelBlock)->Arg(1)->Arg(2)->Arg(4);

}  // namespace
}  // namespace soundry::dsp
