// What a log call costs its caller: Logger::Info (an entry queued for the background writer)
// against appending the same line to the log file synchronously.
#include <benchmark/benchmark.h>

#include "hosted_app.h"
#include "logger.h"
#include "winrt/storage.h"

namespace {

using namespace CorvelShellExtension;
using namespace winrt::Windows::Storage;

struct Machine {
    win32::testing::TempMachineRoot root;
    Machine() { winrt::impl::testing_hooks::use_manifest(hosted_app::WritePackage(root.path())); }
    ~Machine() { winrt::impl::testing_hooks::use_manifest({}); }
};

void BM_LoggerInfo(benchmark::State& state) {
    Machine machine;
    Logger::Setup("HallixCorvelShell");
    for (auto _ : state) Logger::Info("OnBackgroundActivated Connection:True");
    Logger::Shutdown();  // the writer's last pass, outside the timing
}
BENCHMARK(BM_LoggerInfo);

void BM_SynchronousAppend(benchmark::State& state) {
    Machine machine;
    const StorageFile file = ApplicationData::Current()
                                 .LocalFolder()
                                 .CreateFileAsync(u"Logs\\HallixCorvelShell_sync.log", CreationCollisionOption::ReplaceExisting)
                                 .get();
    for (auto _ : state) {
        const LogEntry entry(Level::Info, "OnBackgroundActivated Connection:True");
        FileIO::AppendTextAsync(file, winrt::to_hstring(entry.ToString() + "\r\n")).get();
    }
}
BENCHMARK(BM_SynchronousAppend);

}  // namespace
