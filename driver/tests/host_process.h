// The real driver library in a MarlowSyDriverHost process, driven through soundry-sim, on a
// temporary machine root (the factory notebook or an empty machine).
#pragma once

#include <gtest/gtest.h>

#include <objbase.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/ioctl.h"
#include "sim/factory.h"
#include "umdf/test_host.h"
#include "win32/eventlog.h"
#include "win32/test_support.h"
#include "win32/unicode.h"

extern char** environ;

namespace driver_test {

// Runs soundry-sim with `args`; its exit code and what it printed on standard output.
inline std::pair<int, std::string> RunSim(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return {-1, {}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv{const_cast<char*>(SOUNDRY_SIM_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawn(&pid, SOUNDRY_SIM_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return {-1, text};
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Bytes as soundry-sim prints them: two lower-case hex digits each.
inline std::string Hex(const std::vector<BYTE>& bytes) {
    std::string text;
    char pair[3];
    for (BYTE b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// What `soundry-sim ioctl` answered: the request's Win32 status and output bytes in hex.
struct SimReply {
    int exit_code = -1;
    DWORD status = 0xFFFFFFFF;
    std::string output;
    bool operator==(const SimReply&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SimReply& r) {
    return os << "{exit " << r.exit_code << ", status " << r.status << ", output " << r.output << "}";
}

// Sends one control request to the control device through soundry-sim.
inline SimReply SimIoctl(std::string_view request, const std::vector<BYTE>& in = {}, std::size_t out_size = 0) {
    std::vector<std::string> args{"ioctl", std::string(request)};
    if (!in.empty()) args.insert(args.end(), {"--in", Hex(in)});
    if (out_size) args.insert(args.end(), {"--out", std::to_string(out_size)});
    const auto [code, text] = RunSim(args);
    SimReply reply;
    reply.exit_code = code;
    unsigned long status = 0;
    std::istringstream lines(text);
    std::string status_line, output_line;
    std::getline(lines, status_line);
    std::getline(lines, output_line);
    if (std::sscanf(status_line.c_str(), "status %lu", &status) == 1) reply.status = static_cast<DWORD>(status);
    if (output_line.rfind("output ", 0) == 0) reply.output = output_line.substr(7);
    return reply;
}

// A MarlowSyDriverHost process with the real driver library on a temporary machine root, which
// is the factory notebook unless the test asks for an empty machine.
class HostProcess : public ::testing::Test {
protected:
    // Starts the host; call once from the test (after changing the machine, if at all).
    void StartHost() {
        pid_ = umdf::testing::start_driver_host(SOUNDRY_DRIVER_HOST, SOUNDRY_DRIVER_LIBRARY);
        ASSERT_GT(pid_, 0);
    }
    void TearDown() override {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host exit status " << status;
    }

    // Makes this test's machine the factory notebook (Windows 11 layout): a copy of one made
    // once per test program, as seeding it takes a while.
    void InstallFactoryNotebook() {
        static const std::unique_ptr<win32::testing::TempMachineRoot> made = [] {
            auto machine = std::make_unique<win32::testing::TempMachineRoot>();
            const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            const HRESULT hr = sim::create_factory_notebook(true);
            if (SUCCEEDED(com)) CoUninitialize();
            return SUCCEEDED(hr) ? std::move(machine) : nullptr;
        }();
        win32::set_machine_root(root.path());
        ASSERT_TRUE(made) << "the factory notebook could not be made";
        std::filesystem::copy(made->path(), root.path(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }

    // The event log of the driver's source so far.
    static std::string DriverEventLog() {
        const auto path = win32::event_log_path(u"MarlowSyDriver");
        std::ifstream log(path ? *path : std::filesystem::path());
        return std::string(std::istreambuf_iterator<char>(log), {});
    }

    // Waits (bounded) until the driver's event log holds `text`, woken by each change of the
    // log folder; the log as it was last read.
    static std::string WaitForEvent(const std::string& text) {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch >= 0) ::inotify_add_watch(watch, win32::machine_dir("eventlog").c_str(), IN_CREATE | IN_MODIFY);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string log = DriverEventLog();
        while (watch >= 0 && log.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            pollfd changed{watch, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&changed, 1, static_cast<int>(left.count())) != 1) break;
            char events[4096];
            if (::read(watch, events, sizeof events) < 0) break;
            log = DriverEventLog();
        }
        if (watch >= 0) ::close(watch);
        return log;
    }

    win32::testing::TempMachineRoot root;
    pid_t pid_ = -1;
};

}  // namespace driver_test
