// Windows of other processes: posts, sends, lookup, the end of their process, the foreground
// rule across processes, low-level hooks in another process, and bad requests.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "kernel_test_support.h"
#include "ui_support.h"
#include "win32/clock.h"
#include "win32/device_server.h"
#include "win32/machine_root.h"

using namespace ui_test;
using win32::testing::TestThread;

namespace {

// Tests windows across process boundaries by starting a `Child` in the role "target" or "hook" and
// working on its window or hook from here. A child reports in two ways: lines of text fetched with
// read_line, and messages posted to the fixture's sink window, which arrive only while this thread
// pumps. Its first line says that it is ready and has to be read before its window or hook is
// used. Two tests need no child: one lets a hook time out on a virtual clock, the other sends
// malformed frames and requests to this process's own windows device.
class Processes : public UiTest {
protected:
    void SetUp() override { register_class(u"UiSink"); }

    // This test's own (hidden) window, which children post their reports to.
    HWND sink() {
        // Made on first use, so tests that start no reporting child have no extra window. It is
        // created hidden, which keeps it from taking the foreground.
        if (!sink_.hwnd) create_window(sink_, u"UiSink", {0, 0, 10, 10}, false);
        return sink_.hwnd;
    }
    // Turns a line such as "ready 65552" into the handle 65552 by skipping the first six
    // characters. Any other beginning gives null, which the callers check or compare.
    static HWND parse_ready(const std::string& line) {
        if (line.rfind("ready ", 0) != 0) return nullptr;
        return reinterpret_cast<HWND>(std::stoull(line.substr(6)));
    }

