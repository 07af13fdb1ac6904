// The device host and the control point as separate processes: soundry-sim upnp host serves the
// sample switch, and discover, invoke and watch reach it from other processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <windows.h>

#include <string>
#include <vector>

#include "upnp/upnp.h"
#include "upnp_sample.h"
#include "win32/test_support.h"

extern char** environ;

namespace {

constexpr int kWait = 20000;  // the deadline of each wait, ended by the line waited for

// A soundry-sim process whose output the test reads line by line.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        args.insert(args.begin(), SOUNDRY_SIM_EXE);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, SOUNDRY_SIM_EXE, &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Program() {
        if (pid_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    bool started() const { return pid_ != 0; }

    // The next output line, or nullopt at the end of the output or after the deadline.
    std::optional<std::string> line() {
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, kWait) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Lines until one equal to `wanted` (true), or the end.
    bool await(const std::string& wanted) {
        while (auto l = line())
            if (*l == wanted) return true;
        return false;
    }
    void signal(int number) { ::kill(pid_, number); }
    // The exit code (-1 when it did not exit normally).
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
    std::string buffer_;
};

// Runs a command to its end: its exit code and output.
std::pair<int, std::string> run(std::vector<std::string> args) {
    Program p(std::move(args));
    std::string out;
    while (auto l = p.line()) out += *l + "\n";
    return {p.wait(), out};
}

TEST(Programs, HostAndControlPointInSeparateProcesses) {
    win32::testing::TempMachineRoot root;  // exported to the programs as SOUNDRY_ROOT
    ASSERT_TRUE(soundry::upnp::write_settings({"127.0.0.1", 0, 0}));
    const std::string dir = SOUNDRY_UPNP_SAMPLE_DIR;
    // Registered in this process: the registry is the machine root's, shared with the programs.
    HMODULE sample = LoadLibraryW(std::u16string(dir.begin(), dir.end()).append(u"/libupnp_sample.so").c_str());
    ASSERT_NE(sample, nullptr);
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(GetProcAddress(sample, "DllRegisterServer"))(), S_OK);

    Program host({"upnp", "host", "--clsid", "{5A3C1E00-7D2B-4F6A-9B1E-0C5D2E7F8A01}", "--desc",
                  dir + "/SampleSwitch-Desc.xml", "--resources", dir, "--log-events"});
    ASSERT_TRUE(host.started());
    const auto ssdp = host.line();
    ASSERT_TRUE(ssdp && ssdp->starts_with("ssdp "));
    const auto announced = host.line();
    ASSERT_TRUE(announced);
    const std::string location = announced->substr(0, announced->find('\t'));

    const auto [found, listing] =
        run({"upnp", "discover", "--unicast", "127.0.0.1:" + ssdp->substr(5), "--timeout", "3000"});
    EXPECT_EQ(found, 0);
    EXPECT_NE(listing.find(*announced + "\n"), std::string::npos) << listing;

    Program watch({"upnp", "watch", location, "SampleSwitch1.0", "--count", "2", "--timeout", "20000"});
    ASSERT_TRUE(watch.await("SEQ 0"));
    EXPECT_EQ(watch.line(), "Status=0");

    EXPECT_EQ(run({"upnp", "invoke", location, "SampleSwitch1.0", "SetTarget", "NewTarget=1"}),
              (std::pair<int, std::string>{0, ""}));
    EXPECT_EQ(run({"upnp", "invoke", location, "SampleSwitch1.0", "GetStatus"}),
              (std::pair<int, std::string>{0, "ResultStatus=1\n"}));
    EXPECT_EQ(run({"upnp", "invoke", location, "SampleSwitch1.0", "SetTarget", "NewTarget=5"}),
              (std::pair<int, std::string>{3, "UPnPError 600 Argument Value Invalid\n"}));

    EXPECT_EQ(watch.line(), "SEQ 1");
    EXPECT_EQ(watch.line(), "Status=1");
    EXPECT_EQ(watch.wait(), 0);
    EXPECT_EQ(host.line(), "StatusChanged(1)");  // --log-events: the service's COM event

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0);
}

}  // namespace
