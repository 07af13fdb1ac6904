// The audio endpoint watcher: keeps one bindable list of capture or render endpoints up to date
// from a platform DeviceWatcher (without the relay device), tells the meeting pages about each
// change through their Current slots, and follows the Windows default device of its side.
// Every change of the list, every page call and DeviceChanged happen on the UI thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "winrt/devices.h"
#include "winrt/dispatcher.h"
#include "winrt/values.h"
#include "xaml/xaml.h"

namespace MarlowSyStore {

enum class NotifyStatus : std::int32_t { Added = 0, Updated = 1, Removed = 2, Completed = 3, Stopped = 4, Non = 5 };

// What the watcher calls on a meeting page.
class IMeetingPageNotify {
public:
    virtual ~IMeetingPageNotify() = default;
    virtual winrt::Windows::Foundation::IAsyncAction NotifySpeaker(NotifyStatus status) = 0;
    virtual winrt::Windows::Foundation::IAsyncAction NotifyMic(NotifyStatus status) = 0;
};

// The meeting page classes that have a static Current.
enum class MeetingPageClass : std::size_t { MainPage_MTGAPO18, MainPage_MTGAPO20, MainPage_MTGAPO22, MainPage_MTG };

// Each meeting page class's Current: the page instance once it has initialised, else null. A
// page fills its slot itself; the slot does not keep the page alive.
class MeetingPageCurrent {
public:
    static std::shared_ptr<IMeetingPageNotify> Get(MeetingPageClass page);
    static void Set(MeetingPageClass page, std::shared_ptr<IMeetingPageNotify> const& current);
};

// The entry of an endpoint list (what a combo box shows: "Name").
class DeviceInformationDisplay final : public winrt::impl::Object,
                                       public soundry::xaml::IPropertySource,
                                       public winrt::Windows::UI::Xaml::Data::INotifyPropertyChanged {
public:
    using DeviceInformationType = winrt::Windows::Devices::Enumeration::DeviceInformation;
    explicit DeviceInformationDisplay(DeviceInformationType deviceInformation) : m_deviceInformation(std::move(deviceInformation)) {}

    DeviceInformationType const& DeviceInformation() const noexcept { return m_deviceInformation; }
    winrt::hstring Name() const { return m_deviceInformation.Name(); }
    // A text field that nothing sets.
    winrt::hstring Id;

    // Applies the update, then PropertyChanged for the seven properties in order.
    void Update(winrt::Windows::Devices::Enumeration::DeviceInformationUpdate const& update);
    void OnPropertyChanged(winrt::hstring const& name);

    winrt::hstring runtime_class_name() const override { return u"MarlowSyStore.DeviceInformationDisplay"; }
    winrt::hstring to_string() const override { return Name(); }
    winrt::Windows::Foundation::IInspectable GetPropertyValue(winrt::hstring const& name) const override;

    static constexpr const char16_t* kPropertyNames[7] = {u"Kind",    u"Id",       u"Name",
                                                          u"DeviceInformation", u"CanPair", u"IsPaired",
                                                          u"GetPropertyForDisplay"};

private:
    DeviceInformationType m_deviceInformation;
};

using DeviceCollection = winrt::Windows::Foundation::Collections::IObservableVector<winrt::Windows::Foundation::IInspectable>;

// The list entry of a collection, or null.
std::shared_ptr<DeviceInformationDisplay> DisplayAt(DeviceCollection const& collection, std::uint32_t index);

class DeviceWatcherHelper {
public:
    using DeviceWatcher = winrt::Windows::Devices::Enumeration::DeviceWatcher;
    using DeviceInformation = winrt::Windows::Devices::Enumeration::DeviceInformation;
    using DeviceInformationUpdate = winrt::Windows::Devices::Enumeration::DeviceInformationUpdate;
    using IAsyncAction = winrt::Windows::Foundation::IAsyncAction;
    using DeviceChangedHandler = std::function<void(DeviceWatcher const&, winrt::hstring const&)>;

    // The maker's relay device, never listed.
    static constexpr std::u16string_view kRelayName = u"Marlow Audio Relay";

    // kind: true for the render (speaker) side, false for the capture (microphone) side. Follows
    // that side's Windows default device for the helper's lifetime.
    DeviceWatcherHelper(DeviceCollection resultCollection, winrt::Windows::UI::Core::CoreDispatcher dispatcher, bool kind);
    ~DeviceWatcherHelper();
    DeviceWatcherHelper(const DeviceWatcherHelper&) = delete;
    DeviceWatcherHelper& operator=(const DeviceWatcherHelper&) = delete;

    void StartWatcher(DeviceWatcher watcher);
    void StopWatcher();
    void Reset();
    static bool IsWatcherStarted(DeviceWatcher const& watcher);
    bool IsWatcherRunning() const;

    winrt::event_token DeviceChanged(DeviceChangedHandler handler);
    void DeviceChanged(winrt::event_token token);

    // While set, watcher-level changes are passed on to the meeting pages.
    void UpdateStatus(bool value);
    bool UpdateStatus() const;
    bool Kind() const;
    DeviceWatcher Watcher() const;

    // The watcher's and the default device's events (any thread): each moves its work to the UI
    // thread and completes once the pages have been told.
    IAsyncAction DeviceWatcher_Added(DeviceWatcher sender, DeviceInformation info);
    IAsyncAction DeviceWatcher_Updated(DeviceWatcher sender, DeviceInformationUpdate update);
    IAsyncAction DeviceWatcher_Removed(DeviceWatcher sender, DeviceInformationUpdate update);
    IAsyncAction DeviceWatcher_EnumerationCompleted(DeviceWatcher sender);
    IAsyncAction DeviceWatcher_Stopped(DeviceWatcher sender);
    IAsyncAction MediaDevice_DefaultDeviceChanged();

    // The status text that gates the page calls, by the watcher's status; none for Created and
    // Stopping.
    static std::optional<std::string> StatusText(winrt::Windows::Devices::Enumeration::DeviceWatcherStatus status,
                                                 std::uint32_t count);
    static bool IsRelay(winrt::hstring const& name);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace MarlowSyStore
