// What one steady poll of a settings page costs in-process against the same requests sent
// straight to the driver with DeviceIoControl (no app, no tunnel, no bridge): the page's and the
// tunnel's share is the difference. The pages: the speaker page on the factory notebook, and the
// APO22 meeting page on it with the APO22 capability set and the relay's endpoints (its
// microphone test prepared). The page's work spans threads (the app service's, the bridge's, the
// driver's), so both halves are timed by the wall clock and the process's CPU time.
#include <benchmark/benchmark.h>

#include <memory>

#include "effect_pages_fixture.h"
#include "main_page_mtg_apo22.h"
#include "mic_test_fixture.h"

namespace {

using MarlowSyStore::MainPage_MTGAPO22;

enum class Shown { Speaker, MeetingApo22 };

// The harness outside a test run: the page shown, past its first ticks.
class PageTickBench final : public effect_pages_fixture::EffectPages {
public:
    explicit PageTickBench(Shown shown) {
        if (shown == Shown::Speaker) {
            OpenSp();
        } else {
            Start({8, 0x7, 4, 0x7}, true, mic_test_fixture::InstallRelayWithTone);
            const auto page = Show<MainPage_MTGAPO22>();
            // The microphone test's preparation is retried until both device lists are in.
            for (int i = 0; i < 5 && page && page->m_bIsSecondCall; ++i) Tick();
        }
        Tick();
        Tick();
    }
    ~PageTickBench() override { TearDown(); }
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

void BM_SteadyTick(benchmark::State& state, Shown shown) {
    PageTickBench bench(shown);
    for (auto _ : state) bench.Tick();
    state.counters["requests"] = static_cast<double>(bench.SteadyRequests().size());
}

void BM_SteadyTickRequestsWithDeviceIoControl(benchmark::State& state, Shown shown) {
    PageTickBench bench(shown);
    const auto requests = bench.SteadyRequests();
    for (auto _ : state) {
        for (auto const& request : requests) {
            const auto* info = msy::find_ioctl(request.code);
            benchmark::DoNotOptimize(bench.Direct(request.code, request.payload, info ? info->output_size : 0));
        }
    }
    state.counters["requests"] = static_cast<double>(requests.size());
}

BENCHMARK_CAPTURE(BM_SteadyTick, speaker, Shown::Speaker)
    ->Name("BM_SpeakerSteadyTick")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SteadyTickRequestsWithDeviceIoControl, speaker, Shown::Speaker)
    ->Name("BM_SpeakerSteadyTickRequestsWithDeviceIoControl")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SteadyTick, apo22, Shown::MeetingApo22)
    ->Name("BM_MeetingApo22SteadyTick")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SteadyTickRequestsWithDeviceIoControl, apo22, Shown::MeetingApo22)
    ->Name("BM_MeetingApo22SteadyTickRequestsWithDeviceIoControl")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
