// The machine's power and session state (<root>/session/state), shared by every process: the
// sessions and the active console session, the console display state, the modern-standby flag,
// the recorded execution-state requests and every process's power and session registrations.
// What belongs to a process that has ended is dropped whenever the record is read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win32/guid.h"
#include "win32/types.h"

namespace win32::detail {

struct Owner {
    DWORD pid = 0;
    std::uint64_t start = 0;
    bool operator==(const Owner&) const = default;
};

// RegisterPowerSettingNotification (a window) or PowerRegisterSuspendResumeNotification
// (`setting` all zero, `hwnd` 0).
struct PowerRegistration {
    std::uint64_t id = 0;
    Owner owner;
    std::uint64_t hwnd = 0;
    GUID setting{};
};

// WTSRegisterSessionNotification.
struct SessionRegistration {
    std::uint64_t id = 0;
    Owner owner;
    std::uint64_t hwnd = 0;
    DWORD flags = 0;
};

struct ExecutionRequest {
    Owner owner;
    DWORD flags = 0;
};

struct SessionState {
    DWORD console = 1;                 // the active console session
    std::vector<DWORD> sessions{1};    // sessions that exist, ascending
    std::vector<DWORD> locked;         // sessions that are locked
    DWORD display = 1;                 // console display: 0 off, 1 on, 2 dimmed
    bool standby = false;              // modern standby (AoAc)
    bool suspended = false;
    std::uint64_t next_id = 1;
    std::vector<PowerRegistration> power;
    std::vector<SessionRegistration> notify;
    std::vector<ExecutionRequest> execution;  // the last continuous request of each process

    bool is_locked(DWORD session) const;
    void add_session(DWORD session);
};

// A consistent copy of the state.
SessionState read_session_state();
// Runs `change` on the state under the machine-wide lock and stores the result.
void update_session_state(const std::function<void(SessionState&)>& change);

// This process as an owner of registrations.
Owner own_owner();

// The active console session.
DWORD active_console_session();

}  // namespace win32::detail
