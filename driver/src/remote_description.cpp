/*
 * Produces two strings for the device registration and hands each to the caller as a new BSTR,
 * which the caller frees. The description is read whole from its file, converted to wide
 * characters and only then given the computer's name. The UDN is cut from the registrar's
 * identifier, so it can be made only after the registration.
 */
#include "remote_description.h"

#include <string>
#include <string_view>
#include <vector>

#include "win32/file.h"
#include "win32/sysinfo.h"
#include "win32/wstring.h"

namespace {

// A description larger than this is not the one installed with the driver.
constexpr LONGLONG kMaxDescriptionBytes = 1 << 20;

// The first call yields the size with the terminator, the second the length without it: for "PC1"
// 4, then 3, so the resize drops the extra zero. Empty on failure, which makes the placeholder
// vanish.
std::u16string PhysicalNetBiosName() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNamePhysicalNetBIOS, nullptr, &size);
    if (size == 0) return {};
    std::u16string name(size, u'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalNetBIOS, name.data(), &size)) return {};
    name.resize(size);
    return name;
}

}  // namespace

DWORD LoadDescriptionXml(const WCHAR* path, BSTR* out) {
    if (!path || !out) return 0;
    *out = nullptr;
    const std::u16string name = PhysicalNetBiosName();
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size{};
    std::vector<char> raw;
    DWORD read = 0;
    // The size is checked before the resize, so the limit also bounds the allocation.
    const bool ok = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= kMaxDescriptionBytes &&
                    (raw.resize(static_cast<std::size_t>(size.QuadPart)),
                     ReadFile(file, raw.data(), static_cast<DWORD>(raw.size()), &read, nullptr)) &&
                    read > 0;
    CloseHandle(file);
    if (!ok) return 0;
    const int wide = MultiByteToWideChar(CP_ACP, 0, raw.data(), static_cast<int>(read), nullptr, 0);
    if (wide <= 0) return 0;
    std::u16string text(static_cast<std::size_t>(wide), u'\0');
    if (MultiByteToWideChar(CP_ACP, 0, raw.data(), static_cast<int>(read), text.data(), wide) != wide) return 0;
    if (const auto at = text.find(u"%s"); at != std::u16string::npos) text.replace(at, 2, name);
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? 1 : 0;
}

HRESULT MakeUdnFromDeviceId(const WCHAR* device_id, BSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    const std::u16string_view id = device_id ? std::u16string_view(device_id) : std::u16string_view();
    if (id.size() < 2) return E_INVALIDARG;
    // "{ab}" has 4 characters; the 2 from index 1 are kept, giving "uuid:ab".
    const std::u16string udn = u"uuid:" + std::u16string(id.substr(1, id.size() - 2));
    *out = SysAllocStringLen(udn.data(), static_cast<UINT>(udn.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}
