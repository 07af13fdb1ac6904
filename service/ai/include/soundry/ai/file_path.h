// Narrow (UTF-8) Windows paths of the front end, opened through the platform's path mapping.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace soundry::ai {

// The longest path the front end forms or opens, as a Windows path buffer holds it (MAX_PATH
// with its terminator).
inline constexpr std::size_t kAiMaxPath = 259;

// The host path of a Windows path; nullopt for an empty, over-long or unmappable path.
std::optional<std::filesystem::path> host_path_of(std::string_view windows_path);

// "folder\name", or "name" alone when there is no folder; empty when it would be longer than
// kAiMaxPath.
std::string join_windows_path(const char* folder, std::string_view name);

// fopen of a Windows path; nullptr when it has no host path or cannot be opened.
std::FILE* open_windows_file(std::string_view windows_path, const char* mode);

}  // namespace soundry::ai
