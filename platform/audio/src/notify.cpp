// Endpoint notifications. Every endpoint change is a registry change below MMDevices\Audio,
// whichever process made it, so one watcher thread per process follows that subtree: on each
// change it re-arms the watch, takes a snapshot of the endpoints' states and the default of
// each flow and role, and reports the differences from the last snapshot to the registered
// clients (removals, additions, state changes, friendly-name changes, then default changes) and the volume changes
// to the endpoints' volume callbacks and to the engine's streams of this process, on its own
// thread.
#include "notify.h"

#include "internal.h"

#include "audio/engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/guid.h"
#include "win32/unicode.h"

namespace win32::audio {
namespace {


// The watcher threads are detached and read this until the process is gone, so it is never
// destroyed (a static string's destructor at exit raced their reads).
const std::u16string& friendly_name_value() {
    static const auto* name = new std::u16string(property_value_name(PKEY_Device_FriendlyName));
    return *name;
}

struct Snapshot {
    std::map<std::u16string, DWORD> states;  // endpoint id → state
    std::map<std::u16string, std::vector<BYTE>> volumes;  // endpoint id → its "Volume" record
    std::map<std::u16string, std::u16string> names;       // endpoint id → its friendly name
    std::u16string defaults[2][3];           // [flow][role] → endpoint id, or empty
};

Snapshot take_snapshot() {
    Snapshot s;
    for (EDataFlow flow : {eRender, eCapture}) {
        const std::u16string path = flow_key(flow);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key)) continue;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD cch = 256;
            if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) break;
            const auto guid = guid_from_string(std::u16string_view(name, cch));
            DWORD state = 0, cb = sizeof state;
            if (!guid || RegGetValueW(key, name, u"DeviceState", RRF_RT_DWORD, nullptr, &state, &cb)) continue;
            const std::u16string id = endpoint_id(flow, *guid);
            s.states[id] = state;
            BYTE volume[64];
            cb = sizeof volume;
            if (!RegGetValueW(key, name, u"Volume", RRF_RT_REG_BINARY, nullptr, volume, &cb))
                s.volumes[id].assign(volume, volume + cb);
            WCHAR friendly[256];
            cb = sizeof friendly - sizeof(WCHAR);
            const std::u16string properties = std::u16string(name, cch) + u"\\Properties";
            if (!RegGetValueW(key, properties.c_str(), friendly_name_value().c_str(), RRF_RT_REG_SZ, nullptr, friendly, &cb))
                s.names[id] = std::u16string(wide_view_bounded(friendly, 255));
        }
        for (int role = eConsole; role <= eCommunications; ++role) {
            WCHAR text[64];
            DWORD cb = sizeof text;
            const std::u16string value = u"Role:" + utf8_to_utf16(std::to_string(role));
            if (RegGetValueW(key, nullptr, value.c_str(), RRF_RT_REG_SZ, nullptr, text, &cb)) continue;
            if (const auto guid = guid_from_string(text)) s.defaults[flow][role] = endpoint_id(flow, *guid);
        }
        RegCloseKey(key);
    }
    return s;
}

class Watcher {
public:
    HRESULT add(IMMNotificationClient* client) {
        std::lock_guard lock(lock_);
        if (!started_) {
            if (HRESULT hr = start_locked(); FAILED(hr)) return hr;
        }
        client->AddRef();
        clients_.push_back(client);
        return S_OK;
    }

    // Makes sure changes are followed (the engine's streams need the volume of every process).
    HRESULT follow() {
        std::lock_guard lock(lock_);
        return started_ ? S_OK : start_locked();
    }

    HRESULT add_volume(const std::u16string& id, IAudioEndpointVolumeCallback* cb) {
        std::lock_guard lock(lock_);
        if (!started_) {
            if (HRESULT hr = start_locked(); FAILED(hr)) return hr;
        }
        cb->AddRef();
        volume_callbacks_.emplace_back(id, cb);
        return S_OK;
    }

    HRESULT remove_volume(const std::u16string& id, IAudioEndpointVolumeCallback* cb) {
        {
            std::lock_guard lock(lock_);
            auto it = std::find(volume_callbacks_.begin(), volume_callbacks_.end(), std::make_pair(id, cb));
            if (it == volume_callbacks_.end()) return E_NOTFOUND;
            volume_callbacks_.erase(it);
        }
        cb->Release();
        return S_OK;
    }

