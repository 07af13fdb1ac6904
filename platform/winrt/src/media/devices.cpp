// Device information, listings, watchers, the default audio devices and the custom selector.
#include <algorithm>
#include <thread>

#include "endpoints.h"
#include "now.h"
#include "win32/clock.h"

namespace winrt::impl {

using namespace Windows::Devices::Enumeration;

// One watcher: the thread of a run reports what it finds; while it runs it keeps the watcher
// alive (as the system does), so a watcher nobody holds runs on until it is stopped.
class WatcherCore : public std::enable_shared_from_this<WatcherCore> {
public:
    // Starts nothing: the status stays Created and no thread exists until start().
    explicit WatcherCore(Selector selector) : selector_(std::move(selector)) {}

    DeviceWatcherStatus status() const {
        std::lock_guard lock(lock_);
        return status_;
    }

    // Allowed from Created, Stopped or Aborted. While the status is Stopping the old thread may
    // still be using the flags, so start() right after stop() throws until finish() has set the
    // final status.
    void start() {
        std::lock_guard lock(lock_);
        if (status_ != DeviceWatcherStatus::Created && status_ != DeviceWatcherStatus::Stopped &&
            status_ != DeviceWatcherStatus::Aborted)
            throw hresult_illegal_method_call(u"The watcher is running.");
        status_ = DeviceWatcherStatus::Started;
        stop_ = false;
        rescan_ = false;
        // The captured shared pointer keeps this object alive for the detached thread, which
        // otherwise would work on freed members once the last outside holder left.
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    }

    // Only asks the run to end and returns without waiting. The run's thread later sets Stopped
    // and raises the stopped event.
    void stop() {
        {
            std::lock_guard lock(lock_);
            if (status_ != DeviceWatcherStatus::Started && status_ != DeviceWatcherStatus::EnumerationCompleted)
                throw hresult_illegal_method_call(u"The watcher is not running.");
            status_ = DeviceWatcherStatus::Stopping;
            stop_ = true;
        }
        // Notified after the lock is released, so the woken thread can take it at once.
        wake_.notify_all();
    }

    // Handlers run on the run's thread with lock_ free, so they may call status() or stop().
    event<DeviceWatcher const&, DeviceInformation const&> added;
    event<DeviceWatcher const&, DeviceInformationUpdate const&> updated, removed;
    event<DeviceWatcher const&, Windows::Foundation::IInspectable const&> completed, stopped;

private:
    // Whether the run is still reporting (not stopping).
    bool live() const {
        std::lock_guard lock(lock_);
        return !stop_;
    }

    // One run from start to finish: subscribe, list, report the listing as added, announce
    // completion, then compare a new listing with the last one at each wake-up. Changes are found
    // by comparing listings; a notification only says that it is time to look.
    void run() {
        const DeviceWatcher self(shared_from_this());
        std::unique_ptr<EndpointEvents> events;
        std::vector<DeviceEntry> known;
        try {
            // Subscribed before the first listing, so an endpoint that changes during the listing
            // sets rescan_ and is picked up by the loop below.
            if (selector_.flow)
                events = std::make_unique<EndpointEvents>([this](EndpointEvents::Event const&) {
                    {
                        std::lock_guard lock(lock_);
                        rescan_ = true;
                    }
                    wake_.notify_all();
                });
            known = list_devices(selector_);
        } catch (...) {
            // A failed subscription or first listing ends the run as Aborted, with the stopped
            // event but without completed.
            finish(self, std::move(events), DeviceWatcherStatus::Aborted);
            return;
        }
        for (auto const& entry : known) {
            if (!live()) break;
            added(self, make_device(entry));
        }
        {
            std::lock_guard lock(lock_);
            // A stop() during the listing has already set Stopping, which must not be overwritten,
            // or a second stop() would be accepted.
            if (!stop_) status_ = DeviceWatcherStatus::EnumerationCompleted;
        }
        if (live()) completed(self, nullptr);
        for (;;) {
            {
                std::unique_lock lock(lock_);
                // Interfaces of the device namespace are looked at once a second; endpoints on
                // each notification.
                const auto deadline = selector_.flow ? win32::clock::kInfinite : win32::clock::deadline_after(1000);
                // Passes at once if a flag was set before the wait began. For device namespace
                // interfaces a timeout also goes on to a new listing, which makes the
                // once-a-second look.
                wake_.wait_until(lock, deadline, [&] { return stop_ || rescan_; });
                if (stop_) break;
                // Cleared before the new listing, so a notification that arrives while listing
                // causes another pass.
                rescan_ = false;
            }
            std::vector<DeviceEntry> now;
            try {
                now = list_devices(selector_);
            } catch (...) {
                // A failed listing keeps `known`, so the next good one is compared with the last
                // state reported. Endpoints get that next try when another notification comes,
                // other interfaces after a second.
                continue;
            }
            report_changes(self, known, now);
            known = std::move(now);
        }
        finish(self, std::move(events), DeviceWatcherStatus::Stopped);
    }

