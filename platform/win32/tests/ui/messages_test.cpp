// Message queues: retrieval order, sends across threads, thread messages, timers, the desktop's
// z-order and foreground rule.
#include "kernel_test_support.h"
#include "ui_support.h"
#include "win32/clock.h"

using namespace ui_test;
using win32::testing::TestThread;

namespace {

// Checks the order in which a thread's queue hands out messages, how sends and thread messages
// cross threads, when timers fire, and what the desktop does with z-order, foreground and
// activation. Timer tests open a virtual clock before they set a timer and then step it, so no
// real time has to pass. Tests with a second thread wait for its event before they send to it and
// join it before they read what it wrote. The activation tests reduce recorded messages to short
// strings through `activations` and compare whole lists, so a missing, extra or misplaced message
// shows up.
class Messages : public UiTest {
protected:
    void SetUp() override { register_class(u"UiTest"); }
};

TEST_F(Messages, PostedComeBeforePaintAndTimerAndQuitComesLast) {
    win32::clock::VirtualClockScope virtual_time;
    TestWindow w;
    ASSERT_TRUE(create_window(w, u"UiTest", {0, 0, 50, 50}));  // visible: a paint is due
    // For a window timer SetTimer returns the id it was given, here 7.
    ASSERT_EQ(SetTimer(w.hwnd, 7, 100, nullptr), 7u);
    win32::clock::advance(std::chrono::milliseconds(100));      // and the timer
    PostMessageW(w.hwnd, WM_APP + 1, 0, 0);
    PostMessageW(w.hwnd, WM_APP + 2, 0, 0);

    std::vector<UINT> order;
    MSG m;
    // The bound of 8 ends the loop if a paint or timer message kept coming back instead of being
    // used up.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE) && order.size() < 8) {
        order.push_back(m.message);
        // Dispatching matters for WM_PAINT: it stays due until the window's update region is
        // validated, so merely removing it would bring it up again.
        DispatchMessageW(&m);
    }
    // The paint and the timer were due before the two posts were made, yet the posts come out
    // first: the kind of message decides, not its age.
    EXPECT_EQ(order, (std::vector<UINT>{WM_APP + 1, WM_APP + 2, WM_PAINT, WM_TIMER}));

    // Records a quit request with exit code 3 rather than queueing a message, so the WM_APP + 3
    // posted after it is still retrieved before WM_QUIT.
    PostQuitMessage(3);
    PostMessageW(w.hwnd, WM_APP + 3, 0, 0);
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_APP + 3));
    // FALSE is the normal end of a message loop; the MSG is filled in all the same, with the exit
    // code in wParam.
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(m.wParam, 3u);
    DestroyWindow(w.hwnd);
}

TEST_F(Messages, CrossThreadSendRunsOnTheTargetWhilstItPumps) {
    TestWindow w;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD handled_on = 0;
    w.handler = [&](HWND, UINT msg, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
        if (msg != WM_APP) return std::nullopt;
        // Written on the owner's thread while the sender is blocked in SendMessageW, so the test
        // can read it once the send returns.
        handled_on = GetCurrentThreadId();
        return static_cast<LRESULT>(wp + lp);
    };
    TestThread owner([&]() -> DWORD {
        create_window(w, u"UiTest", {0, 0, 10, 10}, false);
        SetEvent(ready);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
        DestroyWindow(w.hwnd);
        return 0;
    });
    WaitForSingleObject(ready, INFINITE);
    // The handler runs inside the owner's GetMessageW, which does not return for a sent message.
    // The sum 40 + 2 shows that both parameters and the result made the crossing.
    EXPECT_EQ(SendMessageW(w.hwnd, WM_APP, 40, 2), 42);
    EXPECT_EQ(handled_on, owner.id());
    PostThreadMessageW(owner.id(), WM_QUIT, 0, 0);
    owner.join();
    EXPECT_FALSE(IsWindow(w.hwnd));
    EXPECT_EQ(SendMessageW(w.hwnd, WM_APP, 1, 1), 0);  // gone: 0
    CloseHandle(ready);
}

