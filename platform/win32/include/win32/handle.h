// The process's handle table. Every HANDLE the platform gives out (events, threads, files,
// devices, thread-pool work, ...) names a KernelObject held here. Handle values are never
// reused within a process, so a stale handle fails with ERROR_INVALID_HANDLE instead of
// reaching another object.
#pragma once

#include <memory>

#include "win32/types.h"

namespace win32 {

class KernelObject : public std::enable_shared_from_this<KernelObject> {
public:
    virtual ~KernelObject() = default;
    // Called once when the last handle naming this object is closed. The object may live on
    // (other owners, pending work) after that.
    virtual void on_last_handle_closed() {}
};

// Adds `object` to the table and returns its new handle (never null, never
// INVALID_HANDLE_VALUE, a multiple of 4 as on Windows).
HANDLE insert_handle(std::shared_ptr<KernelObject> object);

// The object a handle names, or null (a closed, unknown or pseudo handle).
std::shared_ptr<KernelObject> lookup_handle(HANDLE handle);

template <class T>
std::shared_ptr<T> lookup_handle_as(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookup_handle(handle));
}

// Removes the handle; false when it names nothing. Runs on_last_handle_closed when this was
// the object's last handle, outside the table's lock.
bool remove_handle(HANDLE handle);

// Number of open handles (for leak checks in tests).
std::size_t open_handle_count();

}  // namespace win32

#define HANDLE_FLAG_INHERIT 0x00000001
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002

BOOL WINAPI CloseHandle(HANDLE hObject);
BOOL WINAPI GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags);
BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);