    // Matches entries by exact id and reports removals first, then additions and renames in
    // listing order. With A and B before, and B renamed plus C now, handlers hear removed A,
    // updated B, added C. Stopping is checked before each report.
    void report_changes(DeviceWatcher const& self, std::vector<DeviceEntry> const& before, std::vector<DeviceEntry> const& now) {
        auto find = [](std::vector<DeviceEntry> const& list, hstring const& id) {
            return std::find_if(list.begin(), list.end(), [&](DeviceEntry const& e) { return e.id == id; });
        };
        for (auto const& old : before)
            if (find(now, old.id) == now.end() && live()) removed(self, DeviceInformationUpdate(old.id));
        for (auto const& entry : now) {
            auto old = find(before, entry.id);
            if (!live()) return;
            if (old == before.end()) added(self, make_device(entry));
            else if (old->name != entry.name) updated(self, DeviceInformationUpdate(entry.id, entry.name));
        }
    }

    // Must be called without lock_: destroying `events` waits for a notification in progress, and
    // that notification takes lock_. The status is set before the event is raised, so a stopped
    // handler can call start() again.
    void finish(DeviceWatcher const& self, std::unique_ptr<EndpointEvents> events, DeviceWatcherStatus end) {
        events.reset();  // no notification reaches this run any more
        {
            std::lock_guard lock(lock_);
            status_ = end;
        }
        stopped(self, nullptr);
    }

    // Constant after construction, so the run's thread reads it without the lock.
    const Selector selector_;
    mutable std::mutex lock_;
    win32::clock::Condition wake_;
    DeviceWatcherStatus status_ = DeviceWatcherStatus::Created;
    // stop_ and rescan_ are guarded by lock_ and form the wait condition of the run; start()
    // resets both so that nothing carries over from an earlier run.
    bool stop_ = false;
    bool rescan_ = false;
};

namespace {

// FindAllAsync calls this inside its operation, whereas CreateWatcher calls it directly, so there
// the exception reaches the caller at once.
Selector checked_selector(hstring const& text) {
    auto s = parse_selector(text);
    if (!s) throw hresult_invalid_argument(u"The selector is not one this system understands: " + text);
    return *s;
}

std::vector<DeviceInformation> find_all(Selector const& selector) {
    std::vector<DeviceInformation> out;
    for (auto& entry : list_devices(selector)) out.push_back(make_device(std::move(entry)));
    return out;
}

}  // namespace
}  // namespace winrt::impl

