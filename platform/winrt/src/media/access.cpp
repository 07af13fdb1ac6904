// Device access: the microphone privacy switch in the registry and its watcher.
#include <map>
#include <thread>

#include "endpoints.h"
#include "win32/registry.h"
#include "win32/synch.h"
#include "win32/unicode.h"

namespace winrt::impl {
namespace {

// Turns the registry's microphone consent values into a device access status and tells listeners
// when that status changes. Status queries read the registry afresh, machine switch before user
// switch. Change reports come from a background thread per machine root, which sleeps on one event
// shared by two registry watches and calls listeners after dropping its lock. A subscription is a
// shared pointer whose deleter removes the listener, so its holder decides how long it lasts.
// DeviceAccessInformation objects sit on top: their kind, fixed at creation, decides whether they
// follow the switch or give a constant answer.
constexpr const char16_t* kMicrophoneConsent =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";

// A missing key, a missing value, a value of another type and text too long for the buffer all
// make RegGetValueW fail, and each counts as "not denied". Access is refused only on an explicit
// "Deny", in any letter case.
bool denies(HKEY root) {
    WCHAR text[32] = {};
    // One character is held back, so 62 of the 64 bytes are offered and the zeroed last element
    // still ends the text.
    DWORD cb = sizeof text - sizeof(WCHAR);
    if (RegGetValueW(root, kMicrophoneConsent, u"Value", RRF_RT_REG_SZ, nullptr, text, &cb)) return false;
    return win32::equals_ignore_case(win32::wide_view_bounded(text, 31), u"Deny");
}

// Follows both switches of one machine root on a thread of its own; listeners hear each change
// of the status.
class ConsentWatcher {
public:
    // The listener is stored only after the watch has started; if starting throws, nothing is
    // registered and the next call tries again.
    std::shared_ptr<void> add(std::function<void(DeviceAccessStatus)> listener) {
        std::lock_guard lock(lock_);
        if (!started_) start_locked();
        const std::uint64_t id = ++next_;
        listeners_.emplace(id, std::move(listener));
        // The pointer is null on purpose: a shared_ptr built with a deleter runs it even for null,
        // so dropping the last copy erases the listener. The deleter takes lock_, so the last copy
        // must not be dropped while lock_ is held.
        return std::shared_ptr<void>(nullptr, [this, id](void*) {
            std::lock_guard guard(lock_);
            listeners_.erase(id);
        });
    }

private:
    void start_locked() {
        HKEY keys[2] = {};
        for (int i = 0; i < 2; ++i)
            if (LONG e = RegCreateKeyExW(i ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, kMicrophoneConsent, 0, nullptr, 0,
                                         KEY_NOTIFY | KEY_READ, nullptr, &keys[i], nullptr)) {
                // A failure on the second key must close the first; on a failure of the first
                // there is nothing to close.
                if (keys[0]) RegCloseKey(keys[0]);
                throw hresult_error(HRESULT_FROM_WIN32(e), u"The microphone privacy switch cannot be watched.");
            }
        HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // The baseline is read before the thread exists, so the first wake-up has a status to
        // compare with.
        last_ = arm(keys, changed);
        std::thread([this, k0 = keys[0], k1 = keys[1], changed] {
            HKEY k[2] = {k0, k1};
            while (WaitForSingleObject(changed, INFINITE) == WAIT_OBJECT_0) {
                // A registry notification fires once per registration, so both watches are set
                // again on each wake-up before the status is read.
                const DeviceAccessStatus now = arm(k, changed);
                std::vector<std::function<void(DeviceAccessStatus)>> call;
                {
                    std::lock_guard lock(lock_);
                    // A write that leaves the status as it was is not reported, for example a user
                    // switch set to "Deny" while the machine switch already denies.
                    if (now == last_) continue;
                    last_ = now;
                    for (auto& [id, l] : listeners_) call.push_back(l);
                }
                // Listeners run on copies without the lock, so they may add or drop subscriptions.
                // A listener removed after the copy was made can still get this one call.
                for (auto& l : call) l(now);
            }
        }).detach();
        started_ = true;
    }

    // Arms both watches, then reads the status (so that no change after the read goes unseen).
    static DeviceAccessStatus arm(HKEY* keys, HANDLE changed) {
        for (int i = 0; i < 2; ++i)
            RegNotifyChangeKeyValue(keys[i], TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE);
        return microphone_status();
    }

