// Placeholder until the device namespace exists: no device is present.
#include "win32/device_open.h"

#include "win32/error.h"

namespace win32 {

HANDLE open_device(std::u16string_view, DWORD, DWORD) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

}  // namespace win32
