// Sessions of the simulated machine: the active console session, session notifications to
// windows and the end of a session.
//
// The machine has sessions (1 at first) and one active console session (1 at first); every
// process runs in a session (win32/process.h). A window registered with
// WTSRegisterSessionNotification receives WM_WTSSESSION_CHANGE (posted; wParam the event,
// lParam the session) for the events of its own process's session (NOTIFY_FOR_THIS_SESSION) or
// of every session (NOTIFY_FOR_ALL_SESSIONS):
//   lock / unlock of a session         WTS_SESSION_LOCK / WTS_SESSION_UNLOCK
//   the console moving to session N    WTS_CONSOLE_DISCONNECT for the session that had it, then
//                                      WTS_CONSOLE_CONNECT for session N
// The end of a session sends WM_QUERYENDSESSION (lParam ENDSESSION_LOGOFF) to each top-level
// window of the session's processes, then WM_ENDSESSION to each with the verdict: TRUE when
// every window agreed (answered non-zero), else FALSE. A window that does not answer within
// kSessionAnswerTimeoutMs (platform clock) counts as agreeing, as Windows ends hung programs.
#pragma once

#include <string>
#include <vector>

#include "win32/types.h"
#include "win32/winuser.h"

#define NOTIFY_FOR_THIS_SESSION 0
#define NOTIFY_FOR_ALL_SESSIONS 1

#define WTS_CONSOLE_CONNECT 0x1
#define WTS_CONSOLE_DISCONNECT 0x2
#define WTS_REMOTE_CONNECT 0x3
#define WTS_REMOTE_DISCONNECT 0x4
#define WTS_SESSION_LOGON 0x5
#define WTS_SESSION_LOGOFF 0x6
#define WTS_SESSION_LOCK 0x7
#define WTS_SESSION_UNLOCK 0x8

#define ENDSESSION_CLOSEAPP 0x00000001u
#define ENDSESSION_CRITICAL 0x40000000u
#define ENDSESSION_LOGOFF 0x80000000u

// 0xFFFFFFFF while no session is attached to the console.
DWORD WINAPI WTSGetActiveConsoleSessionId();
// A window of this process; FALSE with ERROR_INVALID_WINDOW_HANDLE otherwise. Registering the
// same window again is allowed: it is notified once.
BOOL WINAPI WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags);
BOOL WINAPI WTSUnRegisterSessionNotification(HWND hWnd);

namespace win32::session {

inline constexpr DWORD kSessionAnswerTimeoutMs = 5000;

// The sessions that exist, ascending, and whether one is locked.
std::vector<DWORD> sessions();
bool is_locked(DWORD session);

// Locks or unlocks a session. False (nothing sent) for a session that does not exist; locking a
// locked session (or unlocking an unlocked one) notifies nothing.
bool lock(DWORD session);
bool unlock(DWORD session);
// Moves the console to `session` (created when it does not exist yet); nothing when it has it.
bool switch_console(DWORD session);

// One window's answer to the end of its session.
struct Verdict {
    HWND hwnd = nullptr;
    DWORD pid = 0;
    std::u16string class_name;
    bool agreed = true;
    bool answered = true;  // false: it did not answer in time
};
// Ends a session: the two messages to every top-level window of its processes. False for a
// session that does not exist.
bool logoff(DWORD session, std::vector<Verdict>* verdicts = nullptr);

}  // namespace win32::session
