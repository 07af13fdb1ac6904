// soundry-sim privacy: the privacy switches of the settings app's privacy pages.
#include <ostream>

#include "sim/command.h"
#include "winrt/devices.h"

namespace {

constexpr const char* kPrivacyHelp =
    "usage: soundry-sim privacy microphone allow|deny\n"
    "\n"
    "Sets the user's microphone switch (Settings > Privacy > Microphone) where Windows keeps it,\n"
    "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\\n"
    "microphone, value \"Value\" (\"Allow\" or \"Deny\"). Running apps hear the change at once: their\n"
    "device access objects raise AccessChanged, and microphone nodes and media captures made while\n"
    "it denies fail with AccessDenied.\n";

int run_privacy(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    // The size test comes first, so args[0] and args[1] are read only when both exist. Past this
    // check args[1] is either "allow" or "deny", which is why the code below compares with "allow"
    // alone and treats the rest as deny.
    if (args.size() != 2 || args[0] != "microphone" || (args[1] != "allow" && args[1] != "deny")) {
        err << kPrivacyHelp;
        return sim::kUsageError;
    }
    // The switch is written before anything goes to out, so a failed write leaves only the message
    // on err and exit code 1.
    if (FAILED(winrt::impl::set_microphone_switch(args[1] == "allow"))) {
        err << "soundry-sim privacy: the microphone switch cannot be written\n";
        return 1;
    }
    out << "microphone access " << (args[1] == "allow" ? "allowed" : "denied") << "\n";
    return 0;
}

}  // namespace

SOUNDRY_SIM_COMMAND(privacy, {"privacy", "allow or deny apps the microphone", kPrivacyHelp, &run_privacy});
