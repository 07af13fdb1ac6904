// The parts of the remote-control device and the bring-up that are not built yet: they do
// nothing but count their calls (see testing.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "remote.h"
#include "testing.h"
#include "trace.h"

SyRemoteServiceHost* g_pSyRemoteService = nullptr;
ContentDirectoryServiceHost* g_pContentDirectoryService = nullptr;
AvTransportServiceHost* g_pAvTransportService = nullptr;

namespace {
std::atomic<unsigned> g_close_event_handle{0}, g_upnp_clean{0};
std::mutex g_com_thread_lock;
std::condition_variable g_com_thread_ran;
unsigned g_com_thread_runs = 0;
}  // namespace

void CloseEventHandle() {
    Trace("CloseEventHandle.");
    ++g_close_event_handle;
}

void UPnPClean() {
    Trace("UPnPClean.");
    ++g_upnp_clean;
}

DWORD WINAPI ComThread(LPVOID) {
    Trace("ComThread.");
    std::lock_guard lock(g_com_thread_lock);
    ++g_com_thread_runs;
    g_com_thread_ran.notify_all();
    return 0;
}

driver_testing::PendingCounts driver_testing::TakePendingCounts() {
    return {g_close_event_handle.exchange(0), g_upnp_clean.exchange(0)};
}

bool driver_testing::WaitForComThreadRuns(unsigned runs) {
    std::unique_lock lock(g_com_thread_lock);
    return g_com_thread_ran.wait_for(lock, std::chrono::seconds(10), [&] { return g_com_thread_runs >= runs; });
}
