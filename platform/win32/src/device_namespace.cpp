// The machine's device namespace: one record per published device under the machine root's
// devices/ folder (owner-only), read by every process that enumerates or opens devices.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "device_internal.h"
#include "win32/error.h"
#include "win32/guid.h"
#include "win32/machine_root.h"
#include "win32/unicode.h"

namespace win32::device::detail {
namespace {

// Keeps the machine's list of published devices as small text files that processes share, plus a
// table of the devices this process serves itself. Publishing checks the spec, makes an id, starts
// the socket, enters the device in the table and writes the record last, so a record is found only
// once its device can be reached. Enumeration parses the records back, skips malformed ones and
// deletes those whose publisher is dead. The table's lock covers all of its members; between
// processes, renaming a finished temporary file into place keeps a half-written record from being
// seen.
constexpr std::string_view kRecordMagic = "soundry-device 1";

struct LocalTable {
    std::mutex lock;
    // Weak, so the table never keeps a device alive; entries that have expired stay until the next
    // publish erases them.
    std::map<std::string, std::weak_ptr<ServedDevice>> devices;
    std::uint64_t next = 1;
    bool local_transport = true;
};

LocalTable& local_table() {
    static LocalTable* table = new LocalTable;  // outlives every static user
    return *table;
}

// Signal 0 delivers nothing and only tests that the process exists; EPERM means it exists but
// belongs to another user. The check for a positive pid matters because kill treats 0 and negative
// values as process groups, and a record's 4294967295 becomes -1 when cast to pid_t.
bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Also true for a NUL character. A record holds one value per line, so publish refuses such text
// before it could split a line or add a forged one.
bool has_line_break(std::u16string_view text) {
    return std::any_of(text.begin(), text.end(), [](char16_t c) { return c == u'\n' || c == u'\r' || c == 0; });
}

std::string to_hex(std::span<const BYTE> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (BYTE b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Takes either letter case, so "4aF0" gives the bytes 4A F0. Empty text is valid and gives an
// empty vector, which is how a property without data comes back; an odd length or a foreign
// character gives nullopt.
std::optional<std::vector<BYTE>> from_hex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<BYTE> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<BYTE>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Ten digits are enough for the largest 32-bit value and keep the 64-bit sum from overflowing;
    // "4294967296" passes here but is refused by the range check below.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Must stay in step with parse_record. Free text comes last on its line, so it may contain spaces,
// and an empty reference or empty data leaves just a trailing space, which the parser accepts.
std::string format_record(const Record& r) {
    std::ostringstream out;
    out << kRecordMagic << '\n';
    out << "pid " << r.pid << '\n';
    out << "instance " << utf16_to_utf8(r.instance_id) << '\n';
    out << "present " << (r.present ? 1 : 0) << '\n';
    for (const auto& itf : r.interfaces)
        out << "interface " << guid_to_utf8(itf.interface_class) << ' ' << utf16_to_utf8(itf.reference) << '\n';
    for (const auto& name : r.names) out << "name " << utf16_to_utf8(name) << '\n';
    for (const auto& [code, prop] : r.properties)
        out << "property " << code << ' ' << prop.type << ' ' << to_hex(prop.data) << '\n';
    return out.str();
}

// Parses a record; nullopt for anything malformed (the folder is shared by every process).
std::optional<Record> parse_record(std::string id, const std::string& text) {
    Record r;
    r.id = std::move(id);
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kRecordMagic) return std::nullopt;
    bool have_pid = false, have_instance = false;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        const std::string_view key = std::string_view(line).substr(0, space);
        // Splits at the first space only, so "name My Port" gives the value "My Port". A line
        // without a space is all key with an empty value, and unknown keys are ignored.
        const std::string_view value = space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
        if (key == "pid") {
            auto pid = parse_u32(value);
            if (!pid) return std::nullopt;
            r.pid = static_cast<pid_t>(*pid);
            have_pid = true;
        } else if (key == "instance") {
            r.instance_id = utf8_to_utf16(value);
            have_instance = true;
        } else if (key == "present") {
            r.present = value == "1";
        } else if (key == "interface") {
            const auto sep = value.find(' ');
            auto guid = guid_from_utf8(value.substr(0, sep));
            if (!guid) return std::nullopt;
            r.interfaces.push_back({*guid, sep == std::string_view::npos ? u"" : utf8_to_utf16(value.substr(sep + 1))});
        } else if (key == "name") {
            r.names.push_back(utf8_to_utf16(value));
        } else if (key == "property") {
            // For "7 3 0aff", s1 is 1 and s2 is 3, giving code 7, type 3 and the bytes 0A FF. Both
            // separators are required, even when the data is empty.
            const auto s1 = value.find(' ');
            const auto s2 = s1 == std::string_view::npos ? s1 : value.find(' ', s1 + 1);
            if (s2 == std::string_view::npos) return std::nullopt;
            auto code = parse_u32(value.substr(0, s1));
            auto type = parse_u32(value.substr(s1 + 1, s2 - s1 - 1));
            auto data = from_hex(value.substr(s2 + 1));
            if (!code || !type || !data) return std::nullopt;
            r.properties[*code] = Property{*type, std::move(*data)};
        }
    }
    // A missing "present" line is allowed and leaves the default of true.
    if (!have_pid || !have_instance) return std::nullopt;
    return r;
}

// Writes under a .tmp name, which read_records skips, and then renames within the same folder, so
// a reader sees the whole record or none.
bool write_record(const Record& r) {
    const auto dir = devices_dir();
    const auto final_path = dir / (r.id + ".dev");
    const auto temp_path = dir / (r.id + ".tmp");
    const std::string text = format_record(r);
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from what was accepted.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = done == text.size() && ::close(fd) == 0;
    if (!ok || ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
        ::unlink(temp_path.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::filesystem::path devices_dir() {
    auto dir = machine_dir("devices");
    ::chmod(dir.c_str(), 0700);
    return dir;
}

std::filesystem::path socket_path(const std::string& record_id) { return devices_dir() / (record_id + ".sock"); }

std::vector<Record> read_records() {
    std::vector<std::pair<std::string, Record>> found;
    std::error_code ec;
    const auto dir = devices_dir();
    // With the error code passed, a folder that can't be opened gives an empty range instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const auto& path = entry.path();
        if (path.extension() != ".dev") continue;
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto record = parse_record(path.stem().string(), text.str());
        if (!record) continue;
        if (!process_alive(record->pid)) {
            // The publisher died without withdrawing: its device is gone.
            std::filesystem::remove(path, ec);
            std::filesystem::remove(dir / (record->id + ".sock"), ec);
            continue;
        }
        found.emplace_back(path.filename().string(), std::move(*record));
    }
    // File names begin with a zero-padded hexadecimal time of fixed width, so sorting them as text
    // gives publication order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Record> records;
    for (auto& [name, record] : found) records.push_back(std::move(record));
    return records;
}

std::shared_ptr<ServedDevice> local_device(const std::string& record_id) {
    auto& table = local_table();
    std::lock_guard lock(table.lock);
    auto it = table.devices.find(record_id);
    // Null both for an unknown id and for a device that has already been destroyed.
    return it == table.devices.end() ? nullptr : it->second.lock();
}

bool local_transport_enabled() {
    auto& table = local_table();
    std::lock_guard lock(table.lock);
    return table.local_transport;
}

}  // namespace win32::device::detail

namespace win32::device {

void testing::set_local_transport(bool enabled) {
    auto& table = detail::local_table();
    std::lock_guard lock(table.lock);
    table.local_transport = enabled;
}

// Returns null with the last error set on failure. An interface reference may be empty, but a name
// or the instance id may not.
std::unique_ptr<Publication> publish(std::shared_ptr<Device> device, DeviceSpec spec) {
    if (!device || spec.instance_id.empty() || detail::has_line_break(spec.instance_id)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (const auto& itf : spec.interfaces)
        if (detail::has_line_break(itf.reference) || itf.reference.find(u'\\') != std::u16string::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    for (const auto& name : spec.names)
        if (name.empty() || detail::has_line_break(name) || name.find(u'\\') != std::u16string::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }

    auto& table = detail::local_table();
    std::string id;
    {
        std::lock_guard lock(table.lock);
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        char buffer[64];
        // The counter keeps ids of this process distinct even if the clock repeats a value, and
        // the pid separates processes that publish at the same instant.
        std::snprintf(buffer, sizeof buffer, "%016llx-%x-%llx", static_cast<unsigned long long>(now),
                      static_cast<unsigned>(::getpid()), static_cast<unsigned long long>(table.next++));
        id = buffer;
    }

    // Filled before the spec is moved into the served device below; afterwards its strings and
    // lists could no longer be relied on.
    detail::Record record;
    record.id = id;
    record.pid = ::getpid();
    record.instance_id = spec.instance_id;
    record.present = spec.present;
    record.interfaces = spec.interfaces;
    record.names = spec.names;
    record.properties = spec.properties;

    auto served = std::make_shared<detail::ServedDevice>(std::move(device), std::move(spec), id);
    auto server = detail::start_socket_server(served, detail::socket_path(id));
    if (!server) return nullptr;
    served->set_socket_server(std::move(server));
    {
        std::lock_guard lock(table.lock);
        std::erase_if(table.devices, [](const auto& entry) { return entry.second.expired(); });
        table.devices[id] = served;
    }
    auto publication = std::make_unique<Publication>(served);
    if (!detail::write_record(record)) {
        SetLastError(ERROR_WRITE_FAULT);
        return nullptr;
    }
    return publication;
}

}  // namespace win32::device
