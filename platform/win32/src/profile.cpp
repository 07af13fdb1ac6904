// Profile (INI) files (win32/profile.h).
#include "win32/profile.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "inf_file.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/unicode.h"

namespace fs = std::filesystem;

namespace win32 {
namespace {

// Looks up, lists and edits keys in INI text files, holding the whole file in memory as a list of
// lines. Both public calls resolve the name with profile_path, load it with read_profile and
// recognise lines with section_of and entry_of. The reading call ends in deliver_value or
// deliver_list, which fit the result to the caller's buffer. The writing call changes the line
// list and passes it to write_profile, which replaces the whole file. Nothing is cached between
// calls, so each one reads the file again. This cap applies to both the loaded and the written
// byte size.
constexpr std::size_t kMaxProfile = 16u * 1024u * 1024u;

// NUL counts as blank too, so stray terminators at either end of a name or value are trimmed off.
bool is_blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == 0; }

std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

struct Profile {
    std::vector<std::u16string> lines;
    // Set while decoding and read again by write_profile, so an edit keeps the file's encoding. A
    // new file keeps the default and is written as UTF-8.
    bool utf16 = false;
    bool exists = false;
};

// The section a line opens, or nullopt.
std::optional<std::u16string_view> section_of(std::u16string_view line) {
    line = trim(line);
    if (line.empty() || line.front() != u'[') return std::nullopt;
    const auto close = line.find(u']');
    if (close == std::u16string_view::npos) return std::nullopt;
    // Text after the bracket is ignored: "[ Fonts ] x" opens the section "Fonts".
    return trim(line.substr(1, close - 1));
}

// The key and value of a key line, or nullopt.
std::optional<std::pair<std::u16string_view, std::u16string_view>> entry_of(std::u16string_view line) {
    // Only the first equals sign splits the line, so "a=b=c" gives key "a" and value "b=c".
    const auto eq = line.find(u'=');
    if (eq == std::u16string_view::npos || section_of(line)) return std::nullopt;
    const auto key = trim(line.substr(0, eq));
    if (key.empty()) return std::nullopt;
    auto value = trim(line.substr(eq + 1));
    // One matching pair of quotes is dropped after trimming, so blanks inside the quotes survive.
    // The size test keeps a lone quote from being taken as both ends of a pair.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::pair{key, value};
}

std::optional<fs::path> profile_path(LPCWSTR name, DWORD& error) {
    const std::u16string_view text = wide_view(name);
    if (text.empty()) {
        error = ERROR_INVALID_PARAMETER;
        return std::nullopt;
    }
    std::u16string full(text);
    // A bare name such as "win.ini" is placed in the Windows directory; a name with a slash,
    // backslash or colon is used as given.
    if (text.find_first_of(u"\\/:") == std::u16string_view::npos) {
        WCHAR folder[MAX_PATH];
        const UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) {
            error = GetLastError();
            return std::nullopt;
        }
        full = std::u16string(folder, n) + u"\\" + full;
    }
    auto path = to_host_path(full);
    if (!path) error = ERROR_INVALID_NAME;
    return path;
}

// The file's lines; an absent file is an empty profile. Nullopt with `error` when it cannot be
// read.
std::optional<Profile> read_profile(const fs::path& path, DWORD& error) {
    Profile p;
    std::error_code ec;
    if (!fs::exists(path, ec)) return p;
    auto bytes = detail::read_small_file(path, kMaxProfile, error);
    if (!bytes) return std::nullopt;
    p.exists = true;
    const std::u16string text = detail::decode_text(*bytes, &p.utf16);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(u'\n', pos);
        // The last line may lack a newline. A final newline adds no empty line, because pos then
        // equals the text size and the loop ends.
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        p.lines.push_back(std::move(line));
        pos = end + 1;
    }
    return p;
}

