// Test helper: starts a MarlowSyDriverHost process and waits until it serves.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace umdf::testing {

// Starts `host` with `driver` and waits (bounded) for its ready signal. Returns the host's
// process id, or -1 when it could not be started or did not become ready (it is killed then).
inline pid_t start_driver_host(const char* host, const char* driver) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const std::string fd = std::to_string(ready[1]);
    const char* argv[] = {host, "--driver", driver, "--ready-fd", fd.c_str(), nullptr};
    pid_t pid;
    const bool spawned = posix_spawn(&pid, host, nullptr, nullptr, const_cast<char**>(argv), environ) == 0;
    ::close(ready[1]);
    pollfd wait_ready{ready[0], POLLIN, 0};
    char text[16] = {};
    const bool started = spawned && ::poll(&wait_ready, 1, 60000) == 1 && ::read(ready[0], text, sizeof text) > 0;
    ::close(ready[0]);
    if (!started) {
        if (spawned) ::kill(pid, SIGKILL);
        return -1;
    }
    return pid;
}

}  // namespace umdf::testing
