/*
 * Walks the present device interfaces of one class and returns the path of the first whose details
 * can be read and whose driver service matches, or nullopt.
 */
#include "sim/devices.h"

#include <vector>

#include "win32/device.h"

namespace sim {

std::optional<std::u16string> first_interface(const GUID& interface_class, std::u16string_view service) {
    HDEVINFO set = SetupDiGetClassDevsW(&interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::u16string> found;
    SP_DEVICE_INTERFACE_DATA itf{};
    itf.cbSize = sizeof itf;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInterfaces(set, nullptr, &interface_class, i, &itf); ++i) {
        DWORD size = 0;
        // Called without a buffer only to learn the size; the second call fills it.
        SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &size, nullptr);
        // Rounds up in 8-byte units, which also aligns the struct: 50 bytes give 7 units, 56
        // bytes.
        std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof *detail;
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, size, nullptr, &device)) continue;
        if (!service.empty()) {
            // Zero-filled, with the last character withheld from the call, so the name stays
            // terminated.
            WCHAR name[256] = {};
            if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, nullptr, reinterpret_cast<BYTE*>(name),
                                                   sizeof name - sizeof(WCHAR), nullptr) ||
                std::u16string_view(name) != service)
                continue;
        }
        found = std::u16string(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

}  // namespace sim
