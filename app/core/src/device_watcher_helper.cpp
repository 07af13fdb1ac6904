/*
 * Turns the events of a device watcher and of the default audio device into list edits and page
 * calls on the UI thread. A platform handler locks its weak hold on State and starts one of the
 * event bodies; OnUiThread queues the list edit, and RaiseDeviceChanged then tells the pages and
 * after them the DeviceChanged handlers. Default-device changes go straight to the pages, without
 * the list, the UpdateStatus gate or DeviceChanged. Running work holds State through a shared_ptr,
 * so it can finish after the helper is destroyed. The mutex guards the watcher handle and
 * UpdateStatus; the list has no lock and relies on being used on the UI thread only.
 */
#include "device_watcher_helper.h"

#include <array>
#include <mutex>

using namespace winrt;
using namespace winrt::Windows::Devices::Enumeration;
using namespace winrt::Windows::Foundation;
using namespace winrt::Windows::Media::Devices;
using namespace winrt::Windows::UI::Core;

namespace MarlowSyStore {

// ---- Current slots -------------------------------------------------------------------------

namespace {

// The lock is needed even for weak_ptr slots: assigning one while another thread calls lock() on
// it is a data race.
struct CurrentSlots {
    std::mutex lock;
    std::array<std::weak_ptr<IMeetingPageNotify>, 4> pages;
};

CurrentSlots& Currents() {
    static CurrentSlots slots;
    return slots;
}

// The orders in which the pages hear of a watcher change and of a default-device change.
constexpr std::array kWatcherOrder = {MeetingPageClass::MainPage_MTGAPO18, MeetingPageClass::MainPage_MTGAPO20,
                                      MeetingPageClass::MainPage_MTGAPO22, MeetingPageClass::MainPage_MTG};
// Differs from kWatcherOrder only in MainPage_MTGAPO18, which comes last here and first there.
constexpr std::array kDefaultOrder = {MeetingPageClass::MainPage_MTGAPO20, MeetingPageClass::MainPage_MTGAPO22,
                                      MeetingPageClass::MainPage_MTG, MeetingPageClass::MainPage_MTGAPO18};

// Tells each set page, one after another, in the given order.
template <std::size_t N>
IAsyncAction NotifyPages(std::array<MeetingPageClass, N> order, bool speaker, NotifyStatus status) {
    for (const MeetingPageClass page : order) {
        // The slot is read when the page's turn comes, so a page set or destroyed during an
        // earlier await is seen as it is now. The shared_ptr keeps the page alive across its own
        // await. An exception from one page ends the loop before the later ones.
        if (auto current = MeetingPageCurrent::Get(page)) {
            if (speaker) co_await current->NotifySpeaker(status);
            else co_await current->NotifyMic(status);
        }
    }
}

// Lets an error of the handler's work reach the app's unhandled-error handling, as an
// asynchronous event handler's would.
fire_and_forget Forward(IAsyncAction work) { co_await work; }

}  // namespace

std::shared_ptr<IMeetingPageNotify> MeetingPageCurrent::Get(MeetingPageClass page) {
    auto& slots = Currents();
    std::lock_guard guard(slots.lock);
    // A destroyed page yields null, just like a slot that was never set.
    return slots.pages.at(static_cast<std::size_t>(page)).lock();
}

void MeetingPageCurrent::Set(MeetingPageClass page, std::shared_ptr<IMeetingPageNotify> const& current) {
    auto& slots = Currents();
    std::lock_guard guard(slots.lock);
    slots.pages.at(static_cast<std::size_t>(page)) = current;
}

// ---- DeviceInformationDisplay --------------------------------------------------------------

void DeviceInformationDisplay::Update(DeviceInformationUpdate const& update) {
    // The data changes before the events, so a binding that reads back on PropertyChanged gets the
    // new values.
    m_deviceInformation.Update(update);
    for (const char16_t* name : kPropertyNames) OnPropertyChanged(name);
}

void DeviceInformationDisplay::OnPropertyChanged(hstring const& name) { RaisePropertyChanged(name); }

// Of the seven names that Update announces, only these two have a value here; the others read as
// null. "Id" comes from the device information, not from the Id field.
IInspectable DeviceInformationDisplay::GetPropertyValue(hstring const& name) const {
    if (name == u"Name") return box_value(Name());
    if (name == u"Id") return box_value(m_deviceInformation.Id());
    return nullptr;
}

std::shared_ptr<DeviceInformationDisplay> DisplayAt(DeviceCollection const& collection, std::uint32_t index) {
    // An element of another type gives null, which FindById skips.
    return std::dynamic_pointer_cast<DeviceInformationDisplay>(collection.GetAt(index).object());
}

// ---- DeviceWatcherHelper -------------------------------------------------------------------

struct DeviceWatcherHelper::State {
    std::mutex lock;  // the fields below that other threads read
    // The kind, the list and the dispatcher are set in the constructor before any handler is
    // registered, and are read without the lock afterwards.
    bool m_kind = false;
    bool UpdateStatus = true;
    DeviceWatcher deviceWatcher{nullptr};
    DeviceCollection resultCollection;
    CoreDispatcher dispatcher;
    event<DeviceWatcher const&, hstring const&> deviceChanged;
    event_token defaultToken{};
    // In the order Added, Updated, Removed, EnumerationCompleted, Stopped; StartWatcher and
    // RemoveWatcherHandlers must use the same indexes.
    std::array<event_token, 5> watcherTokens{};