TEST_F(Messages, ThreadQuitEndsALoopWithoutWindows) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int seen = 0;
    TestThread loop([&]() -> DWORD {
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here on
        SetEvent(ready);
        while (GetMessageW(&m, nullptr, 0, 0) > 0) seen += m.message == WM_APP + 5 && m.hwnd == nullptr;
        // The quit message's wParam becomes the thread's exit code, which is how the 9 posted
        // below comes back from join().
        return static_cast<DWORD>(m.wParam);
    });
    WaitForSingleObject(ready, INFINITE);
    // A thread message carries a null window handle, so DispatchMessageW would have no procedure
    // to call; the loop recognises it by number instead.
    EXPECT_TRUE(PostThreadMessageW(loop.id(), WM_APP + 5, 0, 0));
    EXPECT_TRUE(PostThreadMessageW(loop.id(), WM_QUIT, 9, 0));
    EXPECT_EQ(loop.join(), 9u);
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(PostThreadMessageW(0xFFFFFFF0u, WM_APP, 0, 0));  // a thread with no queue
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    CloseHandle(ready);
}

TEST_F(Messages, TimerFiresOncePerVirtualSecondUntilKilled) {
    win32::clock::VirtualClockScope virtual_time;
    TestWindow w;
    ASSERT_TRUE(create_window(w, u"UiTest", {0, 0, 10, 10}, false));
    ASSERT_TRUE(SetTimer(w.hwnd, 1, 1000, nullptr));
    // Timer messages seen in each half-second step. The 1000 ms timer is due after steps 1 and 3,
    // at 1000 and 2000 ms. It is killed at the end of step 3, so step 5, at 3000 ms, brings
    // nothing.
    std::vector<std::size_t> per_step;
    for (int step = 0; step < 6; ++step) {
        win32::clock::advance(std::chrono::milliseconds(500));
        const std::size_t before = w.count(WM_TIMER);
        pump();
        per_step.push_back(w.count(WM_TIMER) - before);
        if (step == 3) KillTimer(w.hwnd, 1);
    }
    EXPECT_EQ(per_step, (std::vector<std::size_t>{0, 1, 0, 1, 0, 0}));
    // Killing a timer that is already gone reports failure.
    EXPECT_FALSE(KillTimer(w.hwnd, 1));
    DestroyWindow(w.hwnd);
}

// At file scope because a timer callback is a plain function and can capture nothing; the test
// sets it back to zero before use.
int g_timer_calls = 0;
void CALLBACK count_timer(HWND, UINT, UINT_PTR, DWORD) { ++g_timer_calls; }

// A WM_TIMER whose lParam is not the callback SetTimer registered for that window (or thread)
// and id is data for the window procedure, never a function to call.
TEST_F(Messages, OnlyTheRegisteredTimerCallbackIsCalled) {
    win32::clock::VirtualClockScope virtual_time;
    g_timer_calls = 0;
    TestWindow w;
    ASSERT_TRUE(create_window(w, u"UiTest", {0, 0, 10, 10}, false));
    ASSERT_EQ(SetTimer(w.hwnd, 5, 100, count_timer), 5u);
    win32::clock::advance(std::chrono::milliseconds(100));
    pump();
    EXPECT_EQ(g_timer_calls, 1);
    EXPECT_EQ(w.count(WM_TIMER), 0u);  // the callback ran in place of the window procedure

    const auto proc = reinterpret_cast<LPARAM>(count_timer);
    PostMessageW(w.hwnd, WM_TIMER, 6, proc);  // a registered callback, but not for this id
    PostMessageW(w.hwnd, WM_TIMER, 5, 0x12);  // not a callback at all
    PostThreadMessageW(GetCurrentThreadId(), WM_TIMER, 5, proc);  // no thread timer 5
    pump();
    EXPECT_EQ(g_timer_calls, 1);
    // Three messages were posted but two are counted, since the one sent to the thread has no
    // window whose procedure could record it.
    ASSERT_EQ(w.count(WM_TIMER), 2u);
    // The message for id 6 was posted first and so stands second to last; the one with lParam 0x12
    // is last.
    EXPECT_EQ(w.seen[w.seen.size() - 2].lparam, proc);
    EXPECT_EQ(w.last(WM_TIMER).wparam, 5u);
    EXPECT_EQ(w.last(WM_TIMER).lparam, 0x12);

    KillTimer(w.hwnd, 5);
    PostMessageW(w.hwnd, WM_TIMER, 5, proc);  // the timer is gone: nothing to call
    pump();
    EXPECT_EQ(g_timer_calls, 1);
    EXPECT_EQ(w.count(WM_TIMER), 3u);
    DestroyWindow(w.hwnd);
}

