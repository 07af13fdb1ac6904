// What one steady poll of the meeting pages (MainPage_MTG, the older MainPage_MTGOld) costs
// against the same requests sent straight through the tunnel (AppServiceCustomDevice over the same connection, relay and driver): the
// page's own share is the difference. The work spans threads (the app service's, the bridge's,
// the driver's), so both halves are timed by the wall clock and by the whole process's CPU time,
// not by the benchmark thread's CPU time alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "common/ioctl.h"
#include "main_page_mtg.h"
#include "main_page_mtg_old.h"
#include "page_harness.h"

namespace {

using MarlowSyStore::AppServiceCustomDevice;
using MarlowSyStore::MainPage_MTG;
using MarlowSyStore::MainPage_MTGOld;
using MarlowSyStore::UmdfDriverAccess;
using winrt::Windows::Storage::Streams::Buffer;

// The harness outside a test run: a meeting page shown on the factory notebook, past its first
// tick.
template <class Page>
class Bench final : public page_harness::PageHarness {
public:
    Bench() {
        Page::Register();
        Start();
        page = Show<Page>();
        tickOver = [this] { return page && !page->m_IsTimerCalled; };
        Tick();
        Tick();
    }
    ~Bench() override { TearDown(); }
    void TestBody() override {}
    using PageHarness::hosted;
    using PageHarness::Tick;

    // The requests one steady tick sends, as the relay logged them.
    std::vector<page_harness::LoggedRequest> SteadyRequests() {
        relay.ClearLog();
        Tick();
        return relay.Log();
    }
    // Sends the requests one after the other through the tunnel and waits for the last answer.
    void SendDirect(AppServiceCustomDevice const& device, std::vector<page_harness::LoggedRequest> const& requests) {
        bool done = false;
        [](AppServiceCustomDevice const& d, std::vector<page_harness::LoggedRequest> const& list, bool& over) -> winrt::fire_and_forget {
            for (auto const& request : list) {
                const auto* info = msy::find_ioctl(request.code);
                // As the page sends them: the payload, a fresh zeroed answer buffer of the code's size.
                const Buffer input = request.payload.empty() ? Buffer(nullptr) : Buffer::FromArray(request.payload);
                Buffer output = info && info->output_size ? Buffer(info->output_size) : Buffer(nullptr);
                if (output) std::memset(output.data(), 0, info->output_size);
                co_await d.TrySendIOControlAsync(UmdfDriverAccess::Code(UmdfDriverAccess::Function(request.code)), input, output);
            }
            over = true;
        }(device, requests, done);
        hosted.ui.run_until([&] { return done; });
    }

    std::shared_ptr<Page> page;
};

template <class Page>
void BM_SteadyTick(benchmark::State& state) {
    Bench<Page> bench;
    for (auto _ : state) bench.Tick();
    state.counters["requests"] = static_cast<double>(bench.SteadyRequests().size());
}
BENCHMARK(BM_SteadyTick<MainPage_MTG>)->Name("BM_SteadyTick")->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SteadyTick<MainPage_MTGOld>)->Name("BM_OldSteadyTick")->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

template <class Page>
void BM_SteadyTickRequestsThroughTheTunnel(benchmark::State& state) {
    Bench<Page> bench;
    const auto requests = bench.SteadyRequests();
    // The clock stands still here: the page's timer does not run, only these requests.
    const AppServiceCustomDevice device(bench.hosted.app->Connection());
    for (auto _ : state) bench.SendDirect(device, requests);
    state.counters["requests"] = static_cast<double>(requests.size());
}
BENCHMARK(BM_SteadyTickRequestsThroughTheTunnel<MainPage_MTG>)
    ->Name("BM_SteadyTickRequestsThroughTheTunnel")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_SteadyTickRequestsThroughTheTunnel<MainPage_MTGOld>)
    ->Name("BM_OldSteadyTickRequestsThroughTheTunnel")
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