namespace winrt::Windows::Devices::Enumeration {

using impl::Selector;

// The getters copy the field out under the record's lock, because Update may be changing the name
// on another thread.
hstring DeviceInformation::Id() const {
    std::lock_guard lock(record_->lock);
    return record_->id;
}
hstring DeviceInformation::Name() const {
    std::lock_guard lock(record_->lock);
    return record_->name;
}
DeviceInformationKind DeviceInformation::Kind() const { return DeviceInformationKind::DeviceInterface; }
bool DeviceInformation::IsEnabled() const {
    std::lock_guard lock(record_->lock);
    return record_->enabled;
}
// The id must match exactly, otherwise the record is left as it was. An update without a new name
// changes nothing, and the enabled flag is not touched.
void DeviceInformation::Update(DeviceInformationUpdate const& update) const {
    std::lock_guard lock(record_->lock);
    if (update.Id() != record_->id) throw hresult_invalid_argument(u"The update is for another device.");
    if (update.NewName()) record_->name = *update.NewName();
}

Foundation::IAsyncOperation<std::vector<DeviceInformation>> DeviceInformation::FindAllAsync(hstring const& selector) {
    return impl::run_now<std::vector<DeviceInformation>>([&] { return impl::find_all(impl::checked_selector(selector)); });
}
Foundation::IAsyncOperation<std::vector<DeviceInformation>> DeviceInformation::FindAllAsync(DeviceClass device_class) {
    return impl::run_now<std::vector<DeviceInformation>>([&] {
        // All is handled here because selector_of() rejects it. The result holds render endpoints
        // first, then capture endpoints.
        if (device_class == DeviceClass::All) {
            auto all = impl::find_all(Selector{eRender, impl::kAudioRenderClass});
            auto capture = impl::find_all(Selector{eCapture, impl::kAudioCaptureClass});
            all.insert(all.end(), capture.begin(), capture.end());
            return all;
        }
        return impl::find_all(impl::selector_of(device_class));
    });
}
Foundation::IAsyncOperation<std::vector<DeviceInformation>> DeviceInformation::FindAllAsync() {
    return FindAllAsync(DeviceClass::All);
}

DeviceWatcher DeviceInformation::CreateWatcher(hstring const& selector) {
    return DeviceWatcher(std::make_shared<impl::WatcherCore>(impl::checked_selector(selector)));
}
// Takes only the classes selector_of() knows, so DeviceClass::All throws here although
// FindAllAsync accepts it.
DeviceWatcher DeviceInformation::CreateWatcher(DeviceClass device_class) {
    return DeviceWatcher(std::make_shared<impl::WatcherCore>(impl::selector_of(device_class)));
}
// Watches render endpoints alone, unlike FindAllAsync without arguments, which lists render and
// capture.
DeviceWatcher DeviceInformation::CreateWatcher() { return CreateWatcher(DeviceClass::AudioRender); }

DeviceWatcherStatus DeviceWatcher::Status() const { return core_->status(); }
void DeviceWatcher::Start() const { core_->start(); }
void DeviceWatcher::Stop() const { core_->stop(); }

// Defines the pair of overloads for one event: the one taking a handler returns a token, and the
// one taking that token removes the handler.
#define WATCHER_EVENT(Name, member, Args)                                                              \
    event_token DeviceWatcher::Name(std::function<void(DeviceWatcher const&, Args const&)> handler) const { \
        return core_->member.add(std::move(handler));                                                  \
    }                                                                                                  \
    void DeviceWatcher::Name(event_token token) const { core_->member.remove(token); }

WATCHER_EVENT(Added, added, DeviceInformation)
WATCHER_EVENT(Updated, updated, DeviceInformationUpdate)
WATCHER_EVENT(Removed, removed, DeviceInformationUpdate)
WATCHER_EVENT(EnumerationCompleted, completed, Foundation::IInspectable)
WATCHER_EVENT(Stopped, stopped, Foundation::IInspectable)
#undef WATCHER_EVENT

}  // namespace winrt::Windows::Devices::Enumeration

namespace winrt::impl {
namespace {

using namespace Windows::Media::Devices;

// The default-device events of this process: one endpoint subscription while any handler is
// added.
struct DefaultEvents {
    // Guards `source` and the adding and removing of handlers. raise() does not take it, so a
    // handler may add or remove handlers while it runs.
    std::mutex lock;
    event<Windows::Foundation::IInspectable const&, DefaultAudioCaptureDeviceChangedEventArgs const&> capture;
    event<Windows::Foundation::IInspectable const&, DefaultAudioRenderDeviceChangedEventArgs const&> render;
    std::unique_ptr<EndpointEvents> source;

    static DefaultEvents& get() {
        static auto* events = new DefaultEvents;  // outlives static users
        return *events;
    }

