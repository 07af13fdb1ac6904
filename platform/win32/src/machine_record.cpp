/*
 * Keeps small text records that several processes share, and tells whether a process named in one
 * still runs. Readers take a shared lock and writers an exclusive one on a separate lock file,
 * after a mutex that orders the threads of this process. An update loads the text, lets the
 * callback edit it, and replaces the record by renaming a finished temporary file over it.
 * Liveness compares start times from /proc, and the hex functions turn UTF-16 text into fields
 * without spaces.
 */
#include "machine_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "inf_file.h"
#include "win32/debug.h"
#include "win32/error.h"
#include "win32/machine_root.h"

namespace win32::detail {
namespace {

// Serialises this process's threads (flock locks belong to the open file, not the thread).
std::mutex& process_lock() {
    // Allocated and never freed, so threads still running during exit-time destructors can lock
    // it.
    static auto* lock = new std::mutex;
    return *lock;
}

// Holds a flock for its own lifetime; closing the descriptor releases it. The lock sits on a file
// of its own because update_record renames a new file over the record, and a lock on the record
// would stay with the replaced one.
class FileLock {
public:
    FileLock(const std::filesystem::path& path, bool exclusive) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

std::filesystem::path record_path(const MachineRecord& r) { return machine_dir(r.folder) / std::string(r.name); }

std::filesystem::path lock_path(const MachineRecord& r) {
    return machine_dir(r.folder) / (std::string(r.name) + ".lock");
}

// A record that does not exist (or cannot be opened) reads as empty; one grown larger than
// allowed as nullopt.
std::optional<std::string> load(const MachineRecord& r, const std::filesystem::path& path) {
    DWORD error = 0;
    if (auto text = read_small_file(path, r.max_size, error)) return text;
    if (error == ERROR_FILE_TOO_LARGE) return std::nullopt;
    return std::string();
}

}  // namespace

std::optional<std::uint64_t> process_start(DWORD pid) {
    if (pid == 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    rest >> state;
    if (state == "Z" || state == "X") return std::nullopt;
    std::string field;
    // The state just read is field 3; skipping fields 4 to 21 leaves the stream at field 22, the
    // start time.
    for (int i = 4; i < 22 && rest >> field; ++i) {
    }
    std::uint64_t start = 0;
    if (!(rest >> start)) return std::nullopt;
    return start;
}

std::uint64_t own_process_start_time() {
    static const std::uint64_t start = process_start(static_cast<DWORD>(::getpid())).value_or(0);
    return start;
}

bool process_alive(DWORD pid, std::uint64_t start) {
    const auto s = process_start(pid);
    // Process ids are reused; a different start time means that another process now has this id.
    return s.has_value() && (start == 0 || *s == start);
}

// The paths are made before the locks are taken: reaching the machine root may enter this
// process in its tables, which reads records itself.
std::optional<std::string> read_record(const MachineRecord& r) {
    const auto path = record_path(r), locks = lock_path(r);
    std::lock_guard local(process_lock());
    FileLock lock(locks, false);
    return load(r, path);
}

void update_record(const MachineRecord& r, const std::function<void(std::string&)>& change) {
    const auto target = record_path(r), locks = lock_path(r);
    std::lock_guard local(process_lock());
    FileLock lock(locks, true);
    auto text = load(r, target);
    if (!text) {
        OutputDebugStringA(("machine state: " + std::string(r.name) + " is too large; it starts afresh\n").c_str());
        text.emplace();
    }
    const std::string before = *text;
    change(*text);
    // An unchanged text leaves the file untouched, so a callback that only looks costs no write.
    if (*text == before) return;
    // The temporary file lies in the record's folder, since a rename cannot cross file systems;
    // the process id keeps writers in different processes apart.
    const auto tmp = target.parent_path() / (std::string(r.name) + "." + std::to_string(::getpid()) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text->data(), static_cast<std::streamsize>(text->size()));
        if (!out) {
            OutputDebugStringA(("machine state: " + std::string(r.name) + " could not be written\n").c_str());
            return;
        }
    }
    std::error_code ec;
    // The block above has closed the stream by now, so buffered bytes are flushed before the file
    // takes the record's name.
    std::filesystem::rename(tmp, target, ec);
}

// For example "Hi" becomes "x00480069", and empty text becomes "x".
std::string hex_text(std::u16string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "x";
    for (char16_t c : text)
        for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 15];
    return out;
}

std::optional<std::u16string> unhex_text(std::string_view text, std::size_t max_chars) {
    // For "x00480069" the eight digits after the mark divide by four and give two characters,
    // which max_chars must allow. The check also keeps the inner loop within the text.
    if (text.empty() || text[0] != 'x' || (text.size() - 1) % 4 || (text.size() - 1) / 4 > max_chars)
        return std::nullopt;
    std::u16string out;
    for (std::size_t i = 1; i < text.size(); i += 4) {
        unsigned v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Only the lower-case digits that hex_text writes are accepted.
            const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (d < 0) return std::nullopt;
            v = v << 4 | static_cast<unsigned>(d);
        }
        out += static_cast<char16_t>(v);
    }
    return out;
}

}  // namespace win32::detail