bool write_profile(const fs::path& path, const Profile& p, DWORD& error) {
    std::string bytes;
    if (p.utf16) {
        // The FF FE byte order mark announces little-endian UTF-16, hence the low byte of each
        // unit goes first below.
        bytes = "\xFF\xFE";
        for (const auto& line : p.lines)
            for (char16_t c : line + u"\r\n") {
                bytes += static_cast<char>(c & 0xFF);
                bytes += static_cast<char>(c >> 8);
            }
    } else {
        for (const auto& line : p.lines) bytes += utf16_to_utf8(line) + "\r\n";
    }
    if (bytes.size() > kMaxProfile) {
        error = ERROR_FILE_TOO_LARGE;
        return false;
    }
    std::error_code ec;
    if (!fs::is_directory(path.parent_path(), ec)) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // The new content goes to a temporary file that is then renamed over the profile, so a failed
    // write leaves the old file as it was. The inner block closes the stream before the rename.
    const fs::path tmp = temporary_sibling(path);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing first brings buffered write errors into the stream state tested next.
        out.flush();
        if (!out) {
            out.close();
            fs::remove(tmp, ec);
            error = ERROR_WRITE_FAULT;
            return false;
        }
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}

// Copies a list of NUL-terminated names, ending with one more NUL, cut to `size`.
DWORD deliver_list(const std::vector<std::u16string>& names, LPWSTR out, DWORD size) {
    if (size == 0) return 0;
    if (size == 1) {
        out[0] = 0;
        return 0;
    }
    std::u16string all;
    for (const auto& n : names) all += n + u'\0';
    // The names "a" and "b" make four characters with their NULs, so a size of 5 holds the list
    // and 4 is returned. With size 4, "a" and its NUL are copied, two more NULs follow, and 2 is
    // returned.
    if (all.size() + 1 <= size) {
        std::copy(all.begin(), all.end(), out);
        out[all.size()] = 0;
        if (all.empty()) out[1] = 0;  // an empty list is two NULs where room allows
        return static_cast<DWORD>(all.size());
    }
    std::copy_n(all.begin(), size - 2, out);
    out[size - 2] = 0;
    out[size - 1] = 0;
    return size - 2;
}

DWORD deliver_value(std::u16string_view value, LPWSTR out, DWORD size) {
    if (size == 0) return 0;
    // One place is kept for the NUL: "hello" into a size of 4 gives "hel" and returns 3.
    const std::size_t n = std::min<std::size_t>(value.size(), size - 1);
    std::copy_n(value.begin(), n, out);
    out[n] = 0;
    return static_cast<DWORD>(n);
}

// A line break inside a name or value would become extra lines in the file. Null has none, so the
// optional arguments can be passed directly.
bool has_line_break(LPCWSTR text) { return text && wide_view(text).find_first_of(u"\r\n") != std::u16string_view::npos; }

}  // namespace
}  // namespace win32

