// The bring-up thread: reads the settings model, waits for the RPC service and registers the
// network remote-control device, each phase retried once a second for at most 60 seconds.
#include "bring_up.h"

#include <objbase.h>

#include "common/capabilities.h"
#include "event_log.h"
#include "testing.h"
#include "trace.h"
#include "win32/eventlog.h"
#include "win32/file.h"
#include "win32/service.h"
#include "wrappers.h"

namespace {

constexpr ULONGLONG kPhaseLimitMs = 60000;
constexpr DWORD kRetryMs = 1000;
constexpr DWORD kStopWaitMs = 10000;  // how long removal waits for an attempt in progress
constexpr DWORD kRemoteDeviceLifetime = 3200;

HANDLE g_hComThreadStop = nullptr;  // set: end between attempts
HANDLE g_hComThreadDone = nullptr;  // set by the thread when it ends

// Waits a retry step; false when the thread is told to stop.
bool WaitRetry() { return WaitForSingleObject(g_hComThreadStop, kRetryMs) == WAIT_TIMEOUT; }

void ReportWarning(const char16_t* text, DWORD event_id) { ReportDriverEvent(EVENTLOG_WARNING_TYPE, event_id, text); }

int Seconds(ULONGLONG since) { return static_cast<int>((GetTickCount64() - since) / 1000); }

void RunPhases(PDEVICE_CONTEXT context) {
    WCHAR folder[MAX_PATH] = {};
    WCHAR description[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, 0, folder))) {
        wcscat_s(folder, MAX_PATH, u"\\MarlowSyDriver");
        wcscpy_s(description, MAX_PATH, folder);
        wcscat_s(description, MAX_PATH, u"\\SyRemoteDevice-Desc.xml");
    }
    const WCHAR* init_string = u"UPNP Device for Soundry Remote Configuration";
    if (!context) return;

    // Phase 1: the settings model.
    ULONGLONG start = GetTickCount64();
    for (int i = 0; GetTickCount64() - start < kPhaseLimitMs; ++i) {
        const NTSTATUS status = MarlowSyDeviceInit(context);
        if (status == STATUS_SUCCESS) {
            Trace("Get FxProperty Registry Succeeded. i = %d", i);
            Trace("Get MarlowSyDeviceInit Registry Succeeded. time = %d", Seconds(start));
            break;
        }
        if (status == STATUS_UNSUCCESSFUL) return;  // below generation 7: no network device
        Trace("Get FxProperty Registry Failed. i = %d", i);
        if (!WaitRetry()) return;
    }
    Trace("MarlowSyDeviceInit m_dwGeneration(0x%04x).", static_cast<unsigned>(context->m_dwGeneration));
    Trace("MarlowSyDeviceInit m_dwMICGeneration(0x%04x).", static_cast<unsigned>(context->m_dwMICGeneration));
    Trace("MarlowSyDeviceInit m_dwFunction(0x%04x).", static_cast<unsigned>(context->m_dwFunction));
    Trace("MarlowSyDeviceInit m_dwFunctionMIC(0x%04x).", static_cast<unsigned>(context->m_dwFunctionMIC));
    if (GetTickCount64() - start >= kPhaseLimitMs) ReportWarning(u"Failed to get fxproperty.", 0);
    if (context->m_dwFunction & MSY_FUNCTION_NO_REMOTE) return;

    // Phase 2: the RPC service.
    start = GetTickCount64();
    for (int i = 0; GetTickCount64() - start < kPhaseLimitMs; ++i) {
        if (GetRPCSS() == 0) {
            Trace("RPCSS Succeeded. i = %d", i);
            Trace("RPCSS Succeeded. time = %d", Seconds(start));
            break;
        }
        Trace("RPCSS Failed. i = %d", i);
        if (!WaitRetry()) return;
    }
    if (GetTickCount64() - start >= kPhaseLimitMs) ReportWarning(u"Remote Procedure Call service was not started.", 0);

    // Phase 3: the network remote-control device.
    start = GetTickCount64();
    for (int i = 0; GetTickCount64() - start < kPhaseLimitMs; ++i) {
        if (UPnPInit(init_string, description, folder, kRemoteDeviceLifetime)) {
            Trace("UPnPInit Succeeded. i = %d", i);
            break;
        }
        Trace("UPnPInit Failed. i = %d", i);
        if (!WaitRetry()) return;
    }
    if (GetTickCount64() - start >= kPhaseLimitMs) ReportWarning(u"UPnP Device Host service was not started.", 1);
}

}  // namespace

DWORD GetRPCSS() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return 1;
    SC_HANDLE service = OpenServiceW(manager, u"rpcss", SERVICE_QUERY_STATUS);
    if (!service) {
        CloseServiceHandle(manager);
        return 1;
    }
    // One query: the bring-up thread's retry step is the wait, so its phase limit holds.
    SERVICE_STATUS status{};
    const bool running = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    Trace("GetRPCSS = %x.", static_cast<unsigned>(status.dwCurrentState));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return running ? 0 : 1;
}

DWORD WINAPI ComThread(LPVOID parameter) {
    Trace("[ComThread] method started");
    // The effect stores and the remote-control registration are COM objects: the thread works
    // in the multithreaded apartment and leaves it when it is done.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RunPhases(static_cast<PDEVICE_CONTEXT>(parameter));
    if (SUCCEEDED(com)) CoUninitialize();
    Trace("[ComThread] method stopped");
    SetEvent(g_hComThreadDone);
    return 0;
}

bool StartComThread(PDEVICE_CONTEXT context) {
    StopComThread();
    g_hComThreadStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hComThreadDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = g_hComThreadStop && g_hComThreadDone ? CreateThread(nullptr, 0, ComThread, context, 0, nullptr) : nullptr;
    if (!thread) {
        Trace("CreateThread(ComThread) failed (%lu).", static_cast<unsigned long>(GetLastError()));
        StopComThread();
        return false;
    }
    CloseHandle(thread);  // the thread runs detached
    return true;
}

void StopComThread() {
    if (g_hComThreadStop) SetEvent(g_hComThreadStop);
    if (g_hComThreadDone && WaitForSingleObject(g_hComThreadDone, kStopWaitMs) != WAIT_OBJECT_0)
        Trace("StopComThread: the bring-up thread did not end in time.");
    for (HANDLE* event : {&g_hComThreadStop, &g_hComThreadDone}) {
        if (*event) CloseHandle(*event);
        *event = nullptr;
    }
}

bool driver_testing::ComThreadEnded() {
    return !g_hComThreadDone || WaitForSingleObject(g_hComThreadDone, 0) == WAIT_OBJECT_0;
}
