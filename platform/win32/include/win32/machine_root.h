// The machine root: the folder that holds the simulated notebook's state (registry, devices,
// audio, event log, system folder, users). It is $SOUNDRY_ROOT, or ~/.local/state/soundry.
#pragma once

#include <filesystem>
#include <string_view>

namespace win32 {

// The machine root, created on first use.
std::filesystem::path machine_root();

// A folder below the machine root ("registry", "devices", "audio", "eventlog", "system",
// "users"), created on first use.
std::filesystem::path machine_dir(std::string_view name);

// Changes whenever machine_root() may name another root (set_machine_root, and in a forked
// child): what is derived from the root can be kept as long as it stays the same.
unsigned machine_root_generation();

// Points this process at another machine root (tests); also sets SOUNDRY_ROOT so that child
// processes share it.
void set_machine_root(const std::filesystem::path& root);

// The simulated user's name (for per-user state): $SOUNDRY_USER, else "user".
std::string_view machine_user();

}  // namespace win32