TEST_F(Messages, GetMessageWaitsForATimerOnTheClock) {
    win32::clock::VirtualClockScope virtual_time;
    int fired = 0;
    TestThread loop([&]() -> DWORD {
        // With no window the id passed in is ignored and SetTimer picks one, so the loop has to
        // compare against the returned value.
        const UINT_PTR id = SetTimer(nullptr, 0, 1000, nullptr);
        MSG m;
        while (fired < 2 && GetMessageW(&m, nullptr, 0, 0) > 0) fired += m.message == WM_TIMER && m.wParam == id;
        return 0;
    });
    // One call for each of the two expiries that the loop counts. A plain advance() could run
    // before the thread had set its timer, and that second would then be lost.
    win32::clock::advance_when_blocked(1);
    win32::clock::advance_when_blocked(1);
    loop.join();
    EXPECT_EQ(fired, 2);
}

TEST_F(Messages, DesktopKeepsZOrderTopmostBandAndWorkArea) {
    TestWindow a, b, c;
    create_window(a, u"UiTest", {0, 0, 10, 10});
    create_window(b, u"UiTest", {0, 0, 10, 10}, true, WS_EX_TOPMOST);
    create_window(c, u"UiTest", {0, 0, 10, 10});
    // The topmost window stays above the later one.
    EXPECT_EQ(GetTopWindow(nullptr), b.hwnd);
    EXPECT_EQ(GetWindow(b.hwnd, GW_HWNDNEXT), c.hwnd);
    EXPECT_EQ(GetWindow(c.hwnd, GW_HWNDNEXT), a.hwnd);
    // SWP_NOMOVE and SWP_NOSIZE make the zeros irrelevant; the call just lifts `a` into the
    // topmost band, above b.
    SetWindowPos(a.hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    EXPECT_EQ(GetTopWindow(nullptr), a.hwnd);

    RECT wa{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &wa, 0));
    EXPECT_EQ(wa.right, 1920);
    // The work area is 40 rows shorter than the 1080-row screen and just as wide.
    EXPECT_EQ(wa.bottom, 1040);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1080);

    // Class names match without regard to case, and the search goes down the z-order, so the
    // result is the uppermost of the three.
    EXPECT_EQ(FindWindowW(u"uitest", nullptr), GetWindow(a.hwnd, GW_HWNDFIRST));
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(c.hwnd, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));
    for (HWND h : {a.hwnd, b.hwnd, c.hwnd}) DestroyWindow(h);
    // Holds only if no earlier test left a top-level window behind.
    EXPECT_EQ(GetTopWindow(nullptr), nullptr);
}

TEST_F(Messages, ShowActivatesUnlessAskedNotTo) {
    TestWindow a, b;
    create_window(a, u"UiTest", {0, 0, 10, 10}, false);
    create_window(b, u"UiTest", {0, 0, 10, 10}, false);
    ShowWindow(a.hwnd, SW_SHOW);
    EXPECT_EQ(GetForegroundWindow(), a.hwnd);
    ShowWindow(b.hwnd, SW_SHOWNOACTIVATE);
    EXPECT_TRUE(IsWindowVisible(b.hwnd));
    EXPECT_EQ(GetForegroundWindow(), a.hwnd);
    ShowWindow(a.hwnd, SW_HIDE);
    // `b` is still visible, but hiding the foreground window does not hand the foreground on to
    // it.
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    DestroyWindow(a.hwnd);
    DestroyWindow(b.hwnd);
}

