// Internals of packages shared with the application host.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <span>
#include <string>

namespace winrt::impl {

// The machine root's folder of running apps and launch records (owner only).
std::filesystem::path apps_dir();
// A process's start time as the kernel reports it (tells a process from a later one with the
// same id); empty when it does not run.
std::string process_start_time(pid_t pid);
std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> data);

}  // namespace winrt::impl
