// The machine's process table, process handles and process creation (win32/process.h).
//
// Each process has one entry file, <root>/processes/<pid>, written whole (beside it, then
// renamed) by the process itself or, at once, by the process that created it; an exit code that
// TerminateProcess or wWinMain's return gave is kept in <pid>.exit with the start time it
// belongs to. Ends of processes are seen through process file descriptors (pidfd), watched by one
// thread of the watching process.
#include "win32/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "machine_record.h"
#include "process_internal.h"
#include "session_state.h"
#include "win32/debug.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/file.h"
#include "win32/machine_root.h"
#include "win32/registry.h"
#include "win32/thread.h"
#include "win32/unicode.h"

// Keeps a file-based table of running processes and builds process creation, handles, snapshots
// and command-line handling on it. A process is identified by its pid together with its start
// time, since the system reuses pids; entries, exit records and handles are compared on both.
// start_process passes the child its table data in environment variables and also writes the entry
// itself, so it does not matter which of the two gets there first. Handles are ProcessObjects,
// which the Watcher thread signals when their process ends, taking the code from the exit record
// first. That record must therefore be written before the process ends.
extern char** environ;

namespace fs = std::filesystem;

namespace win32 {
namespace {

// The first line of an entry must equal this exactly, or parse refuses the file.
constexpr std::string_view kMagic = "soundry-process 1";
constexpr std::size_t kMaxEntry = 64 * 1024;
constexpr std::size_t kMaxText = 4096;
constexpr DWORD kMaxSession = 65535;

// The variables through which a creator hands a child what the table records.
constexpr const char* kEnvSession = "SOUNDRY_SESSION";
// A variable added to this group must also be added to the list in start_process that strips
// inherited copies; otherwise a grandchild could receive two values for it.
constexpr const char* kEnvImageName = "SOUNDRY_IMAGE_NAME";
constexpr const char* kEnvImagePath = "SOUNDRY_IMAGE_PATH";
constexpr const char* kEnvCommandLine = "SOUNDRY_COMMAND_LINE";
constexpr const char* kEnvShow = "SOUNDRY_SHOW";
// The creation's flags and handle inheritance, so that a child that enters itself into the table
// before its creator has (it looks itself up at once) enters what its creator will.
constexpr const char* kEnvCreationFlags = "SOUNDRY_CREATION_FLAGS";
constexpr const char* kEnvInheritHandles = "SOUNDRY_INHERIT_HANDLES";

fs::path table_dir() { return machine_dir("processes"); }
fs::path entry_path(DWORD pid) { return table_dir() / std::to_string(pid); }
fs::path exit_path(DWORD pid) { return table_dir() / (std::to_string(pid) + ".exit"); }

bool is_command_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// Takes decimal digits only, without sign or blanks. Ten digits at most keep the sum far from
// overflowing 64 bits, so the range check can wait until the end: 4294967296 has ten digits and is
// then refused for a max of 0xFFFFFFFF.
std::optional<DWORD> parse_number(std::string_view text, DWORD max) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return std::nullopt;
    return static_cast<DWORD>(v);
}

// One key and value per line. The texts are written in hex so that a blank or line break in a user
// name or path cannot split a line or start a false one.
std::string serialise(const ProcessEntry& e) {
    std::ostringstream out;
    out << kMagic << "\n"
        << "pid " << e.pid << "\n"
        << "start " << e.start << "\n"
        << "parent " << e.parent << "\n"
        << "session " << e.session << "\n"
        << "show " << e.show << "\n"
        << "user " << detail::hex_text(utf8_to_utf16(e.user)) << "\n"
        << "image " << detail::hex_text(e.image) << "\n"
        << "path " << detail::hex_text(e.path) << "\n"
        << "flags " << e.creation_flags << "\n"
        << "inherit " << (e.inherit_handles ? 1 : 0) << "\n"
        << "end\n";  // a cut entry lacks it
    return out.str();
}

// Nullopt for an entry that is not whole and well formed.
std::optional<ProcessEntry> parse(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic) return std::nullopt;
    ProcessEntry e;
    // One bit for each required key: pid 1, start 2, parent 4, session 8, show 16, user 32, image
    // 64, path 128, together 255. An entry without its path reaches only 127 and is refused. A new
    // required key needs a new bit and a new total.
    unsigned seen = 0;
    bool ended = false;
    while (std::getline(in, line)) {
        // Nothing may follow the end line, so leftovers of a longer text make the entry invalid.
        if (ended) return std::nullopt;
        if (line == "end") {
            ended = true;
            continue;
        }
        std::istringstream f(line);
        std::string key, value;
        if (!(f >> key >> value)) return std::nullopt;
        if (key == "pid") {
            auto v = parse_number(value, 0x7FFFFFFF);
            if (!v) return std::nullopt;
            e.pid = *v, seen |= 1;
        } else if (key == "start") {
            // stoull throws when the text is no number or is out of range, and it stops quietly at
            // the first foreign character; the comparison with used refuses a value such as 12x.
            try {
                std::size_t used = 0;
                e.start = std::stoull(value, &used);
                if (used != value.size()) return std::nullopt;
            } catch (...) {
                return std::nullopt;
            }
            seen |= 2;
        } else if (key == "parent") {
            auto v = parse_number(value, 0x7FFFFFFF);
            if (!v) return std::nullopt;
            e.parent = *v, seen |= 4;
        } else if (key == "session") {
            auto v = parse_number(value, kMaxSession);
            if (!v) return std::nullopt;
            e.session = *v, seen |= 8;
        } else if (key == "show") {
            auto v = parse_number(value, 11);
            if (!v) return std::nullopt;
            e.show = static_cast<int>(*v), seen |= 16;
        } else if (key == "flags") {  // (entries of older builds have no flags)
            auto v = parse_number(value, 0xFFFFFFFFu);
            if (!v) return std::nullopt;
            e.creation_flags = *v;
        } else if (key == "inherit") {
            auto v = parse_number(value, 1);
            if (!v) return std::nullopt;
            e.inherit_handles = *v != 0;
        } else if (key == "user" || key == "image" || key == "path") {
            auto t = detail::unhex_text(value, kMaxText);
            if (!t) return std::nullopt;
            if (key == "user") e.user = utf16_to_utf8(*t), seen |= 32;
            else if (key == "image") e.image = std::move(*t), seen |= 64;
            else e.path = std::move(*t), seen |= 128;
        } else {
            return std::nullopt;
        }
    }
    if (!ended || seen != 255 || e.image.empty() || e.start == 0) return std::nullopt;
    return e;
}