// The activation messages of a window, as "window:message:wParam".
std::vector<std::string> activations(const TestWindow& w, const char* name, HWND a = nullptr, HWND b = nullptr) {
    // Replaces a known window handle by its letter so that expectations do not depend on handle
    // values. Null is tested first and prints as "0", which also keeps it from matching a default
    // null `a` or `b`.
    auto word = [&](WPARAM v) -> std::string {
        if (v && reinterpret_cast<HWND>(v) == a) return "a";
        if (v && reinterpret_cast<HWND>(v) == b) return "b";
        return std::to_string(v);
    };
    std::vector<std::string> out;
    for (const auto& s : w.seen) {
        // WM_ACTIVATE names the other window in lParam, the focus messages name it in wParam. A
        // click on a window while b is active gives "a:activate:2:b". The thread id in
        // WM_ACTIVATEAPP is left out because it differs from run to run.
        switch (s.msg) {
        case WM_ACTIVATE: out.push_back(std::string(name) + ":activate:" + std::to_string(s.wparam) + ":" +
                                        word(static_cast<WPARAM>(s.lparam))); break;
        case WM_ACTIVATEAPP: out.push_back(std::string(name) + ":app:" + std::to_string(s.wparam)); break;
        case WM_SETFOCUS: out.push_back(std::string(name) + ":setfocus:" + word(s.wparam)); break;
        case WM_KILLFOCUS: out.push_back(std::string(name) + ":killfocus:" + word(s.wparam)); break;
        default: break;
        }
    }
    return out;
}

TEST_F(Messages, ActivationTellsTheWindowLeftThenTheWindowActivatedInOrder) {
    std::vector<std::string> log;
    TestWindow a, b;
    auto record = [&](const char* name) {
        // The windows are captured by reference because their handles do not exist yet when the
        // handlers are made; each is read when a message arrives.
        return [&log, name, &a, &b](HWND, UINT msg, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
            // A throwaway window object holds the single message so that `activations` can format
            // it. Both handlers append to one log, which shows the order between the windows that
            // two separate `seen` lists would lose.
            TestWindow one;
            one.seen.push_back({msg, wp, lp});
            for (auto& line : activations(one, name, a.hwnd, b.hwnd)) log.push_back(line);
            return std::nullopt;
        };
    };
    a.handler = record("a");
    b.handler = record("b");
    create_window(a, u"UiTest", {0, 0, 10, 10}, false);
    create_window(b, u"UiTest", {20, 0, 30, 10}, false);

    ShowWindow(a.hwnd, SW_SHOW);  // from no window: this thread becomes the active one
    // WM_ACTIVATEAPP goes to both of the thread's windows, even the hidden b, before `a` itself is
    // activated.
    EXPECT_EQ(log, (std::vector<std::string>{"a:app:1", "b:app:1", "a:activate:1:0", "a:setfocus:0"}));
    log.clear();
    ASSERT_TRUE(SetForegroundWindow(b.hwnd));  // within the thread: no WM_ACTIVATEAPP
    EXPECT_EQ(log, (std::vector<std::string>{"a:activate:0:b", "a:killfocus:b", "b:activate:1:a", "b:setfocus:a"}));
    log.clear();
    ASSERT_TRUE(SetForegroundWindow(b.hwnd));  // no move: nothing
    EXPECT_TRUE(log.empty());
    // The windows cover x from 0 to 10 and from 20 to 30, so this click can hit only `a`. State 2
    // in the expected list is WA_CLICKACTIVE, where SetForegroundWindow gave 1. The log is
    // compared before pump(), so activation has to happen while the press is injected.
    mouse_move(5, 5);
    mouse_button(MOUSEEVENTF_LEFTDOWN);
    mouse_button(MOUSEEVENTF_LEFTUP);
    EXPECT_EQ(log, (std::vector<std::string>{"b:activate:0:a", "b:killfocus:a", "a:activate:2:b", "a:setfocus:b"}));
    log.clear();
    ShowWindow(a.hwnd, SW_HIDE);  // to no window: the thread is left
    EXPECT_EQ(log, (std::vector<std::string>{"a:activate:0:0", "a:app:0", "b:app:0", "a:killfocus:0"}));
    // Takes the queued mouse messages off before the windows go.
    pump();
    DestroyWindow(a.hwnd);
    DestroyWindow(b.hwnd);
}

