/*
 * Controls the echo filter in two independent ways: a mute flag and the filter entry in a capture
 * endpoint's configuration. The flag lives in a small file, which the published control device
 * writes on request and the status command reads, so the two can run in different processes. The
 * install and bypass commands change only the endpoint's configuration and leave the flag alone.
 */
#include "sim/echo_filter.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <system_error>

#include <ostream>

#include "audio/core.h"
#include "audio/engine.h"
#include "common/outside_devices.h"
#include "sim/audio.h"
#include "win32/unicode.h"

namespace sim {
namespace {

constexpr const char* kModuleName = "libKeStoreCFilter.so";

// Holds no state of its own, since the flag is in the file. Each path through on_request completes
// the request once and then returns.
class Control final : public win32::device::Device {
public:
    void on_request(const win32::device::RequestPtr& request) override {
        if (request->code() != IOCTL_KESTORECFILTER_SET_MUTE) {
            request->complete(STATUS_INVALID_DEVICE_REQUEST);
            return;
        }
        DWORD value = 0;
        // Copies only when the size is exact, so a short input is not read past its end; a wrong
        // size leaves 0 here and is refused by the next test.
        if (request->input().size() == sizeof value) std::memcpy(&value, request->input().data(), sizeof value);
        // Input and output must each be exactly four bytes and the value 0 or 1; a 2 is refused,
        // not taken as true.
        if (request->input().size() != sizeof value || request->output_length() != sizeof(DWORD) || value > 1) {
            request->complete(STATUS_INVALID_PARAMETER);
            return;
        }
        if (!set_echo_filter_muted(value == 1)) {
            request->complete(STATUS_IO_DEVICE_ERROR);
            return;
        }
        // The caller gets a zero status word back, and the completion reports its four bytes.
        const DWORD status = 0;
        std::memcpy(request->output().data(), &status, sizeof status);
        request->complete(STATUS_SUCCESS, sizeof status);
    }
};

}  // namespace

// Only a leading '1' means muted; a missing or empty file counts as not muted.
bool echo_filter_muted() {
    std::ifstream in(echo_filter_mute_path());
    char c = '0';
    return in.get(c) && c == '1';
}

bool set_echo_filter_muted(bool muted) {
    const auto path = echo_filter_mute_path();
    // Writing to a sibling and renaming it keeps a concurrent reader from finding the file
    // truncated, which it would take for unmuted.
    auto temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << (muted ? '1' : '0');
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

std::unique_ptr<win32::device::Publication> publish_echo_filter_control() {
    win32::device::DeviceSpec spec;
    spec.instance_id = u"ROOT\\SYSTEM\\KESTORECFILTER";
    spec.names = {u"KESTORECFILTER"};
    spec.properties[SPDRP_SERVICE] = win32::device::Property::string(u"KeStoreCFilter");
    return win32::device::publish(std::make_shared<Control>(), std::move(spec));
}

// Looks beside the running executable, whatever the working directory. An empty path stands for
// both an unreadable link and an absent module.
std::filesystem::path echo_filter_module() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const auto module = self.parent_path() / kModuleName;
    return std::filesystem::exists(module, ec) ? module : std::filesystem::path{};
}

}  // namespace sim

namespace sim {

const char* const kEchoFilterHelp =
    "usage: soundry-sim echo-filter install|bypass|status MIC\n"
    "\n"
    "install  names the echo-cancel filter (the module beside this program) in the capture\n"
    "         endpoint MIC's configuration: the streams opened on it from then on run the echo\n"
    "         canceller's front end with the far end of the microphone's echo (audio echo)\n"
    "bypass   removes it again\n"
    "status   prints whether MIC has the filter and whether the filter is muted (the mute is\n"
    "         set through \\\\.\\KESTORECFILTER, served while soundry-sim meeting runs)\n"
    "MIC      an endpoint identifier or a part of a capture endpoint's friendly name\n";

int run_echo_filter(const Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2 || (args[0] != "install" && args[0] != "bypass" && args[0] != "status")) {
        err << kEchoFilterHelp;
        return kUsageError;
    }
    // CoUninitialize must balance only a successful CoInitializeEx, S_FALSE included. Declared
    // ahead of the endpoint work, the object is destroyed after it on every return.
    struct Apartment {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ~Apartment() {
            if (SUCCEEDED(hr)) CoUninitialize();
        }
    } apartment;
    const auto id = find_endpoint(args[1]);
    const auto parsed = id ? win32::audio::parse_endpoint_id(*id) : std::nullopt;
    // An unknown endpoint, an identifier that does not parse and a render endpoint all end in the
    // same message.
    if (!parsed || parsed->first != eCapture) {
        err << "soundry-sim echo-filter: no capture endpoint \"" << args[1] << "\"\n";
        return 1;
    }
    // The configuration is read in full and only its filter field changed, so the write below
    // carries the other settings through.
    win32::audio::engine::EndpointConfig config;
    if (FAILED(win32::audio::engine::read_config(parsed->second, &config))) {
        err << "soundry-sim echo-filter: the endpoint's configuration cannot be read\n";
        return 1;
    }
    if (args[0] == "status") {
        out << win32::utf16_to_utf8(*id) << ": "
            << (config.filter.empty() ? std::string("bypassed") : "installed (" + config.filter.string() + ")")
            << (echo_filter_muted() ? ", muted" : ", not muted") << "\n";
        return 0;
    }
    if (args[0] == "install") {
        config.filter = echo_filter_module();
        // An empty filter means bypassed, so without this stop an install lacking the module would
        // store a bypass and report success.
        if (config.filter.empty()) {
            err << "soundry-sim echo-filter: the filter module is not installed beside this program\n";
            return 1;
        }
    } else {
        config.filter.clear();
    }
    if (FAILED(win32::audio::engine::write_config(parsed->second, config))) {
        err << "soundry-sim echo-filter: the endpoint's configuration cannot be written\n";
        return 1;
    }
    out << win32::utf16_to_utf8(*id) << ": " << (args[0] == "install" ? "filter installed" : "filter bypassed") << "\n";
    return 0;
}

}  // namespace sim
