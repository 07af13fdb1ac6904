// soundry-sim power: suspend and resume, the console display, modern standby.
#include <windows.h>

#include <ostream>

#include "sim/command.h"

namespace {

constexpr const char* kPowerUsage = "usage: soundry-sim power suspend|resume|display on|off|dim|standby on|off|show\n";

// Off and dimmed have their own words, and any other value reads as "on". kDisplayOn is therefore
// answered by the default branch, and the caller gets a printable string whatever the state.
const char* display_name(DWORD state) {
    switch (state) {
    case win32::power::kDisplayOff: return "off";
    case win32::power::kDisplayDimmed: return "dimmed";
    default: return "on";
    }
}

int run_power(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    // Each form is matched by its argument count and first word, and its branch returns. Input
    // that fits no form, such as "suspend now" or "standby maybe", falls through to the usage at
    // the end.
    if (args.size() == 1 && (args[0] == "suspend" || args[0] == "resume")) {
        const bool suspend = args[0] == "suspend";
        // A false result is reported as the machine already being in the requested state. The exit
        // code is 1 and not kUsageError, because the command line itself was well formed.
        if (!(suspend ? win32::power::suspend() : win32::power::resume())) {
            err << "soundry-sim: the machine is " << (suspend ? "suspended already" : "not suspended") << "\n";
            return 1;
        }
        out << (suspend ? "suspended" : "resumed") << "\n";
        return 0;
    }
    if (args.size() == 2 && args[0] == "display") {
        // Declared without a value because each branch below either sets it or returns with the
        // usage, so set_display_state never sees it unset.
        DWORD state;
        if (args[1] == "on") state = win32::power::kDisplayOn;
        else if (args[1] == "off") state = win32::power::kDisplayOff;
        else if (args[1] == "dim") state = win32::power::kDisplayDimmed;
        else {
            err << kPowerUsage;
            return sim::kUsageError;
        }
        win32::power::set_display_state(state);
        out << "display " << display_name(state) << "\n";
        return 0;
    }
    if (args.size() == 2 && args[0] == "standby" && (args[1] == "on" || args[1] == "off")) {
        // The condition above lets only "on" or "off" through, so comparing with "on" alone
        // decides the switch and args[1] can be echoed as the new setting.
        win32::power::set_modern_standby(args[1] == "on");
        out << "modern standby " << args[1] << "\n";
        return 0;
    }
    if (args.size() == 1 && args[0] == "show") {
        out << "display " << display_name(win32::power::display_state()) << "\n"
            << "modern standby " << (win32::power::modern_standby() ? "on" : "off") << "\n"
            << "suspended " << (win32::power::is_suspended() ? "yes" : "no") << "\n";
        // Only the flags are meant to be hexadecimal. The stream keeps its number base between
        // writes, so std::dec has to follow each one: without it the next process id would print
        // in hexadecimal too, 26 as 1a, and the base would stay changed for whoever uses the
        // stream next.
        for (const auto& r : win32::power::execution_requests()) {
            out << "execution state " << r.pid << " 0x" << std::hex << r.flags << std::dec << "\n";
        }
        return 0;
    }
    err << kPowerUsage;
    return sim::kUsageError;
}

}  // namespace

SOUNDRY_SIM_COMMAND(power, {"power", "suspend, resume, display state and modern standby",
                            "usage: soundry-sim power suspend|resume|display on|off|dim|standby on|off|show\n"
                            "\n"
                            "  suspend  PBT_APMSUSPEND to every suspend/resume callback and every\n"
                            "           top-level window (each awaited up to 5 s), then every running\n"
                            "           driver host's device sleeps\n"
                            "  resume   the devices resume, then PBT_APMRESUMEAUTOMATIC is broadcast\n"
                            "  display  the console display state; each change reaches the windows\n"
                            "           registered for GUID_CONSOLE_DISPLAY_STATE, once a registration.\n"
                            "           Injected input and ES_DISPLAY_REQUIRED turn a display that is\n"
                            "           off or dimmed on\n"
                            "  standby  the machine's modern standby (the AoAc power capability)\n"
                            "  show     the display, modern standby, whether suspended, and each\n"
                            "           process's last SetThreadExecutionState request\n",
                            &run_power});
