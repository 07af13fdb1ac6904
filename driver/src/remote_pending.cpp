// The parts of the remote-control device that are not built yet: they do nothing but count
// their calls (see testing.h); the registration reports that the Device Host is not available.
#include <atomic>

#include "bring_up.h"
#include "remote.h"
#include "testing.h"
#include "trace.h"

SyRemoteServiceHost* g_pSyRemoteService = nullptr;
ContentDirectoryServiceHost* g_pContentDirectoryService = nullptr;
AvTransportServiceHost* g_pAvTransportService = nullptr;

namespace {
std::atomic<unsigned> g_close_event_handle{0}, g_upnp_clean{0};

}  // namespace

void CloseEventHandle() {
    Trace("CloseEventHandle.");
    ++g_close_event_handle;
}

void UPnPClean() {
    Trace("UPnPClean.");
    ++g_upnp_clean;
}

DWORD UPnPInit(const WCHAR*, const WCHAR*, const WCHAR*, DWORD) {
    Trace("UPnPInit: the UPnP Device Host is not available.");
    return 0;
}

driver_testing::PendingCounts driver_testing::TakePendingCounts() {
    return {g_close_event_handle.exchange(0), g_upnp_clean.exchange(0)};
}