    HRESULT remove(IMMNotificationClient* client) {
        IMMNotificationClient* found = nullptr;
        {
            std::lock_guard lock(lock_);
            auto it = std::find(clients_.begin(), clients_.end(), client);
            if (it == clients_.end()) return E_NOTFOUND;
            found = *it;
            clients_.erase(it);
        }
        found->Release();
        return S_OK;
    }

private:
    HRESULT start_locked() {
        HKEY key = nullptr;
        if (LONG e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kAudioKey, 0, nullptr, 0, KEY_NOTIFY | KEY_READ, nullptr, &key,
                                     nullptr))
            return HRESULT_FROM_WIN32(e);
        HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!changed) {
            RegCloseKey(key);
            return E_OUTOFMEMORY;
        }
        // Armed before the first snapshot, so that no change after it goes unseen.
        if (LONG e = RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed,
                                             TRUE)) {
            CloseHandle(changed);
            RegCloseKey(key);
            return HRESULT_FROM_WIN32(e);
        }
        last_ = take_snapshot();
        std::thread([this, key, changed] { run(key, changed); }).detach();
        started_ = true;
        return S_OK;
    }

    void run(HKEY key, HANDLE changed) {
        for (;;) {
            if (WaitForSingleObject(changed, INFINITE) != WAIT_OBJECT_0) return;
            if (RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE))
                return;
            report(take_snapshot());
        }
    }

    void report(Snapshot now) {
        std::vector<IMMNotificationClient*> clients;
        std::vector<std::pair<std::u16string, IAudioEndpointVolumeCallback*>> volume_callbacks;
        {
            std::lock_guard lock(lock_);
            clients = clients_;
            for (auto* c : clients) c->AddRef();
            volume_callbacks = volume_callbacks_;
            for (auto& v : volume_callbacks) v.second->AddRef();
        }
        for (const auto& [id, record] : now.volumes) {
            auto before = last_.volumes.find(id);
            if (before != last_.volumes.end() && before->second == record) continue;
            VolumeState state;
            if (FAILED(read_volume(id, state))) continue;
            apply_to_engine(id, state);
            // The record with both channels (which follow the master volume).
            alignas(AUDIO_VOLUME_NOTIFICATION_DATA) BYTE buffer[sizeof(AUDIO_VOLUME_NOTIFICATION_DATA) + sizeof(float)];
            auto* data = new (buffer) AUDIO_VOLUME_NOTIFICATION_DATA{state.context, state.muted ? TRUE : FALSE,
                                                                     state.scalar, 2, {state.scalar}};
            std::memcpy(buffer + sizeof(AUDIO_VOLUME_NOTIFICATION_DATA), &state.scalar, sizeof(float));
            for (auto& [cb_id, cb] : volume_callbacks)
                if (cb_id == id) cb->OnNotify(data);
        }
        for (auto& v : volume_callbacks) v.second->Release();
        auto each = [&](auto&& call) {
            for (auto* c : clients) call(c);
        };
        for (const auto& [id, state] : last_.states)
            if (!now.states.count(id)) each([&](IMMNotificationClient* c) { c->OnDeviceRemoved(id.c_str()); });
        for (const auto& [id, state] : now.states) {
            auto before = last_.states.find(id);
            if (before == last_.states.end()) {
                each([&](IMMNotificationClient* c) { c->OnDeviceAdded(id.c_str()); });
            } else if (before->second != state) {
                const DWORD s = state;
                each([&](IMMNotificationClient* c) { c->OnDeviceStateChanged(id.c_str(), s); });
            }
        }
        for (const auto& [id, name] : now.names) {
            auto before = last_.names.find(id);
            if (before != last_.names.end() && before->second != name)
                each([&](IMMNotificationClient* c) { c->OnPropertyValueChanged(id.c_str(), PKEY_Device_FriendlyName); });
        }
        for (int flow = eRender; flow <= eCapture; ++flow)
            for (int role = eConsole; role <= eCommunications; ++role) {
                const std::u16string& id = now.defaults[flow][role];
                if (id == last_.defaults[flow][role]) continue;
                each([&](IMMNotificationClient* c) {
                    c->OnDefaultDeviceChanged(static_cast<EDataFlow>(flow), static_cast<ERole>(role),
                                              id.empty() ? nullptr : id.c_str());
                });
            }
        last_ = std::move(now);
        for (auto* c : clients) c->Release();
    }

    std::mutex lock_;
    std::vector<IMMNotificationClient*> clients_;
    std::vector<std::pair<std::u16string, IAudioEndpointVolumeCallback*>> volume_callbacks_;
    bool started_ = false;
    Snapshot last_;  // touched by the watcher thread only, once started
};

// One watcher per machine root (tests move the root; a watcher stays with its own).
std::mutex g_watchers_lock;
std::map<std::string, Watcher*>& watchers() {
    static auto* all = new std::map<std::string, Watcher*>;  // their threads run for the process's life
    return *all;
}

Watcher& watcher() {
    std::lock_guard lock(g_watchers_lock);
    Watcher*& w = watchers()[registry::machine_hive_path().string()];
    if (!w) w = new Watcher;
    return *w;
}

// Runs `remove` on every watcher until one answers other than E_NOTFOUND.
template <class F>
HRESULT remove_from_any(F&& remove) {
    std::vector<Watcher*> all;
    {
        std::lock_guard lock(g_watchers_lock);
        for (auto& [root, w] : watchers()) all.push_back(w);
    }
    for (Watcher* w : all)
        if (HRESULT hr = remove(*w); hr != E_NOTFOUND) return hr;
    return E_NOTFOUND;
}

}  // namespace

void apply_to_engine(std::u16string_view id, const VolumeState& state) {
    if (const auto parsed = parse_endpoint_id(id)) engine::set_endpoint_volume(parsed->second, {state.scalar, state.muted});
}

HRESULT follow_endpoint(std::u16string_view id) {
    VolumeState state;
    if (SUCCEEDED(read_volume(id, state))) apply_to_engine(id, state);
    return watcher().follow();
}

HRESULT register_client(IMMNotificationClient* client) {
    if (!client) return E_POINTER;
    return watcher().add(client);
}

HRESULT register_volume_callback(const std::u16string& id, IAudioEndpointVolumeCallback* callback) {
    if (!callback) return E_POINTER;
    return watcher().add_volume(id, callback);
}

HRESULT unregister_volume_callback(const std::u16string& id, IAudioEndpointVolumeCallback* callback) {
    if (!callback) return E_POINTER;
    return remove_from_any([&](Watcher& w) { return w.remove_volume(id, callback); });
}

HRESULT unregister_client(IMMNotificationClient* client) {
    if (!client) return E_POINTER;
    return remove_from_any([&](Watcher& w) { return w.remove(client); });
}

}  // namespace win32::audio
