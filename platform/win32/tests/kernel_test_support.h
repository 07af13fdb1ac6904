// Helpers for the kernel-object tests: a thread running a lambda, handles closed at scope end.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <vector>

#include "win32/thread.h"

namespace win32::testing {

// Runs `body` on a CreateThread thread; its result is the thread's exit code.
class TestThread {
public:
    explicit TestThread(std::function<DWORD()> body) : body_(std::move(body)) {
        handle_ = CreateThread(nullptr, 0, &TestThread::entry, this, 0, &id_);
        if (!handle_) ADD_FAILURE() << "CreateThread failed: " << GetLastError();
    }
    ~TestThread() {
        if (handle_) {
            WaitForSingleObject(handle_, INFINITE);
            CloseHandle(handle_);
        }
    }
    HANDLE handle() const { return handle_; }
    DWORD id() const { return id_; }
    DWORD join() {
        EXPECT_EQ(WaitForSingleObject(handle_, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(handle_, &code));
        return code;
    }

private:
    static DWORD WINAPI entry(LPVOID self) { return static_cast<TestThread*>(self)->body_(); }
    std::function<DWORD()> body_;
    HANDLE handle_ = nullptr;
    DWORD id_ = 0;
};

struct Handles {
    std::vector<HANDLE> all;
    HANDLE add(HANDLE h) {
        EXPECT_NE(h, nullptr);
        all.push_back(h);
        return h;
    }
    ~Handles() {
        for (HANDLE h : all) CloseHandle(h);
    }
};

}  // namespace win32::testing
