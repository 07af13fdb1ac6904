// MarlowSyDriverHost: loads a driver library, adds its device, publishes its interfaces and
// serves until it is stopped (SIGTERM, SIGINT or the host control device's stop request).
//
//   MarlowSyDriverHost [--driver PATH] [--instance ID] [--service NAME] [--ready-fd N]
//
// The default driver is <machine root>/system/drivers/libMarlowSyDriver.so. With --ready-fd
// the host writes "ready\n" to that descriptor once the device serves. The main thread joins
// the multithreaded apartment for the life of the process, so that the driver's callbacks and
// threads, which never join one themselves, belong to it as on Windows.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <objbase.h>

#include "umdf/host.h"
#include "win32/driver_host.h"
#include "win32/device_server.h"
#include "win32/machine_root.h"
#include "win32/unicode.h"

namespace {

// Runs the transitions that `soundry-sim device` asks for.
class ControlDevice final : public win32::device::Device {
public:
    explicit ControlDevice(umdf::Host& host) : host_(host) {}

    void on_request(const win32::device::RequestPtr& request) override {
        DWORD result = 1;
        switch (request->code()) {
            case IOCTL_SOUNDRY_HOST_SLEEP: host_.sleep(PowerActionSleep); break;
            case IOCTL_SOUNDRY_HOST_HIBERNATE: host_.sleep(PowerActionHibernate); break;
            case IOCTL_SOUNDRY_HOST_RESUME: host_.resume(); break;
            case IOCTL_SOUNDRY_HOST_DISABLE: result = host_.disable() ? 1 : 0; break;
            case IOCTL_SOUNDRY_HOST_ENABLE: result = NT_SUCCESS(host_.enable()) ? 1 : 0; break;
            case IOCTL_SOUNDRY_HOST_REMOVE: host_.surprise_remove(); break;
            case IOCTL_SOUNDRY_HOST_STOP: ::kill(::getpid(), SIGTERM); break;
            default: request->complete(STATUS_INVALID_DEVICE_REQUEST); return;
        }
        const std::size_t n = std::min(request->output_length(), sizeof result);
        std::memcpy(request->output().data(), &result, n);
        request->complete(STATUS_SUCCESS, n);
    }

private:
    umdf::Host& host_;
};

int usage() {
    std::fprintf(stderr, "usage: MarlowSyDriverHost [--driver PATH] [--instance ID] [--service NAME] [--ready-fd N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path driver = win32::machine_dir("system") / "drivers" / "libMarlowSyDriver.so";
    umdf::HostOptions options;
    int ready_fd = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (arg == "--driver") driver = value;
        else if (arg == "--instance") options.instance_id = win32::utf8_to_utf16(value);
        else if (arg == "--service") options.service = win32::utf8_to_utf16(value);
        else if (arg == "--ready-fd") {
            char* end = nullptr;
            const long fd = std::strtol(value, &end, 10);
            if (end == value || *end != 0 || fd < 0 || fd > INT_MAX) return usage();
            ready_fd = static_cast<int>(fd);
        }
        else return usage();
    }

    // Stop signals are taken by sigwait below, never by a thread of the driver.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(hr)) {
        std::fprintf(stderr, "MarlowSyDriverHost: cannot join the multithreaded apartment (0x%08X)\n",
                     static_cast<unsigned>(hr));
        return 1;
    }
    std::string error;
    auto host = umdf::load_driver(driver, options, error);
    if (!host) {
        std::fprintf(stderr, "MarlowSyDriverHost: %s\n", error.c_str());
        return 1;
    }
    if (const NTSTATUS status = host->start(); !NT_SUCCESS(status)) {
        std::fprintf(stderr, "MarlowSyDriverHost: the driver failed to start (0x%08X)\n", static_cast<unsigned>(status));
        return 1;
    }
    win32::device::DeviceSpec control;
    control.instance_id = u"ROOT\\SOUNDRY_DRIVER_HOST\\" + win32::utf8_to_utf16(std::to_string(::getpid()));
    control.interfaces = {{GUID_DEVINTERFACE_SOUNDRY_DRIVER_HOST, u""}};
    control.properties[SPDRP_SERVICE] = win32::device::Property::string(options.service);
    auto control_publication = win32::device::publish(std::make_shared<ControlDevice>(*host), control);
    if (!control_publication) std::fprintf(stderr, "MarlowSyDriverHost: no control device (%u)\n", GetLastError());

    if (ready_fd >= 0) {
        const char ready[] = "ready\n";
        if (::write(ready_fd, ready, sizeof ready - 1) < 0) std::perror("MarlowSyDriverHost: ready");
        ::close(ready_fd);
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    control_publication.reset();
    host->stop();
    return 0;
}
