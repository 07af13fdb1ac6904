#include "sim/packages.h"

#include <windows.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "common/media_player.h"
#include "win32/machine_root.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

fs::path table_path() { return win32::machine_dir("system") / "packages"; }

// Tabs and line ends separate the table's fields and lines, so text containing them could not be
// read back. The same test guards both parsing and installing.
bool storable(std::u16string_view text) {
    return !text.empty() && text.find_first_of(u"\t\r\n") == std::u16string_view::npos;
}

// Wants exactly two tabs and three storable fields; any other line gives nullopt, and packages()
// skips it.
std::optional<Package> parse_line(const std::string& line) {
    const auto a = line.find('\t');
    const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos || line.find('\t', b + 1) != std::string::npos) return std::nullopt;
    Package p{win32::utf8_to_utf16(line.substr(0, a)), win32::utf8_to_utf16(line.substr(a + 1, b - a - 1)),
              win32::utf8_to_utf16(line.substr(b + 1))};
    if (!storable(p.family) || !storable(p.application) || !storable(p.image)) return std::nullopt;
    return p;
}

// Links `windows_path` to the stand-in program unless something is there already.
void link_standin(std::u16string_view windows_path) {
    const auto host = win32::to_host_path(windows_path);
    if (!host) return;
    std::error_code ec;
    fs::create_directories(host->parent_path(), ec);
    // symlink_status looks at the link itself, so a link whose target is gone also counts as
    // present and is kept.
    if (fs::exists(fs::symlink_status(*host, ec))) return;
    fs::create_symlink(standin_program(), *host, ec);
    if (ec) throw fs::filesystem_error("cannot install a stand-in", *host, ec);
}

constexpr const WCHAR* kLauncherFolder = u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0";
constexpr const WCHAR* kEnvironmentKey = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

void put_on_path(std::u16string_view folder) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("cannot open the machine's environment key");
    // The buffer is zeroed and its last WCHAR is held back from size, so the text ends in a null
    // even if the stored value has none.
    WCHAR buffer[4096] = {};
    DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
    std::u16string path;
    if (RegQueryValueExW(key, u"Path", nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ))
        path = buffer;
    else
        path = u"%SystemRoot%\\system32;%SystemRoot%";
    bool present = false;
    // Goes through the entries between semicolons. One trailing backslash is dropped before
    // comparing, so "C:\Tools\" matches "C:\Tools".
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t j = path.find(u';', i);
        if (j == std::u16string::npos) j = path.size();
        std::u16string_view entry = std::u16string_view(path).substr(i, j - i);
        if (!entry.empty() && entry.back() == u'\\') entry.remove_suffix(1);
        present |= win32::equals_ignore_case(entry, folder);
        i = j + 1;
    }
    // The separator is added only where needed: "A;B" gains a semicolon first, "A;B;" does not.
    if (!present) path += (path.empty() || path.back() == u';' ? u"" : u";") + std::u16string(folder) + u"\\";
    const LSTATUS status = RegSetValueExW(key, u"Path", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                          static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot set the machine's Path");
}

}  // namespace

std::vector<Package> packages() {
    std::vector<Package> out;
    // A table that does not exist yet cannot be opened, so the loop reads nothing and the result
    // is empty.
    std::ifstream in(table_path());
    std::string line;
    while (std::getline(in, line))
        if (auto p = parse_line(line)) out.push_back(std::move(*p));
    return out;
}

std::optional<Package> find_package(std::u16string_view family, std::u16string_view application) {
    for (auto& p : packages())
        if (win32::equals_ignore_case(p.family, family) && win32::equals_ignore_case(p.application, application))
            return p;
    return std::nullopt;
}

// Replaces the entry with the same family and application, ignoring case, by leaving it out of the
// copy and adding the new one at the end. Unstorable fields return false before the file is
// touched.
bool install_package(const Package& package) {
    if (!storable(package.family) || !storable(package.application) || !storable(package.image)) return false;
    std::ostringstream text;
    for (const auto& p : packages())
        if (!win32::equals_ignore_case(p.family, package.family) ||
            !win32::equals_ignore_case(p.application, package.application))
            text << win32::utf16_to_utf8(p.family) << '\t' << win32::utf16_to_utf8(p.application) << '\t'
                 << win32::utf16_to_utf8(p.image) << '\n';
    text << win32::utf16_to_utf8(package.family) << '\t' << win32::utf16_to_utf8(package.application) << '\t'
         << win32::utf16_to_utf8(package.image) << '\n';
    const fs::path target = table_path();
    const fs::path tmp = win32::temporary_sibling(target);
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text.str();
        if (!out) return false;
    }
    std::error_code ec;
    // The stream was closed at the end of the block above. The new text takes the table's name by
    // a rename, so the old table stays in place until then.
    fs::rename(tmp, target, ec);
    return !ec;
}

fs::path standin_program() { return SOUNDRY_STANDIN_EXE; }

void install_standins() {
    link_standin(std::u16string(kLauncherFolder) + u"\\powershell.exe");
    link_standin(u"C:\\Windows\\System32\\devcon.exe");
    put_on_path(kLauncherFolder);
    // The package's folder: its name, version, architecture and publisher hash.
    const std::u16string family = kMediaPlayerFamilyName;
    const auto underscore = family.rfind(u'_');
    const std::u16string player = u"C:\\Program Files\\WindowsApps\\" + family.substr(0, underscore) +
                                  u"_1.0.0.0_x64__" + family.substr(underscore + 1) + u"\\" + kMediaPlayerImageName;
    link_standin(player);
    // An entry already in the table is kept as it stands, even if its image differs from player.
    if (!find_package(kMediaPlayerFamilyName, kMediaPlayerApplicationId) &&
        !install_package({kMediaPlayerFamilyName, kMediaPlayerApplicationId, player}))
        throw std::runtime_error("cannot write the package table");
}

}  // namespace sim
