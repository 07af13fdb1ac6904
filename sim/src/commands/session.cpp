// soundry-sim session: lock, unlock, the console session and the end of a session.
#include <windows.h>

#include <ostream>

#include "sim/command.h"

namespace {

constexpr const char* kSessionUsage =
    "usage: soundry-sim session lock|unlock [N]\n"
    "       soundry-sim session switch N\n"
    "       soundry-sim session logoff [N]\n";

// Accepts decimal digits only, from 0 to 65535. Five digits at most keep std::stoul from
// overflowing, but they still allow values up to 99999, hence the second check: "65535" passes and
// "65536" gives nullopt.
std::optional<DWORD> session_number(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long v = std::stoul(text);
    if (v > 65535) return std::nullopt;
    return static_cast<DWORD>(v);
}

int run_session(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    // One argument is the action alone, two are the action and a session number. The empty case
    // has to be caught before args[0] is read.
    if (args.empty() || args.size() > 2) {
        err << kSessionUsage;
        return sim::kUsageError;
    }
    const std::string& what = args[0];
    if (what != "lock" && what != "unlock" && what != "switch" && what != "logoff") {
        err << kSessionUsage;
        return sim::kUsageError;
    }
    // switch has no default session: moving the console to the session that is already active
    // would do nothing useful, so the number must be given.
    if (what == "switch" && args.size() != 2) {
        err << kSessionUsage;
        return sim::kUsageError;
    }
    // Used by lock, unlock and logoff when no number follows; a number on the command line
    // replaces it.
    DWORD session = WTSGetActiveConsoleSessionId();
    if (args.size() == 2) {
        const auto n = session_number(args[1]);
        if (!n) {
            err << "soundry-sim: \"" << args[1] << "\" is not a session number\n";
            return 1;
        }
        session = *n;
    }
    // Handled apart from the other actions and returned from early, because it does not go through
    // the check for a missing session below.
    if (what == "switch") {
        win32::session::switch_console(session);
        out << "console session " << session << "\n";
        return 0;
    }
    // Only logoff fills this list. For lock and unlock it stays empty, so the loop that prints the
    // verdicts writes nothing for them.
    std::vector<win32::session::Verdict> verdicts;
    const bool ok = what == "lock"     ? win32::session::lock(session)
                    : what == "unlock" ? win32::session::unlock(session)
                                       : win32::session::logoff(session, &verdicts);
    // All three calls report failure as false, which is shown as a session that does not exist. No
    // verdicts are printed in that case.
    if (!ok) {
        err << "soundry-sim: session " << session << " does not exist\n";
        return 1;
    }
    // The window handle is printed in hexadecimal and the base is set back at once, so that the
    // process id after it is decimal. Whether a window agreed is looked at only if it answered;
    // otherwise the line ends in "no answer".
    for (const auto& v : verdicts)
        out << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(v.hwnd) << std::dec << ' ' << v.pid << ' '
            << win32::utf16_to_utf8(v.class_name) << ' '
            << (!v.answered ? "no answer" : v.agreed ? "agreed" : "refused") << "\n";
    out << "session " << session << ' ' << (what == "lock" ? "locked" : what == "unlock" ? "unlocked" : "ended")
        << "\n";
    return 0;
}

}  // namespace

SOUNDRY_SIM_COMMAND(session, {"session", "lock, unlock, switch or end a session",
                              "usage: soundry-sim session lock|unlock [N]\n"
                              "       soundry-sim session switch N\n"
                              "       soundry-sim session logoff [N]\n"
                              "\n"
                              "N is a session number (default: the active console session).\n"
                              "  lock, unlock  WTS_SESSION_LOCK / WTS_SESSION_UNLOCK to the windows\n"
                              "                registered for the session's notifications\n"
                              "  switch        the console moves to session N (created when new):\n"
                              "                WTS_CONSOLE_DISCONNECT to the old session's windows,\n"
                              "                WTS_CONSOLE_CONNECT to the new one's\n"
                              "  logoff        WM_QUERYENDSESSION to every top-level window of the\n"
                              "                session's processes, then WM_ENDSESSION with the verdict\n"
                              "                (TRUE when all agreed); prints each window's answer:\n"
                              "                HWND PID CLASS agreed|refused|no answer\n",
                              &run_session});
