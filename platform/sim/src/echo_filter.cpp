/*
 * Keeps a mute flag as one character in a file and publishes a device whose control request
 * changes it. A valid request goes from Control to set_echo_filter_muted, which replaces the file;
 * echo_filter_muted reads it afresh on each call, so the file is the only shared state. A separate
 * lookup finds a module beside the running executable.
 */
#include "sim/echo_filter.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <system_error>

#include "common/outside_devices.h"

namespace sim {
namespace {

constexpr const char* kModuleName = "libKeStoreCFilter.so";

class Control final : public win32::device::Device {
public:
    void on_request(const win32::device::RequestPtr& request) override {
        if (request->code() != IOCTL_KESTORECFILTER_SET_MUTE) {
            request->complete(STATUS_INVALID_DEVICE_REQUEST);
            return;
        }
        DWORD value = 0;
        if (request->input().size() == sizeof value) std::memcpy(&value, request->input().data(), sizeof value);
        // Input and output must each be exactly one DWORD, and the input 0 or 1; otherwise the
        // request fails before the file is touched.
        if (request->input().size() != sizeof value || request->output_length() != sizeof(DWORD) || value > 1) {
            request->complete(STATUS_INVALID_PARAMETER);
            return;
        }
        if (!set_echo_filter_muted(value == 1)) {
            request->complete(STATUS_IO_DEVICE_ERROR);
            return;
        }
        const DWORD status = 0;
        std::memcpy(request->output().data(), &status, sizeof status);
        request->complete(STATUS_SUCCESS, sizeof status);
    }
};

}  // namespace

bool echo_filter_muted() {
    std::ifstream in(echo_filter_mute_path());
    // A missing or empty file leaves this default, so it reads as not muted.
    char c = '0';
    return in.get(c) && c == '1';
}

bool set_echo_filter_muted(bool muted) {
    const auto path = echo_filter_mute_path();
    auto temp = path;
    temp += ".tmp";
    {
        // The inner scope closes the stream, flushing the character, before the rename puts the
        // new file in place of the old one.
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

std::filesystem::path echo_filter_module() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const auto module = self.parent_path() / kModuleName;
    return std::filesystem::exists(module, ec) ? module : std::filesystem::path{};
}

}  // namespace sim
