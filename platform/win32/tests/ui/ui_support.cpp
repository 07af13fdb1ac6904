/*
 * Creates and drives the windows of the tests, injects input, and starts this same program again
 * as a child process. A TestWindow is handed to its window at creation and from then on collects
 * the messages that the window procedure sees, so it must outlive the window and stay at the same
 * address. Messages reach it when the test pumps, or directly when they are sent. A Child talks
 * back through a pipe on its standard output, which is read line by line.
 */
#include "ui_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ui_test {
namespace {

LRESULT CALLBACK test_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto* w = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // The record is attached at WM_CREATE, so earlier messages such as WM_NCCREATE go to
    // DefWindowProcW unrecorded. Setting hwnd here lets a handler use it before CreateWindowExW
    // has returned.
    if (!w && msg == WM_CREATE) {
        w = static_cast<TestWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
        w->hwnd = hwnd;
    }
    if (w) {
        // Recorded before the handler runs, so messages sent from inside the handler come later in
        // the list.
        w->seen.push_back({msg, wparam, lparam});
        if (w->handler)
            if (auto result = w->handler(hwnd, msg, wparam, lparam)) return *result;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

void register_class(const char16_t* name, HBRUSH background) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = test_proc;
    wc.lpszClassName = name;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = background;
    RegisterClassW(&wc);  // again in the same process: already there
}

// The rectangle holds edges, not a size: {10, 20, 110, 70} makes a window of 100 by 50. The
// address of the record travels as the creation parameter that test_proc picks up.
HWND create_window(TestWindow& into, const char16_t* cls, RECT r, bool visible, DWORD ex_style) {
    return CreateWindowExW(ex_style, cls, u"", WS_POPUP | (visible ? WS_VISIBLE : 0), r.left, r.top,
                           r.right - r.left, r.bottom - r.top, nullptr, nullptr, nullptr, &into);
}

int pump() {
    int n = 0;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        // The quit message is posted again so that an outer loop still sees it. Leaving the loop
        // is essential, as the next peek would otherwise fetch it again without end. It is not
        // counted.
        if (m.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
        ++n;
    }
    return n;
}

// The condition is tested before each wait, so one that already holds does not block. A change
// that comes without a message is noticed only after the next message, and WM_QUIT also ends the
// loop.
void pump_until(const std::function<bool()>& done) {
    MSG m;
    while (!done() && GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

void key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
}

void mouse_move(LONG x, LONG y) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    // Absolute coordinates run over 65536 steps per screen, and half the divisor is added to round
    // to nearest. At a width of 1920, x = 960 gives 62915520 / 1920 = 32768.
    in.mi.dx = (x * 65536 + GetSystemMetrics(SM_CXSCREEN) / 2) / GetSystemMetrics(SM_CXSCREEN);
    in.mi.dy = (y * 65536 + GetSystemMetrics(SM_CYSCREEN) / 2) / GetSystemMetrics(SM_CYSCREEN);
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
}

// The event carries no movement, so it acts where the pointer is; call mouse_move first to choose
// the place.
void mouse_button(DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
}

Child::Child(const std::string& role, const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that adddup2 makes on standard
    // output does not inherit the flag and stays open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    // readlink does not terminate its result; the size passed above leaves room for this NUL.
    self[n] = 0;
    std::vector<std::string> argv_s{self};
    for (const auto& a : args) argv_s.push_back(a);
    std::vector<char*> argv;
    // Pointers are taken only after the last string is added, since a growing vector would move
    // the strings.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An inherited role is dropped below, so the child finds just the one set here; 17 is the
    // length of the prefix with its equals sign.
    std::vector<std::string> env_s{"SOUNDRY_UI_CHILD=" + role};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "SOUNDRY_UI_CHILD=", 17) != 0) env_s.push_back(*e);
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, self, &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now, so reading reports the end of the pipe once the
    // child is gone.
    out_ = fds[0];
    EXPECT_GT(pid_, 0);
}

Child::~Child() {
    kill();
    if (out_ >= 0) ::close(out_);
}

// Blocks until a reported line is complete, and keeps what follows it for the next call. From
// "[x]\n@ready 5\n@hang\n" it skips the first line, returns "ready 5" and keeps "@hang\n". The end
// of the pipe and a read error both give "<eof>".
std::string Child::read_line() {
    for (;;) {
        const auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            if (line.empty() || line[0] != '@') continue;
            return line.substr(1);
        }
        char chunk[256];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return "<eof>";
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

// SIGKILL also ends a child whose thread is blocked. Waiting reaps the process, and clearing pid_
// makes a second call, such as the destructor's, do nothing rather than signal a reused process
// number.
void Child::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace ui_test
