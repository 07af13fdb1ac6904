// MarlowIoctlBridge: the settings app's full-trust companion. It connects to the app's service
// "CommunicationService" and relays each control request that arrives there to the control
// driver through one synchronous device handle, guarded by one device lock.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>

#include "win32/device.h"
#include "win32/power.h"
#include "winrt/app_service.h"

// The window class of the bridge's hidden window.
inline constexpr const WCHAR* kBridgeWindowClass = u"MarlowIoctlBridgeWindow";
// The app service the bridge connects to, in its own package.
inline constexpr const WCHAR* kBridgeServiceName = u"CommunicationService";

// The driver-access object: one static instance for the process (g_DriverAccess).
class CSyDriverAccess {
public:
    CSyDriverAccess() = default;
    // Closes the device as SyDriverCloseHandle does.
    virtual ~CSyDriverAccess();
    CSyDriverAccess(const CSyDriverAccess&) = delete;
    CSyDriverAccess& operator=(const CSyDriverAccess&) = delete;

    HANDLE m_hDriverSync = INVALID_HANDLE_VALUE;  // under g_DeviceLock
    WCHAR m_DevicePath[MAX_PATH] = {};            // under g_DeviceLock
    HCMNOTIFICATION m_hNotify = nullptr;          // under g_DeviceLock
    std::atomic<DWORD> m_MainThreadId{0};
};

extern CSyDriverAccess g_DriverAccess;
// Set while the machine suspends, the session is locked, the display is off or the session
// ends: the device is not opened meanwhile.
extern std::atomic<int> g_Blocked;
// Set by the end-of-session query: the process then ends without destroying its window.
extern std::atomic<int> g_SessionEnding;
// Guards every open, use and close of the device handle (never held while replying).
extern std::mutex g_DeviceLock;
// The thread that runs the message loop; the exit request posts its quit message there.
extern std::atomic<DWORD> g_MainThreadId;

// The program's main body; the process's exit code.
int BridgeMain();
// Ends every other process of the bridge's executable in the bridge's own session.
void KillOtherInstances();
// Opens the app-service connection (on the calling worker thread, in a single-threaded apartment).
void ConnectAppService();
void OnConnectionOpened(winrt::Windows::ApplicationModel::AppService::AppServiceConnection const& connection,
                        winrt::Windows::ApplicationModel::AppService::AppServiceConnectionStatus status);
// The process's connection (null until it has opened) and its release at shutdown.
winrt::Windows::ApplicationModel::AppService::AppServiceConnection BridgeConnection();
void ReleaseBridgeConnection();

// Opens the device when it is closed and opening is allowed. Caller holds g_DeviceLock.
void InitDriverInfo();
// True and the path of the first present interface of the class (at most MAX_PATH units with
// its NUL), else false.
BOOL FindDriverInterfacePath(const GUID& interfaceClass, WCHAR (&path)[MAX_PATH]);
// Closes the device and hands its notification to a work item for unregistration. Caller holds
// g_DeviceLock.
void SyDriverCloseHandle();

DWORD CALLBACK OnDeviceNotification(HCMNOTIFICATION hNotify, PVOID Context, CM_NOTIFY_ACTION Action,
                                    PCM_NOTIFY_EVENT_DATA EventData, DWORD EventDataSize);
ULONG CALLBACK OnSuspendResume(PVOID Context, ULONG Type, PVOID Setting);
LRESULT CALLBACK BridgeWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// The app-service request handler (the relay).
void OnRequestReceived(winrt::Windows::ApplicationModel::AppService::AppServiceConnection const& sender,
                       winrt::Windows::ApplicationModel::AppService::AppServiceRequestReceivedEventArgs const& args);

namespace bridge::testing {
// Puts the process state back as it is at start (closes the device, drops the connection).
void Reset();
}  // namespace bridge::testing
