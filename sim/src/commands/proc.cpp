// soundry-sim proc: the machine's process table.
#include <windows.h>

#include <ostream>

#include "sim/command.h"
#include "sim/packages.h"

namespace {

constexpr const char* kProcUsage =
    "usage: soundry-sim proc list\n"
    "       soundry-sim proc start IMAGE [--session N]\n"
    "       soundry-sim proc create \"COMMAND LINE\" [--wait]\n"
    "       soundry-sim proc kill PID|IMAGE\n";

// How long `kill` waits for a process to be gone (platform clock).
constexpr DWORD kKillWaitMs = 10000;

// Parses an unsigned decimal number no larger than max; signs, spaces and hexadecimal are refused.
// The limit of ten characters is enough for any DWORD (4294967295) and keeps std::stoull from
// overflowing and throwing. The comparison with max is made in the wider type, before the cast
// could cut bits off: with max 65535, "70000" gives nullopt instead of 4464.
std::optional<DWORD> number(const std::string& text, DWORD max) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long v = std::stoull(text);
    if (v > max) return std::nullopt;
    return static_cast<DWORD>(v);
}

int list(std::ostream& out) {
    for (const auto& p : win32::process_table())
        out << p.pid << ' ' << p.session << ' ' << win32::utf16_to_utf8(p.image) << ' '
            << win32::utf16_to_utf8(p.path) << '\n';
    return 0;
}

int start(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    // args still holds the word "start" in front, so the two valid shapes have 2 elements (start
    // IMAGE) or 4 (start IMAGE --session N).
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--session")) {
        err << kProcUsage;
        return sim::kUsageError;
    }
    const std::u16string image = win32::utf8_to_utf16(args[1]);
    if (!win32::is_single_name(image)) {
        err << "soundry-sim: \"" << args[1] << "\" is not an image name\n";
        return 1;
    }
    win32::StartOptions options;
    options.image_name = image;
    // Without --session the session in options keeps its default. With it, a number that does not
    // parse or exceeds 65535 ends the command before any process is started.
    if (args.size() == 4) {
        options.session = number(args[3], 65535);
        if (!options.session) {
            err << "soundry-sim: \"" << args[3] << "\" is not a session number\n";
            return 1;
        }
    }
    DWORD pid = 0;
    HANDLE process = win32::start_process(sim::standin_program(), options, &pid);
    if (!process) {
        err << "soundry-sim: the stand-in cannot be started (error " << GetLastError() << ")\n";
        return 1;
    }
    CloseHandle(process);
    out << pid << '\n';
    return 0;
}

int create(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    const bool wait = args.size() == 3 && args[2] == "--wait";
    if (args.size() != 2 && !wait) {
        err << kProcUsage;
        return sim::kUsageError;
    }
    // Kept as a non-const string because CreateProcessW takes a writable command line buffer, not
    // a constant one.
    std::u16string line = win32::utf8_to_utf16(args[1]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The empty test comes first, so CreateProcessW is not called for an empty line. No call has
    // set an error code in that case, so the message uses ERROR_INVALID_PARAMETER in place of
    // GetLastError.
    if (line.empty() || !CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        err << "soundry-sim: \"" << args[1] << "\" cannot be started (error " << (line.empty() ? ERROR_INVALID_PARAMETER : GetLastError()) << ")\n";
        return 1;
    }
    CloseHandle(pi.hThread);
    // Flushed before the wait below, which has no time limit, so a reader of the output gets the
    // process id while the process is still running.
    out << pi.dwProcessId << '\n' << std::flush;
    // Stays 0 without --wait, where a successful start is the whole result. With --wait it becomes
    // the process's own exit code, so a program ending with 3 makes the command return 3.
    DWORD code = 0;
    if (wait) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &code);
    }
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

int kill(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2) {
        err << kProcUsage;
        return sim::kUsageError;
    }
    // Whether the text parses decides how it is used: "1234" is matched against process ids,
    // "MarlowApp.exe" against image names. Digits above 0x7FFFFFFF, such as "3000000000", do not
    // parse and are compared as an image name.
    const auto pid = number(args[1], 0x7FFFFFFF);
    // The matches are collected before any is ended, so ending one process has no influence on
    // which others are chosen.
    std::vector<win32::ProcessEntry> targets;
    for (auto& p : win32::process_table()) {
        // The command leaves itself out. It would otherwise end before reporting when its own
        // image name matches; given its own id, it answers that no such process runs.
        if (p.pid == GetCurrentProcessId()) continue;
        if (pid ? p.pid == *pid : win32::equals_ignore_case(p.image, win32::utf8_to_utf16(args[1])))
            targets.push_back(std::move(p));
    }
    if (targets.empty()) {
        err << "soundry-sim: no process " << (pid ? "with id " : "named ") << args[1] << " runs\n";
        return 1;
    }
    int result = 0;
    for (const auto& p : targets) {
        HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.pid);
        // The steps depend on each other and stop at the first failure: open, terminate, then wait
        // until the process is really gone. One that is still there after kKillWaitMs counts as
        // not ended.
        if (!h || !TerminateProcess(h, 1) || WaitForSingleObject(h, kKillWaitMs) != WAIT_OBJECT_0) {
            err << "soundry-sim: process " << p.pid << " cannot be ended (error " << GetLastError() << ")\n";
            // A failure is remembered but does not stop the loop, so the remaining targets are
            // still ended and the command returns 1 at the end.
            result = 1;
        } else {
            out << "ended " << p.pid << ' ' << win32::utf16_to_utf8(p.image) << '\n';
        }
        if (h) CloseHandle(h);
    }
    return result;
}

int run_proc(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << kProcUsage;
        return sim::kUsageError;
    }
    // "list" takes no further argument, so "list x" matches nothing here and reaches the usage at
    // the bottom. The other words are passed on with the full argument list and check their own
    // counts.
    if (args[0] == "list" && args.size() == 1) return list(out);
    if (args[0] == "start") return start(args, out, err);
    if (args[0] == "create") return create(args, out, err);
    if (args[0] == "kill") return kill(args, out, err);
    err << kProcUsage;
    return sim::kUsageError;
}

}  // namespace

SOUNDRY_SIM_COMMAND(proc, {"proc", "list, start, create and end the machine's processes",
                           "usage: soundry-sim proc list\n"
                           "       soundry-sim proc start IMAGE [--session N]\n"
                           "       soundry-sim proc create \"COMMAND LINE\" [--wait]\n"
                           "       soundry-sim proc kill PID|IMAGE\n"
                           "\n"
                           "  list    one line a running process: PID SESSION IMAGE PATH\n"
                           "  start   an idle stand-in under the image name IMAGE (\"MarlowApp.exe\"),\n"
                           "          in session N (default: this one); prints its process id\n"
                           "  create  starts a command line as CreateProcessW does (the program is\n"
                           "          searched in the system folder, the Windows folder and the\n"
                           "          machine's Path); prints the process id; with --wait, waits for\n"
                           "          the process and exits with its exit code\n"
                           "  kill    ends the process with that id, or every process of that image\n"
                           "          name (any case), with exit code 1, and waits until it is gone\n"
                           "\n"
                           "A process id, image or session that names nothing: a message, exit code 1.\n",
                           &run_proc});
