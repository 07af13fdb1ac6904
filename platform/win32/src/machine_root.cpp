#include "win32/machine_root.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace win32 {
namespace {

// Never destroyed: detached platform threads (registry and endpoint watchers) may still ask for
// the machine root while the process runs its exit-time destructors.
std::mutex g_lock;
std::filesystem::path& g_root = *new std::filesystem::path;

std::filesystem::path default_root() {
    if (const char* env = std::getenv("SOUNDRY_ROOT"); env && *env) return env;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".local/state/soundry";
}

}  // namespace

std::filesystem::path machine_root() {
    std::lock_guard lock(g_lock);
    if (g_root.empty()) g_root = default_root();
    std::error_code ec;
    std::filesystem::create_directories(g_root, ec);
    return g_root;
}

std::filesystem::path machine_dir(std::string_view name) {
    auto dir = machine_root() / std::string(name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

void set_machine_root(const std::filesystem::path& root) {
    std::lock_guard lock(g_lock);
    g_root = root;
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