    void raise(EndpointEvents::Event const& e) {
        // Windows reports a new default once per role. The multimedia report is dropped, so one
        // change of device for the three roles gives two events: Default, from the console role,
        // and Communications.
        if (e.kind != EndpointEvents::Event::Kind::default_changed || e.role == eMultimedia) return;
        const AudioDeviceRole role = e.role == eCommunications ? AudioDeviceRole::Communications : AudioDeviceRole::Default;
        // An empty endpoint id means no device is left for that role, and it is passed on as an
        // empty device id.
        const hstring id = e.id.empty() ? hstring() : interface_id(e.flow, e.id);
        if (e.flow == eCapture) capture(nullptr, DefaultAudioCaptureDeviceChangedEventArgs(id, role));
        else render(nullptr, DefaultAudioRenderDeviceChangedEventArgs(id, role));
    }

    // The subscription is made before the handler is stored; if it cannot be made, the exception
    // leaves no handler behind.
    template <class Event, class Handler>
    event_token add(Event& which, Handler handler) {
        std::lock_guard guard(lock);
        if (!source) source = std::make_unique<EndpointEvents>([this](EndpointEvents::Event const& e) { raise(e); });
        return which.add(std::move(handler));
    }

    template <class Event>
    void remove(Event& which, event_token token) {
        // Declared outside the locked block so that the subscription is destroyed after the lock
        // is released. Its destructor waits for a handler in progress, and that handler may itself
        // be waiting for this lock.
        std::unique_ptr<EndpointEvents> gone;
        {
            std::lock_guard guard(lock);
            which.remove(token);
            // The two events share one subscription, so removing the last capture handler keeps it
            // while a render handler remains.
            if (capture.empty() && render.empty()) gone = std::move(source);
        }
    }
};

// Roles other than Communications use the console default, matching what raise() reports as
// Default. Without an active default device the id is empty.
hstring default_id(EDataFlow flow, AudioDeviceRole role) {
    const auto id = default_endpoint(flow, role == AudioDeviceRole::Communications ? eCommunications : eConsole);
    return id ? interface_id(flow, *id) : hstring();
}

}  // namespace
}  // namespace winrt::impl

namespace winrt::Windows::Media::Devices {

// The text is in the form parse_selector() accepts, so it can be passed to FindAllAsync or
// CreateWatcher.
hstring MediaDevice::GetAudioCaptureSelector() { return impl::selector_text(impl::kAudioCaptureClass); }
hstring MediaDevice::GetAudioRenderSelector() { return impl::selector_text(impl::kAudioRenderClass); }
hstring MediaDevice::GetDefaultAudioCaptureId(AudioDeviceRole role) { return impl::default_id(eCapture, role); }
hstring MediaDevice::GetDefaultAudioRenderId(AudioDeviceRole role) { return impl::default_id(eRender, role); }

event_token MediaDevice::DefaultAudioCaptureDeviceChanged(
    std::function<void(Foundation::IInspectable const&, DefaultAudioCaptureDeviceChangedEventArgs const&)> handler) {
    // Capture and render handlers go through the same DefaultEvents object, so the first handler
    // of either kind starts the shared subscription.
    auto& e = impl::DefaultEvents::get();
    return e.add(e.capture, std::move(handler));
}
void MediaDevice::DefaultAudioCaptureDeviceChanged(event_token token) {
    auto& e = impl::DefaultEvents::get();
    e.remove(e.capture, token);
}
event_token MediaDevice::DefaultAudioRenderDeviceChanged(
    std::function<void(Foundation::IInspectable const&, DefaultAudioRenderDeviceChangedEventArgs const&)> handler) {
    auto& e = impl::DefaultEvents::get();
    return e.add(e.render, std::move(handler));
}
void MediaDevice::DefaultAudioRenderDeviceChanged(event_token token) {
    auto& e = impl::DefaultEvents::get();
    e.remove(e.render, token);
}

}  // namespace winrt::Windows::Media::Devices

namespace winrt::Windows::Devices::Custom {

// Takes any interface class. For the two audio classes the parsed selector leads to the endpoint
// listing, for others to the SetupAPI listing.
hstring CustomDevice::GetDeviceSelector(GUID const& class_guid) { return impl::selector_text(class_guid); }

}  // namespace winrt::Windows::Devices::Custom
