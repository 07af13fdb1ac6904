// The role this test program plays as a child process (SOUNDRY_UI_CHILD=probe): a hidden
// top-level window registered for session notifications, for N console-display notifications
// (first argument) and a suspend/resume callback, that answers the end of the session as its
// second argument says ("agree" or "refuse"). It reports what it sees on standard output, a line
// each ("@..."); the power events with whether the driver host's test device answered then.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "session_support.h"
#include "sim/devices.h"
#include "test_driver.h"

namespace {

bool g_agree = true;

void say(const std::string& line) {
    const std::string text = "@" + line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

// Whether the test driver's device answers a request: "awake", "asleep" (no answer within ten
// seconds: a device that sleeps holds it, and one that is awake on a loaded machine may take
// well over a second), or "none" when no such device is published.
std::string device_state() {
    const auto path = sim::first_interface(test_driver::kInterface);
    if (!path) return "none";
    HANDLE h = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "none";
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BYTE in = 1, out = 0;
    DWORD got = 0;
    const BOOL done = DeviceIoControl(h, test_driver::kEcho, &in, 1, &out, 1, &got, &ov);
    bool answered = done || (GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(ov.hEvent, 10000) == WAIT_OBJECT_0);
    if (!answered) {
        CancelIoEx(h, &ov);
        WaitForSingleObject(ov.hEvent, 5000);
    }
    CloseHandle(ov.hEvent);
    CloseHandle(h);
    return answered ? "awake" : "asleep";
}

ULONG CALLBACK on_power(PVOID, ULONG type, PVOID) {
    say("callback " + std::to_string(type) + " " + device_state());
    return 0;
}

LRESULT CALLBACK probe_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    case WM_POWERBROADCAST:
        if (wparam == PBT_POWERSETTINGCHANGE) {
            const auto* s = reinterpret_cast<const POWERBROADCAST_SETTING*>(lparam);
            say("display " + std::to_string(s->Data[0]) + (s->PowerSetting == GUID_CONSOLE_DISPLAY_STATE ? "" : " ?"));
        } else {
            say("window " + std::to_string(wparam) + " " + device_state());
        }
        return TRUE;
    case WM_WTSSESSION_CHANGE: say("session " + std::to_string(wparam) + " " + std::to_string(lparam)); return 0;
    case WM_QUERYENDSESSION: say("query " + std::to_string(static_cast<DWORD>(lparam))); return g_agree;
    case WM_ENDSESSION: say("end " + std::to_string(wparam)); return 0;
    default: return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

[[noreturn]] void run_probe(const std::vector<std::string>& args) {
    const int displays = args.size() > 1 ? std::atoi(args[1].c_str()) : 0;
    g_agree = !(args.size() > 2 && args[2] == "refuse");
    WNDCLASSW wc{};
    wc.lpfnWndProc = probe_proc;
    wc.lpszClassName = u"SessionProbe";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, u"SessionProbe", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    WTSRegisterSessionNotification(hwnd, NOTIFY_FOR_THIS_SESSION);
    for (int i = 0; i < displays; ++i) RegisterPowerSettingNotification(hwnd, &GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_WINDOW_HANDLE);
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS params{on_power, nullptr};
    HPOWERNOTIFY registration = nullptr;
    PowerRegisterSuspendResumeNotification(DEVICE_NOTIFY_CALLBACK, &params, &registration);
    say("ready");
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    std::_Exit(0);
}

class ChildRole : public ::testing::Environment {
public:
    void SetUp() override {
        const char* role = std::getenv("SOUNDRY_UI_CHILD");
        if (!role) return;
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
        if (std::strcmp(role, "probe") == 0) run_probe(args);
        std::_Exit(2);
    }
};

[[maybe_unused]] ::testing::Environment* const g_child_role = ::testing::AddGlobalTestEnvironment(new ChildRole);

}  // namespace
