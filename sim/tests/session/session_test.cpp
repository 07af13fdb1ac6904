// Session notifications reach the windows of their session only; the end of a session.
#include <gtest/gtest.h>

#include <cstdlib>

#include <windows.h>

#include "session_support.h"
#include "ui_support.h"

namespace {

using session_test::SessionTest;
using ui_test::Child;

// A probe child in a session.
std::unique_ptr<Child> probe_in(DWORD session, const std::vector<std::string>& args = {"0"}) {
    ::setenv("SOUNDRY_SESSION", std::to_string(session).c_str(), 1);
    // The variable stands in this process's environment only while the child is constructed, so
    // one probe's session doesn't carry over to whatever is started later.
    auto child = std::make_unique<Child>("probe", args);
    ::unsetenv("SOUNDRY_SESSION");
    // The probe prints "ready" only after it has created its window and registered for
    // notifications, so an event raised once this has returned can't come too early for it.
    EXPECT_EQ(child->read_line(), "ready");
    return child;
}

TEST_F(SessionTest, LockUnlockAndSwitchReachOnlyTheWindowsOfTheirSession) {
    auto one = probe_in(1);
    auto two = probe_in(2);
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(two->pid()), &session));
    EXPECT_EQ(session, 2u);

    // Each child's next line is the first event of its own session, so it saw no other.
    ASSERT_TRUE(win32::session::lock(1));
    ASSERT_TRUE(win32::session::lock(2));
    // The probe prints wParam, then lParam: 7 is WTS_SESSION_LOCK, 8 further down is
    // WTS_SESSION_UNLOCK, and the session's number follows.
    EXPECT_EQ(one->read_line(), "session 7 1");
    EXPECT_EQ(two->read_line(), "session 7 2");
    EXPECT_TRUE(win32::session::is_locked(1));
    // Session 2 goes first this time, so an unlock that leaked to the first window would show
    // there as "session 8 2" ahead of its own line.
    ASSERT_TRUE(win32::session::unlock(2));
    ASSERT_TRUE(win32::session::unlock(1));
    EXPECT_EQ(two->read_line(), "session 8 2");
    EXPECT_EQ(one->read_line(), "session 8 1");

    ASSERT_TRUE(win32::session::switch_console(2));
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);
    EXPECT_EQ(one->read_line(), "session 2 1");  // WTS_CONSOLE_DISCONNECT
    EXPECT_EQ(two->read_line(), "session 1 2");  // WTS_CONSOLE_CONNECT

    EXPECT_FALSE(win32::session::lock(7));  // no such session
}

TEST_F(SessionTest, TheEndOfASessionAsksEveryWindowThenTellsThemTheVerdict) {
    const struct {
        const char* first;
        const char* second;
        bool ends;
    } cases[] = {{"agree", "agree", true}, {"agree", "refuse", false}};
    for (const auto& c : cases) {
        auto a = probe_in(1, {"0", c.first});
        auto b = probe_in(1, {"0", c.second});
        auto other = probe_in(2);
        std::vector<win32::session::Verdict> verdicts;
        ASSERT_TRUE(win32::session::logoff(1, &verdicts));
        ASSERT_EQ(verdicts.size(), 2u);
        // The first child agrees in both cases, and the second agrees exactly when the session
        // ends, so in the refusing case only its verdict is false.
        for (const auto& v : verdicts) EXPECT_EQ(v.agreed, v.pid == static_cast<DWORD>(a->pid()) || c.ends);
        const std::string query = "query " + std::to_string(ENDSESSION_LOGOFF);
        // Both windows are told the same outcome: after one refusal, the one that agreed gets 0 as
        // well.
        const std::string end = std::string("end ") + (c.ends ? "1" : "0");
        EXPECT_EQ(a->read_line(), query);
        EXPECT_EQ(a->read_line(), end);
        EXPECT_EQ(b->read_line(), query);
        EXPECT_EQ(b->read_line(), end);
        ASSERT_TRUE(win32::session::lock(2));  // the other session's window saw nothing before this
        EXPECT_EQ(other->read_line(), "session 7 2");
        // The next case runs on the same machine root and must find session 2 unlocked.
        ASSERT_TRUE(win32::session::unlock(2));
    }
}

}  // namespace
