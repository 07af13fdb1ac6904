// soundry-sim device: drives the PnP and power transitions of a running driver host.
#include <ostream>

#include "sim/command.h"
#include "sim/devices.h"
#include "win32/device.h"
#include "win32/driver_host.h"
#include "win32/file.h"
#include "win32/unicode.h"

namespace {

// Translates the word into a control code, finds the driver host's device interface and sends it
// that one request. The word is checked first, so a misspelt one gives the usage even when no host
// is running.
int run_device(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    constexpr const char* usage = "usage: soundry-sim device sleep|resume|disable|enable|remove [SERVICE]\n";
    if (args.empty() || args.size() > 2) {
        err << usage;
        return sim::kUsageError;
    }
    DWORD code;
    if (args[0] == "sleep") code = IOCTL_SOUNDRY_HOST_SLEEP;
    else if (args[0] == "resume") code = IOCTL_SOUNDRY_HOST_RESUME;
    else if (args[0] == "disable") code = IOCTL_SOUNDRY_HOST_DISABLE;
    else if (args[0] == "enable") code = IOCTL_SOUNDRY_HOST_ENABLE;
    else if (args[0] == "remove") code = IOCTL_SOUNDRY_HOST_REMOVE;
    else {
        err << usage;
        return sim::kUsageError;
    }
    // An empty name asks for no particular service.
    const std::u16string service = args.size() == 2 ? win32::utf8_to_utf16(args[1]) : u"";
    const auto path = sim::first_interface(GUID_DEVINTERFACE_SOUNDRY_DRIVER_HOST, service);
    if (!path) {
        err << "soundry-sim: no driver host is running" << (service.empty() ? "" : " for " + args[1]) << "\n";
        return 1;
    }
    HANDLE host = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Receives the host's answer. It starts at zero, so it counts as a refusal unless the host
    // writes something else.
    DWORD ran = 0, bytes = 0;
    // The handle is opened without overlapped mode and no OVERLAPPED is passed, so the call blocks
    // until the host has completed the request.
    if (host == INVALID_HANDLE_VALUE || !DeviceIoControl(host, code, nullptr, 0, &ran, sizeof ran, &bytes, nullptr)) {
        // The error code is read before CloseHandle, which could replace it.
        err << "soundry-sim: the driver host did not answer (error " << GetLastError() << ")\n";
        if (host != INVALID_HANDLE_VALUE) CloseHandle(host);
        return 1;
    }
    CloseHandle(host);
    // The request itself succeeded here, but the host reports that the transition did not run, as
    // when open handles veto a disable.
    if (!ran) {
        err << "soundry-sim: " << args[0] << " was refused\n";
        return 1;
    }
    out << args[0] << " done\n";
    return 0;
}

}  // namespace

// Exit code 1 stands for no host, no answer and a refusal alike; the text on err tells them apart.
// Wrong arguments give the usage code instead.
SOUNDRY_SIM_COMMAND(device, {"device", "sleep, resume, disable, enable or remove a driver's device",
                             "usage: soundry-sim device sleep|resume|disable|enable|remove [SERVICE]\n"
                             "\n"
                             "Asks a running driver host (the one of the driver service SERVICE, else the\n"
                             "first) to run a transition of its device and waits until it has run:\n"
                             "\n"
                             "  sleep    a system sleep: the device leaves D0, its requests wait\n"
                             "  resume   back to D0; requests that waited are delivered\n"
                             "  disable  an orderly removal (open handles may veto it: exit code 1)\n"
                             "  enable   the device is added again\n"
                             "  remove   a surprise removal\n",
                             &run_device});
