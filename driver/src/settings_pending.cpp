// Settings operations that are not built yet: each one fails, so that its request completes
// with STATUS_INTERNAL_ERROR. An operation leaves this file when it is built.
#include <functional>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "settings.h"
#include "settings_cache.h"
#include "testing.h"

namespace {

std::mutex g_calls_lock;
std::vector<std::string> g_calls;

DWORD NotBuilt(const char* name) {
    std::lock_guard lock(g_calls_lock);
    g_calls.emplace_back(name);
    return ERROR_CALL_NOT_IMPLEMENTED;
}

std::function<DWORD(PDEVICE_CONTEXT)> g_init_override;

}  // namespace

void driver_testing::SetInitOverride(std::function<DWORD(PDEVICE_CONTEXT)> init) {
    std::lock_guard lock(g_calls_lock);
    g_init_override = std::move(init);
}

// Retried by the bring-up thread every second, so its calls are not logged.
DWORD Init(PDEVICE_CONTEXT context) {
    std::function<DWORD(PDEVICE_CONTEXT)> init;
    {
        std::lock_guard lock(g_calls_lock);
        init = g_init_override;
    }
    return init ? init(context) : ERROR_CALL_NOT_IMPLEMENTED;
}

std::vector<std::string> driver_testing::TakePendingOperationCalls() {
    std::lock_guard lock(g_calls_lock);
    return std::exchange(g_calls, {});
}

DWORD Reset_SP(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Reset_SP"); }
DWORD Reset_HP(PDEVICE_CONTEXT, DWORD, DWORD) { return NotBuilt("Reset_HP"); }
DWORD Reset_ISP(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Reset_ISP"); }
DWORD Apply_SP(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Apply_SP"); }
DWORD Apply_HP(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Apply_HP"); }
DWORD Apply_ISP(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Apply_ISP"); }
DWORD Apply_MIC(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Apply_MIC"); }
DWORD Reset_SPSSO(PDEVICE_CONTEXT, DWORD) { return NotBuilt("Reset_SPSSO"); }
