/*
 * Maps numeric handles to shared kernel objects through one process-wide table guarded by a mutex.
 * Inserting issues a new value, lookup hands back a shared reference, and removal drops the entry.
 * A separate count per object tracks how many handles name it, so the object is told when the last
 * one goes, whatever references lookups still hold. The Win32 calls at the end turn failures into
 * SetLastError codes.
 */
#include "win32/handle.h"

#include <mutex>
#include <unordered_map>

#include "win32/error.h"
#include "win32/fault.h"

namespace win32 {
namespace {

struct Entry {
    std::shared_ptr<KernelObject> object;
    DWORD flags = 0;
};

struct HandleTable {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, Entry> entries;
    std::unordered_map<const KernelObject*, std::size_t> handle_counts;
    std::uintptr_t next = 0x100;
};

HandleTable& table() {
    static HandleTable* t = new HandleTable;  // outlives every static user
    return *t;
}

}  // namespace

HANDLE insert_handle(std::shared_ptr<KernelObject> object) {
    if (!object) return nullptr;
    auto& t = table();
    std::lock_guard lock(t.lock);
    // Values run 0x100, 0x104, 0x108; next only moves forward, so closing a handle does not free
    // its value for reuse.
    const std::uintptr_t value = t.next;
    t.next += 4;
    // Must come before the move below, which leaves object null.
    ++t.handle_counts[object.get()];
    t.entries.emplace(value, Entry{std::move(object), 0});
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> lookup_handle(HANDLE handle) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
    // The shared_ptr is copied under the lock, so the caller's object survives another thread
    // closing the handle.
    return it == t.entries.end() ? nullptr : it->second.object;
}

bool remove_handle(HANDLE handle) {
    // Declared outside the locked block so that, if this is the final reference, the object is
    // destroyed after the mutex is released.
    std::shared_ptr<KernelObject> object;
    bool last = false;
    {
        auto& t = table();
        std::lock_guard lock(t.lock);
        auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == t.entries.end()) return false;
        object = std::move(it->second.object);
        t.entries.erase(it);
        auto count = t.handle_counts.find(object.get());
        if (--count->second == 0) {
            t.handle_counts.erase(count);
            last = true;
        }
    }
    // Runs unlocked because the mutex is not recursive: a callback that closes or opens handles
    // would otherwise deadlock. With two handles to one object, the first close only lowers the
    // count to 1.
    if (last) object->on_last_handle_closed();
    return true;
}

std::size_t open_handle_count() {
    auto& t = table();
    std::lock_guard lock(t.lock);
    return t.entries.size();
}

}  // namespace win32

BOOL WINAPI CloseHandle(HANDLE hObject) {
    // Checked before removal, so an error reported here leaves the handle open.
    if (auto error = win32::fault::check("CloseHandle")) {
        SetLastError(*error);
        return FALSE;
    }
    if (!win32::remove_handle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags) {
    if (!win32::lookup_handle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpdwFlags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpdwFlags = 0;
    return TRUE;
}

BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD, DWORD) {
    if (!win32::lookup_handle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
