// Suspend and resume in Windows' order, the console display's notifications and its wake rule,
// and modern standby.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <windows.h>

#include <string>

#include "session_support.h"
#include "sim/devices.h"
#include "test_driver.h"
#include "ui_support.h"
#include "umdf/test_host.h"

namespace {

using session_test::SessionTest;
using ui_test::Child;

// Asks the test driver for its log over a control code on its first interface. got starts at 0, so
// a failed request yields an empty string, and the text is cut to the length the driver reported.
// Without a device the placeholder is returned, which makes the searches in the caller fail with a
// readable message.
std::string driver_log() {
    const auto path = sim::first_interface(test_driver::kInterface);
    if (!path) return "<no device>";
    HANDLE h = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    char text[4096] = {};
    DWORD got = 0;
    DeviceIoControl(h, test_driver::kLog, nullptr, 0, text, sizeof text - 1, &got, nullptr);
    CloseHandle(h);
    return std::string(text, got);
}

TEST_F(SessionTest, SuspendReachesCallbacksAndWindowsBeforeTheDevicesSleepAndResumeAfterTheyWake) {
    // The host has to be running before the suspend, since its driver's log is the evidence of
    // what the device went through.
    const pid_t host = umdf::testing::start_driver_host(SOUNDRY_TEST_HOST, SOUNDRY_TEST_DRIVER);
    ASSERT_GT(host, 0);
    {
        // The inner block ends the child's lifetime before the host is killed below.
        Child child("probe", {"0"});
        ASSERT_EQ(child.read_line(), "ready");

        ASSERT_TRUE(win32::power::suspend());
        EXPECT_FALSE(win32::power::suspend());  // suspended already
        // Lines are read in the order the child wrote them, so the callback has to come before the
        // window, both on the way down and on the way up.
        EXPECT_EQ(child.read_line(), "callback 4 awake");
        EXPECT_EQ(child.read_line(), "window 4 awake");
        ASSERT_TRUE(win32::power::resume());
        EXPECT_EQ(child.read_line(), "callback 18 awake");
        EXPECT_EQ(child.read_line(), "window 18 awake");
        const std::string log = driver_log();
        const auto exit = log.find("D0Exit(sleep)");
        EXPECT_NE(exit, std::string::npos) << log;
        // The search starts at the exit found above, so a D0Entry logged earlier, when the device
        // first started, does not count as the resume.
        EXPECT_NE(log.find("D0Entry", exit), std::string::npos) << log;
    }
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
}

TEST_F(SessionTest, DisplayChangesReachEachRegistrationOnceAndInputTurnsTheDisplayOn) {
    // The display lines show the difference between the two children: this one reports each change
    // twice, the other once. Together they catch both a lost notification and a doubled one.
    Child twice("probe", {"2"});
    Child once("probe", {"1"});
    ASSERT_EQ(twice.read_line(), "ready");
    ASSERT_EQ(once.read_line(), "ready");
    // Each registration starts with the current state.
    EXPECT_EQ(twice.read_line(), "display 1");
    EXPECT_EQ(twice.read_line(), "display 1");
    EXPECT_EQ(once.read_line(), "display 1");

    // Each step leaves a state different from the one before, so each must notify. The sequence is
    // 0, 1, 2, 1, 0, 1, starting from 1; putting two steps with the same state side by side would
    // leave read_line() without its line.
    const struct {
        const char* what;
        std::function<void()> act;
        DWORD state;
    } steps[] = {
        {"off", [] { win32::power::set_display_state(win32::power::kDisplayOff); }, 0},
        {"input while off", [] { ui_test::key(VK_SHIFT, false), ui_test::key(VK_SHIFT, true); }, 1},
        {"dimmed", [] { win32::power::set_display_state(win32::power::kDisplayDimmed); }, 2},
        {"display request while dimmed", [] { SetThreadExecutionState(ES_DISPLAY_REQUIRED); }, 1},
        {"off again", [] { win32::power::set_display_state(win32::power::kDisplayOff); }, 0},
        {"mouse input while off", [] { ui_test::mouse_button(MOUSEEVENTF_MOVE); }, 1},
    };
    for (const auto& step : steps) {
        step.act();
        const std::string expected = "display " + std::to_string(step.state);
        EXPECT_EQ(twice.read_line(), expected) << step.what;
        EXPECT_EQ(twice.read_line(), expected) << step.what;
        EXPECT_EQ(once.read_line(), expected) << step.what;  // once: the next line is the next step's
        EXPECT_EQ(win32::power::display_state(), step.state) << step.what;
    }
    // On already: neither input nor setting it again notifies anyone.
    ui_test::key(VK_SHIFT, false);
    ui_test::key(VK_SHIFT, true);
    win32::power::set_display_state(win32::power::kDisplayOn);
    // Dimming serves as a marker. Had the key presses or the repeated "on" notified anyone, the
    // next line read would be "display 1" and not "display 2".
    win32::power::set_display_state(win32::power::kDisplayDimmed);
    EXPECT_EQ(once.read_line(), "display 2");
}

TEST_F(SessionTest, ModernStandbyFollowsThePowerCommand) {
    // Switching on and then off shows that the command works both ways, and it leaves standby off
    // at the end.
    for (const bool on : {true, false}) {
        // The setting is changed by a separate program that has finished by the time its exit code
        // is compared, so the queries below read what another process stored.
        ASSERT_EQ(session_test::run(win32::join_command_line({win32::to_windows_path(SOUNDRY_SIM_EXE), u"power",
                                                              u"standby", on ? u"on" : u"off"})),
                  0u);
        SYSTEM_POWER_CAPABILITIES caps{};
        ASSERT_TRUE(GetPwrCapabilities(&caps));
        EXPECT_EQ(caps.AoAc != 0, on);
        SYSTEM_POWER_CAPABILITIES queried{};
        EXPECT_EQ(CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &queried, sizeof queried), STATUS_SUCCESS);
        EXPECT_EQ(queried.AoAc != 0, on);
    }
    SYSTEM_POWER_CAPABILITIES small{};
    // One byte less than the structure must be refused, not filled in part.
    EXPECT_EQ(CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &small, sizeof small - 1),
              STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