    std::mutex lock_;
    bool started_ = false;
    DeviceAccessStatus last_ = DeviceAccessStatus::Allowed;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void(DeviceAccessStatus)>> listeners_;
};

}  // namespace

// The machine switch wins: when both say "Deny", the result is DeniedBySystem.
DeviceAccessStatus microphone_status() {
    if (denies(HKEY_LOCAL_MACHINE)) return DeviceAccessStatus::DeniedBySystem;
    if (denies(HKEY_CURRENT_USER)) return DeviceAccessStatus::DeniedByUser;
    return DeviceAccessStatus::Allowed;
}

HRESULT set_microphone_switch(bool allow, bool machine_wide) {
    const std::u16string_view value = allow ? u"Allow" : u"Deny";
    HKEY key = nullptr;
    LONG e = RegCreateKeyExW(machine_wide ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, kMicrophoneConsent, 0, nullptr, 0,
                             KEY_SET_VALUE, nullptr, &key, nullptr);
    if (!e) {
        // The byte count includes the terminator that follows the literal: "Allow" is (5 + 1) * 2
        // = 12 bytes, "Deny" is 10.
        e = RegSetValueExW(key, u"Value", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);
    }
    return HRESULT_FROM_WIN32(e);
}

// The map lock covers only finding or creating the watcher; opening the registry keys happens in
// add(), under that watcher's own lock.
std::shared_ptr<void> watch_microphone(std::function<void(DeviceAccessStatus)> changed) {
    // One watcher per machine root (tests move the root); their threads run for the process's life.
    static std::mutex lock;
    static auto* watchers = new std::map<std::string, ConsentWatcher*>;
    ConsentWatcher* w;
    {
        std::lock_guard guard(lock);
        ConsentWatcher*& slot = (*watchers)[win32::registry::machine_hive_path().string()];
        if (!slot) slot = new ConsentWatcher;
        w = slot;
    }
    return w->add(std::move(changed));
}

// What one DeviceAccessInformation follows.
class AccessCore : public std::enable_shared_from_this<AccessCore> {
public:
    enum class Kind { microphone, allowed, unspecified };
    AccessCore(Kind kind, hstring id) : kind_(kind), id_(std::move(id)) {}

    DeviceAccessStatus status() const {
        switch (kind_) {
            case Kind::microphone: return microphone_status();
            case Kind::allowed: return DeviceAccessStatus::Allowed;
            case Kind::unspecified: break;
        }
        return DeviceAccessStatus::Unspecified;
    }

    event_token add(std::function<void(Windows::Devices::Enumeration::DeviceAccessInformation const&,
                                       Windows::Devices::Enumeration::DeviceAccessChangedEventArgs const&)> handler) {
        // The handler goes in before the watch starts, so a change reported straight away finds
        // it.
        const event_token token = changed_.add(std::move(handler));
        std::lock_guard lock(lock_);
        if (kind_ == Kind::microphone && !watch_) {
            // A strong pointer here would form a cycle, since this object owns watch_ and the
            // watch owns the listener. With the weak one, a late call after destruction does
            // nothing.
            std::weak_ptr<AccessCore> weak = weak_from_this();
            watch_ = watch_microphone([weak](DeviceAccessStatus status) {
                if (auto self = weak.lock())
                    self->changed_(Windows::Devices::Enumeration::DeviceAccessInformation(self),
                                   Windows::Devices::Enumeration::DeviceAccessChangedEventArgs(status, self->id_));
            });
        }
        return token;
    }
    void remove(event_token token) { changed_.remove(token); }

private:
    const Kind kind_;
    const hstring id_;
    std::mutex lock_;
    std::shared_ptr<void> watch_;
    event<Windows::Devices::Enumeration::DeviceAccessInformation const&,
          Windows::Devices::Enumeration::DeviceAccessChangedEventArgs const&>
        changed_;
};

}  // namespace winrt::impl

namespace winrt::Windows::Devices::Enumeration {

using impl::AccessCore;

// A capture endpoint follows the microphone switch and a render endpoint is allowed. Other ids
// that start with the device path prefix are allowed too, and the rest, such as an empty id, stay
// Unspecified.
DeviceAccessInformation DeviceAccessInformation::CreateFromId(hstring const& device_id) {
    AccessCore::Kind kind = AccessCore::Kind::unspecified;
    if (auto endpoint = impl::endpoint_of(device_id))
        kind = endpoint->first == eCapture ? AccessCore::Kind::microphone : AccessCore::Kind::allowed;
    else if (device_id.starts_with(u"\\\\?\\"))
        kind = AccessCore::Kind::allowed;
    return DeviceAccessInformation(std::make_shared<AccessCore>(kind, device_id));
}

// No id is known here, so change events from this object carry an empty one.
DeviceAccessInformation DeviceAccessInformation::CreateFromDeviceClass(DeviceClass device_class) {
    const auto kind = device_class == DeviceClass::AudioCapture ? AccessCore::Kind::microphone : AccessCore::Kind::allowed;
    return DeviceAccessInformation(std::make_shared<AccessCore>(kind, hstring()));
}

DeviceAccessStatus DeviceAccessInformation::CurrentStatus() const { return core_->status(); }

event_token DeviceAccessInformation::AccessChanged(
    std::function<void(DeviceAccessInformation const&, DeviceAccessChangedEventArgs const&)> handler) const {
    return core_->add(std::move(handler));
}
void DeviceAccessInformation::AccessChanged(event_token token) const { core_->remove(token); }

}  // namespace winrt::Windows::Devices::Enumeration