std::optional<ProcessEntry> read_entry(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the limit is asked for, so that too long a file shows itself: 65537 bytes
    // read means refused, while a file of exactly 65536 still goes to parse. For shorter files
    // gcount gives the true length.
    std::string text(kMaxEntry + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxEntry) return std::nullopt;
    return parse(text);
}

// Readers take no lock. They depend on the rename, which replaces the target in one step on the
// same file system, so they see either the old text or the new one.
void write_file_whole(const fs::path& target, const std::string& text) {
    const fs::path tmp = temporary_sibling(target);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) {
            OutputDebugStringA("processes: a table entry could not be written\n");
            std::error_code ec;
            fs::remove(tmp, ec);
            return;
        }
    }
    // The stream has been closed by the end of the block above, so its buffered text is in the
    // file before the file gets its final name.
    std::error_code ec;
    fs::rename(tmp, target, ec);
}

// Exit records are kept for a minute after their process has ended, long enough for everyone
// who waits on it to read its code.
void forget_old_exit(const fs::path& file, const std::string& name) {
    constexpr std::string_view suffix = ".exit";
    // The length check comes first so that the subtraction cannot wrap around, and it also drops a
    // file named just .exit. For 1234.exit the part left to parse is 1234.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return;
    const auto pid = parse_number(std::string_view(name).substr(0, name.size() - suffix.size()), 0x7FFFFFFF);
    if (!pid) return;
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (ec || fs::file_time_type::clock::now() - written < std::chrono::minutes(1)) return;
    std::ifstream in(file);
    std::uint64_t start = 0;
    // TerminateProcess writes the record before it kills, and a process may record its code some
    // time before it ends. While the process with that start time lives, its record stays, however
    // old.
    if (in >> start && detail::process_alive(*pid, start)) return;
    fs::remove(file, ec);
}

void write_entry(const ProcessEntry& e) { write_file_whole(entry_path(e.pid), serialise(e)); }

