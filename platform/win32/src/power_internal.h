// Deliveries of power events inside a process: the suspend/resume callbacks and the power-setting
// notifications of its windows, run when another process (or this one) broadcasts them.
#pragma once

#include <cstdint>
#include <functional>

#include "win32/types.h"

namespace win32::detail {

// One delivery, as it crosses to the process that runs it: plain words only.
struct PowerEvent {
    enum Kind : std::uint32_t { kCallbacks = 1, kSetting = 2 };
    std::uint32_t kind;
    std::uint32_t type;    // PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC or PBT_POWERSETTINGCHANGE
    std::uint64_t hwnd;    // kSetting: the registered window
    GUID setting;          // kSetting: the setting
    std::uint32_t data;    // kSetting: the setting's value (one DWORD)
    std::uint32_t reserved;
};
static_assert(sizeof(PowerEvent) == 40);

// Runs a delivery in this process: every suspend/resume callback of it on a thread of its own,
// or the setting to its window (as a message sent to the window's thread). `done` runs once the
// delivery has run, on any thread; at once when there is nothing to deliver to.
void run_power_event(const PowerEvent& event, std::function<void()> done);

// The wake rule: injected input turns a display that is off or dimmed on.
void wake_display_for_input();

}  // namespace win32::detail

namespace win32::ui::detail {

// Runs a delivery in another process through its windows device and waits up to `timeout_ms`
// (platform clock); false when it was not run in time or the process cannot be reached.
bool remote_power(DWORD pid, const win32::detail::PowerEvent& event, DWORD timeout_ms);

}  // namespace win32::ui::detail
