// SetupAPI over the machine's device namespace: a device information set is a snapshot of
// the published devices and their interfaces of one class.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "device_internal.h"
#include "inf_file.h"
#include "win32/file.h"
#include "win32/error.h"
#include "win32/fault.h"
#include "win32/guid.h"
#include "win32/setupapi.h"
#include "win32/unicode.h"

namespace win32::device::detail {
namespace {

// Interfaces refer to devices by position, and callers hold positions in DevInst and Reserved.
// Neither vector is changed once the set is in the table, which keeps those positions valid.
struct DeviceInfoSet {
    struct Interface {
        // Zero-based index into `devices`, whereas DevInst in the API structures is one-based.
        std::size_t device;
        GUID interface_class;
        std::u16string path;
        bool present;
    };
    std::vector<Record> devices;
    std::vector<Interface> interfaces;
    // Sets made by SetupDiCreateDeviceInfoList: their class, install parameters and driver list.
    std::optional<GUID> setup_class;
    // Stored as the caller gave it; DI_ENUMSINGLEINF is the bit that SetupDiBuildDriverInfoList
    // acts on.
    DWORD install_flags = 0;
    std::u16string driver_path;
    struct Driver {
        std::u16string description, manufacturer, provider;
    };
    // Replaced as a whole by SetupDiBuildDriverInfoList; the position is the MemberIndex of
    // SetupDiEnumDriverInfoW.
    std::vector<Driver> class_drivers;
};

// The lock covers the map and the counter. Calls work on a set's contents after releasing it.
struct SetTable {
    std::mutex lock;
    std::map<std::uintptr_t, std::shared_ptr<DeviceInfoSet>> sets;
    std::uintptr_t next = 0x5e700000;
};

// Allocated once and not deleted, so the table is still usable by calls made while static objects
// are being destroyed at exit.
SetTable& set_table() {
    static SetTable* table = new SetTable;
    return *table;
}

// Returns shared ownership, so a set destroyed by another thread lives on until the current call
// is done with it. A failed lookup has already set the last error, and callers just return FALSE.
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

// Lets a failed check set the error and leave in one return statement.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Reads the class from the device's registry-style property. A missing property, a type other than
// REG_SZ or text that is not a GUID gives GUID_NULL.
GUID setup_class(const Record& device) {
    auto it = device.properties.find(SPDRP_CLASSGUID);
    if (it == device.properties.end() || it->second.type != REG_SZ) return GUID_NULL;
    // Copied into a string of whole characters, as the property holds raw bytes. 78 bytes give 39
    // characters; an odd last byte is left out.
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
    // The size is checked before any other field is read, as it tells whether the caller uses this
    // layout.
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    // DevInst counts from 1, so 0 marks a structure that was not filled. In a set of three devices
    // 1 to 3 are valid, and 3 selects devices[2].
    if (data->DevInst == 0 || data->DevInst > set.devices.size()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return nullptr;
    }
    return &set.devices[data->DevInst - 1];
}

// The counterpart of device_of: index 0 is handed out as DevInst 1. ClassGuid is the device's
// setup class, not an interface class. The caller has to check cbSize beforehand, as it is neither
// tested nor written here.
void fill_device(const DeviceInfoSet& set, std::size_t index, SP_DEVINFO_DATA* data) {
    data->ClassGuid = setup_class(set.devices[index]);
    data->DevInst = static_cast<DWORD>(index + 1);
    data->Reserved = 0;
}

// The handle is a key into the table, not a pointer to the set. The counter only moves forward, so
// a destroyed set's handle is not handed out again for a later one.
std::uintptr_t insert_set(std::shared_ptr<DeviceInfoSet> set) {
    auto& table = set_table();
    std::lock_guard lock(table.lock);
    const auto handle = table.next;
    table.next += 8;
    table.sets.emplace(handle, std::move(set));
    return handle;
}

void copy_cut(std::u16string_view text, WCHAR (&out)[LINE_LEN]) {
    // Leaves room for the terminator: with LINE_LEN at 256, a text of 300 characters is cut to
    // 255.
    const std::size_t n = std::min<std::size_t>(text.size(), LINE_LEN - 1);
    std::copy_n(text.begin(), n, out);
    out[n] = 0;
}

// The models a driver list is built from: [Manufacturer] in file order.
std::vector<DeviceInfoSet::Driver> class_drivers_of(const win32::inf::File& inf) {
    std::vector<DeviceInfoSet::Driver> out;
    const auto* manufacturers = inf.section(u"Manufacturer");
    if (!manufacturers) return out;
    // Read once, since the provider belongs to the file and is the same for each driver in it.
    const std::u16string provider = inf.value(u"Version", u"Provider").value_or(u"");
    for (const auto& entry : manufacturers->lines) {
        // The first value names the models section; the values after it are target decorations.
        if (entry.values.empty() || entry.values.front().empty()) continue;
        const std::u16string& models = entry.values.front();
        const win32::inf::Section* section = nullptr;
        // Takes the first NTamd64 decoration whose section exists. For the values Model, NTx86,
        // NTamd64.10.0 it skips NTx86 and looks for the section Model.NTamd64.10.0.
        for (std::size_t i = 1; i < entry.values.size() && !section; ++i) {
            const std::u16string& target = entry.values[i];
            if (target.size() >= 7 && win32::equals_ignore_case(std::u16string_view(target).substr(0, 7), u"NTamd64"))
                section = inf.section(models + u"." + target);
        }
        // Falls back to the undecorated section when no decorated one was found; a manufacturer
        // with neither adds no drivers.
        if (!section) section = inf.section(models);
        if (!section) continue;
        // A line without a key has no separate display name, so the models name stands in for the
        // manufacturer.
        const std::u16string manufacturer = entry.key.empty() ? models : entry.key;
        for (const auto& model : section->lines)
            if (!model.key.empty()) out.push_back({model.key, manufacturer, provider});
    }
    return out;
}

}  // namespace
}  // namespace win32::device::detail

