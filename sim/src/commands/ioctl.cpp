// soundry-sim ioctl: sends one control request to the first present interface of a class.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <ostream>
#include <vector>

#include "common/device_interface.h"
#include "common/ioctl.h"
#include "sim/command.h"
#include "sim/devices.h"
#include "win32/device.h"
#include "win32/file.h"
#include "win32/guid.h"
#include "win32/unicode.h"

namespace {

// Sends a single synchronous control request to a device and prints the resulting error code and
// the returned bytes in hex. The target is a given path, the first interface of a given class, or
// the control device's interface when neither is named. The whole command line is parsed before
// the device is opened, so a usage error sends nothing. The size limit applies to the input and
// the output buffer alike.
constexpr std::size_t kMaxBytes = 2u * 1024u * 1024u;

// Appends one byte for each pair of digits: "0aff" adds 0x0a and 0xff. Because it appends, a
// repeated --in extends the input, and the limit is checked against the total. Empty text is valid
// and adds nothing.
bool parse_hex(const std::string& text, std::vector<BYTE>& bytes) {
    if (text.size() % 2) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        // strtoul would skip a leading space or accept a sign, so the first character is checked
        // as a digit; a bad second character leaves *end non-zero.
        if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        bytes.push_back(static_cast<BYTE>(value));
    }
    return bytes.size() <= kMaxBytes;
}

bool parse_number(const std::string& text, unsigned long max, unsigned long& value) {
    // strtoul accepts a minus sign and wraps the value around, so it is refused beforehand.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, and "010" gives 8.
    value = std::strtoul(text.c_str(), &end, 0);
    return !*end && value <= max;
}

// A control code: a number, or the name of a control-device request ("IOCTL_MSY_GET_INFO").
bool parse_code(const std::string& text, unsigned long& code) {
    if (const auto* info = msy::find_ioctl(text)) {
        code = info->code;
        return true;
    }
    return parse_number(text, 0xFFFFFFFFul, code);
}

int run_ioctl(const sim::Arguments& args, std::ostream& out, std::ostream& err) {
    constexpr const char* usage =
        "usage: soundry-sim ioctl [CLASS-GUID | --path DEVICE-PATH] CODE [--in HEX] [--out N]\n";
    if (args.empty()) {
        err << usage;
        return sim::kUsageError;
    }
    // A device path, or the first interface of a class; without either the control device's.
    std::optional<std::u16string> path;
    std::optional<GUID> interface_class;
    std::size_t code_at = 0;
    if (args[0] == "--path") {
        if (args.size() < 2 || args[1].empty()) {
            err << usage;
            return sim::kUsageError;
        }
        path = win32::utf8_to_utf16(args[1]);
        code_at = 2;
    } else {
        interface_class = win32::guid_from_utf8(args[0], true);
        // A first argument that is not a GUID is taken as the control code itself, and the class
        // falls back to the control device's.
        code_at = interface_class ? 1 : 0;
        if (!interface_class) interface_class = GUID_DEVINTERFACE_MSY;
    }
    unsigned long code = 0, out_size = 0;
    std::vector<BYTE> input;
    // This also catches a missing code, as in "--path X" with nothing after it, because code_at
    // then lies past the end.
    bool ok = code_at < args.size() && parse_code(args[code_at], code);
    // Options come as name and value, hence the step of two; a name without a value is an error.
    for (std::size_t i = code_at + 1; ok && i < args.size(); i += 2) {
        if (i + 1 >= args.size()) ok = false;
        else if (args[i] == "--in") ok = parse_hex(args[i + 1], input);
        else if (args[i] == "--out") ok = parse_number(args[i + 1], kMaxBytes, out_size);
        else ok = false;
    }
    if (!ok) {
        err << usage;
        return sim::kUsageError;
    }
    // Without a path the class is set by one of the two cases above, so it can be dereferenced
    // here.
    if (!path) path = sim::first_interface(*interface_class);
    if (!path) {
        err << "soundry-sim: no present interface of class " << args[0] << "\n";
        return 1;
    }
    // Opened without FILE_FLAG_OVERLAPPED, which lets the request below run synchronously with no
    // OVERLAPPED structure. Share mode 0 asks for exclusive access.
    HANDLE device = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        err << "soundry-sim: cannot open the device (error " << GetLastError() << ")\n";
        return 1;
    }
    std::vector<BYTE> output(out_size);
    DWORD bytes = 0;
    // Empty buffers are passed as null with length 0.
    const BOOL done = DeviceIoControl(device, static_cast<DWORD>(code), input.empty() ? nullptr : input.data(),
                                      static_cast<DWORD>(input.size()), output.empty() ? nullptr : output.data(),
                                      static_cast<DWORD>(output.size()), &bytes, nullptr);
    // Read before CloseHandle, which could overwrite the thread's last error.
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    CloseHandle(device);
    out << "status " << error << "\noutput ";
    // Both bounds matter: the device may return fewer bytes than the buffer holds, and a reported
    // count beyond the buffer must not be followed. Bytes returned along with a failed request are
    // printed too.
    for (DWORD i = 0; i < bytes && i < output.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", output[i]);
        out << hex;
    }
    out << "\n";
    return done ? 0 : 1;
}

}  // namespace

SOUNDRY_SIM_COMMAND(ioctl, {"ioctl", "send one control request to a device",
                            "usage: soundry-sim ioctl [CLASS-GUID | --path DEVICE-PATH] CODE [--in HEX] [--out N]\n"
                            "\n"
                            "Opens the first present interface of the device interface class (without\n"
                            "one: the control device's), or the device path (\\\\.\\NAME, an interface\n"
                            "path, either followed by \\...), and sends the control request CODE (decimal, hex\n"
                            "with 0x, or a control-device request name such as IOCTL_MSY_GET_INFO)\n"
                            "synchronously, with the\n"
                            "input bytes HEX (two hex digits a byte) and an output buffer of N bytes\n"
                            "(both at most 2 MiB). Prints two lines:\n"
                            "\n"
                            "  status <the Win32 error of the request, 0 on success>\n"
                            "  output <the output bytes the device returned, in hex>\n"
                            "\n"
                            "Exit code 0 when the request succeeded, 1 when it failed or no device was found.\n",
                            &run_ioctl});
