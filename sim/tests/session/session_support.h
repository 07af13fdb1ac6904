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

// Runs a command line through CreateProcessW and returns the exit code.
inline DWORD run(std::u16string line, DWORD* pid = nullptr) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "CreateProcessW failed with " << GetLastError();
        return 0xFFFFFFFF;
    }
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    if (pid) *pid = pi.dwProcessId;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

}  // namespace session_test
