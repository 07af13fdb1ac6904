// What one steady poll of the speaker page costs in-process against the same requests sent
// straight to the driver with DeviceIoControl (no app, no tunnel, no bridge): the page's and the
// tunnel's share is the difference. The page's work spans threads (the app service's, the
// bridge's, the driver's), so both halves are timed by the wall clock and the process's CPU time.
#include <benchmark/benchmark.h>

#include <memory>

#include "effect_pages_fixture.h"

namespace {

using MarlowSyStore::MainPage_SP;

// The harness outside a test run: the speaker page shown on the factory notebook, past its
// first ticks.
class SpeakerBench final : public effect_pages_fixture::EffectPages {
public:
    SpeakerBench() {
        OpenSp();
        Tick();
        Tick();
    }
    ~SpeakerBench() override { TearDown(); }
    void TestBody() override {}
    using PageHarness::Direct;
    using PageHarness::Tick;

    // The requests one steady tick sends, as the relay logged them.
    std::vector<page_harness::LoggedRequest> SteadyRequests() {
        relay.ClearLog();
        Tick();
        return relay.Log();
    }
};

void BM_SpeakerSteadyTick(benchmark::State& state) {
    SpeakerBench bench;
    for (auto _ : state) bench.Tick();
    state.counters["requests"] = static_cast<double>(bench.SteadyRequests().size());
}
BENCHMARK(BM_SpeakerSteadyTick)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_SpeakerSteadyTickRequestsWithDeviceIoControl(benchmark::State& state) {
    SpeakerBench bench;
    const auto requests = bench.SteadyRequests();
    for (auto _ : state) {
        for (auto const& request : requests) {
            const auto* info = msy::find_ioctl(request.code);
            benchmark::DoNotOptimize(bench.Direct(request.code, request.payload, info ? info->output_size : 0));
        }
    }
    state.counters["requests"] = static_cast<double>(requests.size());
}
BENCHMARK(BM_SpeakerSteadyTickRequestsWithDeviceIoControl)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
