// Sessions: the console session, session notifications and the end of a session
// (win32/session.h).
#include "win32/session.h"

#include <algorithm>
#include <map>

#include "session_state.h"
#include "ui_internal.h"
#include "win32/error.h"
#include "win32/process.h"

namespace win32::session {
namespace {

using detail::SessionState;

// The session of each running process, by process id.
std::map<DWORD, DWORD> sessions_of_processes() {
    std::map<DWORD, DWORD> out;
    for (const auto& p : process_table()) out[p.pid] = p.session;
    return out;
}

// Posts WM_WTSSESSION_CHANGE to the windows registered for the events of `session`.
void notify(DWORD event, DWORD session) {
    // Reads the state for itself, so callers run it after their update has been stored.
    const SessionState state = detail::read_session_state();
    const auto of = sessions_of_processes();
    for (const auto& r : state.notify) {
        const auto it = of.find(r.owner.pid);
        const bool mine = it != of.end() && it->second == session;
        // An owner missing from the process table belongs to no session here, but its window still
        // gets the message if it registered for all sessions. NOTIFY_FOR_THIS_SESSION is 0, so
        // only the other flag can be tested as a bit.
        if (mine || (r.flags & NOTIFY_FOR_ALL_SESSIONS))
            ui::detail::post_any(ui::detail::to_hwnd(r.hwnd), WM_WTSSESSION_CHANGE, event, static_cast<LPARAM>(session));
    }
}

// A session exists when the machine has made it or a process runs in it.
bool exists(const SessionState& s, DWORD session) {
    if (std::find(s.sessions.begin(), s.sessions.end(), session) != s.sessions.end()) return true;
    const auto table = process_table();
    return std::any_of(table.begin(), table.end(), [&](const ProcessEntry& p) { return p.session == session; });
}

// Changes the lock state; true when the session exists, `changed` when it was not so already.
bool set_locked(DWORD session, bool locked, bool& changed) {
    bool found = false;
    changed = false;
    detail::update_session_state([&](SessionState& s) {
        // Existence is tested inside the update, so the test and the change see the same state.
        found = exists(s, session);
        if (!found || s.is_locked(session) == locked) return;
        changed = true;
        // A session may exist only because a process runs in it. Recording it here keeps it in the
        // list after that process ends.
        s.add_session(session);
        if (locked) s.locked.push_back(session);
        else std::erase(s.locked, session);
    });
    return found;
}

}  // namespace

// Merges recorded sessions with those that processes run in: a record of {1} and processes in 0
// and 1 give {0, 1}.
std::vector<DWORD> sessions() {
    std::vector<DWORD> out = detail::read_session_state().sessions;
    for (const auto& p : process_table())
        if (std::find(out.begin(), out.end(), p.session) == out.end()) out.push_back(p.session);
    std::sort(out.begin(), out.end());
    return out;
}

// A session that does not exist reads as unlocked.
bool is_locked(DWORD session) { return detail::read_session_state().is_locked(session); }

bool lock(DWORD session) {
    bool changed = false;
    if (!set_locked(session, true, changed)) return false;
    // Locking a locked session succeeds without a second message.
    if (changed) notify(WTS_SESSION_LOCK, session);
    return true;
}

bool unlock(DWORD session) {
    bool changed = false;
    if (!set_locked(session, false, changed)) return false;
    if (changed) notify(WTS_SESSION_UNLOCK, session);
    return true;
}

bool switch_console(DWORD session) {
    // Matches the limit used when the record is parsed; a larger id would be lost on the next
    // read.
    if (session > 65535) return false;
    DWORD old = session;
    detail::update_session_state([&](SessionState& s) {
        old = s.console;
        // Unlike lock and unlock, this creates the session if it does not exist yet.
        s.add_session(session);
        s.console = session;
    });
    if (old == session) return true;
    // Going from console 1 to 2 posts the disconnect for 1, then the connect for 2. Windows
    // registered for their own session see only the event that concerns it.
    notify(WTS_CONSOLE_DISCONNECT, old);
    notify(WTS_CONSOLE_CONNECT, session);
    return true;
}

// Asks each window of the session first, then tells them all the joint outcome. It returns true
// even when a window refuses, so the caller must read the verdicts to learn that; it does not
// itself end processes or change the session record.
bool logoff(DWORD session, std::vector<Verdict>* verdicts) {
    if (!exists(detail::read_session_state(), session)) return false;
    const auto of = sessions_of_processes();
    std::vector<Verdict> answers;
    for (const auto& w : ui::windows()) {
        const auto it = of.find(w.pid);
        if (it == of.end() || it->second != session) continue;
        Verdict v;
        v.hwnd = w.hwnd;
        v.pid = w.pid;
        v.class_name = w.class_name;
        DWORD_PTR result = TRUE;
        v.answered = SendMessageTimeoutW(w.hwnd, WM_QUERYENDSESSION, 0, static_cast<LPARAM>(ENDSESSION_LOGOFF),
                                         SMTO_ABORTIFHUNG, kSessionAnswerTimeoutMs, &result) != 0;
        // A window that fails to answer in time counts as agreeing; only an answer of zero
        // refuses.
        v.agreed = !v.answered || result != 0;
        answers.push_back(std::move(v));
    }
    // With no windows in the session this is true and nothing is sent.
    const bool ending = std::all_of(answers.begin(), answers.end(), [](const Verdict& v) { return v.agreed; });
    // A separate pass, because the outcome is known only once every window has been asked. Answers
    // of 1, none and 0 send FALSE to all three.
    for (const auto& v : answers) {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(v.hwnd, WM_ENDSESSION, ending ? TRUE : FALSE, static_cast<LPARAM>(ENDSESSION_LOGOFF),
                            SMTO_ABORTIFHUNG, kSessionAnswerTimeoutMs, &ignored);
    }
    // Moved last, since the loop above still reads the answers.
    if (verdicts) *verdicts = std::move(answers);
    return true;
}

}  // namespace win32::session

using namespace win32;

DWORD WINAPI WTSGetActiveConsoleSessionId() { return detail::active_console_session(); }

BOOL WINAPI WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags) {
    auto w = ui::detail::local_window(hWnd);
    if (!w || w->destroyed) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Compared as whole values, so extra bits are refused.
    if (dwFlags != NOTIFY_FOR_THIS_SESSION && dwFlags != NOTIFY_FOR_ALL_SESSIONS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto me = detail::own_owner();
    const std::uint64_t hwnd = ui::detail::handle_value(hWnd);
    detail::update_session_state([&](detail::SessionState& s) {
        // Registering a window again replaces its flags, which keeps it to one entry and one
        // message per event.
        for (auto& r : s.notify)
            if (r.owner == me && r.hwnd == hwnd) {
                r.flags = dwFlags;
                return;
            }
        // The id is taken from the shared counter inside the update, so two processes do not draw
        // the same one.
        s.notify.push_back({s.next_id++, me, hwnd, dwFlags});
    });
    return TRUE;
}

// The window itself is not looked up, so a registration can be removed after its window is
// destroyed. Only entries of this process match.
BOOL WINAPI WTSUnRegisterSessionNotification(HWND hWnd) {
    const auto me = detail::own_owner();
    const std::uint64_t hwnd = ui::detail::handle_value(hWnd);
    bool found = false;
    detail::update_session_state([&](detail::SessionState& s) {
        found = std::erase_if(s.notify, [&](const auto& r) { return r.owner == me && r.hwnd == hwnd; }) > 0;
    });
    if (!found) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}
