/*
 * Implements Win32 file, folder, path-text and environment calls on POSIX. A Windows path is split
 * into a drive and components, mapped to a folder under the machine root (or to the host's "/" for
 * Z:), and matched against existing names ignoring case. CreateFileW turns the result into a
 * descriptor owned by a FileObject, enters it in a process-wide table keyed by device and inode,
 * and puts it behind a handle that the read, write, seek and size calls look up again. Moving and
 * deleting consult the same table, because POSIX itself would let them proceed on open files.
 * Failures mostly travel as Win32 error codes that the entry points store with SetLastError.
 */
#include "win32/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "win32/device_open.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/machine_root.h"
#include "win32/sysinfo.h"
#include "win32/unicode.h"
#include "win32/wstring.h"

#if __has_include("win32/synch.h")
#include "win32/synch.h"
// Defined only when the event header exists; transfer then signals the event of an OVERLAPPED, and
// otherwise that step is left out.
#define SOUNDRY_HAVE_EVENTS 1
#endif

// POSIX leaves this declaration to the program. environment_variable walks the array up to its
// null terminator.
extern char** environ;

namespace fs = std::filesystem;

namespace win32 {
namespace {

// Either slash separates components when a path is resolved to the host; canonicalize further down
// splits at the backslash only.
bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// A Windows path taken apart: drive letter (0 for a relative path) and its components.
struct WindowsPath {
    // Upper case once parsed. Text with a single leading separator gets 'C', so 0 means that
    // neither a drive nor a root was given.
    char16_t drive = 0;
    // Holds no empty or "." components. A ".." can stand only at the front, and only when drive is
    // 0.
    std::vector<std::u16string> parts;
};

// Works on the text alone, folding "." and ".." as it goes, without asking the disk. For example
// "c:\a\.\b\..\d" gives drive C and the parts a and d. The result is nullopt for empty text, a
// non-letter before a colon in second place, or a NUL inside a component.
std::optional<WindowsPath> parse_windows_path(std::u16string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) return std::nullopt;  // device
    WindowsPath path;
    std::u16string_view rest = text;
    if (text.size() >= 2 && text[1] == u':') {
        const char16_t d = text[0];
        if (!((d >= u'A' && d <= u'Z') || (d >= u'a' && d <= u'z'))) return std::nullopt;
        // Later code compares the drive with upper-case letters only: 'c' is 99, and 99 - 32 is
        // 67, 'C'.
        path.drive = static_cast<char16_t>(d >= u'a' ? d - 32 : d);
        // No current folder is kept for each drive, so "C:a" gives the same result as "C:\a".
        rest = text.substr(2);
    } else if (is_separator(text[0])) {
        path.drive = u'C';  // rooted on the current drive
    }
    std::size_t i = 0;
    // The bound is inclusive so that a text ending in a separator gets one last pass with an empty
    // part, which is skipped. After the last component i becomes size + 1, which ends the loop.
    while (i <= rest.size()) {
        std::size_t j = i;
        while (j < rest.size() && !is_separator(rest[j])) ++j;
        std::u16string part(rest.substr(i, j - i));
        i = j + 1;
        if (part.empty() || part == u".") continue;
        if (part == u"..") {
            if (path.drive) {
                if (!path.parts.empty()) path.parts.pop_back();  // never above the drive's root
                continue;
            }
            // In a relative path "a\.." cancels out, but in "..\.." there is no named folder to
            // remove, so both components are kept by falling through to the push below.
            if (!path.parts.empty() && path.parts.back() != u"..") {
                path.parts.pop_back();
                continue;
            }
        }
        // Host calls take NUL-terminated names, so a NUL inside a component would silently cut it
        // short.
        if (part.find(u'\0') != std::u16string::npos) return std::nullopt;
        path.parts.push_back(std::move(part));
    }
    return path;
}

bool is_ascii(std::string_view s) {
    // Without the cast, a signed char of 0x80 or more would be negative and pass the comparison.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Folds a to z only, so the answer is right for non-ASCII text only byte by byte; the caller
// checks both names with is_ascii first.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// The entry of `folder` whose name equals `name` ignoring case, or empty. Names that are ASCII
// on both sides are compared without conversion (most lookups are of such names).
std::string entry_ignoring_case(const std::string& folder, const std::string& name, std::u16string_view wide) {
    // A folder that is missing, unreadable or no folder at all gives the same empty answer as one
    // without a match.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return {};
    const bool ascii = is_ascii(name);
    std::string found;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view candidate(e->d_name);
        if (candidate == "." || candidate == "..") continue;
        const bool match = ascii && is_ascii(candidate) ? ascii_equal_ignoring_case(candidate, name)
                                                        : equals_ignore_case(utf8_to_utf16(candidate), wide);
        if (match) {
            // When several entries differ only in case, the first one readdir yields wins, and
            // that order is up to the file system.
            found = candidate;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// What resolving a path learnt about the entry it names, so that callers need not ask again.
struct Lookup {
    bool checked = false;  // whether the entry was looked at (not so for a bare root)
    bool exists = false;   // the entry exists; `st` is its lstat
    struct stat st {};
    int folder = -1;  // for a missing entry: 1 when its folder exists, 0 when not, -1 unknown
};

// Joins `parts[from..]` onto `base`, resolving each component that does not exist as spelled
// to an existing entry whose name differs only in case. The path as spelled is tried first,
// then its folders from the deepest up, so that only components that are missing as spelled
// are looked for in their folder's listing.
fs::path join_resolving_case(const fs::path& base, const std::vector<std::u16string>& parts, std::size_t from,
                             Lookup* seen = nullptr) {
    Lookup local;
    // Lets the code below record its findings whether or not the caller asked for them.
    Lookup& out = seen ? *seen : local;
    out = Lookup{};
    // With no components left, base is returned unexamined and `checked` stays false; a caller
    // that needs to know about the entry must then look for itself, as CreateFileW does.
    if (from >= parts.size()) return base;
    out.checked = true;
    std::vector<std::string> names;
    names.reserve(parts.size() - from);
    for (std::size_t k = from; k < parts.size(); ++k) names.push_back(utf16_to_utf8(parts[k]));

    // prefixes[i]: base joined with the first i names as spelled (plain text: this runs for
    // every path a call names).
    const auto joined = [](const std::string& folder, std::string_view name) {
        std::string out;
        out.reserve(folder.size() + 1 + name.size());
        out = folder;
        // Keeps a base of "/" from producing "//name".
        if (!out.empty() && out.back() != '/') out += '/';
        out += name;
        return out;
    };
    std::vector<std::string> prefixes{base.native()};
    prefixes.reserve(names.size() + 1);
    for (const auto& name : names) prefixes.push_back(joined(prefixes.back(), name));
    struct stat st;
    // lstat rather than stat, so a link whose target is gone still counts as found under its own
    // name and no case variant is looked for.
    if (::lstat(prefixes.back().c_str(), &st) == 0) {
        out.exists = true;
        out.st = st;
        return fs::path(std::move(prefixes.back()));
    }
    // The deepest folder that exists as spelled; base is taken as it is.
    std::size_t good = names.size() - 1;
    while (good > 0 && ::lstat(prefixes[good].c_str(), &st) != 0) --good;
    // Take three names of which only the first exists as spelled: the loop stops with good at 1,
    // the search starts at the second name, and in_folder is false because good is not 2. A good
    // of 0 is excluded because base itself was not examined, so `st` would say nothing about it.
    const bool in_folder = good > 0 && good == names.size() - 1;  // only the last name is missing
    // The loop above ended on a successful lstat of prefixes[good], so `st` describes that folder.
    // A link is left as unknown because its target has not been looked at.
    const int folder = !in_folder ? -1 : S_ISDIR(st.st_mode) ? 1 : S_ISLNK(st.st_mode) ? -1 : 0;

    std::string at = std::move(prefixes[good]);
    // Once a component has no match, the rest are appended as spelled without further lookups. A
    // path about to be created therefore takes the existing spelling for the folders that matched
    // and the caller's spelling below them.
    bool resolving = true;
    for (std::size_t k = good; k < names.size(); ++k) {
        std::string next = joined(at, names[k]);
        // names[good] is known to be missing as spelled.
        if (resolving && (k == good || ::lstat(next.c_str(), &st) != 0)) {
            // `names` starts at `from`, so the UTF-16 form of names[k] is parts[from + k].
            const std::string entry = entry_ignoring_case(at, names[k], parts[from + k]);
            resolving = !entry.empty();
            if (resolving) next = joined(at, entry);
        }
        at = std::move(next);
    }
    if (resolving) {
        // Each component was found, at least one of them under another case, so the entry needs
        // its own lstat before it can be handed to the caller.
        if (::lstat(at.c_str(), &st) == 0) {
            out.exists = true;
            out.st = st;
        }
    } else if (in_folder) {
        // Recorded only when the last name was the one missing and no case variant turned up,
        // since only then is this folder the parent of the result.
        out.folder = folder;
    }
    return fs::path(std::move(at));
}

// Compares whole components, so "Windows2" does not match "Windows", and a path shorter than the
// prefix fails.
bool starts_with_parts(const std::vector<std::u16string>& parts, std::initializer_list<std::u16string_view> prefix) {
    if (parts.size() < prefix.size()) return false;
    std::size_t k = 0;
    for (auto p : prefix)
        if (!equals_ignore_case(parts[k++], p)) return false;
    return true;
}

// `path` below `base` (both normalised): the components after base, or nullopt.
std::optional<std::vector<std::string>> relative_parts(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // trailing separator of base
        if (p == path.end() || *p != *b) return std::nullopt;
    }
    // An empty list is still a match: path and base are then the same folder.
    std::vector<std::string> rest;
    for (; p != path.end(); ++p)
        if (!p->empty()) rest.push_back(p->string());
    return rest;
}

std::u16string windows_join(std::u16string prefix, const std::vector<std::string>& parts) {
    for (const auto& part : parts) {
        // A drive root such as "D:\" already ends in a backslash, while "C:\Users" needs one
        // added; with no parts the prefix comes back unchanged.
        if (prefix.empty() || prefix.back() != u'\\') prefix += u'\\';
        prefix += utf8_to_utf16(part);
    }
    return prefix;
}

// FILETIME counts 100 ns steps from the year 1601 and Unix time starts in 1970; the gap is
// 11644473600 seconds, times 10000000 steps.
constexpr std::int64_t kEpochDifference100ns = 116444736000000000LL;

// One second and 250 ns becomes 10000000 + 2 steps plus the epoch difference, the remaining 50 ns
// being dropped. The 64-bit sum is then split into its low and high halves.
FILETIME to_filetime(const struct timespec& ts) {
    const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 +
                                              kEpochDifference100ns);
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Read-only is judged by the owner's write bit alone; the group and other bits, and who is asking,
// play no part. Mode 0444 is read-only and mode 0644 is not.
DWORD attributes_of(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY | ((st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
    return FILE_ATTRIBUTE_ARCHIVE | ((st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
}

// The error for a path that does not exist: the file is missing, or already its folder.
DWORD missing_error(const fs::path& host) {
    std::error_code ec;
    const fs::path parent = host.parent_path();
    // A bare file name has an empty parent, meaning the current folder, so the file itself is
    // reported as missing.
    if (!parent.empty() && !fs::is_directory(parent, ec)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

// Stores the error and passes the result through, so that an entry point can report and return in
// a single statement whatever its return type.
template <class T>
T fail(DWORD error, T result) {
    SetLastError(error);
    return result;
}

// Declared ahead of its definition because host_path_or_error calls it.
std::optional<fs::path> host_path_of(std::u16string_view windows_path, Lookup* seen);

// Resolves a caller's Windows path text; nullopt (with the last error set) when it has no
// host path.
std::optional<fs::path> host_path_or_error(LPCWSTR name, Lookup* seen = nullptr) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    const std::u16string_view text = wide_view(name);
    // parse_windows_path refuses empty text too, but that would end in ERROR_INVALID_NAME; testing
    // here gives empty text its own error.
    if (text.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    auto host = host_path_of(text, seen);
    if (!host) SetLastError(ERROR_INVALID_NAME);
    return host;
}

// --- Open files and sharing ---------------------------------------------------------------

bool wants_read(DWORD access) { return access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE); }
// Append access alone counts as writing, both for the share checks and for choosing the
// descriptor's flags.
bool wants_write(DWORD access) {
    return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
}
// Matters to the share checks only; no descriptor flag is derived from it.
bool wants_delete(DWORD access) { return access & (DELETE | GENERIC_ALL); }

class FileObject;

struct OpenFile {
    // Not owning. It serves to find this entry again in close_file, which the FileObject's
    // destructor runs as well, so the entry does not outlive the object.
    FileObject* file;
    DWORD access;
    DWORD share;
};

// Files open in this process, by identity, for the share-mode checks.
struct OpenFiles {
    // Guards `files`. close_file takes it while holding a FileObject's io_lock_, so io_lock_ must
    // not be acquired while this one is held, or two threads could deadlock.
    std::mutex lock;
    // A multimap because one file can be open several times. Keying by device and inode makes hard
    // links and differently spelled paths meet in the same entry range.
    std::multimap<std::pair<dev_t, ino_t>, OpenFile> files;
};

// The table is deliberately left undestroyed: a FileObject that closes during static destruction
// at exit still finds it.
OpenFiles& open_files() {
    static auto* table = new OpenFiles;
    return *table;
}

// The test runs both ways: what the newcomer wants must be shared by the existing open, and what
// the existing open uses must be shared by the newcomer. If a file is open with GENERIC_READ and
// FILE_SHARE_READ, a request for GENERIC_WRITE fails on the second line, and a request for
// GENERIC_READ with share 0 fails on the fourth.
bool compatible(const OpenFile& existing, DWORD access, DWORD share) {
    if (wants_read(access) && !(existing.share & FILE_SHARE_READ)) return false;
    if (wants_write(access) && !(existing.share & FILE_SHARE_WRITE)) return false;
    if (wants_delete(access) && !(existing.share & FILE_SHARE_DELETE)) return false;
    if (wants_read(existing.access) && !(share & FILE_SHARE_READ)) return false;
    if (wants_write(existing.access) && !(share & FILE_SHARE_WRITE)) return false;
    if (wants_delete(existing.access) && !(share & FILE_SHARE_DELETE)) return false;
    return true;
}

// Owns the descriptor behind one successful CreateFileW. read, write, seek and set_end depend on a
// single file position and therefore hold io_lock_ while they work.
class FileObject final : public IoObject {
public:
    FileObject(int fd, DWORD access, fs::path path, bool delete_on_close)
        : fd_(fd), access_(access), path_(std::move(path)), delete_on_close_(delete_on_close) {}
    // Covers an object that never got a handle, as after a sharing violation. If the last handle
    // has already closed the file, close_file finds fd_ at -1 and returns.
    ~FileObject() override { close_file(); }

    int fd() const { return fd_; }
    bool readable() const { return wants_read(access_); }
    bool writable() const { return wants_write(access_); }

    // Registers this open for the share checks; false on a sharing violation.
    bool register_open(DWORD share) {
        struct stat st {};
        // Without an identity the open goes ahead unregistered; identity_ stays empty, so
        // close_file does not touch the table.
        if (::fstat(fd_, &st) != 0) return true;
        identity_ = {st.st_dev, st.st_ino};
        auto& table = open_files();
        // The check and the insertion happen under one lock, so two conflicting opens on different
        // threads cannot both pass before either is listed.
        std::lock_guard lock(table.lock);
        auto [first, last] = table.files.equal_range(*identity_);
        for (auto it = first; it != last; ++it)
            if (!compatible(it->second, access_, share)) {
                // No entry was added, so close_file must have none to look for.
                identity_.reset();
                return false;
            }
        table.files.emplace(*identity_, OpenFile{this, access_, share});
        return true;
    }

    // Closes the file now, even if a call on another thread still holds a shared_ptr to this
    // object. close_file waits for io_lock_, so a read or write in progress finishes first, and a
    // later one runs into descriptor -1 and fails with ERROR_INVALID_HANDLE.
    void on_last_handle_closed() override { close_file(); }

    DWORD read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override {
        // Judged by the access asked for at open, not by the descriptor's flags: an open with no
        // access under OPEN_ALWAYS has an O_RDONLY descriptor and is still refused here.
        if (!readable()) return ERROR_ACCESS_DENIED;
        std::lock_guard lock(io_lock_);
        return transfer(buffer, size, done, overlapped, false);
    }

    DWORD write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) override {
        if (!writable()) return ERROR_ACCESS_DENIED;
        std::lock_guard lock(io_lock_);
        // The const_cast is sound because transfer only reads from the buffer when its last
        // argument is true.
        return transfer(const_cast<void*>(buffer), size, done, overlapped, true);
    }

    DWORD flush() override {
        if (!writable()) return ERROR_ACCESS_DENIED;
        return ::fsync(fd_) == 0 ? ERROR_SUCCESS : win32_error_from_errno(errno);
    }

    // Works out an absolute target first, so a move before the start is refused with the position
    // unchanged. In a file of 100 bytes, FILE_END with -30 lands on 70, and with -130 gives
    // ERROR_NEGATIVE_SEEK. A target past the end is accepted and does not change the file's size
    // by itself.
    DWORD seek(LONGLONG distance, DWORD method, LONGLONG* position) {
        std::lock_guard lock(io_lock_);
        LONGLONG base;
        if (method == FILE_BEGIN) {
            base = 0;
        } else if (method == FILE_CURRENT) {
            base = ::lseek(fd_, 0, SEEK_CUR);
        } else if (method == FILE_END) {
            struct stat st {};
            if (::fstat(fd_, &st) != 0) return win32_error_from_errno(errno);
            base = st.st_size;
        } else {
            return ERROR_INVALID_PARAMETER;
        }
        // Only the failed lseek of FILE_CURRENT arrives here with a negative base, so errno is
        // still the one it set.
        if (base < 0) return win32_error_from_errno(errno);
        if ((distance < 0 && base + distance < 0)) return ERROR_NEGATIVE_SEEK;
        const LONGLONG target = base + distance;
        if (::lseek(fd_, target, SEEK_SET) < 0) return win32_error_from_errno(errno);
        if (position) *position = target;
        return ERROR_SUCCESS;
    }

    DWORD size(LONGLONG* bytes) const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return win32_error_from_errno(errno);
        *bytes = st.st_size;
        return ERROR_SUCCESS;
    }

    // Makes the current position the end of the file: what lies beyond is cut off, and a file that
    // was shorter is extended with zero bytes. The position does not move.
    DWORD set_end() {
        if (!writable()) return ERROR_ACCESS_DENIED;
        std::lock_guard lock(io_lock_);
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (at < 0 || ::ftruncate(fd_, at) != 0) return win32_error_from_errno(errno);
        return ERROR_SUCCESS;
    }

private:
    // Shared by read and write; the caller holds io_lock_. It repeats the system call until `size`
    // bytes have moved or a call returns 0, so a read that meets the end of the file succeeds with
    // a smaller count. A size of 0 skips the loop and succeeds.
    DWORD transfer(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped, bool writing) {
        std::size_t total = 0;
        auto* bytes = static_cast<char*>(buffer);
        // -1 selects read and write at the descriptor's own position; an offset of 0 or more
        // selects pread and pwrite.
        off_t offset = -1;
        // The offset comes in two halves: OffsetHigh 1 with Offset 16 means byte 4294967312.
        if (overlapped)
            offset = static_cast<off_t>((static_cast<std::uint64_t>(overlapped->u.s.OffsetHigh) << 32) |
                                        overlapped->u.s.Offset);
        while (total < size) {
            ssize_t n;
            if (offset >= 0) {
                n = writing ? ::pwrite(fd_, bytes + total, size - total, offset + static_cast<off_t>(total))
                            : ::pread(fd_, bytes + total, size - total, offset + static_cast<off_t>(total));
            } else {
                n = writing ? ::write(fd_, bytes + total, size - total) : ::read(fd_, bytes + total, size - total);
            }
            if (n < 0) {
                // A signal interrupted the call before it moved a byte; `total` is unchanged, so
                // the same request is made again.
                if (errno == EINTR) continue;
                return win32_error_from_errno(errno);
            }
            // For a read this is the end of the file; stopping also keeps the loop from spinning
            // when no progress is made.
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        // pread and pwrite leave the file position alone, whereas a Windows handle opened for
        // synchronous use ends up after the bytes moved. With offset 100 and 20 bytes the position
        // becomes 120.
        if (offset >= 0) ::lseek(fd_, offset + static_cast<off_t>(total), SEEK_SET);
        if (done) *done = static_cast<DWORD>(total);
        if (overlapped) {
            // Requests on files complete at once; the event is signalled as for any completion.
            overlapped->Internal = STATUS_SUCCESS;
            overlapped->InternalHigh = total;
#ifdef SOUNDRY_HAVE_EVENTS
            if (overlapped->hEvent) SetEvent(overlapped->hEvent);
#endif
            // Reading at the end of the file is an error only with an OVERLAPPED; without one the
            // call succeeds with a count of 0. Asking for 0 bytes is not treated as the end.
            if (!writing && total == 0 && size > 0) {
                // Going through the unsigned 32-bit type keeps the status from being sign-extended
                // where ULONG_PTR has 64 bits.
                overlapped->Internal = static_cast<ULONG_PTR>(static_cast<std::uint32_t>(STATUS_END_OF_FILE));
                return ERROR_HANDLE_EOF;
            }
        }
        return ERROR_SUCCESS;
    }

    // Takes the open out of the table before closing the descriptor. In the other order the inode
    // could be freed and given to a new file, whose open would then be checked against this stale
    // entry.
    void close_file() {
        std::lock_guard lock(io_lock_);
        if (fd_ < 0) return;
        if (identity_) {
            auto& table = open_files();
            std::lock_guard table_lock(table.lock);
            auto [first, last] = table.files.equal_range(*identity_);
            for (auto it = first; it != last; ++it)
                if (it->second.file == this) {
                    // Other opens of the same file share the key, so the entry is picked by
                    // pointer and theirs stay. The loop must end here because erase invalidates
                    // the iterator.
                    table.files.erase(it);
                    break;
                }
        }
        // Uses the path kept from the open, since a descriptor does not lead back to a name. Under
        // POSIX the name goes at once, while other descriptors on the file remain usable.
        if (delete_on_close_) ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
    }

    // -1 once closed, which is how close_file recognises a repeated call.
    int fd_;
    DWORD access_;
    // Needed only for the unlink of a delete-on-close file.
    fs::path path_;
    bool delete_on_close_;
    // The key of this open's entry in the table; empty if register_open failed or could not
    // identify the file.
    std::optional<std::pair<dev_t, ino_t>> identity_;
    std::mutex io_lock_;
};

// Whether every open of this file allows it to be deleted.
bool deletable(const fs::path& host) {
    struct stat st {};
    // A file that cannot be examined is not held back here; the rename or unlink that follows
    // reports the actual error.
    if (::stat(host.c_str(), &st) != 0) return true;
    auto& table = open_files();
    std::lock_guard lock(table.lock);
    auto [first, last] = table.files.equal_range({st.st_dev, st.st_ino});
    for (auto it = first; it != last; ++it)
        if (!(it->second.share & FILE_SHARE_DELETE)) return false;
    return true;
}

// The position and size calls go through this and so accept file handles only, while ReadFile,
// WriteFile and FlushFileBuffers take whatever implements IoObject.
std::shared_ptr<FileObject> file_of(HANDLE h) { return lookup_handle_as<FileObject>(h); }

// --- Find ----------------------------------------------------------------------------------

bool wildcard_match(std::u16string_view pattern, std::u16string_view name) {
    // By Windows convention "*.*" also matches names without a dot.
    if (pattern == u"*.*") pattern = u"*";
    // A greedy match that can back up to the latest '*': `star` is its place in the pattern and
    // `mark` is where in the name its run currently ends. On a mismatch the run grows by one
    // character and matching resumes after the star. For "a*c" on "abcc" the run grows over "b",
    // the first 'c' matches but leaves a character over, so the run grows to "bc" and the last 'c'
    // completes the match. Earlier stars need no revisiting.
    std::size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || to_upper_unit(pattern[p]) == to_upper_unit(name[n]))) {
            ++p, ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

// A search in progress. FindFirstFileW fills the whole listing at once, so later changes in the
// folder do not show up through this handle.
class FindObject final : public KernelObject {
public:
    std::vector<WIN32_FIND_DATAW> entries;
    // Index of the entry to deliver next; FindFirstFileW hands out entry 0 itself, so it is 1 by
    // the time the caller has the handle.
    std::size_t next = 0;
};

WIN32_FIND_DATAW find_data(const std::string& name, const struct stat& st) {
    WIN32_FIND_DATAW data{};
    data.dwFileAttributes = attributes_of(st);
    // Taken from st_ctim, the time of the last status change, as this structure carries no
    // creation time.
    data.ftCreationTime = to_filetime(st.st_ctim);
    data.ftLastAccessTime = to_filetime(st.st_atim);
    data.ftLastWriteTime = to_filetime(st.st_mtim);
    // Folders keep the size of 0 from the initialiser. A file of 5368709120 bytes is split into a
    // high half of 1 and a low half of 1073741824.
    if (!S_ISDIR(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(size);
    }
    const std::u16string wide = utf8_to_utf16(name);
    // With _TRUNCATE a name too long for the field is cut to fit, with its NUL, instead of being
    // rejected.
    wcsncpy_s(data.cFileName, MAX_PATH, wide.c_str(), _TRUNCATE);
    return data;
}

// --- Standard folders ------------------------------------------------------------------------

std::u16string user_profile() { return u"C:\\Users\\" + utf8_to_utf16(machine_user()); }

struct Folder {
    int csidl;
    // A function rather than a stored string, so paths inside the profile follow machine_user() as
    // it is at the time of the call.
    std::u16string (*path)();
};

const Folder kFolders[] = {
    {CSIDL_PERSONAL, [] { return user_profile() + u"\\Documents"; }},
    {CSIDL_APPDATA, [] { return user_profile() + u"\\AppData\\Roaming"; }},
    {CSIDL_LOCAL_APPDATA, [] { return user_profile() + u"\\AppData\\Local"; }},
    {CSIDL_COMMON_APPDATA, [] { return std::u16string(u"C:\\ProgramData"); }},
    {CSIDL_WINDOWS, [] { return std::u16string(u"C:\\Windows"); }},
    {CSIDL_SYSTEM, [] { return std::u16string(u"C:\\Windows\\System32"); }},
    {CSIDL_PROGRAM_FILES, [] { return std::u16string(u"C:\\Program Files"); }},
    {CSIDL_PROFILE, [] { return user_profile(); }},
    {CSIDL_PROGRAM_FILESX86, [] { return std::u16string(u"C:\\Program Files (x86)"); }},
};

// The id must come without its flag bits, which SHGetFolderPathW strips; an id that is not in the
// table gives nullopt.
std::optional<std::u16string> folder_path(int csidl) {
    for (const auto& f : kFolders)
        if (f.csidl == csidl) return f.path();
    return std::nullopt;
}

// Has no trailing backslash. GetTempPathW adds one, while the TEMP and TMP variables deliver the
// path as it is.
std::u16string temp_folder() { return user_profile() + u"\\AppData\\Local\\Temp"; }

// Makes sure a standard folder exists on the host.
void ensure_folder(std::u16string_view windows_path) {
    if (auto host = to_host_path(windows_path)) {
        std::error_code ec;
        // The outcome is not passed on; callers deliver the path text either way.
        fs::create_directories(*host, ec);
    }
}

// Copies `text` and its NUL into a buffer of `size` characters as the Get*Directory calls do:
// the length without the NUL, or the size needed (with the NUL) when it does not fit.
DWORD deliver_text(std::u16string_view text, LPWSTR buffer, DWORD size) {
    // "C:\Windows" has 10 characters: a size of 10 returns 11 and leaves the buffer alone, and a
    // size of 11 copies the text and returns 10. A null buffer is a way to ask for the size.
    if (text.size() + 1 > size || !buffer) return static_cast<DWORD>(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// The variables Windows defines for the simulated machine.
std::optional<std::u16string> machine_variable(std::u16string_view name) {
    // The folder_path results are dereferenced unchecked, so the ids used here must keep their
    // rows in kFolders. HOMEPATH drops the first two characters of the profile, "C:", because
    // HOMEDRIVE carries them.
    const struct {
        std::u16string_view name;
        std::u16string (*value)();
    } variables[] = {
        {u"SystemRoot", [] { return std::u16string(u"C:\\Windows"); }},
        {u"windir", [] { return std::u16string(u"C:\\Windows"); }},
        {u"SystemDrive", [] { return std::u16string(u"C:"); }},
        {u"HOMEDRIVE", [] { return std::u16string(u"C:"); }},
        {u"HOMEPATH", [] { return user_profile().substr(2); }},
        {u"USERPROFILE", [] { return user_profile(); }},
        {u"APPDATA", [] { return *folder_path(CSIDL_APPDATA); }},
        {u"LOCALAPPDATA", [] { return *folder_path(CSIDL_LOCAL_APPDATA); }},
        {u"ProgramData", [] { return *folder_path(CSIDL_COMMON_APPDATA); }},
        {u"ALLUSERSPROFILE", [] { return *folder_path(CSIDL_COMMON_APPDATA); }},
        {u"ProgramFiles", [] { return *folder_path(CSIDL_PROGRAM_FILES); }},
        {u"ProgramFiles(x86)", [] { return *folder_path(CSIDL_PROGRAM_FILESX86); }},
        {u"TEMP", [] { return temp_folder(); }},
        {u"TMP", [] { return temp_folder(); }},
        {u"USERNAME", [] { return utf8_to_utf16(machine_user()); }},
        {u"COMPUTERNAME", [] { return netbios_computer_name(); }},
    };
    for (const auto& v : variables)
        if (equals_ignore_case(v.name, name)) return v.value();
    return std::nullopt;
}

std::optional<std::u16string> environment_variable(std::u16string_view name) {
    if (name.empty()) return std::nullopt;
    // The simulated machine comes first, so a TEMP or USERNAME set on the host does not show
    // through.
    if (auto v = machine_variable(name)) return v;
    // The first name that differs only in case is remembered while the scan goes on, since an
    // exact match further along takes precedence. With "PATH=a" before "Path=b", asking for "Path"
    // gives b and asking for "path" gives a.
    std::optional<std::u16string> folded;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        const std::u16string key = utf8_to_utf16(entry.substr(0, eq));
        if (key == name) return utf8_to_utf16(entry.substr(eq + 1));
        if (!folded && equals_ignore_case(key, name)) folded = utf8_to_utf16(entry.substr(eq + 1));
    }
    return folded;
}

// --- Path text -----------------------------------------------------------------------------

// Removes "." and ".." components the way PathCanonicalize does; keeps a "C:\" or "\" root.
std::u16string canonicalize(std::u16string_view path) {
    // Pure text work, with no look at the disk. "C:\a\..\b\" becomes "C:\b\": the root is set
    // aside, a is removed by "..", and the final backslash is put back.
    std::u16string root;
    std::u16string_view rest = path;
    if (path.size() >= 2 && path[1] == u':') {
        root = path.substr(0, 2);
        rest = path.substr(2);
    }
    if (!rest.empty() && rest[0] == u'\\') {
        // Two leading backslashes are both kept as the root, so a network-style path does not turn
        // into an ordinary rooted one.
        const std::size_t n = rest.size() >= 2 && rest[1] == u'\\' ? 2 : 1;
        root += rest.substr(0, n);
        rest = rest.substr(n);
    }
    std::vector<std::u16string_view> parts;
    std::size_t i = 0;
    bool trailing = false;
    while (i < rest.size()) {
        std::size_t j = rest.find(u'\\', i);
        if (j == std::u16string_view::npos) j = rest.size();
        const std::u16string_view part = rest.substr(i, j - i);
        // Reassigned for each component, so after the loop it tells whether the last one was
        // followed by a backslash that ended the text.
        trailing = j < rest.size() && j + 1 == rest.size();
        i = j + 1;
        if (part == u".") continue;
        if (part == u"..") {
            // With nothing left to remove, ".." is simply dropped, even from a relative path:
            // "..\a" gives "a", whereas parse_windows_path would keep it.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        if (!part.empty()) parts.push_back(part);
    }
    std::u16string out = root;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += u'\\';
        out += parts[k];
    }
    if (trailing && !parts.empty()) out += u'\\';
    // A text that cancels out, such as "a\..", or an empty one, becomes the root.
    if (out.empty()) out = u"\\";
    return out;
}

// MAX_PATH includes the NUL, so the text can have at most MAX_PATH - 1 characters. `dest` must
// have room for MAX_PATH and is left untouched on failure.
bool store_path(LPWSTR dest, const std::u16string& text) {
    if (text.size() >= MAX_PATH) return false;
    std::copy(text.begin(), text.end(), dest);
    dest[text.size()] = 0;
    return true;
}

// "C:" and "C:a" do not qualify, because they name no root after the colon.
bool is_drive_absolute(std::u16string_view p) { return p.size() >= 3 && p[1] == u':' && is_separator(p[2]); }

}  // namespace

// The name stays in the target's folder, so a later rename does not cross file systems and can
// replace the target in one step. The process id separates processes and the atomic counter
// separates calls within one, as in "a.txt.tmp-4321-1".
fs::path temporary_sibling(const fs::path& target) {
    static std::atomic<unsigned long long> counter{0};
    return target.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// True for a name that stands for exactly one entry of a folder: no separators, no dot names, no
// control characters, and at most 255 UTF-16 units.
bool is_single_name(std::u16string_view name) {
    if (name.empty() || name == u"." || name == u".." || name.size() > 255) return false;
    for (char16_t c : name)
        if (c < 0x20 || c == u'\\' || c == u'/' || c == 0x7F) return false;
    return true;
}

// `folder` is used as it is, and only the name is matched. When no entry matches, the result is
// the folder joined with the name as given, so it can also serve for a file about to be created.
fs::path resolve_name_ignoring_case(const fs::path& folder, std::u16string_view name) {
    return join_resolving_case(folder, {std::u16string(name)}, 0);
}

namespace {

// to_host_path, telling what the resolution saw of the entry (see Lookup).
std::optional<fs::path> host_path_of(std::u16string_view windows_path, Lookup* seen) {
    auto parsed = parse_windows_path(windows_path);
    if (!parsed) return std::nullopt;
    const auto& parts = parsed->parts;
    if (!parsed->drive) {
        // The normalisation turns "./a" into "a". Such a path has an empty parent_path, which
        // callers that check the parent must allow for.
        return join_resolving_case(fs::path("."), parts, 0, seen).lexically_normal();
    }
    // Z: is the host's own root, outside the machine root: "Z:\tmp\a" is looked up as "/tmp/a".
    if (parsed->drive == u'Z') return join_resolving_case(fs::path("/"), parts, 0, seen);
    const fs::path root = machine_root();
    if (parsed->drive == u'C') {
        // The system drive, its Windows folder, the system folder and the users' folder exist
        // on every machine.
        // (once for each machine root this process works on)
        static std::mutex made_lock;
        // The machine root for which the folders below were last created; guarded by made_lock
        // and, like the table of open files, never destroyed.
        static fs::path* made = new fs::path;
        std::unique_lock lock(made_lock);
        if (*made != root) {
            std::error_code ec;
            fs::create_directories(root / "drives" / "c" / "Windows", ec);
            fs::create_directories(root / "system", ec);
            fs::create_directories(root / "users", ec);
            *made = root;
        }
        // Released before resolving, so the directory lookups of different threads do not wait for
        // one another.
        lock.unlock();
        // The system folder lives in "system" beside "drives", not inside drives/c/Windows, so it
        // must be recognised before the general mapping. The 2 skips both matched components:
        // "C:\windows\system32\a.dll" becomes system/a.dll under the root.
        if (starts_with_parts(parts, {u"Windows", u"System32"}))
            return join_resolving_case(root / "system", parts, 2, seen);
        if (starts_with_parts(parts, {u"Users"})) return join_resolving_case(root / "users", parts, 1, seen);
    }
    // The drive is upper case after parsing, and its folder is lower case: 'D' is 68, and 68 + 32
    // is 100, 'd'.
    const char letter = static_cast<char>(parsed->drive + 32);
    return join_resolving_case(root / "drives" / std::string(1, letter), parts, 0, seen);
}

}  // namespace

std::optional<fs::path> to_host_path(std::u16string_view windows_path) { return host_path_of(windows_path, nullptr); }

// The reverse of host_path_of. Paths are made absolute and normalised as text, without following
// links. With a machine root of "/m", "/m/drives/d/a" gives "D:\a" and "/m/users/b" gives
// "C:\Users\b", while "/home/b" belongs to no drive folder and gives "Z:\home\b".
std::u16string to_windows_path(const fs::path& host_path) {
    std::error_code ec;
    const fs::path path = fs::absolute(host_path, ec).lexically_normal();
    const fs::path root = fs::absolute(machine_root(), ec).lexically_normal();
    if (auto rest = relative_parts(path, root / "system")) return windows_join(u"C:\\Windows\\System32", *rest);
    if (auto rest = relative_parts(path, root / "users")) return windows_join(u"C:\\Users", *rest);
    // Only a single letter from a to y counts as a drive folder. Z is left out because that drive
    // means the host's root, so such a path, like the "drives" folder itself, is expressed through
    // Z: below.
    if (auto rest = relative_parts(path, root / "drives"); rest && !rest->empty() && (*rest)[0].size() == 1 &&
                                                            (*rest)[0][0] >= 'a' && (*rest)[0][0] <= 'z' &&
                                                            (*rest)[0][0] != 'z') {
        const std::u16string drive{static_cast<char16_t>((*rest)[0][0] - 32), u':', u'\\'};
        return windows_join(drive, {rest->begin() + 1, rest->end()});
    }
    return windows_join(u"Z:\\", *relative_parts(path, "/"));
}

// Several errno values share one code, so the mapping cannot be reversed. ENOENT becomes a missing
// file here; callers that must tell a missing folder apart use missing_error or test errno first.
DWORD win32_error_from_errno(int error) {
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY: return ERROR_BUSY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EAGAIN: return ERROR_NO_DATA;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENODEV:
    case ENXIO: return ERROR_DEV_NOT_EXIST;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace win32

using win32::fail;
namespace w = win32;

// --- Files -----------------------------------------------------------------------------------

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE) {
    // The fault check comes first, so an error it returns ends the call before anything on disk
    // has been touched.
    if (auto e = w::fault::check("CreateFileW")) return fail(*e, INVALID_HANDLE_VALUE);
    if (!lpFileName) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    const std::u16string_view name = w::wide_view(lpFileName);
    // Device names have to branch off here, since parse_windows_path refuses text with two leading
    // separators.
    if (name.size() >= 2 && w::is_separator(name[0]) && w::is_separator(name[1]))
        return w::open_device(name, dwDesiredAccess, dwFlagsAndAttributes);
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
        return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    w::Lookup seen;
    const auto host = w::host_path_or_error(lpFileName, &seen);
    if (!host) return INVALID_HANDLE_VALUE;

    const bool read = w::wants_read(dwDesiredAccess);
    const bool write = w::wants_write(dwDesiredAccess);
    // What resolving the name saw serves, unless it saw nothing or a link, which is followed.
    struct stat st = seen.st;
    bool existed = seen.exists;
    // A bare root such as "C:\" comes back unchecked. For a link, stat describes the target, and a
    // link without a target counts as not existing.
    if (!seen.checked || (existed && S_ISLNK(st.st_mode))) existed = ::stat(host->c_str(), &st) == 0;
    int flags = O_CLOEXEC;
    if (existed && S_ISDIR(st.st_mode)) {
        // A folder opens only for its attributes, with backup semantics, and is never created.
        if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || write ||
            (dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != OPEN_ALWAYS))
            return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        // O_DIRECTORY makes the open fail if something other than a folder has taken the name
        // since it was examined.
        flags |= O_RDONLY | O_DIRECTORY;
    } else {
        switch (dwCreationDisposition) {
        case CREATE_NEW:
            if (existed) return fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
            // O_EXCL covers the time between the lookup and the open: a file that appears in
            // between gives EEXIST, which is reported as ERROR_FILE_EXISTS below.
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
        // CREATE_ALWAYS does not ask for O_TRUNC, because the content must survive if the share
        // check further down refuses the open.
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case OPEN_EXISTING:
        case TRUNCATE_EXISTING:
            // When the lookup already learnt about the parent folder, 1 or 0 decides the error
            // directly; -1 means it has to be asked of the disk.
            if (!existed)
                return fail(seen.folder < 0 ? w::missing_error(*host)
                            : seen.folder   ? ERROR_FILE_NOT_FOUND
                                            : ERROR_PATH_NOT_FOUND,
                            INVALID_HANDLE_VALUE);
            if (dwCreationDisposition == TRUNCATE_EXISTING && !write)
                return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
            break;
        }
        if (read && write) flags |= O_RDWR;
        else if (write) flags |= O_WRONLY;
        else if (read) flags |= O_RDONLY;
        else flags |= (flags & O_CREAT) ? O_RDONLY : O_PATH;  // attributes only
        // Reached when FILE_APPEND_DATA is the only write access requested; O_APPEND then puts
        // each write at the end of the file.
        if (write && !(dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) flags |= O_APPEND;
    }
    // Applies only if the open creates the file, and is reduced by the umask. 0444 is what
    // attributes_of later reports as read-only, while the descriptor opened here can still write.
    const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    const int fd = ::open(host->c_str(), flags, mode);
    if (fd < 0) {
        const int error = errno;
        // If the file was there a moment ago it has vanished since. Otherwise the open was a
        // creating one, and ENOENT then means that a folder on the way is missing.
        if (error == ENOENT) return fail(existed ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
        return fail(error == EEXIST ? ERROR_FILE_EXISTS : w::win32_error_from_errno(error), INVALID_HANDLE_VALUE);
    }
    // From here the object owns fd, so the failing returns below close it through the destructor.
    auto file = std::make_shared<w::FileObject>(fd, dwDesiredAccess, *host,
                                                (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0);
    if (!file->register_open(dwShareMode)) return fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
    // Truncation waits until register_open has accepted the open, so a sharing violation leaves
    // the content intact. It goes by path because CREATE_ALWAYS is allowed without write access,
    // and ftruncate would need a writable descriptor.
    const bool truncate = existed && !S_ISDIR(st.st_mode) &&
                          (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING);
    if (truncate && ::truncate(host->c_str(), 0) != 0)
        return fail(w::win32_error_from_errno(errno), INVALID_HANDLE_VALUE);
    HANDLE handle = w::insert_handle(std::move(file));
    // ERROR_ALREADY_EXISTS here accompanies a valid handle: it tells the caller that the file was
    // there before, not that the call failed.
    const bool opened_existing =
        existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
    SetLastError(opened_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    if (auto e = w::fault::check("ReadFile")) return fail(*e, FALSE);
    // Cleared before the checks, so the caller reads 0 after a failure; for files, transfer stores
    // a count only on success.
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    auto object = w::lookup_handle_as<w::IoObject>(hFile);
    if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
    // A null buffer is accepted when no bytes are requested.
    if (!lpBuffer && nNumberOfBytesToRead) return fail(ERROR_INVALID_USER_BUFFER, FALSE);
    const DWORD error = object->read(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    return error == ERROR_SUCCESS ? TRUE : fail(error, FALSE);
}

// Makes its checks in the same order as ReadFile; whether the handle was opened for writing is
// left to the object to decide.
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
    if (auto e = w::fault::check("WriteFile")) return fail(*e, FALSE);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    auto object = w::lookup_handle_as<w::IoObject>(hFile);
    if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!lpBuffer && nNumberOfBytesToWrite) return fail(ERROR_INVALID_USER_BUFFER, FALSE);
    const DWORD error = object->write(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
    return error == ERROR_SUCCESS ? TRUE : fail(error, FALSE);
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    if (auto e = w::fault::check("FlushFileBuffers")) return fail(*e, FALSE);
    auto object = w::lookup_handle_as<w::IoObject>(hFile);
    if (!object) return fail(ERROR_INVALID_HANDLE, FALSE);
    const DWORD error = object->flush();
    return error == ERROR_SUCCESS ? TRUE : fail(error, FALSE);
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    if (auto e = w::fault::check("SetFilePointer")) return fail(*e, INVALID_SET_FILE_POINTER);
    auto file = w::file_of(hFile);
    if (!file) return fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
    // With a high part, the two halves form one signed 64-bit distance, and the low half must be
    // taken as unsigned: high -1 with low -10 combines to -10. Without a high part, the low value
    // is signed by itself.
    const LONGLONG distance = lpDistanceToMoveHigh
                                  ? static_cast<LONGLONG>((static_cast<std::uint64_t>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                                                          static_cast<DWORD>(lDistanceToMove))
                                  : static_cast<LONGLONG>(lDistanceToMove);
    LONGLONG position = 0;
    if (const DWORD error = file->seek(distance, dwMoveMethod, &position))
        return fail(error, INVALID_SET_FILE_POINTER);
    // Without a place for the high part only 32 bits can be returned, and 0xFFFFFFFF is excluded
    // as well because it is the failure value.
    if (!lpDistanceToMoveHigh && position > 0xFFFFFFFELL) return fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
    SetLastError(ERROR_SUCCESS);  // a low part of 0xFFFFFFFF is then told apart from failure
    return static_cast<DWORD>(position);
}

// The whole 64-bit position goes through the pointer, so no return value is ambiguous and the last
// error need not be cleared on success.
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod) {
    if (auto e = w::fault::check("SetFilePointerEx")) return fail(*e, FALSE);
    auto file = w::file_of(hFile);
    if (!file) return fail(ERROR_INVALID_HANDLE, FALSE);
    LONGLONG position = 0;
    if (const DWORD error = file->seek(liDistanceToMove.QuadPart, dwMoveMethod, &position)) return fail(error, FALSE);
    if (lpNewFilePointer) lpNewFilePointer->QuadPart = position;
    return TRUE;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    if (auto e = w::fault::check("SetEndOfFile")) return fail(*e, FALSE);
    auto file = w::file_of(hFile);
    if (!file) return fail(ERROR_INVALID_HANDLE, FALSE);
    const DWORD error = file->set_end();
    return error == ERROR_SUCCESS ? TRUE : fail(error, FALSE);
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    if (auto e = w::fault::check("GetFileSize")) return fail(*e, INVALID_FILE_SIZE);
    auto file = w::file_of(hFile);
    if (!file) return fail(ERROR_INVALID_HANDLE, INVALID_FILE_SIZE);
    LONGLONG size = 0;
    if (const DWORD error = file->size(&size)) return fail(error, INVALID_FILE_SIZE);
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32);
    // A size whose low half is 0xFFFFFFFF looks like INVALID_FILE_SIZE; the cleared error lets the
    // caller tell them apart.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    if (auto e = w::fault::check("GetFileSizeEx")) return fail(*e, FALSE);
    auto file = w::file_of(hFile);
    if (!file) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!lpFileSize) return fail(ERROR_INVALID_PARAMETER, FALSE);
    LONGLONG size = 0;
    if (const DWORD error = file->size(&size)) return fail(error, FALSE);
    lpFileSize->QuadPart = size;
    return TRUE;
}

// --- Folders and names -----------------------------------------------------------------------

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
    if (auto e = w::fault::check("CreateDirectoryW")) return fail(*e, FALSE);
    const auto host = w::host_path_or_error(lpPathName);
    if (!host) return FALSE;
    if (::mkdir(host->c_str(), 0777) == 0) return TRUE;
    // mkdir creates one level only, so ENOENT speaks of a missing parent.
    if (errno == ENOENT) return fail(ERROR_PATH_NOT_FOUND, FALSE);
    return fail(w::win32_error_from_errno(errno), FALSE);
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
    if (auto e = w::fault::check("RemoveDirectoryW")) return fail(*e, FALSE);
    const auto host = w::host_path_or_error(lpPathName);
    if (!host) return FALSE;
    if (::rmdir(host->c_str()) == 0) return TRUE;
    // The name exists but is not a folder; the general mapping would report ENOTDIR as a missing
    // path.
    if (errno == ENOTDIR) return fail(ERROR_DIRECTORY, FALSE);
    if (errno == ENOENT) return fail(w::missing_error(*host), FALSE);
    // POSIX allows rmdir to report a folder with entries as either EEXIST or ENOTEMPTY; both must
    // end up as ERROR_DIR_NOT_EMPTY.
    return fail(w::win32_error_from_errno(errno == EEXIST ? ENOTEMPTY : errno), FALSE);
}

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    if (auto e = w::fault::check("CopyFileW")) return fail(*e, FALSE);
    const auto from = w::host_path_or_error(lpExistingFileName);
    if (!from) return FALSE;
    const auto to = w::host_path_or_error(lpNewFileName);
    if (!to) return FALSE;
    std::error_code ec;
    const auto status = fs::status(*from, ec);
    if (!fs::exists(status)) return fail(w::missing_error(*from), FALSE);
    if (fs::is_directory(status)) return fail(ERROR_ACCESS_DENIED, FALSE);
    if (fs::exists(*to, ec)) {
        if (bFailIfExists) return fail(ERROR_FILE_EXISTS, FALSE);
        if (fs::is_directory(*to, ec)) return fail(ERROR_ACCESS_DENIED, FALSE);
    }
    // A relative target without a folder has an empty parent, which stands for the current folder.
    if (!fs::is_directory(to->parent_path().empty() ? fs::path(".") : to->parent_path(), ec))
        return fail(ERROR_PATH_NOT_FOUND, FALSE);
    // Copy into a temporary beside the target and rename it into place, so a reader never
    // sees a half-written file.
    const fs::path temp = w::temporary_sibling(*to);
    fs::copy_file(*from, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temp, *to, ec);
    if (ec) {
        std::error_code ignored;
        // Uses its own error code, so the cleanup does not overwrite the error that is about to be
        // reported.
        fs::remove(temp, ignored);
        return fail(w::win32_error_from_errno(ec.value()), FALSE);
    }
    return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    if (auto e = w::fault::check("MoveFileExW")) return fail(*e, FALSE);
    if (!lpNewFileName || (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT)) return fail(ERROR_INVALID_PARAMETER, FALSE);
    const auto from = w::host_path_or_error(lpExistingFileName);
    if (!from) return FALSE;
    const auto to = w::host_path_or_error(lpNewFileName);
    if (!to) return FALSE;
    struct stat st {};
    // lstat, because the rename moves a link itself, even one whose target is gone.
    if (::lstat(from->c_str(), &st) != 0) return fail(w::missing_error(*from), FALSE);
    if (!w::deletable(*from)) return fail(ERROR_SHARING_VIOLATION, FALSE);
    struct stat target {};
    if (::lstat(to->c_str(), &target) == 0) {
        // rename would replace an existing file without asking, so the rule is enforced here: a
        // target may be replaced only with the flag, and not when either side is a folder.
        if (!(dwFlags & MOVEFILE_REPLACE_EXISTING) || S_ISDIR(target.st_mode) || S_ISDIR(st.st_mode))
            return fail(ERROR_ALREADY_EXISTS, FALSE);
    }
    if (::rename(from->c_str(), to->c_str()) == 0) return TRUE;
    // rename cannot cross file systems, so a file is copied and the original removed afterwards.
    // CopyFileW may overwrite, since the target has passed the test above, and if it fails the
    // source stays and its error stands.
    if (errno == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(st.st_mode)) {
        if (!CopyFileW(lpExistingFileName, lpNewFileName, FALSE)) return FALSE;
        ::unlink(from->c_str());
        return TRUE;
    }
    // The source was seen above, so the likely missing part is the target's folder.
    if (errno == ENOENT) return fail(ERROR_PATH_NOT_FOUND, FALSE);
    return fail(w::win32_error_from_errno(errno), FALSE);
}

BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    // Replacing is not among the flags, so an existing target makes the move fail.
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    if (auto e = w::fault::check("DeleteFileW")) return fail(*e, FALSE);
    const auto host = w::host_path_or_error(lpFileName);
    if (!host) return FALSE;
    struct stat st {};
    // lstat makes a link count as itself: it is removed even when it points to a folder, and its
    // target stays.
    if (::lstat(host->c_str(), &st) != 0) return fail(w::missing_error(*host), FALSE);
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED, FALSE);
    // unlink would succeed on an open file, so the Windows share rule has to be applied before it.
    if (!w::deletable(*host)) return fail(ERROR_SHARING_VIOLATION, FALSE);
    if (::unlink(host->c_str()) != 0) return fail(w::win32_error_from_errno(errno), FALSE);
    return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    if (auto e = w::fault::check("GetFileAttributesW")) return fail(*e, INVALID_FILE_ATTRIBUTES);
    const auto host = w::host_path_or_error(lpFileName);
    if (!host) return INVALID_FILE_ATTRIBUTES;
    struct stat st {};
    if (::stat(host->c_str(), &st) != 0)
        return fail(errno == ENOENT ? w::missing_error(*host) : w::win32_error_from_errno(errno), INVALID_FILE_ATTRIBUTES);
    return w::attributes_of(st);
}

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (auto e = w::fault::check("FindFirstFileW")) return fail(*e, INVALID_HANDLE_VALUE);
    if (!lpFileName || !lpFindFileData) return fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    const std::u16string_view text = w::wide_view(lpFileName);
    const auto cut = text.find_last_of(u"\\/");
    const std::u16string_view pattern = cut == std::u16string_view::npos ? text : text.substr(cut + 1);
    // The separator stays with the folder, so "C:\*" searches "C:\". Only this part is resolved as
    // a path; the pattern may contain wildcards and is matched name by name below.
    std::u16string folder(cut == std::u16string_view::npos ? std::u16string_view(u".") : text.substr(0, cut + 1));
    if (pattern.empty()) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    const auto host = w::to_host_path(folder);
    if (!host) return fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
    std::error_code ec;
    if (!fs::is_directory(*host, ec)) return fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);

    auto find = std::make_shared<w::FindObject>();
    const auto parsed = w::parse_windows_path(folder);
    // Windows lists no "." and ".." in the root of a drive, so they are left out there.
    const bool drive_root = parsed && parsed->drive && parsed->parts.empty();
    struct stat st {};
    if (!drive_root && ::stat(host->c_str(), &st) == 0) {
        // Both entries carry the data of the searched folder itself, and they come before the
        // sorted names.
        for (const char* dot : {".", ".."})
            if (w::wildcard_match(pattern, w::utf8_to_utf16(dot))) find->entries.push_back(w::find_data(dot, st));
    }
    std::vector<std::pair<std::string, struct stat>> found;
    // The overloads with an error code end the loop on a failure instead of throwing through the
    // API.
    for (fs::directory_iterator it(*host, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!w::wildcard_match(pattern, w::utf8_to_utf16(name))) continue;
        // Entries that vanish during the listing, and links without a target, are left out.
        if (::stat(it->path().c_str(), &st) == 0) found.emplace_back(name, st);
    }
    // Sorted by the bytes of the host name, so the order does not depend on the file system;
    // upper-case ASCII comes before lower case.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, entry] : found) find->entries.push_back(w::find_data(name, entry));
    if (find->entries.empty()) return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    *lpFindFileData = find->entries[find->next++];
    return w::insert_handle(std::move(find));
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    if (auto e = w::fault::check("FindNextFileW")) return fail(*e, FALSE);
    auto find = w::lookup_handle_as<w::FindObject>(hFindFile);
    if (!find) return fail(ERROR_INVALID_HANDLE, FALSE);
    if (!lpFindFileData) return fail(ERROR_INVALID_PARAMETER, FALSE);
    // This is the normal end of a listing. The handle stays valid until FindClose.
    if (find->next >= find->entries.size()) return fail(ERROR_NO_MORE_FILES, FALSE);
    *lpFindFileData = find->entries[find->next++];
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    // The type is checked before removal, so a file handle passed here by mistake is not closed.
    if (!w::lookup_handle_as<w::FindObject>(hFindFile) || !w::remove_handle(hFindFile))
        return fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

// --- Path text -----------------------------------------------------------------------------

BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
    if (!pszPath || !pszMore) return FALSE;
    std::u16string_view more = w::wide_view(pszMore);
    // An absolute second path replaces the first one entirely. Otherwise its leading backslashes
    // are dropped and it is appended: "C:\a" with "\b\..\c" gives "C:\a\c".
    if (w::is_drive_absolute(more)) return w::store_path(pszPath, w::canonicalize(more));
    while (!more.empty() && more[0] == u'\\') more.remove_prefix(1);
    // A copy, because the result is written back into the same buffer. If it turns out too long,
    // store_path leaves the caller's path as it was.
    std::u16string joined(w::wide_view_bounded(pszPath, MAX_PATH));
    if (!joined.empty() && joined.back() != u'\\' && !more.empty()) joined += u'\\';
    joined += more;
    return w::store_path(pszPath, w::canonicalize(joined));
}

LPWSTR WINAPI PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile) {
    if (!pszDest || (!pszDir && !pszFile)) return nullptr;
    const std::u16string_view dir = w::wide_view(pszDir);
    const std::u16string_view file = w::wide_view(pszFile);
    std::u16string joined;
    if (file.empty() || w::is_drive_absolute(file)) {
        joined = file.empty() ? std::u16string(dir) : std::u16string(file);
    } else if (file[0] == u'\\') {
        // A rooted file name keeps nothing but the drive of the folder: "C:\a" with "\b" gives
        // "C:\b".
        joined = std::u16string(dir.size() >= 2 && dir[1] == u':' ? dir.substr(0, 2) : std::u16string_view()) +
                 std::u16string(file);
    } else {
        joined = dir;
        if (!joined.empty() && joined.back() != u'\\') joined += u'\\';
        joined += file;
    }
    // The text was assembled in a string of its own, so pszDest may be the same buffer as either
    // input. Unlike PathAppendW, a result that is too long empties the destination.
    if (!w::store_path(pszDest, w::canonicalize(joined))) {
        pszDest[0] = 0;
        return nullptr;
    }
    return pszDest;
}

BOOL WINAPI PathFileExistsW(LPCWSTR pszPath) {
    if (!pszPath) return FALSE;
    const auto host = w::to_host_path(w::wide_view(pszPath));
    std::error_code ec;
    // Folders count as well as files, and a path that cannot be parsed is simply reported as
    // absent.
    return host && fs::exists(*host, ec) ? TRUE : FALSE;
}

BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath) {
    if (!pszPath) return FALSE;
    const std::size_t n = w::wide_length(pszPath);
    std::size_t start = 0;  // first character after a drive "C:" and its root "\"
    if (n >= 2 && pszPath[1] == u':') start = 2;
    const bool rooted = start < n && pszPath[start] == u'\\';
    // The cut must not go into the root. "C:\a\b" is cut at index 4 and leaves "C:\a"; "C:\a" has
    // no backslash beyond root_end, which is 3, and is shortened to "C:\"; "a" becomes empty.
    const std::size_t root_end = start + (rooted ? 1 : 0);
    std::size_t cut = std::u16string_view::npos;
    for (std::size_t i = n; i > root_end; --i)
        if (pszPath[i - 1] == u'\\') {
            cut = i - 1;
            break;
        }
    if (cut == std::u16string_view::npos) {
        if (n == root_end) return FALSE;  // "C:\", "\" or "" hold no file name
        pszPath[root_end] = 0;
        return TRUE;
    }
    pszPath[cut] = 0;
    return TRUE;
}

LPWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath) {
    if (!pszPath) return nullptr;
    const WCHAR* name = pszPath;
    // A separator starts a new name only if something other than a backslash or the end follows,
    // so "C:\a\" gives "a\" rather than an empty name.
    for (const WCHAR* p = pszPath; *p; ++p)
        if ((*p == u'\\' || *p == u':') && p[1] && p[1] != u'\\') name = p + 1;
    // The result points into the caller's string; nothing is allocated.
    return const_cast<LPWSTR>(name);
}

LPWSTR WINAPI PathAddBackslashW(LPWSTR pszPath) {
    if (!pszPath) return nullptr;
    std::size_t n = w::wide_length(pszPath);
    // On success the return value points at the terminating NUL, ready for appending, whether or
    // not a backslash had to be added.
    if (n > 0 && pszPath[n - 1] == u'\\') return pszPath + n;
    // Both the backslash and the NUL must fit: with a MAX_PATH of 260, a text of 258 characters is
    // extended and one of 259 is refused.
    if (n + 1 >= MAX_PATH) return nullptr;
    pszPath[n++] = u'\\';
    pszPath[n] = 0;
    return pszPath + n;
}

// --- Standard folders and environment ----------------------------------------------------------

HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD dwFlags, LPWSTR pszPath) {
    // This call reports through its HRESULT, so the error is returned directly and the last error
    // is not set.
    if (auto e = w::fault::check("SHGetFolderPathW")) return static_cast<HRESULT>(*e);
    if (!pszPath || dwFlags > SHGFP_TYPE_DEFAULT) return E_INVALIDARG;
    // The flag bits are dropped before the table lookup. None of them is consulted, so the folder
    // is created below whether or not its creation was requested.
    const auto path = w::folder_path(csidl & ~CSIDL_FLAG_MASK);
    if (!path) {
        pszPath[0] = 0;
        return E_INVALIDARG;
    }
    w::ensure_folder(*path);
    w::store_path(pszPath, *path);
    return S_OK;
}

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    if (auto e = w::fault::check("GetSystemDirectoryW")) return fail(*e, 0u);
    const std::u16string path = *w::folder_path(CSIDL_SYSTEM);
    w::ensure_folder(path);
    return w::deliver_text(path, lpBuffer, uSize);
}

UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    if (auto e = w::fault::check("GetWindowsDirectoryW")) return fail(*e, 0u);
    const std::u16string path = *w::folder_path(CSIDL_WINDOWS);
    w::ensure_folder(path);
    return w::deliver_text(path, lpBuffer, uSize);
}

DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    if (auto e = w::fault::check("GetTempPathW")) return fail(*e, 0u);
    const std::u16string path = w::temp_folder();
    w::ensure_folder(path);
    // The trailing backslash is part of the delivered text and counts toward the length.
    return w::deliver_text(path + u"\\", lpBuffer, nBufferLength);
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    if (auto e = w::fault::check("GetEnvironmentVariableW")) return fail(*e, 0u);
    if (!lpName) return fail(ERROR_INVALID_PARAMETER, 0u);
    const auto value = w::environment_variable(w::wide_view(lpName));
    if (!value) return fail(ERROR_ENVVAR_NOT_FOUND, 0u);
    return w::deliver_text(*value, lpBuffer, nSize);
}

DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
    if (auto e = w::fault::check("ExpandEnvironmentStringsW")) return fail(*e, 0u);
    if (!lpSrc) return fail(ERROR_INVALID_PARAMETER, 0u);
    const std::u16string_view src = w::wide_view(lpSrc);
    std::u16string out;
    std::size_t i = 0;
    while (i < src.size()) {
        const std::size_t open = src.find(u'%', i);
        // If either percent sign is missing, `close` is npos and the rest of the text is copied as
        // it stands.
        const std::size_t close = open == std::u16string_view::npos ? open : src.find(u'%', open + 1);
        if (close == std::u16string_view::npos) {
            out += src.substr(i);
            break;
        }
        out += src.substr(i, open - i);
        // For "%%" the name is empty and finds no value, so the first sign is kept and the second
        // may open a name.
        const auto value = w::environment_variable(src.substr(open + 1, close - open - 1));
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // If x is not defined, "%x%TEMP%" first yields "%x" and resumes at index 2, where the
            // second sign opens "%TEMP%", which is then expanded.
            out += src.substr(open, close - open);  // unknown: kept, its closing % may open the next
            i = close;
        }
    }
    // Unlike deliver_text, the count returned includes the NUL in both cases, so success shows as
    // a result no greater than nSize.
    if (out.size() + 1 > nSize || !lpDst) return static_cast<DWORD>(out.size() + 1);
    std::copy(out.begin(), out.end(), lpDst);
    lpDst[out.size()] = 0;
    return static_cast<DWORD>(out.size() + 1);
}