using namespace win32::device::detail;

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
    if (auto error = win32::fault::check("SetupDiGetClassDevsW")) {
        // Handle-returning calls report failure as INVALID_HANDLE_VALUE, so they cannot use
        // fail().
        SetLastError(*error);
        return INVALID_HANDLE_VALUE;
    }
    // Only interface sets exist here.
    if (!(Flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    const bool all_classes = (Flags & DIGCF_ALLCLASSES) != 0;
    // The class comparison below dereferences ClassGuid unless all classes were asked for, so a
    // null one has to be refused here.
    if (!ClassGuid && !all_classes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    const std::u16string_view enumerator = win32::wide_view(Enumerator);
    for (auto& record : read_records()) {
        if ((Flags & DIGCF_PRESENT) && !record.present) continue;
        // The enumerator is compared with the whole instance id, ignoring case, so a mere prefix
        // such as a bus name does not match.
        if (!enumerator.empty() && !win32::equals_ignore_case(enumerator, record.instance_id)) continue;
        bool any = false;
        for (const auto& itf : record.interfaces) {
            if (!all_classes && !(itf.interface_class == *ClassGuid)) continue;
            // The device is not in the set yet; devices.size() is the index it will get when it is
            // added after this loop. With two devices kept so far, the interfaces of the next one
            // get index 2.
            set->interfaces.push_back({set->devices.size(), itf.interface_class,
                                       win32::device::interface_path(record.instance_id, itf.interface_class, itf.reference),
                                       record.present});
            any = true;
        }
        // Added once however many interfaces matched, and only if one did. The move must follow
        // the loop, which still reads the record.
        if (any) set->devices.push_back(std::move(record));
    }
    // No match still gives a valid handle to an empty set; the caller finds out when enumeration
    // ends at once.
    return reinterpret_cast<HDEVINFO>(insert_set(std::move(set)));
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    auto& table = set_table();
    std::lock_guard lock(table.lock);
    // Drops the table's reference; a call still using the set keeps it alive until it returns.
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
    // device_of has already set the last error, so FALSE is returned directly to keep it.
    if (DeviceInfoData && !(device = device_of(*set, DeviceInfoData))) return FALSE;
    DWORD seen = 0;
    for (std::size_t i = 0; i < set->interfaces.size(); ++i) {
        const auto& itf = set->interfaces[i];
        if (!(itf.interface_class == *InterfaceClassGuid)) continue;
        // Comparing addresses works because device_of returns a pointer into this same vector.
        if (device && &set->devices[itf.device] != device) continue;
        // Counts only interfaces that pass the filters. If those at positions 0, 2 and 5 match,
        // MemberIndex 1 selects position 2 and Reserved becomes 3.
        if (seen++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = itf.interface_class;
        DeviceInterfaceData->Flags = itf.present ? SPINT_ACTIVE : 0;
        // The one-based position in the whole set, by which SetupDiGetDeviceInterfaceDetailW finds
        // the interface again. Zero is left to mean an unfilled structure.
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    // The normal end of an enumeration, also reached at index 0 when nothing matches.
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
    // Only Reserved identifies the interface; the class and flags in the structure are not
    // consulted.
    const ULONG_PTR index = DeviceInterfaceData->Reserved;
    if (index == 0 || index > set->interfaces.size()) return fail(ERROR_INVALID_PARAMETER);
    const auto& itf = set->interfaces[index - 1];

    constexpr std::size_t header = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    // In bytes, with the terminator: a path of 10 characters needs the header of 4 plus 22, so 26.
    const std::size_t needed = header + (itf.path.size() + 1) * sizeof(WCHAR);
    // The size is reported in a DWORD, so a larger one could not be returned intact.
    if (needed > 0xFFFFFFFFu) return fail(ERROR_INSUFFICIENT_BUFFER);
    // Set before the buffer checks so that a caller can ask for the size first, passing no buffer
    // and size 0. That call gets the size here and then ERROR_INSUFFICIENT_BUFFER.
    if (RequiredSize) *RequiredSize = static_cast<DWORD>(needed);
    if (DeviceInterfaceDetailData) {
        // cbSize is the fixed size of the structure; the length of the whole buffer comes in the
        // separate size argument.
        if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            return fail(ERROR_INVALID_USER_BUFFER);
    } else if (DeviceInterfaceDetailDataSize != 0) {
        return fail(ERROR_INVALID_USER_BUFFER);
    }
    if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    // Checked before the path is copied, so a bad device structure fails with the detail buffer
    // untouched.
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);

    // The extra character is the terminator, which c_str() guarantees.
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
    // MemberIndex counts from 0 and follows the order of the snapshot; index 0 yields the device
    // with DevInst 1.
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
    // A null buffer is accepted only with size 0, which is how a caller asks for the size.
    if (!PropertyBuffer && PropertyBufferSize) return fail(ERROR_INVALID_PARAMETER);
    auto it = device->properties.find(Property);
    if (it == device->properties.end()) return fail(ERROR_INVALID_DATA);
    const auto& value = it->second;
    // Type and size are reported before the size test, so a caller whose buffer is too small still
    // learns both.
    if (PropertyRegDataType) *PropertyRegDataType = value.type;
    if (RequiredSize) *RequiredSize = static_cast<DWORD>(value.data.size());
    if (PropertyBufferSize < value.data.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    // An empty value succeeds even with a null buffer, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (!value.data.empty()) std::memcpy(PropertyBuffer, value.data.data(), value.data.size());
    return TRUE;
}

// ---- INF files and driver lists ------------------------------------------------------------------

BOOL WINAPI SetupDiGetINFClassW(PCWSTR InfName, LPGUID ClassGuid, PWSTR ClassName, DWORD ClassNameSize,
                                PDWORD RequiredSize) {
    if (auto error = win32::fault::check("SetupDiGetINFClassW")) return fail(*error);
    // Allows a null ClassName only with size 0, the form used to ask for the length.
    if (!InfName || !ClassGuid || (!ClassName && ClassNameSize)) return fail(ERROR_INVALID_PARAMETER);
    const auto path = win32::to_host_path(win32::wide_view(InfName));
    if (!path) return fail(ERROR_INVALID_NAME);
    DWORD error = 0;
    const auto inf = win32::inf::load(*path, error);
    if (!inf) return fail(error);
    const auto name = inf->value(u"Version", u"Class");
    const auto guid_text = inf->value(u"Version", u"ClassGUID");
    // Either entry is enough: a file with only ClassGUID succeeds with an empty class name, and
    // one with only Class gives GUID_NULL.
    if ((!name || name->empty()) && !guid_text) return fail(ERROR_NO_ASSOCIATED_CLASS);
    const std::u16string class_name = name.value_or(u"");
    // MAX_CLASS_NAME_LEN counts the terminator, so a name of exactly that length is already too
    // long.
    if (class_name.size() >= MAX_CLASS_NAME_LEN) return fail(ERROR_INVALID_CLASS);
    *ClassGuid = guid_text ? win32::guid_from_string(*guid_text).value_or(GUID_NULL) : GUID_NULL;
    // Counted in characters, not bytes, and with the terminator: "Net" reports 4.
    if (RequiredSize) *RequiredSize = static_cast<DWORD>(class_name.size() + 1);
    // Also stops the sizing call with a null ClassName, as size 0 is always too small. The GUID
    // has been stored by then.
    if (ClassNameSize < class_name.size() + 1) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(class_name.begin(), class_name.end(), ClassName);
    ClassName[class_name.size()] = 0;
    return TRUE;
}

HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID* ClassGuid, HWND) {
    if (auto error = win32::fault::check("SetupDiCreateDeviceInfoList")) {
        SetLastError(*error);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    // Without a class the set stays unrestricted, and SetupDiBuildDriverInfoList skips its class
    // comparison.
    if (ClassGuid) set->setup_class = *ClassGuid;
    return reinterpret_cast<HDEVINFO>(insert_set(std::move(set)));
}

BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams) {
    auto set = find_set(DeviceInfoSet);
    if (!set) return FALSE;
    // The parameters belong to the set as a whole; a request for a single device is refused.
    if (DeviceInfoData || !DeviceInstallParams) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) return fail(ERROR_INVALID_USER_BUFFER);
    // Clears everything after cbSize, which keeps the caller's value. The zeros also terminate
    // DriverPath, since the copy below writes no terminator.
    std::memset(reinterpret_cast<BYTE*>(DeviceInstallParams) + sizeof(DWORD), 0,
                sizeof(SP_DEVINSTALL_PARAMS_W) - sizeof(DWORD));
    DeviceInstallParams->Flags = set->install_flags;
    // Fits with room for a terminator, because SetupDiSetDeviceInstallParamsW accepts only paths
    // shorter than MAX_PATH.
    std::copy(set->driver_path.begin(), set->driver_path.end(), DeviceInstallParams->DriverPath);
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams) {
    if (auto error = win32::fault::check("SetupDiSetDeviceInstallParamsW")) return fail(*error);
    auto set = find_set(DeviceInfoSet);
    if (!set) return FALSE;
    if (DeviceInfoData || !DeviceInstallParams) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) return fail(ERROR_INVALID_USER_BUFFER);
    const auto path = win32::wide_view_bounded(DeviceInstallParams->DriverPath, MAX_PATH);
    if (path.size() == MAX_PATH) return fail(ERROR_INVALID_PARAMETER);  // not terminated
    // Only the flags and the driver path are kept; other fields passed in read back as zero.
    set->install_flags = DeviceInstallParams->Flags;
    set->driver_path = std::u16string(path);
    return TRUE;
}

BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType) {
    if (auto error = win32::fault::check("SetupDiBuildDriverInfoList")) return fail(*error);
    auto set = find_set(DeviceInfoSet);
    if (!set) return FALSE;
    if (DriverType != SPDIT_CLASSDRIVER || DeviceInfoData) return fail(ERROR_INVALID_PARAMETER);
    // Cleared before the early returns below, so a build that finds nothing leaves an empty list
    // and not the previous one.
    set->class_drivers.clear();
    // Drivers are listed only from a single INF named in DriverPath, so the flag and the path must
    // be set through SetupDiSetDeviceInstallParamsW first. Otherwise the call succeeds with an
    // empty list.
    if (!(set->install_flags & DI_ENUMSINGLEINF) || set->driver_path.empty()) return TRUE;
    const auto path = win32::to_host_path(set->driver_path);
    DWORD error = 0;
    const auto inf = path ? win32::inf::load(*path, error) : std::nullopt;
    if (!inf) return TRUE;  // nothing to list from a file that cannot be read
    if (set->setup_class) {
        const auto text = inf->value(u"Version", u"ClassGUID");
        // A missing or malformed ClassGUID becomes GUID_NULL, so such a file is left out unless
        // the set was itself made for GUID_NULL.
        const GUID guid = text ? win32::guid_from_string(*text).value_or(GUID_NULL) : GUID_NULL;
        if (!(guid == *set->setup_class)) return TRUE;
    }
    set->class_drivers = class_drivers_of(*inf);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDriverInfoW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                                   DWORD MemberIndex, PSP_DRVINFO_DATA_W DriverInfoData) {
    if (auto error = win32::fault::check("SetupDiEnumDriverInfoW")) return fail(*error);
    auto set = find_set(DeviceInfoSet);
    if (!set) return FALSE;
    if (DriverType != SPDIT_CLASSDRIVER || DeviceInfoData || !DriverInfoData) return fail(ERROR_INVALID_PARAMETER);
    if (DriverInfoData->cbSize != sizeof(SP_DRVINFO_DATA_W)) return fail(ERROR_INVALID_USER_BUFFER);
    // Also the result at index 0 when no list has been built or the build found nothing.
    if (MemberIndex >= set->class_drivers.size()) return fail(ERROR_NO_MORE_ITEMS);
    const auto& driver = set->class_drivers[MemberIndex];
    // Zeroes all but cbSize, so fields that are not filled below, such as the driver's date and
    // version, read as zero.
    std::memset(reinterpret_cast<BYTE*>(DriverInfoData) + sizeof(DWORD), 0, sizeof(SP_DRVINFO_DATA_W) - sizeof(DWORD));
    DriverInfoData->DriverType = SPDIT_CLASSDRIVER;
    DriverInfoData->Reserved = MemberIndex + 1;
    // The structure has fixed-size text fields, so a longer name is cut without an error.
    copy_cut(driver.description, DriverInfoData->Description);
    copy_cut(driver.manufacturer, DriverInfoData->MfgName);
    copy_cut(driver.provider, DriverInfoData->ProviderName);
    return TRUE;
}
