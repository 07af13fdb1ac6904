// The echo-cancel filter's stand-in: a capture filter module that runs the echo canceller's
// front end on a microphone (named in the endpoint's configuration, audio/engine.h), and its
// control device "\\.\KESTORECFILTER", served by the meeting process.
//
// The filter's mute lives in the machine root (audio/echo-filter.mute: "1" muted, "0" or absent
// not), so that the control device and the filter may be in different processes; the filter
// reads it every period.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "sim/command.h"
#include "win32/device_server.h"
#include "win32/machine_root.h"

namespace sim {

inline std::filesystem::path echo_filter_mute_path() { return win32::machine_dir("audio") / "echo-filter.mute"; }

bool echo_filter_muted();
// Replaces the stored state in one step (readers see the old or the new one).
bool set_echo_filter_muted(bool muted);

// Publishes the control device: IOCTL_KESTORECFILTER_SET_MUTE with 4 bytes in (0 or 1) and
// 4 bytes out answers status 0 and stores the mute; other sizes or values complete with
// STATUS_INVALID_PARAMETER, other codes with STATUS_INVALID_DEVICE_REQUEST, and change nothing.
std::unique_ptr<win32::device::Publication> publish_echo_filter_control();

// The filter module this program's build provides (beside the program), or empty.
std::filesystem::path echo_filter_module();

// soundry-sim echo-filter install|bypass|status MIC
int run_echo_filter(const Arguments& args, std::ostream& out, std::ostream& err);
extern const char* const kEchoFilterHelp;

}  // namespace sim
