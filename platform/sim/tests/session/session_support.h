// Helpers of the power, session and process tests: a machine root per test and idle stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <windows.h>

#include "sim/packages.h"
#include "win32/test_support.h"

namespace session_test {

class SessionTest : public ::testing::Test {
protected:
    win32::testing::TempMachineRoot root_;
};

// An idle stand-in under an image name, ended (if still running) at scope end.
struct Standin {
    explicit Standin(const std::u16string& image, std::optional<DWORD> session = std::nullopt) {
        win32::StartOptions options;
        options.image_name = image;
        options.session = session;
        handle = win32::start_process(sim::standin_program(), options, &pid);
        EXPECT_NE(handle, nullptr);
    }
    ~Standin() {
        if (!handle) return;
        if (!TerminateProcess(handle, 0)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        WaitForSingleObject(handle, INFINITE);
        CloseHandle(handle);
    }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;
    HANDLE handle = nullptr;
    DWORD pid = 0;
};

}  // namespace session_test