// The exit code recorded for the process that started at `start`.
std::optional<DWORD> recorded_exit(DWORD pid, std::uint64_t start) {
    std::ifstream in(exit_path(pid));
    std::uint64_t s = 0;
    unsigned long long code = 0;
    // A record with another start time was left by an earlier process with the same pid and says
    // nothing about this one.
    if (!(in >> s >> code) || s != start || code > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<DWORD>(code);
}

void write_exit(DWORD pid, std::uint64_t start, DWORD code) {
    write_file_whole(exit_path(pid), std::to_string(start) + " " + std::to_string(code) + "\n");
}

// A live entry: the process runs and is the one the entry was written for.
std::optional<ProcessEntry> live_entry(DWORD pid) {
    // Three checks: the file is well formed, it names the pid it is filed under, and the process
    // running under that pid has the recorded start time. The last one rejects an entry whose pid
    // has since been reused.
    auto e = read_entry(entry_path(pid));
    if (!e || e->pid != pid || !detail::process_alive(pid, e->start)) return std::nullopt;
    return e;
}

std::u16string file_name_of(std::u16string_view path) {
    const auto slash = path.find_last_of(u"\\/");
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

bool ends_with_exe(std::u16string_view name) {
    return name.size() >= 4 && equals_ignore_case(name.substr(name.size() - 4), u".exe");
}

// The host path /usr/bin/tool gives tool.exe, and so does C:\Apps\tool.exe. Another extension is
// kept and added to: run.bin becomes run.bin.exe.
std::u16string image_name_for(std::u16string_view path) {
    std::u16string name = file_name_of(path);
    if (!ends_with_exe(name)) name += u".exe";
    return name;
}

// Keeps an unset variable (nullopt) apart from one set to an empty text.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// This process's host arguments (from /proc/self/cmdline).
std::vector<std::string> own_arguments() {
    // Linux ends each argument with a zero byte, so reading up to zero bytes keeps arguments that
    // contain blanks, and empty ones, as they were.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

fs::path own_executable() {
    std::error_code ec;
    // An unreadable link gives an empty path rather than an exception.
    return fs::read_symlink("/proc/self/exe", ec);
}

// What the creator handed down, when it was handed to this very process: the command line it
// carries splits into this process's arguments. Variables inherited from further up (a process
// started by other means) are ignored.
struct HandedDown {
    std::optional<std::u16string> command_line;
    // Turns false only when a command line was handed down that does not match. Without that
    // variable it stays true, so the other variables can be set by hand.
    bool valid = true;
};

// Worked out once and kept for the life of the process. start_process builds the child's arguments
// with split_command_line and the same conversion to UTF-8, so splitting the variable again must
// give identical arguments. If that split changes, both sides have to change together. If our
// child runs a shell that starts another program, the inherited line no longer matches that
// program's arguments and is ignored.
const HandedDown& handed_down() {
    static const HandedDown* h = [] {
        auto* out = new HandedDown;
        if (auto line = env(kEnvCommandLine)) {
            const std::u16string wide = utf8_to_utf16(*line);
            std::vector<std::string> expected;
            for (const auto& a : split_command_line(wide)) expected.push_back(utf16_to_utf8(a));
            if (expected == own_arguments()) out->command_line = wide;
            else out->valid = false;
        }
        return out;
    }();
    return *h;
}

std::optional<std::string> handed(const char* name) { return handed_down().valid ? env(name) : std::nullopt; }

std::optional<DWORD> session_of_parent() {
    if (auto parent = live_entry(static_cast<DWORD>(::getppid()))) return parent->session;
    return std::nullopt;
}

// Handed-down values come first, then what the system itself can tell. It has to arrive at the
// same values that start_process writes for a child, because whichever entry is written first may
// be the one that stays.
ProcessEntry own_entry() {
    ProcessEntry e;
    e.pid = static_cast<DWORD>(::getpid());
    e.start = detail::own_process_start_time();
    e.parent = static_cast<DWORD>(::getppid());
    e.user = std::string(machine_user());
    const auto path = handed(kEnvImagePath);
    e.path = path && !path->empty() ? utf8_to_utf16(*path) : to_windows_path(own_executable());
    const auto name = handed(kEnvImageName);
    // A handed name that is_single_name refuses is replaced by one derived from the path.
    e.image = name && is_single_name(utf8_to_utf16(*name)) ? utf8_to_utf16(*name) : image_name_for(e.path);
    std::optional<DWORD> session;
    if (auto s = handed(kEnvSession)) {
        session = parse_number(*s, kMaxSession);
        if (!session) OutputDebugStringA("processes: SOUNDRY_SESSION is not a session number; it is ignored\n");
    }
    // The session is settled in steps: the handed value, then the parent's table entry, then the
    // active console session. A handed value that cannot be read falls through to the next step.
    if (!session) session = session_of_parent();
    e.session = session ? *session : detail::active_console_session();
    // An unreadable or out-of-range value falls back to a default here: SW_SHOWDEFAULT for show, 0
    // for the flags and false for inheritance.
    if (auto show = handed(kEnvShow)) e.show = static_cast<int>(parse_number(*show, 11).value_or(SW_SHOWDEFAULT));
    if (auto flags = handed(kEnvCreationFlags)) e.creation_flags = parse_number(*flags, 0xFFFFFFFFu).value_or(0);
    if (auto inherit = handed(kEnvInheritHandles)) e.inherit_handles = parse_number(*inherit, 1).value_or(0) != 0;
    return e;
}

// ---- Process handles -----------------------------------------------------------------------------

class ProcessObject final : public WaitableObject {
public:
    ProcessObject(DWORD pid, std::uint64_t start, DWORD access) : pid(pid), start(start), access(access) {}
    const DWORD pid;
    const std::uint64_t start;
    // The rights asked for when the handle was opened. They are only stored here; a call that
    // needs one, such as TerminateProcess, checks it.
    const DWORD access;

    bool signalled_locked() const override { return ended_; }

    void finish(DWORD code) {
        change_signal_state([&] {
            // The first code stays: a second finish changes nothing, so a waiter that has read the
            // code will not see it change.
            if (ended_) return;
            ended_ = true;
            code_ = code;
        });
    }
    // Nullopt while the process runs.
    std::optional<DWORD> exit_code() const {
        // ended_ and code_ are written through change_signal_state and read under the wait lock,
        // so a caller never sees the process ended without its code.
        std::lock_guard lock(wait_lock());
        return ended_ ? std::optional(code_) : std::nullopt;
    }

private:
    bool ended_ = false;
    DWORD code_ = 0;
};

// The thread that sees processes end: one poll over a process descriptor for each watched
// process and an event descriptor that announces new ones.
class Watcher {
public:
    static Watcher& get() {
        // Never destroyed, because the detached thread goes on using it until the process ends.
        static auto* w = new Watcher;
        return *w;
    }

    // Watches the process of `object` (created by this process when `child`: it is reaped even
    // when no handle is left). False when the process has ended already.
    void watch(const std::shared_ptr<ProcessObject>& object, bool child) {
        std::lock_guard lock(lock_);
        start_locked();
        // Handles to the same process share one watch and one descriptor. Pid and start time must
        // both match, since a reused pid may be watched beside the ended process that had it
        // before.
        for (auto& w : watches_)
            if (w.pid == object->pid && w.start == object->start) {
                w.objects.push_back(object);
                return;
            }
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(object->pid), 0));
        // The order matters: the descriptor is opened first and the start time checked second. An
        // open descriptor stays tied to one process, so a match proves that it is the right one;
        // checked the other way round, the pid could change hands in between.
        if (fd < 0 || !detail::process_alive(object->pid, object->start)) {
            if (fd >= 0) ::close(fd);
            if (child) reap(object->pid, object->start);
            object->finish(exit_code_of(object->pid, object->start, std::nullopt));
            return;
        }
        watches_.push_back({object->pid, object->start, fd, child, {object}});
        // Interrupts the poll in progress. The thread works from a list made before this watch was
        // added and would otherwise not look at the new descriptor until something else woke it.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

private:
    struct Watch {
        DWORD pid;
        std::uint64_t start;
        int fd;
        bool child;
        // Weak references: watching does not keep a handle's object alive, and a watch whose
        // objects are all gone still serves to reap a child.
        std::vector<std::weak_ptr<ProcessObject>> objects;
    };

    static DWORD exit_code_of(DWORD pid, std::uint64_t start, std::optional<int> status) {
        // The record has precedence because a wait status holds only the low 8 bits of a code. A
        // process ended with 300 exits with 300 & 0xFF = 44, while its record still says 300.
        if (auto recorded = recorded_exit(pid, start)) return *recorded;
        if (status && WIFEXITED(*status)) return static_cast<DWORD>(WEXITSTATUS(*status));
        return status ? 1u : 0u;  // ended by a signal; or not ours to ask
    }

    static std::optional<int> reap(DWORD pid, std::uint64_t) {
        int status = 0;
        pid_t r;
        // Waits for this one pid, so children that other parts of the program started are left to
        // them. An interrupted wait is repeated; a process that is not our child gives nullopt.
        while ((r = ::waitpid(static_cast<pid_t>(pid), &status, 0)) < 0 && errno == EINTR) {
        }
        if (r != static_cast<pid_t>(pid)) return std::nullopt;
        return status;
    }

    void start_locked() {
        // Threads do not survive a fork. A child inherits this object but not its thread, and the
        // stored pid then differs from its own, which starts a new event descriptor and a new
        // thread.
        if (owner_ == ::getpid()) return;
        // First use, or a forked child of a process that watched: start afresh.
        watches_.clear();
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        owner_ = ::getpid();
        std::thread([this] { run(); }).detach();
    }

    void run() {
        for (;;) {
            std::vector<pollfd> fds;
            {
                // The list is built under the lock, but the poll runs without it, so watch can add
                // processes meanwhile. Entry 0 is the wake descriptor; the watched processes begin
                // at 1.
                std::lock_guard lock(lock_);
                fds.push_back({wake_, POLLIN, 0});
                for (const auto& w : watches_) fds.push_back({w.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents) {
                std::uint64_t n;
                // Reading resets the event counter. Left unread, the descriptor would stay ready
                // and the loop would spin.
                [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
            }
            std::vector<Watch> ended;
            {
                std::lock_guard lock(lock_);
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (!fds[i].revents) continue;
                    // Looked up by descriptor, not by position, because watches_ may have grown
                    // during the poll and shrinks in this very loop. A watch added since the list
                    // was made gets its turn in the next round.
                    auto it = std::find_if(watches_.begin(), watches_.end(),
                                           [&](const Watch& w) { return w.fd == fds[i].fd; });
                    if (it == watches_.end()) continue;
                    ended.push_back(std::move(*it));
                    watches_.erase(it);
                }
            }
            // Done outside the lock: reaping, reading files and waking waiters would otherwise
            // hold up threads that open or create processes.
            for (auto& w : ended) {
                const auto status = w.child ? reap(w.pid, w.start) : std::nullopt;
                const DWORD code = exit_code_of(w.pid, w.start, status);
                ::close(w.fd);
                for (auto& weak : w.objects)
                    if (auto o = weak.lock()) o->finish(code);
                std::error_code ec;
                // The pid may already belong to a new process with an entry of its own, so the
                // file is removed only if it still carries the start time of the one that ended.
                if (auto e = read_entry(entry_path(w.pid)); e && e->start == w.start) fs::remove(entry_path(w.pid), ec);
            }
        }
    }

    std::mutex lock_;
    std::vector<Watch> watches_;
    int wake_ = -1;
    pid_t owner_ = 0;
};

HANDLE process_handle(DWORD pid, std::uint64_t start, DWORD access, bool child) {
    auto object = std::make_shared<ProcessObject>(pid, start, access);
    // Watching comes before the handle exists, so the handle of a process that has already ended
    // is signalled from the start.
    Watcher::get().watch(object, child);
    return insert_handle(object);
}

// This value stands for the calling process and has no entry in the handle table, so the functions
// below compare against it before they look a handle up.
#define CURRENT_PROCESS_HANDLE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// ---- Finding the program -------------------------------------------------------------------------

std::u16string path_join(std::u16string folder, std::u16string_view name) {
    if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
    return folder + std::u16string(name);
}

std::u16string folder_of(std::u16string_view path) {
    const auto slash = path.find_last_of(u"\\/");
    return slash == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, slash));
}

// The machine's Path, its folders in order.
std::vector<std::u16string> machine_path() {
    WCHAR buffer[4096];
    // The size is in bytes, not characters. A value that is missing or does not fit gives an empty
    // list, and the search then goes on with the other folders only.
    DWORD size = sizeof buffer;
    std::vector<std::u16string> out;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                     u"Path", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return out;
    std::u16string_view text(buffer);
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t j = text.find(u';', i);
        if (j == std::u16string_view::npos) j = text.size();
        // Empty parts are dropped, so a;;b gives a and b.
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The Windows path goes into the process table, and the host path is the file that is really
// started.
struct Program {
    std::u16string windows_path;
    fs::path host_path;
};

// A drive prefix counts as well: C:tool is taken as a path and not searched for.
bool names_a_folder(std::u16string_view name) {
    return name.find_first_of(u"\\/") != std::u16string_view::npos || (name.size() >= 2 && name[1] == u':');
}

bool has_extension(std::u16string_view name) {
    // Only the last part of the path is looked at, so the dot in C:\v1.2\tool does not count and
    // .exe is still tried.
    const std::u16string file = file_name_of(name);
    return file.find(u'.') != std::u16string::npos;
}

// Which file a name names: the name with ".exe" added when it has no extension, then the name
// as given (host programs have none). ERROR_FILE_NOT_FOUND when no such file exists.
std::optional<Program> try_file(std::u16string_view windows_path, DWORD& error) {
    std::vector<std::u16string> candidates;
    if (!has_extension(windows_path)) candidates.push_back(std::u16string(windows_path) + u".exe");
    candidates.emplace_back(windows_path);
    for (const auto& c : candidates) {
        auto host = to_host_path(c);
        if (!host) continue;
        std::error_code ec;
        const auto st = fs::status(*host, ec);
        if (ec || !fs::exists(st)) continue;
        // Something that exists but is a directory or not executable ends the attempt with
        // ERROR_BAD_EXE_FORMAT; the next candidate is not tried. This is the only place that sets
        // error, so the caller must have put ERROR_FILE_NOT_FOUND there before.
        if (!fs::is_regular_file(st) || ::access(host->c_str(), X_OK) != 0) {
            error = ERROR_BAD_EXE_FORMAT;
            return std::nullopt;
        }
        return Program{c, *host};
    }
    return std::nullopt;
}

std::optional<Program> find_program(std::u16string_view name, DWORD& error) {
    error = ERROR_FILE_NOT_FOUND;
    if (name.empty()) return std::nullopt;
    if (names_a_folder(name)) return try_file(name, error);
    // The order decides which of several programs with the same name runs: the folder of the
    // calling program, the current folder, the two Windows folders, then the machine's Path.
    std::vector<std::u16string> folders;
    if (auto self = find_process(GetCurrentProcessId())) folders.push_back(folder_of(self->path));
    folders.push_back(to_windows_path(fs::current_path()));
    folders.push_back(u"C:\\Windows\\System32");
    folders.push_back(u"C:\\Windows");
    for (auto& f : machine_path()) folders.push_back(std::move(f));
    for (const auto& folder : folders) {
        if (folder.empty()) continue;
        DWORD e = ERROR_FILE_NOT_FOUND;
        if (auto p = try_file(path_join(folder, name), e)) return p;
        // Only a missing file moves the search on. A match that cannot be run stops it, so a later
        // folder does not silently supply another program of that name.
        if (e != ERROR_FILE_NOT_FOUND) {
            error = e;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The program of a command line without an application name: the quoted first token, or the
// unquoted text up to each white space in turn (shortest first) until one names a program.
std::optional<Program> program_of_line(std::u16string_view line, DWORD& error) {
    error = ERROR_FILE_NOT_FOUND;
    if (line.empty()) return std::nullopt;
    if (line[0] == u'"') {
        const auto close = line.find(u'"', 1);
        // Without a closing quote the rest of the line is the name.
        return find_program(line.substr(1, close == std::u16string_view::npos ? line.size() - 1 : close - 1), error);
    }
    std::size_t end = 0;
    for (;;) {
        end = line.find_first_of(u" \t", end);
        // The token always begins at the start of the line and grows by one word each round. C:\My
        // App\tool x is tried as C:\My, then as C:\My App\tool, where the search ends if that
        // program exists.
        const std::u16string_view token = line.substr(0, end);
        DWORD e = ERROR_FILE_NOT_FOUND;
        if (auto p = find_program(token, e)) return p;
        if (e != ERROR_FILE_NOT_FOUND) {
            error = e;
            return std::nullopt;
        }
        if (end == std::u16string_view::npos) return std::nullopt;
        while (end < line.size() && is_command_blank(line[end])) ++end;
        // Only blanks were left, and the text before them has just been tried.
        if (end == line.size()) return std::nullopt;
    }
}

// The block is a run of zero-terminated entries closed by an empty one: A=1, B=2 and then a lone
// zero give two entries. Wide entries are converted to UTF-8; narrow ones are copied byte for
// byte.
std::vector<std::string> environment_block(LPVOID block, bool unicode) {
    std::vector<std::string> out;
    if (unicode) {
        for (auto* p = static_cast<const char16_t*>(block); *p;) {
            std::u16string_view entry(p);
            out.push_back(utf16_to_utf8(entry));
            p += entry.size() + 1;
        }
    } else {
        for (auto* p = static_cast<const char*>(block); *p;) {
            std::string_view entry(p);
            out.emplace_back(entry);
            p += entry.size() + 1;
        }
    }
    return out;
}

}  // namespace

// ---- The table -----------------------------------------------------------------------------------

namespace detail {

void enter_process_table() {
    const ProcessEntry self = own_entry();
    // An entry with this start time is already there, normally from the creator, and is left as it
    // is.
    if (auto existing = read_entry(entry_path(self.pid)); existing && existing->start == self.start) return;
    std::error_code ec;
    // An exit record for this same start time is kept, since someone may already have set the code
    // with which this process is to end. Any other belongs to an earlier process with the pid and
    // goes.
    if (auto old = recorded_exit(self.pid, self.start); !old) fs::remove(exit_path(self.pid), ec);
    write_entry(self);
}

}  // namespace detail

// Listing also tidies the folder: entries of ended processes and old exit records are removed on
// the way. A folder that cannot be opened gives an empty list.
std::vector<ProcessEntry> process_table() {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(table_dir(), ec)) {
        const std::string name = item.path().filename().string();
        const auto pid = parse_number(name, 0x7FFFFFFF);
        if (!pid) {
            forget_old_exit(item.path(), name);
            continue;
        }
        auto e = read_entry(item.path());
        if (!e || e->pid != *pid) continue;  // damaged: skipped, never trusted
        if (!detail::process_alive(e->pid, e->start)) {
            fs::remove(item.path(), ec);  // the process has ended: its entry goes
            continue;
        }
        out.push_back(std::move(*e));
    }
    // A directory yields its files in no fixed order; sorting by pid makes listings and snapshots
    // repeatable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

std::optional<ProcessEntry> find_process(DWORD pid) {
    if (pid == static_cast<DWORD>(::getpid())) machine_root();  // enters this process when it is not yet
    return live_entry(pid);
}

// Must run before the process ends, because watchers look for the record as soon as they see the
// end.
void record_exit_code(DWORD code) { write_exit(GetCurrentProcessId(), detail::own_process_start_time(), code); }

HANDLE start_process(const fs::path& program, const StartOptions& options, DWORD* pid_out) {
    const fs::path root = machine_root();
    const auto self = find_process(GetCurrentProcessId());
    // A session asked for in the options comes first, then the session of this process, then the
    // active console session.
    const DWORD session = options.session ? *options.session
                                          : (self ? self->session : detail::active_console_session());
    const std::u16string image_path = options.image_path.empty() ? to_windows_path(program) : options.image_path;
    const std::u16string image = options.image_name.empty() ? image_name_for(image_path) : options.image_name;
    const std::u16string line =
        options.command_line.empty() ? join_command_line({image_path}) : options.command_line;

    std::vector<std::string> args;
    // The arguments always come from splitting the line that is also handed down, because the
    // child compares the two to decide whether the variables are meant for it.
    for (const auto& a : split_command_line(line)) args.push_back(utf16_to_utf8(a));
    if (args.empty()) args.push_back(program.string());

    std::vector<std::string> envs;
    const auto ours = [](std::string_view entry) {
        for (const char* name : {"SOUNDRY_ROOT", kEnvSession, kEnvImageName, kEnvImagePath, kEnvCommandLine, kEnvShow,
                                 kEnvCreationFlags, kEnvInheritHandles}) {
            const std::size_t n = std::strlen(name);
            // The name must be followed directly by an equals sign, so a variable whose name is
            // merely longer than one of ours is passed on.
            if (entry.size() > n && entry.substr(0, n) == name && entry[n] == '=') return true;
        }
        return false;
    };
    // A given environment replaces the inherited one entirely. In both cases our own variables are
    // removed and then added afresh, so the child finds each of them once.
    if (options.environment) {
        for (const auto& e : *options.environment)
            if (!ours(e)) envs.push_back(e);
    } else {
        for (char** e = environ; e && *e; ++e)
            if (!ours(*e)) envs.emplace_back(*e);
    }
    envs.push_back("SOUNDRY_ROOT=" + root.string());
    envs.push_back(std::string(kEnvSession) + "=" + std::to_string(session));
    envs.push_back(std::string(kEnvImageName) + "=" + utf16_to_utf8(image));
    envs.push_back(std::string(kEnvImagePath) + "=" + utf16_to_utf8(image_path));
    envs.push_back(std::string(kEnvCommandLine) + "=" + utf16_to_utf8(line));
    envs.push_back(std::string(kEnvShow) + "=" + std::to_string(options.show));
    envs.push_back(std::string(kEnvCreationFlags) + "=" + std::to_string(options.creation_flags));
    envs.push_back(std::string(kEnvInheritHandles) + "=" + (options.inherit_handles ? "1" : "0"));

    std::vector<char*> argv, envp;
    // The arrays point into the strings of args and envs, so neither vector may change from here
    // until the spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.folder) posix_spawn_file_actions_addchdir_np(&actions, options.folder->c_str());
    if (options.creation_flags & CREATE_NO_WINDOW) {
        // A console program started without a console has no standard handles to write to.
        for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    }
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the code below uses its result and not
    // errno.
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        SetLastError(error == ENOEXEC ? ERROR_BAD_EXE_FORMAT : win32_error_from_errno(error));
        return nullptr;
    }
    ProcessEntry e;
    e.pid = static_cast<DWORD>(pid);
    // A start time of 0 stands for one that could not be read; no entry is written then.
    e.start = detail::process_start(e.pid).value_or(0);
    e.parent = GetCurrentProcessId();
    e.session = session;
    e.show = options.show;
    e.creation_flags = options.creation_flags;
    e.inherit_handles = options.inherit_handles;
    e.image = image;
    e.path = image_path;
    e.user = std::string(machine_user());
    if (e.start) write_entry(e);  // (a child that has ended already is not entered)
    if (pid_out) *pid_out = e.pid;
    // The true marks it as our child, so the watcher reaps it even if the caller closes the handle
    // at once.
    return process_handle(e.pid, e.start, PROCESS_ALL_ACCESS, true);
}

// ---- Command lines -------------------------------------------------------------------------------

std::vector<std::u16string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> args;
    // An empty line gives no arguments at all, while any other gives at least the program name.
    // That name may be empty: a line that starts with a blank yields an empty name first.
    if (line.empty()) return args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    // The program name: quoted up to the next quote, or up to white space; no escapes.
    std::u16string program;
    if (line[0] == u'"') {
        for (i = 1; i < n && line[i] != u'"'; ++i) program += line[i];
        if (i < n) ++i;
    } else {
        for (; i < n && !is_command_blank(line[i]); ++i) program += line[i];
    }
    args.push_back(std::move(program));
    for (;;) {
        while (i < n && is_command_blank(line[i])) ++i;
        if (i >= n) break;
        std::u16string arg;
        bool quoted = false;
        while (i < n) {
            const char16_t c = line[i];
            if (is_command_blank(c) && !quoted) break;
            if (c == u'\\') {
                std::size_t k = 0;
                while (i + k < n && line[i + k] == u'\\') ++k;
                // Backslashes are special only in front of a quote. Two and a quote give one
                // backslash and a delimiter; three and a quote give one backslash and a literal
                // quote. In C:\dir\x no quote follows, so they stay as written.
                if (i + k < n && line[i + k] == u'"') {
                    arg.append(k / 2, u'\\');
                    if (k % 2) {
                        arg += u'"';
                        i += k + 1;
                    } else {
                        i += k;  // the quote is a delimiter, handled next
                    }
                } else {
                    arg.append(k, u'\\');
                    i += k;
                }
            } else if (c == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg += u'"';  // a doubled quote inside quotes is one literal quote
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += c;
                ++i;
            }
        }
        // Reached with an empty arg too: a bare pair of quotes is an empty argument, not nothing.
        args.push_back(std::move(arg));
    }
    return args;
}

// The reverse of split_command_line, whose rules decide what must be escaped here; a change to one
// needs the matching change in the other.
std::u16string join_command_line(const std::vector<std::u16string>& args) {
    std::u16string out;
    for (std::size_t a = 0; a < args.size(); ++a) {
        const std::u16string& arg = args[a];
        if (a) out += u' ';
        // An empty argument has to be quoted, or it would vanish among the blanks. Backslashes
        // alone need no quoting, since no quote follows them in a plain argument.
        const bool plain = !arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos;
        if (plain) {
            out += arg;
            continue;
        }
        if (a == 0) {  // the program name has no escapes
            out += u'"' + arg + u'"';
            continue;
        }
        out += u'"';
        std::size_t backslashes = 0;
        for (char16_t c : arg) {
            if (c == u'\\') {
                // Held back until the next character shows whether they need doubling.
                ++backslashes;
                continue;
            }
            if (c == u'"') {
                // Each held backslash is doubled and one more escapes the quote: one backslash
                // before a quote becomes three, which the split reads back as one backslash and a
                // literal quote.
                out.append(2 * backslashes + 1, u'\\');
            } else {
                out.append(backslashes, u'\\');
            }
            backslashes = 0;
            out += c;
        }
        out.append(2 * backslashes, u'\\');
        out += u'"';
    }
    return out;
}

// Skips the program name by the same rule as split_command_line and returns the rest unsplit:
// "C:\a b.exe" x y gives x y. The result is a view into the given line and is valid only as long
// as that line is.
std::u16string_view command_line_tail(std::u16string_view line) {
    std::size_t i = 0;
    if (!line.empty() && line[0] == u'"') {
        const auto close = line.find(u'"', 1);
        i = close == std::u16string_view::npos ? line.size() : close + 1;
    } else {
        while (i < line.size() && !is_command_blank(line[i])) ++i;
    }
    while (i < line.size() && is_command_blank(line[i])) ++i;
    return line.substr(i);
}

}  // namespace win32

using namespace win32;

DWORD WINAPI GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

HANDLE WINAPI GetCurrentProcess() { return CURRENT_PROCESS_HANDLE; }

HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
    if (auto e = fault::check("OpenProcess")) {
        SetLastError(*e);
        return nullptr;
    }
    // Only a process with a live table entry can be opened; any other pid gives
    // ERROR_INVALID_PARAMETER. The rights asked for are stored in the handle without being checked
    // here.
    const auto entry = find_process(dwProcessId);
    if (!entry) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return process_handle(entry->pid, entry->start, dwDesiredAccess, false);
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    if (auto e = fault::check("TerminateProcess")) {
        SetLastError(*e);
        return FALSE;
    }
    if (hProcess == CURRENT_PROCESS_HANDLE) {
        // The full code goes into the record first, since the exit status keeps only its low 8
        // bits.
        record_exit_code(uExitCode);
        ::_exit(static_cast<int>(uExitCode & 0xFF));
    }
    auto p = lookup_handle_as<ProcessObject>(hProcess);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto entry = find_process(p->pid);
    // The table is read again because the process may have ended since the handle was opened.
    // Comparing start times keeps the signal from hitting a new process that has taken over the
    // pid; a process that has ended gives ERROR_ACCESS_DENIED.
    if (!(p->access & PROCESS_TERMINATE) || !entry || entry->start != p->start || entry->user != machine_user()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Written before the kill, because watchers read the record as soon as the process is gone.
    // Without it they would report 1, the code for a process ended by a signal.
    write_exit(p->pid, p->start, uExitCode);
    if (p->pid == GetCurrentProcessId()) ::_exit(static_cast<int>(uExitCode & 0xFF));
    if (::kill(static_cast<pid_t>(p->pid), SIGKILL) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// A running process gives STILL_ACTIVE. A process that ended with that very number looks the same
// here, so only a wait on the handle tells for certain that it has ended.
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    if (!lpExitCode) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (hProcess == CURRENT_PROCESS_HANDLE) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto p = lookup_handle_as<ProcessObject>(hProcess);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = p->exit_code().value_or(STILL_ACTIVE);
    return TRUE;
}

DWORD WINAPI GetProcessId(HANDLE Process) {
    if (Process == CURRENT_PROCESS_HANDLE) return GetCurrentProcessId();
    auto p = lookup_handle_as<ProcessObject>(Process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Taken from the object, so it still works after the process has ended.
    return p->pid;
}

BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
    if (!pSessionId) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    const auto entry = find_process(dwProcessId);
    if (!entry) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pSessionId = entry->session;
    return TRUE;
}

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
    if (auto e = fault::check("CreateProcessW")) {
        SetLastError(*e);
        return FALSE;
    }
    if (!lpStartupInfo || !lpProcessInformation || (!lpApplicationName && !lpCommandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // posix_spawn starts the child running at once, so a request to hold it back is refused rather
    // than ignored.
    if (dwCreationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // Without a command line the application name becomes the line, quoted by join_command_line if
    // it contains blanks.
    const std::u16string line = lpCommandLine && *lpCommandLine ? std::u16string(lpCommandLine)
                                                                : join_command_line({lpApplicationName});
    DWORD error = ERROR_FILE_NOT_FOUND;
    // An application name is a path (relative to the current folder), never searched for.
    std::optional<Program> program;
    if (!lpApplicationName) program = program_of_line(line, error);
    else if (names_a_folder(lpApplicationName)) program = try_file(lpApplicationName, error);
    else program = try_file(path_join(to_windows_path(fs::current_path()), lpApplicationName), error);
    if (!program) {
        SetLastError(error);
        return FALSE;
    }
    StartOptions options;
    options.command_line = line;
    options.image_path = program->windows_path;
    // wShowWindow means something only when the flag is set; otherwise the default of StartOptions
    // stays.
    if (lpStartupInfo->dwFlags & STARTF_USESHOWWINDOW) options.show = lpStartupInfo->wShowWindow;
    options.creation_flags = dwCreationFlags;
    options.inherit_handles = bInheritHandles != FALSE;
    if (lpCurrentDirectory) {
        auto folder = to_host_path(lpCurrentDirectory);
        std::error_code ec;
        // Checked before the start, so that a bad folder gives its own error code and no process
        // is created.
        if (!folder || !fs::is_directory(*folder, ec)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        options.folder = *folder;
    }
    if (lpEnvironment) options.environment = environment_block(lpEnvironment, dwCreationFlags & CREATE_UNICODE_ENVIRONMENT);
    DWORD pid = 0;
    HANDLE process = start_process(program->host_path, options, &pid);
    if (!process) return FALSE;
    // The start time is needed for the second handle: with the same pid and start time it joins
    // the watch that already exists for the process.
    auto p = lookup_handle_as<ProcessObject>(process);
    lpProcessInformation->hProcess = process;
    // The main thread ends with the process: its handle is signalled at the same time.
    lpProcessInformation->hThread = process_handle(pid, p ? p->start : 0, PROCESS_ALL_ACCESS, false);
    lpProcessInformation->dwProcessId = pid;
    // On Linux the main thread's id equals the process id, so the same number serves for both.
    lpProcessInformation->dwThreadId = pid;
    return TRUE;
}

LPWSTR WINAPI GetCommandLineW() {
    // Built on the first call and kept, so the pointer stays the same and valid for the life of
    // the process. The handed-down line is returned exactly as the creator wrote it; without one,
    // a line is rebuilt from the arguments and its quoting may differ from what was typed.
    static std::u16string* line = [] {
        if (const auto& h = handed_down(); h.command_line) return new std::u16string(*h.command_line);
        std::vector<std::u16string> args;
        for (const auto& a : own_arguments()) args.push_back(utf8_to_utf16(a));
        return new std::u16string(join_command_line(args));
    }();
    return line->data();
}

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    // A size of 0 is raised to 1 because malloc may return null for 0, which would look like a
    // lack of memory.
    void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1) : std::malloc(uBytes ? uBytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
    if (!lpCmdLine || !pNumArgs) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> args = split_command_line(lpCmdLine);
    // An empty command line stands for the program itself, so its path becomes the only argument.
    if (args.empty()) {
        const auto self = find_process(GetCurrentProcessId());
        args.push_back(self ? self->path : to_windows_path(own_executable()));
    }
    // Everything goes into one block, so the caller releases it with a single LocalFree. The
    // pointers come first, which keeps them aligned, and the texts follow. For a and bc with
    // 8-byte pointers that is 3 * 8 = 24 bytes of pointers and 2 + 3 = 5 characters, 34 bytes in
    // all.
    std::size_t chars = 0;
    for (const auto& a : args) chars += a.size() + 1;
    const std::size_t pointers = (args.size() + 1) * sizeof(LPWSTR);
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, pointers + chars * sizeof(WCHAR)));
    if (!block) return nullptr;
    auto** argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + pointers);
    for (std::size_t i = 0; i < args.size(); ++i) {
        argv[i] = text;
        std::copy(args[i].begin(), args[i].end(), text);
        text += args[i].size();
        *text++ = 0;
    }
    argv[args.size()] = nullptr;
    *pNumArgs = static_cast<int>(args.size());
    return argv;
}

// ---- Toolhelp ------------------------------------------------------------------------------------

namespace {

// The entries are copied when the snapshot is made and do not change afterwards, so a walk is not
// disturbed by processes that start or end. The position belongs to the snapshot, so threads
// sharing a handle share it too.
class Snapshot final : public KernelObject {
public:
    explicit Snapshot(std::vector<ProcessEntry> entries) : entries(std::move(entries)) {}
    const std::vector<ProcessEntry> entries;
    std::mutex lock;
    std::size_t next = 0;
};

BOOL snapshot_entry(HANDLE hSnapshot, LPPROCESSENTRY32W lppe, bool first) {
    auto s = lookup_handle_as<Snapshot>(hSnapshot);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lppe) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (lppe->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::lock_guard lock(s->lock);
    if (first) s->next = 0;
    // The position stays at the end, so further calls keep giving ERROR_NO_MORE_FILES until
    // Process32FirstW rewinds it.
    if (s->next >= s->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const ProcessEntry& e = s->entries[s->next++];
    const DWORD size = lppe->dwSize;
    // Clears the fields that are not filled in below and also supplies the zero that ends
    // szExeFile, since at most MAX_PATH - 1 characters are copied. The caller's dwSize is saved
    // before and put back after.
    std::memset(lppe, 0, sizeof(PROCESSENTRY32W));
    lppe->dwSize = size;
    lppe->th32ProcessID = e.pid;
    lppe->cntThreads = 1;
    lppe->th32ParentProcessID = e.parent;
    lppe->pcPriClassBase = 8;
    const std::size_t n = std::min<std::size_t>(e.image.size(), MAX_PATH - 1);
    std::copy_n(e.image.begin(), n, lppe->szExeFile);
    return TRUE;
}

}  // namespace

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD) {
    if (auto e = fault::check("CreateToolhelp32Snapshot")) {
        SetLastError(*e);
        return INVALID_HANDLE_VALUE;
    }
    // Only process snapshots are supported. A request that also asks for heaps, threads or modules
    // is refused whole, so the caller does not take a partial snapshot for a full one.
    if (!(dwFlags & TH32CS_SNAPPROCESS) || (dwFlags & (TH32CS_SNAPHEAPLIST | TH32CS_SNAPTHREAD | TH32CS_SNAPMODULE))) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    return insert_handle(std::make_shared<Snapshot>(process_table()));
}

BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return snapshot_entry(hSnapshot, lppe, true); }
BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return snapshot_entry(hSnapshot, lppe, false); }

