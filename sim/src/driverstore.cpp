// The machine's driver store (sim/driverstore.h).
#include "sim/driverstore.h"

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "win32/machine_root.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

// A file of exactly 16777216 bytes is still accepted; one byte more is refused.
constexpr std::uintmax_t kMaxInf = 16u * 1024u * 1024u;

fs::path table_path() { return win32::machine_dir("system") / "driverstore"; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Drops "oem" and ".inf", 7 characters together, so "oem12.inf" leaves "12" and gives 12. The name
// check admits at most nine digits, so the largest result, 999999999, fits a 32-bit unsigned.
std::optional<unsigned> number_of(std::string_view published) {
    if (!is_published_name(published)) return std::nullopt;
    const std::string_view digits = published.substr(3, published.size() - 7);
    unsigned long long n = 0;
    for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(n);
}

// A line is name, tab, original name, tab, lock flag, as write_table prints it. Anything but
// exactly "1" in the last field reads as unlocked. The name is lowered here because the lookups
// compare it with lowered keys.
std::optional<DriverPackage> parse_line(const std::string& line) {
    const auto a = line.find('\t');
    // Without a first tab the search must not go on: a + 1 would wrap to 0 and scan the line
    // again.
    const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) return std::nullopt;
    DriverPackage p{line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1) == "1"};
    if (!is_published_name(p.published) || p.original.empty()) return std::nullopt;
    p.published = lowered(p.published);
    return p;
}

bool write_table(const std::vector<DriverPackage>& packages) {
    std::ostringstream text;
    for (const auto& p : packages) text << p.published << '\t' << p.original << '\t' << (p.locked ? 1 : 0) << '\n';
    const fs::path target = table_path();
    // The table is written beside its target and renamed over it, so a reader finds the old table
    // or the new one, not a half-written one. The inner scope closes the stream before the rename.
    const fs::path tmp = win32::temporary_sibling(target);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text.str();
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    return !ec;
}

// The host path of a published file in the INF folder, found ignoring case.
fs::path in_inf_folder(std::string_view name) {
    return win32::resolve_name_ignoring_case(inf_folder(), win32::utf8_to_utf16(name));
}

}  // namespace

fs::path inf_folder() {
    const auto folder = win32::to_host_path(u"C:\\Windows\\INF");
    std::error_code ec;
    fs::create_directories(*folder, ec);
    return *folder;
}

bool is_published_name(std::string_view name) {
    // Seven fixed characters plus one to nine digits make 8 to 16. This test comes first because
    // the substr calls below rely on the length.
    if (name.size() < 8 || name.size() > 7 + 9) return false;
    if (lowered(name.substr(0, 3)) != "oem" || lowered(name.substr(name.size() - 4)) != ".inf") return false;
    const std::string_view digits = name.substr(3, name.size() - 7);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing table reads as an empty list. Malformed lines are dropped, and of lines with the same
// published name the first wins; the next write_table leaves the others out.
std::vector<DriverPackage> driver_packages() {
    std::vector<DriverPackage> out;
    std::ifstream in(table_path());
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line))
        if (auto p = parse_line(line); p && seen.insert(p->published).second) out.push_back(std::move(*p));
    // Sorts by number, so oem9.inf precedes oem10.inf, which text order would reverse. The
    // optionals can be dereferenced because parse_line has checked each name.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *number_of(a.published) < *number_of(b.published); });
    return out;
}

// Reads the whole source before changing anything, then writes the copy in the INF folder, its PNF
// companion and last the table entry. On failure it returns nullopt with the reason in error.
std::optional<std::string> publish_driver_package(const fs::path& file, std::string& error) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        error = "no such file: " + file.string();
        return std::nullopt;
    }
    const auto size = fs::file_size(file, ec);
    if (ec || size > kMaxInf) {
        error = ec ? "cannot read " + file.string() : file.string() + " is larger than 16 MiB";
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) {
        error = "cannot read " + file.string();
        return std::nullopt;
    }
    auto packages = driver_packages();
    const fs::path folder = inf_folder();
    unsigned n = 0;
    // Takes the lowest number that neither the table nor the folder uses. With oem0.inf in the
    // table and oem1.inf present only as a file, the result is oem2.inf, so a file without an
    // entry is not overwritten.
    for (;; ++n) {
        const std::string name = "oem" + std::to_string(n) + ".inf";
        const bool taken = std::any_of(packages.begin(), packages.end(), [&](const auto& p) { return p.published == name; });
        if (!taken && !fs::exists(in_inf_folder(name), ec)) break;
    }
    const std::string name = "oem" + std::to_string(n) + ".inf";
    const fs::path target = folder / name;
    const fs::path tmp = win32::temporary_sibling(target);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            fs::remove(tmp, ec);
            error = "cannot write " + target.string();
            return std::nullopt;
        }
    }
    // The result stays in ec until the check before write_table, so a failed rename keeps the new
    // entry out of the stored table. Code added in between must not reuse ec.
    fs::rename(tmp, target, ec);
    {
        std::ofstream pnf(folder / ("oem" + std::to_string(n) + ".PNF"), std::ios::binary | std::ios::trunc);
        pnf << "PNF " << file.filename().string() << '\n';
    }
    packages.push_back({name, file.filename().string(), false});
    if (ec || !write_table(packages)) {
        error = "cannot write the driver store";
        return std::nullopt;
    }
    return name;
}

// Returns false for a malformed name, an unknown package and a failed write alike. The name may be
// in any case, as the key is lowered first.
bool lock_driver_package(std::string_view name, bool locked) {
    if (!is_published_name(name)) return false;
    auto packages = driver_packages();
    const std::string key = lowered(name);
    auto it = std::find_if(packages.begin(), packages.end(), [&](const auto& p) { return p.published == key; });
    if (it == packages.end()) return false;
    it->locked = locked;
    return write_table(packages);
}

// The name, presence and lock checks all come before the first removal, so a refused call changes
// nothing.
DeleteResult delete_driver_package(std::string_view name) {
    if (!is_published_name(name)) return DeleteResult::bad_name;
    auto packages = driver_packages();
    const std::string key = lowered(name);
    auto it = std::find_if(packages.begin(), packages.end(), [&](const auto& p) { return p.published == key; });
    if (it == packages.end()) return DeleteResult::not_published;
    if (it->locked) return DeleteResult::locked;
    const std::string stem = key.substr(0, key.size() - 4);
    std::error_code ec;
    // Removing a file that is already gone sets no error, so an entry without its file can still
    // be deleted. On a real error the entry stays in the table and the call can be repeated.
    fs::remove(in_inf_folder(key), ec);
    if (ec) return DeleteResult::failed;
    // Publishing writes this file as ".PNF"; the lookup ignores case and still finds it. A failure
    // here does not stop the deletion.
    fs::remove(in_inf_folder(stem + ".pnf"), ec);
    packages.erase(it);
    return write_table(packages) ? DeleteResult::deleted : DeleteResult::failed;
}

}  // namespace sim
