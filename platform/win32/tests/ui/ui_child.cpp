// The roles this test program plays as a child process (SOUNDRY_UI_CHILD=<role>): they run
// before the tests' main and end the process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ui_support.h"

namespace {

// The whole line goes out through write rather than stdio, so the parent sees it at once and
// std::_Exit, which flushes no stdio buffers, cannot lose it.
void say(const std::string& line) {
    const std::string text = "@" + line + "\n";  // told apart from the test framework's lines
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

// Set by run_target before the window exists, because WM_ACTIVATE can reach target_proc while the
// window is still being created.
HWND g_parent = nullptr;

LRESULT CALLBACK target_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    // Echoes to the parent with the argument moved to lparam: sent with wparam 7, it arrives there
    // as WM_APP + 9 with wparam 0x540 and lparam 7.
    case 0x540: PostMessageW(g_parent, WM_APP + 9, 0x540, static_cast<LPARAM>(wparam)); return 0;
    case WM_APP + 2: return 42;
    // Blocks the window's thread for good, since nothing signals the event. The report has to come
    // first: after the wait begins, this thread neither writes nor pumps again.
    case WM_APP + 3: {
        say("hang");
        HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        WaitForSingleObject(never, INFINITE);
        return 0;
    }
    case WM_APP + 4: return AllowSetForegroundWindow(static_cast<DWORD>(wparam));
    case WM_ACTIVATE: PostMessageW(g_parent, WM_APP + 10, wparam, lparam); return 0;
    default: return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

// Reports the virtual key, the flags and the message in decimal, so an injected F5 press reads
// "key 116 16 256". F5 is reported first and then swallowed by the non-zero result; other keys
// pass on down the hook chain.
LRESULT CALLBACK key_hook(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION) {
        const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
        say("key " + std::to_string(k->vkCode) + " " + std::to_string(k->flags) + " " + std::to_string(wparam));
        if (k->vkCode == VK_F5) return 1;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

[[noreturn]] void pump_forever() {
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    std::_Exit(0);
}

[[noreturn]] void run_target(int argc, char** argv) {
    if (argc > 1) g_parent = reinterpret_cast<HWND>(std::strtoull(argv[1], nullptr, 0));
    WNDCLASSW wc{};
    wc.lpfnWndProc = target_proc;
    wc.lpszClassName = u"UiTarget";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, u"UiTarget", u"target", WS_POPUP | WS_VISIBLE, 600, 600, 100, 100, nullptr,
                                nullptr, nullptr, nullptr);
    SetForegroundWindow(hwnd);
    // Sent only once the window exists; the parent can parse the decimal handle and address
    // messages to it.
    say("ready " + std::to_string(reinterpret_cast<std::uintptr_t>(hwnd)));
    pump_forever();
}

// The system calls a low-level keyboard hook on the thread that installed it, through that
// thread's message loop, so this thread has to keep pumping.
[[noreturn]] void run_hook() {
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, key_hook, nullptr, 0);
    say(hook ? "ready" : "failed");
    pump_forever();
}

// SetUp receives no arguments, so they are read back from the NUL-separated command line: "prog",
// "0x1234" gives a count of 2. The pointers lead into storage, which must outlive argv and stay
// unchanged. At most 8 arguments are taken, and an unreadable file gives 0.
int read_cmdline(char** argv, std::string& storage) {
    FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (!f) return 0;
    char buf[4096];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    storage.assign(buf, n);
    int argc = 0;
    for (std::size_t i = 0; i < storage.size() && argc < 8; i += std::strlen(&storage[i]) + 1) argv[argc++] = &storage[i];
    return argc;
}

// Runs after every static initialiser of the program, before the first test.
class ChildRole : public ::testing::Environment {
public:
    // Without the variable this is an ordinary test run and the tests follow. The role functions
    // do not return, so the exit with 2 is reached only for an unknown role.
    void SetUp() override {
        const char* role = std::getenv("SOUNDRY_UI_CHILD");
        if (!role) return;
        std::string storage;
        char* argv[8] = {};
        const int argc = read_cmdline(argv, storage);
        if (std::strcmp(role, "target") == 0) run_target(argc, argv);
        if (std::strcmp(role, "hook") == 0) run_hook();
        std::_Exit(2);
    }
};

[[maybe_unused]] ::testing::Environment* const g_child_role = ::testing::AddGlobalTestEnvironment(new ChildRole);

}  // namespace
