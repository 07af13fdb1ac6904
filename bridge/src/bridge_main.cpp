// The bridge process: single instance per session, the hidden window and the notifications it
// watches, the app-service connection, and shutdown.
#include <objbase.h>
#include <windows.h>

#include <cstring>

#include "bridge.h"
#include "win32/process.h"
#include "win32/session.h"
#include "winrt/dispatcher.h"
#include "winrt/package.h"

using namespace winrt;
using namespace winrt::Windows::ApplicationModel;
using namespace winrt::Windows::ApplicationModel::AppService;

namespace {

// Runs the bridge from start to exit: it ends sibling instances, registers for suspend, display
// and session events, opens the app-service connection on a pool thread and pumps messages until a
// quit message arrives. Events that make the device unavailable set g_Blocked and close the
// handle; their opposites only clear the flag, and a later request reopens the device. The
// connection is stored by the worker and taken back by the main thread, so g_Connection is touched
// only under g_ConnectionLock and closed outside it.
std::mutex g_ConnectionLock;
AppServiceConnection g_Connection{nullptr};
// Kept so that Reset can wait for the worker to finish.
winrt::Windows::Foundation::IAsyncAction g_ConnectWork{nullptr};

// Takes g_DeviceLock itself, so it must not be called with the lock held: the mutex is not
// recursive.
void CloseDevice() {
    std::lock_guard lock(g_DeviceLock);
    SyDriverCloseHandle();
}

// Returns a pointer into path, not a copy. "C:\a\b.exe" gives "b.exe", a path without separators
// comes back whole, and one ending in a separator gives an empty name.
const WCHAR* FileNameOf(const WCHAR* path) {
    const WCHAR* name = path;
    for (const WCHAR* p = path; *p; ++p)
        if (*p == u'\\' || *p == u'/') name = p + 1;
    return name;
}

}  // namespace

// Matches on the file name alone, ignoring case, so a copy started from another folder counts as
// an instance too. If the own session or the process list cannot be read, nothing is ended.
void KillOtherInstances() {
    const DWORD self = GetCurrentProcessId();
    DWORD session = 0;
    if (!ProcessIdToSessionId(self, &session)) return;
    WCHAR module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    const WCHAR* name = FileNameOf(module);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, name) != 0 || entry.th32ProcessID == self) continue;
        DWORD other = 0;
        // A process whose session cannot be read is left running.
        if (!ProcessIdToSessionId(entry.th32ProcessID, &other) || other != session) continue;
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID)) {
            TerminateProcess(process, 0);
            CloseHandle(process);
            // TerminateProcess returns before the process is gone; the pause gives it time to let
            // go of its handles. Three instances add about 300 ms to the start.
            Sleep(100);
        }
    }
    CloseHandle(snapshot);
}

AppServiceConnection BridgeConnection() {
    std::lock_guard guard(g_ConnectionLock);
    return g_Connection;
}

void ReleaseBridgeConnection() {
    AppServiceConnection connection{nullptr};
    {
        std::lock_guard guard(g_ConnectionLock);
        // The swap leaves null behind, so a second call finds nothing to close, and Close runs
        // without the lock held.
        std::swap(connection, g_Connection);
    }
    if (connection) connection.Close();
}

// Called after a failed open as well, because the CoUninitialize at its end balances the
// CoInitializeEx in ConnectAppService. It therefore has to run on that same thread.
void OnConnectionOpened(AppServiceConnection const& connection, AppServiceConnectionStatus status) {
    if (status == AppServiceConnectionStatus::Success) {
        connection.RequestReceived(OnRequestReceived);
        connection.ServiceClosed([](auto const&, auto const&) {});  // a closed connection is not acted on
        AppServiceConnection earlier{nullptr};
        {
            std::lock_guard guard(g_ConnectionLock);
            earlier = std::exchange(g_Connection, connection);
        }
        if (earlier && !(earlier == connection)) earlier.Close();
    }
    CoUninitialize();
}

void ConnectAppService() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        OutputDebugStringA("CoInitializeEx failed inside async task\n");
        return;
    }
    AppServiceConnection connection;
    AppServiceConnectionStatus status = AppServiceConnectionStatus::Unknown;
    try {
        connection.PackageFamilyName(Package::Current().Id().FamilyName());
        connection.AppServiceName(kBridgeServiceName);
        // Blocks this worker until the open completes. A thrown error is turned into a status, so
        // control still reaches OnConnectionOpened and its CoUninitialize.
        status = connection.OpenAsync().get();
    } catch (hresult_error const&) {
        status = AppServiceConnectionStatus::Unknown;  // no package, or the open failed: no connection
    }
    OnConnectionOpened(connection, status);
}

