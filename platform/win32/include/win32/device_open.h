// The seam between CreateFileW and the device namespace: CreateFileW hands every path that
// starts with "\\" ("\\?\..." interface paths, "\\.\NAME" device names) to open_device.
#pragma once

#include <string_view>

#include "win32/types.h"

namespace win32 {

// Opens a device path. Returns a handle, or INVALID_HANDLE_VALUE with the last error set
// (ERROR_FILE_NOT_FOUND when no present device matches).
HANDLE open_device(std::u16string_view path, DWORD desired_access, DWORD flags_and_attributes);

}  // namespace win32