TEST_F(Messages, ActivationReachesAnotherThreadWhenItTakesItsMessages) {
    TestWindow mine, theirs;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // `look` and `looked` reset themselves, so each SetEvent lets exactly one wait through and the
    // two threads can take turns.
    HANDLE look = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE looked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    TestThread owner([&]() -> DWORD {
        create_window(theirs, u"UiTest", {0, 0, 10, 10});  // shown and activated here
        SetEvent(ready);
        // The first turn takes the activation messages; the second lets the thread finish and
        // destroy its window.
        for (int i = 0; i < 2; ++i) {
            WaitForSingleObject(look, INFINITE);
            pump();
            SetEvent(looked);
        }
        DestroyWindow(theirs.hwnd);
        return 0;
    });
    WaitForSingleObject(ready, INFINITE);
    // The owner is blocked on `look` at this point, so its record cannot change while it is read
    // here.
    const std::size_t before = theirs.seen.size();
    create_window(mine, u"UiTest", {20, 0, 30, 10}, false);
    ASSERT_TRUE(SetForegroundWindow(mine.hwnd));  // this process owns the foreground window
    EXPECT_EQ(activations(mine, "m", theirs.hwnd),
              (std::vector<std::string>{"m:app:1", "m:activate:1:a", "m:setfocus:a"}));
    EXPECT_EQ(theirs.seen.size(), before);  // not told yet: it has not looked at its messages
    SetEvent(look);
    WaitForSingleObject(looked, INFINITE);
    const auto told = activations(theirs, "t", mine.hwnd);
    ASSERT_GE(told.size(), 3u);
    // The record also holds the messages from the window's own creation and activation, so just
    // the last three are compared.
    EXPECT_EQ(std::vector<std::string>(told.end() - 3, told.end()),
              (std::vector<std::string>{"t:activate:0:a", "t:app:0", "t:killfocus:a"}));
    // lParam names the thread on the other side of the switch: the one gaining activation for the
    // window left, the one losing it for the window activated.
    EXPECT_EQ(theirs.last(WM_ACTIVATEAPP).lparam, static_cast<LPARAM>(GetCurrentThreadId()));
    EXPECT_EQ(mine.last(WM_ACTIVATEAPP).lparam, static_cast<LPARAM>(owner.id()));
    SetEvent(look);
    owner.join();
    DestroyWindow(mine.hwnd);
    for (HANDLE h : {ready, look, looked}) CloseHandle(h);
}

TEST_F(Messages, AltF4ReachesSysCommandCloseAndDestroysTheWindow) {
    TestWindow w;
    create_window(w, u"UiTest", {0, 0, 10, 10});
    ASSERT_EQ(GetForegroundWindow(), w.hwnd);
    // F4 goes down and up while Alt is held. The default handling turns this into SC_CLOSE, then
    // WM_CLOSE, then destruction of the window.
    key(VK_MENU, false);
    key(VK_F4, false);
    key(VK_F4, true);
    key(VK_MENU, true);
    pump();
    ASSERT_GE(w.count(WM_SYSCOMMAND), 1u);
    bool close_seen = false;
    // The system uses the low four bits of a WM_SYSCOMMAND wParam itself, so they are masked off
    // before the comparison.
    for (const auto& s : w.seen) close_seen |= s.msg == WM_SYSCOMMAND && (s.wparam & 0xFFF0) == SC_CLOSE;
    EXPECT_TRUE(close_seen);
    EXPECT_EQ(w.count(WM_CLOSE), 1u);
    EXPECT_EQ(w.count(WM_DESTROY), 1u);
    EXPECT_FALSE(IsWindow(w.hwnd));
}

}  // namespace
