// Times settings requests to the control device from one client: N meeting-mode SETs and N GETs,
// interleaved, each a DeviceIoControl on a handle opened once. Prints the medians in
// microseconds. Used by settings_write_cost.sh with the driver host running.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include "common/device_interface.h"
#include "common/ioctl.h"
#include "win32/file.h"
#include "win32/setupapi.h"

namespace {

// Gives the path of the first present interface of the class, or an empty string when the set, the
// enumeration or the detail call fails, which main treats as no device. Only index 0 is asked for.
std::u16string first_interface(const GUID& interface_class) {
    HDEVINFO set = SetupDiGetClassDevsW(&interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return {};
    std::u16string found;
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &interface_class, 0, &itf)) {
        DWORD size = 0;
        // Called without a buffer just to learn the byte count in size, so its failure is expected
        // and the result is not checked.
        SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &size, nullptr);
        // Elements of 64 bits align the buffer for the structure laid over it, and the extra one
        // covers the division's remainder: 90 bytes give 11 + 1 elements, 96 bytes.
        std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // The fixed structure's size, not the buffer's, which is passed separately as size.
        detail->cbSize = sizeof *detail;
        if (SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, size, nullptr, nullptr)) found = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Sorts its own copy. An even count yields the upper middle sample: v[100] of 200.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::u16string path = first_interface(GUID_DEVINTERFACE_MSY);
    HANDLE device = path.empty() ? INVALID_HANDLE_VALUE
                                 : CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "settings_request_timer: cannot open the control device\n");
        return 1;
    }
    std::vector<double> set_us, get_us;
    for (int i = 0; i < n; ++i) {
        // The mode alternates between 2 and 3, so a GET returning the previous SET's value fails
        // the check below, as does an out left at 0.
        DWORD mode = 2 + i % 2, out = 0, bytes = 0;
        auto t0 = std::chrono::steady_clock::now();
        const BOOL set_ok = DeviceIoControl(device, IOCTL_MSY_SET_MODE_MTG, &mode, sizeof mode, nullptr, 0, &bytes, nullptr);
        auto t1 = std::chrono::steady_clock::now();
        const BOOL get_ok = DeviceIoControl(device, IOCTL_MSY_GET_ALL_SP_MTG, nullptr, 0, &out, sizeof out, &bytes, nullptr);
        auto t2 = std::chrono::steady_clock::now();
        if (!set_ok || !get_ok || out != mode) {
            std::fprintf(stderr, "settings_request_timer: request %d failed\n", i);
            return 1;
        }
        set_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        get_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    CloseHandle(device);
    // The last figure subtracts the two medians; it is not the median of per-pair differences.
    std::printf("median over %d: SET %.0f us, GET %.0f us, SET - GET %.0f us\n", n, median(set_us), median(get_us),
                median(set_us) - median(get_us));
    return 0;
}
