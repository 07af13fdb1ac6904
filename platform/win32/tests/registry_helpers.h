// Helpers of the registry tests: small wrappers and forked child processes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <windows.h>

namespace registry_test {

inline HKEY create(HKEY root, const char16_t* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

inline LONG set_dword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

inline LONG set_binary(HKEY key, const char16_t* name, const std::vector<BYTE>& data) {
    return RegSetValueExW(key, name, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
}

inline LONG set_string(HKEY key, const char16_t* name, std::u16string_view text, DWORD type = REG_SZ) {
    std::u16string s(text);
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(s.c_str()),
                          static_cast<DWORD>((s.size() + 1) * sizeof(char16_t)));
}

inline std::vector<BYTE> query(HKEY key, const char16_t* name, LONG* error = nullptr, DWORD* type = nullptr) {
    DWORD size = 0;
    LONG e = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    std::vector<BYTE> data(size);
    if (e == ERROR_SUCCESS) e = RegQueryValueExW(key, name, nullptr, type, data.data(), &size);
    data.resize(e == ERROR_SUCCESS ? size : 0);
    if (error) *error = e;
    return data;
}

// Runs `body` in a forked child and returns its exit status (the child ends with _exit, so
// nothing of the parent's test machinery runs twice).
inline int run_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child started now and waited for later.
inline pid_t start_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

inline int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace registry_test