    TestWindow sink_;
};

TEST_F(Processes, ChildWindowGetsPostsAnswersSendsAndVanishesWhenKilled) {
    // The sink's handle travels to the child as decimal text among its arguments.
    Child child("target", {std::to_string(reinterpret_cast<std::uintptr_t>(sink()))});
    const HWND target = parse_ready(child.read_line());
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(FindWindowW(u"UiTarget", nullptr), target);
    DWORD pid = 0;
    GetWindowThreadProcessId(target, &pid);
    EXPECT_EQ(pid, static_cast<DWORD>(child.pid()));

    ASSERT_TRUE(PostMessageW(target, 0x540, 77, 0));
    // The child echoes a post to the sink, with the message number in wParam and the original
    // wParam in lParam: 0x540 and 77. The echo lands in this thread's queue, hence the pumping.
    pump_until([&] { return sink_.count(WM_APP + 9) > 0; });
    EXPECT_EQ(sink_.last(WM_APP + 9).wparam, 0x540u);
    EXPECT_EQ(sink_.last(WM_APP + 9).lparam, 77);
    EXPECT_EQ(SendMessageW(target, WM_APP + 2, 0, 0), 42);

    // A send that is pending when the child is killed returns 0.
    LRESULT pending = -1;
    // The send needs a thread of its own because it blocks until the child dies, while this thread
    // reads "hang" and does the killing. `pending` starts at -1 so that the 0 can only come from
    // the send.
    TestThread sender([&]() -> DWORD {
        pending = SendMessageW(target, WM_APP + 3, 0, 0);
        return 0;
    });
    // Shows that the child is already handling the message, so the kill hits a send in progress
    // and not one still to be delivered.
    EXPECT_EQ(child.read_line(), "hang");
    child.kill();
    sender.join();
    EXPECT_EQ(pending, 0);
    EXPECT_FALSE(IsWindow(target));
    EXPECT_EQ(FindWindowW(u"UiTarget", nullptr), nullptr);
    EXPECT_FALSE(PostMessageW(target, 0x540, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    for (const auto& w : win32::ui::windows()) EXPECT_NE(w.pid, static_cast<DWORD>(child.pid()));
}

TEST_F(Processes, ForegroundMovesByAttachOrAllowButNotForAnUnrelatedThread) {
    Child child("target", {std::to_string(reinterpret_cast<std::uintptr_t>(sink()))});
    const HWND theirs = parse_ready(child.read_line());
    ASSERT_EQ(GetForegroundWindow(), theirs);
    TestWindow mine;
    create_window(mine, u"UiSink", {0, 0, 10, 10});  // shown, but not activated: not allowed
    EXPECT_EQ(GetForegroundWindow(), theirs);
    EXPECT_FALSE(SetForegroundWindow(mine.hwnd));
    // The right to pass on the foreground belongs to a process that may set it itself, and this
    // one may not at this point.
    EXPECT_FALSE(AllowSetForegroundWindow(ASFW_ANY));
    EXPECT_EQ(GetForegroundWindow(), theirs);

    // Attached to the foreground thread, this thread may.
    const DWORD their_thread = GetWindowThreadProcessId(theirs, nullptr);
    ASSERT_TRUE(AttachThreadInput(their_thread, GetCurrentThreadId(), TRUE));
    EXPECT_TRUE(AllowSetForegroundWindow(static_cast<DWORD>(::getpid())));
    EXPECT_TRUE(SetForegroundWindow(mine.hwnd));
    // The foreground window stays as set after the threads are detached.
    ASSERT_TRUE(AttachThreadInput(their_thread, GetCurrentThreadId(), FALSE));
    EXPECT_EQ(GetForegroundWindow(), mine.hwnd);
    // Both are told: this thread's window at once, the child's when it takes its messages.
    EXPECT_EQ(mine.last(WM_ACTIVATE).wparam, static_cast<WPARAM>(WA_ACTIVE));
    EXPECT_EQ(mine.last(WM_ACTIVATE).lparam, reinterpret_cast<LPARAM>(theirs));
    EXPECT_EQ(mine.count(WM_SETFOCUS), 1u);
    // Looks at the latest report as well as the count, because reports of the child's own earlier
    // activation may already be there.
    pump_until([&] { return sink_.count(WM_APP + 10) > 0 && sink_.last(WM_APP + 10).wparam == WA_INACTIVE; });
    EXPECT_EQ(sink_.last(WM_APP + 10).lparam, reinterpret_cast<LPARAM>(mine.hwnd));

    // The child, no longer in the foreground, cannot take it back; allowed by us, it can.
    EXPECT_EQ(SendMessageW(theirs, WM_APP + 4, ::getpid(), 0), FALSE);
    // The same send is answered FALSE before this call and TRUE after it, so the permission is
    // what makes the difference.
    ASSERT_TRUE(AllowSetForegroundWindow(static_cast<DWORD>(child.pid())));
    EXPECT_EQ(SendMessageW(theirs, WM_APP + 4, ::getpid(), 0), TRUE);  // it may allow now too
}

TEST_F(Processes, ChildHookSeesInjectedKeysAndSwallowsWhatItKeeps) {
    TestWindow mine;
    create_window(mine, u"UiSink", {0, 0, 10, 10});
    ASSERT_EQ(GetForegroundWindow(), mine.hwnd);
    Child child("hook");
    // Keys injected before this line arrives could pass before the hook is in place.
    ASSERT_EQ(child.read_line(), "ready");

    key(VK_MENU, false);
    key(VK_TAB, false);
    key(VK_TAB, true);
    key(VK_MENU, true);
    // Each line gives key code, flags and message in decimal. 48 is 0x20 | 0x10 and 260 is 0x104.
    // A release adds 0x80, so Tab up has 176. When Alt itself comes up the Alt flag is gone,
    // leaving 0x80 | 0x10 = 144.
    EXPECT_EQ(child.read_line(), "key 18 48 260");   // Alt down: WM_SYSKEYDOWN, LLKHF_ALTDOWN | LLKHF_INJECTED
    EXPECT_EQ(child.read_line(), "key 9 48 260");    // Tab with Alt
    EXPECT_EQ(child.read_line(), "key 9 176 261");   // Tab up: LLKHF_UP too, WM_SYSKEYUP
    EXPECT_EQ(child.read_line(), "key 18 144 261");  // Alt up
    key(VK_F5, false);                               // swallowed by the child's hook
    key('A', false);
    EXPECT_EQ(child.read_line(), "key 116 16 256");
    EXPECT_EQ(child.read_line(), "key 65 16 256");
    pump();
    std::vector<WPARAM> keys;
    for (const auto& s : mine.seen)
        if (s.msg == WM_KEYDOWN || s.msg == WM_SYSKEYDOWN) keys.push_back(s.wparam);
    // F5 was reported by the hook but is missing here, while the A after it arrives as usual.
    EXPECT_EQ(keys, (std::vector<WPARAM>{VK_MENU, VK_TAB, 'A'}));
}

// A nonzero result from a low-level keyboard hook keeps the key from going any further.
LRESULT CALLBACK swallow_all(int, WPARAM, LPARAM) { return 1; }

TEST_F(Processes, HookThatDoesNotAnswerIsSkipped) {
    TestWindow mine;
    create_window(mine, u"UiSink", {0, 0, 10, 10});
    HANDLE installed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    TestThread deaf([&]() -> DWORD {
        // A low-level hook is called on the thread that installed it, and only while that thread
        // takes messages. This one just waits, so the hook cannot answer.
        HHOOK h = SetWindowsHookExW(WH_KEYBOARD_LL, swallow_all, nullptr, 0);
        SetEvent(installed);
        WaitForSingleObject(release, INFINITE);  // never pumps while the key goes by
        UnhookWindowsHookEx(h);
        return 0;
    });
    WaitForSingleObject(installed, INFINITE);
    {
        // With the virtual clock the hook's timeout passes without a real wait.
        win32::clock::VirtualClockScope virtual_time;
        // key() blocks while the hook is being asked, so it runs on its own thread and leaves this
        // one free to advance the clock.
        TestThread injector([&]() -> DWORD {
            key('B', false);
            return 0;
        });
        win32::clock::advance_when_blocked(1);  // the hook's time runs out
        injector.join();
    }
    SetEvent(release);
    deaf.join();
    pump();
    // Had the hook answered, the key would have been swallowed, so a count of 1 shows that it was
    // passed over.
    EXPECT_EQ(mine.count(WM_KEYDOWN), 1u);
    CloseHandle(installed);
    CloseHandle(release);
}

// The socket of this process's windows device.
std::filesystem::path own_socket() {
    // Returns the first .sock entry, in whatever order the directory lists them, so the choice is
    // definite only with a single socket there. An empty path means none was found.
    for (const auto& e : std::filesystem::directory_iterator(win32::machine_dir("devices")))
        if (e.path().extension() == ".sock") return e.path();
    return {};
}

int connect_raw(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; as the structure starts zeroed, the path
    // stays terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

bool closed_by_peer(int fd) {
    char b[64];
    for (;;) {
        // Anything the peer still sends is read and dropped. End of stream and a receive error
        // both count as closed, and the call blocks for as long as the peer does neither.
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return true;
    }
}

TEST_F(Processes, BadRequestsAreRefusedAndOtherConnectionsGoOn) {
    TestWindow mine;
    create_window(mine, u"UiSink", {0, 0, 10, 10}, false);
    const auto sock = own_socket();
    ASSERT_FALSE(sock.empty());

    // Frames: short, oversized, of an unknown type. Each ends only its own connection.
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;
    };
    const std::vector<Case> cases = {
        {"short open frame", {1, 2, 0}},
        {"oversized length", {1, 0x7FFFFFF0u}},
        {"foreign type", {77, 0}},
    };
    for (const auto& c : cases) {
        const int fd = connect_raw(sock);
        // Each word takes four bytes. MSG_NOSIGNAL turns a connection already closed by the peer
        // into an error return instead of a SIGPIPE that would end the test process.
        ASSERT_EQ(::send(fd, c.words.data(), c.words.size() * 4, MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.words.size() * 4));
        // The receiver would go on waiting for the rest of this frame, so the sending side is shut
        // to mark its end. The other two must be refused while the connection is still open for
        // writing.
        if (std::string(c.name) == "short open frame") ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closed_by_peer(fd)) << c.name;
        ::close(fd);
    }

    // Requests through a proper handle: wrong lengths and a window of no one here.
    win32::device::testing::set_local_transport(false);
    const std::u16string path = u"\\\\.\\SoundryWindows" + win32::utf8_to_utf16(std::to_string(::getpid()));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const DWORD post = CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS);
    // A post request takes 40 bytes: the window handle in bytes 0 to 7, the message number in 8 to
    // 11, and the rest zero here.
    std::vector<BYTE> wire(40, 0);
    const std::uint64_t hwnd = reinterpret_cast<std::uintptr_t>(mine.hwnd);
    const std::uint32_t msg = WM_APP + 7;
    std::memcpy(wire.data(), &hwnd, 8);
    std::memcpy(wire.data() + 8, &msg, 4);
    DWORD got = 0;
    // One byte too few and one too many, so the length has to match exactly.
    std::vector<BYTE> shorter(wire.begin(), wire.begin() + 39), longer(wire);
    longer.push_back(0);
    EXPECT_FALSE(DeviceIoControl(h, post, shorter.data(), 39, nullptr, 0, &got, nullptr));
    EXPECT_FALSE(DeviceIoControl(h, post, longer.data(), 41, nullptr, 0, &got, nullptr));
    std::vector<BYTE> foreign(wire);
    // A handle that names no window, in a request of the right length, so the window is the sole
    // reason for refusal.
    const std::uint64_t nobody = 0x7FFF0000;
    std::memcpy(foreign.data(), &nobody, 8);
    EXPECT_FALSE(DeviceIoControl(h, post, foreign.data(), 40, nullptr, 0, &got, nullptr));
    // Uses the same device handle as the three refused requests, which shows that they did not end
    // its connection.
    EXPECT_TRUE(DeviceIoControl(h, post, wire.data(), 40, nullptr, 0, &got, nullptr));
    CloseHandle(h);
    win32::device::testing::set_local_transport(true);
    pump();
    // Just the well-formed request reached the window; a refused one that was posted anyway would
    // raise the count.
    EXPECT_EQ(mine.count(WM_APP + 7), 1u);
}

}  // namespace