    DeviceWatcher Watcher() {
        std::lock_guard guard(lock);
        return deviceWatcher;
    }
    bool Updating() {
        std::lock_guard guard(lock);
        return UpdateStatus;
    }
    // The tokens belong to the watcher that issued them, so pass that one and no other. They are
    // cleared afterwards so that they can't be used twice.
    void RemoveWatcherHandlers(DeviceWatcher const& watcher) {
        if (!watcher) return;
        watcher.Added(watcherTokens[0]);
        watcher.Updated(watcherTokens[1]);
        watcher.Removed(watcherTokens[2]);
        watcher.EnumerationCompleted(watcherTokens[3]);
        watcher.Stopped(watcherTokens[4]);
        watcherTokens = {};
    }
};

namespace {

using State = DeviceWatcherHelper::State;

// On the UI thread: the gate, the pages one after another, then DeviceChanged.
IAsyncAction RaiseDeviceChanged(std::shared_ptr<State> s, DeviceWatcher sender, NotifyStatus status, hstring id) {
    // The gate and the watcher's status are read now, not when the event arrived. For example, if
    // the watcher is already Stopping when Completed is handled, there is no text and the pages
    // are skipped, but DeviceChanged still fires.
    if (s->Updating()) {
        const auto text = DeviceWatcherHelper::StatusText(sender.Status(), s->resultCollection.Size());
        // The text is not shown: it only decides whether the pages hear of the change.
        if (text) co_await NotifyPages(kWatcherOrder, s->m_kind, status);
    }
    if (!s->deviceChanged.empty()) s->deviceChanged(sender, id);
}

// Runs `change` on the UI thread at low priority; it may start the raise, which is awaited.
template <class Change>
IAsyncAction OnUiThread(std::shared_ptr<State> s, Change change) {
    std::optional<IAsyncAction> raised;
    // The lambda may capture locals by reference because this coroutine stays suspended until it
    // has run. RunAsync completes when the lambda returns, which can be before the raise has
    // finished, hence the second await.
    co_await s->dispatcher.RunAsync(CoreDispatcherPriority::Low, [&] { raised = change(); });
    if (raised && *raised) co_await *raised;
}

// Exact comparison, first match wins. The index holds only until the list changes, so callers use
// it within the same UI callback.
std::optional<std::uint32_t> FindById(DeviceCollection const& list, hstring const& id) {
    for (std::uint32_t i = 0; i < list.Size(); ++i)
        if (auto entry = DisplayAt(list, i); entry && entry->DeviceInformation().Id() == id) return i;
    return std::nullopt;
}

// The bodies of the watcher's and the default device's events.
IAsyncAction Added(std::shared_ptr<State> st, DeviceWatcher sender, DeviceInformation info) {
    return OnUiThread(st, [st, sender, info]() -> std::optional<IAsyncAction> {
        // The watcher may have been stopped while this callback waited in the queue; the late
        // event is then dropped. The relay is kept out of the list here, by its name.
        if (!DeviceWatcherHelper::IsWatcherStarted(sender) || DeviceWatcherHelper::IsRelay(info.Name())) return std::nullopt;
        st->resultCollection.Append(IInspectable(std::make_shared<DeviceInformationDisplay>(info)));
        return RaiseDeviceChanged(st, sender, NotifyStatus::Added, info.Id());
    });
}

IAsyncAction Updated(std::shared_ptr<State> st, DeviceWatcher sender, DeviceInformationUpdate update) {
    return OnUiThread(st, [st, sender, update]() -> std::optional<IAsyncAction> {
        if (!DeviceWatcherHelper::IsWatcherStarted(sender)) return std::nullopt;
        const auto index = FindById(st->resultCollection, update.Id());
        // An unlisted device, such as the relay, is ignored without telling anyone.
        if (!index) return std::nullopt;
        DisplayAt(st->resultCollection, *index)->Update(update);
        return RaiseDeviceChanged(st, sender, NotifyStatus::Updated, update.Id());
    });
}

IAsyncAction Removed(std::shared_ptr<State> st, DeviceWatcher sender, DeviceInformationUpdate update) {
    return OnUiThread(st, [st, sender, update]() -> std::optional<IAsyncAction> {
        if (!DeviceWatcherHelper::IsWatcherStarted(sender)) return std::nullopt;
        // Unlike in Updated, an id that is not listed still raises the change: removing the relay
        // leaves the list alone, yet the pages are told.
        if (const auto index = FindById(st->resultCollection, update.Id())) st->resultCollection.RemoveAt(*index);
        return RaiseDeviceChanged(st, sender, NotifyStatus::Removed, update.Id());
    });
}

// Has no IsWatcherStarted test, because a Stopped event comes when the watcher is no longer
// started. The id is empty since no single device is concerned.
IAsyncAction Raised(std::shared_ptr<State> st, DeviceWatcher sender, NotifyStatus status) {
    return OnUiThread(st, [st, sender, status]() -> std::optional<IAsyncAction> {
        return RaiseDeviceChanged(st, sender, status, {});
    });
}

IAsyncAction DefaultChanged(std::shared_ptr<State> st) {
    // The helper's own dispatcher serves as the fallback when the main view can't be obtained.
    CoreDispatcher main = st->dispatcher;
    try {
        main = winrt::Windows::ApplicationModel::Core::CoreApplication::MainView().Dispatcher();
    } catch (hresult_error const&) {
    }
    std::optional<IAsyncAction> told;
    // The pages get Non, as no list entry changed. As in OnUiThread, the page calls are awaited
    // separately because RunAsync covers only their start.
    co_await main.RunAsync(CoreDispatcherPriority::Normal, [&] { told = NotifyPages(kDefaultOrder, st->m_kind, NotifyStatus::Non); });
    if (told) co_await *told;
}

}  // namespace

DeviceWatcherHelper::DeviceWatcherHelper(DeviceCollection resultCollection, CoreDispatcher dispatcher, bool kind)
    : m_state(std::make_shared<State>()) {
    m_state->resultCollection = std::move(resultCollection);
    m_state->dispatcher = std::move(dispatcher);
    m_state->m_kind = kind;
    // Handlers keep only a weak hold: a helper that is gone hears nothing more.
    std::weak_ptr<State> weak = m_state;
    auto changed = [weak](auto const&, auto const&) {
        if (auto st = weak.lock()) Forward(DefaultChanged(st));
    };
    // Registered last: the event can come on another thread at once and needs the State filled.
    if (kind) m_state->defaultToken = MediaDevice::DefaultAudioRenderDeviceChanged(changed);
    else m_state->defaultToken = MediaDevice::DefaultAudioCaptureDeviceChanged(changed);
}

DeviceWatcherHelper::~DeviceWatcherHelper() {
    // The token is valid only for the event it came from, so this choice must mirror the
    // constructor's.
    if (m_state->m_kind) MediaDevice::DefaultAudioRenderDeviceChanged(m_state->defaultToken);
    else MediaDevice::DefaultAudioCaptureDeviceChanged(m_state->defaultToken);
    // Detaches the handlers but does not stop the watcher; that takes StopWatcher or Reset
    // beforehand.
    m_state->RemoveWatcherHandlers(m_state->Watcher());
}

void DeviceWatcherHelper::StartWatcher(DeviceWatcher watcher) {
    auto& s = *m_state;
    // Must come before the handle is replaced, while Watcher() still returns the watcher that the
    // tokens belong to. The former watcher is detached, not stopped.
    s.RemoveWatcherHandlers(s.Watcher());
    {
        std::lock_guard guard(s.lock);
        s.deviceWatcher = watcher;
    }
    std::weak_ptr<State> weak = m_state;
    s.watcherTokens[0] = watcher.Added([weak](DeviceWatcher const& sender, DeviceInformation const& info) {
        if (auto st = weak.lock()) Forward(Added(st, sender, info));
    });
    s.watcherTokens[1] = watcher.Updated([weak](DeviceWatcher const& sender, DeviceInformationUpdate const& update) {
        if (auto st = weak.lock()) Forward(Updated(st, sender, update));
    });
    s.watcherTokens[2] = watcher.Removed([weak](DeviceWatcher const& sender, DeviceInformationUpdate const& update) {
        if (auto st = weak.lock()) Forward(Removed(st, sender, update));
    });
    s.watcherTokens[3] = watcher.EnumerationCompleted([weak](DeviceWatcher const& sender, IInspectable const&) {
        if (auto st = weak.lock()) Forward(Raised(st, sender, NotifyStatus::Completed));
    });
    s.watcherTokens[4] = watcher.Stopped([weak](DeviceWatcher const& sender, IInspectable const&) {
        if (auto st = weak.lock()) Forward(Raised(st, sender, NotifyStatus::Stopped));
    });
    // Started only after all five handlers are attached, or the first devices could be reported
    // with nobody listening.
    watcher.Start();
}

// This and the next five methods run the same bodies as the platform handlers, but hand the action
// back so that the caller can await it and receive its errors.
IAsyncAction DeviceWatcherHelper::DeviceWatcher_Added(DeviceWatcher sender, DeviceInformation info) {
    return Added(m_state, std::move(sender), std::move(info));
}
IAsyncAction DeviceWatcherHelper::DeviceWatcher_Updated(DeviceWatcher sender, DeviceInformationUpdate update) {
    return Updated(m_state, std::move(sender), std::move(update));
}
IAsyncAction DeviceWatcherHelper::DeviceWatcher_Removed(DeviceWatcher sender, DeviceInformationUpdate update) {
    return Removed(m_state, std::move(sender), std::move(update));
}
IAsyncAction DeviceWatcherHelper::DeviceWatcher_EnumerationCompleted(DeviceWatcher sender) {
    return Raised(m_state, std::move(sender), NotifyStatus::Completed);
}
IAsyncAction DeviceWatcherHelper::DeviceWatcher_Stopped(DeviceWatcher sender) {
    return Raised(m_state, std::move(sender), NotifyStatus::Stopped);
}
IAsyncAction DeviceWatcherHelper::MediaDevice_DefaultDeviceChanged() { return DefaultChanged(m_state); }

void DeviceWatcherHelper::StopWatcher() {
    const DeviceWatcher watcher = m_state->Watcher();
    // Does nothing for a watcher that is Created, Stopping, Stopped or Aborted. The handle is
    // kept, so IsWatcherRunning can still follow the stop.
    if (watcher && IsWatcherStarted(watcher)) watcher.Stop();
}

void DeviceWatcherHelper::Reset() {
    const DeviceWatcher watcher = m_state->Watcher();
    if (!watcher) return;
    // Stop is called before the lock is taken: the mutex is not recursive, and a handler running
    // inside Stop could need it. The event handlers stay attached, so a Stopped event can still
    // arrive after the handle is cleared.
    if (IsWatcherStarted(watcher)) watcher.Stop();
    std::lock_guard guard(m_state->lock);
    m_state->deviceWatcher = nullptr;
}

// Expects a non-null watcher; StopWatcher and Reset test for null first.
bool DeviceWatcherHelper::IsWatcherStarted(DeviceWatcher const& watcher) {
    const auto status = watcher.Status();
    return status == DeviceWatcherStatus::Started || status == DeviceWatcherStatus::EnumerationCompleted;
}

bool DeviceWatcherHelper::IsWatcherRunning() const {
    const DeviceWatcher watcher = m_state->Watcher();
    if (!watcher) return false;
    // Read once so that the three comparisons see the same status. Stopping counts as running
    // here, though not in IsWatcherStarted, because the platform can't restart a watcher until it
    // has stopped.
    const auto status = watcher.Status();
    return status == DeviceWatcherStatus::Started || status == DeviceWatcherStatus::EnumerationCompleted ||
           status == DeviceWatcherStatus::Stopping;
}

event_token DeviceWatcherHelper::DeviceChanged(DeviceChangedHandler handler) { return m_state->deviceChanged.add(std::move(handler)); }
void DeviceWatcherHelper::DeviceChanged(event_token token) { m_state->deviceChanged.remove(token); }

// Also affects events already queued, since RaiseDeviceChanged reads the value when it runs.
// Clearing it silences the pages for watcher changes only; DeviceChanged and default-device
// notices go on.
void DeviceWatcherHelper::UpdateStatus(bool value) {
    std::lock_guard guard(m_state->lock);
    m_state->UpdateStatus = value;
}
bool DeviceWatcherHelper::UpdateStatus() const { return m_state->Updating(); }
bool DeviceWatcherHelper::Kind() const { return m_state->m_kind; }
DeviceWatcherHelper::DeviceWatcher DeviceWatcherHelper::Watcher() const { return m_state->Watcher(); }

// Started with a count of 3 gives "3 devices found."; RaiseDeviceChanged uses only whether there
// is a text. Stopped and Aborted have one, so the pages still hear of the end of a watch.
std::optional<std::string> DeviceWatcherHelper::StatusText(DeviceWatcherStatus status, std::uint32_t count) {
    const std::string n = std::to_string(count);
    switch (status) {
        case DeviceWatcherStatus::Started: return n + " devices found.";
        case DeviceWatcherStatus::EnumerationCompleted: return n + " devices found. Enumeration completed. Watching for updates...";
        case DeviceWatcherStatus::Stopped: return n + " devices found. Watcher stopped.";
        case DeviceWatcherStatus::Aborted: return n + " devices found. Watcher aborted.";
        case DeviceWatcherStatus::Created:
        case DeviceWatcherStatus::Stopping: return std::nullopt;
    }
    return std::nullopt;
}

// Matches the relay's name anywhere in the text, case-sensitively, so "Speakers (Marlow Audio
// Relay)" counts as well.
bool DeviceWatcherHelper::IsRelay(hstring const& name) { return name.find(kRelayName) != hstring::npos; }

}  // namespace MarlowSyStore
