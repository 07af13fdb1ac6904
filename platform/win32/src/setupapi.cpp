// SetupAPI over the machine's device namespace: a device information set is a snapshot of
// the published devices and their interfaces of one class.
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "device_internal.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/guid.h"
#include "win32/setupapi.h"
#include "win32/unicode.h"

namespace win32::device::detail {
namespace {

struct DeviceInfoSet {
    struct Interface {
        std::size_t device;
        GUID interface_class;
        std::u16string path;
        bool present;
    };
    std::vector<Record> devices;
    std::vector<Interface> interfaces;
};

struct SetTable {
    std::mutex lock;
    std::map<std::uintptr_t, std::shared_ptr<DeviceInfoSet>> sets;
    std::uintptr_t next = 0x5e700000;
};

SetTable& set_table() {
    static SetTable* table = new SetTable;
    return *table;
}

std::shared_ptr<DeviceInfoSet> find_set(HDEVINFO handle) {
    auto& table = set_table();
    std::lock_guard lock(table.lock);
    auto it = table.sets.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.sets.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

GUID setup_class(const Record& device) {
    auto it = device.properties.find(SPDRP_CLASSGUID);
    if (it == device.properties.end() || it->second.type != REG_SZ) return GUID_NULL;
    std::u16string text(it->second.data.size() / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), it->second.data.data(), text.size() * sizeof(WCHAR));
    return guid_from_string(wide_view_bounded(text.c_str(), text.size())).value_or(GUID_NULL);
}

// The device a SP_DEVINFO_DATA names in the set; null with the last error set.
const Record* device_of(const DeviceInfoSet& set, const SP_DEVINFO_DATA* data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    if (data->DevInst == 0 || data->DevInst > set.devices.size()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return nullptr;
    }
    return &set.devices[data->DevInst - 1];
}

void fill_device(const DeviceInfoSet& set, std::size_t index, SP_DEVINFO_DATA* data) {
    data->ClassGuid = setup_class(set.devices[index]);
    data->DevInst = static_cast<DWORD>(index + 1);
    data->Reserved = 0;
}

}  // namespace
}  // namespace win32::device::detail

using namespace win32::device::detail;

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
    if (auto error = win32::fault::check("SetupDiGetClassDevsW")) {
        SetLastError(*error);
        return INVALID_HANDLE_VALUE;
    }
    // Only interface sets exist here.
    if (!(Flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    const bool all_classes = (Flags & DIGCF_ALLCLASSES) != 0;
    if (!ClassGuid && !all_classes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    const std::u16string_view enumerator = win32::wide_view(Enumerator);
    for (auto& record : read_records()) {
        if ((Flags & DIGCF_PRESENT) && !record.present) continue;
        if (!enumerator.empty() && !win32::equals_ignore_case(enumerator, record.instance_id)) continue;
        bool any = false;
        for (const auto& itf : record.interfaces) {
            if (!all_classes && !(itf.interface_class == *ClassGuid)) continue;
            set->interfaces.push_back({set->devices.size(), itf.interface_class,
                                       win32::device::interface_path(record.instance_id, itf.interface_class, itf.reference),
                                       record.present});
            any = true;
        }
        if (any) set->devices.push_back(std::move(record));
    }
    auto& table = set_table();
    std::lock_guard lock(table.lock);
    const auto handle = table.next;
    table.next += 8;
    table.sets.emplace(handle, std::move(set));
    return reinterpret_cast<HDEVINFO>(handle);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    auto& table = set_table();
    std::lock_guard lock(table.lock);
    if (!table.sets.erase(reinterpret_cast<std::uintptr_t>(DeviceInfoSet))) return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    if (auto error = win32::fault::check("SetupDiEnumDeviceInterfaces")) return fail(*error);
    auto set = find_set(DeviceInfoSet);
    if (!set) return FALSE;
    if (!InterfaceClassGuid || !DeviceInterfaceData) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    const Record* device = nullptr;
    if (DeviceInfoData && !(device = device_of(*set, DeviceInfoData))) return FALSE;
    DWORD seen = 0;
    for (std::size_t i = 0; i < set->interfaces.size(); ++i) {
        const auto& itf = set->interfaces[i];
        if (!(itf.interface_class == *InterfaceClassGuid)) continue;
        if (device && &set->devices[itf.device] != device) continue;
        if (seen++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = itf.interface_class;
        DeviceInterfaceData->Flags = itf.present ? SPINT_ACTIVE : 0;
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    return fail(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData) {
    if (auto error = win32::fault::check("SetupDiGetDeviceInterfaceDetailW")) return fail(*error);
    auto set = find_set(DeviceInfoSet);
    if (!set) return FALSE;
    if (!DeviceInterfaceData) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    const ULONG_PTR index = DeviceInterfaceData->Reserved;
    if (index == 0 || index > set->interfaces.size()) return fail(ERROR_INVALID_PARAMETER);
    const auto& itf = set->interfaces[index - 1];

    constexpr std::size_t header = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    const std::size_t needed = header + (itf.path.size() + 1) * sizeof(WCHAR);
    if (needed > 0xFFFFFFFFu) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (RequiredSize) *RequiredSize = static_cast<DWORD>(needed);
    if (DeviceInterfaceDetailData) {
        if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            return fail(ERROR_INVALID_USER_BUFFER);
    } else if (DeviceInterfaceDetailDataSize != 0) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);

    std::memcpy(DeviceInterfaceDetailData->DevicePath, itf.path.c_str(), (itf.path.size() + 1) * sizeof(WCHAR));
    if (DeviceInfoData) fill_device(*set, itf.device, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
    if (auto error = win32::fault::check("SetupDiEnumDeviceInfo")) return fail(*error);
    auto set = find_set(DeviceInfoSet);
    if (!set) return FALSE;
    if (!DeviceInfoData) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (MemberIndex >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
    fill_device(*set, MemberIndex, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
    if (auto error = win32::fault::check("SetupDiGetDeviceRegistryPropertyW")) return fail(*error);
    auto set = find_set(DeviceInfoSet);
    if (!set) return FALSE;
    const Record* device = device_of(*set, DeviceInfoData);
    if (!device) return FALSE;
    if (!PropertyBuffer && PropertyBufferSize) return fail(ERROR_INVALID_PARAMETER);
    auto it = device->properties.find(Property);
    if (it == device->properties.end()) return fail(ERROR_INVALID_DATA);
    const auto& value = it->second;
    if (PropertyRegDataType) *PropertyRegDataType = value.type;
    if (RequiredSize) *RequiredSize = static_cast<DWORD>(value.data.size());
    if (PropertyBufferSize < value.data.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (!value.data.empty()) std::memcpy(PropertyBuffer, value.data.data(), value.data.size());
    return TRUE;
}