using namespace win32;

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    // With a size of zero the deliver functions return before touching the null buffer.
    if (!lpReturnedString) nSize = 0;
    std::u16string fallback(lpDefault ? wide_view(lpDefault) : std::u16string_view());
    while (!fallback.empty() && fallback.back() == u' ') fallback.pop_back();
    if (auto e = fault::check("GetPrivateProfileStringW")) {
        SetLastError(*e);
        return deliver_value(fallback, lpReturnedString, nSize);
    }
    DWORD error = ERROR_SUCCESS;
    std::optional<Profile> profile;
    if (auto path = profile_path(lpFileName ? lpFileName : u"win.ini", error)) profile = read_profile(*path, error);
    // A profile that can't be located or read is treated as empty here, so the caller gets the
    // default.
    if (!profile) profile = Profile{};
    if (!lpAppName) {
        std::vector<std::u16string> sections;
        for (const auto& line : profile->lines)
            if (auto s = section_of(line)) {
                const bool seen = std::any_of(sections.begin(), sections.end(),
                                              [&](const auto& n) { return equals_ignore_case(n, *s); });
                if (!seen) sections.emplace_back(*s);
            }
        return deliver_list(sections, lpReturnedString, nSize);
    }
    const std::u16string_view app = trim(wide_view(lpAppName));
    bool inside = false, found_section = false;
    std::vector<std::u16string> keys;
    for (const auto& line : profile->lines) {
        if (auto s = section_of(line)) {
            // The scan goes on past the section's end, so later sections of the same name are
            // searched too, and the first matching key wins.
            inside = equals_ignore_case(*s, app);
            found_section |= inside;
            continue;
        }
        if (!inside) continue;
        const auto entry = entry_of(line);
        if (!entry) continue;
        if (!lpKeyName) {
            const bool seen = std::any_of(keys.begin(), keys.end(),
                                          [&](const auto& n) { return equals_ignore_case(n, entry->first); });
            if (!seen) keys.emplace_back(entry->first);
            continue;
        }
        if (equals_ignore_case(entry->first, trim(wide_view(lpKeyName)))) {
            SetLastError(ERROR_SUCCESS);
            return deliver_value(entry->second, lpReturnedString, nSize);
        }
    }
    // A section without keys yields an empty list, while a missing section falls through to the
    // default.
    if (!lpKeyName && found_section) return deliver_list(keys, lpReturnedString, nSize);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return deliver_value(fallback, lpReturnedString, nSize);
}

BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
    if (auto e = fault::check("WritePrivateProfileStringW")) {
        SetLastError(*e);
        return FALSE;
    }
    if (!lpAppName || has_line_break(lpAppName) || has_line_break(lpKeyName) || has_line_break(lpString)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    const auto path = profile_path(lpFileName ? lpFileName : u"win.ini", error);
    std::optional<Profile> profile;
    if (path) profile = read_profile(*path, error);
    // Unlike the reading call, this one must stop on a failed read, or the rewrite would replace
    // the existing content with only the new entry.
    if (!profile) {
        SetLastError(error);
        return FALSE;
    }
    const std::u16string_view app = trim(wide_view(lpAppName));
    const std::u16string_view key = lpKeyName ? trim(wide_view(lpKeyName)) : std::u16string_view();
    auto& lines = profile->lines;
    // The section's header line and the line after its last non-empty line.
    std::optional<std::size_t> header;
    std::size_t end = 0;
    std::optional<std::size_t> key_line;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto s = section_of(lines[i])) {
            // Only the first section of that name is edited.
            if (header) break;
            if (equals_ignore_case(*s, app)) header = i, end = i + 1;
            continue;
        }
        if (!header) continue;
        // For "[A]", "x=1", an empty line and "[B]", end stays 2, so a new key lands right after
        // "x=1" and the empty line still separates the sections.
        if (!trim(lines[i]).empty()) end = i + 1;
        if (lpKeyName && !key_line)
            if (auto entry = entry_of(lines[i]); entry && equals_ignore_case(entry->first, key)) key_line = i;
    }
    if (!lpKeyName) {  // the whole section goes
        // Removing something absent succeeds without rewriting the file.
        if (!header) return TRUE;
        std::size_t stop = *header + 1;
        while (stop < lines.size() && !section_of(lines[stop])) ++stop;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*header), lines.begin() + static_cast<std::ptrdiff_t>(stop));
    } else if (!lpString) {  // the key goes
        if (!key_line) return TRUE;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*key_line));
    } else {
        const std::u16string value(wide_view(lpString));
        const std::u16string text = std::u16string(key) + u"=" + value;
        // The key keeps the spelling it has in the file. It is copied into a new string before the
        // line it points into is replaced.
        if (key_line) lines[*key_line] = std::u16string(entry_of(lines[*key_line])->first) + u"=" + value;
        else if (header) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), text);
        else {
            lines.push_back(u"[" + std::u16string(app) + u"]");
            lines.push_back(text);
        }
    }
    if (!write_profile(*path, *profile, error)) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
