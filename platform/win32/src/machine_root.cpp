#include "win32/machine_root.h"

#include <pthread.h>

#include <atomic>

#include <cstdlib>
#include <mutex>
#include <string>

#include "process_internal.h"

namespace win32 {
namespace {

// Never destroyed: detached platform threads (registry and endpoint watchers) may still ask for
// the machine root while the process runs its exit-time destructors.
std::mutex g_lock;
std::filesystem::path& g_root = *new std::filesystem::path;
// The machine root's generation: each set_machine_root starts one, and so does a forked child
// (it enters the process table on its own, and the registry's hives of its parent are not its).
std::atomic<unsigned> g_generation{1};
// The generation whose root this process has entered the process table of.
unsigned g_entered_generation = 0;

void count_fork_in_child() { g_generation.fetch_add(1); }
[[maybe_unused]] const int g_fork_counter = ::pthread_atfork(nullptr, nullptr, count_fork_in_child);

std::filesystem::path default_root() {
    if (const char* env = std::getenv("SOUNDRY_ROOT"); env && *env) return env;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".local/state/soundry";
}

}  // namespace

std::filesystem::path machine_root() {
    std::filesystem::path root;
    bool enter = false;
    {
        std::lock_guard lock(g_lock);
        if (g_root.empty()) g_root = default_root();
        root = g_root;
        // The root is made once, when this process starts working on it.
        const unsigned generation = g_generation.load();
        if (g_entered_generation != generation) {
            std::error_code ec;
            std::filesystem::create_directories(g_root, ec);
            g_entered_generation = generation;
            enter = true;
        }
    }
    // Every process that reaches a machine is in its process table (win32/process.h).
    if (enter) detail::enter_process_table();
    return root;
}

std::filesystem::path machine_dir(std::string_view name) {
    auto dir = machine_root() / std::string(name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

unsigned machine_root_generation() { return g_generation.load(); }

void set_machine_root(const std::filesystem::path& root) {
    std::lock_guard lock(g_lock);
    g_root = root;
    g_generation.fetch_add(1);
    ::setenv("SOUNDRY_ROOT", root.c_str(), 1);
}

std::string_view machine_user() {
    static const std::string& user = *new std::string([] {
        const char* env = std::getenv("SOUNDRY_USER");
        return std::string(env && *env ? env : "user");
    }());
    return user;
}

}  // namespace win32
