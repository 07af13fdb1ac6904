/*
 * Turns UTF-8 Windows paths into host paths and opens files by them, refusing empty and over-long
 * ones, so the empty result of join_windows_path for a too long path opens nothing later.
 */
#include "soundry/ai/file_path.h"

#include "win32/file.h"
#include "win32/unicode.h"

namespace soundry::ai {

std::optional<std::filesystem::path> host_path_of(std::string_view windows_path) {
    // The limit counts UTF-8 bytes, not characters.
    if (windows_path.empty() || windows_path.size() > kAiMaxPath) return std::nullopt;
    return win32::to_host_path(win32::utf8_to_utf16(windows_path));
}

std::string join_windows_path(const char* folder, std::string_view name) {
    std::string path;
    if (folder) {
        path = folder;
        path += '\\';
    }
    path += name;
    if (path.size() > kAiMaxPath) return {};
    return path;
}

std::FILE* open_windows_file(std::string_view windows_path, const char* mode) {
    const auto host = host_path_of(windows_path);
    if (!host) return nullptr;
    return std::fopen(host->c_str(), mode);
}

}  // namespace soundry::ai
