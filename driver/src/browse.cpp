// Browse hand-over between the dispatcher and the network browse handler.
#include "browse.h"

#include <map>
#include <mutex>

namespace {

// Guards g_waits and the handles in it.
std::mutex g_lock;
std::map<std::u16string, HANDLE, std::less<>> g_waits;

}  // namespace

HANDLE BeginBrowseWait(std::u16string_view identity) {
    std::lock_guard lock(g_lock);
    // One wait per identity: a second caller gets null and must not end the first one's wait.
    if (g_waits.count(identity)) return nullptr;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event) g_waits.emplace(std::u16string(identity), event);
    return event;
}

void EndBrowseWait(std::u16string_view identity) {
    std::lock_guard lock(g_lock);
    if (auto it = g_waits.find(identity); it != g_waits.end()) {
        CloseHandle(it->second);
        g_waits.erase(it);
    }
}

bool SignalBrowseAnswer(std::u16string_view identity) {
    std::lock_guard lock(g_lock);
    auto it = g_waits.find(identity);
    if (it == g_waits.end()) return false;
    // Set under the lock, so EndBrowseWait cannot close the handle between the lookup and this
    // call.
    SetEvent(it->second);
    return true;
}
