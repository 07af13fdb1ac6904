// Event objects, with the process's own namespace of named events.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "win32/error.h"
#include "win32/fault.h"
#include "win32/synch.h"
#include "win32/unicode.h"

namespace {

// The mode fixed at construction decides whether a successful wait uses up the signal; the waiting
// itself is left to the base class.
class Event final : public win32::WaitableObject {
public:
    Event(bool manual_reset, bool signalled) : manual_reset_(manual_reset), signalled_(signalled) {}

    bool signalled_locked() const override { return signalled_; }
    void acquired_locked() override {
        // An auto-reset event gives up its signal to the wait that acquired it, while a
        // manual-reset one stays signalled until reset() or pulse().
        if (!manual_reset_) signalled_ = false;
    }

    void set() {
        change_signal_state([this] { signalled_ = true; });
    }
    void reset() {
        std::lock_guard lock(wait_lock());
        signalled_ = false;
    }
    void pulse() {
        std::lock_guard lock(wait_lock());
        // The wait lock is held until the signal is down again, so other code taking that lock
        // never sees it up. An event that was already set also ends up cleared.
        signalled_ = true;
        release_waiters_locked();
        signalled_ = false;
    }

    void set_name(std::u16string name) { name_ = std::move(name); }
    ~Event() override;

private:
    const bool manual_reset_;
    bool signalled_;  // under the wait lock
    std::u16string name_;
};

// Named events of this process. A name lasts as long as its event (while a handle to it is open
// or a call is using it).
struct Names {
    std::mutex lock;
    std::map<std::u16string, std::weak_ptr<Event>, std::less<>> events;
};

Names& names() {
    // Never freed, so an event destroyed late in process exit still finds a live lock and map.
    static Names* n = new Names;
    return *n;
}

Event::~Event() {
    if (name_.empty()) return;
    auto& n = names();
    std::lock_guard lock(n.lock);
    // Weak pointers to an object have expired before its destructor runs, so expired() tells this
    // event's leftover slot from one that CreateEventW has since refilled.
    auto it = n.events.find(name_);
    // The name may already belong to a newer event.
    if (it != n.events.end() && it->second.expired()) n.events.erase(it);
}

// On null the last error is already set, and an armed fault wins even over a bad handle. Otherwise
// the returned pointer keeps the event alive for the rest of the call, even if the handle is
// closed meanwhile.
std::shared_ptr<Event> event_from(std::string_view call, HANDLE handle) {
    if (auto error = win32::fault::check(call)) {
        SetLastError(*error);
        return nullptr;
    }
    auto event = win32::lookup_handle_as<Event>(handle);
    if (!event) SetLastError(ERROR_INVALID_HANDLE);
    return event;
}

}  // namespace

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    if (auto error = win32::fault::check("CreateEventW")) {
        SetLastError(*error);
        return nullptr;
    }
    if (!lpName || !*lpName) {
        return win32::insert_handle(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
    }
    std::u16string name(lpName);
    if (name.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    auto& n = names();
    // Held from lookup to insertion, so two threads creating the same name end up sharing one
    // event.
    std::lock_guard lock(n.lock);
    // An unknown name gets an empty weak pointer here, so new and expired names take the same path
    // below.
    auto& slot = n.events[name];
    if (auto existing = slot.lock()) {
        // The reset mode and initial state passed in have no effect on an event that already
        // exists.
        HANDLE handle = win32::insert_handle(existing);
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    auto event = std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE);
    event->set_name(name);
    slot = event;
    HANDLE handle = win32::insert_handle(std::move(event));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// The fault check happens in CreateEventW, so a fault for this call has to be armed under that
// name.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
    if (!lpName) return CreateEventW(lpEventAttributes, bManualReset, bInitialState, nullptr);
    const std::u16string name = win32::utf8_to_utf16(lpName);
    return CreateEventW(lpEventAttributes, bManualReset, bInitialState, name.c_str());
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    auto event = event_from("SetEvent", hEvent);
    if (!event) return FALSE;
    event->set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto event = event_from("ResetEvent", hEvent);
    if (!event) return FALSE;
    event->reset();
    return TRUE;
}

BOOL WINAPI PulseEvent(HANDLE hEvent) {
    auto event = event_from("PulseEvent", hEvent);
    if (!event) return FALSE;
    event->pulse();
    return TRUE;
}
