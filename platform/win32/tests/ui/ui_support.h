// Helpers of the window tests: a machine root per test, windows of a test class, pumping,
// a window on a thread of its own, and child processes (this program started again in a role).
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win32/test_support.h"
#include "win32/ui.h"

namespace ui_test {

// What a test window's procedure saw.
struct Seen {
    UINT msg;
    WPARAM wparam;
    LPARAM lparam;
};

// A window procedure that records every message in the window's user data (a std::vector<Seen>)
// and then calls `handler` (when it returns a value, that is the result) or DefWindowProcW.
using Handler = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

struct TestWindow {
    HWND hwnd = nullptr;
    std::vector<Seen> seen;
    Handler handler;
    std::vector<UINT> messages() const {
        std::vector<UINT> out;
        for (const auto& s : seen) out.push_back(s.msg);
        return out;
    }
    // The last time the message came.
    Seen last(UINT msg) const {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->msg == msg) return *it;
        return {};
    }
    std::size_t count(UINT msg) const {
        std::size_t n = 0;
        for (const auto& s : seen) n += s.msg == msg;
        return n;
    }
};

// Registers the test class (once per name in this process).
void register_class(const char16_t* name, HBRUSH background = nullptr);
// A popup window of the class at x,y,w,h (hidden unless `visible`), recording into `into`.
HWND create_window(TestWindow& into, const char16_t* cls, RECT rect, bool visible = true, DWORD ex_style = 0);

// Dispatches what the calling thread's queue holds now; returns the number of messages.
int pump();
// Dispatches until `done` holds after a message (GetMessageW, no timeout).
void pump_until(const std::function<bool()>& done);

// Injects keys and mouse events.
void key(WORD vk, bool up);
void mouse_move(LONG x, LONG y);
void mouse_button(DWORD flags);

// A child process: this test program in a role (see ui_child.cpp). Its standard output is a
// pipe; the child writes one line ("@...") when it is ready and one for each thing it reports.
class Child {
public:
    Child(const std::string& role, const std::vector<std::string>& args = {});
    ~Child();
    std::string read_line();
    void kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// A fresh machine root for each test.
class UiTest : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root_;
};

}  // namespace ui_test