LRESULT CALLBACK BridgeWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_WTSSESSION_CHANGE:
            if (wParam == WTS_SESSION_LOCK) {
                // The flag goes up before the close. An open already under way holds the device
                // lock and is closed right after it; a later one sees the flag and does nothing.
                g_Blocked = 1;
                CloseDevice();
            } else if (wParam == WTS_SESSION_UNLOCK) {
                g_Blocked = 0;
            }
            break;
        case WM_POWERBROADCAST:
            if (wParam == PBT_POWERSETTINGCHANGE && lParam) {
                const auto* setting = reinterpret_cast<const POWERBROADCAST_SETTING*>(lParam);
                // The message carries any registered power setting, so the GUID is compared first,
                // and the length is checked before the first data byte is read.
                if (std::memcmp(&setting->PowerSetting, &GUID_CONSOLE_DISPLAY_STATE, sizeof(GUID)) == 0 &&
                    setting->DataLength >= 1) {
                    const UCHAR state = setting->Data[0];
                    if (state == 0) {
                        g_Blocked = 1;
                        CloseDevice();
                    } else if (state == 1 || state == 2) {
                        // State values other than 0, 1 and 2 leave the flag as it was.
                        g_Blocked = 0;
                    }
                }
            }
            break;
        case WM_QUERYENDSESSION:
            g_Blocked = 1;
            g_SessionEnding = 1;
            CloseDevice();
            // Ends the loop in BridgeMain with code 0; returning TRUE lets the session end go
            // ahead.
            PostQuitMessage(0);
            return TRUE;
        case WM_DESTROY:
            // Posts no quit message: BridgeMain destroys the window only after its loop has ended.
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

int BridgeMain() {
    KillOtherInstances();

    const DWORD mainThread = GetCurrentThreadId();
    // Both ids are set before anything that could post WM_QUIT to them is started; while an id is
    // 0, the posting code sends nothing.
    g_DriverAccess.m_MainThreadId = mainThread;
    g_MainThreadId = mainThread;

    static DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS suspendResume{OnSuspendResume, nullptr};
    HPOWERNOTIFY suspendRegistration = nullptr;
    if (PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &suspendResume, &suspendRegistration) != ERROR_SUCCESS)
        suspendRegistration = nullptr;

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = BridgeWndProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kBridgeWindowClass;
    RegisterClassW(&windowClass);
    // A top-level window without the visible style, not a message-only one, because message-only
    // windows do not receive broadcasts.
    HWND window = CreateWindowExW(0, kBridgeWindowClass, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    HPOWERNOTIFY displayRegistration = nullptr;
    bool sessionRegistered = false;
    if (window) {
        sessionRegistered = WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION) != FALSE;
        displayRegistration = RegisterPowerSettingNotification(window, &GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_WINDOW_HANDLE);
    }

    // Opening the connection blocks, so it runs on a pool thread while this one goes on to serve
    // window messages.
    g_ConnectWork = winrt::Windows::System::Threading::ThreadPool::RunAsync([](auto const&) { ConnectAppService(); });

    MSG msg{};
    int exitCode = 0;
    while (true) {
        // Three outcomes: 0 for WM_QUIT, negative for an error, otherwise a message. The null
        // window filter also lets through messages posted to the thread, which is how the exit
        // request and device removal end the loop.
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            exitCode = static_cast<int>(msg.wParam);
            break;
        }
        if (got < 0) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    if (displayRegistration) UnregisterPowerSettingNotification(displayRegistration);
    if (suspendRegistration) PowerUnregisterSuspendResumeNotification(suspendRegistration);
    ReleaseBridgeConnection();
    if (sessionRegistered && IsWindow(window)) WTSUnRegisterSessionNotification(window);
    // The registrations and the connection are already released here; only the window and its
    // class are left to the ending process.
    if (g_SessionEnding.load()) return 0;
    if (window && IsWindow(window)) DestroyWindow(window);
    UnregisterClassW(kBridgeWindowClass, instance);
    return exitCode;
}

namespace bridge::testing {

void Reset() {
    if (g_ConnectWork) {
        try {
            // Waiting comes first, since a worker still running could store a new connection after
            // the release below. Its errors do not matter here.
            g_ConnectWork.get();
        } catch (...) {
        }
        g_ConnectWork = nullptr;
    }
    ReleaseBridgeConnection();
    {
        std::lock_guard lock(g_DeviceLock);
        SyDriverCloseHandle();
        std::memset(g_DriverAccess.m_DevicePath, 0, sizeof g_DriverAccess.m_DevicePath);
    }
    g_DriverAccess.m_MainThreadId = 0;
    g_MainThreadId = 0;
    g_Blocked = 0;
    g_SessionEnding = 0;
}

}  // namespace bridge::testing