// ---- Terminal services ---------------------------------------------------------------------------

BOOL WINAPI WTSEnumerateProcessesW(HANDLE hServer, DWORD Reserved, DWORD Version, PWTS_PROCESS_INFOW* ppProcessInfo,
                                   DWORD* pCount) {
    if (auto e = fault::check("WTSEnumerateProcessesW")) {
        SetLastError(*e);
        return FALSE;
    }
    if (hServer != WTS_CURRENT_SERVER_HANDLE || Reserved != 0 || Version != 1 || !ppProcessInfo || !pCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto table = process_table();
    std::size_t chars = 0;
    for (const auto& e : table) chars += e.image.size() + 1;
    // The same layout as in CommandLineToArgvW: the fixed records first, then the names they point
    // to, so one WTSFreeMemory releases it all. The extra byte below keeps the request above zero
    // when the table is empty.
    const std::size_t head = table.size() * sizeof(WTS_PROCESS_INFOW);
    auto* block = static_cast<BYTE*>(std::malloc(head + chars * sizeof(WCHAR) + 1));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto* info = reinterpret_cast<WTS_PROCESS_INFOW*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + head);
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The last field, the user's SID, is left null, so callers must be ready for entries
        // without one.
        info[i] = {table[i].session, table[i].pid, text, nullptr};
        text = std::copy(table[i].image.begin(), table[i].image.end(), text);
        *text++ = 0;
    }
    *ppProcessInfo = info;
    *pCount = static_cast<DWORD>(table.size());
    return TRUE;
}

// Must stay paired with the malloc in WTSEnumerateProcessesW; the names inside the block must not
// be freed separately.
void WINAPI WTSFreeMemory(PVOID pMemory) { std::free(pMemory); }
